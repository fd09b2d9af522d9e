// Entry points of engine families that are not built yet, in the least form
// their callers need. None of them invents a result: a structure that cannot
// be built yet is empty (an empty cold index) and post-open work that cannot
// run yet does nothing.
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

// Packs and the op-log sealing pass, run by finish_construction.
void remount_installed(KorvaneDB& /*db*/) {}
void migrate_oplog_payload_encryption(KorvaneDB& /*db*/) {}

}  // namespace korvane
