// Ranking labels and label requests. See engine/learning/ranking_labels.h.

#include "engine/learning/ranking_labels.h"

#include <algorithm>
#include <cmath>
#include <compare>

#include "engine/engine.h"
#include "base/id.h"
#include "base/unix_time.h"

namespace korvane {
namespace {

// Binds feedback on a served memory to the impression that produced it, and orders candidates for
// labelling. `record_ranking_label` finds the newest impression of a rid within the label horizon
// and inserts one label against that episode. The rejection and caller-used entry points go
// through it with a fixed source, polarity and weight. Ordering candidates is separate and touches
// no storage.
constexpr std::string_view kLatestImpression =
    "SELECT episode_id FROM recall_impressions WHERE rid = ?1 AND created_at >= ?2 "
    "ORDER BY created_at DESC LIMIT 1";
// OR IGNORE skips a row that breaks a uniqueness constraint without an error; only the change
// count shows it.
constexpr std::string_view kInsertLabel =
    "INSERT OR IGNORE INTO ranking_labels (label_id, episode_id, rid, source, polarity, weight, "
    "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
}  // namespace

std::vector<std::string> label_request_order(std::vector<std::pair<std::string, double>> candidates,
                                             double gate_tau) {
  std::vector<std::pair<double, std::string>> keyed;
  keyed.reserve(candidates.size());
  for (auto& [rid, similarity] : candidates) {
    keyed.emplace_back(std::fabs(similarity - gate_tau), std::move(rid));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // A total order even for NaN, which sorts last here; a plain `<` would break the sort's
    // ordering requirement.
    const std::strong_ordering by_distance = std::strong_order(a.first, b.first);
    if (by_distance != 0) return by_distance < 0;
    return a.second < b.second;
  });
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& [distance, rid] : keyed) out.push_back(std::move(rid));
  return out;
}

Result<std::optional<std::string>> KorvaneDB::latest_impression_episode(std::string_view rid,
                                                                        double since) {
  ConnGuard guard = conn();
  KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare(kLatestImpression));
  KV_TRY(stmt.bind_text(1, rid));
  KV_TRY(stmt.bind_double(2, since));
  KV_ASSIGN_OR_RETURN(bool found, stmt.step());
  if (!found) return std::optional<std::string>();
  return std::optional<std::string>(stmt.column_text(0));
}

Result<bool> KorvaneDB::record_ranking_label(std::string_view rid, std::string_view source,
                                             std::int32_t polarity, double weight) {
  const double since = now_secs() - kLabelHorizonSecs;
  KV_ASSIGN_OR_RETURN(std::optional<std::string> episode, latest_impression_episode(rid, since));
  // No recent impression is a normal outcome, reported as false just like an ignored insert.
  if (!episode) return false;
  const std::string label_id = new_id();
  const double created_at = now_secs();
  // Taken after the lookup has released its own guard, and held until the change count is read.
  ConnGuard guard = conn();
  KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare(kInsertLabel));
  KV_TRY(stmt.bind_text(1, label_id));
  KV_TRY(stmt.bind_text(2, *episode));
  KV_TRY(stmt.bind_text(3, rid));
  KV_TRY(stmt.bind_text(4, source));
  KV_TRY(stmt.bind_int64(5, polarity));
  KV_TRY(stmt.bind_double(6, weight));
  KV_TRY(stmt.bind_double(7, created_at));
  KV_TRY(stmt.run());
  return guard->changes() > 0;
}

Result<std::uint64_t> KorvaneDB::reject_recalled(const std::vector<std::string>& rids) {
  std::uint64_t written = 0;
  for (const std::string& rid : rids) {
    // An error stops the loop and drops the count; this function does not undo labels already
    // written.
    KV_ASSIGN_OR_RETURN(bool added,
                        record_ranking_label(rid, kLabelRejectedRefine, kNegative,
                                             kRejectedRefineWeight));
    if (added) ++written;
  }
  return written;
}

void KorvaneDB::note_caller_used(std::string_view rid) {
  // A failed label never fails the operation that produced the signal.
  (void)record_ranking_label(rid, kLabelCallerUsed, kPositive, kCallerUsedWeight);
}

}  // namespace korvane
