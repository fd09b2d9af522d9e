// The record-lifecycle upkeep passes the maintenance cycle can run: episode
// splitting and tool-call artifact repair, as report objects for the cycle's
// JSON. Both steps are off by default in the cycle's configuration.

#include "engine/cognition/maintenance.h"
#include "engine/upkeep/upkeep.h"

namespace korvane::cognition {

Result<nlohmann::ordered_json> split_oversized_episodes_report(KorvaneDB& db, bool dry_run,
                                                               std::uint64_t min_chars) {
  KV_ASSIGN_OR_RETURN(SplitReport report, split_oversized_episodes(db, dry_run, min_chars));
  return report.to_json();
}

Result<nlohmann::ordered_json> repair_tool_call_artifacts_report(KorvaneDB& db, bool dry_run) {
  KV_ASSIGN_OR_RETURN(RepairReport report, repair_tool_call_artifacts(db, dry_run));
  return report.to_json();
}

}  // namespace korvane::cognition
