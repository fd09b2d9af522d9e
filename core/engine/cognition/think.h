// The think pass: the host-invoked cognition pass between conversations.
//
// One pass drains deferred materialization, expires overdue triggers, runs
// the standing detectors, optionally extracts attribute claims, scans for
// conflicts, raises gossip triggers, consolidates, optionally mines
// patterns, runs one learning cycle, adds its own weights, pattern and
// session-awareness triggers, persists every trigger through the cooldowns,
// re-derives the personality, settles the write-debt ledger and logs one
// "think" row. Nothing schedules it but the host (directly or through the
// maintenance cycle).
//
// The pass is no transaction: each step commits on its own and a failing
// step that ends the pass leaves what earlier steps wrote. Steps whose
// failure only degrades the pass (the drain, attribute claims, learning,
// personality) log a warning to "korvanedb::engine::cognition" and go on.
//
// Thread safety: runs on the caller's thread; takes the write connection
// per statement group and never holds it while calling another operation.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "engine/cognition/triggers.h"

namespace korvane {
class KorvaneDB;
}  // namespace korvane

namespace korvane::cognition {

struct ThinkConfig {
  double importance_threshold = 0.5;
  double decay_threshold = 0.1;
  std::uint64_t max_triggers = 10;
  double consolidation_sim_threshold = 0.6;
  double consolidation_time_window_days = 7.0;
  std::uint64_t consolidation_min_cluster = 2;
  std::uint64_t consolidation_limit = 5;
  std::int64_t min_active_memories = 10;
  bool run_consolidation = true;
  bool run_conflict_scan = true;
  bool run_pattern_mining = false;
  bool consolidation_require_entity_overlap = true;
  bool run_personality = true;
  bool extract_attribute_claims = false;
};

struct ThinkResult {
  std::vector<Trigger> triggers;  // persisted by this pass, most urgent first
  std::uint64_t consolidation_count = 0;
  std::uint64_t conflicts_found = 0;
  std::uint64_t patterns_new = 0;
  std::uint64_t patterns_updated = 0;
  std::uint64_t expired_triggers = 0;
  bool personality_updated = false;
  std::uint64_t duration_ms = 0;
};

// At most this many pending op-log rows are applied per pass, in batches.
inline constexpr std::uint64_t kThinkDrainLimit = 4096;
inline constexpr std::uint64_t kThinkDrainBatch = 64;
// How often one drain waits for the materializer passes in flight: a row
// they keep failing and retrying would otherwise keep it waiting.
inline constexpr std::uint64_t kThinkDrainWaits = 4;

// Applies the backlog of pending op-log rows, up to kThinkDrainLimit, and
// waits for the rows the materializer threads hold meanwhile, so that a
// scan after it reads the entity links and claims of every memory written
// so far instead of whatever the background drain has reached. A failure
// is logged and the caller scans what is there. The think pass starts with
// it, and so do the host's consolidation calls, whose entity test reads
// those links.
void drain_pending(KorvaneDB& db);

Result<ThinkResult> think(KorvaneDB& db, const ThinkConfig& config);

}  // namespace korvane::cognition
