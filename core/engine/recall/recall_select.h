// Selection and result orders: which fused candidates a recall returns, and
// in which order.
//
// Exactly one selection rule runs per attempt:
//   - novelty selection when the `novelty_weight` knob is positive and there
//     are more candidates than wanted: greedy picks that trade relevance for
//     words not yet covered by earlier picks (needs the candidates' texts);
//   - otherwise diversity selection (maximal marginal relevance over the
//     stored vectors) when the pool is large (at least max(20, 3·top_k) and
//     more than top_k): near-duplicates of a pick (cosine above 0.98) are
//     never returned;
//   - otherwise plain truncation to top_k.
// Then the requested order: relevance keeps the selection order, certainty
// and recency re-sort before hydration, first mention after it (it reads the
// metadata).
//
// `KORVANEDB_DEBUG_NOVELTY` (any value, looked up per attempt) prints the
// novelty gate line to standard error, and a second line when novelty
// selection runs.
//
// Thread safety: the pure functions are pure; `select_results` runs on the
// recalling thread and takes only the read connections its fetches use.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/types.h"
#include "engine/recall/recall.h"

namespace korvane {

class KorvaneDB;
struct CarriedRows;

// Near-duplicate threshold of diversity selection.
inline constexpr double kMmrDuplicateSimilarity = 0.98;
// Smallest pool diversity selection runs on, and the pool multipliers.
inline constexpr std::size_t kMmrMinPool = 20;
inline constexpr std::size_t kMmrGatePerResult = 3;
inline constexpr std::size_t kSelectionWindowPerResult = 10;
inline constexpr std::size_t kNoveltyMinPool = 20;
// Words shorter than this (in UTF-8 bytes) carry no novelty.
inline constexpr std::size_t kContentTokenMinBytes = 4;

// a·b, saturating at the largest size_t.
std::size_t saturating_mul(std::size_t a, std::size_t b);

// The distinct lower-cased words of a text of at least 4 bytes.
std::unordered_set<std::string> content_tokens(std::string_view text);

// Reorders `list` in place: up to min(k, n) greedy picks by
// w·novelty + (1 − w)·score/max_score, then the rest in their order.
void apply_novelty_selection(std::vector<RecallResult>& list, std::size_t k, double w);

// One pick of diversity selection, as reported to capture.
struct MmrPick {
  std::size_t step = 0;  // picks made before this one
  const RecallResult* chosen = nullptr;
  double mmr = 0.0;
  bool has_embedding = false;
};
using MmrPickObserver = std::function<void(const MmrPick&)>;

// Diversity selection over `window` (best first): the first candidate, then
// while fewer than k are picked the candidate with the greatest
// λ·score − (1 − λ)·max_sim to the picks, skipping near-duplicates. Returns
// the picks in pick order (never more than k).
std::vector<RecallResult> mmr_select(std::vector<RecallResult> window,
                                     const std::unordered_map<std::string, std::vector<float>>& vectors,
                                     std::size_t k, double lambda, const MmrPickObserver& on_pick);
// The same with the window's vectors given in its order (absent where a
// candidate has none). `norms`, when given, holds each vector's norm where
// it is known (as `vector_norm` gives it) and a negative value where not.
std::vector<RecallResult> mmr_select(std::vector<RecallResult> window,
                                     const std::vector<std::optional<std::span<const float>>>& vectors,
                                     std::size_t k, double lambda, const MmrPickObserver& on_pick,
                                     const std::vector<double>* norms = nullptr);

// Certainty or recency: stable sort descending (total order). Others: no-op.
void apply_pre_hydration_order(std::vector<RecallResult>& results, RecallOrder order);
// Stable sort by first-mention key ascending, then created_at, then rid.
void apply_first_mention_order(std::vector<RecallResult>& results);
// metadata.first_mention_at when it is a finite JSON number, else created_at.
double first_mention_key(const RecallResult& r);

// What the debug lines report about the vector search.
struct SelectionDebugInfo {
  std::size_t vec_candidates = 0;
  std::size_t fetch_k = 0;
};

// How many of the best fused candidates selection reads at most for top_k:
// the novelty pool and the diversity window are never larger.
std::size_t selection_reads(std::size_t top_k);

// The selection step of an attempt over a fused list of `fused_count`
// candidates, of which `results` holds the best ones (at least
// `selection_reads(top_k)` of them, or all): leaves at most top_k results in
// `results`, ordered for every order but first mention. Fails only with the
// error of a text or vector fetch. `carried` (rows in `results` order, when
// fusion kept them) lets diversity selection read vectors by slot.
Status select_results(KorvaneDB& db, std::vector<RecallResult>& results, std::size_t fused_count,
                      std::size_t top_k, RecallOrder order, const SelectionDebugInfo& debug,
                      const CarriedRows* carried = nullptr);

}  // namespace korvane
