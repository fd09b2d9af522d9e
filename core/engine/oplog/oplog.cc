// The operation-log writers of the engine, the pending counter they keep and
// the per-namespace visible sequence. See oplog.h for the rules.

#include "engine/oplog/oplog.h"

#include <algorithm>
#include <chrono>

#include "base/encryption.h"
#include "base/hlc.h"
#include "base/log.h"
#include "engine/engine.h"
#include "engine/store/open_steps.h"
#include "engine/store/savepoint.h"
#include "engine/store/write_connection.h"
#include "engine/index/search_state.h"
#include "base/id.h"
#include "base/unix_time.h"
#include "base/log_targets.h"

namespace korvane {
namespace {

constexpr std::string_view kDataVersion = "PRAGMA data_version";
constexpr std::string_view kNewestStamp =
    "SELECT hlc FROM oplog WHERE length(hlc) = 16 ORDER BY hlc DESC LIMIT 1";

constexpr std::string_view kInsertOplogColumns =
    "INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, "
    "embedding_hash, origin_actor, applied, applied_generation, embedding) VALUES ";
constexpr std::size_t kOplogColumns = 12;

// Rows per multi-row statement, as for the memory rows of a batch: few
// statements, far below SQLite's variable limit.
constexpr std::size_t kMaxOplogRowsPerStatement = 256;

// Everything of one row except what the writer decides (applied, generation).
struct RowValues {
  std::string op_id;
  std::string_view op_type;
  const std::optional<std::string>* target_rid;
  std::string payload;
  HlcBytes hlc;
  const std::optional<Digest32>* embedding_hash;
  const std::optional<std::vector<std::uint8_t>>* embedding;
};

const db::MultiRowInsert& insert_many() {
  static const db::MultiRowInsert kInsert(kInsertOplogColumns, kOplogColumns,
                                          kMaxOplogRowsPerStatement);
  return kInsert;
}

// Binds `row` as row `at` of the statement; its payload stays in place
// until the statement is released.
Status bind_row(db::Statement& stmt, std::size_t at, const std::string& actor_id,
                const RowValues& row, bool applied,
                const std::optional<std::uint64_t>& generation) {
  const int base = static_cast<int>(at * kOplogColumns);
  KV_TRY(stmt.bind_text(base + 1, row.op_id));
  KV_TRY(stmt.bind_text(base + 2, row.op_type));
  KV_TRY(stmt.bind_double(base + 3, now_secs()));
  KV_TRY(stmt.bind_text(base + 4, *row.target_rid));
  KV_TRY(stmt.bind_text_in_place(base + 5, row.payload));
  KV_TRY(stmt.bind_text(base + 6, actor_id));
  KV_TRY(stmt.bind_blob(base + 7, row.hlc.data(), row.hlc.size()));
  if (*row.embedding_hash) {
    KV_TRY(stmt.bind_blob(base + 8, (*row.embedding_hash)->data(), (*row.embedding_hash)->size()));
  } else {
    KV_TRY(stmt.bind_null(base + 8));
  }
  KV_TRY(stmt.bind_text(base + 9, actor_id));
  KV_TRY(stmt.bind_int64(base + 10, applied ? 1 : 0));
  if (generation) {
    KV_TRY(stmt.bind_int64(base + 11, static_cast<std::int64_t>(*generation)));
  } else {
    KV_TRY(stmt.bind_null(base + 11));
  }
  return stmt.bind_blob(base + 12, *row.embedding);
}

Status insert_row(db::Connection& conn, const std::string& actor_id, const RowValues& row,
                  bool applied, const std::optional<std::uint64_t>& generation) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare_cached(insert_many().sql(1)));
  KV_TRY(bind_row(stmt, 0, actor_id, row, applied, generation));
  return stmt.run();
}

// The values of an applied row for `append`, stamped `hlc`.
Result<RowValues> applied_row(const KorvaneDB& db, const OplogAppend& append, const Hlc& hlc) {
  RowValues row{append.op_id ? *append.op_id : new_id(), append.op_type, &append.target_rid, {},
                hlc.encode(), &append.embedding_hash, &append.embedding};
  if (append.payload_text != nullptr) {
    KV_ASSIGN_OR_RETURN(row.payload, db.encode_oplog_payload(*append.payload_text));
  } else {
    KV_ASSIGN_OR_RETURN(std::string json, serialize_oplog_payload(*append.payload));
    KV_ASSIGN_OR_RETURN(row.payload, db.encode_oplog_payload(json));
  }
  return row;
}

// A row written before the store had a key: its payload, and its vector
// when it carries one, are both in the clear.
struct PlainRow {
  std::string op_id;
  std::string payload;
  std::optional<std::vector<std::uint8_t>> embedding;
};

Result<std::vector<PlainRow>> plaintext_rows(db::Connection& conn) {
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      conn.prepare("SELECT op_id, payload, embedding FROM oplog WHERE payload "
                                   "NOT LIKE 'ENCv1:%'"));
  std::vector<PlainRow> rows;
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    rows.push_back(PlainRow{st.column_text(0), st.column_text(1), st.column_opt_blob(2)});
  }
  return rows;
}

// Seals each row on its own (no surrounding transaction), then rewrites the
// file so the freed pages that held plaintext are gone. Returns the number of
// rows sealed.
// REQUIRES: the caller holds the write connection.
Result<std::size_t> seal_plaintext_rows(KorvaneDB& db, db::Connection& conn) {
  KV_ASSIGN_OR_RETURN(std::vector<PlainRow> rows, plaintext_rows(conn));
  if (rows.empty()) return std::size_t{0};
  const auto started = std::chrono::steady_clock::now();
  KV_LOG(kWarn, kLogEngine,
         "oplog payload encryption migration STARTING — sealing pre-0.13.2 plaintext rows, then "
         "rewriting the file to erase freed pages. The database is unavailable until this "
         "completes (measured ~8s per 100k rows plus the VACUUM); this message exists so a long "
         "pause reads as progress rather than as a hang.",
         {"rows", rows.size()});
  for (const PlainRow& row : rows) {
    KV_ASSIGN_OR_RETURN(std::string sealed, db.encode_oplog_payload(row.payload));
    // A keyed store's own rows hold their vectors sealed too, and its
    // export opens every vector as sealed.
    std::optional<std::vector<std::uint8_t>> vector;
    if (row.embedding) {
      KV_ASSIGN_OR_RETURN(vector, db.encryption()->encrypt_bytes(*row.embedding));
    }
    KV_ASSIGN_OR_RETURN(db::Statement st,
                        conn.prepare_cached("UPDATE oplog SET payload = ?1, embedding = ?2 "
                                            "WHERE op_id = ?3"));
    KV_TRY(st.bind_text(1, sealed));
    KV_TRY(st.bind_blob(2, vector));
    KV_TRY(st.bind_text(3, row.op_id));
    KV_TRY(st.run());
  }
  conn.flush_statement_cache();  // VACUUM needs no statement pending
  KV_TRY(vacuum_on_write_connection(conn, "VACUUM; PRAGMA wal_checkpoint(TRUNCATE);"));
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  KV_LOG(kWarn, kLogEngine,
         "oplog payload encryption migration COMPLETE — rows sealed and freed pages erased",
         {"rows", rows.size()}, {"elapsed_s", elapsed.count()});
  return rows.size();
}

}  // namespace

void migrate_oplog_payload_encryption(KorvaneDB& db) {
  if (!db.is_encrypted()) return;
  ConnGuard guard = db.conn();
  Result<std::size_t> sealed = seal_plaintext_rows(db, *guard);
  if (!sealed.ok()) {
    KV_LOG(kError, kLogEngine,
           "oplog payload encryption migration FAILED — pre-0.13.2 plaintext may remain on disk; "
           "see oplog_plaintext_rows()",
           {"error", sealed.error().message()});
  }
}

Error pending_queue_full(std::int64_t pending) {
  return Error::ingest_queue_full(pending, kMaxPendingOps, kPendingRetryAfterMs);
}

Result<std::string> serialize_oplog_payload(const nlohmann::json& payload) {
  try {
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Error::serialization(e.what());
  }
}

Result<std::string> KorvaneDB::encode_oplog_payload(std::string_view json) const {
  return ::korvane::encode_oplog_payload(encryption_.get(), json);
}

Result<std::string> KorvaneDB::decode_oplog_payload(std::string_view payload) const {
  return ::korvane::decode_oplog_payload(encryption_.get(), payload);
}

Status KorvaneDB::follow_stored_stamps(db::Connection& conn) {
  // Past the look at open, a private store has no other connection whose
  // stamps to follow.
  if (db::is_private_path(db_path_) && stamps_data_version_ >= 0) return ok_status();
  KV_ASSIGN_OR_RETURN(db::Statement version, conn.prepare_cached(kDataVersion));
  KV_TRY(version.step_row());
  // This connection's own commits leave the version where it was.
  const std::int64_t seen = version.column_int64(0);
  if (seen == stamps_data_version_) return ok_status();
  KV_ASSIGN_OR_RETURN(db::Statement newest, conn.prepare_cached(kNewestStamp));
  KV_ASSIGN_OR_RETURN(bool row, newest.step());
  if (row) {
    if (std::optional<Hlc> stored = Hlc::decode(newest.column_blob_view(0))) {
      hlc_.merge_hlc(*stored);
    }
  }
  // Taken before the read, so a commit that lands in between is read again
  // next time rather than missed.
  stamps_data_version_ = seen;
  return ok_status();
}

Result<Hlc> KorvaneDB::tick_hlc_on(db::Connection& conn) {
  // Without the write lock another connection could commit a later stamp
  // between this tick and the row it stamps: the row would then commit
  // behind a cursor that already passed it.
  if (!conn.holds_write_lock()) {
    // The engine's own transactions take the write lock as they begin, so
    // an open one without it is a read transaction the host began on the
    // pass-through connection.
    if (conn.in_transaction()) {
      return Error::database("cannot start a transaction within a transaction");
    }
    return Error::database("a clock stamp is taken only inside a write transaction");
  }
  KV_TRY(follow_stored_stamps(conn));
  return hlc_.tick_hlc();
}

Result<std::string> KorvaneDB::log_op(std::string_view op_type,
                                      const std::optional<std::string>& target_rid,
                                      const nlohmann::json& payload,
                                      const std::optional<Digest32>& embedding_hash) {
  const std::optional<std::vector<std::uint8_t>> no_embedding;
  RowValues row{new_id(), op_type, &target_rid, {}, {}, &embedding_hash, &no_embedding};
  KV_ASSIGN_OR_RETURN(std::string json, serialize_oplog_payload(payload));
  KV_ASSIGN_OR_RETURN(row.payload, encode_oplog_payload(json));
  std::shared_ptr<const SearchState> state = search_state();
  const std::uint64_t generation = state ? state->generation : 0;
  ConnGuard guard = conn();
  // A savepoint rather than BEGIN IMMEDIATE: alone it begins an immediate
  // transaction all the same, and inside a transaction the host opened on
  // the connection (and has written in) the row joins that transaction
  // instead of failing to begin another.
  KV_ASSIGN_OR_RETURN(SavepointGuard sp, SavepointGuard::open(guard->raw(), "log_op"));
  KV_ASSIGN_OR_RETURN(const Hlc stamp, tick_hlc_on(*guard));
  row.hlc = stamp.encode();
  KV_TRY(insert_row(*guard, actor_id_, row, /*applied=*/true, generation));
  KV_TRY(sp.release());
  return row.op_id;
}

Result<std::string> KorvaneDB::log_op_in_tx(db::Connection& conn, const OplogAppend& append) {
  KV_ASSIGN_OR_RETURN(const Hlc stamp, tick_hlc_on(conn));
  return log_op_at_hlc_in_tx(conn, append, stamp);
}

Result<std::string> KorvaneDB::log_op_at_hlc_in_tx(db::Connection& conn, const OplogAppend& append,
                                                   const Hlc& hlc) {
  KV_ASSIGN_OR_RETURN(RowValues row, applied_row(*this, append, hlc));
  KV_TRY(insert_row(conn, actor_id_, row, /*applied=*/true, append.applied_generation));
  return row.op_id;
}

Status KorvaneDB::log_ops_in_tx(db::Connection& conn, std::span<const OplogAppend> appends) {
  std::vector<RowValues> rows;
  rows.reserve(appends.size());
  for (const OplogAppend& append : appends) {
    // The first tick follows the stamps other connections committed; the
    // write lock it requires keeps them from committing more until this
    // transaction ends, so the ticks after it need only the clock.
    Hlc stamp;
    if (rows.empty()) {
      KV_ASSIGN_OR_RETURN(stamp, tick_hlc_on(conn));
    } else {
      stamp = hlc_.tick_hlc();
    }
    KV_ASSIGN_OR_RETURN(RowValues row, applied_row(*this, append, stamp));
    rows.push_back(std::move(row));
  }
  return insert_many().run(conn, rows.size(), [&](db::Statement& st, std::size_t at,
                                                  std::size_t i) {
    return bind_row(st, at, actor_id_, rows[i], /*applied=*/true, appends[i].applied_generation);
  });
}

Result<std::string> KorvaneDB::log_op_pending(std::string_view op_type,
                                              const std::optional<std::string>& target_rid,
                                              const nlohmann::json& payload,
                                              const std::optional<Digest32>& embedding_hash,
                                              const std::optional<std::vector<std::uint8_t>>& embedding) {
  RowValues row{new_id(), op_type, &target_rid, {}, {}, &embedding_hash, &embedding};
  KV_ASSIGN_OR_RETURN(std::string json, serialize_oplog_payload(payload));
  KV_ASSIGN_OR_RETURN(row.payload, encode_oplog_payload(json));
  if (std::int64_t n = counters_.pending_ops.load(); n >= kMaxPendingOps) {
    return pending_queue_full(n);
  }
  ConnGuard guard = conn();
  // Checked again under the connection, so writers that go through it keep
  // the limit exact.
  if (std::int64_t n = counters_.pending_ops.load(); n >= kMaxPendingOps) {
    return pending_queue_full(n);
  }
  // A savepoint for the same reason as in `log_op`.
  KV_ASSIGN_OR_RETURN(SavepointGuard sp, SavepointGuard::open(guard->raw(), "log_op_pending"));
  KV_ASSIGN_OR_RETURN(const Hlc stamp, tick_hlc_on(*guard));
  row.hlc = stamp.encode();
  KV_TRY(insert_row(*guard, actor_id_, row, /*applied=*/false, std::nullopt));
  KV_TRY(sp.release());
  counters_.pending_ops.fetch_add(1);
  return row.op_id;
}

Result<std::string> KorvaneDB::log_op_pending_in_tx(db::Connection& conn, std::string_view op_type,
                                                    const std::optional<std::string>& target_rid,
                                                    const nlohmann::json& payload) {
  KV_ASSIGN_OR_RETURN(std::string json, serialize_oplog_payload(payload));
  return log_op_pending_in_tx(conn, op_type, target_rid, std::string_view(json));
}

Result<std::string> KorvaneDB::log_op_pending_in_tx(db::Connection& conn, std::string_view op_type,
                                                    const std::optional<std::string>& target_rid,
                                                    std::string_view payload_json) {
  const std::optional<Digest32> no_hash;
  const std::optional<std::vector<std::uint8_t>> no_embedding;
  KV_ASSIGN_OR_RETURN(const Hlc stamp, tick_hlc_on(conn));
  RowValues row{new_id(), op_type, &target_rid, {}, stamp.encode(), &no_hash, &no_embedding};
  KV_ASSIGN_OR_RETURN(row.payload, encode_oplog_payload(payload_json));
  KV_TRY(insert_row(conn, actor_id_, row, /*applied=*/false, std::nullopt));
  return row.op_id;
}

Result<bool> KorvaneDB::mark_op_applied(std::string_view op_id) {
  ConnGuard guard = conn();
  KV_ASSIGN_OR_RETURN(db::Statement stmt,
                      guard->prepare_cached(
                          "UPDATE oplog SET applied = 1 WHERE op_id = ?1 AND applied = 0"));
  KV_TRY(stmt.bind_text(1, op_id));
  KV_TRY(stmt.run());
  if (guard->changes() == 0) return false;
  counters_.pending_ops.fetch_sub(1);
  return true;
}

Result<std::int64_t> KorvaneDB::oplog_plaintext_rows() {
  ConnGuard guard = conn();
  return guard->query_int64("SELECT COUNT(*) FROM oplog WHERE payload NOT LIKE 'ENCv1:%'");
}

void KorvaneDB::bump_visible_seq(std::string_view ns, std::uint64_t seq) {
  {
    std::lock_guard lock(visible_seq_.mu);
    auto it = visible_seq_.by_namespace.find(std::string(ns));
    if (it == visible_seq_.by_namespace.end()) {
      it = visible_seq_.by_namespace.emplace(std::string(ns), 0).first;
    }
    it->second = std::max(it->second, seq);
  }
  visible_seq_.signal.notify_all();
}

}  // namespace korvane
