// The published search state, the engine-side embedder and the store's
// embedder identity. See search_state.h for the rules they keep.

#include "engine/index/search_state.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/debug_quoted.h"
#include "base/log.h"
#include "base/log_targets.h"
#include "embedder/default.h"
#include "embedder/downloaded.h"
#include "embedder/embedder.h"
#include "engine/engine.h"
#include "engine/store/meta.h"
#include "engine/store/open_steps.h"
#include "vector/delta_index.h"

namespace korvane {

namespace {

// Label that embed() passes into its invalid-embedding errors; their message then reads "invalid
// embedding at embed(): ...".
constexpr std::string_view kEmbedOp = "embed";
// The catalogue model a 256-wide store gets by default.
constexpr std::string_view kDefaultCatalogueModel = "potion-base-8M";
// Compared with the store's width in attach_default_embedder, after the bundled model's own width
// has been ruled out.
constexpr std::size_t kCatalogueDefaultDim = 256;

constexpr std::string_view kNothingToAdopt =
    "no fingerprinted embedder is attached, so there is no identity to adopt; attach one with "
    "set_embedder() first";

// Ties a phase to its spelling in the stored record.
struct PhaseName {
  ReembedPhase phase;
  std::string_view name;
};
// A phase without a row here cannot be parsed, and parse_reembed_status then rejects the whole
// record, so a new enumerator needs its row too.
constexpr PhaseName kPhaseNames[] = {
    {ReembedPhase::kProbing, "Probing"},     {ReembedPhase::kEncoding, "Encoding"},
    {ReembedPhase::kRebuilding, "Rebuilding"}, {ReembedPhase::kSwapping, "Swapping"},
    {ReembedPhase::kVerifying, "Verifying"}, {ReembedPhase::kCompleted, "Completed"},
    {ReembedPhase::kAborted, "Aborted"},
};

// A new state equal to `base` except for what the caller changes next.
std::shared_ptr<SearchState> copy_state(const SearchState& base) {
  // The copy is shallow: the delta index and the embedder are shared pointers, so both states
  // refer to the same objects. Writing to the copy's own fields leaves holders of `base`
  // undisturbed.
  return std::make_shared<SearchState>(base);
}

// The provenance `set_embedder` gives the indexed vectors, or the refusal.
Result<EmbeddingProvenance> choose_provenance(const EmbeddingProvenance& current,
                                              const std::optional<std::string>& fingerprint,
                                              const std::optional<std::string>& name,
                                              std::uint64_t dim, std::uint64_t indexed) {
  if (indexed == 0) {
    // Nothing is indexed yet, so the new embedder defines the space.
    if (fingerprint) return EmbeddingProvenance::make_known(*fingerprint, name, dim);
    // An embedder without a fingerprint resets an empty store to Unknown, even if an earlier
    // embedder had made it Known.
    return EmbeddingProvenance::make_unknown(dim);
  }
  // Vectors of an unrecorded model cannot be compared with anything.
  if (!current.known()) return EmbeddingProvenance::make_unknown(current.dim);
  // Both sides compare as optionals, so an embedder without a fingerprint differs from a known
  // digest and is refused as well. With "blake3:a" current, "blake3:b" and no fingerprint both end
  // here.
  if (fingerprint != current.digest) {
    return Error::embedder_change(current.digest, fingerprint, dim, indexed);
  }
  // The fingerprints match, so the existing provenance is kept whole, including its model name,
  // even if the new embedder reports a different one.
  return current;
}

}  // namespace

// ------------------------------------------------------------ free helpers

std::optional<ReembedPhase> parse_reembed_phase(std::string_view text) {
  // The comparison is exact, so "Swapping" is found and "swapping" is not.
  for (const PhaseName& p : kPhaseNames) {
    if (p.name == text) return p.phase;
  }
  return std::nullopt;
}

// Only `generation` and `phase` are required, and a bad value in either rejects the record. The
// other fields are optional: a missing or unusable value leaves the default and the record still
// counts.
std::optional<ReembedStatus> parse_reembed_status(std::string_view json_text) {
  // With exceptions off, malformed text gives a discarded value. That is not an object, so the
  // next check turns it away together with arrays and plain scalars.
  nlohmann::json v = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return std::nullopt;
  ReembedStatus status;

  auto gen = v.find("generation");
  // Fractions such as 2.5 are floating-point values in the parsed JSON and fail here instead of
  // being truncated.
  if (gen == v.end() || !gen->is_number_integer()) return std::nullopt;
  // The unsigned test comes first so that values above the signed 64-bit range are not read as
  // int64 and mistaken for negatives. A generation of -1 is signed and is rejected.
  if (!gen->is_number_unsigned() && gen->get<std::int64_t>() < 0) return std::nullopt;
  status.generation = gen->get<std::uint64_t>();

  auto phase = v.find("phase");
  if (phase == v.end() || !phase->is_string()) return std::nullopt;
  std::optional<ReembedPhase> parsed = parse_reembed_phase(phase->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  status.phase = *parsed;

  // A missing key and a value of another type both give an empty string.
  auto text_of = [&](const char* key) -> std::string {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  status.old_embedder = text_of("old_embedder");
  status.new_embedder_name = text_of("new_embedder_name");
  // A negative width such as -1 is not unsigned, so `old_dim` stays absent instead of wrapping to
  // a huge number.
  if (auto dim = v.find("old_dim"); dim != v.end() && dim->is_number_unsigned()) {
    status.old_dim = dim->get<std::uint64_t>();
  }
  if (auto started = v.find("started_at_unix"); started != v.end() && started->is_number()) {
    const double secs = started->get<double>();
    // Negative and non-finite times become 0.0: -5 is stored as 0.0, 12.5 is kept.
    status.started_at_unix = std::isfinite(secs) && secs > 0.0 ? secs : 0.0;
  }
  // A value of another type or case, such as "pause", compares unequal and leaves the default,
  // kQueue.
  if (auto policy = v.find("write_policy"); policy != v.end() && *policy == "Pause") {
    status.write_policy = ReembedWritePolicy::kPause;
  }
  return status;
}

// The hash covers bit patterns, not numeric values: 0.0f and -0.0f compare equal but hash
// differently. An empty span gives the hash of no input.
Digest32 embedding_hash(std::span<const float> vector) {
  Blake3Hasher hasher;
  // On a little-endian host the floats already lie in memory in the order to be hashed, so the
  // whole span goes in at once. Other hosts feed each float's bits separately to reach the same
  // digest.
  if constexpr (std::endian::native == std::endian::little) {
    hasher.update(ByteView(reinterpret_cast<const std::uint8_t*>(vector.data()),
                           vector.size() * sizeof(float)));
  } else {
    for (float f : vector) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, &f, sizeof bits);
      hasher.update_u32_le(bits);
    }
  }
  return hasher.finalize();
}

// Finding another digest is reported as success, so the status alone does not tell a caller
// whether anything was written. adopt_embedder_identity, which must refuse in that case, therefore
// reads the identity first.
Status persist_embedder_identity(db::Connection& conn, const std::optional<std::string>& name,
                                 std::string_view digest, std::uint64_t dim) {
  KV_ASSIGN_OR_RETURN(auto recorded, get_meta(conn, "embedder_digest"));
  // A recorded identity describes vectors already stored; it is never
  // replaced by another model's.
  if (recorded && *recorded != digest) return ok_status();
  // If a later write fails, the digest is already in place. A repeat with the same digest passes
  // the check above and writes the remaining keys.
  KV_TRY(put_meta(conn, "embedder_digest", digest));
  KV_TRY(put_meta(conn, "embedder_dim", std::to_string(dim)));
  if (name) KV_TRY(put_meta(conn, "embedder_name", *name));
  return ok_status();
}

// ------------------------------------------------ entry points of the open

std::shared_ptr<const SearchState> make_first_search_state(FirstSearchState first) {
  // No embedder is set here, so embed() is refused until set_embedder publishes a successor.
  auto state = std::make_shared<SearchState>();
  if (first.provenance) {
    state->provenance = EmbeddingProvenance::make_known(
        std::move(first.provenance->digest), std::move(first.provenance->name), first.provenance->dim);
  } else {
    state->provenance = EmbeddingProvenance::make_unknown(first.dim);
  }
  // Successors made by copy_state carry this same pointer, which is why one delta index serves
  // them all.
  state->delta = std::move(first.delta);
  state->generation = first.generation;
  return state;
}

// A missing state or a state without an index counts as empty.
std::uint64_t delta_index_len(const SearchState* state) {
  if (state == nullptr || state->delta == nullptr) return 0;
  return state->delta->len();
}

// Attaching a default is best effort: an unmatched width, a failed fetch or a refused attachment
// each leave the handle as it was, and the caller gets no error.
void attach_default_embedder(KorvaneDB& db) {
  std::shared_ptr<const Embedder> embedder;
  if (db.embedding_dim() == BundledEmbedder::kDim) {
    embedder = std::make_shared<BundledEmbedder>();
  } else if (db.embedding_dim() == kCatalogueDefaultDim) {
    auto fetched = DownloadedEmbedder::fetch(kDefaultCatalogueModel);
    if (!fetched.ok()) return;
    embedder = std::move(fetched).value();
  } else {
    return;
  }
  // A refusal (say, the store records another model) leaves the handle
  // without an engine-side embedder; the host may attach its own.
  Status attached = db.set_embedder(std::move(embedder));
  if (!attached.ok()) {
    KV_LOG(kDebug, kLogEmbedder, "default embedder not attached",
           {"error", attached.error().message()});
  }
}

// The width is read from the fetched model itself, so a failed fetch is returned as the error.
Result<std::size_t> fetch_default_model_dim() {
  KV_ASSIGN_OR_RETURN(auto model, DownloadedEmbedder::fetch(kDefaultCatalogueModel));
  return model->dim();
}

// ------------------------------------------------------ engine operations

Status KorvaneDB::try_publish_search_state(std::shared_ptr<const SearchState> next) {
  std::shared_ptr<const SearchState> current = search_state_.load();
  // compare_exchange succeeds only if `current` is still the published state, so a publish that
  // slips in between is seen and judged before it can be replaced.
  for (;;) {
    // Equal generations pass, because attaching an embedder keeps the generation. Over generation
    // 5, a state with 3 is refused and another with 5 is accepted. With nothing published yet
    // there is nothing to compare.
    if (current && next->generation < current->generation) {
      return Error::stale_generation(current->generation, next->generation);
    }
    // On failure `current` is reloaded and the generation checked again.
    if (search_state_.compare_exchange(current, next)) return ok_status();
  }
}

// REQUIRES: `embedder` is not null; it is dereferenced at once. A refusal returns before the
// publish, so the previous embedder stays active.
Status KorvaneDB::set_embedder(std::shared_ptr<const Embedder> embedder) {
  const std::uint64_t dim = embedder->dim();
  const std::optional<std::string> fingerprint = embedder->fingerprint();
  const std::optional<std::string> name = embedder->name();

  // Held from the load to the publish, so that two concurrent attachments cannot both decide from
  // the same old state. It is taken before the count below opens a connection.
  std::lock_guard identity(identity_lock_);
  std::shared_ptr<const SearchState> current = search_state_.load();
  const std::uint64_t index_dim = current->provenance.dim;
  KV_ASSIGN_OR_RETURN(std::uint64_t indexed, count_indexed_memories_for_set_embedder());
  // A store's width is fixed at creation; only a re-embedding changes it.
  if (dim != index_dim) return Error::embedder_dimension_change(index_dim, indexed, dim);
  KV_ASSIGN_OR_RETURN(EmbeddingProvenance provenance,
                      choose_provenance(current->provenance, fingerprint, name, dim, indexed));

  // The generation is copied along with the rest, so the publish is refused only if a higher one
  // has appeared meanwhile.
  std::shared_ptr<SearchState> next = copy_state(*current);
  next->provenance = std::move(provenance);
  next->embedder_name = name;
  next->embedder_digest = fingerprint;
  next->embedder = std::move(embedder);
  KV_TRY(try_publish_search_state(std::move(next)));
  adopt_persisted_window();
  return ok_status();
}

// The width is checked here before set_embedder would do it, so that the message can name the
// model and offer both ways out.
Status KorvaneDB::set_embedder_named(std::string_view name) {
  KV_ASSIGN_OR_RETURN(auto model, DownloadedEmbedder::fetch(name));
  if (model->dim() != embedding_dim_) {
    const std::string model_dim = std::to_string(model->dim());
    return Error::invalid_input("embedder " + debug_quoted(name) + " dim=" + model_dim +
                                " but engine was opened with dim=" +
                                std::to_string(embedding_dim_) +
                                "; either reopen with `KorvaneDB::new(path, " + model_dim +
                                ")` or pick a differently-dimensioned named embedder");
  }
  return set_embedder(std::move(model));
}

bool KorvaneDB::has_embedder() const {
  std::shared_ptr<const SearchState> state = search_state_.load();
  return state && state->embedder;
}

Result<std::vector<float>> KorvaneDB::embed(std::string_view text) {
  // The embedder and the expected width come from this one snapshot, so a concurrent attachment
  // cannot pair one model with another's width.
  std::shared_ptr<const SearchState> state = search_state_.load();
  if (!state || !state->embedder) return Error::no_embedder();
  Result<std::vector<float>> embedded = state->embedder->embed(text);
  if (!embedded.ok()) {
    const Error& err = embedded.error();
    // Embedders already report their failures as Inference errors.
    if (err.kind() == ErrorKind::kInference) return std::move(embedded).error();
    // Other kinds are rewrapped with their full message: a model-loading failure "gone" becomes
    // the inference error "model loading error: gone".
    return Error::inference(err.message());
  }
  std::vector<float> vector = std::move(embedded).value();
  const std::uint64_t dim = state->provenance.dim;
  if (vector.size() != dim) {
    return Error::invalid_embedding(kEmbedOp, "dimension mismatch: expected " + std::to_string(dim) +
                                                  ", got " + std::to_string(vector.size()));
  }
  // Stops at the first NaN or infinity and passes its position on in the error.
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (!std::isfinite(vector[i])) {
      return Error::invalid_embedding(kEmbedOp,
                                      "non-finite element " + format_double(vector[i]) +
                                          " at index " + std::to_string(i),
                                      i);
    }
  }
  // Reached only with a vector that passed both checks, so rejected output never leads to a
  // recorded identity.
  note_possible_truncation(text.size());
  stamp_embedder_identity_once();
  return vector;
}

Result<std::optional<EmbedderIdentity>> KorvaneDB::embedder_identity() {
  ConnGuard guard = conn();
  return read_embedder_identity(*guard);
}

void KorvaneDB::stamp_embedder_identity_once() {
  // Once a stamp has succeeded, later embeddings skip the connection and the metadata read.
  if (identity_stamped_.load()) return;
  std::shared_ptr<const SearchState> state = search_state_.load();
  // Without a fingerprint there is nothing to record. The flag stays unset, so a fingerprinted
  // embedder attached later can still stamp.
  if (!state || !state->embedder_digest) return;
  // The lambda confines the connection guard to the write. A store that already records another
  // digest also reports success here, which ends further attempts.
  Status stamped = [&] {
    ConnGuard guard = conn();
    return persist_embedder_identity(*guard, state->embedder_name, *state->embedder_digest,
                                     state->provenance.dim);
  }();
  // A failed stamp is retried at the next embedding.
  if (stamped.ok()) identity_stamped_.store(true);
}

Result<std::string> KorvaneDB::adopt_embedder_identity() {
  std::shared_ptr<const SearchState> state = search_state_.load();
  if (!state || !state->embedder_digest) return Error::invalid_input(kNothingToAdopt);
  const std::string& digest = *state->embedder_digest;
  {
    // This scope releases the connection before `identity_lock_` is taken below; the lock order is
    // identity lock first, connection second.
    ConnGuard guard = conn();
    KV_ASSIGN_OR_RETURN(std::optional<EmbedderIdentity> recorded, read_embedder_identity(*guard));
    if (recorded) {
      if (recorded->digest == digest) return digest;
      return Error::invalid_input(
          "this database already records embedder " + recorded->digest + "; adopting " + digest +
          " would silently reinterpret its existing vectors. Use reembed() to move an index "
          "between embedders.");
    }
    KV_TRY(persist_embedder_identity(*guard, state->embedder_name, digest, state->provenance.dim));
  }
  std::shared_ptr<SearchState> next = copy_state(*state);
  next->provenance =
      EmbeddingProvenance::make_known(digest, state->embedder_name, state->provenance.dim);
  {
    std::lock_guard identity(identity_lock_);
    next->generation = search_state_.load()->generation;
    KV_TRY(try_publish_search_state(std::move(next)));
  }
  return digest;
}

Result<std::uint64_t> KorvaneDB::count_indexed_memories_for_set_embedder() {
  ConnGuard guard = read_conn();
  // Only active memories that have a vector count, so a store holding nothing but text or inactive
  // rows is treated as empty by set_embedder.
  KV_ASSIGN_OR_RETURN(std::int64_t n,
                      guard->query_int64("SELECT COUNT(*) FROM memories WHERE embedding IS NOT "
                                         "NULL AND consolidation_status = 'active'"));
  // A negative number would turn into a huge count when cast, -1 into 18446744073709551615, hence
  // the clamp to zero.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
}

// An absent key, a failed read and an invalid record all give nothing, so callers cannot tell them
// apart.
std::optional<ReembedStatus> KorvaneDB::reembed_status() {
  std::optional<std::string> text;
  {
    // The connection is released before the text is parsed.
    ConnGuard guard = read_conn();
    auto read = get_meta(*guard, "reembed_state");
    if (!read.ok() || !*read) return std::nullopt;
    text = std::move(*read);
  }
  return parse_reembed_status(*text);
}

}  // namespace korvane
