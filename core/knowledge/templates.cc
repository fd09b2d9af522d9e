/*
 * Mines the wording that links two names in one text and recognizes stored wordings in other
 * texts. Mining lowercases everything, cuts the gap between the names into words, drops negation
 * cues and joins the rest with single spaces. Extraction goes through the windows between name
 * pairs and tests whether the text before the later name ends in a template's phrase; direction,
 * polarity and modality come from the window.
 */
#include "knowledge/templates.h"

#include <algorithm>
#include <array>
#include <set>
#include <tuple>

#include "base/text_case.h"
#include "base/unicode_text.h"
#include "knowledge/char_class.h"

namespace korvane::graph {
namespace {

// A phrasing needs at least one word that carries meaning: one of at least
// this many characters that is not a function word.
constexpr std::size_t kMinContentChars = 3;
constexpr std::size_t kMaxPhraseWords = 6;

// Entries are compared exactly, so only lowercased words can match. The array size is written out
// and has to change with the list.
constexpr std::array<std::string_view, 40> kFunctionWords = {
    "is",   "a",    "an",   "the",   "of",   "to",  "in",    "on",   "at",   "for",
    "and",  "or",   "with", "as",    "his",  "her", "their", "its",  "was",  "were",
    "be",   "been", "has",  "have",  "had",  "by",  "from",  "that", "this", "it",
    "are",  "am",   "now",  "also",  "just", "very", "still", "not",  "no",   "never"};

// Both tests matter: "at" is too short, "with" is long enough but listed, and "works" passes.
bool is_content_word(std::string_view w) {
  return char_count(w) >= kMinContentChars &&
         std::find(kFunctionWords.begin(), kFunctionWords.end(), w) == kFunctionWords.end();
}

// The returned views point into `gap`, whose buffer must outlive them. A hyphen separates, so
// "co-founded" gives two words.
std::vector<std::string_view> gap_words(std::string_view gap) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  bool in_word = false;
  auto end_word = [&](std::size_t at) {
    if (in_word) {
      const std::string_view w = gap.substr(start, at - start);
      if (!negation_cue(w)) words.push_back(w);
    }
    in_word = false;
  };
  for_each_char(gap, [&](UChar32 c, std::size_t at, std::size_t) {
    if (is_alnum_cp(c) || c == '\'') {
      if (!in_word) start = at;
      in_word = true;
    } else {
      end_word(at);
    }
  });
  // A word that reaches the end of the gap has no separator after it to close it.
  end_word(gap.size());
  return words;
}

// The phrase is a suffix of `t` that starts at its beginning or right after
// a character that is neither a letter nor a digit.
bool suffix_at_boundary(std::string_view t, std::string_view phrase) {
  // The length check also keeps the subtraction below from wrapping around.
  if (phrase.empty() || t.size() < phrase.size()) return false;
  if (t.substr(t.size() - phrase.size()) != phrase) return false;
  if (t.size() == phrase.size()) return true;
  return !is_alnum_cp(last_char(t.substr(0, t.size() - phrase.size())));
}

}  // namespace

std::optional<std::string> template_phrase(std::string_view text, std::string_view subject,
                                           std::string_view object) {
  // Lowercasing can change byte lengths, so every offset and the distance limit refer to the
  // lowered text.
  const std::string lt = lowercase_per_char(text);
  const std::string ls = lowercase_per_char(subject);
  const std::string lo = lowercase_per_char(object);
  // An empty name would be found at any position.
  if (ls.empty() || lo.empty()) return std::nullopt;
  const std::size_t s = lt.find(ls);
  if (s == std::string::npos) return std::nullopt;
  const std::size_t gap_start = s + ls.size();
  // Starting after the subject keeps the names from overlapping and requires the object to come
  // second.
  const std::size_t o = lt.find(lo, gap_start);
  if (o == std::string::npos || o - s > kMaxPairDistanceBytes) return std::nullopt;
  const std::vector<std::string_view> words =
      gap_words(std::string_view(lt).substr(gap_start, o - gap_start));
  if (words.empty() || words.size() > kMaxPhraseWords) return std::nullopt;
  if (std::none_of(words.begin(), words.end(), is_content_word)) return std::nullopt;
  std::string phrase;
  for (std::string_view w : words) {
    if (!phrase.empty()) phrase += ' ';
    phrase.append(w);
  }
  return phrase;
}

std::vector<RelationCandidate> extract_learned_relations(
    std::string_view text, const std::vector<std::string>& names,
    const std::vector<RelationTemplate>& templates) {
  if (templates.empty() || names.size() < 2) return {};
  std::vector<RelationCandidate> out;
  // Polarity is not part of the key, so for a repeated triple the first window decides it.
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (BetweenWindow& w : between_windows(text, names)) {
    if (w.has_intervening) continue;
    // Removing the article lets "works at the" end in "works at".
    const std::string t(trim_end_unicode(strip_trailing_articles(w.between)));
    for (const RelationTemplate& tpl : templates) {
      if (!suffix_at_boundary(t, tpl.phrase)) continue;
      if (seen.emplace(w.earlier, tpl.rel_type, w.later).second) {
        out.push_back(RelationCandidate{w.earlier, tpl.rel_type, w.later, w.polarity,
                                        std::move(w.modality), std::string(kBandMedium)});
      }
      // Stops even when the triple was a duplicate, so a lower-priority template never stands in
      // for the first match.
      break;
    }
  }
  return out;
}

}  // namespace korvane::graph
