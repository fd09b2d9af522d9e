// Applying a peer's "correct" entry. See engine/lifecycle/lifecycle.h.
//
// The receiver rewrites its row the way the origin did and keeps the values
// it replaced in its own ledger, under the origin's revision number. Applying
// the same entry twice must leave the row, the ledger and the audit table as
// after one application (a batch can be re-delivered after a crash between
// materializing and logging it): the ledger and `replication_apply_log` are
// written with INSERT OR IGNORE, and the row update is idempotent.
//
// The origin's vector is used as shipped when it was made by the model this
// store has active; otherwise the text is embedded here. Chunk vectors of a
// long text are always made here, with the local embedder window. Like a
// local text correction, the vectors are computed before any lock and must
// belong to the search state that is still published when the write starts;
// a state that moved meanwhile sends the whole attempt back to the start.
//
// No op-log row is written here: the replication materializer logs the
// received entry itself once this returns success.

#include <chrono>
#include <cmath>
#include <unordered_set>

#include "base/dates.h"
#include "base/encryption.h"
#include "base/log.h"
#include "base/validate.h"
#include "base/vector_bytes.h"
#include "embedder/embedder.h"
#include "engine/engine.h"
#include "engine/write/write_path.h"
#include "engine/index/indices.h"
#include "engine/lifecycle/lifecycle.h"
#include "engine/lifecycle/lifecycle_steps.h"
#include "engine/write/delta_admission.h"
#include "engine/write/reservation.h"
#include "engine/index/scoring_cache.h"
#include "engine/index/search_state.h"
#include "engine/sessions/source_turns.h"
#include "base/strict_columns.h"
#include "engine/write/write_router.h"
#include "base/id.h"
#include "base/unix_time.h"
#include "vector/chunk.h"
#include "vector/delta_index.h"

namespace korvane {
namespace {

using lifecycle::ChunkRow;
using lifecycle::CorrectionHold;
using lifecycle::duplicate_entry;
using lifecycle::Tx;

constexpr std::string_view kApplyOp = "apply_replicated_correct";
constexpr std::string_view kApplyChunkOp = "apply_replicated_correct#chunk";

constexpr std::string_view kInsertRevision =
    "INSERT OR IGNORE INTO record_revisions (revision_id, rid, revision_num, prior_text, "
    "prior_metadata, prior_importance, prior_valence, reason, applied_at, hlc, origin_actor, "
    "prior_embedding_model, prior_embedding_hash) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
constexpr std::string_view kInsertApplyLog =
    "INSERT OR IGNORE INTO replication_apply_log (rid, op_type, source_actor, applied_at) "
    "VALUES (?1, 'correct', ?2, ?3)";

// The vectors of one attempt, made before any lock.
struct AttemptVectors {
  std::optional<std::vector<float>> vector;
  std::vector<std::pair<std::uint32_t, std::vector<float>>> chunks;  // index from 1
};

// The shipped vector, opened on an encrypted store; absent when it cannot be
// opened (the text is then embedded here).
std::optional<std::vector<float>> shipped_vector(const KorvaneDB& db, const Bytes& bytes) {
  if (db.encryption() == nullptr) return deserialize_f32(bytes);
  Result<Bytes> opened = db.encryption()->decrypt_bytes(bytes);
  if (!opened.ok()) return std::nullopt;
  return deserialize_f32(*opened);
}

Result<std::vector<float>> embed_checked(const SearchState& state, std::string_view text,
                                         std::string_view op) {
  Result<std::vector<float>> v = state.embedder->embed(text);
  if (!v.ok()) return as_inference(std::move(v).error());
  KV_TRY(validate_embedding(op, *v, state.provenance.dim));
  return std::move(*v);
}

Result<AttemptVectors> attempt_vectors(KorvaneDB& db, const SearchState& state,
                                       const ReplicatedCorrection& p,
                                       const std::optional<Bytes>& embedding,
                                       const std::vector<float>* host_vector) {
  AttemptVectors out;
  if (!p.reembedded) return out;
  const bool same_model = p.embedding_model && state.embedder_name &&
                          *p.embedding_model == *state.embedder_name;
  if (same_model && embedding) out.vector = shipped_vector(db, *embedding);
  if (out.vector) {
    // A peer's vector is outside input: it must fit the index and be finite
    // before it goes anywhere near it.
    KV_TRY(validate_embedding(kApplyOp, *out.vector, state.provenance.dim));
  } else if (!state.embedder && host_vector != nullptr && p.new_text) {
    // The store's embedder lives in the host, which embedded the new text.
    KV_TRY(validate_embedding(kApplyOp, *host_vector, state.provenance.dim));
    out.vector = *host_vector;
  } else {
    if (!state.embedder || !p.new_text) return Error::no_embedder();
    KV_ASSIGN_OR_RETURN(out.vector, embed_checked(state, *p.new_text, kApplyOp));
  }
  if (!state.embedder || !p.new_text) return out;
  const auto ranges = db.chunk_plan(*p.new_text);
  if (!ranges) return out;
  std::uint32_t idx = 0;
  for (const chunk::ChunkRange& range : *ranges) {
    const std::string_view slice =
        std::string_view(*p.new_text).substr(range.start, range.end - range.start);
    KV_ASSIGN_OR_RETURN(std::vector<float> v, embed_checked(state, slice, kApplyChunkOp));
    out.chunks.emplace_back(++idx, std::move(v));
  }
  return out;
}

// The stored row as read under the lock.
struct StoredRow {
  std::string text;
  std::string metadata;
  double importance = 0.0;
  double valence = 0.0;
  std::optional<std::string> model;
  std::optional<Digest32> prior_hash;
};

// Digest of the stored vector; absent when there is none or it cannot be
// opened or decoded (the ledger then records no prior digest).
std::optional<Digest32> tolerant_prior_digest(const KorvaneDB& db, const db::Statement& row) {
  auto stored = opt_vector_blob_column(row, 4);
  if (!stored.ok() || !*stored) return std::nullopt;
  auto tier = db::strict_opt_text(row, 6);
  if (!tier.ok()) return std::nullopt;
  auto plain = unseal_vector_blob(**stored, db.encryption());
  if (!plain.ok()) return std::nullopt;
  auto floats = decode_vector_bytes(*plain, stored_vector_form_for_tier(*tier));
  if (!floats.ok()) return std::nullopt;
  return embedding_hash(*floats);
}

Result<std::optional<StoredRow>> read_active(const KorvaneDB& db, db::Connection& conn,
                                             std::string_view rid) {
  KV_ASSIGN_OR_RETURN(db::Statement read, conn.prepare_cached(lifecycle::kSelectActiveWithVector));
  KV_TRY(read.bind_text(1, rid));
  KV_ASSIGN_OR_RETURN(bool found, read.step());
  if (!found) return std::optional<StoredRow>();
  StoredRow row;
  KV_ASSIGN_OR_RETURN(row.text, db::strict_text(read, 0));
  KV_ASSIGN_OR_RETURN(row.metadata, db::strict_text(read, 1));
  KV_ASSIGN_OR_RETURN(row.importance, db::strict_f64(read, 2));
  KV_ASSIGN_OR_RETURN(row.valence, db::strict_f64(read, 3));
  KV_ASSIGN_OR_RETURN(row.model, db::strict_opt_text(read, 5));
  row.prior_hash = tolerant_prior_digest(db, read);
  return std::optional<StoredRow>(std::move(row));
}

// The new vectors, sealed and reserved in the delta before the transaction.
struct NewVectorRows {
  std::optional<Bytes> stored_vector;  // present when a new vector is applied
  std::vector<ChunkRow> chunk_rows;
};

// Everything the transaction writes: the columns, computed in it from the
// row it read, and the vectors.
struct ApplyValues : lifecycle::CorrectedColumns, NewVectorRows {};

// A peer's scalar, when it is a usable number; the stored value otherwise.
// A conforming origin never ships a non-finite one (it refuses them).
double carried_or(const std::optional<double>& carried, double stored) {
  return carried && std::isfinite(*carried) ? *carried : stored;
}

Result<ApplyValues> apply_values(const KorvaneDB& db, const ReplicatedCorrection& p,
                                 const nlohmann::json& payload, const StoredRow& row) {
  ApplyValues v;
  v.importance = carried_or(p.new_importance, row.importance);
  v.valence = carried_or(p.new_valence, row.valence);
  if (p.new_text) {
    KV_ASSIGN_OR_RETURN(v.sealed_text, lifecycle::seal_text(db, *p.new_text));
  } else {
    v.sealed_text = row.text;
  }
  KV_ASSIGN_OR_RETURN(std::string plain_metadata, lifecycle::open_text(db, row.metadata));
  nlohmann::json parsed = nlohmann::json::parse(plain_metadata, nullptr, false);
  if (parsed.is_discarded()) parsed = nlohmann::json::object();
  nlohmann::json merged = merge_metadata(parsed, p.metadata_merge);
  // As the origin stored it: a new text brings its own event dates, which
  // the payload does not carry.
  if (p.new_text) merged = metadata_with_text_dates(merged, p.metadata_merge, *p.new_text);
  KV_ASSIGN_OR_RETURN(std::string meta_text, lifecycle::metadata_text(merged));
  KV_ASSIGN_OR_RETURN(v.sealed_metadata, lifecycle::seal_text(db, meta_text));
  std::tie(v.event_min, v.event_max) = event_time_bounds(merged);
  KV_ASSIGN_OR_RETURN(CanonicalSourceTurn turn, decode_canonical_source_turn(payload));
  switch (turn.kind) {
    case CanonicalSourceTurn::Kind::kExplicitNull:
      break;
    case CanonicalSourceTurn::Kind::kTurn:
      v.source_turn = turn.turn;
      break;
    case CanonicalSourceTurn::Kind::kAbsent:
      v.source_turn = extract_source_turn(merged);
      break;
  }
  return v;
}

struct TxOutcome {
  std::vector<std::int64_t> old_chunks;
  std::vector<std::string> invalidated;
  double importance = 0.0;  // as written
  double valence = 0.0;
};


Status update_row(db::Connection& conn, const ReplicatedCorrection& p, const ApplyValues& v,
                  const SearchState& state) {
  if (!v.stored_vector) return lifecycle::update_corrected_row(conn, *p.rid, v, p.applied_at);
  const lifecycle::CorrectedVector vector{*v.stored_vector, state.embedder_name, state.generation};
  return lifecycle::update_corrected_row(conn, *p.rid, v, p.applied_at, &vector);
}

// Nothing (and nothing written) when the memory is no longer active.
Result<std::optional<TxOutcome>> apply_tx(KorvaneDB& db, db::Connection& conn,
                                          const ReplicatedCorrection& p,
                                          const nlohmann::json& payload,
                                          std::string_view origin_actor, NewVectorRows vectors,
                                          const SearchState& state, const CorrectionInTx& in_tx) {
  const std::string& rid = *p.rid;
  TxOutcome out;
  KV_ASSIGN_OR_RETURN(Tx tx, Tx::begin(conn));
  // The row is read in the transaction that rewrites it: the values kept
  // (text, metadata, scalars the entry does not carry) must be the ones
  // replaced, not ones another process has changed since.
  KV_ASSIGN_OR_RETURN(std::optional<StoredRow> stored, read_active(db, conn, rid));
  if (!stored) return std::optional<TxOutcome>();  // `tx` rolls back nothing
  const StoredRow& row = *stored;
  KV_ASSIGN_OR_RETURN(ApplyValues v, apply_values(db, p, payload, row));
  static_cast<NewVectorRows&>(v) = std::move(vectors);
  out.importance = v.importance;
  out.valence = v.valence;
  {
    KV_ASSIGN_OR_RETURN(db::Statement ins, conn.prepare_cached(kInsertRevision));
    KV_TRY(ins.bind_text(1, new_id()));
    KV_TRY(ins.bind_text(2, rid));
    KV_TRY(ins.bind_int64(3, p.revision_num));
    KV_TRY(ins.bind_text(4, row.text));
    KV_TRY(ins.bind_text(5, row.metadata));
    KV_TRY(ins.bind_double(6, row.importance));
    KV_TRY(ins.bind_double(7, row.valence));
    KV_ASSIGN_OR_RETURN(std::string reason, lifecycle::seal_text(db, p.reason));
    KV_TRY(ins.bind_text(8, reason));
    KV_TRY(ins.bind_double(9, p.applied_at));
    KV_TRY(ins.bind_blob(10, nullptr, 0));  // a replicated revision has no local stamp
    KV_TRY(ins.bind_text(11, origin_actor));
    KV_TRY(ins.bind_text(12, row.model));
    if (row.prior_hash) {
      KV_TRY(ins.bind_blob(13, row.prior_hash->data(), row.prior_hash->size()));
    } else {
      KV_TRY(ins.bind_null(13));
    }
    KV_TRY(ins.run());
  }
  KV_ASSIGN_OR_RETURN(MarkerSnapshot markers, marker_snapshot(conn));
  KV_TRY(update_row(conn, p, v, state));
  KV_TRY(marker_restore(conn, markers));
  if (p.reembedded) {
    KV_ASSIGN_OR_RETURN(out.old_chunks, lifecycle::take_chunk_indexes(conn, rid));
    KV_TRY(lifecycle::insert_chunk_rows(conn, rid, v.chunk_rows));
  }
  if (p.new_text) KV_TRY(db.drop_stale_memory_entity_links_in_tx(conn, rid, *p.new_text));
  {
    KV_ASSIGN_OR_RETURN(db::Statement log, conn.prepare_cached(kInsertApplyLog));
    KV_TRY(log.bind_text(1, rid));
    KV_TRY(log.bind_text(2, origin_actor));
    KV_TRY(log.bind_double(3, p.applied_at));
    KV_TRY(log.run());
  }
  KV_ASSIGN_OR_RETURN(out.invalidated, db.invalidate_synthesis_dependents_in_tx(conn, rid));
  if (in_tx) KV_TRY(in_tx(conn, rid));
  if (p.new_text) db.counters().entity_link_withdrawals.fetch_add(1);
  KV_TRY(tx.commit());
  return std::optional<TxOutcome>(std::move(out));
}

// Steps from the write connection on; the writer slot is held by the caller.
// False when there is no active memory to correct (nothing was written).
Result<bool> apply_locked(KorvaneDB& db, const ReplicatedCorrection& p, const nlohmann::json& payload,
                    std::string_view origin_actor, std::shared_ptr<const SearchState> state,
                    const AttemptVectors& vectors, const CorrectionInTx& in_tx) {
  const std::string& rid = *p.rid;
  // A new vector waits for room in the delta as a local correction does:
  // before the write connection is taken, and its appends under it only for
  // the rest of the bound.
  const std::chrono::milliseconds room_wait =
      vectors.vector ? wait_for_room(*state->delta) : kDeltaRoomWait;
  CorrectionHold hold(db);
  {
    // Unknown, forgotten or consolidated: nothing to correct, and no vector
    // to reserve. The transaction looks again.
    KV_ASSIGN_OR_RETURN(std::optional<StoredRow> row, read_active(db, hold.conn(), rid));
    if (!row) return false;
  }
  NewVectorRows v;
  std::optional<ReservationGuard> reservation;
  std::uint64_t seq = 0;
  if (vectors.vector) {
    KV_ASSIGN_OR_RETURN(v.stored_vector, lifecycle::seal_vector(db, *vectors.vector));
    seq = db.counters().delta_seq.fetch_add(1) + 1;
    KV_ASSIGN_OR_RETURN(bool appended, append_when_room(*state->delta, rid, *vectors.vector, seq,
                                                         false, room_wait));
    if (!appended) return Error::invalid_input(duplicate_entry("rid", seq, rid));
    reservation.emplace(state, rid, seq, nullptr);
    for (const auto& [idx, vector] : vectors.chunks) {
      KV_ASSIGN_OR_RETURN(Bytes stored, lifecycle::seal_vector(db, vector));
      ChunkRow chunk{idx, chunk::chunk_key(rid, idx), std::move(stored)};
      KV_ASSIGN_OR_RETURN(bool added,
                          append_when_room(*state->delta, chunk.key, vector, seq, false, room_wait));
      if (!added) return Error::invalid_input(duplicate_entry("chunk key", seq, chunk.key));
      reservation->add_chunk_key(chunk.key);
      v.chunk_rows.push_back(std::move(chunk));
    }
  }
  std::vector<std::int64_t> fresh_chunks;
  for (const ChunkRow& chunk : v.chunk_rows) fresh_chunks.push_back(chunk.idx);
  KV_ASSIGN_OR_RETURN(std::optional<TxOutcome> done,
                      apply_tx(db, hold.conn(), p, payload, origin_actor, std::move(v), *state,
                               in_tx));
  if (!done) return false;  // `reservation` withdraws the reserved vectors
  const TxOutcome& out = *done;

  if (reservation) {
    reservation->mark_committed();
    (void)reservation->complete();
    const std::unordered_set<std::int64_t> fresh(fresh_chunks.begin(), fresh_chunks.end());
    for (std::int64_t idx : out.old_chunks) {
      if (idx >= 0 && fresh.count(idx) == 0) {
        state->delta->tombstone(chunk::chunk_key(rid, static_cast<std::uint32_t>(idx)), seq);
      }
    }
  }
  lifecycle::update_cached_scalars(db, rid, out.importance, out.valence, std::nullopt);
  db.scoring_cache().invalidate_syntheses(out.invalidated);
  hold.release();
  return true;
}

Status apply_correct(KorvaneDB& db, const nlohmann::json& payload,
                     const std::optional<Bytes>& embedding, std::string_view origin_actor,
                     const std::vector<float>* host_vector, const CorrectionInTx& in_tx) {
  const ReplicatedCorrection p = parse_replicated_correction(payload, now_secs());
  if (!p.rid) return ok_status();
  // Local corrections number theirs one past the highest: after the largest
  // number every later correction of the memory would fail here.
  if (p.revision_num == lifecycle::kLastRevisionNum) {
    return Error::invalid_input("replicated correction of " + *p.rid + " carries revision_num " +
                                std::to_string(p.revision_num) +
                                ", which leaves no number for a later correction");
  }
  while (true) {
    std::shared_ptr<const SearchState> state = db.search_state();
    if (!state) return Error::no_embedder();
    KV_ASSIGN_OR_RETURN(AttemptVectors vectors,
                        attempt_vectors(db, *state, p, embedding, host_vector));

    std::optional<SyncWriteGuard> writer = db.write_router().try_enter_sync_writer();
    if (!writer) return Error::correction_deferred_during_reembed(*p.rid);
    std::shared_ptr<const SearchState> confirmed = db.search_state();
    if (confirmed->generation != state->generation ||
        confirmed->embedder_digest != state->embedder_digest) {
      continue;  // `writer` leaves the router; the vectors are made again
    }
    KV_ASSIGN_OR_RETURN(bool applied,
                        apply_locked(db, p, payload, origin_actor, std::move(confirmed), vectors,
                                     in_tx));
    if (!applied) return ok_status();
    Status resync = db.resync_memory_graph_links(*p.rid);
    if (!resync.ok()) {
      KV_LOG(kWarn, kLogLifecycle,
             "graph-index resync after replicated correction failed; stale links until reload",
             {"rid", *p.rid}, {"error", resync.error().message()});
    }
    return ok_status();
  }
}

}  // namespace

Status KorvaneDB::apply_replicated_correct(const nlohmann::json& payload,
                                           const std::optional<Bytes>& embedding,
                                           std::string_view origin_actor) {
  return apply_correct(*this, payload, embedding, origin_actor, nullptr, {});
}

Status apply_replicated_correct_with(KorvaneDB& db, const nlohmann::json& payload,
                                     const std::optional<Bytes>& embedding,
                                     std::string_view origin_actor,
                                     const std::vector<float>* host_vector,
                                     const CorrectionInTx& in_tx) {
  return apply_correct(db, payload, embedding, origin_actor, host_vector, in_tx);
}

}  // namespace korvane
