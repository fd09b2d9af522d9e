// Links the memories a replicated batch created to the known entities their
// texts name (only the batch's own memories are read), and the store's
// memories to the entities the batch's relations named.
//
// Thread safety: takes the write connection itself; callers must not hold it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "engine/replication/replication.h"

namespace korvane::replication {

// `records` carry their opened texts. Links are derived state: the caller
// may drop the error and leave them to a later backfill.
Status backfill_entities_for(KorvaneDB& db, const std::vector<UnembeddedRecord>& records);

// Links every active memory whose text names one of `names` (the entities
// of the batch's relations) to it: one pass over the memories per batch,
// each text tokenized once, instead of one pass per relation.
Status backfill_entity_names(KorvaneDB& db, const std::vector<std::string>& names);

}  // namespace korvane::replication
