// The leak-candidate and synthesis-evidence audits (rules in engine/store/audit.h).

#include "engine/store/audit.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>

#include "engine/engine.h"
#include "engine/store/meta.h"
#include "base/strict_columns.h"

namespace korvane {
namespace {

// Limits reach SQL as signed 64-bit integers.
constexpr std::uint64_t kMaxSqlLimit = std::numeric_limits<std::int64_t>::max();

// Clamps before the cast, because a larger value would turn negative: 18446744073709551615 would
// become -1, which LIMIT reads as no limit and which each count in the fan-out test would exceed.
// Clamped, it becomes 9223372036854775807.
std::int64_t sql_limit(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min(n, kMaxSqlLimit));
}

// ---------------------------------------------------------- leak candidates

constexpr std::string_view kWindowFloor = "SELECT MIN(timestamp) FROM oplog";

// Memories created since the floor (?1) that no logged write names and
// replication did not bring.
#define KV_LEAK_CANDIDATES                                                                    \
  "FROM memories m WHERE m.created_at >= ?1 AND m.rid NOT IN (SELECT target_rid FROM oplog " \
  "WHERE target_rid IS NOT NULL AND op_type IN ('record', 'record_with_rid', 'consolidate', " \
  "'correct')) AND m.rid NOT IN (SELECT rid FROM replication_apply_log WHERE rid IS NOT NULL)"

// Count and list share one FROM and WHERE text, so they judge the same rows. Both subqueries
// filter out NULL because NOT IN over a set that holds a NULL is never true, and one such row
// would empty the result.
constexpr std::string_view kLeakCount = "SELECT COUNT(*) " KV_LEAK_CANDIDATES;
// The rid breaks ties between equal created_at values, so a limited list cuts off at the same
// place on each run over the same data.
constexpr std::string_view kLeakList =
    "SELECT m.rid " KV_LEAK_CANDIDATES " ORDER BY m.created_at DESC, m.rid DESC LIMIT ?2";

#undef KV_LEAK_CANDIDATES

// ------------------------------------------------------- synthesis evidence
//
// Every query takes the namespace as ?1 (NULL: the whole store).

#define KV_VERIFIED_ACTIVE(m) \
  m ".synthesis_state = 'verified' AND " m ".consolidation_status = 'active'"

// Every (root, reached source) pair of the dependency graph, over all
// namespaces: a cycle through another namespace still counts.
#define KV_REACH_CTE                                                                          \
  "WITH RECURSIVE reach(root, rid) AS (SELECT synthesis_rid, source_rid FROM "               \
  "synthesis_dependencies UNION SELECT reach.root, d.source_rid FROM reach JOIN "            \
  "synthesis_dependencies d ON d.synthesis_rid = reach.rid) "

// The current revision of the source of dependency row d.
#define KV_CURRENT_REVISION                                                                   \
  "COALESCE((SELECT MAX(rv.revision_num) FROM record_revisions rv WHERE rv.rid = "           \
  "d.source_rid), 0)"

// A verified active synthesis s of the audited namespace with at least one
// problem: no dependency rows, none direct, no raw leaf, a broken row, a
// cycle through it, or another verified active holder of its logical key.
#define KV_PROBLEM_SYNTHESES                                                                  \
  "FROM memories s WHERE " KV_VERIFIED_ACTIVE("s") " AND (?1 IS NULL OR s.namespace = ?1) "  \
  "AND (NOT EXISTS (SELECT 1 FROM synthesis_dependencies d WHERE d.synthesis_rid = s.rid) "   \
  "OR NOT EXISTS (SELECT 1 FROM synthesis_dependencies d WHERE d.synthesis_rid = s.rid AND "  \
  "d.is_direct = 1) "                                                                         \
  "OR NOT EXISTS (SELECT 1 FROM synthesis_dependencies d JOIN memories src ON src.rid = "     \
  "d.source_rid WHERE d.synthesis_rid = s.rid AND src.synthesis_state IS NULL) "              \
  "OR EXISTS (SELECT 1 FROM synthesis_dependencies d LEFT JOIN memories src ON src.rid = "    \
  "d.source_rid WHERE d.synthesis_rid = s.rid AND (d.namespace IS NOT s.namespace OR "        \
  "src.rid IS NULL OR src.namespace IS NOT s.namespace OR src.consolidation_status IS NOT "   \
  "'active' OR (src.synthesis_state IS NOT NULL AND src.synthesis_state <> 'verified') OR "   \
  "d.source_revision_num <> " KV_CURRENT_REVISION ")) "                                       \
  "OR s.rid IN (SELECT root FROM reach WHERE root = rid) "                                    \
  "OR (s.synthesis_logical_key IS NOT NULL AND EXISTS (SELECT 1 FROM memories o WHERE "       \
  "o.rid <> s.rid AND o.namespace = s.namespace AND o.synthesis_logical_key = "               \
  "s.synthesis_logical_key AND " KV_VERIFIED_ACTIVE("o") "))) "

constexpr std::string_view kVerifiedActiveCount =
    "SELECT COUNT(*) FROM memories s WHERE " KV_VERIFIED_ACTIVE("s")
    " AND (?1 IS NULL OR s.namespace = ?1)";
// The reach table uses UNION rather than UNION ALL, which drops pairs already found and so ends
// the recursion on a cyclic graph. With A resting on B and B on A, it holds (A,B), (B,A), (A,A)
// and (B,B), then stops; a root paired with itself lies on a cycle. The problem tests use IS NOT
// where a NULL must count as a mismatch, since a plain <> would yield NULL and hide the row.
constexpr std::string_view kProblemCount =
    KV_REACH_CTE "SELECT COUNT(*) " KV_PROBLEM_SYNTHESES;
// Filters on the namespace of the dependency row, since the memory that would supply one is gone.
// A synthesis that still exists in another state or status does not make its rows orphans.
constexpr std::string_view kOrphanCount =
    "SELECT COUNT(*) FROM synthesis_dependencies d WHERE (?1 IS NULL OR d.namespace = ?1) AND "
    "NOT EXISTS (SELECT 1 FROM memories m WHERE m.rid = d.synthesis_rid)";
// Counts sources, not rows, and only above the cap: with a cap of 64, a source behind 64 syntheses
// passes and one behind 65 counts. The namespace filter applies before grouping, so a source with
// 40 dependents in each of two namespaces totals 80 for the whole store but 40 for either
// namespace alone.
constexpr std::string_view kOverCapCount =
    "SELECT COUNT(*) FROM (SELECT d.source_rid FROM synthesis_dependencies d JOIN memories m ON "
    "m.rid = d.synthesis_rid WHERE " KV_VERIFIED_ACTIVE("m")
    " AND (?1 IS NULL OR d.namespace = ?1) GROUP BY d.source_rid HAVING COUNT(DISTINCT "
    "d.synthesis_rid) > ?2)";
// Counts syntheses that lie on a cycle, not cycles: two verified active ones that rest on each
// other add 2. The namespace test applies to the root only, while the path may run through others.
constexpr std::string_view kCycleCount =
    KV_REACH_CTE
    "SELECT COUNT(DISTINCT r.root) FROM reach r JOIN memories m ON m.rid = r.root WHERE r.root = "
    "r.rid AND " KV_VERIFIED_ACTIVE("m") " AND (?1 IS NULL OR m.namespace = ?1)";
// Counts groups, not members: three syntheses with one key in one namespace add 1 here, yet each
// of the three is a problem synthesis. NULL keys are filtered out first, since GROUP BY would put
// them together as one group.
constexpr std::string_view kDuplicateKeyGroups =
    "SELECT COUNT(*) FROM (SELECT 1 FROM memories s WHERE " KV_VERIFIED_ACTIVE("s")
    " AND (?1 IS NULL OR s.namespace = ?1) AND s.synthesis_logical_key IS NOT NULL GROUP BY "
    "s.namespace, s.synthesis_logical_key HAVING COUNT(*) > 1)";
constexpr std::string_view kProblemList =
    KV_REACH_CTE "SELECT s.rid, s.namespace " KV_PROBLEM_SYNTHESES
    "ORDER BY s.namespace, s.created_at, s.rid LIMIT ?2";

// Per candidate (?1 its rid).
constexpr std::string_view kDependencyRows =
    "SELECT d.source_rid, d.namespace, d.is_direct, src.rid, src.namespace, "
    "src.consolidation_status, src.synthesis_state, d.source_revision_num, " KV_CURRENT_REVISION
    " FROM synthesis_dependencies d LEFT JOIN memories src ON src.rid = d.source_rid WHERE "
    "d.synthesis_rid = ?1 ORDER BY d.source_rid";
// The walk for one root: it starts from the sources of ?1, so ?1 turns up in reach only when some
// path leads back to it, a row naming itself included.
constexpr std::string_view kReachesItself =
    "WITH RECURSIVE reach(rid) AS (SELECT source_rid FROM synthesis_dependencies WHERE "
    "synthesis_rid = ?1 UNION SELECT d.source_rid FROM synthesis_dependencies d JOIN reach ON "
    "d.synthesis_rid = reach.rid) SELECT EXISTS (SELECT 1 FROM reach WHERE rid = ?1)";
// Tests the state of the other holder only, because the candidate was already selected as verified
// and active. SELECT EXISTS yields one row holding 0 or 1, as exists_for expects.
constexpr std::string_view kSharesLogicalKey =
    "SELECT EXISTS (SELECT 1 FROM memories s JOIN memories o ON o.namespace = s.namespace AND "
    "o.synthesis_logical_key = s.synthesis_logical_key AND o.rid <> s.rid WHERE s.rid = ?1 AND "
    "s.synthesis_logical_key IS NOT NULL AND " KV_VERIFIED_ACTIVE("o") ")";

#undef KV_PROBLEM_SYNTHESES
#undef KV_CURRENT_REVISION
#undef KV_REACH_CTE
#undef KV_VERIFIED_ACTIVE

// One dependency row of a candidate, with its source memory when it exists.
struct DependencyRow {
  std::string source_rid;
  std::string row_namespace;
  bool direct = false;
  // False leaves the three source fields below at their defaults, so they mean nothing without
  // this flag.
  bool source_exists = false;
  std::string source_namespace;
  std::optional<std::string> source_status;
  // Absent marks an ordinary memory, the raw leaf the audit looks for.
  std::optional<std::string> source_synthesis_state;
  std::int64_t recorded_revision = 0;
  // 0 when the source has no revision rows.
  std::int64_t current_revision = 0;
};

// A bound NULL makes the `?1 IS NULL OR` part of the queries true, which switches the namespace
// filter off.
Status bind_namespace(db::Statement& stmt, const std::optional<std::string>& ns) {
  return ns ? stmt.bind_text(1, *ns) : stmt.bind_null(1);
}

// Runs a statement that yields one count, with the namespace as ?1 and, when
// given, an integer as ?2.
Result<std::uint64_t> count_of(db::Connection& conn, std::string_view sql,
                               const std::optional<std::string>& ns,
                               std::optional<std::int64_t> second = std::nullopt) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare(sql));
  KV_TRY(bind_namespace(stmt, ns));
  if (second) KV_TRY(stmt.bind_int64(2, *second));
  // An aggregate without GROUP BY yields one row even over an empty table, so there is a row to
  // read.
  KV_TRY(stmt.step_row());
  KV_ASSIGN_OR_RETURN(std::int64_t n, db::strict_int64(stmt, 0));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
}

Result<bool> exists_for(db::Connection& conn, std::string_view sql, std::string_view rid) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare_cached(sql));
  KV_TRY(stmt.bind_text(1, rid));
  KV_TRY(stmt.step_row());
  KV_ASSIGN_OR_RETURN(std::int64_t hit, db::strict_int64(stmt, 0));
  return hit != 0;
}

Result<std::vector<DependencyRow>> dependency_rows(db::Connection& conn, std::string_view rid) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare_cached(kDependencyRows));
  KV_TRY(stmt.bind_text(1, rid));
  std::vector<DependencyRow> rows;
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool more, stmt.step());
    if (!more) return rows;
    DependencyRow r;
    KV_ASSIGN_OR_RETURN(r.source_rid, db::strict_text(stmt, 0));
    KV_ASSIGN_OR_RETURN(r.row_namespace, db::strict_text(stmt, 1));
    KV_ASSIGN_OR_RETURN(std::int64_t direct, db::strict_int64(stmt, 2));
    // Only 1 counts as direct, the same test as `d.is_direct = 1` in the problem query.
    r.direct = direct == 1;
    r.source_exists = !stmt.column_is_null(3);
    if (r.source_exists) {
      KV_ASSIGN_OR_RETURN(r.source_namespace, db::strict_text(stmt, 4));
      KV_ASSIGN_OR_RETURN(r.source_status, db::strict_opt_text(stmt, 5));
      KV_ASSIGN_OR_RETURN(r.source_synthesis_state, db::strict_opt_text(stmt, 6));
    }
    KV_ASSIGN_OR_RETURN(r.recorded_revision, db::strict_int64(stmt, 7));
    KV_ASSIGN_OR_RETURN(r.current_revision, db::strict_int64(stmt, 8));
    rows.push_back(std::move(r));
  }
}

// The reasons of one candidate, in ascending byte order.
Result<SynthesisEvidenceAuditIssue> audit_candidate(db::Connection& conn, const std::string& rid,
                                                    const std::string& ns) {
  // The tests below restate the conditions of KV_PROBLEM_SYNTHESES one by one. A condition added
  // to the SQL alone would list candidates without a reason, and one added here alone would show
  // only on syntheses already picked for something else.
  KV_ASSIGN_OR_RETURN(std::vector<DependencyRow> rows, dependency_rows(conn, rid));
  std::set<std::string> reasons;
  KV_ASSIGN_OR_RETURN(bool cycle, exists_for(conn, kReachesItself, rid));
  if (cycle) reasons.insert("dependency_cycle");
  KV_ASSIGN_OR_RETURN(bool duplicate, exists_for(conn, kSharesLogicalKey, rid));
  if (duplicate) reasons.insert("duplicate_active_logical_key");
  // With no rows, none_of is true over the empty range, so this code comes with both
  // missing_direct_dependency and missing_raw_leaf_dependency.
  if (rows.empty()) reasons.insert("missing_dependencies");
  if (std::none_of(rows.begin(), rows.end(), [](const DependencyRow& r) { return r.direct; })) {
    reasons.insert("missing_direct_dependency");
  }
  // A vanished source has no synthesis state either, so existence has to be tested too or it would
  // pass for a raw leaf.
  if (std::none_of(rows.begin(), rows.end(), [](const DependencyRow& r) {
        return r.source_exists && !r.source_synthesis_state;
      })) {
    reasons.insert("missing_raw_leaf_dependency");
  }
  for (const DependencyRow& r : rows) {
    // Comes before the existence test, as the row has a namespace of its own; a vanished source
    // can therefore give two codes.
    if (r.row_namespace != ns) reasons.insert("dependency_namespace_mismatch:" + r.source_rid);
    if (!r.source_exists) {
      reasons.insert("missing_source:" + r.source_rid);
      continue;
    }
    if (r.source_namespace != ns) reasons.insert("source_namespace_mismatch:" + r.source_rid);
    // An empty optional differs from any string, so a NULL status is reported as not active.
    if (r.source_status != "active") reasons.insert("source_not_active:" + r.source_rid);
    if (r.source_synthesis_state && *r.source_synthesis_state != "verified") {
      reasons.insert("source_synthesis_not_verified:" + r.source_rid);
    }
    // Source r1 recorded at 2 and now at 3 gives revision_mismatch:r1:2:3.
    if (r.recorded_revision != r.current_revision) {
      reasons.insert("revision_mismatch:" + r.source_rid + ":" +
                     std::to_string(r.recorded_revision) + ":" +
                     std::to_string(r.current_revision));
    }
  }
  return SynthesisEvidenceAuditIssue{rid, std::vector<std::string>(reasons.begin(), reasons.end())};
}

}  // namespace

Result<LeakCandidateAudit> KorvaneDB::audit_leak_candidates(std::uint64_t max_rids) {
  ConnGuard guard = conn();
  LeakCandidateAudit report;
  {
    // An unreadable or empty log leaves nothing to judge against.
    auto floor = guard->prepare(kWindowFloor);
    // MIN over an empty table still yields a row, holding NULL, so the type test is what catches
    // an empty log.
    if (!floor.ok() || !floor->step_row().ok() || floor->column_type(0) == db::ColumnType::kNull) {
      return report;
    }
    report.window_floor = floor->column_double(0);
  }
  {
    KV_ASSIGN_OR_RETURN(db::Statement count, guard->prepare(kLeakCount));
    KV_TRY(count.bind_double(1, *report.window_floor));
    KV_TRY(count.step_row());
    KV_ASSIGN_OR_RETURN(std::int64_t n, db::strict_int64(count, 0));
    report.candidate_count = static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
  }
  KV_ASSIGN_OR_RETURN(db::Statement list, guard->prepare(kLeakList));
  KV_TRY(list.bind_double(1, *report.window_floor));
  // Limits the list alone: with 25 candidates and a maximum of 10, candidate_count is 25 and 10
  // rids follow. A maximum of 0 gives the count only.
  KV_TRY(list.bind_int64(2, sql_limit(max_rids)));
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool more, list.step());
    if (!more) break;
    KV_ASSIGN_OR_RETURN(std::string rid, db::strict_text(list, 0));
    report.candidate_rids.push_back(std::move(rid));
  }
  return report;
}

Result<SynthesisEvidenceAudit> KorvaneDB::audit_synthesis_evidence(
    const std::optional<std::string>& ns, std::uint64_t max_issues) {
  ConnGuard guard = conn();
  db::Connection& c = *guard;
  SynthesisEvidenceAudit report;
  KV_ASSIGN_OR_RETURN(report.verified_active_count, count_of(c, kVerifiedActiveCount, ns));
  KV_ASSIGN_OR_RETURN(report.candidate_count, count_of(c, kProblemCount, ns));
  KV_ASSIGN_OR_RETURN(report.orphan_dependency_count, count_of(c, kOrphanCount, ns));
  // Reads the cap over the connection already held, where the member synthesis_fanout_cap() would
  // call conn() again. A stored cap that does not parse fails the whole audit.
  KV_ASSIGN_OR_RETURN(std::uint64_t cap, synthesis_fanout_cap_from_conn(c));
  KV_ASSIGN_OR_RETURN(report.sources_over_fanout_cap,
                      count_of(c, kOverCapCount, ns, sql_limit(cap)));
  KV_ASSIGN_OR_RETURN(report.dependency_cycle_count, count_of(c, kCycleCount, ns));
  KV_ASSIGN_OR_RETURN(report.duplicate_logical_key_group_count,
                      count_of(c, kDuplicateKeyGroups, ns));

  // Collected in full before any is examined, so the list statement has ended when the
  // per-candidate queries run on the same connection.
  std::vector<std::pair<std::string, std::string>> candidates;  // (rid, namespace)
  {
    KV_ASSIGN_OR_RETURN(db::Statement list, c.prepare(kProblemList));
    KV_TRY(bind_namespace(list, ns));
    KV_TRY(list.bind_int64(2, sql_limit(max_issues)));
    for (;;) {
      KV_ASSIGN_OR_RETURN(bool more, list.step());
      if (!more) break;
      KV_ASSIGN_OR_RETURN(std::string rid, db::strict_text(list, 0));
      KV_ASSIGN_OR_RETURN(std::string cand_ns, db::strict_text(list, 1));
      candidates.emplace_back(std::move(rid), std::move(cand_ns));
    }
  }
  for (const auto& [rid, cand_ns] : candidates) {
    KV_ASSIGN_OR_RETURN(SynthesisEvidenceAuditIssue issue, audit_candidate(c, rid, cand_ns));
    report.issues.push_back(std::move(issue));
  }
  return report;
}

}  // namespace korvane
