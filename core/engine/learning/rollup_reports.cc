// Rollup readiness reports and example exports. See engine/learning/rollup.h.
//
// Both reports count the log under one filter (namespace, impressions
// created at or after `since`) while holding the write connection, so every
// count comes from one state; then they apply fixed evidence gates whose
// failures are listed in gate order. The exports read finalised impressions
// only. Nothing here writes.

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/learning/learning_cycle.h"
#include "engine/learning/rollup.h"

namespace korvane {
namespace {

// Turns the rollup log into two readiness reports and two example exports, and gives each a JSON
// form. The report methods run several count queries under one guard, derive rates from the
// counts, and pass both through Gates to get a status and a list of failures. The exports check
// their bounds, run one ordered query and map each row to a record by column position. All
// statements share parameter slots 1 and 2 for the namespace and the lower time bound; a null
// parameter switches its condition off.
#define KV_ROLLUP_FILTER "(?1 IS NULL OR namespace = ?1) AND (?2 IS NULL OR created_at >= ?2)"
// The same filter for joins that name the impressions table i. Additions have a created_at column
// of their own, so an unqualified name would be ambiguous there.
#define KV_ROLLUP_FILTER_I \
  "(?1 IS NULL OR i.namespace = ?1) AND (?2 IS NULL OR i.created_at >= ?2)"
// Needs a children row named c in the enclosing query. EXISTS yields 1 or 0, so summing it counts
// children; a child with both labels counts once.
#define KV_SELECTED_EXISTS                                                                     \
  "EXISTS(SELECT 1 FROM rollup_impression_outcomes o WHERE o.impression_id = c.impression_id " \
  "AND o.child_rid = c.child_rid AND o.source IN ('selected', 'corrected'))"
#define KV_CORRECTED_EXISTS                                                                    \
  "EXISTS(SELECT 1 FROM rollup_impression_outcomes o WHERE o.impression_id = c.impression_id " \
  "AND o.child_rid = c.child_rid AND o.source = 'corrected')"

// COUNT over a column skips nulls, so COUNT(expanded_at) is the number of expanded impressions. A
// CASE without ELSE gives null for impressions not finalised, which keeps them out of the distinct
// counts.
constexpr std::string_view kImpressionTotals =
    "SELECT COUNT(*), COUNT(DISTINCT query_hash), COUNT(DISTINCT rollup_rid), COUNT(expanded_at), "
    "COUNT(outcome_finalized_at), COUNT(DISTINCT CASE WHEN outcome_finalized_at IS NOT NULL THEN "
    "query_hash END), COUNT(DISTINCT CASE WHEN outcome_finalized_at IS NOT NULL THEN rollup_rid "
    "END) FROM rollup_impressions WHERE " KV_ROLLUP_FILTER;
// SUM over no rows is null, hence the COALESCE to 0.
constexpr std::string_view kChildTotals =
    "SELECT COUNT(*), COALESCE(SUM(" KV_SELECTED_EXISTS "), 0), COALESCE(SUM(" KV_CORRECTED_EXISTS
    "), 0) FROM rollup_impressions i JOIN rollup_impression_children c ON c.impression_id = "
    "i.impression_id WHERE i.outcome_finalized_at IS NOT NULL AND " KV_ROLLUP_FILTER_I;
// The size of the largest group of finalised impressions with the same query hash, 0 when there is
// none. It becomes the numerator of the query share.
constexpr std::string_view kMaxQueryGroup =
    "SELECT COALESCE(MAX(group_count), 0) FROM (SELECT COUNT(*) AS group_count FROM "
    "rollup_impressions WHERE outcome_finalized_at IS NOT NULL AND " KV_ROLLUP_FILTER
    " GROUP BY query_hash)";
constexpr std::string_view kMaxRollupGroup =
    "SELECT COALESCE(MAX(group_count), 0) FROM (SELECT COUNT(*) AS group_count FROM "
    "rollup_impressions WHERE outcome_finalized_at IS NOT NULL AND " KV_ROLLUP_FILTER
    " GROUP BY rollup_rid)";
// Children and labels are counted in subqueries and not joined, because a join would count an
// impression with three children three times. Selected children are counted as distinct rids,
// since a corrected child has two label rows.
constexpr std::string_view kPerRank =
    "SELECT i.rank, COUNT(*), COUNT(i.expanded_at), COUNT(i.outcome_finalized_at), "
    "COALESCE(SUM(CASE WHEN i.outcome_finalized_at IS NOT NULL THEN (SELECT COUNT(*) FROM "
    "rollup_impression_children c WHERE c.impression_id = i.impression_id) ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN i.outcome_finalized_at IS NOT NULL THEN (SELECT COUNT(DISTINCT "
    "o.child_rid) FROM rollup_impression_outcomes o WHERE o.impression_id = i.impression_id AND "
    "o.source IN ('selected', 'corrected')) ELSE 0 END), 0), COALESCE(SUM(CASE WHEN "
    "i.outcome_finalized_at IS NOT NULL THEN (SELECT COUNT(*) FROM rollup_impression_outcomes o "
    "WHERE o.impression_id = i.impression_id AND o.source = 'corrected') ELSE 0 END), 0) FROM "
    "rollup_impressions i WHERE " KV_ROLLUP_FILTER_I " GROUP BY i.rank ORDER BY i.rank";

constexpr std::string_view kMembershipImpressions =
    "SELECT COUNT(*), COUNT(expanded_at), COUNT(outcome_finalized_at) FROM rollup_impressions "
    "WHERE " KV_ROLLUP_FILTER;
// One row per added child, so the distinct impression count is needed beside the plain count:
// three additions on one impression give 3 and 1.
constexpr std::string_view kAdditionTotals =
    "SELECT COUNT(*), COUNT(DISTINCT a.impression_id) FROM rollup_impression_additions a JOIN "
    "rollup_impressions i ON i.impression_id = a.impression_id WHERE i.outcome_finalized_at IS "
    "NOT NULL AND " KV_ROLLUP_FILTER_I;
// Counts pairs of namespace and query hash, so the same query text in two namespaces counts twice
// here. The outcome report's distinct queries go by the hash alone.
constexpr std::string_view kAdditionQueries =
    "SELECT COUNT(*) FROM (SELECT DISTINCT i.namespace, i.query_hash FROM "
    "rollup_impression_additions a JOIN rollup_impressions i ON i.impression_id = a.impression_id "
    "WHERE i.outcome_finalized_at IS NOT NULL AND " KV_ROLLUP_FILTER_I ")";
// Children returned by finalised impressions. Together with the additions they form the
// denominator of the added-child rate.
constexpr std::string_view kFinalizedReturned =
    "SELECT COUNT(*) FROM rollup_impression_children c JOIN rollup_impressions i ON "
    "i.impression_id = c.impression_id WHERE i.outcome_finalized_at IS NOT NULL AND "
    KV_ROLLUP_FILTER_I;

// The limit applies to child rows, so it can cut off inside an impression; the returned-child
// count is computed apart and still gives the full number. Impression id and child rid break ties,
// which keeps the order fixed between runs.
constexpr std::string_view kOutcomeExamples =
    "SELECT i.impression_id, i.query_hash, i.namespace, i.rollup_rid, i.rank, i.score, "
    "c.child_rid, c.rank, (SELECT COUNT(*) FROM rollup_impression_children c2 WHERE "
    "c2.impression_id = i.impression_id), " KV_SELECTED_EXISTS ", " KV_CORRECTED_EXISTS
    ", i.created_at, i.outcome_finalized_at FROM rollup_impressions i JOIN "
    "rollup_impression_children c ON c.impression_id = i.impression_id WHERE "
    "i.outcome_finalized_at IS NOT NULL AND (?1 IS NULL OR i.namespace = ?1) AND (?2 IS NULL OR "
    "i.created_at >= ?2) AND (?3 IS NULL OR i.created_at <= ?3) ORDER BY i.created_at, "
    "i.impression_id, c.rank, c.child_rid LIMIT ?4";

// The impressions are limited first; their returned children, then their
// additions, follow in export order.
constexpr std::string_view kMembershipExamples =
    "WITH imp AS (SELECT impression_id, query_hash, namespace, rollup_rid, rank, score, "
    "requested_count, query_shape, created_at, outcome_finalized_at, (SELECT COUNT(*) FROM "
    "rollup_impression_children c2 WHERE c2.impression_id = r.impression_id) AS returned_count "
    "FROM rollup_impressions r WHERE outcome_finalized_at IS NOT NULL AND (?1 IS NULL OR "
    "namespace = ?1) AND (?2 IS NULL OR outcome_finalized_at >= ?2) AND (?3 IS NULL OR "
    "outcome_finalized_at <= ?3) ORDER BY outcome_finalized_at, impression_id LIMIT ?4) "
    "SELECT imp.impression_id, imp.query_hash, imp.namespace, imp.rollup_rid, imp.rank, "
    "imp.score, imp.requested_count, imp.query_shape, c.child_rid AS child, c.rank AS child_rank, "
    "c.score, imp.returned_count, 1 AS returned, " KV_SELECTED_EXISTS ", " KV_CORRECTED_EXISTS
    ", NULL, imp.created_at, imp.outcome_finalized_at AS fin FROM imp JOIN "
    "rollup_impression_children c ON c.impression_id = imp.impression_id "
    "UNION ALL SELECT imp.impression_id, imp.query_hash, imp.namespace, imp.rollup_rid, "
    "imp.rank, imp.score, imp.requested_count, imp.query_shape, a.child_rid, NULL, NULL, "
    "imp.returned_count, 0, 1, 0, a.source, imp.created_at, imp.outcome_finalized_at FROM imp "
    "JOIN rollup_impression_additions a ON a.impression_id = imp.impression_id "
    "ORDER BY fin, 1, returned DESC, child_rank, child";

#undef KV_ROLLUP_FILTER
#undef KV_ROLLUP_FILTER_I
#undef KV_SELECTED_EXISTS
#undef KV_CORRECTED_EXISTS

// A cap on child rows in the outcome export, but on impressions in the membership export.
constexpr std::uint64_t kMaxExportLimit = 10000;

// Readiness thresholds of the outcome view.
constexpr std::int64_t kMinFinalizedImpressions = 200;
constexpr std::int64_t kMinFinalizedQueries = 30;
constexpr std::int64_t kMinFinalizedRollups = 20;
constexpr std::int64_t kMinSelectedChildren = 50;
constexpr std::int64_t kMinUnselectedChildren = 50;
// Compared with finalised over expanded impressions: 200 of 250 is exactly 0.8 and passes.
constexpr double kMinCompletionRate = 0.8;
// With 200 finalised impressions, one query may account for 50 (0.25) but not for 51 (0.255).
constexpr double kMaxGroupShare = 0.25;
// Readiness thresholds of the membership view.
constexpr std::int64_t kMinAddedChildren = 50;
constexpr std::int64_t kMinImpressionsWithAdditions = 30;
constexpr std::int64_t kMinQueriesWithAdditions = 15;

constexpr std::string_view kNoData = "no_data";
constexpr std::string_view kReady = "ready_for_offline_evaluation";
constexpr std::string_view kInsufficient = "insufficient_evidence";

// No denominator means no rate: the value stays absent and becomes null in JSON, which readers can
// tell from a true 0.
std::optional<double> rate(std::int64_t part, std::int64_t whole) {
  if (whole <= 0) return std::nullopt;
  return static_cast<double>(part) / static_cast<double>(whole);
}

// Binds only the two shared slots. Statements with an upper bound and a limit must bind slots 3
// and 4 themselves.
Status bind_filter(db::Statement& stmt, const std::optional<std::string>& ns,
                   std::optional<double> since) {
  KV_TRY(stmt.bind_text(1, ns));
  return stmt.bind_double(2, since);
}

// Runs a filtered one-row query and reads `n` integer columns.
Result<std::vector<std::int64_t>> counts(db::Connection& conn, std::string_view sql,
                                         const std::optional<std::string>& ns,
                                         std::optional<double> since, int n) {
  // The queries passed in are aggregates without GROUP BY, which give exactly one row even on an
  // empty log. The value of n must match the number of selected columns.
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare(sql));
  KV_TRY(bind_filter(stmt, ns, since));
  KV_TRY(stmt.step_row());
  std::vector<std::int64_t> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = stmt.column_int64(i);
  return out;
}

// Collects one message per failed gate. The order of the calls is the order of the messages in the
// report.
class Gates {
 public:
  // Reaching the threshold passes. A miss with 150 impressions reads "finalized_impressions
  // requires at least 200 (observed 150)".
  void at_least(const char* field, std::int64_t threshold, std::int64_t observed) {
    if (observed >= threshold) return;
    failures_.push_back(std::string(field) + " requires at least " + std::to_string(threshold) +
                        " (observed " + std::to_string(observed) + ")");
  }
  // With nothing expanded there is no rate; that counts as a failure and is reported as observed
  // 0.0000.
  void completion(std::int64_t expanded, std::optional<double> observed) {
    if (expanded > 0 && observed && *observed >= kMinCompletionRate) return;
    failures_.push_back("telemetry_completion_rate requires at least " +
                        fixed(kMinCompletionRate, 2) + " (observed " +
                        fixed(observed.value_or(0.0), 4) + ")");
  }
  // Unlike the completion gate, this one is skipped when nothing is finalised: there is no share
  // to judge then, and the minimum counts fail already.
  void share_at_most(const char* field, std::int64_t finalized, std::optional<double> observed) {
    if (finalized == 0 || (observed && *observed <= kMaxGroupShare)) return;
    failures_.push_back(std::string(field) + " must be at most " + fixed(kMaxGroupShare, 2) +
                        " (observed " + fixed(observed.value_or(0.0), 4) + ")");
  }
  // An empty log reports "no_data" even though gates have failed. Call this before take(), which
  // moves the failures out and would leave nothing to judge by.
  std::string status(std::int64_t total) const {
    if (total == 0) return std::string(kNoData);
    return std::string(failures_.empty() ? kReady : kInsufficient);
  }
  std::vector<std::string> take() { return std::move(failures_); }

 private:
  std::vector<std::string> failures_;
};

// JSON has no form for NaN or infinity, so these become null, as absent values do.
nlohmann::json num(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}
nlohmann::json num(double v) { return num(std::optional<double>(v)); }
// For optional text and integers; optional doubles go through num(), which also handles non-finite
// values.
template <typename T>
nlohmann::json opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

// An absent bound passes. SQLite binds NaN as NULL, and a NULL bound would switch the filter off,
// so a NaN let through here would widen the result without notice.
Status check_finite(std::optional<double> v, const char* message) {
  if (v && !std::isfinite(*v)) return Error::invalid_input(message);
  return ok_status();
}

// One entry per rank that has impressions under the filter, in ascending rank order; ranks without
// impressions are left out.
Result<std::vector<RollupRankOutcomeStats>> per_rank(db::Connection& conn,
                                                     const std::optional<std::string>& ns,
                                                     std::optional<double> since) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare(kPerRank));
  KV_TRY(bind_filter(stmt, ns, since));
  std::vector<RollupRankOutcomeStats> out;
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) break;
    RollupRankOutcomeStats s;
    s.rank = static_cast<std::uint64_t>(stmt.column_int64(0));
    s.impressions = stmt.column_int64(1);
    s.expanded_impressions = stmt.column_int64(2);
    s.finalized_impressions = stmt.column_int64(3);
    s.finalized_returned_children = stmt.column_int64(4);
    s.finalized_selected_children = stmt.column_int64(5);
    s.finalized_corrected_children = stmt.column_int64(6);
    // Absent for a rank whose finalised impressions returned no children, or that has no finalised
    // impressions.
    s.explicit_child_selection_rate =
        rate(s.finalized_selected_children, s.finalized_returned_children);
    out.push_back(s);
  }
  return out;
}

}  // namespace

// Gathers all counts first, then derives rates and shares from them, then judges the gates. A
// failed gate is not an error: the report is returned with its reasons.
Result<RollupOutcomeReport> KorvaneDB::rollup_outcome_report(const std::optional<std::string>& ns,
                                                             std::optional<double> since) {
  KV_TRY(check_finite(since, "rollup outcome report requires a finite since timestamp"));
  RollupOutcomeReport r;
  r.namespace_ = ns;
  r.since = since;
  std::int64_t max_query = 0;
  std::int64_t max_rollup = 0;
  {
    // One guard spans all five queries, so no other user of the write connection can change the
    // log between them. The block ends before the arithmetic, which needs no connection.
    ConnGuard guard = conn();
    KV_ASSIGN_OR_RETURN(auto imp, counts(*guard, kImpressionTotals, ns, since, 7));
    r.total_impressions = imp[0];
    r.distinct_queries = imp[1];
    r.distinct_rollups = imp[2];
    r.expanded_impressions = imp[3];
    r.finalized_impressions = imp[4];
    r.finalized_distinct_queries = imp[5];
    r.finalized_distinct_rollups = imp[6];
    KV_ASSIGN_OR_RETURN(auto children, counts(*guard, kChildTotals, ns, since, 3));
    r.finalized_returned_children = children[0];
    r.finalized_selected_children = children[1];
    r.finalized_corrected_children = children[2];
    KV_ASSIGN_OR_RETURN(auto q, counts(*guard, kMaxQueryGroup, ns, since, 1));
    KV_ASSIGN_OR_RETURN(auto g, counts(*guard, kMaxRollupGroup, ns, since, 1));
    max_query = q[0];
    max_rollup = g[0];
    KV_ASSIGN_OR_RETURN(r.per_rank, per_rank(*guard, ns, since));
  }
  // Cannot go below zero: the selected count is taken over the same returned-child rows as the
  // total.
  r.explicitly_unselected_children = r.finalized_returned_children - r.finalized_selected_children;
  // Each rate uses the step before it as its base: 10 impressions, 8 expanded and 6 finalised give
  // an expansion rate of 0.8 and a completion rate of 0.75.
  r.expansion_rate = rate(r.expanded_impressions, r.total_impressions);
  r.telemetry_completion_rate = rate(r.finalized_impressions, r.expanded_impressions);
  r.explicit_child_selection_rate =
      rate(r.finalized_selected_children, r.finalized_returned_children);
  // If 12 of 40 finalised impressions share one query, the share is 0.3, above the limit, and the
  // evidence counts as too concentrated.
  r.max_finalized_query_share = rate(max_query, r.finalized_impressions);
  r.max_finalized_rollup_share = rate(max_rollup, r.finalized_impressions);

  // Callers see the failures in this order, so moving a gate changes the report.
  Gates gates;
  gates.at_least("finalized_impressions", kMinFinalizedImpressions, r.finalized_impressions);
  gates.at_least("finalized_distinct_queries", kMinFinalizedQueries, r.finalized_distinct_queries);
  gates.at_least("finalized_distinct_rollups", kMinFinalizedRollups, r.finalized_distinct_rollups);
  gates.at_least("finalized_selected_children", kMinSelectedChildren,
                 r.finalized_selected_children);
  gates.at_least("explicitly_unselected_children", kMinUnselectedChildren,
                 r.explicitly_unselected_children);
  gates.completion(r.expanded_impressions, r.telemetry_completion_rate);
  gates.share_at_most("max_finalized_query_share", r.finalized_impressions,
                      r.max_finalized_query_share);
  gates.share_at_most("max_finalized_rollup_share", r.finalized_impressions,
                      r.max_finalized_rollup_share);
  r.evidence_status = gates.status(r.total_impressions);
  r.readiness_failures = gates.take();
  return r;
}

// Follows the same steps as the outcome report, but asks how often callers had to add children
// that the expansion had not returned.
Result<RollupMembershipReport> KorvaneDB::rollup_membership_report(
    const std::optional<std::string>& ns, std::optional<double> since) {
  KV_TRY(check_finite(since, "rollup membership report since must be finite"));
  RollupMembershipReport r;
  r.namespace_ = ns;
  r.since = since;
  // The report has no field for this count; it is needed only for the added-child rate.
  std::int64_t returned = 0;
  {
    ConnGuard guard = conn();
    KV_ASSIGN_OR_RETURN(auto imp, counts(*guard, kMembershipImpressions, ns, since, 3));
    r.total_impressions = imp[0];
    r.expanded_impressions = imp[1];
    r.finalized_impressions = imp[2];
    KV_ASSIGN_OR_RETURN(auto added, counts(*guard, kAdditionTotals, ns, since, 2));
    r.finalized_added_children = added[0];
    r.finalized_impressions_with_additions = added[1];
    KV_ASSIGN_OR_RETURN(auto queries, counts(*guard, kAdditionQueries, ns, since, 1));
    r.finalized_distinct_queries_with_additions = queries[0];
    KV_ASSIGN_OR_RETURN(auto ret, counts(*guard, kFinalizedReturned, ns, since, 1));
    returned = ret[0];
  }
  r.telemetry_completion_rate = rate(r.finalized_impressions, r.expanded_impressions);
  // Additions are in the denominator as well: 90 returned and 10 added children give 10 / 100 =
  // 0.1, so the rate stays between 0 and 1.
  r.added_child_rate = rate(r.finalized_added_children, returned + r.finalized_added_children);

  // This view has no gates on group shares or on finalised impressions as such; it asks for enough
  // additions, spread over enough impressions and queries.
  Gates gates;
  gates.at_least("finalized_added_children", kMinAddedChildren, r.finalized_added_children);
  gates.at_least("finalized_impressions_with_additions", kMinImpressionsWithAdditions,
                 r.finalized_impressions_with_additions);
  gates.at_least("finalized_distinct_queries_with_additions", kMinQueriesWithAdditions,
                 r.finalized_distinct_queries_with_additions);
  gates.completion(r.expanded_impressions, r.telemetry_completion_rate);
  r.evidence_status = gates.status(r.total_impressions);
  r.readiness_failures = gates.take();
  return r;
}

// Both bounds are inclusive and apply to the time the impression was created, not to when it was
// finalised.
Result<std::vector<RollupOutcomeExample>> KorvaneDB::rollup_outcome_examples(
    const std::optional<std::string>& ns, std::optional<double> since,
    std::optional<double> until, std::uint64_t limit) {
  constexpr const char* kBounds = "rollup outcome examples require finite time bounds";
  KV_TRY(check_finite(since, kBounds));
  KV_TRY(check_finite(until, kBounds));
  if (since && until && *since > *until) {
    return Error::invalid_input("rollup outcome examples require since <= until");
  }
  std::vector<RollupOutcomeExample> out;
  // Placed after the checks of the bounds, so invalid bounds are refused even when no rows are
  // asked for.
  if (limit == 0) return out;
  ConnGuard guard = conn();
  KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare(kOutcomeExamples));
  KV_TRY(bind_filter(stmt, ns, since));
  KV_TRY(stmt.bind_double(3, until));
  // The cap must come before the cast: a huge unsigned limit would turn negative, and SQLite reads
  // a negative LIMIT as no limit. A request for 25000 gets at most 10000 rows.
  KV_TRY(stmt.bind_int64(4, static_cast<std::int64_t>(std::min(limit, kMaxExportLimit))));
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) break;
    // Fields are filled by column number, so a column added to or moved in kOutcomeExamples must
    // be matched here.
    RollupOutcomeExample e;
    e.impression_id = stmt.column_text(0);
    e.query_hash = stmt.column_text(1);
    e.namespace_ = stmt.column_text(2);
    e.rollup_rid = stmt.column_text(3);
    e.rollup_rank = static_cast<std::uint64_t>(stmt.column_int64(4));
    e.rollup_score = stmt.column_double(5);
    e.child_rid = stmt.column_text(6);
    e.child_rank = static_cast<std::uint64_t>(stmt.column_int64(7));
    e.returned_child_count = static_cast<std::uint64_t>(stmt.column_int64(8));
    // Also true for a child labelled only "corrected", because the query accepts either source.
    e.selected = stmt.column_int64(9) != 0;
    e.corrected = stmt.column_int64(10) != 0;
    e.created_at = stmt.column_double(11);
    e.outcome_finalized_at = stmt.column_double(12);
    out.push_back(std::move(e));
  }
  return out;
}

// The bounds apply to the finalisation time, unlike the outcome export, which uses the creation
// time. The limit counts impressions, so the rows of an impression are never split, and there may
// be more rows than the limit. Within an impression, returned children come by rank, then
// additions by rid.
Result<std::vector<RollupMembershipExample>> KorvaneDB::rollup_membership_examples(
    const std::optional<std::string>& ns, std::optional<double> finalized_since,
    std::optional<double> finalized_until, std::uint64_t limit_impressions) {
  constexpr const char* kBounds = "rollup membership examples require finite finalization bounds";
  KV_TRY(check_finite(finalized_since, kBounds));
  KV_TRY(check_finite(finalized_until, kBounds));
  if (finalized_since && finalized_until && *finalized_since > *finalized_until) {
    return Error::invalid_input(
        "rollup membership examples require finalized_since <= finalized_until");
  }
  std::vector<RollupMembershipExample> out;
  if (limit_impressions == 0) return out;
  ConnGuard guard = conn();
  KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare(kMembershipExamples));
  // The helper fills slot 2 as usual, but this query compares it with the finalisation time.
  KV_TRY(bind_filter(stmt, ns, finalized_since));
  KV_TRY(stmt.bind_double(3, finalized_until));
  KV_TRY(stmt.bind_int64(4,
                         static_cast<std::int64_t>(std::min(limit_impressions, kMaxExportLimit))));
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) break;
    RollupMembershipExample e;
    e.impression_id = stmt.column_text(0);
    const std::string query_hash = stmt.column_text(1);
    e.namespace_ = stmt.column_text(2);
    // The same query text in two namespaces gets two keys. The separator must be a char: a "\0"
    // string literal would be read as empty text and add no byte.
    e.query_key = stable_text_hash(e.namespace_ + '\0' + query_hash);
    e.rollup_rid = stmt.column_text(3);
    e.rollup_rank = static_cast<std::uint64_t>(stmt.column_int64(4));
    e.rollup_score = stmt.column_double(5);
    // Stays absent when the impression was noted without a requested count.
    if (auto n = stmt.column_opt_int64(6)) e.requested_count = static_cast<std::uint64_t>(*n);
    e.query_shape = stmt.column_opt_text(7);
    e.child_rid = stmt.column_text(8);
    // Additions carry no rank or score, since the expansion never placed them.
    if (auto n = stmt.column_opt_int64(9)) e.child_rank = static_cast<std::uint64_t>(*n);
    e.child_score = stmt.column_opt_double(10);
    e.returned_child_count = static_cast<std::uint64_t>(stmt.column_int64(11));
    e.returned = stmt.column_int64(12) != 0;
    // Each row comes either from the returned children or from the additions, so one flag settles
    // the other.
    e.omitted_positive = !e.returned;
    // The query sets this to 1 and the corrected flag to 0 for an addition; for a returned child
    // both come from its labels.
    e.positive = stmt.column_int64(13) != 0;
    e.corrected = stmt.column_int64(14) != 0;
    e.omission_source = stmt.column_opt_text(15);
    e.impression_created_at = stmt.column_double(16);
    e.outcome_finalized_at = stmt.column_double(17);
    out.push_back(std::move(e));
  }
  return out;
}

// ------------------------------------------------------------ JSON forms

nlohmann::json rollup_outcome_report_to_json(const RollupOutcomeReport& r) {
  // Started as an array so that a report without ranks gives [] and not null.
  nlohmann::json ranks = nlohmann::json::array();
  for (const RollupRankOutcomeStats& s : r.per_rank) {
    ranks.push_back({{"rank", s.rank},
                     {"impressions", s.impressions},
                     {"expanded_impressions", s.expanded_impressions},
                     {"finalized_impressions", s.finalized_impressions},
                     {"finalized_returned_children", s.finalized_returned_children},
                     {"finalized_selected_children", s.finalized_selected_children},
                     {"finalized_corrected_children", s.finalized_corrected_children},
                     {"explicit_child_selection_rate", num(s.explicit_child_selection_rate)}});
  }
  // The library's default object type sorts its keys, so the order written here does not affect
  // the output.
  return {{"namespace", opt(r.namespace_)},
          {"since", num(r.since)},
          {"total_impressions", r.total_impressions},
          {"distinct_queries", r.distinct_queries},
          {"distinct_rollups", r.distinct_rollups},
          {"expanded_impressions", r.expanded_impressions},
          {"finalized_impressions", r.finalized_impressions},
          {"finalized_distinct_queries", r.finalized_distinct_queries},
          {"finalized_distinct_rollups", r.finalized_distinct_rollups},
          {"finalized_returned_children", r.finalized_returned_children},
          {"finalized_selected_children", r.finalized_selected_children},
          {"finalized_corrected_children", r.finalized_corrected_children},
          {"explicitly_unselected_children", r.explicitly_unselected_children},
          {"expansion_rate", num(r.expansion_rate)},
          {"telemetry_completion_rate", num(r.telemetry_completion_rate)},
          {"explicit_child_selection_rate", num(r.explicit_child_selection_rate)},
          {"max_finalized_query_share", num(r.max_finalized_query_share)},
          {"max_finalized_rollup_share", num(r.max_finalized_rollup_share)},
          {"per_rank", std::move(ranks)},
          {"evidence_status", r.evidence_status},
          {"readiness_failures", r.readiness_failures}};
}

// Rates go through num(), so a report on an empty log has null rates beside zero counts.
nlohmann::json rollup_membership_report_to_json(const RollupMembershipReport& r) {
  return {{"namespace", opt(r.namespace_)},
          {"since", num(r.since)},
          {"total_impressions", r.total_impressions},
          {"expanded_impressions", r.expanded_impressions},
          {"finalized_impressions", r.finalized_impressions},
          {"finalized_added_children", r.finalized_added_children},
          {"finalized_impressions_with_additions", r.finalized_impressions_with_additions},
          {"finalized_distinct_queries_with_additions",
           r.finalized_distinct_queries_with_additions},
          {"telemetry_completion_rate", num(r.telemetry_completion_rate)},
          {"added_child_rate", num(r.added_child_rate)},
          {"evidence_status", r.evidence_status},
          {"readiness_failures", r.readiness_failures}};
}

nlohmann::json rollup_outcome_examples_to_json(const std::vector<RollupOutcomeExample>& v) {
  // No examples gives an empty array, where a default-constructed value would be null.
  nlohmann::json out = nlohmann::json::array();
  for (const RollupOutcomeExample& e : v) {
    // The schema version is repeated in every row, so a row can still be read correctly when taken
    // out of its export.
    out.push_back({{"export_schema_version", e.export_schema_version},
                   {"impression_id", e.impression_id},
                   {"query_hash", e.query_hash},
                   {"namespace", e.namespace_},
                   {"rollup_rid", e.rollup_rid},
                   {"rollup_rank", e.rollup_rank},
                   {"rollup_score", num(e.rollup_score)},
                   {"child_rid", e.child_rid},
                   {"child_rank", e.child_rank},
                   {"returned_child_count", e.returned_child_count},
                   {"selected", e.selected},
                   {"corrected", e.corrected},
                   {"created_at", num(e.created_at)},
                   {"outcome_finalized_at", num(e.outcome_finalized_at)}});
  }
  return out;
}

nlohmann::json rollup_membership_examples_to_json(const std::vector<RollupMembershipExample>& v) {
  nlohmann::json out = nlohmann::json::array();
  for (const RollupMembershipExample& e : v) {
    // An added child has null rank and score and a non-null omission source; a returned child has
    // a rank and a null omission source, and its score is null if the expansion gave none.
    out.push_back({{"export_schema_version", e.export_schema_version},
                   {"impression_id", e.impression_id},
                   {"query_key", e.query_key},
                   {"namespace", e.namespace_},
                   {"rollup_rid", e.rollup_rid},
                   {"rollup_rank", e.rollup_rank},
                   {"rollup_score", num(e.rollup_score)},
                   {"requested_count", opt(e.requested_count)},
                   {"query_shape", opt(e.query_shape)},
                   {"child_rid", e.child_rid},
                   {"child_rank", opt(e.child_rank)},
                   {"child_score", num(e.child_score)},
                   {"returned_child_count", e.returned_child_count},
                   {"returned", e.returned},
                   {"omitted_positive", e.omitted_positive},
                   {"positive", e.positive},
                   {"corrected", e.corrected},
                   {"omission_source", opt(e.omission_source)},
                   {"impression_created_at", num(e.impression_created_at)},
                   {"outcome_finalized_at", num(e.outcome_finalized_at)}});
  }
  return out;
}

}  // namespace korvane
