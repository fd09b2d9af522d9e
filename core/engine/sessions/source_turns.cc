/*
 * Brings the `source_turn` column of `memories` back in line with the turn named in each row's
 * metadata, one page of rows at a time. A batch reads its cursor and epoch from `meta`, collects a
 * page, rewrites the rows that differ and then stores either the finished marker or a new cursor,
 * all inside one savepoint. The host's entry runs one checked batch, while the open-time stage
 * loops until a batch reports completion. Progress lives in `meta`, so state passes between
 * batches only through the database. Engine writers share the same turn extraction and marker
 * helpers, and the entity-name repair at the end stands apart from the cursor.
 */
#include "engine/sessions/source_turns.h"

#include <charconv>
#include <limits>
#include <vector>

#include "base/text_case.h"
#include "base/strict_columns.h"
#include "engine/store/savepoint.h"

namespace korvane {
namespace {

using json = nlohmann::json;

constexpr std::string_view kMarkerComplete = "1";
constexpr std::string_view kMarkerIncomplete = "0";

// A JSON integer in 0..2^63-1 as a turn. nlohmann keeps non-negative
// integers as unsigned and negative ones as signed; floats never count.
std::optional<std::int64_t> as_turn(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // The range is tested before the cast: 9223372036854775807 passes, while 9223372036854775808
    // is refused instead of wrapping to a negative turn.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
  }
  // Parsed negatives arrive here, and so do values built in C++ from a signed int: json(5) is held
  // as signed and accepted, -1 is not.
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return i;
  }
  return std::nullopt;
}

// The rowid a cursor resumes after, or 0 when it belongs to another epoch or
// does not parse.
std::int64_t cursor_rowid(const std::optional<std::string>& cursor, std::string_view epoch) {
  // Every rejection returns 0, which costs a rescan but skips no row after rowid 0. With epoch
  // "7", the cursor "7:1200" resumes after rowid 1200; once the epoch is "8", the same cursor
  // yields 0. Epochs are compared as text, not as numbers.
  if (!cursor) return 0;
  const std::size_t colon = cursor->find(':');
  if (colon == std::string::npos) return 0;
  if (std::string_view(*cursor).substr(0, colon) != epoch) return 0;
  std::string_view rest = std::string_view(*cursor).substr(colon + 1);
  // std::from_chars accepts a leading minus but not a plus, so the plus is removed by hand.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  std::int64_t v = 0;
  auto res = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  // The whole remainder must be a number: "12x" stops early at the x, and a value beyond 64 bits
  // sets an error code. Both restart the scan.
  if (res.ec != std::errc() || res.ptr != rest.data() + rest.size() || rest.empty()) return 0;
  return v;
}

// A copy of the columns the repair needs, so that the SELECT is finished before any row of the
// same table is updated.
struct PageRow {
  std::int64_t rowid = 0;
  std::optional<std::string> metadata;
  std::optional<std::int64_t> source_turn;
};

// Pages by key rather than by offset, so gaps in the rowids do no harm. With rowids 3, 5 and 9 and
// a batch of 2, cursor 0 returns 3 and 5, and cursor 5 returns 9.
Result<std::vector<PageRow>> read_page(db::Connection& conn, std::int64_t cursor,
                                       std::size_t batch) {
  KV_ASSIGN_OR_RETURN(
      db::Statement stmt,
      conn.prepare("SELECT rowid, metadata, source_turn FROM memories WHERE rowid > ?1 "
                   "ORDER BY rowid LIMIT ?2"));
  KV_TRY(stmt.bind_int64(1, cursor));
  KV_TRY(stmt.bind_int64(2, static_cast<std::int64_t>(batch)));
  std::vector<PageRow> rows;
  while (true) {
    KV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) break;
    PageRow r;
    KV_ASSIGN_OR_RETURN(r.rowid, db::strict_int64(stmt, 0));
    KV_ASSIGN_OR_RETURN(r.metadata, db::strict_opt_text(stmt, 1));
    KV_ASSIGN_OR_RETURN(r.source_turn, db::strict_opt_int64(stmt, 2));
    rows.push_back(std::move(r));
  }
  return rows;
}

// The turn a stored metadata text names, through the reader (see header).
Result<std::optional<std::int64_t>> turn_of_stored(const std::optional<std::string>& stored,
                                                   const MetadataReader& read_metadata) {
  // Missing or empty metadata names no turn and never reaches the reader, so a decrypting reader
  // is not asked to open an empty text.
  if (!stored || stored->empty()) return std::optional<std::int64_t>();
  Result<std::string> plain = read_metadata(*stored);
  json parsed;
  if (plain.ok()) {
    parsed = json::parse(*plain, nullptr, /*allow_exceptions=*/false);
  } else {
    parsed = json::parse(*stored, nullptr, /*allow_exceptions=*/false);
    // The reader's error must surface here. Taken as "no turn", a text that could not be opened
    // would make the repair clear a column value that may be right.
    if (parsed.is_discarded()) return std::move(plain).error();
  }
  if (parsed.is_discarded()) return std::optional<std::int64_t>();
  return extract_source_turn(parsed);
}

// Not wrapped in a marker snapshot, so the table's triggers fire on each call: the marker drops to
// "0" and the epoch advances. `repair_page` depends on this order and writes its own marker or
// cursor afterwards.
Status set_turn(db::Connection& conn, std::int64_t rowid, std::optional<std::int64_t> turn) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn.prepare_cached("UPDATE memories SET source_turn = ?1 WHERE rowid = ?2"));
  KV_TRY(stmt.bind_int64(1, turn));
  KV_TRY(stmt.bind_int64(2, rowid));
  return stmt.run();
}

Result<std::size_t> count_after(db::Connection& conn, std::int64_t rowid) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn.prepare("SELECT COUNT(*) FROM memories WHERE rowid > ?1"));
  KV_TRY(stmt.bind_int64(1, rowid));
  KV_TRY(stmt.step_row());
  KV_ASSIGN_OR_RETURN(std::int64_t n, db::strict_int64(stmt, 0));
  // Guards the cast below, which would turn a negative count into a huge unsigned one.
  if (n < 0) {
    return Error::invalid_input("source_turn repair: remaining count " + std::to_string(n) +
                                " does not fit in usize");
  }
  return static_cast<std::size_t>(n);
}

// Steps 2 to 7 of a batch, inside the caller's transaction.
Result<MaintenanceProgress> repair_page(db::Connection& conn, std::size_t batch,
                                        const MetadataReader& read_metadata) {
  KV_ASSIGN_OR_RETURN(auto epoch, meta_get(conn, kMetaSourceTurnEpoch));
  KV_ASSIGN_OR_RETURN(auto cursor_text, meta_get(conn, kMetaSourceTurnCursor));
  // A missing epoch counts as "0" here and again where the cursor is written, so both sides agree
  // on a store that has no epoch row.
  const std::int64_t cursor = cursor_rowid(cursor_text, epoch.value_or("0"));

  KV_ASSIGN_OR_RETURN(std::vector<PageRow> rows, read_page(conn, cursor, batch));
  MaintenanceProgress progress;
  // Starting from the cursor lets an empty page still count correctly: nothing after the cursor
  // means the repair is complete.
  std::int64_t last = cursor;
  for (const PageRow& row : rows) {
    KV_ASSIGN_OR_RETURN(std::optional<std::int64_t> computed,
                        turn_of_stored(row.metadata, read_metadata));
    // Rows already correct are left alone, which also keeps the triggers from advancing the epoch
    // for nothing.
    if (computed != row.source_turn) KV_TRY(set_turn(conn, row.rowid, computed));
    ++progress.processed;
    last = row.rowid;
  }

  KV_ASSIGN_OR_RETURN(progress.remaining, count_after(conn, last));
  progress.complete = progress.remaining == 0;
  if (progress.complete) {
    // Has to follow the updates, since their triggers would set the marker back to "0".
    KV_TRY(meta_put(conn, kMetaSourceTurnComplete, std::string(kMarkerComplete)));
    KV_TRY(meta_put(conn, kMetaSourceTurnCursor, std::nullopt));
  } else if (progress.processed > 0) {
    // Our own updates advanced the epoch; stamp the cursor with the new value
    // so the next batch trusts it.
    KV_ASSIGN_OR_RETURN(auto advanced, meta_get(conn, kMetaSourceTurnEpoch));
    // Example: epoch 7, a page of rowids 3 and 5, one of them rewritten. The epoch is now 8, so
    // "8:5" is stored; "7:5" would be ignored and the next batch would start over.
    KV_TRY(meta_put(conn, kMetaSourceTurnCursor,
                    advanced.value_or("0") + ":" + std::to_string(last)));
  }
  return progress;
}

}  // namespace

nlohmann::ordered_json MaintenanceProgress::to_json() const {
  nlohmann::ordered_json j;
  j["processed"] = processed;
  j["remaining"] = remaining;
  j["complete"] = complete;
  return j;
}

std::optional<std::int64_t> extract_source_turn(const json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  for (const char* key : {"source_turn", "turn_id"}) {
    auto it = metadata.find(key);
    if (it == metadata.end()) continue;
    // An unusable `source_turn` falls through to `turn_id`: {"source_turn": "4", "turn_id": 9}
    // gives 9. A turn of 0 is a found value and ends the search.
    if (std::optional<std::int64_t> turn = as_turn(*it)) return turn;
  }
  return std::nullopt;
}

// Stricter than `extract_source_turn`: `turn_id` is not consulted, and a malformed value is an
// error instead of no turn.
Result<CanonicalSourceTurn> decode_canonical_source_turn(const json& payload) {
  CanonicalSourceTurn out;
  if (!payload.is_object()) return out;
  auto it = payload.find("source_turn");
  if (it == payload.end()) return out;
  if (it->is_null()) {
    out.kind = CanonicalSourceTurn::Kind::kExplicitNull;
    return out;
  }
  if (std::optional<std::int64_t> turn = as_turn(*it)) {
    out.kind = CanonicalSourceTurn::Kind::kTurn;
    out.turn = *turn;
    return out;
  }
  return Error::invalid_input(
      "replicated payload carries a malformed canonical source_turn (" + it->dump() +
      "): must be JSON null or a nonnegative integer; rejecting the op rather than certifying "
      "a divergent column");
}

Result<std::optional<std::string>> meta_get(db::Connection& conn, std::string_view key) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn.prepare_cached("SELECT value FROM meta WHERE key = ?1"));
  KV_TRY(stmt.bind_text(1, key));
  KV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
  if (!has_row) return std::optional<std::string>();
  KV_ASSIGN_OR_RETURN(std::string value, db::strict_text(stmt, 0));
  return std::optional<std::string>(std::move(value));
}

Status meta_put(db::Connection& conn, std::string_view key,
                const std::optional<std::string>& value) {
  if (!value) {
    KV_ASSIGN_OR_RETURN(db::Statement del,
                        conn.prepare_cached("DELETE FROM meta WHERE key = ?1"));
    KV_TRY(del.bind_text(1, key));
    return del.run();
  }
  KV_ASSIGN_OR_RETURN(
      db::Statement put,
      conn.prepare_cached("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)"));
  KV_TRY(put.bind_text(1, key));
  KV_TRY(put.bind_text(2, *value));
  return put.run();
}

// The cursor is left out on purpose of the pair: with the epoch put back, a cursor such as "7:5"
// stays valid across an engine write.
Result<MarkerSnapshot> marker_snapshot(db::Connection& conn) {
  MarkerSnapshot snap;
  KV_ASSIGN_OR_RETURN(snap.backfill_complete, meta_get(conn, kMetaSourceTurnComplete));
  KV_ASSIGN_OR_RETURN(snap.invalidation_epoch, meta_get(conn, kMetaSourceTurnEpoch));
  return snap;
}

// Puts back the old values whatever happened in between, so a foreign write to `memories` between
// snapshot and restore would lose its stale mark too.
Status marker_restore(db::Connection& conn, const MarkerSnapshot& snapshot) {
  KV_TRY(meta_put(conn, kMetaSourceTurnComplete, snapshot.backfill_complete));
  return meta_put(conn, kMetaSourceTurnEpoch, snapshot.invalidation_epoch);
}

Result<std::string> plaintext_metadata(std::string_view stored) { return std::string(stored); }

Result<MaintenanceProgress> source_turn_repair_batch(db::Connection& conn, std::size_t batch,
                                                     const MetadataReader& read_metadata) {
  // A savepoint: the open runs the first repair inside its own setup
  // transaction.
  KV_ASSIGN_OR_RETURN(SavepointGuard tx, SavepointGuard::open(conn.raw(), "source_turn_repair"));
  // A failure returns before the release, so row updates, marker and cursor are undone together
  // and the cursor cannot pass rows whose updates were lost.
  KV_ASSIGN_OR_RETURN(MaintenanceProgress progress, repair_page(conn, batch, read_metadata));
  KV_TRY(tx.release());
  return progress;
}

Result<MaintenanceProgress> maintain_source_turn_backfill(db::Connection& conn,
                                                          std::uint64_t batch,
                                                          const MetadataReader& read_metadata) {
  if (batch == 0) {
    return Error::invalid_input(
        "maintain_source_turn_backfill: batch must be >= 1 (a zero batch can never make "
        "progress)");
  }
  if (batch > kSourceTurnMaxBatch) {
    return Error::invalid_input("maintain_source_turn_backfill: batch " + std::to_string(batch) +
                                " exceeds the cap of " + std::to_string(kSourceTurnMaxBatch));
  }
  // Runs a single batch, so the host repeats the call until `complete`. A table of 25000 rows at
  // batch 10000 reports 15000, 5000 and then 0 remaining.
  return source_turn_repair_batch(conn, static_cast<std::size_t>(batch), read_metadata);
}

Status run_open_source_turn_stage(db::Connection& conn, bool key_given, bool version_readable) {
  bool encrypted = key_given;
  if (!encrypted) {
    KV_ASSIGN_OR_RETURN(auto flag, meta_get(conn, "encryption_enabled"));
    // An absent flag compares unequal to "1" and so counts as unencrypted.
    encrypted = flag == "1";
  }
  KV_ASSIGN_OR_RETURN(auto marker, meta_get(conn, kMetaSourceTurnComplete));

  if (!version_readable) {
    // A new store has nothing to repair.
    if (!marker) return meta_put(conn, kMetaSourceTurnComplete, std::string(kMarkerComplete));
    return ok_status();
  }
  if (marker == kMarkerComplete) return ok_status();
  if (encrypted) {
    // Sealed metadata cannot be read here; the host repairs it later with the
    // key through maintain_source_turn_backfill.
    if (!marker) return meta_put(conn, kMetaSourceTurnComplete, std::string(kMarkerIncomplete));
    return ok_status();
  }
  while (true) {
    // The loop advances because each unfinished batch stores a cursor under the current epoch; an
    // error leaves it at once.
    KV_ASSIGN_OR_RETURN(MaintenanceProgress p,
                        source_turn_repair_batch(conn, kSourceTurnBatchSize, plaintext_metadata));
    if (p.complete) return ok_status();
  }
}

Result<std::int64_t> repair_entity_norm(db::Connection& conn, std::string_view rid,
                                        std::string_view entity_name) {
  KV_ASSIGN_OR_RETURN(
      db::Statement stmt,
      conn.prepare_cached(
          "UPDATE memory_entities SET entity_name_norm = ?1 WHERE memory_rid = ?2 AND "
          "entity_name = ?3 AND (entity_name_norm IS NULL OR entity_name_norm != ?1)"));
  // The NULL test in the statement is needed because `!=` against NULL is never true in SQL. For
  // "Ada" the first call stores "ada" and returns 1; a repeat matches nothing and returns 0.
  KV_TRY(stmt.bind_text(1, lowercase_per_char(entity_name)));
  KV_TRY(stmt.bind_text(2, rid));
  KV_TRY(stmt.bind_text(3, entity_name));
  KV_TRY(stmt.run());
  // Reports the latest statement on the connection, so no other write may come between the update
  // and this line.
  return conn.changes();
}

}  // namespace korvane
