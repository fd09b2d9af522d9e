// The published search state and the store's embedder identity.
//
// Vectors of two embedding models must never meet in one index: cosine
// distance between unrelated spaces still returns plausible numbers, so such
// a mix would look fine and be wrong. Two mechanisms keep the spaces apart.
//
// The search state binds, in one immutable value, the delta vector index, the
// active embedder, the identity of the vectors the index holds and the
// generation of the embedding space. Every operation that embeds or searches
// loads it once (`KorvaneDB::search_state()`, lock-free) and works on that
// snapshot; a change of embedder publishes a whole new value. A loaded state
// stays valid for as long as its holder keeps it, even after a newer one is
// published. A publish never installs a lower generation than the one it
// replaces (`try_publish_search_state`).
//
// The store's embedder identity, meta `embedder_digest`, `embedder_dim` and
// `embedder_name`, says which model produced the stored vectors, so that a
// later run cannot silently attach another. It is written once (by the first
// fingerprinted `embed`, or by `adopt_embedder_identity`) and never
// overwritten with another digest here.
//
// What the write path and recall use:
//   auto state = db.search_state();          // keep it for the whole operation
//   state->provenance.dim                    // the width every vector must have
//   state->delta->append_inner(key, v, seq, /*published=*/false) ... publish
//   state->generation                        // compare before/after to detect
//                                            // an embedding-space change
//   db.embed(text)                           // the engine-side embedder
//
// Thread safety: `SearchState` is immutable once published and shared by
// reference count. The engine operations declared for this family in
// engine.h may be called from any thread; `set_embedder` and the adoption
// serialise on `identity_lock_`, which is always taken before the write
// connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "base/error.h"
#include "base/sqlite.h"

namespace korvane {

class DeltaIndex;
class Embedder;

// The identity of the vectors held by an index: Known (a fingerprint, an
// optional model name and the width) or Unknown (only the width; the model
// is unrecorded).
struct EmbeddingProvenance {
  std::uint64_t dim = 0;
  // Present exactly for a Known provenance.
  std::optional<std::string> digest;
  std::optional<std::string> name;

  bool known() const { return digest.has_value(); }
  static EmbeddingProvenance make_known(std::string digest, std::optional<std::string> name,
                                        std::uint64_t dim) {
    return EmbeddingProvenance{dim, std::move(digest), std::move(name)};
  }
  static EmbeddingProvenance make_unknown(std::uint64_t dim) { return EmbeddingProvenance{dim, {}, {}}; }

  bool operator==(const EmbeddingProvenance&) const = default;
};

// Index-build settings carried from state to state unchanged. Nothing in the
// engine reads them; they exist so a state describes the index it was made
// for.
struct CarriedIndexSettings {
  std::uint64_t epoch = 0;
  std::uint32_t max_links = 16;
  std::uint32_t ef_construction = 200;
  std::uint32_t ef_search = 50;
};

class SearchState {
 public:
  EmbeddingProvenance provenance;
  std::optional<std::string> embedder_name;    // `name()` of the active embedder
  std::optional<std::string> embedder_digest;  // `fingerprint()` of the active embedder
  std::shared_ptr<DeltaIndex> delta;           // shared by every state of one open
  std::shared_ptr<const Embedder> embedder;    // absent until one is attached
  std::uint64_t generation = 0;                // of the embedding space
  CarriedIndexSettings carried;
};

// The phases of a re-embedding, in order.
enum class ReembedPhase : std::uint8_t {
  kProbing,
  kEncoding,
  kRebuilding,
  kSwapping,
  kVerifying,
  kCompleted,
  kAborted,
};

// Exact, case-sensitive phase names ("Probing" ... "Aborted").
std::optional<ReembedPhase> parse_reembed_phase(std::string_view text);

enum class ReembedWritePolicy : std::uint8_t { kPause, kQueue };

// A re-embedding in flight, as recorded in meta `reembed_state`. Only its
// presence matters to this engine: the drain leaves queued record writes
// pending while one is recorded.
struct ReembedStatus {
  std::uint64_t generation = 0;
  ReembedPhase phase = ReembedPhase::kProbing;
  std::string old_embedder;
  std::string new_embedder_name;
  std::optional<std::uint64_t> old_dim;
  double started_at_unix = 0.0;
  ReembedWritePolicy write_policy = ReembedWritePolicy::kQueue;
};

// Parses a `reembed_state` value; nothing when it is not a valid record.
std::optional<ReembedStatus> parse_reembed_status(std::string_view json_text);

// BLAKE3 over the vector's little-endian 32-bit floats; the operation log's
// `embedding_hash`.
Digest32 embedding_hash(std::span<const float> vector);

// Writes the store's embedder identity unless another digest is already
// recorded (then nothing is written). One INSERT OR REPLACE per key; the
// first failing statement's error is returned and earlier writes stay.
// REQUIRES: exclusive use of `conn`.
Status persist_embedder_identity(db::Connection& conn, const std::optional<std::string>& name,
                                 std::string_view digest, std::uint64_t dim);

}  // namespace korvane
