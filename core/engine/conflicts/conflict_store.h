// Conflicts between memories: the record, the store operations the
// detectors file through, and the moves that close a conflict.
//
// A conflict says that two memories contradict each other. Detectors (the
// edge and claim scans in conflict_scan.h, the redundancy detector of the
// cognition loop) file one through `create_conflict_if_new` after asking
// `conflict_pair_eligible`; recall stamps open ones on
// its results (`KorvaneDB::stamp_open_conflicts`); `resolve_conflict`,
// `dismiss_conflict` and the burn-down close them. Rows are never deleted: a
// pair that was ever in conflict is never filed again, and a resolution
// retires a memory with `forget` (a tombstone), never erases it.
//
// Every change writes its operation-log row ("conflict_detect",
// "conflict_resolve") after the table change, in two steps: there is no
// transaction around an operation, so a failed log append leaves the row.
//
// On an encrypted store the free texts of a conflict (the detection reason
// and the resolution note) are sealed like memory texts; the reads open them.
//
// Thread safety: every function takes the engine's write connection itself,
// per statement group, and never while calling another engine operation;
// callers must not hold it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvane {

class KorvaneDB;

inline constexpr std::string_view kConflictAuditTarget = "korvanedb::audit::conflict";
inline constexpr std::string_view kConflictEngineTarget = "korvanedb::engine::conflict";

// The five kinds of contradiction, each with a fixed priority.
enum class ConflictType : std::uint8_t {
  kIdentityFact,  // "identity_fact", critical
  kPreference,    // "preference", high
  kTemporal,      // "temporal", high
  kConsolidation, // "consolidation", medium
  kMinor,         // "minor", low
};

std::string_view conflict_type_name(ConflictType type);
// The priority of a stored type text: the five names above, any other text
// "low".
std::string_view priority_of_type(std::string_view type);

// The type of a conflict about relation `rel_type` (exact, case-sensitive):
// identity facts, preferences, and "minor" for every other name.
ConflictType classify_conflict(std::string_view rel_type);

// Structural conflict between concurrent successors of one record, filed by
// replication; the generic strategies refuse it.
inline constexpr std::string_view kSupersedeMergeType = "supersede_merge";

struct Conflict {
  std::string conflict_id;
  std::string conflict_type;
  std::string priority;
  std::string status;  // "open", "resolved", "dismissed"
  std::string memory_a;
  std::string memory_b;
  std::optional<std::string> entity;
  std::optional<std::string> rel_type;
  double detected_at = 0.0;
  std::string detected_by;
  std::string detection_reason;
  std::optional<double> resolved_at;
  std::optional<std::string> resolved_by;
  std::optional<std::string> strategy;
  std::optional<std::string> winner_rid;
  std::optional<std::string> resolution_note;

  bool operator==(const Conflict&) const = default;
};

// Files an open conflict and logs "conflict_detect"; returns the record as
// filed. `priority` replaces the type's own priority (the claim scan files
// with the severity it judged, so the logged row carries it to peers).
// InvalidInput when the two rids are equal; nothing is written then.
Result<Conflict> create_conflict(KorvaneDB& db, ConflictType type, std::string_view memory_a,
                                 std::string_view memory_b, const std::optional<std::string>& entity,
                                 const std::optional<std::string>& rel_type,
                                 std::string_view detection_reason,
                                 std::optional<std::string_view> priority = std::nullopt);

// As create_conflict, unless a conflict of any status already joins the two
// rids: nullopt then, with nothing written. The test and the insert are one
// statement, so two handles or processes filing one pair at once file it
// once; detectors file through this.
Result<std::optional<Conflict>> create_conflict_if_new(
    KorvaneDB& db, ConflictType type, std::string_view memory_a, std::string_view memory_b,
    const std::optional<std::string>& entity, const std::optional<std::string>& rel_type,
    std::string_view detection_reason, std::optional<std::string_view> priority = std::nullopt);

// True when a conflict of any status joins the two rids, in either order.
Result<bool> conflict_exists(KorvaneDB& db, std::string_view memory_a, std::string_view memory_b);

// Whether a detector may file a conflict for the pair: not one rid twice, not
// a selected successor and its predecessor, and both memories present and
// active. A rid without a memory row is refused (a peer or a relate entry may
// name ids that are no memories), except the claim scan's own synthetic
// "claim:{subject}:{relation}:{object}" ids.
Result<bool> conflict_pair_eligible(KorvaneDB& db, std::string_view memory_a,
                                    std::string_view memory_b);

// The prefix of the claim scan's synthetic ids for claims without a memory.
inline constexpr std::string_view kSyntheticClaimPrefix = "claim:";

Result<std::optional<Conflict>> get_conflict(KorvaneDB& db, std::string_view conflict_id);

struct ConflictFilter {
  std::optional<std::string> status;
  std::optional<std::string> conflict_type;
  std::optional<std::string> entity;
  std::optional<std::string> priority;
  std::optional<std::string> ns;  // either memory lives in it
};

// Matching conflicts, critical first, newest first within a priority, at
// most `limit`.
Result<std::vector<Conflict>> get_conflicts(KorvaneDB& db, const ConflictFilter& filter,
                                            std::uint64_t limit);

// ------------------------------------------------------------ resolution

struct ConflictResolutionResult {
  std::string conflict_id;
  std::string strategy;
  std::optional<std::string> winner_rid;
  bool loser_tombstoned = false;
  std::optional<std::string> new_memory_rid;
};

struct ResolveRequest {
  std::string conflict_id;
  std::string strategy;  // "keep_a", "keep_b", "keep_both", "merge"
  std::optional<std::string> winner_rid;
  std::optional<std::string> new_text;
  std::optional<std::string> resolution_note;
  // The vector of `new_text` for a merge when the host embeds outside the
  // engine; without it the engine's own embedder embeds the text.
  std::optional<std::vector<float>> merge_embedding;
};

// Closes an open conflict with a strategy and logs "conflict_resolve". Every
// refusal (unknown id, closed conflict, structural conflict, unknown
// strategy, a winner outside the pair, merge without text or embedder) comes
// before the first write, and the writes (the conflict row, the merged
// memory, the forgets of what the resolution gives up, their ops) commit
// together or not at all, so a call that fails can be made again.
Result<ConflictResolutionResult> resolve_conflict(KorvaneDB& db, const ResolveRequest& request);

// Marks an open conflict dismissed and logs "conflict_resolve", in one
// transaction. An unknown id fails with NotFound and a closed one with the
// already-closed error; neither writes or logs anything.
Status dismiss_conflict(KorvaneDB& db, std::string_view conflict_id,
                        const std::optional<std::string>& note);

inline constexpr std::size_t kBurndownListLimit = 10000;
inline constexpr std::size_t kBurndownSampleLimit = 50;
inline constexpr std::string_view kBurndownNote = "auto-resolved: newer value supersedes (task 26)";

struct ConflictBurndownReport {
  bool dry_run = false;
  std::uint64_t open_before = 0;
  std::uint64_t auto_resolved = 0;
  std::uint64_t routed_to_operator = 0;
  std::vector<std::string> sample_resolved;
  std::vector<std::string> errors;

  // Compact JSON in field order (the maintenance report embeds it).
  std::string to_json_text() const;
};

// Resolves the low-stakes open conflicts (low or medium priority; minor,
// temporal, preference or consolidation) in favour of the newer memory and
// counts the rest as left for an operator. A dry run writes nothing.
Result<ConflictBurndownReport> auto_resolve_conflicts(KorvaneDB& db, bool dry_run);

}  // namespace korvane
