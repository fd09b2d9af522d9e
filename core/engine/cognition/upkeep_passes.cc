// The record-lifecycle upkeep passes the maintenance cycle can run: episode
// splitting and tool-call artifact repair. Their passes belong to the record
// lifecycle family and are not in this build yet, so an enabled step reports
// that plainly as the step's error line (both are off by default) rather
// than claiming work it did not do.

#include "engine/cognition/maintenance.h"

namespace korvane::cognition {

Result<nlohmann::ordered_json> split_oversized_episodes_report(KorvaneDB& /*db*/, bool /*dry_run*/,
                                                               std::uint64_t /*min_chars*/) {
  return Error::capability_unavailable("split_oversized_episodes",
                                       "the episode-splitting pass is not built in this version");
}

Result<nlohmann::ordered_json> repair_tool_call_artifacts_report(KorvaneDB& /*db*/,
                                                                 bool /*dry_run*/) {
  return Error::capability_unavailable("repair_tool_call_artifacts",
                                       "the artifact-repair pass is not built in this version");
}

}  // namespace korvane::cognition
