// Rollup outcome finalisation. See engine/learning/rollup.h.
//
// Finalisation checks the caller's outcome against what the expansion
// returned and against the store, writes it once, and answers every later
// identical call with the same count and no write, so the host may retry
// freely. Every refusal happens before the first write; the writes share one
// transaction, so an impression is either untouched or wholly finalised.

#include <algorithm>

#include "base/id.h"
#include "base/unicode_text.h"
#include "base/unix_time.h"
#include "engine/engine.h"
#include "engine/learning/rollup.h"
#include "engine/lifecycle/lifecycle_steps.h"

namespace korvane {
namespace {

// Closes an expanded rollup impression with the caller's verdict: which returned children were
// used, which were corrected, and which children the caller had to add. The lists are first
// normalised and hashed without the store; then one transaction reads the impression, answers a
// repeat, checks every child and every earlier selection, and writes labels, additions and the
// final mark. The helpers share prepared statements handed in by the caller and reset them before
// each use. The impression must already have been expanded.
constexpr std::string_view kReadImpression =
    "SELECT outcome_payload_hash, expanded_at, namespace, created_at FROM rollup_impressions "
    "WHERE impression_id = ?1";
constexpr std::string_view kChildReturned =
    "SELECT EXISTS(SELECT 1 FROM rollup_impression_children WHERE impression_id = ?1 AND "
    "child_rid = ?2)";
// The earliest time the record existed here: a peer's copy applied, else
// its local record operation.
constexpr std::string_view kOmittedRecord =
    "SELECT m.namespace, m.consolidation_status, COALESCE( (SELECT MIN(r.applied_at) FROM "
    "replication_apply_log r WHERE r.rid = m.rid), (SELECT MIN(o.timestamp) FROM oplog o WHERE "
    "o.target_rid = m.rid AND o.op_type IN ('record', 'record_with_rid')) ) FROM memories m "
    "WHERE m.rid = ?1";
constexpr std::string_view kExistingLabels =
    "SELECT child_rid, source FROM rollup_impression_outcomes WHERE impression_id = ?1";
// Selections noted before finalisation may already hold some of these labels; OR IGNORE leaves
// such rows as they were.
constexpr std::string_view kInsertOutcome =
    "INSERT OR IGNORE INTO rollup_impression_outcomes (outcome_id, impression_id, child_rid, "
    "source, created_at) VALUES (?1, ?2, ?3, ?4, ?5)";
// The fixed source text is what the membership export later emits as the omission source.
constexpr std::string_view kInsertAddition =
    "INSERT OR IGNORE INTO rollup_impression_additions (impression_id, child_rid, source, "
    "created_at) VALUES (?1, ?2, 'caller_false_negative', ?3)";
// Hash and final time are set in one statement, so the retry check and the reports agree on
// whether an impression is finalised.
constexpr std::string_view kMarkFinalized =
    "UPDATE rollup_impressions SET outcome_payload_hash = ?2, outcome_finalized_at = "
    "COALESCE(outcome_finalized_at, ?3) WHERE impression_id = ?1";

constexpr char kPayloadSeparator = '\0';

// Trimmed, blanks dropped, sorted by bytes, distinct.
std::vector<std::string> normalised(const std::vector<std::string>& rids) {
  std::vector<std::string> out;
  out.reserve(rids.size());
  for (const std::string& rid : rids) {
    std::string_view t = trim_unicode(rid);
    if (!t.empty()) out.emplace_back(t);
  }
  // unique removes only neighbouring equals, so the sort must come first: [" b", "a", "b", ""]
  // becomes [a, b]. The order also makes the hash independent of the caller's order and is what
  // contains() needs.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void append_list(std::string& payload, std::string_view label, const std::vector<std::string>& v) {
  payload += label;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) payload.push_back(kPayloadSeparator);
    payload += v[i];
  }
}

// Binary search: the list must come from normalised().
bool contains(const std::vector<std::string>& sorted, std::string_view rid) {
  return std::binary_search(sorted.begin(), sorted.end(), rid);
}

Result<bool> was_returned(db::Statement& stmt, std::string_view impression_id,
                          std::string_view rid) {
  stmt.reset();
  KV_TRY(stmt.bind_text(1, impression_id));
  KV_TRY(stmt.bind_text(2, rid));
  KV_TRY(stmt.step_row());
  return stmt.column_int64(0) != 0;
}

// What the omission checks compare against: the namespace a child must share, and the serving time
// by which it must have existed.
struct ImpressionState {
  std::string ns;
  double created_at = 0.0;
};

// The checks of one omitted child against the impression and the store.
Status check_omitted(db::Connection& conn, db::Statement& returned, std::string_view impression_id,
                     const ImpressionState& imp, const std::string& rid) {
  KV_ASSIGN_OR_RETURN(bool was, was_returned(returned, impression_id, rid));
  if (was) {
    return Error::invalid_input("omitted child " + rid + " was already returned by rollup impression " +
                                std::string(impression_id));
  }
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare_cached(kOmittedRecord));
  KV_TRY(stmt.bind_text(1, rid));
  KV_ASSIGN_OR_RETURN(bool found, stmt.step());
  if (!found) return Error::not_found("omitted rollup child: " + rid);
  const std::string ns = stmt.column_text(0);
  if (ns != imp.ns) {
    return Error::invalid_input("omitted child " + rid + " belongs to namespace " + ns + ", not " +
                                imp.ns);
  }
  // A null status is refused like any status other than "active".
  if (stmt.column_is_null(1) || stmt.column_text(1) != "active") {
    return Error::invalid_input("omitted child " + rid + " is not active");
  }
  // A record with no known first time is refused. Equal times pass: for an impression created at
  // 100.0, a child known since 100.0 is accepted and one since 100.5 is not.
  const std::optional<double> available = stmt.column_opt_double(2);
  if (!available || *available > imp.created_at) {
    return Error::invalid_input("omitted child " + rid + " was not available when rollup impression " +
                                std::string(impression_id) + " was served");
  }
  return ok_status();
}

// Each row gets a fresh outcome id, while all rows of a call share one time.
Status insert_outcomes(db::Connection& conn, std::string_view impression_id,
                       const std::vector<std::string>& rids, std::string_view source, double now) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare_cached(kInsertOutcome));
  for (const std::string& rid : rids) {
    stmt.reset();
    KV_TRY(stmt.bind_text(1, new_id()));
    KV_TRY(stmt.bind_text(2, impression_id));
    KV_TRY(stmt.bind_text(3, rid));
    KV_TRY(stmt.bind_text(4, source));
    KV_TRY(stmt.bind_double(5, now));
    KV_TRY(stmt.run());
  }
  return ok_status();
}

}  // namespace

// Positive [a, b] with corrected [b] gives "selected:a", NUL, "b", NUL, "corrected:b". The lists
// must be normalised, or equal outcomes would hash differently.
std::string rollup_outcome_payload(const std::vector<std::string>& positive,
                                   const std::vector<std::string>& corrected,
                                   const std::vector<std::string>& omitted) {
  std::string payload;
  append_list(payload, "selected:", positive);
  payload.push_back(kPayloadSeparator);
  append_list(payload, "corrected:", corrected);
  if (!omitted.empty()) {
    payload.push_back(kPayloadSeparator);
    append_list(payload, "omitted:", omitted);
  }
  return payload;
}

// Returns the number of distinct positive children plus additions. The same number is returned for
// an identical repeat, since it comes from the input and not from rows written.
Result<std::uint64_t> KorvaneDB::finalize_rollup_outcome_with_omissions(
    std::string_view impression_id, const std::vector<std::string>& selected_child_rids,
    const std::vector<std::string>& corrected_child_rids,
    const std::vector<std::string>& omitted_child_rids) {
  const std::vector<std::string> corrected = normalised(corrected_child_rids);
  const std::vector<std::string> omitted = normalised(omitted_child_rids);
  // A corrected child was also used, so it joins the positive list and later gets both a
  // "selected" and a "corrected" label.
  std::vector<std::string> both = selected_child_rids;
  both.insert(both.end(), corrected_child_rids.begin(), corrected_child_rids.end());
  const std::vector<std::string> positive = normalised(both);
  for (const std::string& rid : omitted) {
    if (contains(positive, rid)) {
      return Error::invalid_input(
          "a rollup child cannot be both returned-selected and caller-omitted");
    }
  }
  // Selected [a], corrected [a, b] and omitted [c] give positive [a, b], so the result is 2 + 1 =
  // 3.
  const std::uint64_t result = positive.size() + omitted.size();
  const std::string hash = stable_text_hash(rollup_outcome_payload(positive, corrected, omitted));
  const std::string id(impression_id);

  ConnGuard guard = conn();
  KV_ASSIGN_OR_RETURN(lifecycle::Tx tx, lifecycle::Tx::begin(*guard));
  ImpressionState imp;
  {
    KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare(kReadImpression));
    KV_TRY(stmt.bind_text(1, id));
    KV_ASSIGN_OR_RETURN(bool found, stmt.step());
    if (!found) return Error::not_found("rollup impression: " + id);
    if (stmt.column_is_null(1)) {
      return Error::invalid_input("rollup impression " + id + " has not been expanded");
    }
    // Comes before the checks of the children, so an identical retry still succeeds when an added
    // child has since become inactive.
    if (const auto stored = stmt.column_opt_text(0)) {
      if (*stored == hash) return result;  // an identical retry writes nothing
      return Error::invalid_input("rollup impression " + id +
                                  " was finalized with a different outcome");
    }
    imp.ns = stmt.column_text(2);
    imp.created_at = stmt.column_double(3);
  }
  KV_ASSIGN_OR_RETURN(db::Statement returned, guard->prepare_cached(kChildReturned));
  // This also covers corrected children, since they are all in the positive list.
  for (const std::string& rid : positive) {
    KV_ASSIGN_OR_RETURN(bool was, was_returned(returned, id, rid));
    if (!was) {
      return Error::invalid_input("child " + rid + " was not returned by rollup impression " + id);
    }
  }
  for (const std::string& rid : omitted) KV_TRY(check_omitted(*guard, returned, id, imp, rid));
  {
    KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare(kExistingLabels));
    KV_TRY(stmt.bind_text(1, id));
    // Labels noted earlier must be part of the outcome. If x was noted as selected and is missing
    // from both lists, finalisation is refused; an earlier "corrected" label needs x in the
    // corrected list, and a plain selection is not enough.
    while (true) {
      KV_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) break;
      const std::string rid = stmt.column_text(0);
      const std::string source = stmt.column_text(1);
      const bool agrees = (source == "selected" && contains(positive, rid)) ||
                          (source == "corrected" && contains(corrected, rid));
      if (!agrees) {
        return Error::invalid_input("existing " + source + " outcome for child " + rid +
                                    " is absent from the finalized payload");
      }
    }
  }
  // One time for all rows, so labels, additions and the final mark written here carry the same
  // value.
  const double now = now_secs();
  KV_TRY(insert_outcomes(*guard, id, positive, "selected", now));
  KV_TRY(insert_outcomes(*guard, id, corrected, "corrected", now));
  {
    KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare_cached(kInsertAddition));
    for (const std::string& rid : omitted) {
      stmt.reset();
      KV_TRY(stmt.bind_text(1, id));
      KV_TRY(stmt.bind_text(2, rid));
      KV_TRY(stmt.bind_double(3, now));
      KV_TRY(stmt.run());
    }
  }
  {
    KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare(kMarkFinalized));
    KV_TRY(stmt.bind_text(1, id));
    KV_TRY(stmt.bind_text(2, hash));
    KV_TRY(stmt.bind_double(3, now));
    KV_TRY(stmt.run());
  }
  KV_TRY(tx.commit());
  return result;
}

}  // namespace korvane
