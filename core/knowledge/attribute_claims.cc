/*
 * Turns plain sentences into subject-is-value claims. The text is cut at sentence punctuation and
 * newlines, each piece is lowercased and split at its earliest copula, and both sides go through
 * the same phrase cleanup before the length and letter checks decide whether a claim comes out.
 * Pieces that fail are skipped silently.
 */
#include "knowledge/attribute_claims.h"

#include <algorithm>
#include <array>

#include "base/text_case.h"
#include "base/unicode_text.h"
#include "knowledge/char_class.h"

namespace korvane::graph {
namespace {

// The spaces on both sides make these match whole words only, so "this" doesn't count as "is".
constexpr std::array<std::string_view, 4> kCopulas = {" is ", " are ", " was ", " were "};
// Words that say nothing about the value itself ("is now the primary").
const std::vector<std::string_view> kValueFrontWords = {"now", "currently", "presently", "still",
                                                        "also", "the", "a", "an"};
constexpr std::size_t kMaxPhraseWords = 6;
// Letters for the subject test: ASCII, or alphabetic from U+00AA up.
constexpr UChar32 kFirstNonAsciiLetter = 0xAA;

// Relies on normalize_phrase joining words with single spaces: "build server" has one space, so
// two words.
std::size_t word_count(std::string_view phrase) {
  return phrase.empty() ? 0 : static_cast<std::size_t>(std::count(phrase.begin(), phrase.end(), ' ')) + 1;
}

bool has_letter(std::string_view text) {
  bool found = false;
  for_each_char(text, [&](UChar32 c, std::size_t, std::size_t) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= kFirstNonAsciiLetter && is_letter_cp(c))) {
      found = true;
    }
  });
  return found;
}

bool keeps(UChar32 c) { return c == '-' || is_alnum_cp(c); }

}  // namespace

std::string normalize_phrase(std::string_view text, const std::vector<std::string_view>& drop) {
  std::vector<std::string_view> words;
  for (std::string_view w : whitespace_words(text)) {
    // A word is dropped whole on a leading "#"; "(#tag)" starts with a bracket and so stays, as
    // "tag".
    if (w.front() == '#') continue;
    while (!w.empty() && !keeps(first_char(w))) w.remove_prefix(decode_at(w, 0).end);
    while (!w.empty() && !keeps(last_char(w))) w.remove_suffix(w.size() - decode_before(w, w.size()).start);
    if (!w.empty()) words.push_back(w);
  }
  std::size_t lead = 0;
  while (lead < words.size() && std::find(drop.begin(), drop.end(), words[lead]) != drop.end()) {
    ++lead;
  }
  std::string out;
  for (std::size_t i = lead; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out.append(words[i]);
  }
  return out;
}

std::optional<AttrClaim> extract_one(std::string_view sentence) {
  const std::string_view trimmed = trim_unicode(sentence);
  if (trimmed.empty()) return std::nullopt;
  // The added spaces let a copula at either end match; "is ready" then has an empty subject and
  // gives no claim.
  std::string padded(1, ' ');
  padded += lowercase_full(trimmed);
  padded += ' ';
  std::size_t best = std::string::npos;
  std::size_t best_len = 0;
  for (std::string_view cop : kCopulas) {
    const std::size_t at = padded.find(cop);
    if (at < best) {
      best = at;
      best_len = cop.size();
    }
  }
  if (best == std::string::npos) return std::nullopt;
  const std::string_view p = padded;
  // For "The server is now the primary" the split is at 11: the subject keeps its article, "the
  // server", while the value loses "now the" and becomes "primary".
  std::string subject = normalize_phrase(p.substr(0, best), {});
  std::string value = normalize_phrase(p.substr(best + best_len), kValueFrontWords);
  if (subject.empty() || value.empty() || word_count(subject) > kMaxPhraseWords ||
      word_count(value) > kMaxPhraseWords || !has_letter(subject)) {
    return std::nullopt;
  }
  return AttrClaim{std::move(subject), std::string(kAttributeRelation), std::move(value)};
}

std::vector<AttrClaim> extract_attribute_value_claims(std::string_view text) {
  std::vector<AttrClaim> out;
  std::size_t start = 0;
  // Runs one step past the last byte so that a final sentence without punctuation is also read.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.' || text[i] == '!' || text[i] == '?' || text[i] == ';' ||
        text[i] == '\n') {
      if (auto c = extract_one(text.substr(start, i - start))) out.push_back(std::move(*c));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace korvane::graph
