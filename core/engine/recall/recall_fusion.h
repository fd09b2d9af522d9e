// Fusion: turns the candidate pool of a recall attempt into one ranked list.
//
// It rewards results that several lanes agree on, reserves the places just
// above the top_k cut-off for strong keyword and claims hits that scored too
// low, drops results that must not be served (forgotten memories, synthesis
// records that are no longer verified), lifts verified synthesis records
// whose granularity or axis fits what the query asks for, sorts the pool in
// the canonical recall order and caps each lane's share.
//
// Lanes are recognised by their reason texts, so the tests below and the
// lanes' tags must agree exactly.
//
// Fusion is deterministic: the same pool, tuning and cache rows give the same
// list. All functions run on the recalling thread; `fuse_pool` holds the
// scoring cache's read lock for the drop and preference step only.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/tuning.h"
#include "base/types.h"
#include "engine/recall/recall_lanes.h"
#include "engine/index/scoring_cache.h"

namespace korvane {

// Reason texts that fusion and the lanes share.
inline constexpr std::string_view kReasonKeywordMatch = "keyword_match";
inline constexpr std::string_view kReasonFtsSourced = "fts_sourced";
inline constexpr std::string_view kReasonClaimsPrefix = "claims_match";
inline constexpr std::string_view kReasonGraphPrefix = "graph-connected";
inline constexpr std::string_view kReasonKeywordReserved = "keyword_reserved";
inline constexpr std::string_view kReasonLexicalRescue = "lexical_rescue";

// The IEEE 754 total order of doubles (-NaN < -inf < ... < -0 < +0 < ... < +NaN).
std::strong_ordering total_order(double a, double b);

// The score rounded to millionths, halfway cases away from zero.
double quantize_score(double score);

// A result's place in the rank order as one integer: the bits of its
// quantized score in the total order of doubles, turned so that a higher
// score gives a smaller key. Sorting on these keys makes the same
// comparisons as `total_order` of the quantized scores, without the
// floating-point work or a reach into the result for each one.
std::uint64_t rank_key(double score);

// The comparator of every ordering of recall results: quantized score
// descending (total order), then rid ascending by bytes. True when `a` goes
// first.
bool rank_cmp(const RecallResult& a, const RecallResult& b);
// Stable sort by rank_cmp.
void sort_by_rank(std::vector<RecallResult>& results);

// The lane-evidence tests.
bool has_vector_evidence(const RecallResult& r, const CandidatePool& pool);
bool has_lexical_evidence(const RecallResult& r);
bool has_claims_evidence(const RecallResult& r);
bool has_graph_evidence(const RecallResult& r);

// Results with evidence of two or more lanes are lifted by
// policy_budget^(pw_agreement·scale·min(n − 1, 2)·0.5) and tagged.
void apply_lane_agreement(CandidatePool& pool, const Tuning& t = tuning());

// Sorts by rank_cmp, then lifts up to three keyword or claims hits below the
// top_k cut-off to just above it (cut-off + 0.003, + 0.002, + 0.001).
void apply_keyword_reserve(CandidatePool& pool, std::size_t top_k);

// What a query text asks of synthesis records: a granularity ("atomic" or
// "rollup") and an axis ("who_said", "asked" or "contributed").
struct RepresentationIntent {
  std::optional<std::string_view> granularity;
  std::optional<std::string_view> axis;
};
RepresentationIntent synthesis_representation_intent(std::string_view query_text);

// Drops results that may not be served: kept are pack results and rids with
// a cache row whose synthesis state is absent or "verified".
// REQUIRES: `rows` is read under the cache's read lock.
void drop_unservable(CandidatePool& pool, const ScoringMap& rows);
// Lifts verified synthesis records whose granularity (x 1.06) or axis
// (x 1.04) matches the query's intent.
// REQUIRES: `rows` is read under the cache's read lock.
void apply_synthesis_representation_preference(std::vector<RecallResult>& results,
                                               const ScoringMap& rows,
                                               const std::optional<std::string>& query_text);
// The same for the results at the positions `which` only.
void apply_synthesis_representation_preference(std::vector<RecallResult>& results,
                                               const std::vector<std::uint32_t>& which,
                                               const ScoringMap& rows,
                                               const std::optional<std::string>& query_text);

// Caps each lane's share at floor(quota x top_k) (at least one for a positive
// quota); a no-op while every quota is 1.
void apply_lane_quotas(CandidatePool& pool, std::size_t top_k, const Tuning& t = tuning());

// The fusion steps in order: lane agreement, keyword reserve, drop and
// preference (under the cache's read lock), sort, lane quotas. The fused
// list has `pool.fused_count` results, of which `pool.results` keeps the
// best `keep` (selection reads no further): the others are never moved.
void fuse_pool(CandidatePool& pool, const ScoringCache& cache, std::size_t top_k,
               const std::optional<std::string>& query_text,
               std::size_t keep = std::numeric_limits<std::size_t>::max(),
               const Tuning& t = tuning());

}  // namespace korvane
