// Entry points of engine families that are not built yet, in the least form
// their callers need. None of them invents a result: a structure that cannot
// be built yet is empty or absent (an empty cold index, no router, no search
// state) and post-open work that cannot run yet does nothing.
//
// When a family lands, it takes its functions over in its own file and they
// leave this one.

#include "engine/open_steps.h"

namespace korvane {

// Cold vector index: until the build from stored vectors exists, open starts
// with an empty index of the store's width.
Result<HnswIndex> build_vec_index_with_enc(db::Connection& /*conn*/, std::size_t dim,
                                           const EncryptionProvider* /*encryption*/) {
  return HnswIndex(dim);
}

// Search state: nothing is published yet, so nothing holds a delta index.
std::shared_ptr<const SearchState> make_first_search_state(FirstSearchState /*first*/) {
  return nullptr;
}

std::uint64_t delta_index_len(const SearchState* /*state*/) { return 0; }

// Workers: the synchronous-writer registry.
std::shared_ptr<WriteRouter> make_write_router() { return nullptr; }

// Embedders and packs, run by finish_construction.
void attach_default_embedder(KorvaneDB& /*db*/) {}
void remount_installed(KorvaneDB& /*db*/) {}
void migrate_oplog_payload_encryption(KorvaneDB& /*db*/) {}

}  // namespace korvane
