#include "engine/views/read_snapshot.h"

namespace korvane {

Result<ReadSnapshot> ReadSnapshot::begin(KorvaneDB& db) {
  ReadSnapshot snap(db.read_conn());
  KV_TRY(snap.conn().exec("BEGIN"));
  snap.open_ = true;
  return snap;
}

ReadSnapshot::~ReadSnapshot() {
  // A read transaction has nothing to keep; a failed end only means SQLite
  // already closed it.
  if (open_) (void)guard_->exec("COMMIT");
}

}  // namespace korvane
