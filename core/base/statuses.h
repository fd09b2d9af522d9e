// The status words the store keeps in its rows, shared by the writers that
// set them and the readers (recall lanes, audits, the graph) that filter on
// them. They are part of the store format: changing one strands stored rows.
#pragma once

#include <string_view>

namespace korvane {

// A memory's `consolidation_status` (and a record link's or a claim's live
// status): "active" rows are recalled; "consolidated" ones were folded into
// a synthesis and are recalled only on request; "tombstoned" ones are gone
// from every read.
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusConsolidated = "consolidated";
inline constexpr std::string_view kStatusTombstoned = "tombstoned";

// The other statuses of a stated claim.
inline constexpr std::string_view kStatusNegative = "negative";
inline constexpr std::string_view kStatusHistorical = "historical";
inline constexpr std::string_view kStatusSuperseded = "superseded";
inline constexpr std::string_view kStatusConflicted = "conflicted";

}  // namespace korvane
