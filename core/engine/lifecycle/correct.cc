// Local corrections: the scalar path (metadata, importance, valence, or a
// text equal to the stored one), the path that re-embeds a changed text, and
// the entity-link upkeep that follows a text change. See engine/lifecycle/lifecycle.h.
//
// A correction of the text is the expensive one: the new vector (and the
// chunk vectors of a long text) must be computed, which takes no lock at all.
// The write then has to make sure the vector still belongs to the embedding
// space that is live when it is written: it enters the write router, reloads
// the published search state and compares its generation and embedder digest
// with the ones the embedding was made under. An engine-made vector is simply
// made again when they moved; a host-made vector cannot be remade here, so
// the correction is refused and the host retries.
//
// Vectors are reserved unpublished in the delta index before the transaction
// and published right after the commit, while the write connection is still
// held and before `correction_epoch` is even again, so a recall either sees
// the old row with the old vector or the new row with the new vector.

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "base/dates.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/log_targets.h"
#include "base/provenance.h"
#include "base/sanitize.h"
#include "base/unicode_text.h"
#include "base/validate.h"
#include "embedder/embedder.h"
#include "engine/engine.h"
#include "engine/write/delta_admission.h"
#include "engine/write/write_path.h"
#include "engine/index/indices.h"
#include "engine/lifecycle/lifecycle.h"
#include "engine/lifecycle/lifecycle_steps.h"
#include "engine/oplog/oplog.h"
#include "engine/write/reservation.h"
#include "engine/index/scoring_cache.h"
#include "engine/index/search_state.h"
#include "engine/sessions/source_turns.h"
#include "base/strict_columns.h"
#include "engine/write/write_router.h"
#include "base/id.h"
#include "knowledge/entity_text.h"
#include "knowledge/graph_index.h"
#include "base/unix_time.h"
#include "base/op_types.h"
#include "vector/chunk.h"
#include "vector/delta_index.h"

namespace korvane {
namespace {

using lifecycle::ChunkRow;
using lifecycle::CorrectionHold;
using lifecycle::duplicate_entry;
using lifecycle::Tx;

// Passed to validate_embedding for chunk vectors, so a bad chunk is reported apart from a bad
// whole-text vector, which goes under kOpCorrect.
constexpr std::string_view kCorrectChunkOp = "correct#chunk";

constexpr std::string_view kReasonRequired =
    "correct: `reason` is required and must be non-empty; the audit trail is load-bearing";
constexpr std::string_view kNoChange =
    "correct: at least one of `new_text` / `metadata_merge` / `new_importance` / `new_valence` "
    "must be supplied; a correction with no changes is a no-op";

// step_active_row reads by position: text 0, metadata 1, importance 2, valence 3. A select handed
// to it has to keep these four first, in this order.
constexpr std::string_view kSelectActiveScalar =
    "SELECT text, metadata, importance, valence FROM memories "
    "WHERE rid = ?1 AND consolidation_status = 'active'";
// Parameters ?1 to ?11 are bound by number in bind_revision, which serves this insert and the full
// one. Reordering the columns in one statement means changing the other and the binder too.
constexpr std::string_view kInsertScalarRevision =
    "INSERT INTO record_revisions (revision_id, rid, revision_num, prior_text, prior_metadata, "
    "prior_importance, prior_valence, reason, applied_at, hlc, origin_actor) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
constexpr std::string_view kInsertFullRevision =
    "INSERT INTO record_revisions (revision_id, rid, revision_num, prior_text, prior_metadata, "
    "prior_importance, prior_valence, reason, applied_at, hlc, origin_actor, "
    "prior_embedding_model, prior_embedding_hash) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
// Only 'verified' rows change, so a synthesis already invalidated by an earlier correction is not
// returned again. The dependency rows are looked up in the corrected memory's own namespace.
constexpr std::string_view kInvalidateDependents =
    "UPDATE memories SET synthesis_state = 'invalidated' WHERE synthesis_state = 'verified' AND "
    "rid IN ( SELECT synthesis_rid FROM synthesis_dependencies WHERE namespace = (SELECT "
    "namespace FROM memories WHERE rid = ?1) AND source_rid = ?1 ) RETURNING rid";
constexpr std::string_view kEntityNamesOf =
    "SELECT entity_name FROM memory_entities WHERE memory_rid = ?1";

// The caller's arguments, the reason already trimmed.
struct CorrectionArgs {
  std::string rid;
  // An empty string still counts as supplied; only nullopt means "leave the text alone".
  std::optional<std::string> new_text;
  std::optional<nlohmann::json> merge;
  // When absent, the value stored in the row is written back (see row_values), so a correction of
  // the metadata alone keeps both scores.
  std::optional<double> importance;
  std::optional<double> valence;
  std::string reason;
};

// For a row that passed the point read in correct_impl but was no longer active once the
// transaction looked again.
std::string no_longer_active(std::string_view rid) {
  return "memory " + std::string(rid) + " is no longer active (forgotten during correction)";
}

// The columns of the active row that a revision keeps as its prior values,
// as stored (sealed).
struct PriorRow {
  // Goes into the revision row exactly as read. Sealing it a second time would leave a revision
  // that one opening could not turn back into the text.
  std::string text;
  std::string metadata;
  double importance = 0.0;
  double valence = 0.0;
};

// Binds `rid` to `read`, one of the active-row selects, and steps to the row;
// not-found when the row stopped being active since the point read.
Result<PriorRow> step_active_row(db::Statement& read, std::string_view rid) {
  // On success the statement is left standing on the row, so reembed_tx can still read the vector,
  // model and tier in columns 4 to 6 before it resets the statement.
  KV_TRY(read.bind_text(1, rid));
  KV_ASSIGN_OR_RETURN(bool found, read.step());
  if (!found) return Error::not_found(no_longer_active(rid));
  PriorRow prior;
  KV_ASSIGN_OR_RETURN(prior.text, db::strict_text(read, 0));
  KV_ASSIGN_OR_RETURN(prior.metadata, db::strict_text(read, 1));
  KV_ASSIGN_OR_RETURN(prior.importance, db::strict_f64(read, 2));
  KV_ASSIGN_OR_RETURN(prior.valence, db::strict_f64(read, 3));
  return prior;
}

// Binds the eleven columns every revision row has; a revision that also
// replaces the vector binds the prior vector's columns after them.
Status bind_revision(db::Statement& ins, const KorvaneDB& db, const CorrectionArgs& a,
                     const std::string& revision_id, std::int64_t revision_num,
                     const PriorRow& prior, double now, const Hlc& hlc) {
  const HlcBytes stamp = hlc.encode();
  KV_TRY(ins.bind_text(1, revision_id));
  KV_TRY(ins.bind_text(2, a.rid));
  KV_TRY(ins.bind_int64(3, revision_num));
  KV_TRY(ins.bind_text(4, prior.text));
  KV_TRY(ins.bind_text(5, prior.metadata));
  KV_TRY(ins.bind_double(6, prior.importance));
  KV_TRY(ins.bind_double(7, prior.valence));
  // A reason often quotes the text it corrects: sealed like the text.
  KV_ASSIGN_OR_RETURN(std::string reason, lifecycle::seal_text(db, a.reason));
  KV_TRY(ins.bind_text(8, reason));
  KV_TRY(ins.bind_double(9, now));
  KV_TRY(ins.bind_blob(10, stamp.data(), stamp.size()));
  return ins.bind_text(11, db.actor_id());
}

// The names of the entities linked to memory `rid`.
Result<std::vector<std::string>> entity_names_of(db::Connection& conn, std::string_view rid) {
  // The names are collected in full before returning, so drop_stale_memory_entity_links_in_tx can
  // delete from the same table without a select still stepping over it.
  std::vector<std::string> names;
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare_cached(kEntityNamesOf));
  KV_TRY(stmt.bind_text(1, rid));
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return names;
    names.push_back(stmt.column_text(0));
  }
}

// Metadata text parsed, JSON null when it is not JSON.
nlohmann::json parse_or_null(std::string_view text) {
  // With exceptions off, the parser hands back a discarded value instead of throwing. Turning that
  // into null lets a row with unreadable metadata still be corrected.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return nlohmann::json();
  return parsed;
}

// The nine keys every local correction writes.
nlohmann::json base_payload(const CorrectionArgs& a, std::int64_t revision_num, double applied_at,
                            const std::optional<std::int64_t>& source_turn) {
  // An argument that was not given becomes JSON null, not a missing key, so each local correction
  // has the same nine keys. `revision_num` and `applied_at` are the values the revision row holds.
  nlohmann::json p = nlohmann::json::object();
  p["rid"] = a.rid;
  p["revision_num"] = revision_num;
  p["new_text"] = lifecycle::text_or_null(a.new_text);
  p["metadata_merge"] = a.merge ? *a.merge : nlohmann::json();
  p["new_importance"] = lifecycle::finite_or_null(a.importance);
  p["new_valence"] = lifecycle::finite_or_null(a.valence);
  p["reason"] = a.reason;
  p["applied_at"] = applied_at;
  p["source_turn"] = source_turn ? nlohmann::json(*source_turn) : nlohmann::json();
  return p;
}

// The memory columns a correction writes besides the vector, and the
// provenance gate's verdict on the new metadata.
struct RowValues : lifecycle::CorrectedColumns {
  // A flagged verdict does not stop the write; it is counted after the commit. Only an error from
  // the gate ends the correction.
  GateVerdict verdict = GateVerdict::kClean;
};

// Gate, seal and derive the columns of `metadata` for a row whose new text
// is `text`.
Result<RowValues> row_values(KorvaneDB& db, const CorrectionArgs& a, std::string_view source,
                             std::string_view text, const nlohmann::json& metadata,
                             double stored_importance, double stored_valence) {
  RowValues v;
  // The gate sees the merged metadata, not just the caller's patch, so keys that were already
  // stored are judged again. It runs first, so a refusal comes before any sealing.
  KV_ASSIGN_OR_RETURN(v.verdict, db.gate_provenance(source, metadata));
  KV_ASSIGN_OR_RETURN(v.sealed_text, lifecycle::seal_text(db, text));
  KV_ASSIGN_OR_RETURN(std::string meta_text, lifecycle::metadata_text(metadata));
  KV_ASSIGN_OR_RETURN(v.sealed_metadata, lifecycle::seal_text(db, meta_text));
  // With 0.4 stored, a supplied 0.9 gives 0.9 and an absent argument gives 0.4.
  v.importance = a.importance.value_or(stored_importance);
  v.valence = a.valence.value_or(stored_valence);
  // Derived from the whole merged metadata, so the event and source-turn columns cannot disagree
  // with the metadata written beside them.
  std::tie(v.event_min, v.event_max) = event_time_bounds(metadata);
  v.source_turn = extract_source_turn(metadata);
  return v;
}

// Declared ahead of its definition because correct_impl hands over to it in two places: when the
// text plainly differs, and when the scalar transaction finds that the stored text has moved.
Result<CorrectionResult> correct_with_reembed(KorvaneDB& db, const CorrectionArgs& a,
                                              const Memory& memory,
                                              const std::optional<CallerEmbedding>& caller);

// ------------------------------------------------------------ scalar path

// What the scalar transaction decided.
struct ScalarOutcome {
  // When set, nothing was written and the other fields still hold their defaults.
  bool text_moved = false;  // the stored text changed since the point read
  std::int64_t revision_num = 0;
  double importance = 0.0;
  double valence = 0.0;
  GateVerdict verdict = GateVerdict::kClean;
  std::vector<std::string> invalidated;
};

// Reads the row, then writes the revision, the new columns, the log entry and the invalidations in
// one transaction. It touches no in-memory cache; what the caches need is returned in the outcome,
// for correct_impl to apply once the commit has succeeded.
Result<ScalarOutcome> scalar_tx(KorvaneDB& db, db::Connection& conn, const CorrectionArgs& a,
                                const Memory& memory, double now,
                                const std::string& revision_id) {
  ScalarOutcome out;
  // Each early return below leaves `tx` uncommitted, so the revision, the row, the log entry and
  // the invalidated syntheses land together or not at all.
  KV_ASSIGN_OR_RETURN(Tx tx, Tx::begin(conn));
  KV_ASSIGN_OR_RETURN(const Hlc hlc, db.tick_hlc_on(conn));
  KV_ASSIGN_OR_RETURN(db::Statement read, conn.prepare_cached(kSelectActiveScalar));
  KV_ASSIGN_OR_RETURN(PriorRow prior, step_active_row(read, a.rid));
  // Ends the select before the row it stands on is updated and before the cached statement is used
  // again.
  read.reset();

  // The text is compared again here because the point read happened before the write connection
  // was held. Say the memory read "A" and the caller sent "A", but another writer has since stored
  // "B": the stored vector now belongs to "B", so writing "A" needs a new one and the outcome
  // reports text_moved.
  KV_ASSIGN_OR_RETURN(std::string plain_text, lifecycle::open_text(db, prior.text));
  std::string text = std::move(plain_text);
  if (a.new_text) {
    if (text != *a.new_text) {
      out.text_moved = true;
      return out;  // `tx` rolls back
    }
    text = sanitize_tool_call_artifacts(*a.new_text);
  }
  KV_ASSIGN_OR_RETURN(std::string plain_metadata, lifecycle::open_text(db, prior.metadata));
  // Merges into the metadata read inside this transaction, not into the copy from the point read,
  // so keys another writer merged in between are kept.
  const nlohmann::json metadata = merge_metadata(parse_or_null(plain_metadata), a.merge);
  KV_ASSIGN_OR_RETURN(RowValues v, row_values(db, a, memory.source, text, metadata,
                                              prior.importance, prior.valence));
  // The number is chosen and used in the same transaction, so a rollback leaves no gap and no
  // revision without its row change.
  KV_ASSIGN_OR_RETURN(out.revision_num, lifecycle::next_revision_num(conn, a.rid));
  {
    KV_ASSIGN_OR_RETURN(db::Statement ins, conn.prepare_cached(kInsertScalarRevision));
    KV_TRY(bind_revision(ins, db, a, revision_id, out.revision_num, prior, now, hlc));
    KV_TRY(ins.run());
  }
  // The snapshot and the restore bracket the row update: markers the update disturbs are put back
  // before the commit. The snapshot is useless if taken after the update, and so is a restore made
  // before it.
  KV_ASSIGN_OR_RETURN(MarkerSnapshot markers, marker_snapshot(conn));
  KV_TRY(lifecycle::update_corrected_row(conn, a.rid, v, now));
  KV_TRY(marker_restore(conn, markers));
  const std::shared_ptr<const SearchState> state = db.search_state();
  // A scalar correction needs no embedder, so having no published search state is fine here and is
  // logged as generation 0.
  const std::uint64_t generation = state ? state->generation : 0;
  const nlohmann::json payload = base_payload(a, out.revision_num, now, v.source_turn);
  // The vector is unchanged on this path, so the log entry carries neither a digest nor vector
  // bytes.
  KV_TRY(db.insert_correct_op_in_tx(conn, a.rid, payload, std::nullopt, std::nullopt, generation));
  KV_TRY(WritePath::bump_writes_since_think_on(conn, 1));
  KV_ASSIGN_OR_RETURN(out.invalidated, db.invalidate_synthesis_dependents_in_tx(conn, a.rid));
  KV_TRY(tx.commit());
  out.importance = v.importance;
  out.valence = v.valence;
  out.verdict = v.verdict;
  return out;
}

// Shared body of both public entry points. It refuses bad arguments before any read, takes an
// unlocked look at the row, and uses that to pick the path. Equal text, or none, goes to
// scalar_tx; a different text goes to correct_with_reembed.
Result<CorrectionResult> correct_impl(KorvaneDB& db, std::string_view rid,
                                      const std::optional<std::string>& new_text,
                                      const std::optional<nlohmann::json>& merge,
                                      std::optional<double> new_importance,
                                      std::optional<double> new_valence, std::string_view reason,
                                      const std::optional<CallerEmbedding>& caller) {
  // Trimming comes before the check, so a reason of nothing but spaces becomes empty and is
  // refused like a missing one.
  CorrectionArgs a{std::string(rid), new_text, merge, new_importance, new_valence,
                   std::string(trim_unicode(reason))};
  if (a.reason.empty()) return Error::invalid_input(kReasonRequired);
  if (!a.new_text && !a.merge && !a.importance && !a.valence) return Error::invalid_input(kNoChange);
  // The scoring cache ranks by these values, so they must be numbers.
  if (a.importance && !std::isfinite(*a.importance)) {
    return Error::invalid_scalar(kOpCorrect, "new_importance", *a.importance);
  }
  if (a.valence && !std::isfinite(*a.valence)) {
    return Error::invalid_scalar(kOpCorrect, "new_valence", *a.valence);
  }
  KV_ASSIGN_OR_RETURN(std::optional<Memory> memory, db.get_untracked(a.rid));
  if (!memory) return Error::not_found("memory: " + a.rid);
  // `caller` matters only on this route. A host vector sent along with an unchanged text is not
  // written, since the stored vector already fits.
  if (a.new_text && *a.new_text != memory->text) return correct_with_reembed(db, a, *memory, caller);

  const double now = now_secs();
  const std::string revision_id = new_id();
  // The timestamp and the revision id are made beforehand, so the hold covers only the transaction
  // and the cache updates that must match it.
  CorrectionHold hold(db);
  KV_ASSIGN_OR_RETURN(ScalarOutcome out,
                      scalar_tx(db, hold.conn(), a, *memory, now, revision_id));
  if (out.text_moved) {
    // Has to be let go first: embedding would otherwise run with the write connection held, and
    // reembed_write builds a CorrectionHold of its own.
    hold.release();
    return correct_with_reembed(db, a, *memory, caller);
  }
  if (out.verdict == GateVerdict::kFlagged) db.counters().provenance_flagged_since_boot.fetch_add(1);
  // Done after the commit but still under the hold. A failed transaction returns earlier and
  // leaves the cache agreeing with the unchanged row.
  lifecycle::update_cached_scalars(db, a.rid, out.importance, out.valence, now);
  db.scoring_cache().invalidate_syntheses(out.invalidated);
  hold.release();
  // Reached only when the correction went through; a refused one is not noted as a use.
  db.note_caller_used(a.rid);
  // The same rid is given twice because the row is corrected in place and keeps its id.
  return CorrectionResult{a.rid, a.rid, false, out.revision_num};
}

// ------------------------------------------------------------ re-embedding path

// The vectors of the new text, made before any lock.
struct NewVectors {
  std::vector<float> vector;
  // Kept in the same order as ReembedPlan::chunk_rows; reembed_write pairs the two by position.
  std::vector<std::pair<std::uint32_t, std::vector<float>>> chunks;  // index from 1
};

// Everything is made and checked against the one `state` passed in. That lets correct_with_reembed
// decide by comparing this state with the live one whether the vectors may still be written.
Result<NewVectors> embed_new_text(KorvaneDB& db, const SearchState& state, const CorrectionArgs& a,
                                  const std::optional<CallerEmbedding>& caller) {
  NewVectors out;
  const std::string& text = *a.new_text;
  if (caller) {
    // A vector made under generation 4 is refused when the state is at 5. The dimension check
    // below could not catch this, since two embedding spaces may have the same dimension.
    if (caller->generation != state.generation) {
      return Error::correction_deferred_during_reembed(a.rid);
    }
    out.vector = caller->vector;
  } else {
    if (!state.embedder) return Error::no_embedder();
    Result<std::vector<float>> embedded = state.embedder->embed(text);
    if (!embedded.ok()) return as_inference(std::move(embedded).error());
    out.vector = std::move(*embedded);
  }
  const std::size_t dim = state.provenance.dim;
  // Covers both origins, the host's vector as well as the engine's.
  KV_TRY(validate_embedding(kOpCorrect, out.vector, dim));
  // A host supplies one vector for the whole text, so no chunks are made. Returning here also
  // keeps the loop below from using `state.embedder`, which was checked for null only on the other
  // branch.
  if (caller) return out;
  const auto ranges = db.chunk_plan(text);
  if (!ranges) return out;
  std::uint32_t idx = 0;
  for (const chunk::ChunkRange& range : *ranges) {
    Result<std::vector<float>> embedded =
        state.embedder->embed(std::string_view(text).substr(range.start, range.end - range.start));
    if (!embedded.ok()) return as_inference(std::move(embedded).error());
    KV_TRY(validate_embedding(kCorrectChunkOp, *embedded, dim));
    out.chunks.emplace_back(++idx, std::move(*embedded));
  }
  return out;
}

// What the re-embedding transaction produced.
struct ReembedOutcome {
  std::int64_t revision_num = 0;
  // Indexes of the chunk rows the memory had before. Those that get no replacement must be
  // tombstoned in the delta index after the commit.
  std::vector<std::int64_t> old_chunks;
  std::vector<std::string> invalidated;
  GateVerdict verdict = GateVerdict::kClean;
};

// Everything the transaction writes that was made before the lock.
struct ReembedPlan {
  // One time for the revision, the row, the log payload and the scoring cache, so the four agree.
  double now = 0.0;
  std::string revision_id;
  // The sealed bytes, written to the row and to the log entry alike.
  Bytes stored_vector;
  std::vector<ChunkRow> chunk_rows;
  // Taken from the plain floats, not from the sealed bytes in `stored_vector`.
  Digest32 hash{};
  std::optional<std::string> model;
  std::uint64_t generation = 0;
};

// The prior vector's digest: opened, decoded by the row's tier, hashed.
Result<std::optional<Digest32>> prior_digest(const KorvaneDB& db, const db::Statement& row) {
  // Needs `row` to be still on the row from step_active_row. A memory without a stored vector
  // gives nullopt, and the revision then records NULL. Hashing the decoded floats uses the same
  // function as the new vector's digest, so how the bytes were sealed plays no part.
  KV_ASSIGN_OR_RETURN(std::optional<ByteView> stored, opt_vector_blob_column(row, 4));
  if (!stored) return std::optional<Digest32>();
  KV_ASSIGN_OR_RETURN(std::optional<std::string> tier, db::strict_opt_text(row, 6));
  KV_ASSIGN_OR_RETURN(Bytes plain, unseal_vector_blob(*stored, db.encryption()));
  KV_ASSIGN_OR_RETURN(std::vector<float> floats,
                      decode_vector_bytes(plain, stored_vector_form_for_tier(tier)));
  return std::optional<Digest32>(embedding_hash(floats));
}

// Follows the order of scalar_tx and adds the vector, the chunk rows and the entity links. The
// text is not compared again: the new text and its vector replace whatever the row holds by now,
// and the revision keeps the values read in this transaction as the prior ones.
Result<ReembedOutcome> reembed_tx(KorvaneDB& db, db::Connection& conn, const CorrectionArgs& a,
                                  const Memory& memory, const ReembedPlan& plan) {
  ReembedOutcome out;
  const std::string& text = *a.new_text;
  KV_ASSIGN_OR_RETURN(Tx tx, Tx::begin(conn));
  KV_ASSIGN_OR_RETURN(const Hlc hlc, db.tick_hlc_on(conn));
  KV_ASSIGN_OR_RETURN(db::Statement read, conn.prepare_cached(lifecycle::kSelectActiveWithVector));
  KV_ASSIGN_OR_RETURN(PriorRow prior, step_active_row(read, a.rid));
  KV_ASSIGN_OR_RETURN(std::optional<std::string> prior_model, db::strict_opt_text(read, 5));
  KV_ASSIGN_OR_RETURN(std::string plain_metadata, lifecycle::open_text(db, prior.metadata));
  // Must come before the reset below, because it reads its columns from the current row of `read`.
  KV_ASSIGN_OR_RETURN(std::optional<Digest32> prior_hash, prior_digest(db, read));
  read.reset();

  const nlohmann::json merged = merge_metadata(parse_or_null(plain_metadata), a.merge);
  // The new text can change the dates in the metadata, so this runs before row_values, which
  // derives the event bounds from the result.
  const nlohmann::json metadata = metadata_with_text_dates(merged, a.merge, text);
  KV_ASSIGN_OR_RETURN(RowValues v, row_values(db, a, memory.source, text, metadata,
                                              prior.importance, prior.valence));
  out.verdict = v.verdict;
  KV_ASSIGN_OR_RETURN(out.revision_num, lifecycle::next_revision_num(conn, a.rid));
  {
    KV_ASSIGN_OR_RETURN(db::Statement ins, conn.prepare_cached(kInsertFullRevision));
    KV_TRY(bind_revision(ins, db, a, plan.revision_id, out.revision_num, prior, plan.now, hlc));
    KV_TRY(ins.bind_text(12, prior_model));
    if (prior_hash) {
      KV_TRY(ins.bind_blob(13, prior_hash->data(), prior_hash->size()));
    } else {
      KV_TRY(ins.bind_null(13));
    }
    KV_TRY(ins.run());
  }
  // Same bracket around the row update as in scalar_tx.
  KV_ASSIGN_OR_RETURN(MarkerSnapshot markers, marker_snapshot(conn));
  const lifecycle::CorrectedVector vector{plan.stored_vector, plan.model, plan.generation};
  KV_TRY(lifecycle::update_corrected_row(conn, a.rid, v, plan.now, &vector,
                                         lifecycle::StampUpdatedAt::kYes));
  KV_TRY(marker_restore(conn, markers));
  // The old indexes have to be taken before the new rows go in; the other way round, the fresh
  // chunks would be taken for old ones.
  KV_ASSIGN_OR_RETURN(out.old_chunks, lifecycle::take_chunk_indexes(conn, a.rid));
  KV_TRY(lifecycle::insert_chunk_rows(conn, a.rid, plan.chunk_rows));
  KV_TRY(db.drop_stale_memory_entity_links_in_tx(conn, a.rid, text));

  nlohmann::json payload = base_payload(a, out.revision_num, plan.now, v.source_turn);
  // These four keys come on top of the nine from base_payload and mark a correction that replaced
  // the vector.
  payload["reembedded"] = true;
  payload["embedding_model"] = lifecycle::text_or_null(plan.model);
  payload["prior_embedding_model"] = lifecycle::text_or_null(prior_model);
  payload["prior_embedding_hash"] =
      prior_hash ? nlohmann::json(hex_lower(*prior_hash)) : nlohmann::json();
  // Unlike the scalar path, the entry carries the digest and the sealed vector, along with the
  // generation they were made under.
  KV_TRY(db.insert_correct_op_in_tx(conn, a.rid, payload, plan.hash, plan.stored_vector,
                                    plan.generation));
  KV_TRY(WritePath::bump_writes_since_think_on(conn, 1));
  KV_ASSIGN_OR_RETURN(out.invalidated, db.invalidate_synthesis_dependents_in_tx(conn, a.rid));
  // Raised before the commit, so by the time the dropped links can be seen as gone the count has
  // already moved.
  db.counters().entity_link_withdrawals.fetch_add(1);
  KV_TRY(tx.commit());
  return out;
}

// Does the sealing and hashing before the write connection is taken, which keeps the hold short.
// `state` is the reloaded one, so the model name and generation written are those of the live
// search state.
Result<ReembedPlan> make_plan(KorvaneDB& db, const SearchState& state, const CorrectionArgs& a,
                              const NewVectors& vectors) {
  ReembedPlan plan;
  plan.now = now_secs();
  plan.revision_id = new_id();
  KV_ASSIGN_OR_RETURN(plan.stored_vector, lifecycle::seal_vector(db, vectors.vector));
  for (const auto& [idx, vector] : vectors.chunks) {
    KV_ASSIGN_OR_RETURN(Bytes stored, lifecycle::seal_vector(db, vector));
    // The key depends only on the rid and the index, so chunk 2 of the new text has the same key
    // as chunk 2 of the old one. The tombstone step in reembed_write relies on this.
    plan.chunk_rows.push_back(ChunkRow{idx, chunk::chunk_key(a.rid, idx), std::move(stored)});
  }
  plan.hash = embedding_hash(vectors.vector);
  plan.model = state.embedder_name;
  plan.generation = state.generation;
  return plan;
}

// Phases C and D under the writer slot: reserve, write, publish.
Result<CorrectionResult> reembed_write(KorvaneDB& db, const CorrectionArgs& a,
                                       const Memory& memory,
                                       std::shared_ptr<const SearchState> state,
                                       std::optional<SyncWriteGuard> writer,
                                       const NewVectors& vectors) {
  KV_ASSIGN_OR_RETURN(ReembedPlan plan, make_plan(db, *state, a, vectors));
  DeltaIndex& delta = *state->delta;
  // As for a record: a full delta is waited out before the write connection
  // is taken, and the appends under it wait only for the rest of the bound.
  const std::chrono::milliseconds room_wait = wait_for_room(delta);
  // Taken after the wait for room, so a full delta index does not keep other writers off the
  // connection for the whole wait.
  CorrectionHold hold(db);
  // fetch_add returns the old value, so a counter at 41 gives 42. The whole-text vector, its
  // chunks and the tombstones share this one number.
  const std::uint64_t seq = db.counters().delta_seq.fetch_add(1) + 1;
  KV_ASSIGN_OR_RETURN(bool appended,
                      append_when_room(delta, a.rid, vectors.vector, seq, false, room_wait));
  if (!appended) return Error::invalid_input(duplicate_entry("rid", seq, a.rid));
  // From here on the guard answers for the reserved entries: a return before mark_committed must
  // not leave vectors in the delta index for a text that was never stored.
  ReservationGuard reservation(state, a.rid, seq, nullptr);
  for (std::size_t i = 0; i < plan.chunk_rows.size(); ++i) {
    const std::string& key = plan.chunk_rows[i].key;
    KV_ASSIGN_OR_RETURN(bool added, append_when_room(delta, key, vectors.chunks[i].second, seq,
                                                     false, room_wait));
    if (!added) return Error::invalid_input(duplicate_entry("chunk key", seq, key));
    // Registered only after the append succeeded, so the guard never withdraws an entry this
    // correction did not add.
    reservation.add_chunk_key(key);
  }
  KV_ASSIGN_OR_RETURN(ReembedOutcome out, reembed_tx(db, hold.conn(), a, memory, plan));

  // The transaction has committed, so the vectors must now stay. Marking comes before publishing,
  // so nothing after this point can undo them.
  reservation.mark_committed();
  (void)reservation.complete();
  std::unordered_set<std::int64_t> fresh;
  for (const ChunkRow& row : plan.chunk_rows) fresh.insert(row.idx);
  for (std::int64_t idx : out.old_chunks) {
    // With old chunks 1, 2, 3 and new chunks 1, 2, only 3 is tombstoned. Keys 1 and 2 were just
    // appended again under the same `seq`, and a tombstone would hit the new vectors. The sign
    // check protects the cast below, where -1 would turn into 4294967295.
    if (fresh.count(idx) == 0 && idx >= 0) {
      delta.tombstone(chunk::chunk_key(a.rid, static_cast<std::uint32_t>(idx)), seq);
    }
  }
  db.scoring_cache().invalidate_syntheses(out.invalidated);
  if (out.verdict == GateVerdict::kFlagged) db.counters().provenance_flagged_since_boot.fetch_add(1);
  lifecycle::update_cached_scalars(db, a.rid, a.importance, a.valence, plan.now);
  // Moves only after the entries are published, so a reader that sees `seq` as visible finds its
  // vectors in place.
  db.bump_visible_seq(memory.namespace_, seq);
  hold.release();
  // The writer slot outlives the hold, so it is still occupied while the delta index and the
  // caches are brought in line with the commit.
  writer.reset();

  Status resync = db.resync_memory_graph_links(a.rid);
  // The correction is already committed, so a failure here is only logged. Returning it would tell
  // the caller that nothing was changed and invite a second correction.
  if (!resync.ok()) {
    KV_LOG(kWarn, kLogLifecycle,
           "graph-index resync after correction failed; stale entity links until reload",
           {"rid", a.rid}, {"error", resync.error().message()});
  }
  db.note_caller_used(a.rid);
  return CorrectionResult{a.rid, a.rid, false, out.revision_num};
}

// Each round embeds under one snapshot, enters the router and checks the snapshot again. A round
// ends in a write, in a refusal or, for engine-made vectors only, in another try.
Result<CorrectionResult> correct_with_reembed(KorvaneDB& db, const CorrectionArgs& a,
                                              const Memory& memory,
                                              const std::optional<CallerEmbedding>& caller) {
  while (true) {
    const std::shared_ptr<const SearchState> state = db.search_state();
    if (!state) return Error::no_embedder();
    KV_ASSIGN_OR_RETURN(NewVectors vectors, embed_new_text(db, *state, a, caller));

    std::optional<SyncWriteGuard> writer = db.write_router().try_enter_sync_writer();
    if (!writer) return Error::correction_deferred_during_reembed(a.rid);
    // Loaded after the slot was entered, not before: a check made outside it could be outdated by
    // the time of the write.
    std::shared_ptr<const SearchState> confirmed = db.search_state();
    if (confirmed->generation == state->generation &&
        confirmed->embedder_digest == state->embedder_digest) {
      // Hands on the reloaded state, not the one embedded under, so the vectors are reserved in
      // the delta index that is live now.
      return reembed_write(db, a, memory, std::move(confirmed), std::move(writer), vectors);
    }
    // The slot is left before the next round, which would otherwise embed while occupying it and
    // then try to enter it a second time.
    writer.reset();
    if (caller) return Error::correction_deferred_during_reembed(a.rid);
    KV_LOG(kInfo, kLogLifecycle, "correct_with_reembed: SearchState advanced mid-embed, retrying",
           {"gen_pre", static_cast<unsigned long long>(state->generation)},
           {"gen_post", static_cast<unsigned long long>(confirmed->generation)});
  }
}

}  // namespace

// ------------------------------------------------------------ entry points

Result<CorrectionResult> KorvaneDB::correct(std::string_view rid,
                                            const std::optional<std::string>& new_text,
                                            const std::optional<nlohmann::json>& metadata_merge,
                                            std::optional<double> new_importance,
                                            std::optional<double> new_valence,
                                            std::string_view reason) {
  // The new text and the metadata may hold memory text: only their presence
  // is logged.
  KV_SPAN(span, kInfo, kLogLifecycle, "correct", {"rid", rid},
          {"has_new_text", new_text.has_value()}, {"has_metadata_merge", metadata_merge.has_value()},
          {"new_importance", new_importance ? format_double(*new_importance) : "None"},
          {"new_valence", new_valence ? format_double(*new_valence) : "None"}, {"reason", reason});
  return correct_impl(*this, rid, new_text, metadata_merge, new_importance, new_valence, reason,
                      std::nullopt);
}

Result<CorrectionResult> KorvaneDB::correct_with_embedding(
    std::string_view rid, const std::optional<std::string>& new_text,
    const std::optional<nlohmann::json>& metadata_merge, std::optional<double> new_importance,
    std::optional<double> new_valence, std::string_view reason, CallerEmbedding embedding) {
  return correct_impl(*this, rid, new_text, metadata_merge, new_importance, new_valence, reason,
                      std::optional<CallerEmbedding>(std::move(embedding)));
}

// The number embed_new_text compares with the generation of a host's vector. It is 0 when no
// search state is published.
std::uint64_t KorvaneDB::search_generation() const {
  const std::shared_ptr<const SearchState> state = search_state();
  return state ? state->generation : 0;
}

Result<std::string> KorvaneDB::insert_correct_op_in_tx(db::Connection& conn, std::string_view rid,
                                                       const nlohmann::json& payload,
                                                       const std::optional<Digest32>& embedding_hash,
                                                       const std::optional<Bytes>& embedding,
                                                       std::uint64_t applied_generation) {
  OplogAppend row;
  row.op_type = kOpCorrect;
  row.target_rid = std::string(rid);
  // The row only points at the payload, so `payload` has to outlive the log_op_in_tx call below.
  row.payload = &payload;
  row.embedding_hash = embedding_hash;
  row.embedding = embedding;
  row.applied_generation = applied_generation;
  return log_op_in_tx(conn, row);
}

// Runs in the caller's transaction. The returned ids are for the scoring cache, and callers drop
// them there only after the commit; doing it earlier would let the cache refill from rows not yet
// changed.
Result<std::vector<std::string>> KorvaneDB::invalidate_synthesis_dependents_in_tx(
    db::Connection& conn, std::string_view rid) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare_cached(kInvalidateDependents));
  KV_TRY(stmt.bind_text(1, rid));
  std::vector<std::string> out;
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) break;
    out.push_back(stmt.column_text(0));
  }
  return out;
}

// ------------------------------------------------------------ entity upkeep

Status KorvaneDB::drop_stale_memory_entity_links_in_tx(db::Connection& conn, std::string_view rid,
                                                       std::string_view new_text) {
  // This step only removes links. Entities that the new text names for the first time are not
  // linked here.
  KV_ASSIGN_OR_RETURN(std::vector<std::string> names, entity_names_of(conn, rid));
  if (names.empty()) return ok_status();
  const std::vector<std::string> tokens = graph::tokenize(new_text);
  for (const std::string& name : names) {
    // If the memory is linked to two entities and the new text matches only the first, the second
    // link is deleted and the first row stays untouched.
    if (graph::entity_matches_text(name, tokens)) continue;
    KV_ASSIGN_OR_RETURN(
        db::Statement del,
        conn.prepare_cached("DELETE FROM memory_entities WHERE memory_rid = ?1 AND entity_name = ?2"));
    KV_TRY(del.bind_text(1, rid));
    KV_TRY(del.bind_text(2, name));
    KV_TRY(del.run());
  }
  return ok_status();
}

Status KorvaneDB::resync_memory_graph_links(std::string_view rid) {
  std::vector<std::string> names;
  {
    // The guard ends with this block, so the connection is given back before the graph lock is
    // requested and the two are never held together here.
    ConnGuard guard = conn();
    KV_ASSIGN_OR_RETURN(names, entity_names_of(*guard, rid));
  }
  // One write lock for the unlink and the relink, so graph readers see the
  // old or the new link set, never a half-updated one.
  std::unique_lock lock(graph_index_mu_);
  // Without a loaded graph index there is nothing to bring up to date; the table rows are already
  // right.
  if (graph_index_ == nullptr) return ok_status();
  // Unlinking everything first is what makes dropped entities disappear, since the loop below only
  // adds the names still in the table.
  graph_index_->unlink_memory(rid);
  for (const std::string& name : names) graph_index_->link_memory(rid, name);
  return ok_status();
}

}  // namespace korvane
