// Character classes and trimming on UTF-8 text, by Unicode properties.
//
// The write path compares settings and metadata words after trimming white
// space, cuts trailing white space after stripped markup and splits texts
// into words for date extraction; hosts send text from every script, so
// "white space" is the Unicode White_Space property (no-break space, ideographic
// space and the line separators included), not just ASCII blanks.
//
// Invalid UTF-8 never makes these functions fail: a byte that does not start a
// valid character counts as one character that is neither white space nor
// alphanumeric, so trimming stops at it and a splitter keeps it in its piece.
//
// Everything here is pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

// One decoded character: its code point (-1 for an invalid byte) and its byte
// range [start, end) in the text.
struct CodePoint {
  std::int32_t value = 0;
  std::size_t start = 0;
  std::size_t end = 0;
};

// The character that starts at byte `pos` (which must be below text.size()).
CodePoint decode_at(std::string_view text, std::size_t pos);
// The character that ends at byte `end` (which must be above 0).
CodePoint decode_before(std::string_view text, std::size_t end);

// The White_Space property.
bool is_unicode_whitespace(std::int32_t cp);
// The Alphabetic property or a Numeric general category (Nd, Nl, No).
bool is_unicode_alphanumeric(std::int32_t cp);

// The text without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text);
// The text without trailing Unicode white space.
std::string_view trim_end_unicode(std::string_view text);
// True when the text is empty or only Unicode white space.
inline bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

// ASCII letters lower-cased, every other byte kept.
std::string ascii_lowercase(std::string_view text);

}  // namespace korvane
