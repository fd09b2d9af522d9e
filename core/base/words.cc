/*
 * Builds the non-template word helpers on the shared piece walk and the code-point decoder; the
 * views they return point into the caller's text and must not outlive it.
 */
#include "base/words.h"

namespace korvane {

std::vector<std::string_view> whitespace_words(std::string_view text) {
  std::vector<std::string_view> words;
  for_each_piece(text, is_unicode_whitespace, [&](std::string_view w) { words.push_back(w); });
  return words;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  for_each_piece(text, is_unicode_whitespace, [&](std::string_view w) {
    // Pieces are never empty, so `out` is empty only before the first word and no leading space
    // appears.
    if (!out.empty()) out += ' ';
    out.append(w);
  });
  return out;
}

std::vector<std::string_view> split_words(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> words;
  auto is_separator = [&](std::int32_t cp) {
    return is_unicode_whitespace(cp) ||
           (cp >= 0 && cp < 0x80 && separators.find(static_cast<char>(cp)) != std::string_view::npos);
  };
  for_each_piece(text, is_separator, [&](std::string_view w) { words.push_back(w); });
  return words;
}

std::string_view trim_non_alphanumeric(std::string_view text) {
  std::size_t start = 0, end = text.size();
  while (start < end) {
    const CodePoint cp = decode_at(text, start);
    if (is_unicode_alphanumeric(cp.value)) break;
    start = cp.end;
  }
  while (end > start) {
    const CodePoint cp = decode_before(text, end);
    if (is_unicode_alphanumeric(cp.value)) break;
    end = cp.start;
  }
  return text.substr(start, end - start);
}

}  // namespace korvane
