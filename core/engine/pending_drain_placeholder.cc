// Stand-in for the pending-operation drain until the write path's drain
// lands; that change deletes this file and defines
// `KorvaneDB::apply_pending_ops_once` in its own.
//
// Applying nothing is the honest answer while no code can apply a pending
// row: the rows stay pending in the operation log, and the materializer
// threads simply idle.

#include "engine/engine.h"

namespace korvane {

Result<std::uint64_t> KorvaneDB::apply_pending_ops_once(std::size_t /*limit*/) {
  return std::uint64_t{0};
}

}  // namespace korvane
