// The full-text side of recall: how a query text becomes FTS5 match
// expressions over `memories_fts`, how the hits of the full-text runs become
// lexical strengths, keyword boosts and keyword-only candidates, and the
// lexical rescue's broader keyword search (recall_lanes_text.cc).
//
// A query's words are matched with their morphological variants: each
// keyword becomes an OR of the quoted word, a prefix of its stem and the
// irregular forms of a verb, so "conference" also finds "conferences" and
// "meet" also finds "met". Function words are dropped, and the name of a
// person the query mentions does not dominate the match.
//
// Safety: no part of a query text ever reaches SQL text. The match expression
// is always a bound parameter, and inside it every term is a quoted FTS5
// string built from a run of letters and digits with any double quote
// removed (a prefix term is the quoted stem followed by *), so no operator,
// column filter or other FTS5 syntax in the caller's text can change what a
// statement does.
//
// Thread safety: the functions here are pure and may run on any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/tuning.h"
#include "base/types.h"
#include "engine/index/scoring_cache.h"

namespace korvane {

// ------------------------------------------------------ query construction

// The word without its first matching derivational or inflectional suffix
// (each must leave a stem of at least 3 bytes); nothing for a word shorter
// than 5 bytes or one without such a suffix.
std::optional<std::string> simple_stem(std::string_view word);

// The other forms of an irregular verb ("meet" -> met, meeting), in their
// fixed order; empty for any other word. The match is exact and
// case-sensitive.
std::span<const std::string_view> irregular_verb_forms(std::string_view word);

// The function words each keyword search ignores, compared with the word's
// lower-case form: the full-text runs' list (108 words) and the lexical
// rescue's shorter one.
bool is_fulltext_stop_word(std::string_view lower);
bool is_rescue_stop_word(std::string_view lower);

// A query's full-text cost is bounded whatever its length: the lanes read at
// most its first kMaxFulltextQueryBytes (cut at a character boundary) and
// keep at most kMaxQueryKeywords distinct keywords, since each keyword costs
// FTS5 terms and, in the per-term run, a statement of its own. A query longer
// than this is matched by its vector; its keywords add nothing a shorter
// prefix does not.
inline constexpr std::size_t kMaxFulltextQueryBytes = 16 * 1024;
inline constexpr std::size_t kMaxQueryKeywords = 32;
std::string_view fulltext_query_window(std::string_view text);

// The query's keywords: the distinct runs of letters and digits (Unicode
// classes) of at least 2 bytes whose lower-case form is not a stop word, as
// written, in order of first appearance, at most kMaxQueryKeywords of them
// from the query's full-text window.
std::vector<std::string> query_keywords(std::string_view text,
                                        bool (*is_stop_word)(std::string_view lower));

// Removes the tokens that belong to the names of persons the query
// mentions (the whole lower-case name or one of its words), unless that
// would remove every token.
void drop_person_name_tokens(std::vector<std::string>& tokens,
                             const std::vector<std::string>& person_names);

// Appends each white-space-separated word of a person's name that has at
// least 2 bytes and is not a token yet (ignoring ASCII case), as written.
void append_person_name_words(std::vector<std::string>& tokens, std::string_view name);

// The FTS5 variants of one keyword, in order: the quoted word, the quoted
// stem as a prefix ("confer"*), the quoted irregular forms.
std::vector<std::string> keyword_variants(std::string_view token);

// The keyword's term: its one variant, or "(" + variants joined by " OR " + ")".
std::string fulltext_term(std::string_view token);

// The match expressions of the full-text runs.
struct FulltextQuery {
  std::vector<std::string> terms;         // one per keyword
  std::optional<std::string> and_query;   // with two or more terms
  std::string or_query;

  // What a run asks first: the AND query when there is one.
  const std::string& first() const { return and_query ? *and_query : or_query; }
};
FulltextQuery build_fulltext_query(const std::vector<std::string>& tokens);

// The lexical rescue's expression: every variant of every word, joined by
// " OR ".
std::string rescue_match_expression(const std::vector<std::string>& words);

// Rows of the relevance run: the cache's row count / 100, kept in [30, 200].
std::size_t fulltext_run_limit(std::size_t cached_rows);
// Importance an importance-run hit must exceed: 0.7 × the mean cached
// importance, at least 0.25 (also for a mean that is not a number); 0.5 for
// an empty cache. `importance`: the cache's importance column, summed in its
// order.
double fulltext_importance_floor(std::span<const double> importance);

// -------------------------------------------------------- hits and merge

// One hit of a full-text run: the rid and FTS5's rank (more negative is
// better).
using FulltextHit = std::pair<std::string, double>;
using LexicalStrengthMap = std::unordered_map<std::string, double, RidHash, std::equal_to<>>;

// Each hit rid's strength in [0, 1]: its best rank over the best rank of all
// hits; all 1.0 when no rank is below -1e-9 (the ranking says nothing).
LexicalStrengthMap lexical_strengths(const std::vector<FulltextHit>& hits);

// max(1 − similarity, 0.2) × clamp(strength, 0, 1) × w, where w is the
// KORVANEDB_KEYWORD_BOOST knob when it is not negative, else the learned
// keyword boost.
double keyword_lane_boost(double learned_boost, double similarity, double strength,
                          const Tuning& t = tuning());

// Adds the keyword boost to every pool result whose rid is a hit and that
// has no "keyword_match" yet, and tags it "keyword_match"; the score parts
// stay as they were.
void boost_keyword_hits(std::vector<RecallResult>& results, const std::vector<std::string>& hit_rids,
                        const LexicalStrengthMap& strengths, double learned_boost,
                        const Tuning& t = tuning());

}  // namespace korvane
