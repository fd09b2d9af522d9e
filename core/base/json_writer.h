// A writer of one compact JSON object, streamed into a string, that writes
// exactly the bytes nlohmann's `dump()` would for the same object: no white
// space, strings escaped the same way (the two-character escapes, other
// control characters as \u00xx, everything else as UTF-8), numbers in the
// same shortest round-trip form, non-finite numbers as null.
//
// The write path builds its op-log payloads with it instead of a DOM: each
// record's payload is a dozen fields written once, so the tree of maps and
// copies a DOM makes is pure overhead. The caller gives the keys in
// ascending byte order, the order a `nlohmann::json` object dumps them in.
//
// A string that is not valid UTF-8 cannot be written; the writer then
// remembers the failure (`valid()` turns false) and the caller falls back to
// the DOM to get its exact error.
//
// Thread safety: a value; one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

class JsonObjectWriter {
 public:
  JsonObjectWriter() { out_.push_back('{'); }

  void string(std::string_view key, std::string_view value);
  void string(std::string_view key, const std::string& value) {
    string(key, std::string_view(value));
  }
  void string(std::string_view key, const char* value) { string(key, std::string_view(value)); }
  void string(std::string_view key, const std::optional<std::string>& value);
  void number(std::string_view key, double value);
  void integer(std::string_view key, std::int64_t value);
  void integer(std::string_view key, const std::optional<std::int64_t>& value);
  void null(std::string_view key);
  // A value already written as compact JSON (a nested object's dump).
  void raw(std::string_view key, std::string_view json);

  bool valid() const { return valid_; }
  // The object's text; the writer is spent afterwards.
  std::string finish() &&;

 private:
  void key(std::string_view key);
  void quoted(std::string_view text);

  std::string out_;
  bool first_ = true;
  bool valid_ = true;
};

// Appends `value` as nlohmann's `dump()` writes a double.
void append_json_number(std::string& out, double value);

}  // namespace korvane
