// Corpus upkeep passes the host (or the maintenance cycle) runs by hand:
//
//   repair_tool_call_artifacts   cuts leaked tool-call markup off stored
//                                texts, re-embeds them and keeps an audit row
//                                of every rewrite (artifact_repair_audit);
//   refresh_embeddings           gives rows whose vector is missing or of the
//                                wrong width the active embedder's vector,
//                                in the space the store already uses;
//   split_oversized_episodes     cuts long episodic memories into atomic
//                                semantic facts linked back to the episode,
//                                which then steps back ('consolidated').
//
// Every pass takes a dry-run flag (counting only, writing nothing), collects
// per-row failures in its report instead of failing, and is local to the
// store except the split, whose children, links and retirement are logged
// like any other write.
//
// The repair and the refresh share one shape: scan (rid, stored text) under
// the write connection, embed with no lock held, then apply in short
// savepoint-wrapped holds of at most kUpkeepApplyBatch rows, each update
// guarded by a compare-and-set on the stored text and the storage tier, so a
// write that lands meanwhile is counted, never overwritten, and no hold of
// the write connection grows with the store. A row in the cold tier gets its
// new vector in the cold form (a zstd frame, sealed on an encrypted store),
// never raw floats. The embedder's generation and fingerprint are compared
// before and after each embedding and again when applying: a vector made by
// an embedder that was swapped meanwhile is reported and never written.
//
// Thread safety: every pass runs on the caller's thread and takes the write
// connection itself; the caller must hold no engine connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace korvane {

class KorvaneDB;

inline constexpr std::string_view kRepairAuditTarget = "korvanedb::audit::repair";
inline constexpr std::string_view kSplitAuditTarget = "korvanedb::audit::split";
// Rows listed in a report's sample.
inline constexpr std::size_t kUpkeepSampleLimit = 50;
// Rows applied per hold of the write connection.
inline constexpr std::size_t kUpkeepApplyBatch = 256;
// Report text for a vector computed by an embedder that was replaced before
// it could be written.
inline constexpr std::string_view kEmbedderChangedMessage =
    "embedder changed during the pass; row left for the next run";

// One row that failed during preparation.
struct RepairError {
  std::string rid;
  std::string message;

  bool operator==(const RepairError&) const = default;
};

struct RepairReport {
  bool dry_run = true;
  std::uint64_t scanned = 0;
  std::uint64_t artifacts_found = 0;
  std::uint64_t repaired = 0;
  std::uint64_t skipped_concurrent_modification = 0;
  std::uint64_t stripped_bytes = 0;
  std::vector<RepairError> errors;
  std::vector<std::string> sample_rids;

  // Keys in field order; errors as {"rid", "message"} objects.
  nlohmann::ordered_json to_json() const;
};

struct RefreshReport {
  bool dry_run = true;
  std::optional<std::string> namespace_;
  std::uint64_t scanned = 0;
  std::uint64_t unusable_found = 0;
  std::uint64_t refreshed = 0;
  std::uint64_t skipped_concurrent_modification = 0;
  std::vector<std::string> sample_rids;
  std::vector<RepairError> errors;

  // Keys: dry_run, namespace, scanned, unusable_found, refreshed,
  // skipped_concurrent_modification, sample_rids, errors.
  nlohmann::ordered_json to_json() const;
};

struct SplitReport {
  bool dry_run = true;
  std::uint64_t episodes_scanned = 0;
  std::uint64_t episodes_split = 0;
  std::uint64_t atomic_facts_created = 0;
  std::vector<std::string> sample_parent_rids;
  std::vector<std::string> errors;

  nlohmann::ordered_json to_json() const;
};

// Creates artifact_repair_audit on first real use.
Result<RepairReport> repair_tool_call_artifacts(KorvaneDB& db, bool dry_run);

// `ns` none: the whole store; a namespace is compared exactly.
Result<RefreshReport> refresh_embeddings(KorvaneDB& db, const std::optional<std::string>& ns,
                                         bool dry_run);

// Cuts facts of at most kSplitFactChars bytes, at most kSplitMaxFacts each.
inline constexpr std::size_t kSplitFactChars = 280;
inline constexpr std::size_t kSplitMaxFacts = 40;
inline constexpr std::uint64_t kSplitDefaultMinChars = 1500;

// Each child carries the idempotency key "split:{episode rid}:{fact index}",
// so a retry after a partial failure answers with the children already
// written instead of writing them twice. When that key already holds a child
// of other content (the episode was corrected in between), the fact is written
// under the same key followed by ":" and the hex digest of its payload.
Result<SplitReport> split_oversized_episodes(KorvaneDB& db, bool dry_run,
                                             std::uint64_t min_chars);

// The key of fact `index` (from 0) of `episode_rid`.
std::string split_child_key(std::string_view episode_rid, std::size_t index);

}  // namespace korvane
