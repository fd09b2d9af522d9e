/*
 * Decodes single characters with ICU, forwards or backwards, and trims text by walking inwards
 * from its ends. The header's inline functions answer for ASCII and come here for bytes from 0x80
 * up. Trimmed results are views into the caller's text and live no longer than it does.
 */
#include "base/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace korvane {

namespace unicode_detail {

CodePoint decode_at_multibyte(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(pos);
  const auto length = static_cast<std::int32_t>(text.size());
  UChar32 c = 0;
  U8_NEXT(s, i, length, c);
  // ICU may have moved `i` past several bytes of a broken sequence; that offset is dropped so that
  // decoding resumes at the very next byte.
  if (c < 0) {
    // Treat the one offending byte as a character of its own.
    return CodePoint{-1, pos, pos + 1};
  }
  return CodePoint{c, pos, static_cast<std::size_t>(i)};
}

CodePoint decode_before_multibyte(std::string_view text, std::size_t end) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(end);
  UChar32 c = 0;
  U8_PREV(s, 0, i, c);
  if (c < 0) return CodePoint{-1, end - 1, end};
  return CodePoint{c, static_cast<std::size_t>(i), end};
}

bool is_whitespace_beyond_ascii(std::int32_t cp) { return u_isUWhiteSpace(cp) != 0; }

bool is_alphanumeric_beyond_ascii(std::int32_t cp) {
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  // Numbers need their own check because many are not Alphabetic: U+00BD, one half, is in category
  // No.
  const std::int8_t category = u_charType(cp);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

}  // namespace unicode_detail

std::string_view trim_end_unicode(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const CodePoint c = decode_before(text, end);
    if (!is_unicode_whitespace(c.value)) break;
    end = c.start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const CodePoint c = decode_at(text, start);
    if (!is_unicode_whitespace(c.value)) break;
    start = c.end;
  }
  // For all-blank text `start` equals the size, and substr then gives an empty view.
  return trim_end_unicode(text.substr(start));
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace korvane
