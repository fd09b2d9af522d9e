// The synchronous record transaction and the queued write. See
// engine/write/record.h for the whole write path.
//
// A write passes through: prepared (nothing shared touched) -> locked (write
// connection held) -> reserved (unpublished delta entries) -> committed ->
// published. Recall by vector sees only published entries, SQL readers see
// the row as soon as the commit returns. Everything after the commit happens
// while the write connection is still held (publishing, the scoring cache,
// the visible sequence), so a later writer cannot publish a higher sequence
// number for the same namespace first, and nothing after the commit can fail
// the write.
//
// Lock order: router guard (held by the caller) -> write connection -> delta
// index (inside each append and publish) -> scoring cache. The clock is
// ticked under the write connection, so commit order is clock order.

#include "base/calibration.h"
#include "base/dates.h"
#include "base/encryption.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/vector_bytes.h"
#include "engine/write/idempotency.h"
#include "engine/write/importance.h"
#include "engine/oplog/oplog.h"
#include "engine/write/delta_admission.h"
#include "engine/write/memory_row.h"
#include "engine/write/reservation.h"
#include "engine/index/scoring_cache.h"
#include "engine/index/search_state.h"
#include "engine/sessions/source_turns.h"
#include "engine/write/write_path.h"
#include "engine/write/write_router.h"
#include "base/id.h"
#include "base/unix_time.h"
#include "vector/chunk.h"
#include "vector/delta_index.h"

namespace korvane {
namespace {

constexpr std::string_view kInsertChunk =
    "INSERT INTO memory_chunks (rid, chunk_idx, embedding) VALUES (?1, ?2, ?3)";
// The literals mark the operation as still to be applied: applied is 0, and there is neither an
// embedding nor a generation yet. The drain has to produce the memory from the payload.
constexpr std::string_view kInsertQueued =
    "INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, "
    "embedding_hash, origin_actor, applied, embedding, embedding_model, applied_generation) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, NULL, ?10, NULL)";
constexpr std::string_view kVerified = "verified";

// One chunk vector in the form SQL stores. The raw vector stays in the PreparedWrite's chunk list
// at the same position, and the delta appends pair the two by index, so neither list may be
// reordered or filtered alone.
struct StoredChunk {
  std::uint32_t idx = 0;
  std::string key;
  Bytes bytes;
};

// Everything the transaction writes, computed before the lock.
struct WriteContext {
  PreparedWrite* w = nullptr;  // importance calibrated in the transaction
  std::string rid;
  double created_at = 0.0;
  std::string op_id;
  // Stays plain text for the operation payload, while stored_metadata is what the row gets and is
  // encrypted when the store is.
  std::string metadata_json;
  std::string stored_text;
  std::string stored_metadata;
  Bytes stored_vector;
  std::vector<StoredChunk> chunks;
  std::optional<std::string> session_id;
  std::optional<double> event_min;
  std::optional<double> event_max;
  std::optional<std::int64_t> source_turn;
  Digest32 embedding_hash{};
  // Set by run_record_tx once the transaction is open, as record_payload is. Both the op-log row
  // and a synthesis row's generation stamp use this one reading.
  Hlc hlc;
  std::uint64_t generation = 0;
  std::string record_payload;
};

nlohmann::json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// WritePath::memory_row leaves text, metadata and embedding empty because their stored form may
// differ from the prepared one; they are filled in here from the context.
Status insert_memory(db::Connection& conn, const WriteContext& c, const std::string& actor_id) {
  const PreparedWrite& w = *c.w;
  MemoryRow row = WritePath::memory_row(w, c.rid, c.created_at, c.generation, actor_id);
  row.text = c.stored_text;
  row.metadata = c.stored_metadata;
  row.embedding = c.stored_vector;
  // Declared outside the branch because the row keeps a pointer to `synthesis`, which in turn
  // views `stamp`. Both must live until insert_memory_row returns.
  MemoryRowSynthesis synthesis;
  HlcBytes stamp{};
  if (w.synthesis) {
    const SynthesisAdmission& s = *w.synthesis;
    stamp = c.hlc.encode();
    synthesis = MemoryRowSynthesis{s.axis, s.granularity, s.logical_key, s.evidence_version,
                                   stamp, kVerified};
    row.synthesis = &synthesis;
  }
  row.event_time_min = c.event_min;
  row.event_time_max = c.event_max;
  row.source_turn = c.source_turn;
  // The session was looked up before the lock and may have ended since. run_record_tx checks that
  // after the insert and clears the column again if so.
  if (c.session_id) row.session_id = *c.session_id;
  KV_TRY(insert_memory_row(conn, row));
  return ok_status();
}

Status insert_chunks(db::Connection& conn, const WriteContext& c) {
  // The rows carry the memory's rid and the chunk's own idx, not its position in the list. A write
  // without chunks adds nothing.
  for (const StoredChunk& chunk : c.chunks) {
    KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare_cached(kInsertChunk));
    KV_TRY(st.bind_text(1, c.rid));
    KV_TRY(st.bind_int64(2, chunk.idx));
    KV_TRY(st.bind_blob(3, chunk.bytes.data(), chunk.bytes.size()));
    KV_TRY(st.run());
  }
  return ok_status();
}

// The synthesis steps after the "record" row: refold, invalidation of the
// superseded generations' dependants, and the new record's own state.
Status refold_after_write(KorvaneDB& db, db::Connection& conn, const WriteContext& c,
                          TxOutcome& out) {
  const SynthesisAdmission& s = *c.w->synthesis;
  KV_ASSIGN_OR_RETURN(RefoldOutcome refold,
                      db.refold_synthesis_generations_in_tx(conn, c.w->namespace_, s.logical_key));
  // One new generation can supersede several older ones, so the dependants invalidated for each
  // are gathered into a single list for the scoring cache.
  for (const std::string& superseded : refold.superseded) {
    KV_ASSIGN_OR_RETURN(std::vector<std::string> invalid,
                        WritePath::invalidate_dependents_in_tx(conn, superseded));
    out.invalidated.insert(out.invalidated.end(), invalid.begin(), invalid.end());
  }
  // Moved only after the loop above has finished reading it.
  out.superseded = std::move(refold.superseded);
  // The insert wrote "verified", but the refold has run since. Reading the column back gives the
  // scoring cache the state the table really holds.
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      conn.prepare_cached("SELECT synthesis_state FROM memories WHERE rid = ?1"));
  KV_TRY(st.bind_text(1, c.rid));
  KV_TRY(st.step_row());
  out.synthesis_state = st.column_opt_text(0);
  return ok_status();
}

// The drain's "materialize_record_post" payload, streamed: the same bytes as
// the DOM of its six keys would dump.
Result<std::string> post_record_payload(const std::string& rid, const std::string& stored_text,
                                        const PreparedWrite& w, double created_at) {
  // nlohmann::json keeps object keys sorted, so the keys are written here in ascending order to
  // give the same bytes. A new key must go into its sorted place and into the DOM below as well.
  JsonObjectWriter p;
  p.string("domain", w.domain);
  p.string("namespace", w.namespace_);
  p.string("rid", rid);
  p.string("source", w.source);
  p.string("text", stored_text);
  p.number("ts_secs", created_at);
  if (p.valid()) return std::move(p).finish();
  // Only to report the exact error of a text that is not UTF-8.
  const nlohmann::json dom = {{"rid", rid},           {"text", stored_text},
                              {"namespace", w.namespace_}, {"ts_secs", created_at},
                              {"domain", w.domain},   {"source", w.source}};
  return serialize_oplog_payload(dom);
}

// The transaction of one synchronous write. A replay leaves the transaction
// rolled back and reports the claim's rid.
Result<TxOutcome> run_record_tx(KorvaneDB& db, db::Connection& conn, WriteContext& c) {
  // Each early return below, whether an error or a replay, destroys `tx` uncommitted and so undoes
  // every row written up to then. The delta entries are not part of this transaction; the caller's
  // reservation looks after them.
  PreparedWrite& w = *c.w;
  TxOutcome out;
  KV_ASSIGN_OR_RETURN(WriteTx tx, WriteTx::begin(conn));
  // Stamped under the write lock, so no other connection commits between
  // the stamp and this write.
  KV_ASSIGN_OR_RETURN(c.hlc, db.tick_hlc_on(conn));
  if (w.idempotency) {
    // Claimed before any other row is written, so a repeated key stops here. The caller has
    // already probed for the key, but its mutex covers only this connection; another process may
    // have committed the same key before BEGIN IMMEDIATE took the lock.
    Claim claim{db.actor_id(), w.namespace_, w.idempotency->key, c.rid,
                w.idempotency->digest, c.op_id, "sync", c.generation};
    KV_ASSIGN_OR_RETURN(out.replayed, claim_in_tx(conn, claim));
    if (out.replayed) return out;  // `tx` rolls back
  }
  // Calibrated inside the write's own transaction, against the namespace
  // statistics this write then advances (no separate read transaction).
  KV_ASSIGN_OR_RETURN(w.importance, calibrated_importance_on(conn, w.namespace_, w.raw_importance));
  // Has to follow the calibration, because the payload contains the calibrated importance and must
  // agree with the row inserted next.
  KV_ASSIGN_OR_RETURN(c.record_payload,
                      WritePath::record_payload(w, c.rid, c.created_at, db.actor_id(),
                                                c.source_turn, c.metadata_json,
                                                /*with_synthesis=*/true));
  // The snapshot and the restore enclose the row insert alone, so only what the insert did to the
  // markers is undone. A step moved in between them would have its marker changes undone too.
  KV_ASSIGN_OR_RETURN(MarkerSnapshot markers, marker_snapshot(conn));
  KV_TRY(insert_memory(conn, c, db.actor_id()));
  KV_TRY(marker_restore(conn, markers));
  // Runs after the insert and is given the new rid. A refusal comes back as an error, which rolls
  // the inserted row back, and the caller counts it.
  if (w.synthesis) KV_TRY(WritePath::admit_synthesis(db, conn, c.rid, w.namespace_, *w.synthesis));
  KV_TRY(insert_chunks(conn, c));
  if (c.session_id) {
    // False means the session is no longer active. The row was inserted with its id, so the id is
    // taken off again, which keeps the session's count equal to what was added while it was
    // active.
    KV_ASSIGN_OR_RETURN(const bool counted, WritePath::count_in_session(conn, *c.session_id, 1));
    if (!counted) KV_TRY(WritePath::leave_session(conn, c.rid));
  }
  // Folds in the raw importance, not the calibrated one; otherwise the average would feed on
  // values it had itself shaped.
  KV_TRY(advance_importance_stats_in_tx(conn, w.namespace_, w.raw_importance));
  KV_TRY(WritePath::bump_writes_since_think_on(conn, 1));
  OplogAppend record_row;
  record_row.op_type = kOpRecord;
  record_row.target_rid = c.rid;
  // A pointer, not a copy: the payload in the context must stay unchanged until the row has been
  // logged.
  record_row.payload_text = &c.record_payload;
  record_row.embedding_hash = c.embedding_hash;
  record_row.op_id = c.op_id;
  record_row.applied_generation = c.generation;
  KV_TRY(db.log_op_at_hlc_in_tx(conn, record_row, c.hlc));
  // Comes after the "record" operation, so whatever the refold does follows the write that caused
  // it.
  if (w.synthesis) KV_TRY(refold_after_write(db, conn, c, out));
  KV_ASSIGN_OR_RETURN(const std::string post,
                      post_record_payload(c.rid, c.stored_text, w, c.created_at));
  // Logged in the same transaction as the memory, so a committed row always has its follow-up work
  // queued and a rolled-back one leaves none behind.
  KV_TRY(db.log_op_pending_in_tx(conn, kOpMaterializeRecordPost, c.rid, std::string_view(post)));
  // The caller's own step runs last and can read everything this write stored. If it fails, the
  // whole write is rolled back with it.
  if (w.in_tx) KV_TRY(w.in_tx(db, conn, c.rid));
  KV_TRY(tx.commit());
  return out;
}

Status insert_queued_row(db::Connection& conn, const std::string& op_id, const std::string& rid,
                         const std::string& payload, const std::string& actor_id,
                         const HlcBytes& stamp, const std::optional<std::string>& model) {
  KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare_cached(kInsertQueued));
  KV_TRY(st.bind_text(1, op_id));
  KV_TRY(st.bind_text(2, kOpRecord));
  // The time of queueing. The memory's created_at, which a caller may have set to another time,
  // travels in the payload.
  KV_TRY(st.bind_double(3, now_secs()));
  KV_TRY(st.bind_text(4, rid));
  KV_TRY(st.bind_text(5, payload));
  KV_TRY(st.bind_text(6, actor_id));
  KV_TRY(st.bind_blob(7, stamp.data(), stamp.size()));
  // No embedding is stored with a queued operation, so there is no hash to record for one.
  KV_TRY(st.bind_null(8));
  KV_TRY(st.bind_text(9, actor_id));
  KV_TRY(st.bind_text(10, model));
  return st.run();
}

}  // namespace

// ------------------------------------------------------------ shared pieces

namespace {

// The same payload as a DOM: only to report the exact error of a text that
// the streamed form refused (it is not UTF-8).
Result<std::string> record_payload_dom(const PreparedWrite& w, const std::string& rid,
                                       double created_at, const std::string& actor_id,
                                       const std::optional<std::int64_t>& source_turn,
                                       bool with_synthesis) {
  // Must hold the same keys and values as the streamed form in WritePath::record_payload. The
  // order of assignment does not matter here, since the object sorts its keys.
  nlohmann::json p = nlohmann::json::object();
  p["rid"] = rid;
  p["type"] = w.memory_type;
  p["text"] = w.text;
  p["importance"] = w.importance;
  p["valence"] = w.valence;
  p["half_life"] = w.half_life;
  p["metadata"] = w.metadata;
  p["created_at"] = created_at;
  p["updated_at"] = created_at;
  p["namespace"] = w.namespace_;
  p["certainty"] = w.certainty;
  p["domain"] = w.domain;
  p["source"] = w.source;
  p["emotional_state"] = optional_text(w.emotional_state);
  p["idempotency_key"] =
      w.idempotency ? nlohmann::json(w.idempotency->key) : nlohmann::json(nullptr);
  p["origin_actor"] = w.idempotency ? nlohmann::json(actor_id) : nlohmann::json(nullptr);
  p["source_turn"] = source_turn ? nlohmann::json(*source_turn) : nlohmann::json(nullptr);
  if (with_synthesis) {
    p["synthesis"] = w.synthesis ? nlohmann::json(w.synthesis->to_json()) : nlohmann::json(nullptr);
  }
  return serialize_oplog_payload(p);
}

}  // namespace

// `metadata_json` is spliced in unparsed and must already be valid JSON, as metadata_text returns
// it. The text goes in as prepared, not in its stored form; record_queued encodes the finished
// payload itself before storing it.
Result<std::string> WritePath::record_payload(const PreparedWrite& w, const std::string& rid,
                                              double created_at, const std::string& actor_id,
                                              const std::optional<std::int64_t>& source_turn,
                                              std::string_view metadata_json,
                                              bool with_synthesis) {
  // Keys in ascending byte order, as the DOM would dump them.
  JsonObjectWriter p;
  p.number("certainty", w.certainty);
  p.number("created_at", created_at);
  p.string("domain", w.domain);
  p.string("emotional_state", w.emotional_state);
  p.number("half_life", w.half_life);
  // The key and origin_actor, further down, are set together or are both null. They are written as
  // null and not left out, so the set of keys does not depend on whether the write is keyed.
  if (w.idempotency) {
    p.string("idempotency_key", w.idempotency->key);
  } else {
    p.null("idempotency_key");
  }
  p.number("importance", w.importance);
  p.raw("metadata", metadata_json);
  p.string("namespace", w.namespace_);
  if (w.idempotency) {
    p.string("origin_actor", actor_id);
  } else {
    p.null("origin_actor");
  }
  p.string("rid", rid);
  p.string("source", w.source);
  p.integer("source_turn", source_turn);
  // Two kinds of absence: without the flag the key is missing altogether, and with it a write that
  // has no synthesis gets an explicit null.
  if (with_synthesis) {
    if (w.synthesis) {
      KV_ASSIGN_OR_RETURN(std::string synthesis,
                          serialize_oplog_payload(nlohmann::json(w.synthesis->to_json())));
      p.raw("synthesis", synthesis);
    } else {
      p.null("synthesis");
    }
  }
  p.string("text", w.text);
  p.string("type", w.memory_type);
  p.number("updated_at", created_at);
  p.number("valence", w.valence);
  // Checked once at the end. Text the writer could not take sends the whole payload through the
  // DOM form, which yields the error to return.
  if (!p.valid()) {
    return record_payload_dom(w, rid, created_at, actor_id, source_turn, with_synthesis);
  }
  return std::move(p).finish();
}

// Fills only what the insert paths have in common. Text, metadata, embedding, synthesis, event
// times, source turn and session are left for the caller. The row views `w`, `rid` and `actor_id`,
// so all three must outlive it, and w.importance must already be calibrated.
MemoryRow WritePath::memory_row(const PreparedWrite& w, std::string_view rid, double created_at,
                                std::uint64_t generation, std::string_view actor_id) {
  MemoryRow row;
  row.rid = rid;
  row.type = w.memory_type;
  row.created_at = created_at;
  row.importance = w.importance;
  row.half_life = w.half_life;
  row.valence = w.valence;
  row.namespace_ = w.namespace_;
  row.certainty = w.certainty;
  row.domain = w.domain;
  row.source = w.source;
  if (w.emotional_state) row.emotional_state = *w.emotional_state;
  row.embedding_generation = generation;
  if (w.idempotency) {
    row.idempotency_key = w.idempotency->key;
    row.origin_actor = actor_id;
  }
  return row;
}

Result<std::string> WritePath::metadata_text(const nlohmann::json& metadata) {
  try {
    // Compact output with non-ASCII characters kept as they are. The strict handler throws on
    // invalid UTF-8, and the catch turns that into an error value so that no exception reaches the
    // write path.
    return metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Error::serialization(e.what());
  }
}

// For a row that already exists. The count is raised first, and the row is linked only if the
// session took it; an inactive or unknown session is no error and leaves the row as it was. Both
// updates belong in one transaction, or the count and the links could drift apart.
Status WritePath::add_to_session(db::Connection& conn, std::string_view rid,
                                 std::string_view session_id) {
  KV_ASSIGN_OR_RETURN(const bool counted, count_in_session(conn, session_id, 1));
  if (!counted) return ok_status();
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      conn.prepare_cached("UPDATE memories SET session_id = ?1 WHERE rid = ?2"));
  KV_TRY(st.bind_text(1, session_id));
  KV_TRY(st.bind_text(2, rid));
  return st.run();
}

// The status test sits inside the UPDATE, so checking the session and raising its count are a
// single step. With a count of 5 and n = 3, an active session goes to 8 and the result is true; an
// ended or unknown one matches no row and gives false.
Result<bool> WritePath::count_in_session(db::Connection& conn, std::string_view session_id,
                                         std::int64_t n) {
  KV_ASSIGN_OR_RETURN(
      db::Statement st,
      conn.prepare_cached("UPDATE sessions SET memory_count = memory_count + ?2 "
                          "WHERE session_id = ?1 AND status = 'active'"));
  KV_TRY(st.bind_text(1, session_id));
  KV_TRY(st.bind_int64(2, n));
  KV_TRY(st.run());
  return conn.changes() > 0;
}

// Undoes the id the insert set. The session's count needs no correction, because this runs when
// count_in_session changed nothing.
Status WritePath::leave_session(db::Connection& conn, std::string_view rid) {
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      conn.prepare_cached("UPDATE memories SET session_id = NULL WHERE rid = ?1"));
  KV_TRY(st.bind_text(1, rid));
  return st.run();
}

// Must mirror the row just committed: last_access equals created_at, as in the insert, and the
// importance is the calibrated one. It is therefore correct only after the transaction has set
// w.importance.
ScoringRow WritePath::scoring_row(const PreparedWrite& w, double created_at,
                                  const std::optional<std::string>& synthesis_state) {
  ScoringRow row;
  row.created_at = created_at;
  row.importance = w.importance;
  row.half_life = w.half_life;
  row.last_access = created_at;
  row.valence = w.valence;
  row.consolidation_status = "active";
  row.type = w.memory_type;
  row.namespace_ = w.namespace_;
  row.certainty = w.certainty;
  row.domain = w.domain;
  row.source = w.source;
  row.emotional_state = w.emotional_state;
  // The state comes from the caller, who read it back after the refold; axis and granularity are
  // as admitted. For other memories all three stay unset.
  if (w.synthesis) {
    row.synthesis_state = synthesis_state;
    row.synthesis_axis = w.synthesis->axis;
    row.synthesis_granularity = w.synthesis->granularity;
  }
  return row;
}

// ------------------------------------------------------------ WriteTx

namespace {

// Transaction control through the statement cache: every write runs it, and
// a statement prepared once costs nothing to run again.
Status run_cached(db::Connection& conn, std::string_view sql) {
  KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare_cached(sql));
  return st.run();
}

}  // namespace

// IMMEDIATE takes SQLite's write lock at once. The reads that follow, such as the claim and the
// importance average, therefore cannot go stale through another writer before this transaction
// commits. If BEGIN fails, no WriteTx exists and nothing is rolled back.
Result<WriteTx> WriteTx::begin(db::Connection& conn) {
  KV_TRY(run_cached(conn, "BEGIN IMMEDIATE"));
  return WriteTx(&conn);
}

WriteTx::~WriteTx() {
  // A null connection means commit() has already taken over. The result is dropped because a
  // destructor has no way to report it.
  if (conn_ != nullptr) (void)conn_->exec("ROLLBACK");
}

Status WriteTx::commit() {
  db::Connection* conn = conn_;
  // Disarms the destructor before COMMIT runs, so the rollback after a failed commit is issued
  // here and not a second time.
  conn_ = nullptr;
  Status st = run_cached(*conn, "COMMIT");
  // A failed COMMIT can leave the transaction open; end it so the next
  // writer starts clean.
  if (!st.ok() && conn->in_transaction()) (void)conn->exec("ROLLBACK");
  return st;
}

// ------------------------------------------------------------ sync write

Result<std::string> KorvaneDB::record_under_guard_and_state(std::shared_ptr<const SearchState> state,
                                                          SyncWriteGuard guard,
                                                          PreparedWrite write) {
  (void)guard;  // held until return, on every path
  PreparedWrite& w = write;
  WriteContext c;
  c.w = &w;
  c.rid = new_id();
  c.created_at = w.created_at.value_or(now_secs());
  c.generation = state->generation;
  KV_ASSIGN_OR_RETURN(c.metadata_json, WritePath::metadata_text(w.metadata));
  c.stored_metadata = c.metadata_json;
  std::tie(c.event_min, c.event_max) = event_time_bounds(w.metadata);
  c.source_turn = extract_source_turn(w.metadata);
  for (const auto& [idx, vector] : w.chunks) {
    KV_ASSIGN_OR_RETURN(Bytes bytes, WritePath::stored_vector(*this, vector));
    // The key is derived from the new rid and the chunk's idx, so chunks of different memories do
    // not share a key in the delta index.
    c.chunks.push_back(StoredChunk{idx, chunk::chunk_key(c.rid, idx), std::move(bytes)});
  }
  c.op_id = new_id();
  KV_ASSIGN_OR_RETURN(c.stored_text, WritePath::stored_text(*this, w.text));
  if (encryption_ != nullptr) {
    KV_ASSIGN_OR_RETURN(c.stored_metadata, encryption_->encrypt_string(c.stored_metadata));
  }
  KV_ASSIGN_OR_RETURN(c.stored_vector, WritePath::stored_vector(*this, w.embedding));
  // Read before the lock to keep the locked section short; the transaction checks again that the
  // session is still active.
  c.session_id = WritePath::active_session(*this, w.namespace_);
  // An unkeyed write can be refused before any waiting. A keyed one has to be probed first, since
  // a retry of a write that already succeeded should get its rid back even when the queue is full.
  if (!w.idempotency) {
    if (std::int64_t n = counters_.pending_ops.load(); n >= kMaxPendingOps) return pending_queue_full(n);
  }
  c.embedding_hash = embedding_hash(w.embedding);

  // While the compactor folds, the delta may have no room: wait for it
  // before taking the write connection, so the materializers use the
  // connection meanwhile.
  const std::chrono::milliseconds room_wait = wait_for_room(*state->delta);
  ConnGuard locked = conn();
  if (w.idempotency) {
    // A replay found here returns before a sequence number is used or a delta entry is reserved.
    KV_ASSIGN_OR_RETURN(std::optional<std::string> replay,
                        probe_committed_claim(*locked, actor_id_, w.namespace_,
                                              w.idempotency->key, w.idempotency->digest));
    if (replay) return std::move(*replay);
  }
  // Checked again for every write, because the counter may have risen while this one waited for
  // delta room and for the connection.
  if (std::int64_t n = counters_.pending_ops.load(); n >= kMaxPendingOps) return pending_queue_full(n);
  // fetch_add returns the old value, so a counter at 41 gives this write 42. The number is drawn
  // under the write connection, so sequence order follows writer order. A write that fails later
  // does not give its number back, so gaps are normal.
  const std::uint64_t seq = counters_.delta_seq.fetch_add(1) + 1;

  // The vector is reserved before the transaction starts, so a delta without room fails the write
  // while there is still nothing in SQL to undo.
  KV_ASSIGN_OR_RETURN(bool appended,
                      append_when_room(*state->delta, c.rid, w.embedding, seq, false, room_wait));
  if (!appended) return Error::invalid_input(duplicate_reservation_reason("rid", c.rid, seq));
  // Created before the chunk appends so that the main entry is covered if one of them fails. Each
  // chunk key is added only once its own append has succeeded, so the guard lists just the entries
  // this write made.
  ReservationGuard reservation(state, c.rid, seq, &counters_.pending_ops);
  for (std::size_t i = 0; i < c.chunks.size(); ++i) {
    const StoredChunk& chunk = c.chunks[i];
    // Chunks use the same sequence number as the main vector, since they belong to the same write.
    KV_ASSIGN_OR_RETURN(bool added,
                        append_when_room(*state->delta, chunk.key, w.chunks[i].second, seq,
                                         false, room_wait));
    if (!added) return Error::invalid_input(duplicate_reservation_reason("chunk key", chunk.key, seq));
    reservation.add_chunk_key(chunk.key);
  }

  Result<TxOutcome> outcome = run_record_tx(*this, *locked, c);
  if (!outcome.ok()) {
    // Only refused synthesis admissions have a counter here; other failures are passed on
    // unchanged.
    if (outcome.error().kind() == ErrorKind::kSynthesisAdmissionRefused) {
      counters_.synthesis_fanout_refused_since_boot.fetch_add(1);
    }
    return std::move(outcome).error();
  }
  // The claim inside the transaction found an earlier write. Returning before mark_committed
  // leaves this write's reservation uncommitted, and the caller gets the earlier rid.
  if (outcome->replayed) return std::move(*outcome->replayed);

  // Set before publishing, because the row is durable from here on and its vector entries must no
  // longer be treated as those of a failed write.
  reservation.mark_committed();
  const bool found = reservation.complete();
  // Counted after the commit, so replays and failed writes do not add to it.
  if (w.verdict == GateVerdict::kFlagged) counters_.provenance_flagged_since_boot.fetch_add(1);
  if (!found) {
    KV_LOG(kError, kRecordTarget,
           "reserved vector entry missing at publish — row is durable but unsearchable until the "
           "index is rebuilt from SQL",
           {"rid", c.rid}, {"seq", seq});
  }
  // The new row goes in first, then the syntheses it replaced and their dependants are marked.
  // Both lists are empty for a write without synthesis.
  scoring_cache_->insert(c.rid, WritePath::scoring_row(w, c.created_at, outcome->synthesis_state));
  scoring_cache_->supersede_syntheses(outcome->superseded);
  scoring_cache_->invalidate_syntheses(outcome->invalidated);
  // Last, so that whoever sees this sequence number also finds the vector entry and the scoring
  // row in place.
  bump_visible_seq(w.namespace_, seq);
  return c.rid;
}

// ------------------------------------------------------------ queued write

Result<std::string> KorvaneDB::record_queued(PreparedWrite write) {
  // A queued row has no transaction to run the caller's step in.
  if (write.in_tx) return Error::consolidation_deferred_during_reembed();
  PreparedWrite& w = write;
  const std::string rid = new_id();
  const double created_at = w.created_at.value_or(now_secs());
  // One snapshot supplies both the model name on the queued row and the generation in the claim,
  // so the two agree even if the search state is swapped meanwhile.
  std::shared_ptr<const SearchState> state = search_state();
  const std::optional<std::string> model = state->embedder_name;
  KV_ASSIGN_OR_RETURN(const std::string metadata_json, WritePath::metadata_text(w.metadata));
  const std::optional<std::int64_t> source_turn = extract_source_turn(w.metadata);
  if (!w.idempotency) {
    if (std::int64_t n = counters_.pending_ops.load(); n >= kMaxPendingOps) return pending_queue_full(n);
  }

  ConnGuard locked = conn();
  db::Connection& conn = *locked;
  if (w.idempotency) {
    KV_ASSIGN_OR_RETURN(std::optional<std::string> replay,
                        probe_committed_claim(conn, actor_id_, w.namespace_, w.idempotency->key,
                                              w.idempotency->digest));
    if (replay) return std::move(*replay);
  }
  if (std::int64_t n = counters_.pending_ops.load(); n >= kMaxPendingOps) return pending_queue_full(n);
  KV_ASSIGN_OR_RETURN(w.importance, calibrated_importance_on(conn, w.namespace_, w.raw_importance));
  KV_ASSIGN_OR_RETURN(std::string json, WritePath::record_payload(w, rid, created_at, actor_id_,
                                                                  source_turn, metadata_json));
  // Encoded before the transaction opens, so a failure here leaves nothing to roll back.
  KV_ASSIGN_OR_RETURN(std::string sealed, encode_oplog_payload(json));
  const std::string op_id = new_id();
  {
    // The block limits the transaction to the statements inside it. A replay or an error leaves
    // through the destructor, which rolls back.
    KV_ASSIGN_OR_RETURN(WriteTx tx, WriteTx::begin(conn));
    KV_ASSIGN_OR_RETURN(const Hlc ticked, tick_hlc_on(conn));
    const HlcBytes stamp = ticked.encode();
    if (w.idempotency) {
      Claim claim{actor_id_, w.namespace_, w.idempotency->key, rid, w.idempotency->digest,
                  op_id, "queued", state->generation};
      KV_ASSIGN_OR_RETURN(std::optional<std::string> replay, claim_in_tx(conn, claim));
      if (replay) return std::move(*replay);
    }
    // The operation row is all that stands for the memory for now: no memories row, chunk or delta
    // entry is written on this path.
    KV_TRY(insert_queued_row(conn, op_id, rid, sealed, actor_id_, stamp, model));
    // Advanced at queueing time, so writes that come after this one are already calibrated against
    // it.
    KV_TRY(advance_importance_stats_in_tx(conn, w.namespace_, w.raw_importance));
    KV_TRY(WritePath::bump_writes_since_think_on(conn, 1));
    KV_TRY(tx.commit());
  }
  // Raised only after the commit, so a failed write does not count as pending. The connection is
  // still held, so the next writer's limit check under it already sees this operation.
  counters_.pending_ops.fetch_add(1);
  counters_.delta_seq.fetch_add(1);
  if (w.verdict == GateVerdict::kFlagged) counters_.provenance_flagged_since_boot.fetch_add(1);
  return rid;
}

}  // namespace korvane
