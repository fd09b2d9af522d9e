// The standing trigger detectors that look at memory state (decay,
// consolidation backlog, temporal drift) and beyond single memories
// (conflict escalation, relationship hubs, valence trend, entity anomalies),
// and the all-detector check. See engine/cognition/triggers.h.
//
// Each detector holds the write connection for its own run and only reads.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/strict_columns.h"
#include "base/unix_time.h"
#include "engine/cognition/cognition_format.h"
#include "engine/cognition/triggers.h"
#include "engine/engine.h"
#include "engine/lifecycle/lifecycle_steps.h"
#include "knowledge/extraction.h"

namespace korvane::cognition {
namespace {

// Seconds in a day. The stored times are compared with now_secs directly, so the window lengths
// built from this must stay in seconds too.
constexpr double kDay = 86400.0;
constexpr double kDriftMinAge = 90 * kDay;
constexpr double kDriftUnusedFor = 30 * kDay;
constexpr double kWeek = 7 * kDay;
// The baseline window runs from 37 days ago to 7 days ago, so it covers the 30 days before the
// recent week and shares no memory with it.
constexpr double kBaselineStart = 37 * kDay;
constexpr double kValenceShift = 0.3;
// Applies to each window on its own; two very recent memories against a full baseline are too few
// to speak of a trend.
constexpr std::int64_t kValenceMinCount = 3;

// Relations for which several different targets count as an anomaly. The match is exact and
// case-sensitive, so a relation spelled differently in the edges table is passed over.
constexpr std::string_view kSingleValuedRelations[] = {
    "age",     "email",    "phone",    "likes",    "spouse",   "prefers",  "birthday",
    "lives_in", "works_at", "hometown", "favorite", "dislikes", "full_name",
};

// The decayed score the decay detector compares, in SQL and in C++ alike
// (both call the C library's pow, so the filter and the reported score
// agree). Only rows that can make the cut are read: the list is ordered by
// urgency in SQL and limited to `max_triggers`.
constexpr std::string_view kDecayQuery =
    "SELECT rid, text, type, importance, half_life, last_access, valence FROM ("
    "SELECT rid, text, type, importance, half_life, last_access, valence, created_at, "
    "CASE WHEN half_life > 0 THEN importance * pow(2.0, -max(?2 - last_access, 0.0) / half_life) "
    "ELSE 0.0 END AS score FROM memories WHERE consolidation_status = 'active' AND importance >= ?1"
    ") WHERE score < ?3 ORDER BY CASE WHEN importance > 0 THEN importance - score ELSE importance "
    "END DESC, rowid LIMIT ?4";

// Halves the importance once per half-life since the last access. With importance 0.8, a half-life
// of 10 days and 20 days elapsed it gives 0.8 * 2^-2 = 0.2. A last access in the future counts as
// zero elapsed time and leaves the importance as it is. Any change here has to be made in the CASE
// of kDecayQuery as well, or the rows selected and the scores reported drift apart.
double decayed_score(double importance, double half_life, double elapsed) {
  // Written as a negation so that a NaN half-life also ends here, along with zero and negative
  // ones.
  if (!(half_life > 0)) return 0.0;
  return importance * std::pow(2.0, -std::max(elapsed, 0.0) / half_life);
}

// JSON has no notation for NaN or infinity, so such figures go into the trigger context as null.
nlohmann::json number_or_null(double v) {
  return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
}

}  // namespace

// SQL picks and orders the candidates, then each row is scored again in C++ to fill in the reason,
// urgency and context. The first row that cannot be read or opened ends the check with an error,
// and the triggers built so far are dropped.
Result<std::vector<Trigger>> check_decay_triggers(KorvaneDB& db, double importance_threshold,
                                                  double decay_threshold,
                                                  std::uint64_t max_triggers) {
  // Read once and used both as ?2 and for the elapsed time below, so the query and the C++ score
  // measure decay up to the same instant.
  const double now = now_secs();
  std::vector<Trigger> out;
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare_cached(kDecayQuery));
  KV_TRY(s.bind_double(1, importance_threshold));
  KV_TRY(s.bind_double(2, now));
  KV_TRY(s.bind_double(3, decay_threshold));
  // A count above INT64_MAX would turn negative in the cast, and SQLite takes a negative LIMIT as
  // no limit at all. The clamp keeps huge values as a huge limit; 0 yields no rows.
  KV_TRY(s.bind_int64(4, static_cast<std::int64_t>(std::min<std::uint64_t>(max_triggers, INT64_MAX))));
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    KV_ASSIGN_OR_RETURN(std::string rid, db::strict_text(s, 0));
    KV_ASSIGN_OR_RETURN(std::string stored_text, db::strict_text(s, 1));
    KV_ASSIGN_OR_RETURN(std::string type, db::strict_text(s, 2));
    KV_ASSIGN_OR_RETURN(double importance, db::strict_f64(s, 3));
    KV_ASSIGN_OR_RETURN(double half_life, db::strict_f64(s, 4));
    KV_ASSIGN_OR_RETURN(double last_access, db::strict_f64(s, 5));
    KV_ASSIGN_OR_RETURN(double valence, db::strict_f64(s, 6));
    const double elapsed = now - last_access;
    const double score = decayed_score(importance, half_life, elapsed);
    // Repeats the SQL filter on the score that will be reported. The negated form also drops a NaN
    // score, which a plain >= test would let through.
    if (!(score < decay_threshold)) continue;
    // Opened only after the score test, so a row that is skipped costs no opening and cannot fail
    // on it.
    KV_ASSIGN_OR_RETURN(std::string text, lifecycle::open_text(db, stored_text));
    const double days = elapsed / kDay;
    // The share of the importance that is left. An importance of zero or below would make the
    // division meaningless, so the ratio is 0 there and the urgency becomes the importance itself,
    // as in the ELSE branch of the SQL ordering.
    const double ratio = importance > 0 ? score / importance : 0.0;
    Trigger t;
    t.trigger_type = "decay_review";
    // For importance 0.8, score 0.2 and 20 days the text reads "Important memory (importance=0.8)
    // has decayed to 0.200 after 20 days".
    t.reason = "Important memory (importance=" + fixed(importance, 1) + ") has decayed to " +
               fixed(score, 3) + " after " + fixed(days, 0) + " days";
    // Equals importance minus score, the key the query orders by: 0.8 decayed to 0.2 has ratio
    // 0.25 and urgency 0.8 * 0.75 = 0.6. If the two formulas differed, LIMIT could cut rows that
    // are more urgent than those kept.
    t.urgency = importance * (1.0 - ratio);
    t.source_rids = {rid};
    t.suggested_action = "ask_user_to_confirm_or_forget";
    t.context = {{"text", text},
                 {"type", type},
                 {"original_importance", number_or_null(importance)},
                 {"current_score", number_or_null(score)},
                 {"days_since_access", number_or_null(days)},
                 {"valence", number_or_null(valence)}};
    out.push_back(std::move(t));
  }
  sort_by_urgency(out);
  // LIMIT already holds the list to max_triggers, so this is a backstop that shortens nothing as
  // long as the query keeps its limit.
  if (out.size() > max_triggers) out.resize(max_triggers);
  return out;
}

// Counts active memories of every type. It takes the connection for itself and gives it back on
// return, so callers here invoke it before taking their own guard.
Result<std::int64_t> count_active_memories(KorvaneDB& db) {
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s,
                      guard->prepare_cached("SELECT COUNT(*) FROM memories WHERE "
                                            "consolidation_status = 'active'"));
  KV_TRY(s.step_row());
  return db::strict_int64(s, 0);
}

// Two gates with the same minimum: first all active memories, then the episodic ones alone. As
// episodic memories are a subset, a total below the minimum settles the answer without the second
// query. With a minimum of 10, 40 active memories of which 8 are episodic raise nothing. The
// counts are taken under separate holds of the connection, so a write may fall between them.
Result<std::vector<Trigger>> check_consolidation_triggers(KorvaneDB& db,
                                                          std::int64_t min_active_memories) {
  KV_ASSIGN_OR_RETURN(const std::int64_t active, count_active_memories(db));
  if (active < min_active_memories) return std::vector<Trigger>();
  std::int64_t n = 0;
  {
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(db::Statement s,
                        guard->prepare_cached("SELECT COUNT(*) FROM memories WHERE "
                                              "consolidation_status = 'active' AND type = "
                                              "'episodic'"));
    KV_TRY(s.step_row());
    KV_ASSIGN_OR_RETURN(n, db::strict_int64(s, 0));
  }
  if (n < min_active_memories) return std::vector<Trigger>();
  Trigger t;
  t.trigger_type = "consolidation_ready";
  t.reason = std::to_string(n) + " active episodic memories are awaiting a bounded consolidation scan";
  // Grows linearly up to 50 episodic memories: 25 give 0.5, and 50 or more give 1.0.
  t.urgency = std::min(static_cast<double>(n) / 50.0, 1.0);
  t.suggested_action = "run_consolidation";
  t.context = {{"episodic_count", n}, {"total_active", active}};
  return std::vector<Trigger>{std::move(t)};
}

// Reports active semantic memories that are both old and unused. A memory created 100 days ago and
// last accessed 40 days ago qualifies; the same memory accessed 10 days ago does not. At most ten
// rows are read and the query sets no order, so which ten appear is up to SQLite.
Result<std::vector<Trigger>> check_temporal_drift(KorvaneDB& db) {
  const double now = now_secs();
  std::vector<Trigger> out;
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s,
                      guard->prepare_cached(
                          "SELECT rid, text, created_at, last_access FROM memories WHERE type = "
                          "'semantic' AND consolidation_status = 'active' AND created_at < ?1 AND "
                          "last_access < ?2 LIMIT 10"));
  // Both parameters are points in time, not durations: a row passes when its timestamp lies before
  // the cutoff.
  KV_TRY(s.bind_double(1, now - kDriftMinAge));
  KV_TRY(s.bind_double(2, now - kDriftUnusedFor));
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    KV_ASSIGN_OR_RETURN(std::string rid, db::strict_text(s, 0));
    KV_ASSIGN_OR_RETURN(std::string stored_text, db::strict_text(s, 1));
    KV_ASSIGN_OR_RETURN(double created_at, db::strict_f64(s, 2));
    KV_ASSIGN_OR_RETURN(std::string text, lifecycle::open_text(db, stored_text));
    const double age = (now - created_at) / kDay;
    Trigger t;
    t.trigger_type = "temporal_drift";
    t.reason = "Semantic memory is " + fixed(age, 0) + " days old and may be outdated";
    // The age filter lets nothing under 90 days through, so urgency starts near 0.25 and reaches
    // its cap of 1.0 at one year.
    t.urgency = std::min(age / 365.0, 1.0);
    t.source_rids = {rid};
    t.suggested_action = "verify_or_update";
    t.context = {{"text", text}, {"age_days", number_or_null(age)}};
    out.push_back(std::move(t));
  }
  return out;
}

// Raises at most one trigger, for either of two reasons: enough open conflicts, or a single
// critical one left open longer than kCriticalAgingSecs. Both queries run under the same hold of
// the connection.
Result<std::vector<Trigger>> check_conflict_escalation(KorvaneDB& db) {
  ConnGuard guard = db.conn();
  std::int64_t open = 0;
  {
    KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare_cached(
                                             "SELECT COUNT(*) FROM conflicts WHERE status = 'open'"));
    KV_TRY(s.step_row());
    KV_ASSIGN_OR_RETURN(open, db::strict_int64(s, 0));
  }
  bool critical_aging = false;
  {
    KV_ASSIGN_OR_RETURN(db::Statement s,
                        guard->prepare_cached("SELECT COUNT(*) > 0 FROM conflicts WHERE status = "
                                              "'open' AND priority = 'critical' AND detected_at < "
                                              "?1"));
    KV_TRY(s.bind_double(1, now_secs() - kCriticalAgingSecs));
    KV_TRY(s.step_row());
    KV_ASSIGN_OR_RETURN(std::int64_t aging, db::strict_int64(s, 0));
    critical_aging = aging != 0;
  }
  // A critical conflict that has aged is enough on its own, even when the open count is below the
  // threshold.
  if (open < kEscalationOpenCount && !critical_aging) return std::vector<Trigger>();
  const double base = std::min(static_cast<double>(open) / 10.0, 1.0);
  Trigger t;
  t.trigger_type = "conflict_escalation";
  t.reason = std::to_string(open) + " open conflicts need attention";
  // Aging adds a flat 0.3 before the cap. Four open conflicts give 0.4, or 0.7 with a critical one
  // aging; eight with one aging would reach 1.1 and are cut to 1.0.
  t.urgency = critical_aging ? std::min(base + 0.3, 1.0) : base;
  t.suggested_action = "review_conflicts";
  t.context = {{"open_count", open}, {"critical_aging", critical_aging}};
  return std::vector<Trigger>{std::move(t)};
}

// Degree counts live edges by their source only, so an entity that is merely pointed at is no hub.
// Parallel edges to one target each count, unlike in check_entity_anomaly, which counts distinct
// targets.
Result<std::vector<Trigger>> check_relationship_insight(KorvaneDB& db) {
  std::vector<Trigger> out;
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s,
                      guard->prepare_cached("SELECT src, COUNT(*) as degree FROM edges WHERE "
                                            "tombstoned = 0 GROUP BY src HAVING degree >= 5 "
                                            "ORDER BY degree DESC LIMIT 10"));
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    KV_ASSIGN_OR_RETURN(std::string src, db::strict_text(s, 0));
    KV_ASSIGN_OR_RETURN(std::int64_t degree, db::strict_int64(s, 1));
    // A source name that admit_entity refuses is skipped quietly and is not treated as an error.
    if (!graph::admit_entity(src)) continue;
    Trigger t;
    t.trigger_type = "relationship_insight";
    t.reason = "Entity '" + src + "' is a hub with " + std::to_string(degree) + " connections";
    // The query starts at degree 5, so urgency runs from 0.25 to 1.0 at 20 edges.
    t.urgency = std::min(static_cast<double>(degree) / 20.0, 1.0);
    t.suggested_action = "explore_entity";
    t.context = {{"entity", src}, {"degree", degree}};
    out.push_back(std::move(t));
  }
  return out;
}

// Compares the mean valence of the last week with that of the 30 days before it. A query that
// fails yields an empty list instead of an error, which is why this detector returns a plain
// vector and the others a Result.
std::vector<Trigger> check_valence_trend(KorvaneDB& db) {
  const double now = now_secs();
  ConnGuard guard = db.conn();
  // (average, count) of one window; none when it cannot be read as numbers.
  auto window = [&](std::string_view sql, double a, std::optional<double> b)
      -> std::optional<std::pair<double, std::int64_t>> {
    auto s = guard->prepare_cached(sql);
    if (!s.ok()) return std::nullopt;
    if (!s->bind_double(1, a).ok()) return std::nullopt;
    if (b && !s->bind_double(2, *b).ok()) return std::nullopt;
    if (!s->step_row().ok()) return std::nullopt;
    // AVG over an empty window is NULL while COUNT is 0. Whether that NULL is refused here or read
    // as a number, the outcome is no trigger, since a count of 0 fails the minimum below.
    auto avg = db::strict_f64(*s, 0);
    auto n = db::strict_int64(*s, 1);
    if (!avg.ok() || !n.ok()) return std::nullopt;
    return std::make_pair(*avg, *n);
  };
  // Shared edge of both windows. The recent query uses a strict > and BETWEEN includes its ends,
  // so a memory created exactly at this instant is counted in the baseline only.
  const double recent_start = now - kWeek;
  auto recent = window("SELECT AVG(valence), COUNT(*) FROM memories WHERE consolidation_status = "
                       "'active' AND created_at > ?1",
                       recent_start, std::nullopt);
  auto baseline = window("SELECT AVG(valence), COUNT(*) FROM memories WHERE consolidation_status "
                         "= 'active' AND created_at BETWEEN ?1 AND ?2",
                         now - kBaselineStart, recent_start);
  if (!recent || !baseline) return {};
  if (recent->second < kValenceMinCount || baseline->second < kValenceMinCount) return {};
  const double delta = recent->first - baseline->first;
  // Negated so that a NaN delta raises nothing. A recent mean of 0.5 against a baseline of 0.1
  // gives delta 0.4, reported as "positive by 0.40" with urgency 0.4.
  if (!(std::fabs(delta) > kValenceShift)) return {};
  const std::string direction = delta > 0 ? "positive" : "negative";
  Trigger t;
  t.trigger_type = "valence_trend";
  t.reason = "Emotional tone has shifted " + direction + " by " + fixed(std::fabs(delta), 2) +
             " over the past week";
  t.urgency = std::min(std::fabs(delta), 1.0);
  t.suggested_action = "acknowledge_trend";
  t.context = {{"recent_avg", number_or_null(recent->first)},
               {"baseline_avg", number_or_null(baseline->first)},
               {"delta", number_or_null(delta)},
               {"direction", direction}};
  return {std::move(t)};
}

// Looks for a source with three or more different live targets under one relation that should have
// a single value. COUNT(DISTINCT dst) keeps repeated edges to the same target from counting twice.
Result<std::vector<Trigger>> check_entity_anomaly(KorvaneDB& db) {
  std::vector<Trigger> out;
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s,
                      guard->prepare_cached(
                          "SELECT src, rel_type, COUNT(DISTINCT dst) as dst_count FROM edges WHERE "
                          "tombstoned = 0 GROUP BY src, rel_type HAVING dst_count >= 3 ORDER BY "
                          "dst_count DESC LIMIT 10"));
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    KV_ASSIGN_OR_RETURN(std::string src, db::strict_text(s, 0));
    KV_ASSIGN_OR_RETURN(std::string rel, db::strict_text(s, 1));
    KV_ASSIGN_OR_RETURN(std::int64_t n, db::strict_int64(s, 2));
    // Three different targets of "email" are reported; three of a relation outside the list are
    // normal and are skipped.
    if (std::find(std::begin(kSingleValuedRelations), std::end(kSingleValuedRelations), rel) ==
        std::end(kSingleValuedRelations)) {
      continue;
    }
    Trigger t;
    t.trigger_type = "entity_anomaly";
    t.reason = "Entity '" + src + "' has " + std::to_string(n) + " different values for '" + rel + "'";
    // Starts at 0.6 for the minimum of three values and reaches 1.0 at five.
    t.urgency = std::min(static_cast<double>(n) / 5.0, 1.0);
    t.suggested_action = "review_entity";
    t.context = {{"entity", src}, {"rel_type", rel}, {"distinct_values", n}};
    out.push_back(std::move(t));
  }
  return out;
}

// Runs the detectors one after another and merges their lists. An error from any of them returns
// at once and discards the triggers already gathered. max_triggers acts twice, on the decay list
// alone and on the merged list, so the result never exceeds it.
Result<std::vector<Trigger>> check_all_triggers(KorvaneDB& db, double importance_threshold,
                                                double decay_threshold,
                                                std::uint64_t max_triggers) {
  constexpr std::int64_t kAllCheckMinActive = 10;
  std::vector<Trigger> all;
  auto append = [&all](std::vector<Trigger> more) {
    for (Trigger& t : more) all.push_back(std::move(t));
  };
  KV_ASSIGN_OR_RETURN(auto decay,
                      check_decay_triggers(db, importance_threshold, decay_threshold, max_triggers));
  append(std::move(decay));
  KV_ASSIGN_OR_RETURN(auto consolidation, check_consolidation_triggers(db, kAllCheckMinActive));
  append(std::move(consolidation));
  KV_ASSIGN_OR_RETURN(auto escalation, check_conflict_escalation(db));
  append(std::move(escalation));
  KV_ASSIGN_OR_RETURN(auto drift, check_temporal_drift(db));
  append(std::move(drift));
  KV_ASSIGN_OR_RETURN(auto redundancy, check_redundancy(db, /*file_conflicts=*/false));
  append(std::move(redundancy));
  KV_ASSIGN_OR_RETURN(auto hubs, check_relationship_insight(db));
  append(std::move(hubs));
  // Needs no error check, because a failed valence query already arrives as an empty list.
  append(check_valence_trend(db));
  KV_ASSIGN_OR_RETURN(auto anomalies, check_entity_anomaly(db));
  append(std::move(anomalies));
  // Must come before the cut, so that what falls away is decided by urgency and not by the order
  // in which the detectors ran.
  sort_by_urgency(all);
  if (all.size() > max_triggers) all.resize(max_triggers);
  return all;
}

}  // namespace korvane::cognition
