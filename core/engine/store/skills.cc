// The skill-outcome timeline count. The table `skill_outcomes` is a durable
// log of individual skill outcomes that hosts write themselves (through the
// SQL pass-through); the engine only counts it.

#include "engine/engine.h"
#include "base/strict_columns.h"

namespace korvane {

Result<std::int64_t> KorvaneDB::skill_outcome_count() {
  ConnGuard guard = conn();
  KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare("SELECT COUNT(*) FROM skill_outcomes"));
  KV_TRY(stmt.step_row());
  return db::strict_int64(stmt, 0);
}

}  // namespace korvane
