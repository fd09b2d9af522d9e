// The engine's logging facade: structured records with a target (such as
// "korvanedb::engine::materializer"), a level, a message and key/value
// fields. Nothing is written anywhere until the host installs a sink; with
// no sink (the default) or a record below the sink's level, `KV_LOG` and
// `KV_SPAN` cost one relaxed atomic load and evaluate none of their fields.
//
// Spans: an operation that matters on its own (a write, a recall, a point
// read) runs inside a span named after it. The sink sees a kSpanEnter record
// carrying the span's fields when it opens and a kSpanExit record with the
// elapsed time when it closes; every record emitted on the same thread in
// between names the innermost open span, so a sink can group a recall's
// events under it. Spans nest per thread and are closed by scope.
//
// What may be logged: ids, counts, labels and error texts. Memory texts,
// query texts, keys and snippets are never logged at info level or above.
//
// Thread safety: records may be emitted from any thread. The sink is called
// on the emitting thread, outside any lock of the facade, so it must be safe
// to call concurrently and must not log through the facade itself. A sink
// being replaced may still receive records already in flight.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

enum class LogLevel : int {
  kTrace = 0,
  kDebug = 1,
  kInfo = 2,
  kWarn = 3,
  kError = 4,
};

std::string_view log_level_name(LogLevel level);  // "TRACE" ... "ERROR"

// One key/value field; the value is kept as text.
struct LogField {
  LogField(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogField(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogField(std::string_view k, const char* v) : key(k), value(v) {}
  LogField(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  LogField(std::string_view k, long v) : key(k), value(std::to_string(v)) {}
  LogField(std::string_view k, unsigned long v) : key(k), value(std::to_string(v)) {}
  LogField(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  LogField(std::string_view k, unsigned v) : key(k), value(std::to_string(v)) {}
  LogField(std::string_view k, long long v) : key(k), value(std::to_string(v)) {}
  LogField(std::string_view k, unsigned long long v) : key(k), value(std::to_string(v)) {}
  LogField(std::string_view k, double v);

  std::string_view key;
  std::string value;
};

enum class LogKind : std::uint8_t {
  kEvent = 0,
  kSpanEnter = 1,  // message: the span's name; fields: the span's fields
  kSpanExit = 2,   // message: the span's name; no fields; elapsed_us set
};

struct LogRecord {
  LogLevel level = LogLevel::kInfo;
  std::string_view target;
  std::string_view message;
  std::span<const LogField> fields;
  LogKind kind = LogKind::kEvent;
  // The innermost span open on the emitting thread (for span records, the
  // span itself): its name and id, empty and 0 outside any span.
  std::string_view span;
  std::uint64_t span_id = 0;
  std::uint64_t parent_span_id = 0;  // span records only; 0 for a root span
  std::uint64_t elapsed_us = 0;      // kSpanExit only
};

using LogSink = std::function<void(const LogRecord&)>;

// Installs `sink` for records at `min_level` and above, replacing any other.
void set_log_sink(LogSink sink, LogLevel min_level = LogLevel::kInfo);
void clear_log_sink();

// True when a record at `level` would reach a sink.
bool log_enabled(LogLevel level);

// Hands a record to the sink, if one takes this level. Prefer `KV_LOG`,
// which skips building the fields when nothing would receive them.
void log_emit(LogLevel level, std::string_view target, std::string_view message,
              std::initializer_list<LogField> fields = {});

// A span: enters on construction when a sink takes `level`, exits on
// destruction. An inactive span (no sink, or built by default) does nothing.
// `target` and `name` must outlive the span (the engine passes literals).
// Not movable: it registers itself as the thread's innermost span.
class LogSpan {
 public:
  LogSpan() = default;
  LogSpan(LogLevel level, std::string_view target, std::string_view name,
          std::initializer_list<LogField> fields = {});
  LogSpan(LogLevel level, std::string_view target, std::string_view name,
          std::span<const LogField> fields);
  // The fields come from `make_fields()`, called only when the span opens.
  template <typename MakeFields>
    requires std::invocable<MakeFields&>
  LogSpan(LogLevel level, std::string_view target, std::string_view name, MakeFields&& make_fields) {
    if (!log_enabled(level)) return;
    const std::vector<LogField> fields = make_fields();
    level_ = level;
    target_ = target;
    name_ = name;
    enter(fields);
  }
  ~LogSpan();
  LogSpan(const LogSpan&) = delete;
  LogSpan& operator=(const LogSpan&) = delete;

  bool active() const { return active_; }
  std::uint64_t id() const { return id_; }
  std::string_view name() const { return name_; }

 private:
  void enter(std::span<const LogField> fields);

  bool active_ = false;
  LogLevel level_ = LogLevel::kInfo;
  std::string_view target_;
  std::string_view name_;
  std::uint64_t id_ = 0;
  const LogSpan* parent_ = nullptr;
  std::uint64_t start_us_ = 0;
};

}  // namespace korvane

// KV_LOG(kWarn, "korvanedb::engine", "pending row failed", {"op_id", id}, {"error", e.message()});
#define KV_LOG(level, target, message, ...)                                  \
  do {                                                                       \
    if (::korvane::log_enabled(::korvane::LogLevel::level)) {                \
      ::korvane::log_emit(::korvane::LogLevel::level, target, message,       \
                          {__VA_ARGS__});                                    \
    }                                                                        \
  } while (0)

// KV_SPAN(span, kInfo, "korvanedb::engine::lifecycle", "get", {"rid", rid});
// declares `span`, open until the end of the enclosing scope. The fields are
// built only when a sink takes the level.
#define KV_SPAN(var, level, target, name, ...)                              \
  ::korvane::LogSpan var(::korvane::LogLevel::level, target, name, [&]() { \
    return std::vector<::korvane::LogField>{__VA_ARGS__};                 \
  })
