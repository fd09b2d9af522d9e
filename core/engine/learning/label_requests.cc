// Label requests: which served rids of a recall the caller is asked to
// grade. See engine/learning/ranking_labels.h.

#include <string>
#include <vector>

#include "base/types.h"
#include "engine/engine.h"
#include "engine/learning/impressions.h"
#include "engine/learning/ranking_labels.h"
#include "base/unix_time.h"

namespace korvane {
namespace {

constexpr std::string_view kRequestExists =
    "SELECT EXISTS(SELECT 1 FROM label_requests WHERE query_hash = ?1 AND rid = ?2)";
// A label row is matched by episode and rid, so the join to its impression supplies the query it
// was given under.
constexpr std::string_view kLabelledUnderQuery =
    "SELECT EXISTS(SELECT 1 FROM ranking_labels l JOIN recall_impressions i ON i.episode_id = "
    "l.episode_id AND i.rid = l.rid WHERE i.query_hash = ?1 AND l.rid = ?2)";
constexpr std::string_view kInsertRequest =
    "INSERT OR IGNORE INTO label_requests (query_hash, rid, requested_at) VALUES (?1, ?2, ?3)";

// Works for both lookups because they take the same two parameters. SELECT EXISTS yields one row
// in either case, so the answer is in the column and not in whether a row came back.
Result<bool> exists(db::Statement& stmt, std::string_view qhash, std::string_view rid) {
  stmt.reset();
  KV_TRY(stmt.bind_text(1, qhash));
  KV_TRY(stmt.bind_text(2, rid));
  KV_TRY(stmt.step_row());
  return stmt.column_int64(0) != 0;
}

}  // namespace

// Walks the rids in the order of label_request_order and records each one it picks, so the same
// query does not ask for it again. Skipped rids do not use up the limit: a repeated call moves on
// to the next ones in the order.
Result<std::vector<std::string>> KorvaneDB::propose_label_requests(
    const std::vector<RecallResult>& results, std::span<const float> query_embedding,
    double gate_tau) {
  std::vector<std::string> chosen;
  if (results.empty()) return chosen;
  const std::string qhash = query_hash(query_embedding);
  std::vector<std::pair<std::string, double>> candidates;
  candidates.reserve(results.size());
  for (const RecallResult& r : results) candidates.emplace_back(r.rid, r.scores.similarity);
  const std::vector<std::string> ordered = label_request_order(std::move(candidates), gate_tau);

  // One time for the whole batch, so requests made together can be recognised as such.
  const double requested_at = now_secs();
  ConnGuard guard = conn();
  KV_ASSIGN_OR_RETURN(db::Statement requested, guard->prepare_cached(kRequestExists));
  KV_ASSIGN_OR_RETURN(db::Statement labelled, guard->prepare_cached(kLabelledUnderQuery));
  KV_ASSIGN_OR_RETURN(db::Statement insert, guard->prepare_cached(kInsertRequest));
  for (const std::string& rid : ordered) {
    if (chosen.size() >= kMaxLabelRequests) break;
    KV_ASSIGN_OR_RETURN(bool asked, exists(requested, qhash, rid));
    if (asked) continue;
    KV_ASSIGN_OR_RETURN(bool has_label, exists(labelled, qhash, rid));
    if (has_label) continue;
    insert.reset();
    KV_TRY(insert.bind_text(1, qhash));
    KV_TRY(insert.bind_text(2, rid));
    KV_TRY(insert.bind_double(3, requested_at));
    KV_TRY(insert.run());
    // Added only once its row is written; on an error the caller gets no list at all.
    chosen.push_back(rid);
  }
  return chosen;
}

}  // namespace korvane
