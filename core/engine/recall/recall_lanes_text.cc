/*
 * Turns a query text into quoted FTS5 match expressions and turns the ranks that come back into
 * score boosts. Text is cut to a bounded window, split into keywords without stop words, and each
 * keyword is widened to its variants, which are joined either into grouped terms for the AND and
 * OR queries or into one flat OR for the rescue. On the way back, ranks are scaled to strengths
 * between 0 and 1, and these weight the boost added to pool results that were also keyword hits.
 * The functions share only constant tables; the token and result vectors passed in are edited in
 * place.
 */
#include "engine/recall/recall_lanes_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

#include "base/text_case.h"
#include "base/unicode_text.h"
#include "base/words.h"
#include "engine/recall/recall_fusion.h"

namespace korvane {
namespace {

// Suffixes `simple_stem` removes, tried in this order.
constexpr std::array<std::string_view, 28> kStemSuffixes = {
    "ations", "ation", "tions", "ments", "tion", "sion", "ment", "ence", "ance", "ness",
    "ible",   "able",  "ful",   "ous",   "ive",  "ary",  "ery",  "ory",  "ing",  "ble",
    "ity",    "ish",   "ed",    "er",    "ly",   "al",   "es",   "s"};
// Both limits count bytes, not letters, so one three-byte UTF-8 character is already long enough
// to be a stem.
constexpr std::size_t kStemMinWordBytes = 5;
constexpr std::size_t kStemMinStemBytes = 3;
// Shortest piece of a query text that can be a keyword.
constexpr std::size_t kMinKeywordBytes = 2;

// `forms` has room for three entries, and only the first `count` are set. The remaining slots are
// empty views that must not reach a match expression, so `count` has to agree with each
// initializer.
struct VerbForms {
  std::string_view verb;
  std::array<std::string_view, 3> forms;
  std::size_t count;
};

// Base and past forms each have their own row, so either one leads to the other. A participle that
// differs from the past form is listed only as a result: "ate" finds "eaten", but "eaten" as a
// query word finds nothing here.
constexpr std::array<VerbForms, 65> kIrregularVerbs = {{
    {"grow", {"grew", "grown", "growing"}, 3},    {"grew", {"grow", "grown", "growing"}, 3},
    {"go", {"went", "gone", "going"}, 3},         {"went", {"go", "gone", "going"}, 3},
    {"come", {"came", "coming"}, 2},              {"came", {"come", "coming"}, 2},
    {"run", {"ran", "running"}, 2},               {"ran", {"run", "running"}, 2},
    {"eat", {"ate", "eaten", "eating"}, 3},       {"ate", {"eat", "eaten", "eating"}, 3},
    {"drink", {"drank", "drunk", "drinking"}, 3}, {"drank", {"drink", "drunk", "drinking"}, 3},
    {"write", {"wrote", "written", "writing"}, 3}, {"wrote", {"write", "written", "writing"}, 3},
    {"read", {"reading"}, 1},                     {"speak", {"spoke", "spoken", "speaking"}, 3},
    {"spoke", {"speak", "spoken", "speaking"}, 3}, {"think", {"thought", "thinking"}, 2},
    {"thought", {"think", "thinking"}, 2},        {"buy", {"bought", "buying"}, 2},
    {"bought", {"buy", "buying"}, 2},             {"teach", {"taught", "teaching"}, 2},
    {"taught", {"teach", "teaching"}, 2},         {"feel", {"felt", "feeling"}, 2},
    {"felt", {"feel", "feeling"}, 2},             {"keep", {"kept", "keeping"}, 2},
    {"kept", {"keep", "keeping"}, 2},             {"leave", {"left", "leaving"}, 2},
    {"left", {"leave", "leaving"}, 2},            {"meet", {"met", "meeting"}, 2},
    {"met", {"meet", "meeting"}, 2},              {"take", {"took", "taken", "taking"}, 3},
    {"took", {"take", "taken", "taking"}, 3},     {"give", {"gave", "given", "giving"}, 3},
    {"gave", {"give", "given", "giving"}, 3},     {"know", {"knew", "known", "knowing"}, 3},
    {"knew", {"know", "known", "knowing"}, 3},    {"see", {"saw", "seen", "seeing"}, 3},
    {"saw", {"see", "seen", "seeing"}, 3},        {"begin", {"began", "begun", "beginning"}, 3},
    {"began", {"begin", "begun", "beginning"}, 3}, {"break", {"broke", "broken", "breaking"}, 3},
    {"broke", {"break", "broken", "breaking"}, 3}, {"drive", {"drove", "driven", "driving"}, 3},
    {"drove", {"drive", "driven", "driving"}, 3}, {"sing", {"sang", "sung", "singing"}, 3},
    {"sang", {"sing", "sung", "singing"}, 3},     {"swim", {"swam", "swum", "swimming"}, 3},
    {"swam", {"swim", "swum", "swimming"}, 3},    {"choose", {"chose", "chosen", "choosing"}, 3},
    {"chose", {"choose", "chosen", "choosing"}, 3}, {"lose", {"lost", "losing"}, 2},
    {"lost", {"lose", "losing"}, 2},              {"win", {"won", "winning"}, 2},
    {"won", {"win", "winning"}, 2},               {"sleep", {"slept", "sleeping"}, 2},
    {"slept", {"sleep", "sleeping"}, 2},          {"build", {"built", "building"}, 2},
    {"built", {"build", "building"}, 2},          {"send", {"sent", "sending"}, 2},
    {"sent", {"send", "sending"}, 2},             {"spend", {"spent", "spending"}, 2},
    {"spent", {"spend", "spending"}, 2},          {"fall", {"fell", "fallen", "falling"}, 3},
    {"fell", {"fall", "fallen", "falling"}, 3},
}};

// The full-text runs' stop words ("been" appears twice in the list they come
// from; once is enough here).
constexpr std::array<std::string_view, 107> kFulltextStopWords = {
    "a",       "an",     "the",     "is",    "are",     "am",      "was",    "were",   "be",
    "been",    "what",   "who",     "how",   "when",    "where",   "which",  "why",    "do",
    "did",     "does",   "have",    "has",   "had",     "i",       "me",     "my",     "mine",
    "we",      "our",    "you",     "your",  "to",      "of",      "in",     "on",     "at",
    "by",      "for",    "with",    "from",  "about",   "tell",    "and",    "or",     "but",
    "not",     "no",     "it",      "its",   "that",    "this",    "there",  "s",      "she",
    "her",     "he",     "his",     "they",  "them",    "most",    "each",   "any",    "all",
    "every",   "being",  "up",      "out",   "so",      "if",      "than",   "very",   "just",
    "also",    "during", "while",   "after", "before",  "between", "into",   "over",   "under",
    "through", "against", "within", "without", "us",    "as",      "then",   "some",   "more",
    "other",   "these",  "those",   "will",  "would",   "could",   "should", "can",    "may",
    "might",   "must",   "shall",   "get",   "got",     "make",    "made",   "let"};

// The lexical rescue's stop words: the first 59 of the list above.
constexpr std::size_t kRescueStopWordCount = 59;

// FTS5 ranks are negative for better matches, so a best rank at or above this value is too close
// to zero to order the hits.
constexpr double kUninformativeRank = -1e-9;
// Keeps a keyword hit worth something even when its vector similarity is close to 1.
constexpr double kMinBoostFactor = 0.2;

// Limits for the relevance run and the importance run, applied by `fulltext_run_limit` and
// `fulltext_importance_floor`.
constexpr std::size_t kRunLimitDivisor = 100;
constexpr std::size_t kRunLimitMin = 30;
constexpr std::size_t kRunLimitMax = 200;
constexpr double kImportanceFloorShare = 0.7;
constexpr double kImportanceFloorMin = 0.25;
constexpr double kImportanceFloorEmpty = 0.5;

// The comparison is exact, which is why the stop-word checks need a word that is already in lower
// case.
bool contains_word(std::span<const std::string_view> words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// The text as one FTS5 string: double quotes dropped and NULs made spaces,
// then enclosed in quotes.
// Texts here are built by appending: GCC 12 misreads "literal" + std::string
// as an overlapping copy.
std::string fts_quoted(std::string_view text) {
  std::string out;
  // The result is never longer than the text plus its two enclosing quotes, since each input byte
  // adds at most one byte.
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    // The match expression is C text to FTS5: a NUL (a stored entity name
    // can hold one) would end it inside the quotes. To the tokenizer a NUL
    // separates words, as a space does.
    if (c == '\0') {
      out += ' ';
    } else if (c != '"') {
      out += c;
    }
  }
  out += '"';
  return out;
}

// An empty list gives an empty string, so a query without keywords ends up with an empty
// `or_query`.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// The first suffix that fits wins, so the table's order decides the result. "nations" has 7 bytes:
// "ations" would need 9 and "tions" 8, so the search goes on to "s" and returns "nation". The
// suffixes are lower-case ASCII, so the caller must lower the word first, and a cut never splits a
// UTF-8 character.
std::optional<std::string> simple_stem(std::string_view word) {
  if (word.size() < kStemMinWordBytes) return std::nullopt;
  for (std::string_view suffix : kStemSuffixes) {
    if (word.size() >= suffix.size() + kStemMinStemBytes && word.ends_with(suffix)) {
      return std::string(word.substr(0, word.size() - suffix.size()));
    }
  }
  return std::nullopt;
}

std::span<const std::string_view> irregular_verb_forms(std::string_view word) {
  for (const VerbForms& v : kIrregularVerbs) {
    // The span points into the constant table, so it stays valid for the whole run of the program.
    // Its length is `count`, which hides the unused slots.
    if (v.verb == word) return std::span<const std::string_view>(v.forms.data(), v.count);
  }
  return {};
}

bool is_fulltext_stop_word(std::string_view lower) {
  return contains_word(kFulltextStopWords, lower);
}

bool is_rescue_stop_word(std::string_view lower) {
  // The shorter list is a prefix of the longer one and ends at "them". Adding, removing or moving
  // a word within that prefix changes what the rescue ignores unless `kRescueStopWordCount` is
  // adjusted with it.
  return contains_word(std::span(kFulltextStopWords).first(kRescueStopWordCount), lower);
}

std::string_view fulltext_query_window(std::string_view text) {
  if (text.size() <= kMaxFulltextQueryBytes) return text;
  // `text[end]` is the first byte left out. If it is a continuation byte, its character began
  // before the cut, and the loop moves back until that whole character is left out.
  std::size_t end = kMaxFulltextQueryBytes;
  // Back up to the start of a UTF-8 sequence so no character is cut in two.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::vector<std::string> query_keywords(std::string_view text,
                                        bool (*is_stop_word)(std::string_view lower)) {
  std::vector<std::string> out;
  // Holds views rather than copies, so the pieces must point into `text`, which outlives this
  // call. Comparison is by exact bytes: "coffee" and "Coffee" both count as keywords.
  std::unordered_set<std::string_view> seen;
  for_each_alnum_run(fulltext_query_window(text), [&](std::string_view piece) {
    // Returning only skips this piece. Once the limit is reached, the remaining runs of the window
    // are still visited but add nothing.
    if (out.size() >= kMaxQueryKeywords || piece.size() < kMinKeywordBytes) return;
    if (seen.contains(piece) || is_stop_word(lowercase_full(piece))) return;
    seen.insert(piece);
    out.emplace_back(piece);
  });
  return out;
}

// Names and tokens are compared in full lower case. With "Alice Smith" the set holds "alice
// smith", "alice" and "smith", so the tokens Alice, Smith, meet keep only meet.
void drop_person_name_tokens(std::vector<std::string>& tokens,
                             const std::vector<std::string>& person_names) {
  if (person_names.empty()) return;
  std::unordered_set<std::string> names;
  for (const std::string& name : person_names) {
    names.insert(lowercase_full(name));
    for (std::string_view word : whitespace_words(name)) names.insert(lowercase_full(word));
  }
  std::vector<std::string> kept;
  for (const std::string& t : tokens) {
    if (!names.contains(lowercase_full(t))) kept.push_back(t);
  }
  // If every token was part of a name, the list stays as it was, because an empty list would leave
  // nothing to search for.
  if (!kept.empty()) tokens = std::move(kept);
}

// Words are split at white space only, so punctuation such as the apostrophe in "O'Neil" stays in
// the token, and quoting in `fts_quoted` has to cope with it. `tokens` is searched again for each
// word, so a word repeated within the name is added once. `kMaxQueryKeywords` is not applied here.
void append_person_name_words(std::vector<std::string>& tokens, std::string_view name) {
  for (std::string_view word : whitespace_words(name)) {
    if (word.size() < kMinKeywordBytes) continue;
    const std::string folded = ascii_lowercase(word);
    const bool present = std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) {
      return ascii_lowercase(t) == folded;
    });
    if (!present) tokens.emplace_back(word);
  }
}

std::vector<std::string> keyword_variants(std::string_view token) {
  // Suffixes and verb forms are stored in lower case and matched exactly, so both lookups use the
  // lowered word. The first variant keeps the token's own case.
  const std::string lower = lowercase_full(token);
  std::vector<std::string> variants;
  variants.push_back(fts_quoted(token));
  if (std::optional<std::string> stem = simple_stem(lower)) {
    // Quoted too, unlike a bare prefix: a stem of any text stays one term.
    variants.push_back(fts_quoted(*stem) + '*');
  }
  for (std::string_view form : irregular_verb_forms(lower)) variants.push_back(fts_quoted(form));
  return variants;
}

std::string fulltext_term(std::string_view token) {
  std::vector<std::string> variants = keyword_variants(token);
  // A single variant needs no parentheses. With several they are required: AND binds tighter than
  // OR in FTS5, so an ungrouped term would be split apart inside `and_query`.
  if (variants.size() == 1) return std::move(variants.front());
  std::string term = "(";
  term += joined(variants, " OR ");
  term += ')';
  return term;
}

FulltextQuery build_fulltext_query(const std::vector<std::string>& tokens) {
  FulltextQuery q;
  for (const std::string& t : tokens) q.terms.push_back(fulltext_term(t));
  // With a single term, AND and OR would be the same expression, so `and_query` stays empty and
  // `first()` falls back to `or_query`.
  if (q.terms.size() >= 2) q.and_query = joined(q.terms, " AND ");
  q.or_query = joined(q.terms, " OR ");
  return q;
}

std::string rescue_match_expression(const std::vector<std::string>& words) {
  std::vector<std::string> terms;
  for (const std::string& w : words) {
    // Everything is joined by OR, so the variants need no grouping. Repeats are kept: "running"
    // and "ran" both contribute the term "running".
    for (std::string& v : keyword_variants(w)) terms.push_back(std::move(v));
  }
  return joined(terms, " OR ");
}

std::size_t fulltext_run_limit(std::size_t cached_rows) {
  // The division drops the remainder: 3099 rows give 30, 3100 give 31, and from 20000 rows on the
  // limit stays at 200.
  return std::clamp(cached_rows / kRunLimitDivisor, kRunLimitMin, kRunLimitMax);
}

double fulltext_importance_floor(std::span<const double> importance) {
  // Returning early also avoids dividing by a size of zero.
  if (importance.empty()) return kImportanceFloorEmpty;
  double sum = 0.0;
  for (double i : importance) sum += i;
  // Importances 0.4 and 0.6 have a mean of 0.5 and give a floor of 0.35; 0.4 and 0.0 give 0.14,
  // which is raised to 0.25.
  const double floor = kImportanceFloorShare * (sum / static_cast<double>(importance.size()));
  // `!(floor >= min)` also catches a mean that is not a number.
  return !(floor >= kImportanceFloorMin) ? kImportanceFloorMin : floor;
}

// The map first collects each rid's lowest raw rank and is then overwritten in place with
// strengths. Ranks -4, -3 and 0.5 have a best of -4 and become 1.0, 0.75 and, clamped from -0.125,
// 0.0.
LexicalStrengthMap lexical_strengths(const std::vector<FulltextHit>& hits) {
  LexicalStrengthMap best_rank;
  for (const auto& [rid, rank] : hits) {
    auto [it, added] = best_rank.emplace(rid, rank);
    if (!added && rank < it->second) it->second = rank;
  }
  double best = 0.0;
  bool any = false;
  for (const auto& [rid, rank] : best_rank) {
    if (!any || rank < best) best = rank;
    any = true;
  }
  // Also guards the division below: when this holds, `best` is strictly negative, so the quotient
  // of two negative ranks is positive and never divides by zero.
  const bool informative = any && best < kUninformativeRank;
  for (auto& [rid, rank] : best_rank) {
    rank = informative ? std::clamp(rank / best, 0.0, 1.0) : 1.0;
  }
  return best_rank;
}

double keyword_lane_boost(double learned_boost, double similarity, double strength,
                          const Tuning& t) {
  // Zero counts as a set knob and switches the boost off; only a negative value selects the
  // learned weight.
  const double w = t.keyword_boost >= 0.0 ? t.keyword_boost : learned_boost;
  // The boost grows as similarity falls. Similarity 0.9 leaves 0.1, raised to 0.2, so full
  // strength with weight 0.3 adds 0.06. A negative similarity gives a factor above 1, which is not
  // capped.
  return std::max(1.0 - similarity, kMinBoostFactor) * std::clamp(strength, 0.0, 1.0) * w;
}

void boost_keyword_hits(std::vector<RecallResult>& results, const std::vector<std::string>& hit_rids,
                        const LexicalStrengthMap& strengths, double learned_boost,
                        const Tuning& t) {
  // A set of views into `hit_rids`: repeated rids collapse into one, and no string is copied.
  const std::unordered_set<std::string_view> hits(hit_rids.begin(), hit_rids.end());
  for (RecallResult& r : results) {
    if (!hits.contains(r.rid)) continue;
    const auto& why = r.why_retrieved;
    // The tag marks a result as already boosted, so a second pass over the same pool adds nothing
    // more.
    if (std::find(why.begin(), why.end(), kReasonKeywordMatch) != why.end()) continue;
    auto s = strengths.find(r.rid);
    // A hit without a recorded strength gets a boost of zero but is still tagged as a keyword
    // match.
    const double strength = s == strengths.end() ? 0.0 : s->second;
    r.score += keyword_lane_boost(learned_boost, r.scores.similarity, strength, t);
    r.why_retrieved.emplace_back(kReasonKeywordMatch);
  }
}

}  // namespace korvane
