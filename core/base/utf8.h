// UTF-8 validation with a reason that says where and how a byte string stops
// being UTF-8: "invalid utf-8 sequence of {n} bytes from index {i}" for bytes
// that can never start or continue a character, "incomplete utf-8 byte
// sequence from index {i}" when the input ends inside a character. Overlong
// forms, surrogates and values above U+10FFFF are invalid.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// Nothing for valid UTF-8, else the reason.
std::optional<std::string> utf8_error(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return !utf8_error(bytes).has_value(); }

}  // namespace korvane
