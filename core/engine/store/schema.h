// The store schema: the current schema text, its version number, the two
// facts about a file that open reads before touching it, and the version
// stamp.
//
// A store is brought to the current version in three moves, all on the write
// connection during open (see migrations.h for the middle one):
//
//   KV_ASSIGN_OR_RETURN(StoreVersion before, inspect_store(db));   // step 4
//   KV_TRY(run_migrations(db, before));                             // step 5
//   KV_TRY(run_schema_sql(db));                                     // step 6
//   ... backfills, seeds ...
//   KV_TRY(stamp_schema_version(db, before));                       // step 10
//
// `bring_schema_current` runs the first three in one call and returns
// `before`, which the later steps need (new-store defaults, the source-turn
// marker, the gate-mode default).
//
// Invariants: the schema text creates with IF NOT EXISTS or inserts with
// INSERT OR IGNORE, so running it on any store that is at the current version
// changes nothing. Migrations run only on stores whose version is readable,
// and always before the schema text. The stamp never lowers a version.
//
// Thread safety: none; the caller owns the connection for the whole call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;

namespace korvane {

// The version a store has once this build has opened it.
inline constexpr std::int32_t kSchemaVersion = 53;

// Labels of the open steps; a SQLite failure in a step is
// `Error::database_at(label, sqlite_message)`.
namespace open_label {
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kPragmas = "pragmas";
inline constexpr std::string_view kSetupLock = "setup_lock";
inline constexpr std::string_view kSchemaSql = "schema_sql";
inline constexpr std::string_view kEntityNormBackfill = "entity_norm_backfill";
inline constexpr std::string_view kSourceTurnBackfill = "source_turn_backfill";
inline constexpr std::string_view kSeedCategories = "seed_categories";
inline constexpr std::string_view kSeedRegistries = "seed_registries";
inline constexpr std::string_view kVersionStamp = "version_stamp";
inline constexpr std::string_view kFreshDefaults = "fresh_defaults";
inline constexpr std::string_view kActorId = "actor_id";
inline constexpr std::string_view kReembedRecovery = "reembed_recovery";
inline constexpr std::string_view kNodeId = "node_id";
inline constexpr std::string_view kEncryptionMeta = "encryption_meta";
inline constexpr std::string_view kLoadScoringCache = "load_scoring_cache";
inline constexpr std::string_view kBuildVecIndex = "build_vec_index";
inline constexpr std::string_view kGraphIndex = "graph_index";
inline constexpr std::string_view kLoadSessions = "load_sessions";
inline constexpr std::string_view kReadPoolOpen = "read_pool_open";
inline constexpr std::string_view kReadPoolPragmas = "read_pool_pragmas";
inline constexpr std::string_view kOplogPendingCount = "oplog_pending_count";
inline constexpr std::string_view kFinalMetaReads = "final_meta_reads";
}  // namespace open_label

// "migration v{from}->v{from + 1}": the label of one whole migration.
std::string migration_label(std::int32_t from_version);

// The whole current schema: 70 tables (one of them the FTS5 table
// `memories_fts`), the view `edges`, 122 indexes, 7 triggers and the seed
// rows (meta ranking_feature_epoch '0', learned_weights row 1, the four
// personality traits).
const std::string& schema_sql();

// What open learns about a file before the migrations and the schema text.
struct StoreVersion {
  // meta held a `schema_version` row whose value is text.
  bool readable = false;
  // The stored version; 0 when not readable.
  std::int32_t version = 0;
  // The file had no table of its own (a failing probe counts as not fresh).
  bool fresh = false;
};

// Reads `schema_version` and the fresh fact. Never fails on a new or foreign
// file (no meta table, no row, a non-text value: not readable). Fails with
// InvalidInput when the stored value is text but not a 32-bit signed decimal
// integer: reading it as 0 would run every migration again, and some of them
// rebuild or reset data, so such a store is refused rather than guessed at.
Result<StoreVersion> inspect_store(sqlite3* db);

// Runs the schema text as one batch. Failure: DatabaseAt "schema_sql".
Status run_schema_sql(sqlite3* db);

// inspect_store, run_migrations and run_schema_sql in that order; returns
// what inspect_store found before anything ran.
Result<StoreVersion> bring_schema_current(sqlite3* db);

// Writes meta `schema_version` = max(stored version, kSchemaVersion) with
// INSERT OR REPLACE: a store written by a newer build keeps its number.
// Failure: DatabaseAt "version_stamp".
Status stamp_schema_version(sqlite3* db, const StoreVersion& before);

}  // namespace korvane
