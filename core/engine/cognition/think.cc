// The think pass. See engine/cognition/think.h.

#include "engine/cognition/think.h"

#include <chrono>

#include "base/log.h"
#include "base/strict_columns.h"
#include "base/unix_time.h"
#include "engine/cognition/cognition_format.h"
#include "engine/cognition/maintenance.h"
#include "engine/cognition/personality.h"
#include "engine/conflicts/conflict_scan.h"
#include "engine/consolidation/consolidate.h"
#include "engine/engine.h"
#include "engine/graph/graph_ops.h"
#include "engine/learning/learning_cycle.h"
#include "engine/lifecycle/lifecycle_steps.h"
#include "engine/patterns/patterns.h"

namespace korvane::cognition {
namespace {

// Drives one cognition pass in a fixed order: the backlog is applied, detectors fill a single list
// of triggers, and the conflict, consolidation, mining and learning steps do their work, some
// adding triggers of their own. The list is persisted only near the end, so an error that ends the
// pass earlier stores none of the collected triggers. One wall-clock time taken at the start is
// shared by expiry, the session gap, persistence and the final bookkeeping. The small builders
// only shape triggers; persistence and ranking happen in the driver.
constexpr double kSessionQuietHours = 4.0;
constexpr double kSessionDayHours = 24.0;
constexpr double kSessionLongHours = 72.0;
constexpr std::uint64_t kPatternTriggerLimit = 10;

// Conflicts in the table; 0 when the count fails.
std::uint64_t count_conflicts(KorvaneDB& db) {
  // There is no status filter, so a conflict that merely changes status between two counts does
  // not alter the difference taken in think.
  ConnGuard guard = db.conn();
  auto n = guard->query_int64("SELECT COUNT(*) FROM conflicts");
  return n.ok() && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

// Called only when the learning cycle swapped the weights or rolled them back. It names no source
// memories, as the change concerns no particular one.
Trigger weights_trigger(const LearningReport& report) {
  Trigger t;
  t.trigger_type = "weights_updated";
  t.reason = "Ranking weights " + report.outcome + " (generation " +
             std::to_string(report.generation) + "): " + report.detail;
  t.urgency = 0.3;
  t.suggested_action = "acknowledge";
  return t;
}

Trigger pattern_trigger(KorvaneDB& db, const patterns::Pattern& p) {
  Trigger t;
  // The type selects the scale and the floor of the urgency. A bridge with confidence 0.5 gives
  // 0.35 and is raised to 0.4; with confidence 0.9 it gives 0.63.
  if (p.pattern_type == "entity_bridge") {
    t.trigger_type = "entity_bridge_discovered";
    t.suggested_action = "explore_entity_bridge";
    t.urgency = std::max(p.confidence * 0.7, 0.4);
  } else if (p.pattern_type == "cross_domain") {
    t.trigger_type = "surprise_connection";
    t.suggested_action = "explore_cross_domain";
    // The floor of 0.5 holds until the confidence exceeds 0.625, as 0.625 * 0.8 = 0.5.
    t.urgency = std::max(p.confidence * 0.8, 0.5);
  } else {
    t.trigger_type = "pattern_discovered";
    t.suggested_action = "explore_pattern";
    // Other types have no floor, so a confidence of 0.2 yields only 0.1 and ranks near the bottom.
    t.urgency = p.confidence * 0.5;
  }
  t.reason = "New pattern discovered: " + p.description;
  t.source_rids = p.evidence_rids;
  t.context = {{"pattern_type", p.pattern_type},
               {"confidence", std::isfinite(p.confidence) ? nlohmann::json(p.confidence)
                                                          : nlohmann::json(nullptr)},
               {"description", p.description}};
  if (p.pattern_type == "cross_domain" && p.context.is_object()) {
    auto a = p.context.find("domain_a");
    auto b = p.context.find("domain_b");
    // The domains are copied as a pair or not at all; one missing or non-string value leaves both
    // out.
    if (a != p.context.end() && b != p.context.end() && a->is_string() && b->is_string()) {
      t.context["domain_a"] = *a;
      t.context["domain_b"] = *b;
    }
  }
  std::vector<std::string> sessions = db.active_session_ids();
  if (!sessions.empty()) t.context["active_sessions"] = sessions;
  return t;
}

// The welcome-back trigger after a quiet gap since the last ended session.
Result<std::optional<Trigger>> session_trigger(KorvaneDB& db, double now) {
  // Only a failed prepare is returned as an error, which ends the pass. No ended session, a failed
  // step or a column of the wrong type just means no welcome trigger.
  ConnGuard guard = db.conn();
  auto prepared = guard->prepare_cached(
      "SELECT session_id, client_id, ended_at, summary, avg_valence, memory_count, topics FROM "
      "sessions WHERE status = 'ended' ORDER BY ended_at DESC LIMIT 1");
  if (!prepared.ok()) return std::move(prepared).error();
  db::Statement& s = *prepared;
  auto row = s.step();
  if (!row.ok() || !*row) return std::optional<Trigger>();
  auto session_id = db::strict_text(s, 0);
  auto client_id = db::strict_text(s, 1);
  auto ended_at = db::strict_f64(s, 2);
  auto summary = db::strict_opt_text(s, 3);
  auto memory_count = db::strict_int64(s, 5);
  auto topics_text = db::strict_text(s, 6);
  std::optional<double> valence;
  // The average valence may be null, which is kept apart from a value of the wrong type: null
  // omits the field, a wrong type drops the trigger.
  if (!s.column_is_null(4)) {
    auto v = db::strict_f64(s, 4);
    if (!v.ok()) return std::optional<Trigger>();
    valence = *v;
  }
  if (!session_id.ok() || !client_id.ok() || !ended_at.ok() || !summary.ok() ||
      !memory_count.ok() || !topics_text.ok()) {
    return std::optional<Trigger>();
  }
  const double gap_hours = (now - *ended_at) / 3600.0;
  // The negated test also rejects a NaN gap, and a session that ended after `now` has a negative
  // gap and is rejected as well.
  if (!(gap_hours > kSessionQuietHours)) return std::optional<Trigger>();
  std::vector<std::string> topics;
  // Parsing runs with exceptions off, so malformed text gives a discarded value that is not an
  // array and the topics stay empty.
  nlohmann::json parsed = nlohmann::json::parse(*topics_text, nullptr, false);
  if (parsed.is_array()) {
    for (const auto& t : parsed) {
      // One element that is not a string discards the whole list, including topics already
      // collected.
      if (!t.is_string()) {
        topics.clear();
        break;
      }
      topics.push_back(t.get<std::string>());
    }
  }
  std::optional<std::string> plain_summary;
  if (*summary) {
    auto opened = lifecycle::open_text(db, **summary);
    plain_summary = opened.ok() ? std::move(opened).value() : **summary;
  }
  Trigger t;
  t.trigger_type = "session_awareness";
  t.suggested_action = "acknowledge";
  t.context = {{"last_session_id", *session_id},
               {"client_id", *client_id},
               {"gap_hours", gap_hours},
               {"last_session_memory_count", *memory_count},
               {"last_session_topics", topics}};
  if (plain_summary) t.context["last_session_summary"] = *plain_summary;
  if (valence) t.context["last_session_valence"] = *valence;
  // The wording changes at one day: a 30-hour gap mentions the summary, a 6-hour gap mentions
  // topics instead.
  if (gap_hours > kSessionDayHours) {
    const std::string suffix = plain_summary ? " \u2014 " + *plain_summary : "";
    t.reason = "It's been " + fixed(gap_hours, 0) + " hours since your last session. Last time: " +
               std::to_string(*memory_count) + " memories stored" + suffix + ".";
  } else {
    std::string suffix;
    if (!topics.empty()) {
      suffix = " about ";
      // The sentence names at most three topics; the context carries the full list.
      for (std::size_t i = 0; i < topics.size() && i < 3; ++i) suffix += (i ? ", " : "") + topics[i];
    }
    t.reason = "Welcome back (" + fixed(gap_hours, 0) + "h gap). Last session: " +
               std::to_string(*memory_count) + " memories" + suffix + ".";
  }
  // The comparisons are strict, so exactly 24 hours still gives 0.3 and exactly 72 hours gives
  // 0.5. An 80-hour gap gives 0.7.
  t.urgency = gap_hours > kSessionLongHours ? 0.7 : gap_hours > kSessionDayHours ? 0.5 : 0.3;
  return std::optional<Trigger>(std::move(t));
}

// Takes the new triggers by value and moves them out, so callers pass a list they are done with.
void append(std::vector<Trigger>& all, std::vector<Trigger> more) {
  for (Trigger& t : more) all.push_back(std::move(t));
}

}  // namespace

void drain_pending(KorvaneDB& db) {
  std::uint64_t applied = 0;
  std::uint64_t waits = 0;
  // The batch shrinks near the limit so that the total cannot be overshot by request: with 4090
  // rows applied the next call asks for 6, not 64.
  while (applied < kThinkDrainLimit) {
    auto n = db.apply_pending_ops_once(
        static_cast<std::size_t>(std::min(kThinkDrainBatch, kThinkDrainLimit - applied)));
    if (!n.ok()) {
      KV_LOG(kWarn, kCognitionTarget,
             "think: materializer drain failed; scanning possibly-stale derived state",
             {"error", n.error().message()});
      return;
    }
    if (*n > 0) {
      applied += *n;
      continue;
    }
    // Nothing this call could take: the rows left are done, failing, or held
    // by a materializer pass, which skipped them here. Those are waited for
    // and looked at again.
    if (waits == kThinkDrainWaits || !db.wait_for_drain_passes()) break;
    // Waits are counted over the whole drain and not reset by progress. With a limit of 4, the
    // fifth call that applies nothing ends the loop.
    ++waits;
  }
  if (applied > 0) {
    KV_LOG(kDebug, kCognitionTarget, "think: drained materializer backlog",
           {"applied", static_cast<unsigned long long>(applied)});
  }
}

Result<ThinkResult> think(KorvaneDB& db, const ThinkConfig& config) {
  if (config.run_consolidation) {
    // Checked before anything is written, so an unusable time window fails the pass without side
    // effects.
    KV_TRY(consolidate::check_time_window("think", "consolidation_time_window_days",
                                          config.consolidation_time_window_days));
  }
  const double now = now_secs();
  // The duration is measured on the steady clock, since the wall clock may be adjusted during the
  // pass.
  const auto started = std::chrono::steady_clock::now();
  ThinkResult result;

  drain_pending(db);
  // Counted after the drain and before the detectors, because check_redundancy files conflicts
  // itself and those belong in conflicts_found.
  const std::uint64_t before = config.run_conflict_scan ? count_conflicts(db) : 0;
  KV_ASSIGN_OR_RETURN(result.expired_triggers, expire_triggers(db, now));

  std::vector<Trigger> all;
  KV_ASSIGN_OR_RETURN(auto decay, check_decay_triggers(db, config.importance_threshold,
                                                       config.decay_threshold, config.max_triggers));
  append(all, std::move(decay));
  KV_ASSIGN_OR_RETURN(auto ready, check_consolidation_triggers(db, config.min_active_memories));
  append(all, std::move(ready));
  KV_ASSIGN_OR_RETURN(auto escalation, check_conflict_escalation(db));
  append(all, std::move(escalation));
  KV_ASSIGN_OR_RETURN(auto drift, check_temporal_drift(db));
  append(all, std::move(drift));
  // Filing does not depend on run_conflict_scan: with the scan off, substitution conflicts are
  // still filed but conflicts_found stays 0.
  KV_ASSIGN_OR_RETURN(auto redundancy, check_redundancy(db, /*file_conflicts=*/true));
  append(all, std::move(redundancy));
  KV_ASSIGN_OR_RETURN(auto hubs, check_relationship_insight(db));
  append(all, std::move(hubs));
  append(all, check_valence_trend(db));
  KV_ASSIGN_OR_RETURN(auto anomalies, check_entity_anomaly(db));
  append(all, std::move(anomalies));

  // The attribute-claim extractor reads memory text as stored, so it has
  // nothing to read on an encrypted store.
  if (config.extract_attribute_claims && config.run_conflict_scan && !db.is_encrypted()) {
    // Runs ahead of the scans so that scan_claim_conflicts can see the claims extracted here.
    auto ingested = ingest_attribute_claims(db);
    if (!ingested.ok()) {
      KV_LOG(kWarn, kCognitionTarget, "attribute-claim extraction pass failed",
             {"error", ingested.error().message()});
    }
  }
  if (config.run_conflict_scan) {
    KV_TRY(scan_conflicts_limited(db, config.consolidation_limit));
    KV_TRY(scan_claim_conflicts(db, config.consolidation_limit));
    const std::uint64_t after = count_conflicts(db);
    // The counts are unsigned, so a plain subtraction would wrap to a huge number if the table
    // shrank meanwhile. Going from 12 to 15 reports 3, from 15 to 12 reports 0.
    result.conflicts_found = after > before ? after - before : 0;
  }
  KV_ASSIGN_OR_RETURN(auto gossip, check_gossip_triggers(db));
  append(all, std::move(gossip));

  if (config.run_consolidation) {
    KV_ASSIGN_OR_RETURN(const std::int64_t active, count_active_memories(db));
    // The threshold is inclusive: with the default of 10, nine active memories skip consolidation
    // and ten run it.
    if (active >= config.min_active_memories) {
      KV_ASSIGN_OR_RETURN(auto clusters,
                          consolidate::consolidate(db, config.consolidation_min_cluster,
                                                   config.consolidation_limit,
                                                   config.consolidation_require_entity_overlap,
                                                   /*dry_run=*/false,
                                                   config.consolidation_sim_threshold,
                                                   config.consolidation_time_window_days));
      result.consolidation_count = clusters.size();
    }
  }
  if (config.run_pattern_mining) {
    KV_ASSIGN_OR_RETURN(patterns::MiningCounts mined,
                        patterns::mine_patterns(db, patterns::PatternConfig{}));
    result.patterns_new = mined.inserted;
    result.patterns_updated = mined.updated;
  }
  auto learning = db.run_learning();
  if (!learning.ok()) {
    KV_LOG(kWarn, kCognitionTarget, "learning loop failed", {"error", learning.error().message()});
  } else if (learning->outcome == "swapped" || learning->outcome == "rolled_back") {
    all.push_back(weights_trigger(*learning));
  }
  // A pass that only updated known patterns raises no pattern triggers.
  if (result.patterns_new > 0) {
    KV_ASSIGN_OR_RETURN(auto active,
                        patterns::get_patterns(db, std::nullopt, std::string("active"),
                                               kPatternTriggerLimit));
    for (const patterns::Pattern& p : active) all.push_back(pattern_trigger(db, p));
  }
  KV_ASSIGN_OR_RETURN(std::optional<Trigger> welcome, session_trigger(db, now));
  if (welcome) all.push_back(std::move(*welcome));

  // Replaces the collected list with what the cooldowns let through, so result.triggers holds
  // persisted triggers only.
  KV_ASSIGN_OR_RETURN(result.triggers, filter_and_persist_triggers(db, all, now));
  sort_by_urgency(result.triggers);
  // Must follow the sort, so that the least urgent ones are cut. They are already persisted; the
  // cap limits only what the caller gets back.
  if (result.triggers.size() > config.max_triggers) result.triggers.resize(config.max_triggers);

  if (config.run_personality) {
    // An error here is reduced to false, and the bookkeeping below still runs.
    result.personality_updated = personality::derive_personality(db).ok();
  }
  {
    ConnGuard guard = db.conn();
    // The maintenance debt is cleared only when the conflict scan ran; otherwise just the time of
    // the pass is stamped and the debt stays for a later one. The guard ends with this block,
    // before log_op is called.
    if (config.run_conflict_scan) {
      KV_TRY(clear_maintenance_debt_on(*guard, now));
    } else {
      KV_TRY(stamp_last_think_on(*guard, now));
    }
  }
  // triggers_count is taken after the cap, so it matches the returned list and can be lower than
  // the number persisted.
  const nlohmann::json payload = {{"conflicts_found", result.conflicts_found},
                                  {"consolidation_count", result.consolidation_count},
                                  {"new_patterns", result.patterns_new},
                                  {"triggers_count", result.triggers.size()}};
  KV_TRY(db.log_op("think", std::nullopt, payload, std::nullopt));
  result.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                            started)
          .count());
  return result;
}

}  // namespace korvane::cognition
