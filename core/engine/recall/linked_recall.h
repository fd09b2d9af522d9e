// Links joined to the two main paths of the store: recall that follows the
// links of its results, and writes that link the new record as they make it.
//
// `recall_with_links` runs an ordinary recall for top_k + 50 results, halves
// the score of every result that a newer record supersedes, and adds the
// records that the results link to (one hop, at most 50 over all parents),
// each scored from its parent's score and the link's type. Then everything is
// sorted by score (stable, so ties keep recall results before neighbours) and
// cut to top_k. Neighbours get no recall side effects (no impression, no
// reinforcement); the recall's own side effects apply to all it returned.
//
// `record_with_links` records one memory and then makes its links in order,
// stopping at the first failing link (the record and earlier links stay).
// `record_with_links_partial` tries every link and reports each.
//
// Nothing is held across the steps: another writer may add or remove links
// between the recall and the expansion, or between a record and its links.
//
// Thread safety: the records are values; the operations (linked_recall.cc)
// take the engine's locks per step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"

namespace korvane {

// Results asked of the recall beyond top_k when links are followed.
inline constexpr std::size_t kLinkedRecallExtraFetch = 50;
// Most neighbours one call adds, over all parents.
inline constexpr std::size_t kLinkedNeighbourBudget = 50;
// Score factor of a result that a newer record supersedes.
inline constexpr double kSupersededDemotion = 0.5;
// neighbour score = type weight x parent score x this.
inline constexpr double kLinkPropagation = 0.25;

inline constexpr std::string_view kDemotedReason = "demoted: superseded by a newer record";

// How strongly a link of this type carries its parent's relevance.
double link_type_weight(const LinkType& type);

// "linked via {type text} from {parent rid}".
std::string linked_via_reason(std::string_view type_text, std::string_view parent_rid);

// Sorts by score, highest first, stably, in the IEEE total order of the
// scores (so the order is defined even when a score is NaN).
void sort_by_score_desc(std::vector<RecallResult>& results);

// One requested link's outcome in `record_with_links_partial`.
struct LinkResult {
  enum class Outcome : std::uint8_t { kInserted, kAlreadyExists, kFailed };
  Outcome outcome = Outcome::kInserted;
  std::string target_rid;  // as requested
  std::string link_type;   // the stored type text
  std::optional<std::string> error;  // the error's display text, when failed

  // "inserted", "already_exists" or "failed".
  std::string_view result_word() const;

  bool operator==(const LinkResult&) const = default;
};

}  // namespace korvane
