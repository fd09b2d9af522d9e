/*
 * Routes records to one process-wide sink and tracks the open spans of each thread. An atomic
 * minimum level filters first; the mutex is then held just long enough to copy a shared pointer,
 * so the sink runs with no lock held. An opening span remembers the thread's current span and
 * takes its place, and puts it back on closing, so the span objects themselves form the stack.
 */
#include "base/log.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace korvane {
namespace {

// The lowest level a sink takes, or kNoSink. Checked before anything else.
constexpr int kNoSink = 1000;
// Starts above every LogLevel value, so the one comparison that filters by level also rejects
// everything while no sink is set.
std::atomic<int> g_min_level{kNoSink};

std::mutex g_sink_mu;
// Shared so that an emitting thread's copy keeps the sink alive when another thread replaces or
// clears it during the call.
std::shared_ptr<const LogSink> g_sink;  // Guarded by g_sink_mu

// Starts at 1 because id 0 means "no span" in a record.
std::atomic<std::uint64_t> g_next_span_id{1};
thread_local const LogSpan* t_current_span = nullptr;

// The steady clock does not go back, so the unsigned subtraction for a span's elapsed time cannot
// wrap.
std::uint64_t monotonic_us() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::shared_ptr<const LogSink> current_sink() {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  return g_sink;
}

// The record of a span opening or closing; fields and timing are the caller's.
LogRecord span_record(LogKind kind, LogLevel level, std::string_view target,
                      std::string_view name, std::uint64_t id, const LogSpan* parent) {
  LogRecord record;
  record.level = level;
  record.target = target;
  record.message = name;
  record.kind = kind;
  record.span = name;
  record.span_id = id;
  record.parent_span_id = parent ? parent->id() : 0;
  return record;
}

}  // namespace

LogField::LogField(std::string_view k, double v) : key(k), value(format_double(v)) {}

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return "TRACE";
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "UNKNOWN";
}

void set_log_sink(LogSink sink, LogLevel min_level) {
  // An empty std::function would throw when called. This must come before the lock below, since
  // `clear_log_sink` takes the same non-recursive mutex.
  if (!sink) {
    clear_log_sink();
    return;
  }
  std::lock_guard<std::mutex> lock(g_sink_mu);
  g_sink = std::make_shared<const LogSink>(std::move(sink));
  g_min_level.store(static_cast<int>(min_level), std::memory_order_release);
}

void clear_log_sink() {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  g_min_level.store(kNoSink, std::memory_order_release);
  g_sink.reset();
}

bool log_enabled(LogLevel level) {
  // Relaxed order is enough: the level is only a filter, and the sink pointer is read under the
  // mutex.
  return static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed);
}

void log_emit(LogLevel level, std::string_view target, std::string_view message,
              std::initializer_list<LogField> fields) {
  if (!log_enabled(level)) return;
  auto sink = current_sink();
  // The level check and the pointer copy are separate steps, so the sink may have been cleared in
  // between.
  if (!sink) return;
  // The record only refers to the caller's strings and fields, so a sink that keeps them past its
  // call must copy them.
  LogRecord record;
  record.level = level;
  record.target = target;
  record.message = message;
  record.fields = std::span<const LogField>(fields.begin(), fields.size());
  if (const LogSpan* span = t_current_span) {
    record.span = span->name();
    record.span_id = span->id();
  }
  (*sink)(record);
}

LogSpan::LogSpan(LogLevel level, std::string_view target, std::string_view name,
                 std::initializer_list<LogField> fields)
    : LogSpan(level, target, name, std::span<const LogField>(fields.begin(), fields.size())) {}

LogSpan::LogSpan(LogLevel level, std::string_view target, std::string_view name,
                 std::span<const LogField> fields) {
  // A span that is filtered out never becomes the thread's current one, so records inside it name
  // the nearest active span around it.
  if (!log_enabled(level)) return;
  level_ = level;
  target_ = target;
  name_ = name;
  enter(fields);
}

// Expects the level, target and name to be set already. The span is linked before the sink is
// looked up, so the destructor unlinks it even if no sink was there.
void LogSpan::enter(std::span<const LogField> fields) {
  active_ = true;
  id_ = g_next_span_id.fetch_add(1, std::memory_order_relaxed);
  parent_ = t_current_span;
  t_current_span = this;
  start_us_ = monotonic_us();
  auto sink = current_sink();
  if (!sink) return;
  LogRecord record = span_record(LogKind::kSpanEnter, level_, target_, name_, id_, parent_);
  record.fields = fields;
  (*sink)(record);
}

LogSpan::~LogSpan() {
  if (!active_) return;
  // Spans close in reverse order of opening on their thread (they are scoped).
  t_current_span = parent_;
  // Checked afresh, since the sink or its level may have changed while the span was open; an enter
  // record can therefore go without an exit record.
  if (!log_enabled(level_)) return;
  auto sink = current_sink();
  if (!sink) return;
  LogRecord record = span_record(LogKind::kSpanExit, level_, target_, name_, id_, parent_);
  record.elapsed_us = monotonic_us() - start_us_;
  (*sink)(record);
}

}  // namespace korvane
