// The write by text: the admission pipeline without the caller's vector; the
// engine embeds the cleaned text with the embedder of the published search
// state and, for a text longer than that embedder's window, overlapping
// chunks of it too, so a long memory can be found by any of its parts.
//
// Embedding runs outside every engine lock, so an embedder change or a
// re-embedding may publish a new search state meanwhile. The vectors must
// belong to the state the record is written under: once the router admits
// the writer, the state is loaded again, and if its generation or its
// embedder's fingerprint moved the vectors are thrown away and the write
// embeds again (without a limit on attempts). The router guard is held from
// that comparison until the transaction ends, so a cutover that waits for
// synchronous writers cannot slip in between.

#include "base/log.h"
#include "base/validate.h"
#include "embedder/embedder.h"
#include "engine/index/search_state.h"
#include "engine/write/write_path.h"
#include "engine/write/write_router.h"
#include "vector/chunk.h"

namespace korvane {
namespace {

constexpr std::string_view kRecordTextOp = "record_text";

Result<std::vector<float>> embed_checked(const SearchState& state, std::string_view text,
                                         std::string_view op) {
  Result<std::vector<float>> v = state.embedder->embed(text);
  if (!v.ok()) return as_inference(std::move(v).error());
  KV_TRY(validate_embedding(op, *v, state.provenance.dim));
  return std::move(v).value();
}

}  // namespace

Result<TextVectors> WritePath::embed_text_vectors(KorvaneDB& db, const SearchState& state,
                                                  std::string_view text, std::string_view op) {
  TextVectors out;
  KV_ASSIGN_OR_RETURN(out.embedding, embed_checked(state, text, op));
  if (auto plan = db.chunk_plan(text)) {
    const std::string chunk_op = std::string(op) + "#chunk";
    std::uint32_t k = 0;
    for (const chunk::ChunkRange& range : *plan) {
      KV_ASSIGN_OR_RETURN(std::vector<float> v,
                          embed_checked(state, text.substr(range.start, range.end - range.start),
                                        chunk_op));
      out.chunks.emplace_back(++k, std::move(v));
    }
  }
  if (!out.chunks.empty()) {
    db.counters().embedder_chunked_writes.fetch_add(1);
  } else {
    db.note_possible_truncation(text.size());
  }
  return out;
}

Result<std::string> KorvaneDB::record_text_with_idempotency(const RecordRequest& request) {
  return record_text_with_idempotency_routed(request, /*allow_queue=*/true, std::nullopt);
}

Result<std::string> KorvaneDB::record_text_with_idempotency_routed(
    const RecordRequest& request, bool allow_queue,
    const std::optional<SynthesisAdmission>& synthesis) {
  KV_TRY(WritePath::check_scalars(kRecordTextOp, request));
  KV_ASSIGN_OR_RETURN(GateVerdict verdict, gate_provenance(request.source, request.metadata));
  if (allow_queue) stamp_embedder_identity_once();
  KV_ASSIGN_OR_RETURN(Admitted admitted, WritePath::admit(*this, request, verdict,
                                                          PayloadKind::kEngineEmbeds, {}));
  if (admitted.replay) return std::move(*admitted.replay);
  PreparedWrite& write = admitted.write;
  write.synthesis = synthesis;

  while (true) {
    std::shared_ptr<const SearchState> state = search_state();
    if (!state || !state->embedder) return Error::no_embedder();
    const std::uint64_t gen_pre = state->generation;
    const std::optional<std::string> fingerprint = state->embedder_digest;

    KV_ASSIGN_OR_RETURN(TextVectors vectors,
                        WritePath::embed_text_vectors(*this, *state, write.text, kRecordTextOp));
    write.embedding = std::move(vectors.embedding);
    write.chunks = std::move(vectors.chunks);

    std::optional<SyncWriteGuard> guard = write_router().try_enter_sync_writer();
    if (!guard) {
      if (allow_queue) return record_queued(std::move(write));
      return Error::consolidation_deferred_during_reembed();
    }
    std::shared_ptr<const SearchState> now = search_state();
    if (now->generation == gen_pre && now->embedder_digest == fingerprint) {
      if (!allow_queue) stamp_embedder_identity_once();
      return record_under_guard_and_state(std::move(now), std::move(*guard), std::move(write));
    }
    guard.reset();
    KV_LOG(kInfo, kEngineTarget, "record_text: SearchState advanced mid-embed, retrying",
           {"gen_pre", gen_pre}, {"gen_post", now->generation});
  }
}

}  // namespace korvane
