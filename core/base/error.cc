/*
 * Builds the engine's Error values through factory functions, each pairing an ErrorKind with a
 * finished English message. Messages with variable parts go through fill, which puts the arguments
 * into the template by position, with integers turned into text by num, doubles by format_double
 * and optional strings by debug_opt. Some factories also store a value in a field of its own, so
 * that it can be used apart from the text. Text arguments are copied, so the views passed in need
 * only live through the call. Separately, error_kind_name looks up a kind's name in a table
 * ordered like the enum.
 */
#include "base/error.h"

#include <charconv>
#include <cmath>
#include <initializer_list>

namespace korvane {
namespace {

// Indexed by the numeric value of ErrorKind, so the order here must match the enum. A name
// inserted in the wrong place would shift the ones after it without a compile error, and a missing
// one would leave an empty name at the end. Too many names do not compile.
constexpr std::string_view kKindNames[kErrorKindCount] = {
    "Database", "DatabaseAt", "NoEmbedder", "MissingQuery", "Serialization", "NotFound", "Sync",
    "InvalidHlc", "Encryption", "ModelLoading", "Inference", "SessionConflict",
    "InvalidEmbedding", "InvalidScalar", "SupersedeConflict", "SupersedeCycle",
    "ChainTraversalLimit", "InvalidLinkEndpoints", "TextCorrectionUnsupported",
    "EmbedderDimensionChange", "EmbedderChange", "PackOpen", "PackManifestMissing",
    "PackManifestMalformed", "PackEmbedderMismatch", "PackAlreadyMounted", "PackNotMounted",
    "PackEncrypted", "PackDestinationExists", "PackConstitutionOverBudget",
    "PackSignatureInvalid", "IngestQueueFull", "CorrectionDeferredDuringReembed",
    "BatchDeferredDuringReembed", "ConsolidationDeferredDuringReembed",
    "SynthesisAdmissionRefused", "RecordWithRidDeferredDuringReembed",
    "ForgetDeferredDuringReembed", "VecIndexRebuildDeferred", "RecallContended",
    "NonAuthoritativeOrigin", "ProvenanceInconsistent", "IdempotencyConflict",
    "InvalidIdempotencyKey", "ReadYourWritesTimeout", "EmbeddingDimensionMismatch",
    "StaleGeneration", "InvalidInput", "CapabilityUnavailable", "MaintenanceRequired",
    "InvalidThreadTopic",
};

// Fills each "{}" of `tmpl` with the next argument, in order.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(tmpl.size() + 64);
  auto arg = args.begin();
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    // Only the exact pair {} is a slot; a lone brace is copied as it stands. Once the arguments
    // run out, further pairs are copied too, so "{} and {}" with the single argument a gives "a
    // and {}", and surplus arguments are dropped. Neither case is reported, so slots and arguments
    // must be matched by hand.
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && arg != args.end()) {
      // The argument goes straight to the output and is not scanned again, so a rid or reason that
      // itself contains {} cannot take the next argument's place.
      out.append(*arg++);
      ++i;
    } else {
      out.push_back(tmpl[i]);
    }
  }
  return out;
}

// The result is a temporary string that fill sees only through a view. It lives until the end of
// the full expression, so calling num inside fill's argument list works, while a view of it stored
// for later would dangle.
std::string num(std::uint64_t v) { return std::to_string(v); }
// With one overload for each signedness, a 32-bit argument matches neither exactly and the call is
// ambiguous; recall_contended widens its count for that reason.
std::string num(std::int64_t v) { return std::to_string(v); }

// Keeps a missing value apart from an empty one: no value gives None, while abc gives Some("abc").
// Quotes inside the text are not escaped.
std::string debug_opt(const std::optional<std::string>& s) {
  if (!s) return "None";
  return "Some(\"" + *s + "\")";
}

}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
  // There is no range check, so kind must be an enumerator whose value is below kErrorKindCount.
  return kKindNames[static_cast<int>(kind)];
}

std::string format_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // smallest, 5e-324, takes 326 characters. With a sign both still fit in 400, so the error code
  // of to_chars is not looked at.
  char buf[400];
  // With no precision given, to_chars writes the fewest digits that read back as the same double:
  // 0.1 gives 0.1, 2.0 gives 2 and 1e-7 gives 0.0000001. It adds no terminating null, hence the
  // string built from r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Error Error::database(std::string_view m) {
  return Error(ErrorKind::kDatabase, fill("database error: {}", {m}));
}
Error Error::database_at(std::string_view label, std::string_view m) {
  Error e(ErrorKind::kDatabaseAt, fill("database error at {}: {}", {label, m}));
  // The label is kept in a field as well as in the message, as an owned string because the view
  // may not outlast the call.
  e.label_ = std::string(label);
  return e;
}
Error Error::no_embedder() {
  return Error(ErrorKind::kNoEmbedder,
               "No embedder configured. Pass an embedder to KorvaneDB() or call set_embedder().");
}
Error Error::missing_query() {
  return Error(ErrorKind::kMissingQuery, "Must provide either query or query_embedding");
}
Error Error::serialization(std::string_view m) {
  return Error(ErrorKind::kSerialization, fill("serialization error: {}", {m}));
}
Error Error::not_found(std::string_view rid) {
  return Error(ErrorKind::kNotFound, fill("memory not found: {}", {rid}));
}
Error Error::sync(std::string_view r) { return Error(ErrorKind::kSync, fill("sync error: {}", {r})); }
Error Error::invalid_hlc(std::string_view r) {
  return Error(ErrorKind::kInvalidHlc, fill("invalid HLC timestamp: {}", {r}));
}
// Callers pass the bare reason, such as "encrypt failed", and the prefix is added here. The reason
// helper in encryption_test.cc strips exactly this prefix, so changing it breaks those tests.
Error Error::encryption(std::string_view r) {
  return Error(ErrorKind::kEncryption, fill("encryption error: {}", {r}));
}
Error Error::model_loading(std::string_view r) {
  return Error(ErrorKind::kModelLoading, fill("model loading error: {}", {r}));
}
Error Error::inference(std::string_view r) {
  return Error(ErrorKind::kInference, fill("inference error: {}", {r}));
}
Error Error::session_conflict(std::string_view r) {
  return Error(ErrorKind::kSessionConflict, fill("session conflict: {}", {r}));
}
// The parentheses are part of the template, so op is a bare name: record gives "invalid embedding
// at record(): ...". The element index is left out of the message and kept only in element_index_,
// which is empty when none is passed.
Error Error::invalid_embedding(std::string_view op, std::string_view reason,
                               std::optional<std::size_t> element_index) {
  Error e(ErrorKind::kInvalidEmbedding, fill("invalid embedding at {}(): {}", {op, reason}));
  e.element_index_ = element_index;
  return e;
}
// For a NaN passed as importance to record, the text is "invalid scalar at record(): importance =
// NaN (must be finite)". The wording blames a value that is not finite, so the factory suits only
// that check.
Error Error::invalid_scalar(std::string_view op, std::string_view field, double value) {
  return Error(ErrorKind::kInvalidScalar,
               fill("invalid scalar at {}(): {} = {} (must be finite)",
                    {op, field, format_double(value)}));
}
// All three ids are plain views, so the compiler cannot catch a swap: first the record being
// superseded, then its active successor, then the edge.
Error Error::supersede_conflict(std::string_view rid, std::string_view successor,
                                std::string_view link_id) {
  return Error(ErrorKind::kSupersedeConflict,
               fill("supersede conflict: {} already has an active successor {} (edge {}); "
                    "dispute it or supersede the successor instead",
                    {rid, successor, link_id}));
}
Error Error::supersede_cycle(std::string_view s, std::string_view t) {
  return Error(ErrorKind::kSupersedeCycle,
               fill("supersede cycle: linking {} -> {} would create a cycle", {s, t}));
}
Error Error::chain_traversal_limit(std::uint64_t limit, std::string_view start) {
  return Error(ErrorKind::kChainTraversalLimit,
               fill("chain traversal limit ({}) exceeded walking from {}", {num(limit), start}));
}
Error Error::invalid_link_endpoints(std::string_view r) {
  return Error(ErrorKind::kInvalidLinkEndpoints, fill("invalid link endpoints: {}", {r}));
}
// rid is passed twice because the template names it twice and fill cannot reuse an argument; with
// one, the second slot would show as a literal {}.
Error Error::text_correction_unsupported(std::string_view rid) {
  return Error(
      ErrorKind::kTextCorrectionUnsupported,
      fill("correct(new_text=...) on {} would leave the memory retrieved under its OLD meaning "
           "(text would change but its embedding cannot be updated in place). Until "
           "vector-coherent correction ships, use: forget(\"{}\") then record_text(new_text, "
           "...) \u2014 note this mints a NEW rid. Metadata / importance / valence corrections "
           "remain supported without new_text.",
           {rid, rid}));
}
// The count of indexed memories comes between the two dimensions: 384, 1000, 768 reads as an
// active dimension of 384 with 1000 memories indexed and a candidate of 768. All three have the
// same type, so a swap would compile.
Error Error::embedder_dimension_change(std::uint64_t index_dim, std::uint64_t indexed,
                                       std::uint64_t candidate_dim) {
  return Error(ErrorKind::kEmbedderDimensionChange,
               fill("embedder dimensionality change requires db.reembed(): active index dim is "
                    "{} ({} memories already indexed); candidate embedder dim is {}. Call "
                    "db.reembed(new_embedder_name) to rebuild the index under the new dim.",
                    {num(index_dim), num(indexed), num(candidate_dim)}));
}
// Worded for dimensions that agree while the models differ, hence a single dim;
// embedder_dimension_change covers unequal dimensions. Either digest may be absent and then reads
// None.
Error Error::embedder_change(const std::optional<std::string>& active,
                             const std::optional<std::string>& candidate, std::uint64_t dim,
                             std::uint64_t indexed) {
  return Error(
      ErrorKind::kEmbedderChange,
      fill("embedder change requires db.reembed(): active index built with embedder digest {}, "
           "candidate digest is {} (dim {} matches but model differs); {} memories already "
           "indexed in old embedder's vector space. Call db.reembed(new_embedder_name) to "
           "re-encode safely; a plain set_embedder() with a different model on a populated "
           "index would silently corrupt search results.",
           {debug_opt(active), debug_opt(candidate), num(dim), num(indexed)}));
}
Error Error::pack_open(std::string_view path, std::string_view r) {
  return Error(ErrorKind::kPackOpen, fill("pack at {} could not be opened: {}", {path, r}));
}
Error Error::pack_manifest_missing(std::string_view path) {
  return Error(ErrorKind::kPackManifestMissing,
               fill("no pack manifest in {} \u2014 this is a plain database, not a sealed pack. "
                    "Produce one with db.seal_pack(dest, manifest, namespace).",
                    {path}));
}
Error Error::pack_manifest_malformed(std::string_view path, std::string_view r) {
  return Error(ErrorKind::kPackManifestMalformed,
               fill("pack manifest in {} is malformed: {}", {path, r}));
}
// The reason lands in mid-paragraph with a full stop right after it, so r should not end with one
// of its own.
Error Error::pack_embedder_mismatch(std::string_view name, std::string_view r) {
  return Error(
      ErrorKind::kPackEmbedderMismatch,
      fill("pack '{}' is not compatible with this database's embedding space: {}. The query is "
           "encoded once and searched against both indexes, so mounting across embedders "
           "returns plausible-looking but meaningless results. Rebuild the pack with the host's "
           "embedder, or (only if you are certain the vectors are compatible) mount with "
           "MountOptions::allow_unverified_embedder.",
           {name, r}));
}
Error Error::pack_already_mounted(std::string_view id, std::string_view path) {
  return Error(ErrorKind::kPackAlreadyMounted,
               fill("pack '{}' is already mounted (from {})", {id, path}));
}
Error Error::pack_not_mounted(std::string_view id) {
  return Error(ErrorKind::kPackNotMounted, fill("no mounted pack with id '{}'", {id}));
}
Error Error::pack_encrypted(std::string_view path) {
  return Error(ErrorKind::kPackEncrypted,
               fill("pack at {} is encrypted; encrypted packs are not supported", {path}));
}
Error Error::pack_destination_exists(std::string_view path) {
  return Error(ErrorKind::kPackDestinationExists,
               fill("cannot seal pack to {}: the file already exists", {path}));
}
Error Error::pack_constitution_over_budget(std::uint64_t tokens, std::uint64_t budget) {
  return Error(ErrorKind::kPackConstitutionOverBudget,
               fill("pack constitution is ~{} tokens; the budget is {}. The constitution is for "
                    "hard rules the model must always see \u2014 move reference facts into the "
                    "corpus, where retrieval serves them on demand.",
                    {num(tokens), num(budget)}));
}
Error Error::pack_signature_invalid(std::string_view name, std::string_view r) {
  return Error(ErrorKind::kPackSignatureInvalid,
               fill("pack '{}' carries a signature that does not verify: {}. The pack was "
                    "modified after signing or the signature is forged; re-download it from the "
                    "publisher.",
                    {name, r}));
}
Error Error::ingest_queue_full(std::int64_t pending, std::int64_t max, std::uint64_t retry_ms) {
  Error e(ErrorKind::kIngestQueueFull,
          fill("ingest queue full ({} pending ops, max={}); retry after {}ms",
               {num(pending), num(max), num(retry_ms)}));
  // The same wait that the message quotes, kept as a number so that it can be used without parsing
  // the text.
  e.retry_after_ms_ = retry_ms;
  return e;
}
// The message promises that no durable state was changed and that the old text is still served, so
// it may be returned only before the correction has written anything.
Error Error::correction_deferred_during_reembed(std::string_view rid) {
  return Error(
      ErrorKind::kCorrectionDeferredDuringReembed,
      fill("correct(new_text=...) on {} deferred: a db.reembed() cutover is in progress, so the "
           "vector index cannot be updated against a stable generation. No durable state was "
           "changed \u2014 BUT the OLD text remains ACTIVE and is still served as the record's "
           "CURRENT value until a retry succeeds; this is a not-yet-applied correction, not a "
           "harmless no-op. Retry after the reembed completes. To stop serving the old text in "
           "the meantime, issue a metadata/status correction (NOT blocked by reembed) marking "
           "the record correction_pending. (Metadata / importance / valence corrections are "
           "never blocked by reembed.)",
           {rid}));
}
// A batch that was partly committed must not be reported this way: the message advises a verbatim
// retry, which would send the committed part again.
Error Error::batch_deferred_during_reembed(std::uint64_t inputs) {
  return Error(
      ErrorKind::kBatchDeferredDuringReembed,
      fill("record_batch({} inputs) deferred: a db.reembed() cutover is in progress, so the "
           "batch cannot be committed against a stable generation. No durable state was "
           "changed \u2014 retry the batch verbatim once the reembed completes. (Single record() "
           "writes are not blocked; they route through the queued path.)",
           {num(inputs)}));
}
Error Error::consolidation_deferred_during_reembed() {
  return Error(ErrorKind::kConsolidationDeferredDuringReembed,
               "consolidation deferred: a db.reembed() cutover is in progress, so the base "
               "record cannot be materialized before attaching its provenance. No durable state "
               "was changed \u2014 retry once the reembed completes");
}
Error Error::synthesis_admission_refused(std::string_view evidence, std::uint64_t live,
                                         std::uint64_t cap) {
  return Error(ErrorKind::kSynthesisAdmissionRefused,
               fill("synthesis admission refused: evidence {} already backs {} live synthesis "
                    "generations (cap={}); invalidate or supersede an existing generation, or "
                    "raise it with set_synthesis_fanout_cap()",
                    {evidence, num(live), num(cap)}));
}
Error Error::record_with_rid_deferred_during_reembed(std::string_view rid) {
  return Error(
      ErrorKind::kRecordWithRidDeferredDuringReembed,
      fill("record_with_rid({}) deferred: a db.reembed() cutover is in progress, so the "
           "caller-supplied embedding cannot be committed against a stable generation. No "
           "durable state was changed \u2014 retry verbatim once the reembed completes. (This "
           "path cannot take record()'s queued fallback without re-encoding the vector the "
           "caller pinned, which would break its determinism contract.)",
           {rid}));
}
Error Error::forget_deferred_during_reembed(std::string_view rid) {
  return Error(ErrorKind::kForgetDeferredDuringReembed,
               fill("forget({}) deferred: a db.reembed() cutover is in progress, so the "
                    "tombstone could be applied to an index that is about to be discarded \u2014 "
                    "which would resurrect the record. No durable state was changed; retry once "
                    "the reembed completes.",
                    {rid}));
}
Error Error::vec_index_rebuild_deferred(std::string_view r) {
  return Error(ErrorKind::kVecIndexRebuildDeferred,
               fill("rebuild_vec_index deferred: {}. Nothing was installed \u2014 the rebuilt "
                    "index was discarded rather than mixed into a different embedding space. "
                    "Retry the rebuild.",
                    {r}));
}
// Brace initialisation accepts only a conversion that loses nothing, so changing the parameter to
// a signed type would fail to compile here.
Error Error::recall_contended(std::uint32_t attempts) {
  return Error(ErrorKind::kRecallContended,
               fill("recall could not obtain a coherent snapshot after {} attempts (concurrent "
                    "corrections kept interleaving); retry",
                    {num(std::uint64_t{attempts})}));
}
Error Error::non_authoritative_origin(std::string_view op, std::string_view origin,
                                      std::string_view authoritative) {
  return Error(ErrorKind::kNonAuthoritativeOrigin,
               fill("replicated `{}` op rejected: origin '{}' is not the authoritative origin "
                    "'{}' (single-writer Item 4a; multi-origin is v0.11 Item 4b)",
                    {op, origin, authoritative}));
}
Error Error::provenance_inconsistent(std::string_view stage, std::string_view r) {
  return Error(ErrorKind::kProvenanceInconsistent,
               fill("provenance rejected at {}: {}", {stage, r}));
}
Error Error::idempotency_conflict(std::string_view ns, std::string_view rid, std::string_view r) {
  return Error(ErrorKind::kIdempotencyConflict,
               fill("idempotency conflict in namespace '{}' (existing rid {}): {}", {ns, rid, r}));
}
Error Error::invalid_idempotency_key(std::string_view r) {
  return Error(ErrorKind::kInvalidIdempotencyKey, fill("invalid idempotency key: {}", {r}));
}
// A wait for sequence 42 in namespace default that saw only 41 after 500 ms reads
// "visible_seq[default] = 41, requested >= 42 (waited 500ms)". Square brackets mean nothing to
// fill and are copied.
Error Error::read_your_writes_timeout(std::string_view ns, std::uint64_t visible,
                                      std::uint64_t requested, std::uint64_t waited) {
  return Error(ErrorKind::kReadYourWritesTimeout,
               fill("read-your-writes timeout: visible_seq[{}] = {}, requested >= {} (waited {}ms)",
                    {ns, num(visible), num(requested), num(waited)}));
}
Error Error::embedding_dimension_mismatch(std::uint64_t expected, std::uint64_t got) {
  return Error(ErrorKind::kEmbeddingDimensionMismatch,
               fill("embedding dimension mismatch: expected {}, got {}", {num(expected), num(got)}));
}
// The advice differs from the reembed errors: a verbatim retry is not enough, since the caller
// must re-read search_state and rebuild first.
Error Error::stale_generation(std::uint64_t current, std::uint64_t attempted) {
  return Error(ErrorKind::kStaleGeneration,
               fill("search state publish stale generation: current_generation={}, "
                    "attempted_generation={}. Caller must re-read search_state and rebuild "
                    "before retrying.",
                    {num(current), num(attempted)}));
}
Error Error::invalid_input(std::string_view r) {
  return Error(ErrorKind::kInvalidInput, fill("invalid input: {}", {r}));
}
Error Error::capability_unavailable(std::string_view c, std::string_view r) {
  return Error(ErrorKind::kCapabilityUnavailable, fill("capability unavailable: {}: {}", {c, r}));
}
Error Error::maintenance_required(std::string_view pass, std::string_view r) {
  return Error(ErrorKind::kMaintenanceRequired, fill("maintenance required: run {}: {}", {pass, r}));
}
// The wording covers a rid that is missing as well as one that exists but is not a visible topic
// row, so it does not tell the two apart.
Error Error::invalid_thread_topic(std::string_view rid) {
  return Error(ErrorKind::kInvalidThreadTopic,
               fill("invalid thread topic: topic rid '{}' does not resolve to a visible topic "
                    "synthesis row in this namespace",
                    {rid}));
}

}  // namespace korvane
