// The claim conflict scan. See engine/conflicts/conflict_scan.h.
//
// Everything the scan changes besides filing stays inside the namespace of
// the claims it compares, and is logged so that peers can follow: the
// severity travels as the priority of the "conflict_detect" entry (the
// conflict is filed with it), and each closed validity window is one
// "claim_window_close" entry.

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/strict_columns.h"
#include "engine/conflicts/conflict_scan.h"
#include "engine/conflicts/conflict_support.h"
#include "engine/engine.h"
#include "engine/graph/graph_ops.h"

namespace korvane {
namespace {

// Finds live claims that contradict each other and files them as conflicts, up to the caller's
// limit. The first phase pairs positive claims with the same subject, relation and namespace but
// different objects, for the relations listed here, which hold one value at a time. Validity
// windows, or failing those creation times, set the severity and which value is newer; the older
// value's window may be closed. The second phase spends what is left of the limit on claims both
// affirmed and denied. Rows are read into memory first, so the write connection is free when
// engine operations run.
constexpr std::string_view kExclusiveRelations[] = {
    "is",          "runs",          "runs_version",   "is_at_version", "version_of",
    "schema_version", "pinned_to",  "pin_range",      "located_at",    "located_in",
    "based_in",    "lives_in",      "hometown",       "born_in",       "headquartered_in",
    "current_state", "deployed_state", "released_state", "ceo_of",     "cto_of",
    "cfo_of",      "married_to",    "spouse",         "subsidiary_of", "birthday",
    "age",         "email",         "phone",          "full_name",
};

// Candidates read per conflict the caller allows: enough to get past pairs
// that are already filed or skipped, bounded whatever the ledger's size.
constexpr std::uint64_t kCandidatesPerConflict = 5;
// Stands in for a missing valid_to, so an open window compares as ending after any ordinary start
// time.
constexpr double kOpenEnd = std::numeric_limits<double>::max();

constexpr std::string_view kSeverityHigh = "high";
constexpr std::string_view kSeverityMedium = "medium";

// Turns the list into 'is', 'runs', ... for the SQL text. The names are constants without quote
// characters and go in unescaped; a name containing an apostrophe would break the statement.
std::string exclusive_in_list() {
  std::string out;
  for (std::string_view r : kExclusiveRelations) {
    if (!out.empty()) out += ", ";
    out += "'";
    out += r;
    out += "'";
  }
  return out;
}

// Sides a and b follow the text order of the objects, not their age; judge_windows decides which
// is newer. Subject and objects are the stored spellings, before aliases are resolved, because
// later lookups match on them.
struct ClaimPairCandidate {
  std::string subject;
  std::string relation;
  std::string object_a;
  std::string object_b;
  std::optional<double> from_a, to_a, from_b, to_b;
  std::string ns;
  std::string extractor_a;
  std::string extractor_b;
  double created_a = 0.0;
  double created_b = 0.0;
};

// overlap_allowed drops a pair outright. The other two fields matter only when a start time is
// missing and both claims were created at the same moment.
struct RelationPolicy {
  bool overlap_allowed = false;
  bool temporal_required = false;
  std::string missing_time_severity;
};

Result<std::vector<ClaimPairCandidate>> read_candidates(KorvaneDB& db, std::uint64_t limit) {
  // Requiring e1.dst < e2.dst keeps a claim from pairing with itself and a pair from appearing
  // again with its sides swapped. Newest e1 claims come first, so the row limit cuts off the
  // oldest. The text is built once, on the first call.
  static const std::string kSql =
      "SELECT e1.src, e1.rel_type, e1.dst, e2.dst, e1.valid_from, e1.valid_to, e2.valid_from, "
      "e2.valid_to, e1.namespace, e1.extractor, e2.extractor, e1.created_at, e2.created_at FROM "
      "edges e1 JOIN edges e2 ON e1.src = e2.src AND e1.rel_type = e2.rel_type AND e1.namespace "
      "= e2.namespace AND e1.dst < e2.dst WHERE e1.tombstoned = 0 AND e2.tombstoned = 0 AND "
      "e1.polarity = 1 AND e2.polarity = 1 AND e1.modality IN ('asserted', 'reported') AND "
      "e2.modality IN ('asserted', 'reported') AND e1.rel_type IN (" +
      exclusive_in_list() + ") ORDER BY e1.created_at DESC LIMIT ?1";
  // Capping first keeps the multiplication by 5 inside int64: a limit of 10 reads up to 50 rows,
  // and the largest uint64 is brought down to INT64_MAX / 5 before it is multiplied.
  const std::uint64_t cap = std::min<std::uint64_t>(limit, INT64_MAX / kCandidatesPerConflict);
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare_cached(kSql));
  KV_TRY(s.bind_int64(1, static_cast<std::int64_t>(cap * kCandidatesPerConflict)));
  std::vector<ClaimPairCandidate> out;
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    // A column of the wrong type fails the whole read, unlike relation_policy, which falls back to
    // no policy.
    ClaimPairCandidate c;
    KV_ASSIGN_OR_RETURN(c.subject, db::strict_text(s, 0));
    KV_ASSIGN_OR_RETURN(c.relation, db::strict_text(s, 1));
    KV_ASSIGN_OR_RETURN(c.object_a, db::strict_text(s, 2));
    KV_ASSIGN_OR_RETURN(c.object_b, db::strict_text(s, 3));
    KV_ASSIGN_OR_RETURN(c.from_a, opt_f64_column(s, 4));
    KV_ASSIGN_OR_RETURN(c.to_a, opt_f64_column(s, 5));
    KV_ASSIGN_OR_RETURN(c.from_b, opt_f64_column(s, 6));
    KV_ASSIGN_OR_RETURN(c.to_b, opt_f64_column(s, 7));
    KV_ASSIGN_OR_RETURN(c.ns, db::strict_text(s, 8));
    KV_ASSIGN_OR_RETURN(c.extractor_a, db::strict_text(s, 9));
    KV_ASSIGN_OR_RETURN(c.extractor_b, db::strict_text(s, 10));
    KV_ASSIGN_OR_RETURN(c.created_a, db::strict_f64(s, 11));
    KV_ASSIGN_OR_RETURN(c.created_b, db::strict_f64(s, 12));
    out.push_back(std::move(c));
  }
  return out;
}

// The namespace's own policy row, else the "*" row; none on any failure.
std::optional<RelationPolicy> relation_policy(KorvaneDB& db, const std::string& rel,
                                              const std::string& ns) {
  ConnGuard guard = db.conn();
  // The ORDER BY expression is 0 for the namespace's own row and 1 for "*", so the specific row
  // wins when both exist.
  auto s = guard->prepare_cached(
      "SELECT overlap_allowed, temporal_required, missing_time_severity FROM relation_policies "
      "WHERE relation_type = ?1 AND namespace IN (?2, '*') ORDER BY namespace = '*' LIMIT 1");
  // With no policy the pair is still scanned, as if overlap were not allowed and no times were
  // required.
  if (!s.ok() || !s->bind_text(1, rel).ok() || !s->bind_text(2, ns).ok()) return std::nullopt;
  auto row = s->step();
  if (!row.ok() || !*row) return std::nullopt;
  auto overlap = db::strict_int64(*s, 0);
  auto temporal = db::strict_int64(*s, 1);
  auto severity = db::strict_text(*s, 2);
  if (!overlap.ok() || !temporal.ok() || !severity.ok()) return std::nullopt;
  return RelationPolicy{*overlap != 0, *temporal != 0, std::move(severity).value()};
}

std::string join(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// What the validity windows of a candidate say: the reason codes after the
// first, the severity, the succession hint's (newer, older) objects, and the
// window to close (the older object, closed at the newer one's start).
struct TemporalVerdict {
  // Views of string literals only, so they stay valid after the verdict is returned.
  std::vector<std::string_view> reasons;
  std::string severity;
  std::optional<std::pair<std::string, std::string>> hint;
  std::optional<std::pair<std::string, double>> close;
};

TemporalVerdict judge_windows(const ClaimPairCandidate& c,
                              const std::optional<RelationPolicy>& policy) {
  TemporalVerdict v;
  // Both the hint and the window to close name the objects as stored, in the order newer, older.
  const auto newer_first = [&](bool a_newer) {
    return a_newer ? std::make_pair(c.object_a, c.object_b)
                   : std::make_pair(c.object_b, c.object_a);
  };
  if (c.from_a && c.from_b) {
    const double end_a = c.to_a.value_or(kOpenEnd);
    const double end_b = c.to_b.value_or(kOpenEnd);
    // The comparisons are strict, so windows that only touch, one ending at 100 and the other
    // starting at 100, do not overlap.
    const bool overlap = end_b > *c.from_a && end_a > *c.from_b;
    const bool a_newer = *c.from_a >= *c.from_b;
    // An overlap counts as a contradiction only if a window has a stated end or both start
    // together. Two open windows from 100 and 200 are read as a succession with the second newer;
    // if the first had an end at 300, the pair would be an overlap of high severity.
    if (overlap && (c.to_a || c.to_b || *c.from_a == *c.from_b)) {
      v.reasons.push_back("overlapping_validity_windows");
      v.severity = kSeverityHigh;
    } else {
      v.reasons.push_back("possible_temporal_succession");
      v.severity = kSeverityMedium;
      v.hint = newer_first(a_newer);
      // Open windows with different starts overlap, so they get the hint but no closing. When a
      // window is closed, it ends where the newer value starts.
      if (!overlap) v.close = {v.hint->second, a_newer ? *c.from_a : *c.from_b};
    }
    return v;
  }
  v.reasons.push_back("missing_temporal_qualifier");
  // At least one start is missing, so creation time decides which claim is newer. That is weaker
  // evidence: it yields a hint but never closes a window.
  if (c.created_a != c.created_b) {
    v.reasons.push_back("possible_temporal_succession");
    v.severity = kSeverityMedium;
    v.hint = newer_first(c.created_a > c.created_b);
  } else if (policy && policy->temporal_required) {
    // Reached only when creation times are equal too; the policy then sets the severity in place
    // of medium.
    v.severity = policy->missing_time_severity;
  } else {
    v.severity = kSeverityMedium;
  }
  return v;
}

// Closes the open windows of the older value in the candidate's namespace
// and logs the change.
Status close_older_window(KorvaneDB& db, const ClaimPairCandidate& c, const std::string& older,
                          double valid_to) {
  std::int64_t changed = 0;
  {
    // This scope must end before log_op below, which needs the connection that the guard holds.
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(
        db::Statement s,
        guard->prepare_cached("UPDATE claims SET valid_to = ?1 WHERE src = ?2 AND rel_type = ?3 "
                              "AND dst = ?4 AND namespace = ?5 AND valid_to IS NULL AND "
                              "tombstoned = 0"));
    KV_TRY(s.bind_double(1, valid_to));
    KV_TRY(s.bind_text(2, c.subject));
    KV_TRY(s.bind_text(3, c.relation));
    KV_TRY(s.bind_text(4, older));
    KV_TRY(s.bind_text(5, c.ns));
    KV_TRY(s.run());
    // Read under the same guard as the update, before another statement on the connection can
    // replace the count.
    changed = guard->changes();
  }
  // Nothing was open, so there is nothing for peers to follow and no entry is logged.
  if (changed == 0) return ok_status();
  // Names the claims by value, not by row, since one update can close several rows with the same
  // subject, relation and object.
  const nlohmann::json payload = {{"dst", older},        {"namespace", c.ns},
                                  {"rel_type", c.relation}, {"src", c.subject},
                                  {"valid_to", valid_to}};
  KV_TRY(db.log_op(kOpClaimWindowClose, std::nullopt, payload, std::nullopt));
  return ok_status();
}

// The memory behind a claim, else the synthetic id of the claim.
std::string claim_memory(db::Connection& conn, const std::string& subject,
                         const std::string& relation, const std::string& object) {
  // Built first, as the answer for every way the lookup can come up empty. For Alice, spouse, Bob
  // it is the prefix followed by "Alice:spouse:Bob".
  std::string synthetic =
      std::string(kSyntheticClaimPrefix) + subject + ":" + relation + ":" + object;
  auto s = conn.prepare_cached(
      "SELECT source_memory_rid FROM edges WHERE src = ?1 AND rel_type = ?2 AND dst = ?3 AND "
      "tombstoned = 0 LIMIT 1");
  if (!s.ok() || !s->bind_text(1, subject).ok() || !s->bind_text(2, relation).ok() ||
      !s->bind_text(3, object).ok()) {
    return synthetic;
  }
  auto row = s->step();
  if (!row.ok() || !*row) return synthetic;
  // A live claim may have no source memory; the null then leads to the synthetic id.
  auto rid = db::strict_opt_text(*s, 0);
  if (!rid.ok() || !*rid) return synthetic;
  return std::move(**rid);
}

// Phase 1 for one candidate; true when a conflict was filed.
Result<bool> scan_pair(KorvaneDB& db, const ClaimPairCandidate& c, std::vector<Conflict>& out) {
  const std::optional<RelationPolicy> policy = relation_policy(db, c.relation, c.ns);
  // Checked before any write, so a relation that allows several values never has a window closed.
  if (policy && policy->overlap_allowed) return false;
  // A manual claim on either side lets the pair through, however unlikely its subject looks.
  const bool manual = c.extractor_a == kExtractorManual || c.extractor_b == kExtractorManual;
  if (!manual && !plausible_subject(c.subject)) {
    return false;
  }
  const std::string subject = resolve_alias(db, c.subject, c.ns);
  const std::string object_a = resolve_alias(db, c.object_a, c.ns);
  const std::string object_b = resolve_alias(db, c.object_b, c.ns);
  // Two spellings of one entity are the same value after alias resolution, hence no conflict.
  if (object_a == object_b) return false;
  // The verdict works on the stored names, because the update that closes a window has to match
  // them; the resolved names serve the filed subject and the opening of the reason.
  const TemporalVerdict verdict = judge_windows(c, policy);
  std::vector<std::string_view> reasons = {"same_subject_same_relation_distinct_object"};
  reasons.insert(reasons.end(), verdict.reasons.begin(), verdict.reasons.end());
  std::string reason = "Claim conflict: " + subject + " has different " + c.relation +
                       " values: '" + object_a + "' vs '" + object_b + "'. Reasons: [" +
                       join(reasons) + "]";
  if (verdict.hint) {
    reason += ". Resolution hint: succession \u2014 '" + verdict.hint->first +
              "' is the newer assertion and likely supersedes '" + verdict.hint->second +
              "'; link the newer record `supersedes` the older to resolve (non-destructive)";
  }
  // Runs ahead of the eligibility check and the filing, so the window stays closed even when the
  // pair turns out ineligible or already filed.
  if (verdict.close) {
    KV_TRY(close_older_window(db, c, verdict.close->first, verdict.close->second));
  }
  std::string memory_a, memory_b;
  {
    // Scoped so that the connection is released before the calls below that take the database. The
    // lookups use stored names, as the edges do.
    ConnGuard guard = db.conn();
    memory_a = claim_memory(*guard, c.subject, c.relation, c.object_a);
    memory_b = claim_memory(*guard, c.subject, c.relation, c.object_b);
  }
  KV_ASSIGN_OR_RETURN(bool eligible, conflict_pair_eligible(db, memory_a, memory_b));
  if (!eligible) return false;
  KV_ASSIGN_OR_RETURN(std::optional<Conflict> filed,
                      create_conflict_if_new(db, ConflictType::kIdentityFact, memory_a, memory_b,
                                             subject, c.relation, reason, verdict.severity));
  // An empty result means no new conflict was created; it does not count toward the limit.
  if (!filed) return false;
  out.push_back(std::move(*filed));
  return true;
}

// The two memory fields hold the source rids of the affirming and the denying claim, or "unknown"
// where a claim has none.
struct PolarityRow {
  std::string subject;
  std::string relation;
  std::string object;
  std::string positive;
  std::string negative;
};

Result<std::vector<PolarityRow>> read_polarity_rows(KorvaneDB& db, std::uint64_t max_rows) {
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(
      db::Statement s,
      guard->prepare_cached(
          "SELECT e1.src, e1.rel_type, e1.dst, e1.source_memory_rid, e2.source_memory_rid FROM "
          "edges e1 JOIN edges e2 ON e1.src = e2.src AND e1.rel_type = e2.rel_type AND e1.dst = "
          "e2.dst AND e1.namespace = e2.namespace WHERE e1.tombstoned = 0 AND e2.tombstoned = 0 "
          "AND e1.polarity = 1 AND e2.polarity = -1 LIMIT ?1"));
  // Clamped because a larger value would turn negative in the cast, and SQLite treats a negative
  // LIMIT as no limit.
  KV_TRY(s.bind_int64(1, static_cast<std::int64_t>(std::min<std::uint64_t>(max_rows, INT64_MAX))));
  std::vector<PolarityRow> rows;
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    PolarityRow r;
    KV_ASSIGN_OR_RETURN(r.subject, db::strict_text(s, 0));
    KV_ASSIGN_OR_RETURN(r.relation, db::strict_text(s, 1));
    KV_ASSIGN_OR_RETURN(r.object, db::strict_text(s, 2));
    KV_ASSIGN_OR_RETURN(std::optional<std::string> pos, db::strict_opt_text(s, 3));
    KV_ASSIGN_OR_RETURN(std::optional<std::string> neg, db::strict_opt_text(s, 4));
    // The marker is not a rid; scan_claim_conflicts skips a row that has it on either side.
    r.positive = pos.value_or("unknown");
    r.negative = neg.value_or("unknown");
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace

// An exact, case-sensitive match against the same list that the candidate query is built from, so
// the two cannot drift apart.
bool is_exclusive_relation(std::string_view rel_type) {
  return std::find(std::begin(kExclusiveRelations), std::end(kExclusiveRelations), rel_type) !=
         std::end(kExclusiveRelations);
}

Result<std::vector<Conflict>> scan_claim_conflicts(KorvaneDB& db, std::uint64_t limit) {
  std::vector<Conflict> out;
  if (limit == 0) return out;
  KV_ASSIGN_OR_RETURN(std::vector<ClaimPairCandidate> candidates, read_candidates(db, limit));
  for (const ClaimPairCandidate& c : candidates) {
    // The limit counts conflicts filed, not pairs looked at, so skipped candidates cost nothing
    // until the rows read run out.
    if (out.size() >= limit) break;
    if (!is_exclusive_relation(c.relation)) continue;
    // The returned flag is not needed, since a filed conflict is appended to `out`; only an error
    // ends the scan here.
    KV_TRY(scan_pair(db, c, out));
  }
  if (out.size() >= limit) return out;
  // With a limit of 10 and 7 already filed, at most 3 rows are read. Rows skipped below are not
  // replaced by further ones.
  KV_ASSIGN_OR_RETURN(std::vector<PolarityRow> rows, read_polarity_rows(db, limit - out.size()));
  for (const PolarityRow& r : rows) {
    // A conflict needs two different memories, so a memory that contradicts itself, or a claim
    // without a source, is passed over.
    if (r.positive == r.negative || r.positive == "unknown" || r.negative == "unknown") continue;
    const std::string reason = "Polarity contradiction: '" + r.subject +
                               "' has both positive and negative claims for " + r.relation +
                               " \u2192 " + r.object + ". Reasons: [polarity_contradiction]";
    KV_ASSIGN_OR_RETURN(std::optional<Conflict> filed,
                        create_conflict_if_new(db, ConflictType::kIdentityFact, r.positive,
                                               r.negative, r.subject, r.relation, reason,
                                               kSeverityHigh));
    if (filed) out.push_back(std::move(*filed));
  }
  return out;
}

}  // namespace korvane
