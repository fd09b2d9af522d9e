// The conflict detectors over the knowledge graph.
//
// Edge scan (edge_scan.cc): fourteen relations are single-valued (a birthday,
// a spouse, a favourite...); two values of one for the same subject mean the
// memories that asserted them contradict each other. The same pass files a
// conflict for every two consolidations that consumed one source memory.
// `detect_edge_conflicts` checks one newly applied edge the same way; the
// replication applier calls it for every "relate" entry it applies.
//
// Claim scan (claim_scan.cc): pairs positive, asserted or reported claims
// that give one subject two objects of an exclusive relation in one
// namespace, weighs their validity windows against the relation's policy,
// closes the older value's open window when the two windows are disjoint,
// and files a conflict with a severity and, where one value looks like the
// successor of the other, a hint. A second phase files every fact claimed
// both positively and negatively.
//
// Workload: a store holds thousands of claims and a subject can collect
// hundreds of values; the scans run inside the host's think pass while other
// writers wait on the write connection. So the collection queries are one
// statement each, candidate pairs are built lazily and the filing stops at
// the caller's limit, and the connection is taken per statement group,
// never across the filing (which takes it itself). Repeated scans file no
// pair twice: `conflict_exists` sees conflicts of every status.
//
// Thread safety: as conflict_store.h; callers must not hold the write
// connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/conflicts/conflict_store.h"

namespace korvane {

inline constexpr std::uint64_t kDefaultScanLimit = 50;

// True for the fourteen single-valued relations the edge scan watches.
bool is_watched_relation(std::string_view rel_type);
// True for the 29 exclusive relations of the claim scan.
bool is_exclusive_relation(std::string_view rel_type);

// The edge and consolidation scan with a limit of 50 edge conflicts.
Result<std::vector<Conflict>> scan_conflicts(KorvaneDB& db);
// Edge conflicts up to `limit` (newly filed ones), then every consolidation
// conflict; the conflicts filed, in filing order.
Result<std::vector<Conflict>> scan_conflicts_limited(KorvaneDB& db, std::uint64_t limit);

// Files a conflict between the memory behind a newly applied edge and the
// memory behind each other live value of its subject and relation.
// `memory` names the new edge's memory when the caller knows it.
Result<std::vector<Conflict>> detect_edge_conflicts(KorvaneDB& db, std::string_view src,
                                                    std::string_view dst, std::string_view rel_type,
                                                    const std::optional<std::string>& memory);

// The claim scan: pair conflicts up to `limit`, then polarity conflicts up to
// what is left of it.
Result<std::vector<Conflict>> scan_claim_conflicts(KorvaneDB& db, std::uint64_t limit);

// Operation-log type of a validity window the claim scan closed, so that
// peers can close the same window.
inline constexpr std::string_view kOpClaimWindowClose = "claim_window_close";

}  // namespace korvane
