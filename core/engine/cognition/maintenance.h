// The write-debt ledger and the maintenance cycle.
//
// The ledger tells the host how much upkeep is owed: meta
// `writes_since_think` (raised by every writer inside its own transaction)
// and `last_think_at`, read back with the open conflicts and pending
// triggers. A think pass with its conflict scan, or a maintenance cycle that
// is not a dry run, clears it.
//
// The maintenance cycle chains the think pass and the upkeep passes of other
// families in a fixed order and never stops at a failure: each failing step
// becomes one error line ("{step}: {error}") and the rest run. A real cycle
// then clears the ledger and stores its report under meta
// `last_maintenance_cycle`; a dry run skips the think pass and the entity
// backfill, runs the other enabled passes in their own dry-run form and
// stores nothing.
//
// Thread safety: every function takes the connections it needs itself,
// except `clear_maintenance_debt_on`, whose caller holds the write
// connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/sqlite.h"

namespace korvane {
class KorvaneDB;
}  // namespace korvane

namespace korvane::cognition {

inline constexpr std::string_view kMaintenanceAuditTarget = "korvanedb::audit::maintenance";

struct MaintenanceDebt {
  std::uint64_t writes_since_think = 0;
  std::optional<double> last_think_at;
  std::uint64_t open_conflicts = 0;
  std::uint64_t pending_triggers = 0;
};

// Never fails: an unreadable figure is 0 (or absent).
MaintenanceDebt maintenance_debt(KorvaneDB& db);
// meta last_think_at = now, writes_since_think = "0".
// REQUIRES: the caller holds the write connection `conn`.
Status clear_maintenance_debt_on(db::Connection& conn, double now);
// meta last_think_at = now only.
// REQUIRES: the caller holds the write connection `conn`.
Status stamp_last_think_on(db::Connection& conn, double now);

struct MaintenanceCycleConfig {
  std::uint64_t max_pending_triggers = 64;
  std::uint64_t max_auto_relate_edges = 500;
  std::uint64_t split_min_chars = 1500;
  bool run_think = true;
  bool burn_down_conflicts = true;
  bool prune_triggers = true;
  bool recalibrate_importance = true;
  bool backfill_entities = true;
  bool auto_relate = true;
  bool split_oversized = false;
  bool repair_artifacts = false;
  bool dry_run = false;
};

// The sub-reports are kept as their JSON objects, in their own key order.
struct MaintenanceCycleReport {
  double ran_at = 0.0;
  std::optional<std::uint64_t> think_consolidations;
  std::optional<std::uint64_t> think_conflicts_found;
  std::optional<std::uint64_t> think_triggers_expired;
  std::optional<std::uint64_t> entities_linked;
  std::optional<std::uint64_t> relations_upserted;
  std::optional<nlohmann::ordered_json> conflicts;
  std::optional<nlohmann::ordered_json> triggers;
  std::optional<nlohmann::ordered_json> importance;
  std::optional<nlohmann::ordered_json> split;
  std::optional<nlohmann::ordered_json> repair;
  std::vector<std::string> errors;

  // Compact JSON with all twelve keys in field order; absent values null.
  std::string to_json_text() const;
};

// Never fails.
MaintenanceCycleReport run_maintenance_cycle(KorvaneDB& db, const MaintenanceCycleConfig& config);
// The stored report text of the last real cycle, none before the first.
Result<std::optional<std::string>> last_maintenance_cycle(KorvaneDB& db);

// Upkeep passes of the record-lifecycle family that the cycle runs; their
// reports as JSON objects in their own key order.
Result<nlohmann::ordered_json> split_oversized_episodes_report(KorvaneDB& db, bool dry_run,
                                                               std::uint64_t min_chars);
Result<nlohmann::ordered_json> repair_tool_call_artifacts_report(KorvaneDB& db, bool dry_run);

}  // namespace korvane::cognition
