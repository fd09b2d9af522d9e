// Source-turn upkeep: keeping `memories.source_turn` equal to the turn named
// in each row's metadata, so thread recall may order by it.
//
// Every memory row mirrors its metadata's conversational turn into the
// nullable column `source_turn`. Two SQL triggers on `memories` (part of the
// schema text) mark the column as possibly stale whenever a row is inserted or
// its `metadata`/`source_turn` is written: they set meta
// `source_turn_backfill_complete` to "0" and advance meta
// `source_turn_invalidation_epoch` by one. The engine's own writers compute the
// column themselves (`extract_source_turn`) and undo the triggers' marking by
// wrapping their statement in `marker_snapshot` / `marker_restore`; only writes
// that bypass the engine leave the marker at "0".
//
// A resumable repair (`source_turn_repair_batch`) recomputes the column page
// by page in rowid order, remembering its place in meta
// `source_turn_repair_cursor` as "{epoch}:{rowid}". A cursor written under an
// older epoch is ignored, because a write that bypassed the engine may have
// touched rows behind it; the scan then restarts at rowid 0. The batch that
// reaches the end of the table sets the marker to "1" and drops the cursor.
//
// Thread safety: every function works on a connection its caller owns or
// holds locked (the engine's write-connection mutex); nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/sqlite.h"

namespace korvane {

class KorvaneDB;

inline constexpr std::string_view kMetaSourceTurnComplete = "source_turn_backfill_complete";
inline constexpr std::string_view kMetaSourceTurnEpoch = "source_turn_invalidation_epoch";
inline constexpr std::string_view kMetaSourceTurnCursor = "source_turn_repair_cursor";

// Rows per repair batch at open, and the most a host may ask for per call.
inline constexpr std::size_t kSourceTurnBatchSize = 10000;
inline constexpr std::uint64_t kSourceTurnMaxBatch = 10000;

// The stored marker and epoch, each absent when its meta row is missing.
struct MarkerSnapshot {
  std::optional<std::string> backfill_complete;
  std::optional<std::string> invalidation_epoch;

  bool operator==(const MarkerSnapshot&) const = default;
};

// The outcome of one repair batch.
struct MaintenanceProgress {
  std::size_t processed = 0;  // rows examined by this batch
  std::size_t remaining = 0;  // rows after the last examined one, counted after the updates
  bool complete = false;      // remaining == 0

  bool operator==(const MaintenanceProgress&) const = default;
  // {"processed": .., "remaining": .., "complete": ..} in that key order.
  nlohmann::ordered_json to_json() const;
};

// The turn a metadata object names: its `source_turn` when that is an integer
// in 0..2^63-1, else its `turn_id` under the same rule, else none. Floats
// (even 3.0), strings of digits, negatives and non-objects never give a turn.
// Every writer of `memories.metadata` stores this value in `source_turn`,
// computed from the plaintext metadata before sealing.
std::optional<std::int64_t> extract_source_turn(const nlohmann::json& metadata);

// What a replicated payload says about the turn column.
struct CanonicalSourceTurn {
  enum class Kind { kAbsent, kExplicitNull, kTurn };
  Kind kind = Kind::kAbsent;
  std::int64_t turn = 0;  // meaningful for kTurn only

  bool operator==(const CanonicalSourceTurn&) const = default;
};

// Reads the payload's `source_turn`: no key (or no object) -> kAbsent; null ->
// kExplicitNull; an integer in 0..2^63-1 -> kTurn; anything else is
// InvalidInput naming the value as compact JSON.
Result<CanonicalSourceTurn> decode_canonical_source_turn(const nlohmann::json& payload);

// `meta` access. meta_get: absent when the key has no row; a NULL or non-text
// value is an error. meta_put: a value inserts or replaces; none deletes.
Result<std::optional<std::string>> meta_get(db::Connection& conn, std::string_view key);
Status meta_put(db::Connection& conn, std::string_view key,
                const std::optional<std::string>& value);

// The writer contract around an engine statement that inserts a memory row or
// writes its `metadata`/`source_turn`, inside the writer's own transaction:
//   auto snap = marker_snapshot(conn);   // right before the statement
//   ... INSERT/UPDATE memories ...
//   marker_restore(conn, *snap);         // right after it
// An error from either aborts the write. A key absent in the snapshot is
// deleted again by the restore.
Result<MarkerSnapshot> marker_snapshot(db::Connection& conn);
Status marker_restore(db::Connection& conn, const MarkerSnapshot& snapshot);

// Turns stored metadata text into plaintext JSON text. The open-time repair
// takes the stored text as it is (`plaintext_metadata`); the host-invoked
// maintenance on an encrypted store passes a reader that opens sealed text.
using MetadataReader = std::function<Result<std::string>(std::string_view stored)>;
Result<std::string> plaintext_metadata(std::string_view stored);

// One repair batch of at most `batch` rows, in one immediate transaction (see
// the file comment). When the reader fails on a row, the stored text is used
// if it parses as JSON (a row stored unsealed); otherwise the batch fails with
// the reader's error. Plaintext that is not JSON gives no turn. On any error
// the transaction rolls back and nothing of the batch persists.
// REQUIRES: exclusive use of `conn` (the write connection's mutex), and no
// transaction open on it.
Result<MaintenanceProgress> source_turn_repair_batch(db::Connection& conn, std::size_t batch,
                                                     const MetadataReader& read_metadata);

// The host-invoked repair: checks `batch` (0 and more than 10000 are
// InvalidInput with the maintain_source_turn_backfill messages) and runs one
// batch. The marker is not consulted first. The engine's
// `maintain_source_turn_backfill` locks the write connection and calls this
// with a reader that decrypts on an encrypted store.
Result<MaintenanceProgress> maintain_source_turn_backfill(db::Connection& conn,
                                                          std::uint64_t batch,
                                                          const MetadataReader& read_metadata);

// The engine entry of the repair (source_turn_upkeep.cc): takes the write
// connection and opens sealed metadata with the store's data key.
Result<MaintenanceProgress> maintain_source_turn_backfill(KorvaneDB& db, std::uint64_t batch);

// The open-time stage, run by the open sequence after the entity-name
// backfill and before the seed categories, on the connection being opened.
// `key_given`: the open has a master key. `version_readable`: the store's
// `schema_version` was readable before the schema text ran (false for a new
// store). A new store gets the marker "1" when it has none. An existing
// store: marker "1" -> nothing; encrypted -> writes "0" when the marker is
// absent, else nothing; unencrypted otherwise -> repair batches of 10000,
// metadata taken as stored, until complete. Errors are plain Database errors
// (or the repair's own); the open labels them "source_turn_backfill".
Status run_open_source_turn_stage(db::Connection& conn, bool key_given, bool version_readable);

// Sets `memory_entities.entity_name_norm` of the (rid, name) link to the
// per-character Unicode lowercase of the name, only where it is NULL or
// differs. Returns the number of rows changed (0 when no link matches).
// Called by every memory-entity writer right after inserting a link, on the
// connection it holds.
Result<std::int64_t> repair_entity_norm(db::Connection& conn, std::string_view rid,
                                        std::string_view entity_name);

}  // namespace korvane
