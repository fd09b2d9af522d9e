// The write under a caller's rid: one memory whose rid, vector and creation
// time the caller fixes, so that writing the same content twice lands on the
// same record and the same vector. Pack conversion copies every row of a
// pack into a store of another embedding space this way and must keep each
// rid, time and attribute exactly.
//
// Text, metadata and importance are stored as given: no markup cut, no event
// dates, no calibration, no idempotency key. The write is idempotent on the
// rid (INSERT OR IGNORE): an existing row, its op log, sessions and scoring
// row stay as they are, but the vector given is still published under the
// rid. Entity names the caller already extracted are linked later by the
// materializer, from the pending "materialize_record_with_rid_post" row.
//
// Unlike `record`, a router refusal cannot fall back to the queued write:
// that route re-embeds the text, which would replace the vector the caller
// pinned.
//
// Lock order: router guard (whole call) -> session map (read, released) ->
// write connection (from the sequence number to the end) -> delta index ->
// scoring cache. Publishing and the caches are done while the write
// connection is still held, as in the single write.

#include <cmath>

#include "base/calibration.h"
#include "base/dates.h"
#include "base/log.h"
#include "base/validate.h"
#include "engine/oplog/oplog.h"
#include "engine/write/write_variants.h"
#include "engine/write/delta_admission.h"
#include "engine/write/memory_row.h"
#include "engine/write/reservation.h"
#include "engine/store/savepoint.h"
#include "engine/index/scoring_cache.h"
#include "engine/index/search_state.h"
#include "engine/sessions/source_turns.h"
#include "engine/write/write_path.h"
#include "engine/write/write_router.h"
#include "vector/delta_index.h"

namespace korvane {
namespace {

constexpr std::string_view kOp = kOpRecordWithRid;
constexpr std::string_view kSavepoint = "record_with_rid";
constexpr double kMicrosPerSecond = 1'000'000.0;

Status check_scalars(const RecordWithRidRequest& r) {
  const std::pair<std::string_view, double> scalars[] = {
      {"importance", r.importance},
      {"valence", r.valence},
      {"certainty", r.certainty},
      {"half_life", r.half_life},
  };
  for (const auto& [field, value] : scalars) {
    if (!std::isfinite(value)) return Error::invalid_scalar(kOp, field, value);
  }
  return ok_status();
}

// The request as the write path's prepared form, for the shared pieces
// (scoring row). Nothing is cleaned or calibrated.
PreparedWrite as_prepared(const RecordWithRidRequest& r, std::string ns, GateVerdict verdict) {
  PreparedWrite w;
  w.text = r.text;
  w.memory_type = r.memory_type;
  w.importance = r.importance;
  w.raw_importance = r.importance;
  w.valence = r.valence;
  w.half_life = r.half_life;
  w.certainty = r.certainty;
  w.metadata = r.metadata;
  w.namespace_ = std::move(ns);
  w.domain = r.domain;
  w.source = r.source;
  w.emotional_state = r.emotional_state;
  w.verdict = verdict;
  return w;
}

nlohmann::json record_with_rid_payload(const RecordWithRidRequest& r, const std::string& ns,
                                       const std::optional<std::int64_t>& source_turn) {
  nlohmann::json p = nlohmann::json::object();
  p["certainty"] = r.certainty;
  p["created_at_unix_micros"] = r.created_at_unix_micros;
  p["domain"] = r.domain;
  p["embedding_model"] = r.embedding_model;
  p["emotional_state"] =
      r.emotional_state ? nlohmann::json(*r.emotional_state) : nlohmann::json(nullptr);
  p["extracted_entities"] = r.extracted_entities;
  p["half_life"] = r.half_life;
  p["importance"] = r.importance;
  p["metadata"] = r.metadata;
  p["namespace"] = ns;
  p["rid"] = r.rid;
  p["source"] = r.source;
  p["source_turn"] = source_turn ? nlohmann::json(*source_turn) : nlohmann::json(nullptr);
  p["text"] = r.text;
  p["type"] = r.memory_type;
  p["valence"] = r.valence;
  return p;
}

// Raises `counter` to at least `value`; never lowers it.
void raise_to(std::atomic<std::uint64_t>& counter, std::uint64_t value) {
  std::uint64_t current = counter.load();
  while (current < value && !counter.compare_exchange_weak(current, value)) {
  }
}

// Everything the savepoint writes, computed before the lock.
struct RidWrite {
  const RecordWithRidRequest* r = nullptr;
  std::string ns;
  double created_at = 0.0;
  std::string stored_text;
  std::string stored_metadata;
  Bytes stored_vector;
  std::optional<double> event_min;
  std::optional<double> event_max;
  std::optional<std::int64_t> source_turn;
  std::optional<std::string> session_id;
  Digest32 embedding_hash{};
  std::uint64_t generation = 0;
};

Result<bool> insert_row(db::Connection& conn, const RidWrite& c) {
  const RecordWithRidRequest& r = *c.r;
  MemoryRow row;
  row.if_absent = true;
  row.rid = r.rid;
  row.type = r.memory_type;
  row.text = c.stored_text;
  row.metadata = c.stored_metadata;
  row.embedding = c.stored_vector;
  row.created_at = c.created_at;
  row.importance = r.importance;
  row.half_life = r.half_life;
  row.valence = r.valence;
  row.namespace_ = c.ns;
  row.certainty = r.certainty;
  row.domain = r.domain;
  row.source = r.source;
  if (r.emotional_state) row.emotional_state = *r.emotional_state;
  row.created_at_unix_micros = r.created_at_unix_micros;
  row.embedding_model = r.embedding_model;
  row.embedding_generation = c.generation;
  row.event_time_min = c.event_min;
  row.event_time_max = c.event_max;
  row.source_turn = c.source_turn;
  return insert_memory_row(conn, row);
}

// What the savepoint did.
struct RidOutcome {
  bool inserted = false;         // the rid was new
  bool pending_written = false;  // and its entity names left a pending row
};

// The savepoint of a write under a caller's rid: the row (if the rid is new)
// with its session, debt and op-log rows. REQUIRES: the write connection.
Result<RidOutcome> write_rid_savepoint(KorvaneDB& db, db::Connection& conn, const RidWrite& c) {
  const RecordWithRidRequest& r = *c.r;
  RidOutcome out;
  KV_ASSIGN_OR_RETURN(SavepointGuard savepoint, SavepointGuard::open(conn.raw(), kSavepoint));
  KV_ASSIGN_OR_RETURN(MarkerSnapshot markers, marker_snapshot(conn));
  KV_ASSIGN_OR_RETURN(out.inserted, insert_row(conn, c));
  KV_TRY(marker_restore(conn, markers));
  if (out.inserted) {
    if (c.session_id) KV_TRY(WritePath::add_to_session(conn, r.rid, *c.session_id));
    if (r.admission == WriteAdmission::kOrigin) {
      KV_TRY(WritePath::bump_writes_since_think_on(conn, 1));
    }
    const nlohmann::json payload = record_with_rid_payload(r, c.ns, c.source_turn);
    OplogAppend row;
    row.op_type = kOpRecordWithRid;
    row.target_rid = r.rid;
    row.payload = &payload;
    row.embedding_hash = c.embedding_hash;
    row.applied_generation = c.generation;
    KV_TRY(db.log_op_in_tx(conn, row));
    if (!r.extracted_entities.empty()) {
      if (std::int64_t n = db.counters().pending_ops.load(); n >= kMaxPendingOps) {
        return pending_queue_full(n);
      }
      const nlohmann::json post = {{"extracted_entities", r.extracted_entities},
                                   {"namespace", c.ns},
                                   {"rid", r.rid},
                                   {"ts_secs", c.created_at},
                                   {"was_new_row", true}};
      KV_TRY(db.log_op_pending_in_tx(conn, kOpMaterializeRecordWithRidPost, r.rid, post));
      out.pending_written = true;
    }
  }
  KV_TRY(savepoint.release());
  return out;
}

}  // namespace

Status KorvaneDB::record_with_rid(const RecordWithRidRequest& request) {
  const RecordWithRidRequest& r = request;
  KV_SPAN(span, kInfo, kRecordTarget, "record_with_rid", {"importance", r.importance},
          {"valence", r.valence}, {"half_life", r.half_life}, {"certainty", r.certainty},
          {"domain", r.domain}, {"source", r.source},
          {"emotional_state", r.emotional_state.value_or("None")},
          {"created_at_unix_micros", static_cast<long long>(r.created_at_unix_micros)},
          {"admission", r.admission == WriteAdmission::kOrigin ? "origin" : "admitted"},
          {"rid", r.rid}, {"memory_type", r.memory_type}, {"namespace", r.namespace_},
          {"embedding_model", r.embedding_model});
  GateVerdict verdict = GateVerdict::kClean;
  if (r.admission == WriteAdmission::kOrigin) {
    KV_ASSIGN_OR_RETURN(verdict, gate_provenance(r.source, r.metadata));
  }
  RidWrite c;
  c.r = &r;
  c.ns = resolve_namespace(r.namespace_);
  if (r.embedding.size() != embedding_dim_) {
    return Error::embedding_dimension_mismatch(embedding_dim_, r.embedding.size());
  }
  KV_TRY(validate_embedding(kOp, r.embedding, embedding_dim_));
  KV_TRY(check_scalars(r));

  std::optional<SyncWriteGuard> router = write_router().try_enter_sync_writer();
  if (!router) return Error::record_with_rid_deferred_during_reembed(r.rid);
  std::shared_ptr<const SearchState> state = search_state();
  c.generation = state->generation;
  c.created_at = static_cast<double>(r.created_at_unix_micros) / kMicrosPerSecond;
  KV_ASSIGN_OR_RETURN(std::string metadata_json, WritePath::metadata_text(r.metadata));
  std::tie(c.event_min, c.event_max) = event_time_bounds(r.metadata);
  c.source_turn = extract_source_turn(r.metadata);
  KV_ASSIGN_OR_RETURN(c.stored_text, WritePath::stored_text(*this, r.text));
  KV_ASSIGN_OR_RETURN(c.stored_metadata, WritePath::stored_text(*this, metadata_json));
  KV_ASSIGN_OR_RETURN(c.stored_vector, WritePath::stored_vector(*this, r.embedding));
  c.session_id = WritePath::active_session(*this, c.ns);
  c.embedding_hash = embedding_hash(r.embedding);

  // A full delta is waited out with the write connection free, as for a
  // single record.
  const std::chrono::milliseconds room_wait = wait_for_room(*state->delta);
  ConnGuard locked = conn();
  std::uint64_t seq = 0;
  if (r.seq) {
    raise_to(counters_.delta_seq, *r.seq);
    seq = *r.seq;
  } else {
    seq = counters_.delta_seq.fetch_add(1) + 1;
  }
  KV_ASSIGN_OR_RETURN(bool appended,
                      append_when_room(*state->delta, r.rid, r.embedding, seq, false, room_wait));
  // No reservation when the delta already holds this rid at this seq (a
  // repeated call with a pinned seq): there is nothing of ours to publish.
  std::optional<ReservationGuard> reservation;
  if (appended) reservation.emplace(state, r.rid, seq, nullptr);
  KV_ASSIGN_OR_RETURN(RidOutcome outcome, write_rid_savepoint(*this, *locked, c));
  // The pending row is durable now; count it before the vector becomes
  // searchable, as the single write does.
  if (outcome.pending_written) counters_.pending_ops.fetch_add(1);

  if (reservation) {
    reservation->mark_committed();
    if (!reservation->complete()) {
      KV_LOG(kError, kRecordTarget,
             "reserved vector entry missing at publish — row is durable but unsearchable until "
             "the index is rebuilt from SQL",
             {"rid", r.rid}, {"seq", seq});
    }
  }
  bump_visible_seq(c.ns, seq);
  if (outcome.inserted) {
    scoring_cache_->insert(r.rid,
                           WritePath::scoring_row(as_prepared(r, c.ns, verdict), c.created_at,
                                                  std::nullopt));
    if (verdict == GateVerdict::kFlagged) counters_.provenance_flagged_since_boot.fetch_add(1);
  }
  return ok_status();
}

}  // namespace korvane
