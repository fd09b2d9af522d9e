// Proactive triggers: the proposal a detector returns, the stored row the
// host moves through its delivery lifecycle, and the detectors themselves.
//
// Detectors only read and return unsaved `Trigger` records; the think pass
// is the one caller that stores them, through `filter_and_persist_triggers`,
// which applies the per-type cooldown (a pending or delivered row with the
// same cooldown key, younger than the cooldown, suppresses a new one) and
// sets the per-type expiry. Every stored trigger is logged as "trigger_fire"
// and every accepted lifecycle move as its own op type, so peers replay them;
// expiry and pruning are local and never logged.
//
// On an encrypted store no memory text reaches `trigger_log` in the clear:
// the reason is sealed like a memory text (readers open it) and the context
// keys that quote memory texts are left out of the stored row, which still
// names the memories by rid.
//
// Thread safety: every function takes the engine's write connection itself,
// per statement group, and never while calling another engine operation
// (the connection's mutex is not re-entrant); callers must not hold it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/sqlite.h"

namespace korvane {
class KorvaneDB;
}  // namespace korvane

namespace korvane::cognition {

inline constexpr std::string_view kCognitionTarget = "korvanedb::engine::cognition";

// Escalation is justified by this many open conflicts, or by a critical one
// open longer than this; the escalation detector and pruning agree on both.
inline constexpr std::int64_t kEscalationOpenCount = 6;
inline constexpr double kCriticalAgingSecs = 259200.0;

// A proposal, never stored as such.
struct Trigger {
  std::string trigger_type;
  std::string reason;
  double urgency = 0.0;
  std::vector<std::string> source_rids;
  std::string suggested_action;
  nlohmann::json context = nlohmann::json::object();
};

// One row of `trigger_log` as read back.
struct PersistedTrigger {
  std::string trigger_id;
  std::string trigger_type;
  double urgency = 0.0;
  std::string status;
  std::string reason;
  std::string suggested_action;
  std::vector<std::string> source_rids;
  nlohmann::json context = nlohmann::json::object();
  double created_at = 0.0;
  std::optional<double> delivered_at;
  std::optional<double> acknowledged_at;
  std::optional<double> acted_at;
  std::optional<double> expires_at;
};

struct TriggerPruneReport {
  bool dry_run = true;
  std::uint64_t pending_before = 0;
  std::uint64_t expired_overdue = 0;
  std::uint64_t expired_stale = 0;
  std::uint64_t expired_over_cap = 0;
  std::uint64_t pending_after = 0;

  // Compact JSON in field order (the maintenance report embeds it).
  std::string to_json_text() const;
};

// ------------------------------------------------ records (trigger_store.cc)

// Seconds a pending or delivered trigger with the same key suppresses a new
// one, and seconds until a pending one expires, by type name.
double trigger_cooldown_secs(std::string_view trigger_type);
double trigger_expiry_secs(std::string_view trigger_type);
// The type name, or "{type}:{sorted rids joined by ','}" with source rids.
// Gossip triggers are keyed per category ("gossip_" + category name), so a
// pending proposal for one category does not silence the others.
std::string build_cooldown_key(const Trigger& t);
// The first 120 characters of `text`, then "…"; shorter texts unchanged.
std::string snippet_for_trigger(std::string_view text);
// Sorts by urgency, largest first, stable, IEEE total order.
void sort_by_urgency(std::vector<Trigger>& triggers);

// Leaves out of an object context, on an encrypted store, the keys that
// quote memory texts; whichever store raised the trigger.
void drop_quoted_texts(const KorvaneDB& db, nlohmann::json& context);

// Stores one trigger unless its cooldown suppresses it; the new id.
Result<std::optional<std::string>> persist_trigger(KorvaneDB& db, const Trigger& t, double now);
// Persists in input order; the stored ones, in input order. The first error
// ends the batch (the ones stored before it stay).
Result<std::vector<Trigger>> filter_and_persist_triggers(KorvaneDB& db,
                                                         const std::vector<Trigger>& triggers,
                                                         double now);
// Pending triggers past their expiry become expired; the count.
Result<std::uint64_t> expire_triggers(KorvaneDB& db, double now);

Result<std::vector<PersistedTrigger>> get_pending_triggers(KorvaneDB& db, std::uint64_t limit);
Result<std::vector<PersistedTrigger>> get_trigger_history(
    KorvaneDB& db, const std::optional<std::string>& trigger_type, std::uint64_t limit);

// Lifecycle moves: true when the trigger moved (and the move was logged),
// false when no trigger with the id is in a state the move starts from.
Result<bool> deliver_trigger(KorvaneDB& db, std::string_view trigger_id);
Result<bool> acknowledge_trigger(KorvaneDB& db, std::string_view trigger_id);
Result<bool> act_on_trigger(KorvaneDB& db, std::string_view trigger_id);
Result<bool> dismiss_trigger(KorvaneDB& db, std::string_view trigger_id);

// Expires overdue, stale and lowest-urgency surplus pending triggers
// (counts only in a dry run).
Result<TriggerPruneReport> prune_triggers(KorvaneDB& db, bool dry_run, std::uint64_t max_pending);

// ------------------------------------------------ detectors (detectors.cc)

// The statistics report's `active_memories` figure (memories whose status is
// 'active'), counted alone: the whole report holds the write connection for
// a dozen counts, which the detector and the think pass do not need.
Result<std::int64_t> count_active_memories(KorvaneDB& db);

Result<std::vector<Trigger>> check_decay_triggers(KorvaneDB& db, double importance_threshold,
                                                  double decay_threshold,
                                                  std::uint64_t max_triggers);
Result<std::vector<Trigger>> check_consolidation_triggers(KorvaneDB& db,
                                                          std::int64_t min_active_memories);
Result<std::vector<Trigger>> check_temporal_drift(KorvaneDB& db);
Result<std::vector<Trigger>> check_conflict_escalation(KorvaneDB& db);
Result<std::vector<Trigger>> check_relationship_insight(KorvaneDB& db);
// Never fails: a query that fails counts as no data.
std::vector<Trigger> check_valence_trend(KorvaneDB& db);
Result<std::vector<Trigger>> check_entity_anomaly(KorvaneDB& db);

// The eight standing detectors merged, most urgent first, at most
// `max_triggers`; stores nothing (the redundancy detector files no conflict
// here: only the think pass files).
Result<std::vector<Trigger>> check_all_triggers(KorvaneDB& db, double importance_threshold,
                                                double decay_threshold,
                                                std::uint64_t max_triggers);

// ------------------------------------------------ redundancy.cc

// Near-duplicate and substitution pairs among the 30 newest active memories
// with vectors, at most 5 triggers. With `file_conflicts`, each substitution
// pair without a conflict of any status gets one filed.
Result<std::vector<Trigger>> check_redundancy(KorvaneDB& db, bool file_conflicts);

struct SubstitutionHit {
  std::string category;
  std::string token_a;
  std::string token_b;
};
// The category of a token swapped between the two texts: a member of an
// active exclusive category on each side. Never fails.
// REQUIRES: the caller holds the write connection `conn`.
std::optional<SubstitutionHit> check_substitution_category_pair(db::Connection& conn,
                                                                std::string_view text_a,
                                                                std::string_view text_b);

// One trigger per substitution category with at least three confirmed
// members, one of them confirmed by a user, not proposed in the last 7 days.
Result<std::vector<Trigger>> check_gossip_triggers(KorvaneDB& db);

}  // namespace korvane::cognition
