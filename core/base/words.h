// The word walks every layer reads texts by, in one place: pieces between
// separator characters, words between runs of Unicode white space, and runs
// of alphanumeric characters (raw or lowercased). Recall, the write path,
// date extraction and the knowledge extractors all split texts this way, so a
// word means the same to each of them.
//
// Invalid UTF-8 never makes a walk fail: a byte that does not start a valid
// character is one character of its own that is neither white space nor
// alphanumeric (see unicode_text.h), so it stays inside a white-space word
// and ends an alphanumeric run.
//
// Everything here is pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text_case.h"
#include "base/unicode_text.h"

namespace korvane {

// Calls take(piece) for each non-empty piece of `text` between characters
// for which is_separator(code_point) holds, in text order.
template <typename IsSeparator, typename Fn>
void for_each_piece(std::string_view text, IsSeparator&& is_separator, Fn&& take) {
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const CodePoint cp = decode_at(text, pos);
    if (is_separator(cp.value)) {
      if (cp.start > start) take(text.substr(start, cp.start - start));
      start = cp.end;
    }
    pos = cp.end;
  }
  if (text.size() > start) take(text.substr(start));
}

// Calls take(run) for each maximal run of alphanumeric characters, as written.
template <typename Fn>
void for_each_alnum_run(std::string_view text, Fn&& take) {
  for_each_piece(text, [](std::int32_t cp) { return !is_unicode_alphanumeric(cp); },
                 std::forward<Fn>(take));
}

// Calls take(word) for each alphanumeric run of at least `min_bytes` bytes
// (counted before lowercasing, at least one), lowercased with the full
// mapping, in text order, repeats included.
template <typename Fn>
void for_each_alnum_word(std::string_view text, std::size_t min_bytes, Fn&& take) {
  for_each_alnum_run(text, [&](std::string_view run) {
    if (run.size() >= min_bytes) take(lowercase_full(run));
  });
}

// The words of `text` separated by Unicode white space.
std::vector<std::string_view> whitespace_words(std::string_view text);

// The words of `text` joined by single spaces: white space collapsed and
// trimmed.
std::string collapse_whitespace(std::string_view text);

// The text without every leading and trailing character that is neither
// alphabetic nor numeric (Unicode); "" for an all-punctuation text.
std::string_view trim_non_alphanumeric(std::string_view text);

// Splits at Unicode white space and at the ASCII separators given, dropping
// empty pieces.
std::vector<std::string_view> split_words(std::string_view text, std::string_view separators);

}  // namespace korvane
