// Recall over mounted packs: the search routine that draws scored candidates
// from each pack's own index and scoring rows, the pack lane of the host
// recall (every mounted pack, merged by the host), and the host's recall
// from chosen packs alone (ranked and cut here).
//
// Pack scores use the host's learned weights with the pack's own rows and
// are scaled by the pack's trust tier; every result carries the pack it came
// from and "pack:<name>" as its last reason. Pack rids are the pack's own.
// Nothing here writes, to the store or to a pack.
//
// Thread safety: works on a snapshot of the mounted packs, holding no lock
// of the list; each pack's connection mutex is held only for its text
// fetch, and its index and rows are read without locks.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/types.h"
#include "engine/index/scoring_cache.h"
#include "engine/pack/mount.h"

namespace korvane {

class KorvaneDB;

// The recall filters applied to pack rows; an absent field admits all. A
// synthesis row is admitted only while "verified", whatever the fields say.
struct PackFilters {
  std::optional<std::pair<double, double>> time_window;  // both ends included
  std::optional<double> certainty_min;
  std::optional<std::string> memory_type;
  std::optional<std::string> namespace_;
  std::optional<std::string> domain;
  std::optional<std::string> source;
  bool include_consolidated = false;

  bool admits(const ScoringRow& row) const;
};

// Refuses a NaN end of a time window or a NaN certainty floor, which would
// admit or drop every row by the order of its comparisons; `op` names the
// call in the error. Recall and pack-only recall refuse them alike.
Status refuse_nan_filter_bounds(std::string_view op,
                                const std::optional<std::pair<double, double>>& time_window,
                                std::optional<double> certainty_min);

namespace pack {

// Candidate budget per pack and the cap on one IN list of the text fetch.
inline constexpr std::size_t kPackCandidateCap = 200;
inline constexpr std::size_t kPackFetchChunk = 500;

struct PackSearch {
  std::span<const float> query;
  std::size_t top_k = 0;
  double now = 0.0;
  double query_sentiment = 0.0;
  bool pack_only = false;
  std::optional<double> min_similarity;  // pack-only mode
};

// (position of the pack in `packs`, result), in pack order and, within a
// pack, in hit order. Pack-only mode applies the similarity floors and
// widens a pack's search until top_k hits pass or the pack is exhausted.
Result<std::vector<std::pair<std::size_t, RecallResult>>> collect_pack_candidates_from(
    const std::vector<PackHandle>& packs, const PackSearch& search, const LearnedWeights& weights,
    const PackFilters& filters);

// Every mounted pack in host-merge mode: unsorted, uncut, not filtered for
// supersession (the host recall does all three).
Result<std::vector<RecallResult>> collect_pack_candidates(KorvaneDB& db,
                                                          std::span<const float> query,
                                                          std::size_t top_k, double now,
                                                          double query_sentiment,
                                                          const LearnedWeights& weights,
                                                          const PackFilters& filters);

// The mounted packs named by the ids, in mount order; PackNotMounted for the
// first id that is not mounted.
Result<std::vector<PackHandle>> resolve_pack_allowlist(const KorvaneDB& db,
                                                       const std::vector<std::string>& ids);
Status validate_pack_allowlist(const KorvaneDB& db, const std::vector<std::string>& ids);

// InvalidInput unless the floor is finite and within [0, 1].
Status validate_min_similarity(std::optional<double> min_similarity);

// Recall from the listed packs alone, best first, at most top_k; pack rows
// the host store supersedes are dropped.
Result<std::vector<RecallResult>> recall_from_packs_for(
    KorvaneDB& db, const std::vector<std::string>& ids, std::span<const float> query,
    const std::optional<std::string>& query_text, std::size_t top_k,
    std::optional<double> min_similarity, const PackFilters& filters);

}  // namespace pack
}  // namespace korvane
