// Character classes of the knowledge-graph text heuristics, on Unicode
// scalar values (ICU property data):
//   letter        the Alphabetic property (ASCII letters included)
//   alphanumeric  a letter, or a Numeric general category (Nd, Nl, No)
//   uppercase     ASCII A-Z, or at U+00C0 and above with the Uppercase property
//   lowercase     ASCII a-z, or a non-ASCII letter that is not uppercase
//   whitespace    the White_Space property
// A byte that is not UTF-8 decodes as -1 and belongs to no class.
//
// The extractors walk texts character by character with `for_each_char`,
// which reports UTF-8 byte offsets, because every position they hand back is a
// byte offset; `split_on` cuts texts into views on the same walk
// (white-space words come from base/words.h). Pure and thread-safe.
#pragma once

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/words.h"

namespace korvane::graph {

// Below this code point only ASCII A-Z count as uppercase: the Latin-1
// symbols and the feminine/masculine ordinals are never capitals here.
inline constexpr UChar32 kFirstNonAsciiUpper = 0xC0;

inline bool is_letter_cp(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }

inline bool is_numeric_cp(UChar32 c) {
  if (c < 0) return false;
  const int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

inline bool is_alnum_cp(UChar32 c) { return is_letter_cp(c) || is_numeric_cp(c); }

inline bool is_upper_cp(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return c >= kFirstNonAsciiUpper && u_hasBinaryProperty(c, UCHAR_UPPERCASE);
}

inline bool is_lower_letter_cp(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return is_letter_cp(c) && !is_upper_cp(c);
}

inline bool is_space_cp(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Calls fn(code point, byte offset, byte length) for each character.
template <typename Fn>
void for_each_char(std::string_view text, Fn&& fn) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    fn(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
  }
}

// The first character of `text`, -1 when empty or not UTF-8.
inline UChar32 first_char(std::string_view text) {
  if (text.empty()) return -1;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(s, i, static_cast<int32_t>(text.size()), c);
  return c;
}

// The last character of `text`, -1 when empty or not UTF-8.
inline UChar32 last_char(std::string_view text) {
  if (text.empty()) return -1;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = static_cast<int32_t>(text.size());
  UChar32 c;
  U8_PREV(s, 0, i, c);
  return c;
}

inline std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for_each_char(text, [&](UChar32, std::size_t, std::size_t) { ++n; });
  return n;
}

// The pieces of `text` between characters for which `is_separator` holds,
// empty pieces dropped.
template <typename Pred>
std::vector<std::string_view> split_on(std::string_view text, Pred&& is_separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for_each_char(text, [&](UChar32 c, std::size_t at, std::size_t len) {
    if (is_separator(c)) {
      if (at > start) pieces.push_back(text.substr(start, at - start));
      start = at + len;
    }
  });
  if (text.size() > start) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace korvane::graph
