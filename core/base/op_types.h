// The names of the engine's operations: the `op_type` of the operation log
// and of the pending-operation queue, which peers replay by these names, and
// the operation a validation error names ("invalid embedding at record()").
// They are part of the store format and of what peers exchange.
#pragma once

#include <string_view>

namespace korvane {

// Writes of memories.
inline constexpr std::string_view kOpRecord = "record";
inline constexpr std::string_view kOpMaterializeRecordPost = "materialize_record_post";
inline constexpr std::string_view kOpRecordWithRid = "record_with_rid";
inline constexpr std::string_view kOpMaterializeRecordWithRidPost =
    "materialize_record_with_rid_post";
// The claims a record's text yields, queued by the drain pass that applied
// its "materialize_record_post" row and written by that pass at once.
inline constexpr std::string_view kOpMaterializeRecordClaims = "materialize_record_claims";
// Names the batch in validation errors; each memory of a batch is logged as
// a "record".
inline constexpr std::string_view kOpRecordBatch = "record_batch";
inline constexpr std::string_view kOpReinforceProcedural = "reinforce_procedural";

// The lifecycle of a memory.
inline constexpr std::string_view kOpCorrect = "correct";
inline constexpr std::string_view kOpForget = "forget";
inline constexpr std::string_view kOpConsolidate = "consolidate";
inline constexpr std::string_view kOpReinforce = "reinforce";
inline constexpr std::string_view kOpArchive = "archive";
inline constexpr std::string_view kOpHydrate = "hydrate";

// The knowledge graph.
inline constexpr std::string_view kOpClaim = "claim";
inline constexpr std::string_view kOpRelate = "relate";

// Conflicts between memories: the row names the conflict, not a memory.
inline constexpr std::string_view kOpConflictResolve = "conflict_resolve";

// Record links and agent sessions.
inline constexpr std::string_view kOpLink = "link";
inline constexpr std::string_view kOpUnlink = "unlink";
inline constexpr std::string_view kOpSessionStart = "session_start";
inline constexpr std::string_view kOpSessionEnd = "session_end";

}  // namespace korvane
