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

namespace unicode_detail {
CodePoint decode_at_multibyte(std::string_view text, std::size_t pos);
CodePoint decode_before_multibyte(std::string_view text, std::size_t end);
bool is_whitespace_beyond_ascii(std::int32_t cp);
bool is_alphanumeric_beyond_ascii(std::int32_t cp);
}  // namespace unicode_detail

// Every word walk of every text passes through these four per character, and
// most characters are ASCII: that case is answered inline, the rest by ICU.

// The character that starts at byte `pos` (which must be below text.size()).
inline CodePoint decode_at(std::string_view text, std::size_t pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) return CodePoint{byte, pos, pos + 1};
  return unicode_detail::decode_at_multibyte(text, pos);
}
// The character that ends at byte `end` (which must be above 0).
inline CodePoint decode_before(std::string_view text, std::size_t end) {
  const auto byte = static_cast<unsigned char>(text[end - 1]);
  if (byte < 0x80) return CodePoint{byte, end - 1, end};
  return unicode_detail::decode_before_multibyte(text, end);
}

// The White_Space property.
inline bool is_unicode_whitespace(std::int32_t cp) {
  if (cp < 0) return false;
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  return unicode_detail::is_whitespace_beyond_ascii(cp);
}
// The Alphabetic property or a Numeric general category (Nd, Nl, No).
inline bool is_unicode_alphanumeric(std::int32_t cp) {
  if (cp < 0) return false;
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  return unicode_detail::is_alphanumeric_beyond_ascii(cp);
}

// The text without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view text);
// The text without trailing Unicode white space.
std::string_view trim_end_unicode(std::string_view text);
// True when the text is empty or only Unicode white space.
inline bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

// ASCII letters lower-cased, every other byte kept.
std::string ascii_lowercase(std::string_view text);

}  // namespace korvane
