// Steps shared by the lifecycle's writers. See engine/lifecycle/lifecycle_steps.h.

#include "engine/lifecycle/lifecycle_steps.h"

#include <cmath>

#include "base/encryption.h"
#include "base/vector_bytes.h"
#include "engine/index/scoring_cache.h"
#include "engine/index/search_state.h"

namespace korvane::lifecycle {

// ------------------------------------------------------------ Tx

Result<Tx> Tx::begin(db::Connection& conn) {
  // IMMEDIATE takes SQLite's write lock here instead of at the first write, so a lock conflict
  // shows up before the transaction has read or changed anything. The Tx is built only after BEGIN
  // succeeds, so a failed begin leaves no rollback behind.
  KV_TRY(conn.exec("BEGIN IMMEDIATE"));
  return Tx(&conn);
}

// Rolls back unless commit() has cleared conn_, so an early error return between begin and commit
// undoes the whole transaction. The connection must outlive the Tx.
Tx::~Tx() {
  if (conn_ != nullptr) (void)conn_->exec("ROLLBACK");
}

Status Tx::commit() {
  db::Connection* conn = conn_;
  // Cleared before COMMIT runs, so the destructor stays out of it whatever the outcome, and a
  // failure has to be cleaned up below. It also means commit() may be called only once per Tx.
  conn_ = nullptr;
  Status st = conn->exec("COMMIT");
  // SQLite can leave the transaction open after a failed COMMIT (a busy database, for example) or
  // may already have rolled it back. ROLLBACK is therefore sent only when one is still open, and
  // the caller gets the COMMIT error, not the rollback's.
  if (!st.ok() && conn->in_transaction()) (void)conn->exec("ROLLBACK");
  return st;
}

// ------------------------------------------------------------ CorrectionHold

CorrectionHold::CorrectionHold(KorvaneDB& db)
    : guard_(db.conn()), epoch_(db.counters().correction_epoch) {
  // The initialiser list has already taken the connection, so the counter turns odd only while it
  // is held: 4 becomes 5 here and 6 in release().
  epoch_.fetch_add(1);
}

void CorrectionHold::release() {
  // Makes a repeated release harmless. A second increment would leave the counter odd with no
  // correction running, and recalls would keep waiting.
  if (!guard_) return;
  // Even again before the connection is free: a recall that reads an even
  // value after this point sees the committed (or untouched) row.
  epoch_.fetch_add(1);
  guard_.reset();
}

// ------------------------------------------------------------ stored forms

Result<std::string> seal_text(const KorvaneDB& db, std::string_view text) {
  if (db.encryption() == nullptr) return std::string(text);
  return db.encryption()->encrypt_string(text);
}

// Reverses seal_text; a decryption error goes back to the caller unchanged.
Result<std::string> open_text(const KorvaneDB& db, std::string_view stored) {
  if (db.encryption() == nullptr) return std::string(stored);
  return db.encryption()->decrypt_string(stored);
}

Result<Bytes> seal_vector(const KorvaneDB& db, std::span<const float> vector) {
  // Encryption is applied to the serialized bytes, so a reader must decrypt first and deserialize
  // second, as stored_vector_digest does.
  Bytes bytes = serialize_f32(vector);
  if (db.encryption() == nullptr) return bytes;
  return db.encryption()->encrypt_bytes(bytes);
}

Result<std::string> metadata_text(const nlohmann::json& metadata) {
  try {
    // Strict handling makes text that is not valid UTF-8 throw instead of being silently altered;
    // the catch turns that into a serialization error.
    return metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Error::serialization(e.what());
  }
}

nlohmann::json finite_or_null(const std::optional<double>& v) {
  // JSON has no NaN or infinity, so these become null just like an absent value, while 0.5 stays
  // 0.5.
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

nlohmann::json text_or_null(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return *v;
}

// ------------------------------------------------------------ SQL steps

Result<std::int64_t> next_revision_num(db::Connection& conn, std::string_view rid) {
  // MAX over no rows is NULL, which COALESCE turns into 0, so a memory without revisions gets
  // number 1 and one holding 1, 2 and 3 gets 4.
  auto stmt = conn.prepare_cached(
      "SELECT COALESCE(MAX(revision_num), 0) FROM record_revisions WHERE rid = ?1");
  if (!stmt.ok() || !stmt->bind_text(1, rid).ok() || !stmt->step_row().ok()) return 1;
  // Counted in SQL, one past the largest would turn into a float that reads
  // back as the largest again and fail on the ledger's UNIQUE constraint.
  const std::int64_t last = stmt->column_int64(0);
  if (last == kLastRevisionNum) {
    return Error::invalid_input("memory " + std::string(rid) + " already holds revision " +
                                std::to_string(last) +
                                ", the largest number; no further revision can be numbered");
  }
  return last + 1;
}

Result<std::optional<Digest32>> stored_vector_digest(const KorvaneDB& db,
                                                     const std::optional<Bytes>& stored,
                                                     bool tolerant) {
  // A row without a vector is not an error: it yields an empty digest.
  if (!stored) return std::optional<Digest32>();
  Bytes plain;
  if (db.encryption() != nullptr) {
    Result<Bytes> opened = db.encryption()->decrypt_bytes(*stored);
    if (!opened.ok()) {
      // A tolerant caller sees a vector that cannot be decrypted as having no digest; for other
      // callers the error ends the operation.
      if (tolerant) return std::optional<Digest32>();
      return std::move(opened).error();
    }
    plain = std::move(*opened);
  } else {
    plain = *stored;
  }
  // The digest is taken over the decoded floats, not the stored bytes, so it does not depend on
  // whether the store is encrypted.
  const std::vector<float> vector = deserialize_f32(plain);
  return std::optional<Digest32>(embedding_hash(vector));
}

Result<std::vector<std::int64_t>> take_chunk_indexes(db::Connection& conn, std::string_view rid) {
  // The indexes are collected before the rows are deleted, since they could not be read
  // afterwards. The inner scope ends the SELECT before the DELETE on the same table starts.
  std::vector<std::int64_t> out;
  {
    KV_ASSIGN_OR_RETURN(db::Statement stmt,
                        conn.prepare_cached("SELECT chunk_idx FROM memory_chunks WHERE rid = ?1"));
    KV_TRY(stmt.bind_text(1, rid));
    while (true) {
      KV_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) break;
      out.push_back(stmt.column_int64(0));
    }
  }
  KV_ASSIGN_OR_RETURN(db::Statement del,
                      conn.prepare_cached("DELETE FROM memory_chunks WHERE rid = ?1"));
  KV_TRY(del.bind_text(1, rid));
  KV_TRY(del.run());
  return out;
}

Status insert_chunk_rows(db::Connection& conn, std::string_view rid,
                         const std::vector<ChunkRow>& rows) {
  // An error stops at the failing row with the earlier ones already inserted, so the caller needs
  // an open transaction to undo them. An empty list writes nothing.
  for (const ChunkRow& row : rows) {
    KV_ASSIGN_OR_RETURN(
        db::Statement stmt,
        conn.prepare_cached("INSERT INTO memory_chunks (rid, chunk_idx, embedding) VALUES (?1, ?2, ?3)"));
    KV_TRY(stmt.bind_text(1, rid));
    KV_TRY(stmt.bind_int64(2, row.idx));
    KV_TRY(stmt.bind_blob(3, row.stored));
    KV_TRY(stmt.run());
  }
  return ok_status();
}

namespace {

// The three statements share their parameter numbers, so one binding
// serves them all; ?5 to ?7 (the vector columns) only appear with a vector.
constexpr std::string_view kUpdateCorrectedScalars =
    "UPDATE memories SET text = ?1, metadata = ?2, importance = ?3, valence = ?4, "
    "last_access = ?8, event_time_min = ?10, event_time_max = ?11, source_turn = ?12 "
    "WHERE rid = ?9";
// Replacing the vector also clears embedding_new and its model and sets the tier to 'hot'; the
// scalar statement leaves all of these alone.
constexpr std::string_view kUpdateCorrectedVector =
    "UPDATE memories SET text = ?1, metadata = ?2, importance = ?3, valence = ?4, "
    "embedding = ?5, embedding_generation = ?6, embedding_model = ?7, embedding_new = NULL, "
    "embedding_new_model = NULL, last_access = ?8, event_time_min = ?10, "
    "event_time_max = ?11, source_turn = ?12, storage_tier = 'hot' WHERE rid = ?9";
// Differs from the statement above only in updated_at, which shares ?8 with last_access, so the
// two times are identical.
constexpr std::string_view kUpdateCorrectedVectorStamped =
    "UPDATE memories SET text = ?1, metadata = ?2, importance = ?3, valence = ?4, "
    "embedding = ?5, embedding_generation = ?6, embedding_model = ?7, embedding_new = NULL, "
    "embedding_new_model = NULL, updated_at = ?8, last_access = ?8, event_time_min = ?10, "
    "event_time_max = ?11, source_turn = ?12, storage_tier = 'hot' WHERE rid = ?9";

}  // namespace

std::string duplicate_entry(std::string_view what, std::uint64_t seq, std::string_view key) {
  return "freshly minted seq " + std::to_string(seq) + " for " + std::string(what) + " " +
         std::string(key) + " already present in the delta — engine invariant violation";
}

Status update_corrected_row(db::Connection& conn, std::string_view rid,
                            const CorrectedColumns& v, double at, const CorrectedVector* vector,
                            StampUpdatedAt stamp) {
  // Without a vector `stamp` has no effect: the scalar statement never touches updated_at.
  const std::string_view sql = vector == nullptr               ? kUpdateCorrectedScalars
                               : stamp == StampUpdatedAt::kYes ? kUpdateCorrectedVectorStamped
                                                               : kUpdateCorrectedVector;
  // All three statements overwrite every scalar column they name, so `v` must carry the current
  // value of anything the correction did not change.
  KV_ASSIGN_OR_RETURN(db::Statement up, conn.prepare_cached(sql));
  KV_TRY(up.bind_text(1, v.sealed_text));
  KV_TRY(up.bind_text(2, v.sealed_metadata));
  KV_TRY(up.bind_double(3, v.importance));
  KV_TRY(up.bind_double(4, v.valence));
  if (vector != nullptr) {
    KV_TRY(up.bind_blob(5, vector->stored));
    KV_TRY(up.bind_int64(6, static_cast<std::int64_t>(vector->generation)));
    KV_TRY(up.bind_text(7, vector->model));
  }
  KV_TRY(up.bind_double(8, at));
  KV_TRY(up.bind_text(9, rid));
  KV_TRY(up.bind_double(10, v.event_min));
  KV_TRY(up.bind_double(11, v.event_max));
  KV_TRY(up.bind_int64(12, v.source_turn));
  return up.run();
}

void update_cached_scalars(KorvaneDB& db, std::string_view rid, std::optional<double> importance,
                           std::optional<double> valence, std::optional<double> last_access) {
  db.scoring_cache().write([&](ScoringMap& map) {
    auto it = map.find(rid);
    // A memory that is not cached is left out rather than added. For a cached one, absent
    // arguments keep their old values: passing only an importance of 0.8 leaves valence and last
    // access as they were.
    if (it == map.end()) return;
    if (importance) it->second.importance = *importance;
    if (valence) it->second.valence = *valence;
    if (last_access) it->second.last_access = *last_access;
  });
}

}  // namespace korvane::lifecycle
