#include "base/log.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace korvane {
namespace {

// The lowest level a sink takes, or kNoSink. Checked before anything else.
constexpr int kNoSink = 1000;
std::atomic<int> g_min_level{kNoSink};

std::mutex g_sink_mu;
std::shared_ptr<const LogSink> g_sink;  // Guarded by g_sink_mu

std::shared_ptr<const LogSink> current_sink() {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  return g_sink;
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
  return static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed);
}

void log_emit(LogLevel level, std::string_view target, std::string_view message,
              std::initializer_list<LogField> fields) {
  if (!log_enabled(level)) return;
  auto sink = current_sink();
  if (!sink) return;
  LogRecord record{level, target, message, std::span<const LogField>(fields.begin(), fields.size())};
  (*sink)(record);
}

}  // namespace korvane
