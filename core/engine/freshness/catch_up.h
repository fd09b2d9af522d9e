// Following other connections' commits.
//
// Each handle builds its scoring cache, vector index and entity graph at open
// and then updates them with its own writes. A second handle on the same file
// (in this process or another) commits rows this handle's structures never
// hear of: without a catch-up it keeps recalling a memory the other handle
// forgot, as active, and never finds one the other handle recorded.
//
// The workload that shaped it: recalls are frequent and other writers are
// usually absent, so the common case must cost one cheap statement.
// `PRAGMA data_version` on the write connection changes only when another
// connection committed (this handle's own commits do not move it). When it
// moved, the operation-log rows past the handle's mark name the memories
// that changed (a consolidation's row names its synthesis, and the members
// it retired are found through the membership table; a conflict
// resolution's row names its conflict, and the loser it tombstoned is one of
// the conflict's two memories, both read again); each is re-read and
// its scoring row, its vectors (memory and chunks) and its entity links are
// replaced by what the store now holds, or withdrawn when it is no longer
// searchable. A synthesis whose state such a change moved (its source
// forgotten or corrected, a newer generation written under its logical key)
// has no row of its own: the syntheses depending on a changed memory, and
// the other generations of a changed synthesis, have their scoring rows read
// again. A relation or claim from another connection rebuilds the
// entity graph. Applying a pending row logs no row of its own, though the
// materializer of another handle links the record's entities when it
// applies one: rows seen pending are kept, and the entity links of the
// memories they name are read again once they are applied. The settings
// reads consult from memory (the status read policy, the provenance gate
// mode) are read again too.
//
// Applying a row this handle wrote itself is harmless: it re-reads the same
// state. Changes that are not logged (access counts and last-access times a
// recall of another handle bumps) are not followed; they only shade scores.
//
// Thread safety: `KorvaneDB::catch_up_with_other_writers` holds the write
// connection while it reads and updates the vectors and scoring rows, so no
// write of this handle interleaves with it, and the mark is guarded by that
// connection; the graph index is updated after the connection is released
// (a graph reader may take a connection while holding the graph lock). When
// the changed vectors find the delta full, it lets the connection go while
// it waits for room and then reads the store again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

// What one catch-up found past the mark.
struct CatchUpScan {
  std::vector<std::string> rids;  // memories named by the new rows, once each
  bool graph_changed = false;     // a relation or claim was logged
  std::int64_t last_rowid = 0;    // the last row read
  // Rows read (now or before) that are still pending, by rowid: whoever
  // applies one may change the entity links of the memory it names without
  // logging a row.
  std::vector<std::int64_t> unsettled;
  // Memories named by rows applied since they were seen pending, not in
  // `rids`: only their entity links are read again.
  std::vector<std::string> relinked;
  // Syntheses not in `rids` whose state a change to one of them may have
  // moved (invalidated or superseded): only their scoring rows are read
  // again.
  std::vector<std::string> restated;
  // Memories awaited for a vector that now have one (also in `rids`).
  std::vector<std::string> arrived;
};

// How long a catch-up keeps watching for the vector of a memory it read
// without one. The handle applying a peer's batch embeds its new memories
// right after the batch, waiting at most a few seconds each for room in the
// index; a memory still without a vector after this is taken to stay so
// (its store has no embedder), and full-text recall finds it meanwhile.
inline constexpr std::int64_t kAwaitVectorSeconds = 600;

}  // namespace korvane
