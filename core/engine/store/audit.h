// Two read-only consistency audits of the store.
//
// Leak candidates: every logged write path (record, record with a given rid,
// consolidation, correction) leaves an operation-log row naming the memory,
// and replication records what it applied in `replication_apply_log`. A
// memory created since the oldest log entry with neither trail reached the
// table some other way (raw SQL, a write path that forgot its log row), so
// peers will never receive it. The audit lists such memories, newest first.
//
// Synthesis evidence: a verified, active synthesis memory claims to be
// backed by live evidence. The audit checks each one: dependency rows
// exist, at least one direct and one raw leaf (an ordinary memory) among
// them; every source exists, is active, lives in the synthesis' namespace,
// is verified when it is a synthesis itself and still has the revision the
// row recorded; the dependency graph has no cycle through it; and no other
// verified active synthesis of its namespace holds its logical key. It also
// counts dependency rows of vanished syntheses and sources backing more
// verified active syntheses than the fan-out cap.
//
// Neither audit writes, repairs or logs anything; each returns a report.
// Counts always cover every qualifying row; only the listed rids and issues
// are limited by the caller's maximum.
//
// Thread safety: callable from any thread. Each audit holds the write
// connection for its whole run, so its figures describe one state of the
// store and this engine's writers wait until it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

struct LeakCandidateAudit {
  // Unix seconds of the oldest operation-log entry; absent for an empty log
  // (nothing can then be judged, and the report is empty).
  std::optional<double> window_floor;
  std::uint64_t candidate_count = 0;
  std::vector<std::string> candidate_rids;  // newest `created_at` first
};

struct SynthesisEvidenceAuditIssue {
  std::string synthesis_rid;
  // Reason codes in ascending byte order, each once: "dependency_cycle",
  // "duplicate_active_logical_key", "missing_dependencies",
  // "missing_direct_dependency", "missing_raw_leaf_dependency", and per
  // dependency "<code>:<source rid>" for "dependency_namespace_mismatch",
  // "missing_source", "source_namespace_mismatch", "source_not_active",
  // "source_synthesis_not_verified", or
  // "revision_mismatch:<source rid>:<recorded>:<current>".
  std::vector<std::string> reasons;
};

struct SynthesisEvidenceAudit {
  std::uint64_t verified_active_count = 0;
  std::uint64_t candidate_count = 0;
  std::uint64_t orphan_dependency_count = 0;
  std::uint64_t sources_over_fanout_cap = 0;
  std::uint64_t dependency_cycle_count = 0;
  std::uint64_t duplicate_logical_key_group_count = 0;
  std::vector<SynthesisEvidenceAuditIssue> issues;  // in candidate order
};

}  // namespace korvane
