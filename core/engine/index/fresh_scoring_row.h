// The scoring-cache row of a memory row just inserted from a description
// of it: active, its creation time as its last access, no synthesis
// columns yet (a caller that has them sets them). Shared by the writers that
// insert a memory outside the write path (the drain of a queued record, a
// replicated record), whose row descriptions name the memory columns alike.
//
// Thread-safe: a pure function.
#pragma once

#include "engine/index/scoring_cache.h"

namespace korvane {

// `Row` has the memory columns by these names: created_at, importance,
// half_life, valence, type, ns, certainty, domain, source, emotional_state.
template <class Row>
ScoringRow fresh_scoring_row(const Row& r) {
  ScoringRow row;
  row.created_at = r.created_at;
  row.importance = r.importance;
  row.half_life = r.half_life;
  row.last_access = r.created_at;
  row.valence = r.valence;
  row.consolidation_status = "active";
  row.type = r.type;
  row.namespace_ = r.ns;
  row.certainty = r.certainty;
  row.domain = r.domain;
  row.source = r.source;
  row.emotional_state = r.emotional_state;
  return row;
}

}  // namespace korvane
