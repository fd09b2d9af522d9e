/*
 * Builds one JSON object as text, left to right, in a single string. Every member goes through
 * `key`, which places the comma and the colon, and then has its value appended; `quoted` escapes
 * both keys and string values. Nothing is rolled back when a string is refused, so the text is
 * usable only while `valid_` still holds.
 */
#include "base/json_writer.h"

#include <array>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace korvane {
namespace {

constexpr std::uint8_t kLastControl = 0x1F;
constexpr std::size_t kNumberBuffer = 64;  // nlohmann's own buffer size

}  // namespace

void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  std::array<char, kNumberBuffer> buf{};
  // Takes finite values only, which the check above ensures. It writes no terminating nul, so the
  // returned end marks how much of the buffer to append.
  char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), value);
  out.append(buf.data(), end);
}

void JsonObjectWriter::key(std::string_view key) {
  if (!first_) out_.push_back(',');
  first_ = false;
  quoted(key);
  out_.push_back(':');
}

void JsonObjectWriter::quoted(std::string_view text) {
  // A refused string appends nothing, not even quotes, so the output is left with a key or value
  // missing. The flag is never set back to true.
  if (!is_valid_utf8(text)) {
    valid_ = false;
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out_.reserve(out_.size() + text.size() + 2);
  out_.push_back('"');
  for (const char ch : text) {
    // Unsigned, so that the bytes of multi-byte UTF-8 characters, 0x80 and up, do not compare as
    // negative and get escaped as controls.
    const auto c = static_cast<std::uint8_t>(ch);
    switch (c) {
      case '\b': out_ += "\\b"; break;
      case '\t': out_ += "\\t"; break;
      case '\n': out_ += "\\n"; break;
      case '\f': out_ += "\\f"; break;
      case '\r': out_ += "\\r"; break;
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      default:
        if (c <= kLastControl) {
          out_ += "\\u00";
          out_.push_back(kHex[c >> 4]);
          out_.push_back(kHex[c & 0x0F]);
        } else {
          out_.push_back(ch);
        }
    }
  }
  out_.push_back('"');
}

void JsonObjectWriter::string(std::string_view k, std::string_view value) {
  key(k);
  quoted(value);
}

void JsonObjectWriter::string(std::string_view k, const std::optional<std::string>& value) {
  if (value) {
    string(k, std::string_view(*value));
  } else {
    null(k);
  }
}

void JsonObjectWriter::number(std::string_view k, double value) {
  key(k);
  append_json_number(out_, value);
}

void JsonObjectWriter::integer(std::string_view k, std::int64_t value) {
  key(k);
  out_ += std::to_string(value);
}

void JsonObjectWriter::integer(std::string_view k, const std::optional<std::int64_t>& value) {
  if (value) {
    integer(k, *value);
  } else {
    null(k);
  }
}

void JsonObjectWriter::null(std::string_view k) {
  key(k);
  out_ += "null";
}

// The text is appended unchecked: it must be one complete JSON value, or the whole object is
// malformed while `valid_` stays true.
void JsonObjectWriter::raw(std::string_view k, std::string_view json) {
  key(k);
  out_ += json;
}

std::string JsonObjectWriter::finish() && {
  out_.push_back('}');
  return std::move(out_);
}

}  // namespace korvane
