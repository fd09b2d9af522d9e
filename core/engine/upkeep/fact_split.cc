// The sentence walk, greedy packing and cap of segment_into_atomic_facts.
#include "engine/upkeep/fact_split.h"

#include "base/unicode_text.h"

namespace korvane::split {
namespace {

// Cuts text into sentences, packs neighbouring sentences into byte-limited facts, drops the short
// ones and folds the surplus into the last fact kept. Sentence splitting and character counting
// both walk the text with decode_at, so a multi-byte character is handled whole. Packing measures
// bytes while the minimum length counts characters, and the minimum is applied before the cap.
std::vector<std::string> sentences_of(std::string_view text) {
  std::vector<std::string> out;
  std::string buffer;
  auto close = [&] {
    std::string_view trimmed = trim_unicode(buffer);
    // Copied out before the clear below, because trimmed is a view into buffer.
    if (!trimmed.empty()) out.emplace_back(trimmed);
    buffer.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const CodePoint c = decode_at(text, pos);
    buffer.append(text.substr(c.start, c.end - c.start));
    pos = c.end;
    if (c.value == '.' || c.value == '!' || c.value == '?') {
      // A terminator at the very end has no next character to decode; the close after the loop
      // emits that sentence.
      if (pos >= text.size()) break;
      const CodePoint next = decode_at(text, pos);
      if (is_unicode_whitespace(next.value)) {
        pos = next.end;  // the white space is consumed, not kept
        close();
      }
    } else if (c.value == '\n') {
      close();
    }
  }
  close();
  return out;
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); pos = decode_at(text, pos).end) ++n;
  return n;
}

std::vector<std::string> segment_into_atomic_facts(std::string_view text, std::size_t max_chars,
                                                   std::size_t max_facts) {
  std::vector<std::string> packed;
  std::string acc;
  for (std::string& sentence : sentences_of(text)) {
    if (acc.empty()) {
      acc = std::move(sentence);
    } else if (acc.size() + 1 + sentence.size() <= max_chars) {
      // The 1 is the joining space: sentences of 22 and 23 bytes need a limit of 46 to share a
      // fact.
      acc += ' ';
      acc += sentence;
    } else {
      packed.push_back(std::move(acc));
      acc = std::move(sentence);
    }
  }
  if (!acc.empty()) packed.push_back(std::move(acc));

  std::vector<std::string> facts;
  for (std::string& fact : packed) {
    if (char_count(trim_unicode(fact)) >= kMinFactChars) facts.push_back(std::move(fact));
  }
  if (max_facts == 0) return {};
  if (facts.size() > max_facts) {
    // The merged fact may exceed max_chars: with 41 facts and a cap of 40, the 41st is appended to
    // facts[39].
    std::string& last = facts[max_facts - 1];
    for (std::size_t i = max_facts; i < facts.size(); ++i) {
      last += ' ';
      last += facts[i];
    }
    facts.resize(max_facts);
  }
  return facts;
}

}  // namespace korvane::split
