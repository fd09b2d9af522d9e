// Links the memories a replicated batch created to the known entities their
// texts name. Only the batch's own memories are read, so an apply costs the
// same whatever the size of the store.
//
// Thread safety: takes the write connection itself; callers must not hold it.
#pragma once

#include <vector>

#include "base/error.h"
#include "engine/replication/replication.h"

namespace korvane::replication {

// `records` carry their opened texts. Links are derived state: the caller
// may drop the error and leave them to a later backfill.
Status backfill_entities_for(KorvaneDB& db, const std::vector<UnembeddedRecord>& records);

}  // namespace korvane::replication
