// The words recall compares texts by: maximal runs of Unicode alphanumeric
// characters, lowercased with the full mapping, shorter ones dropped. The
// snippet spans and the novelty selection both read texts this way, so a word
// means the same to each. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text_case.h"
#include "base/unicode_text.h"

namespace korvane {

// Calls take(word) for each word of `text` of at least `min_bytes` bytes
// (counted before lowercasing), in text order, repeats included.
template <typename Fn>
void for_each_alnum_word(std::string_view text, std::size_t min_bytes, Fn&& take) {
  std::size_t start = 0;
  std::size_t pos = 0;
  auto flush = [&](std::size_t end) {
    if (end - start >= min_bytes) take(lowercase_full(text.substr(start, end - start)));
  };
  while (pos < text.size()) {
    const CodePoint cp = decode_at(text, pos);
    if (!is_unicode_alphanumeric(cp.value)) {
      flush(cp.start);
      start = cp.end;
    }
    pos = cp.end;
  }
  flush(text.size());
}

}  // namespace korvane
