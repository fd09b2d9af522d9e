// The one writer of a new `memories` row.
//
// Four paths insert memory rows: the synchronous write (record.cc), the
// batch write (record_batch.cc), the write under a caller's rid
// (record_with_rid.cc) and the drain of a record queued during a re-embedding
// (oplog/drain.cc). Each fills a `MemoryRow` and calls `insert_memory_row`,
// so the column list and its bindings live in one place and what sets one
// path apart is visible as the fields it sets: the rid-pinned write and the
// drain set `if_absent` (an existing rid is left alone) and the rid-pinned
// write also the creation micros and the model; only the synchronous write
// sets the synthesis columns; keyed writes set the key and its actor.
//
// The batch write inserts its rows many to a statement (`insert_memory_rows`).
//
// Every column the statement names is bound on every call; a field left
// unset binds what the column's default would be (NULL, or 0 for
// `created_at_unix_micros`), so the row is the same as if the column had
// been left out.
//
// Thread safety: a value; `insert_memory_row` runs on the write connection
// its caller holds, inside the caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/sqlite.h"

namespace korvane {

// The synthesis columns of a verified synthesis write.
struct MemoryRowSynthesis {
  std::string_view axis;
  std::string_view granularity;
  std::string_view logical_key;
  std::string_view evidence_version;
  std::span<const std::uint8_t> generation_hlc;
  std::string_view state;
};

// The views are bound in place, not copied: what they view must stay as it
// is until the insert returns.
struct MemoryRow {
  // INSERT OR IGNORE: a row already under the rid stays as it is.
  bool if_absent = false;

  std::string_view rid;
  std::string_view type;
  std::string_view text;      // as stored (sealed on an encrypted store)
  std::string_view metadata;  // as stored
  std::span<const std::uint8_t> embedding;  // as stored
  double created_at = 0.0;  // also updated_at and last_access
  double importance = 0.0;
  double half_life = 0.0;
  double valence = 0.0;
  std::string_view namespace_;
  double certainty = 0.0;
  std::string_view domain;
  std::string_view source;
  std::optional<std::string_view> emotional_state;
  std::int64_t created_at_unix_micros = 0;
  std::optional<std::string_view> embedding_model;
  std::uint64_t embedding_generation = 0;
  std::optional<std::string_view> idempotency_key;
  std::optional<std::string_view> origin_actor;
  const MemoryRowSynthesis* synthesis = nullptr;
  std::optional<double> event_time_min;
  std::optional<double> event_time_max;
  std::optional<std::int64_t> source_turn;
  // Set by writers whose row is always new, so the session is named in the
  // insert itself instead of by a second write of the same row.
  std::optional<std::string_view> session_id;
};

// Inserts the row with the cached statement; true when a row was inserted
// (false only for an `if_absent` row whose rid exists).
// REQUIRES: the write connection, inside the caller's transaction.
Result<bool> insert_memory_row(db::Connection& conn, const MemoryRow& row);

// Inserts new rows (none `if_absent`) in order, many per statement. Each
// statement inside a transaction opens a statement savepoint, and at every
// savepoint the full-text index writes its pending terms out as a segment of
// its own; one statement per row would write one segment per row. The rows,
// their rowids and everything the triggers write are the same as inserting
// them one by one. A failing row fails the call; the caller's transaction
// holds whatever the earlier statements wrote and must be rolled back.
// REQUIRES: the write connection, inside the caller's transaction.
Status insert_memory_rows(db::Connection& conn, std::span<const MemoryRow> rows);

}  // namespace korvane
