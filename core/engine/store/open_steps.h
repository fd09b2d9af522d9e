// Entry points of engine families that the open sequence,
// `finish_construction` and the statistics report call and that have no
// header of their own yet.
//
// Each function belongs to the family named above it and is defined in that
// family's own files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "engine/engine.h"
#include "engine/index/indices.h"
#include "base/sqlite.h"
#include "vector/hnsw.h"

namespace korvane {

class DeltaIndex;

// ------------------------------------------------ vector index

// Builds the cold index from the stored vectors: `build_vec_index_with_enc`
// of engine/index/indices.h.
// `len` of the published state's delta index (0 without one).
std::uint64_t delta_index_len(const SearchState* state);

// ------------------------------------------------ search state and identity

// The store's recorded embedder identity (meta embedder_digest, embedder_dim
// and embedder_name).
struct EmbedderIdentity {
  std::string digest;
  std::optional<std::string> name;
  std::uint64_t dim = 0;
};
// Present only when meta holds `embedder_digest` and a decimal
// `embedder_dim`.
Result<std::optional<EmbedderIdentity>> read_embedder_identity(db::Connection& conn);

// What open publishes as the first search state.
struct FirstSearchState {
  // The recorded identity when its dim equals the store's; otherwise absent
  // (provenance Unknown with `dim`).
  std::optional<EmbedderIdentity> provenance;
  std::size_t dim = 0;
  std::shared_ptr<DeltaIndex> delta;
  std::uint64_t generation = 0;
};
std::shared_ptr<const SearchState> make_first_search_state(FirstSearchState first);

// ------------------------------------------------ workers

std::shared_ptr<WriteRouter> make_write_router();

// ------------------------------------------------ finish_construction

// Attaches the engine-side default embedder for the store's dimension (the
// built-in model at 64, the catalogue default at 256); refusals discarded.
void attach_default_embedder(KorvaneDB& db);
// Mounts the installed packs beside the store; outcomes discarded.
void remount_installed(KorvaneDB& db);
// Seals op-log payloads that an unencrypted open left in plaintext.
void migrate_oplog_payload_encryption(KorvaneDB& db);

}  // namespace korvane
