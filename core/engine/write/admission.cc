// Record admission: the checks every single-memory write passes before it
// touches shared state, and the routing through the write router. See
// engine/write/record.h for the whole write path.
//
// Order matters and is part of the contract: the vector (vector writes), the
// scalars, the provenance gate, the markup cut, event dates, the namespace
// default, the key checks, the digest, the probe. The first
// failing step ends the call with nothing written. Calibration is left to
// the writers, which read the namespace statistics under the same hold of
// the write connection as their transaction; the probe takes the connection
// alone and is repeated under the lock by the writers, so a claim committed
// in between is still answered as a replay.

#include <cmath>

#include "base/calibration.h"
#include "base/dates.h"
#include "base/encryption.h"
#include "base/log.h"
#include "base/provenance.h"
#include "base/sanitize.h"
#include "base/validate.h"
#include "base/vector_bytes.h"
#include "base/op_types.h"
#include "engine/write/idempotency.h"
#include "engine/index/search_state.h"
#include "engine/write/write_path.h"
#include "engine/write/write_router.h"

namespace korvane {
namespace {

}  // namespace

// Tests finiteness only, not range: an importance of 7.5 passes here, while NaN or an infinity is
// refused. The first bad field in table order is the one named in the error, so a request with
// both a NaN valence and a NaN half_life reports valence. The optional created_at is looked at
// last, and only when present.
Status WritePath::check_scalars(std::string_view op, const RecordRequest& request) {
  const std::pair<std::string_view, double> scalars[] = {
      {"importance", request.importance},
      {"valence", request.valence},
      {"certainty", request.certainty},
      {"half_life", request.half_life},
  };
  for (const auto& [field, value] : scalars) {
    if (!std::isfinite(value)) return Error::invalid_scalar(op, field, value);
  }
  if (request.created_at && !std::isfinite(*request.created_at)) {
    return Error::invalid_scalar(op, "created_at", *request.created_at);
  }
  return ok_status();
}

// Builds the normalized form that the digest, the probe and the writers all work from. It has no
// failure path, so callers run the fallible checks before it. The embedding is taken by value and
// moved on, which spares a copy when the caller hands over its own vector.
PreparedWrite WritePath::prepare(const RecordRequest& request, GateVerdict verdict,
                                 std::vector<float> embedding) {
  PreparedWrite w;
  w.text = sanitize_tool_call_artifacts(request.text);
  // Reads the already cleaned w.text, not request.text, so markup that was cut cannot contribute
  // an event date. This line must stay below the sanitizing one.
  w.metadata = merge_event_dates(request.metadata, w.text);
  w.namespace_ = resolve_namespace(request.namespace_);
  w.importance = request.importance;
  // digest_of reads this copy, so the digest covers the importance the caller sent, whatever a
  // later step does to w.importance.
  w.raw_importance = request.importance;
  w.memory_type = request.memory_type;
  w.valence = request.valence;
  w.half_life = request.half_life;
  w.certainty = request.certainty;
  w.created_at = request.created_at;
  w.domain = request.domain;
  w.source = request.source;
  w.emotional_state = request.emotional_state;
  w.verdict = verdict;
  w.embedding = std::move(embedding);
  w.in_tx = request.in_tx;
  return w;
}

// Digests the prepared write instead of the raw request, so two requests that differ only in
// markup removed by the cut yield the same digest. The gate verdict and in_tx are left out, hence
// they never tell two payloads apart. The input borrows the metadata and vector from w, which must
// outlive the call.
Digest32 WritePath::digest_of(const PreparedWrite& w, PayloadKind kind) {
  PayloadDigestInput digest_input;
  digest_input.kind = kind;
  digest_input.namespace_ = w.namespace_;
  digest_input.text = w.text;
  digest_input.memory_type = w.memory_type;
  digest_input.importance = w.raw_importance;
  digest_input.valence = w.valence;
  digest_input.half_life = w.half_life;
  digest_input.certainty = w.certainty;
  digest_input.domain = w.domain;
  digest_input.source = w.source;
  if (w.emotional_state) digest_input.emotional_state = *w.emotional_state;
  digest_input.metadata = &w.metadata;
  // The vector counts only when the caller supplied it; for another kind, two writes with equal
  // fields but different vectors share a digest.
  if (kind == PayloadKind::kCallerVector) digest_input.embedding = std::span<const float>(w.embedding);
  digest_input.created_at = w.created_at;
  return payload_digest(digest_input);
}

// Without an idempotency key this ends right after prepare: no digest is computed, no connection
// is taken and replay stays empty. With a key, a filled replay means the claim was already
// committed and the caller should return it instead of writing.
Result<Admitted> WritePath::admit(KorvaneDB& db, const RecordRequest& request,
                                  GateVerdict verdict, PayloadKind kind,
                                  std::vector<float> embedding) {
  Admitted out;
  out.write = prepare(request, verdict, std::move(embedding));
  PreparedWrite& w = out.write;
  if (!request.idempotency_key) return out;

  const std::string& key = *request.idempotency_key;
  KV_TRY(validate_idempotency_key(key));
  // Must follow prepare, since the digest is taken over the normalized fields. The intent stays in
  // the write so that the key and digest reach the writer with it.
  w.idempotency = IdempotencyIntent{key, digest_of(w, kind)};

  // Taken only after validation and hashing, so neither runs while the connection is held; it is
  // released on return.
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(out.replay, probe_committed_claim(*guard, db.actor_id(), w.namespace_, key,
                                                        w.idempotency->digest));
  return out;
}

// Entry is tried, and an empty guard selects the fallback: the queue if the caller allows it,
// otherwise a deferral error with nothing written. On success the guard is moved into the writer,
// which then owns the entry, and the search state is fetched only once the guard is held.
Result<std::string> WritePath::route(KorvaneDB& db, PreparedWrite write, bool allow_queue) {
  std::optional<SyncWriteGuard> guard = db.write_router().try_enter_sync_writer();
  if (guard) {
    return db.record_under_guard_and_state(db.search_state(), std::move(*guard),
                                           std::move(write));
  }
  if (allow_queue) return db.record_queued(std::move(write));
  return Error::consolidation_deferred_during_reembed();
}

// Off skips the check altogether. For an inconsistent write, enforce returns the violation as an
// error, while warn logs it and lets the write continue as kFlagged, a verdict that prepare stores
// in the write.
Result<GateVerdict> KorvaneDB::gate_provenance(std::string_view source,
                                               const nlohmann::json& metadata) {
  const GateMode mode = provenance_gate_mode();
  if (mode == GateMode::kOff) return GateVerdict::kClean;
  Status violation = provenance_violation(source, metadata);
  if (violation.ok()) return GateVerdict::kClean;
  if (mode == GateMode::kEnforce) return std::move(violation).error();
  KV_LOG(kWarn, kEngineTarget, "provenance gate (warn): flagged an inconsistent write",
         {"reason", violation.error().message()});
  return GateVerdict::kFlagged;
}

Result<std::string> KorvaneDB::record(const RecordRequest& request) {
  KV_SPAN(span, kInfo, kRecordTarget, "record", {"memory_type", request.memory_type},
          {"namespace", request.namespace_}, {"importance", request.importance},
          {"source", request.source});
  // The request is const, so the key and created_at are cleared on a copy. Without a key admit
  // never probes, so repeating an identical call is not answered as a replay.
  RecordRequest plain = request;
  plain.idempotency_key.reset();
  plain.created_at.reset();
  return record_with_idempotency_routed(plain, /*allow_queue=*/true, std::nullopt);
}

Result<std::string> KorvaneDB::record_with_idempotency(const RecordRequest& request) {
  KV_SPAN(span, kInfo, kRecordTarget, "record_with_idempotency",
          {"memory_type", request.memory_type}, {"namespace", request.namespace_},
          {"importance", request.importance}, {"source", request.source},
          {"has_idempotency_key", request.idempotency_key.has_value()});
  return record_with_idempotency_routed(request, /*allow_queue=*/true, std::nullopt);
}

Result<std::string> KorvaneDB::record_with_idempotency_routed(
    const RecordRequest& request, bool allow_queue,
    const std::optional<SynthesisAdmission>& synthesis) {
  KV_TRY(validate_embedding(kOpRecord, request.embedding, embedding_dim_));
  KV_TRY(WritePath::check_scalars(kOpRecord, request));
  KV_ASSIGN_OR_RETURN(GateVerdict verdict, gate_provenance(request.source, request.metadata));
  KV_ASSIGN_OR_RETURN(Admitted admitted,
                      WritePath::admit(*this, request, verdict, PayloadKind::kCallerVector,
                                       request.embedding));
  // Returning before route means a replay neither enters the router nor lands in the queue.
  if (admitted.replay) return std::move(*admitted.replay);
  // Attached after admit, so the synthesis data is not part of the digest.
  admitted.write.synthesis = synthesis;
  return WritePath::route(*this, std::move(admitted.write), allow_queue);
}

// ------------------------------------------------------------ stored forms

std::optional<std::string> WritePath::active_session(KorvaneDB& db, std::string_view ns) {
  // Readers share the lock, and the session is copied out while it is held, so the result stays
  // valid after a later change to the map, though it may then be out of date.
  std::shared_lock lock(db.active_sessions_mu_);
  auto it = db.active_sessions_.find(std::string(ns));
  if (it == db.active_sessions_.end()) return std::nullopt;
  return it->second;
}

// Any other kind is rewrapped with its message alone; the original kind is lost to the caller.
Error as_inference(Error e) {
  if (e.kind() == ErrorKind::kInference) return e;
  return Error::inference(e.message());
}

// The counter is kept as text, hence the casts: with "4" stored and n = 3 the row becomes "7", and
// with no row yet it starts at n. Doing the addition inside one upsert leaves no gap between read
// and write, and it joins whatever transaction is open on conn.
Status WritePath::bump_writes_since_think_on(db::Connection& conn, std::int64_t n) {
  KV_ASSIGN_OR_RETURN(
      db::Statement stmt,
      conn.prepare_cached("INSERT INTO meta (key, value) VALUES ('writes_since_think', CAST(?1 AS "
                          "TEXT)) ON CONFLICT(key) DO UPDATE SET value = CAST(CAST(value AS "
                          "INTEGER) + ?1 AS TEXT)"));
  KV_TRY(stmt.bind_int64(1, n));
  return stmt.run();
}

Result<std::string> WritePath::stored_text(const KorvaneDB& db, std::string_view text) {
  if (db.encryption_ == nullptr) return std::string(text);
  return db.encryption_->encrypt_string(text);
}

// Inverse of stored_text. Code comparing a stored text with plain text has to go through here
// first, as the rechunk backfill does.
Result<std::string> WritePath::opened_text(const KorvaneDB& db, std::string_view stored) {
  if (db.encryption_ == nullptr) return std::string(stored);
  return db.encryption_->decrypt_string(stored);
}

// Serialization comes first, so encryption covers the raw float bytes; chunk vectors are stored in
// this same form.
Result<Bytes> WritePath::stored_vector(const KorvaneDB& db, std::span<const float> vector) {
  Bytes bytes = serialize_f32(vector);
  if (db.encryption_ == nullptr) return bytes;
  return db.encryption_->encrypt_bytes(bytes);
}

}  // namespace korvane
