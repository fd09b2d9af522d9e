// The engine's logging facade: structured records with a target (such as
// "korvanedb::engine::materializer"), a level, a message and key/value
// fields. Nothing is written anywhere until the host installs a sink; with
// no sink (the default) or a record below the sink's level, `KV_LOG` costs
// one relaxed atomic load and evaluates none of its arguments.
//
// What may be logged: ids, counts, labels and error texts. Memory texts,
// query texts, keys and snippets are never logged at info level or above.
//
// Thread safety: records may be emitted from any thread. The sink is called
// on the emitting thread, outside any lock of the facade, so it must be safe
// to call concurrently and must not log through the facade itself. A sink
// being replaced may still receive records already in flight.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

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

struct LogRecord {
  LogLevel level;
  std::string_view target;
  std::string_view message;
  std::span<const LogField> fields;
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

}  // namespace korvane

// KV_LOG(kWarn, "korvanedb::engine", "pending row failed", {"op_id", id}, {"error", e.message()});
#define KV_LOG(level, target, message, ...)                                  \
  do {                                                                       \
    if (::korvane::log_enabled(::korvane::LogLevel::level)) {                \
      ::korvane::log_emit(::korvane::LogLevel::level, target, message,       \
                          {__VA_ARGS__});                                    \
    }                                                                        \
  } while (0)
