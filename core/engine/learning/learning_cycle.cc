// The learning cycle and the writes of the live weights. See
// engine/learning/learning_cycle.h.

#include "engine/learning/learning_cycle.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/strict_columns.h"
#include "base/unix_time.h"
#include "engine/engine.h"
#include "engine/learning/learned_weights.h"
#include "engine/learning/ranking_labels.h"
#include "engine/store/savepoint.h"

namespace korvane {
namespace {

constexpr std::string_view kCountUnknownSources =
    "SELECT COUNT(*) FROM ranking_labels WHERE source NOT IN ('explicit', 'rejected_refine', "
    "'caller_used')";
constexpr std::string_view kCountExpiredUnlabeled =
    "SELECT COUNT(*) FROM recall_impressions i WHERE i.created_at < ?1 AND NOT EXISTS (SELECT 1 "
    "FROM ranking_labels l WHERE l.episode_id = i.episode_id AND l.rid = i.rid)";
constexpr std::string_view kActiveHistory =
    "SELECT weights_json, fitted_at FROM learned_weights_history WHERE generation = ?1 AND "
    "status = 'active'";
constexpr std::string_view kLastGoodHistory =
    "SELECT weights_json FROM learned_weights_history WHERE generation < ?1 AND status IN "
    "('active', 'superseded') ORDER BY generation DESC LIMIT 1";
constexpr std::string_view kDistinctLabelledRids =
    "SELECT COUNT(DISTINCT rid) FROM ranking_labels";
constexpr std::string_view kWatermark =
    "SELECT COALESCE(MAX(evidence_watermark), 0) FROM learned_weights_history";
constexpr std::string_view kStoreReport =
    "INSERT OR REPLACE INTO meta (key, value) VALUES ('last_learning_report', ?1)";
constexpr std::string_view kSupersedeActive =
    "UPDATE learned_weights_history SET status = 'superseded' WHERE status = 'active'";
constexpr std::string_view kInsertHistory =
    "INSERT OR REPLACE INTO learned_weights_history (generation, weights_json, fitted_at, "
    "train_loss, validation_loss, champion_validation_loss, label_counts_json, "
    "distinct_queries, swap_reason, status, evidence_watermark) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
    "?7, ?8, ?9, ?10, ?11)";
constexpr std::string_view kUpdateLive =
    "UPDATE learned_weights SET w_sim = ?1, w_decay = ?2, w_recency = ?3, gate_tau = ?4, "
    "alpha_imp = ?5, keyword_boost = ?6, updated_at = ?7, generation = ?8 WHERE id = 1";
constexpr std::string_view kMarkRolledBack =
    "UPDATE learned_weights_history SET status = 'rolled_back' WHERE generation = ?1";

constexpr std::string_view kSwapSavepoint = "weight_swap";
constexpr std::string_view kRejectSavepoint = "weight_reject";
constexpr std::string_view kRollbackSavepoint = "weight_rollback";
constexpr std::string_view kSwapReason = "held-out improvement";

constexpr double kExpiryHorizonSecs = 604800.0;
constexpr std::size_t kMinPostSwapEpisodes = 20;
constexpr double kRollbackThreshold = 0.02;
constexpr std::size_t kMinExplicitEpisodes = 20;
constexpr std::size_t kMinImplicitEpisodes = 50;
constexpr std::int64_t kMinDistinctRids = 8;
constexpr std::size_t kMinFreshEpisodes = 5;
constexpr double kExplicitDrift = 0.05;
constexpr double kImplicitDrift = 0.03;

Result<std::int64_t> count(KorvaneDB& db, std::string_view sql,
                           std::optional<double> bound = std::nullopt) {
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare(sql));
  if (bound) KV_TRY(stmt.bind_double(1, *bound));
  KV_TRY(stmt.step_row());
  return stmt.column_int64(0);
}

bool all_finite(const LearnedWeights& w) {
  for (int p = 0; p < kLearnedParamCount; ++p) {
    if (!std::isfinite(learned_param(w, p))) return false;
  }
  return true;
}

// Every write of the live row goes through here, so no path can make a
// non-finite weight live.
Status update_live(db::Connection& conn, const LearnedWeights& w) {
  if (!all_finite(w)) return Error::invalid_input("learned weights must be finite");
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare(kUpdateLive));
  for (int p = 0; p < kLearnedParamCount; ++p) KV_TRY(stmt.bind_double(p + 1, learned_param(w, p)));
  KV_TRY(stmt.bind_double(7, now_secs()));
  KV_TRY(stmt.bind_int64(8, w.generation));
  return stmt.run();
}

// Whether the live weights are still the champion a cycle loaded, read
// inside the savepoint of its write. Another handle's cycle may have swapped
// or rolled back since; a rollback keeps the generation number, so the
// weights are compared as well.
Result<bool> champion_is_live(db::Connection& conn, const LearnedWeights& champion) {
  KV_ASSIGN_OR_RETURN(std::optional<LearnedWeights> live, read_learned_weights(conn));
  return live.has_value() && *live == champion;
}

// The detail of a cycle that wrote nothing because its champion was no
// longer live.
std::string champion_gone(const LearnedWeights& champion, std::string_view judged,
                          std::string_view not_done) {
  return "the live weights are no longer the generation " +
         std::to_string(champion.generation) + " weights " + std::string(judged) +
         "; nothing was " + std::string(not_done);
}

std::string label_counts_json(const LearningReport& report) {
  nlohmann::json counts = nlohmann::json::object();
  for (const auto& [source, n] : report.label_counts) counts[source] = n;
  try {
    return counts.dump();
  } catch (const nlohmann::json::exception&) {
    return std::string();  // stored empty, as a weights text that fails to serialise
  }
}

Status insert_history(db::Connection& conn, const LearnedWeights& candidate,
                      const LearningReport& report, double watermark, std::string_view reason,
                      std::string_view status) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare(kInsertHistory));
  KV_TRY(stmt.bind_int64(1, candidate.generation));
  KV_TRY(stmt.bind_text(2, candidate.to_json()));
  KV_TRY(stmt.bind_double(3, now_secs()));
  KV_TRY(stmt.bind_double(4, report.train_loss));
  KV_TRY(stmt.bind_double(5, report.validation_loss));
  KV_TRY(stmt.bind_double(6, report.champion_validation_loss));
  KV_TRY(stmt.bind_text(7, label_counts_json(report)));
  KV_TRY(stmt.bind_int64(8, static_cast<std::int64_t>(report.distinct_episodes)));
  KV_TRY(stmt.bind_text(9, reason));
  KV_TRY(stmt.bind_text(10, status));
  KV_TRY(stmt.bind_double(11, watermark));
  return stmt.run();
}

// The weights of the newest good generation before `generation`; the
// seeded values when there is none or its text is unusable.
Result<LearnedWeights> last_good_weights(db::Connection& conn, std::int64_t generation) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare(kLastGoodHistory));
  KV_TRY(stmt.bind_int64(1, generation));
  KV_ASSIGN_OR_RETURN(bool found, stmt.step());
  if (!found || stmt.column_is_null(0)) return LearnedWeights{};
  auto parsed = LearnedWeights::from_json(stmt.column_text_view(0));
  // Non-finite weights never go live, whatever a history row holds.
  if (!parsed.ok() || !all_finite(*parsed)) return LearnedWeights{};
  return *parsed;
}

// The rollback check: restores the last good weights when the active
// generation has ranked the episodes labelled since its swap clearly worse.
// True when the report is complete: it rolled back, or found at the write
// that the champion it judged was no longer live and wrote nothing.
Result<bool> maybe_roll_back(KorvaneDB& db, const LearnedWeights& champion,
                             const std::vector<Episode>& episodes, LearningReport& report) {
  double fitted_at = 0.0;
  LearnedWeights last_good;
  {
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(db::Statement active, guard->prepare(kActiveHistory));
    KV_TRY(active.bind_int64(1, champion.generation));
    KV_ASSIGN_OR_RETURN(bool found, active.step());
    if (!found) return false;
    KV_ASSIGN_OR_RETURN(fitted_at, db::strict_f64(active, 1));
    KV_ASSIGN_OR_RETURN(last_good, last_good_weights(*guard, champion.generation));
  }
  EpisodeRefs post_swap;
  for (const Episode& e : episodes) {
    if (e.last_label_at > fitted_at) post_swap.push_back(std::cref(e));
  }
  if (post_swap.size() < kMinPostSwapEpisodes) return false;
  const std::optional<double> a = episodes_loss(champion, post_swap);
  const std::optional<double> g = episodes_loss(last_good, post_swap);
  if (!a || !g || !(*a - *g >= kRollbackThreshold)) return false;

  LearnedWeights restored = last_good;
  restored.generation = champion.generation;  // the number does not move back
  {
    ConnGuard guard = db.conn();
    // Both writes or neither: restored weights always carry their mark.
    KV_ASSIGN_OR_RETURN(SavepointGuard sp, SavepointGuard::open(guard->raw(), kRollbackSavepoint));
    KV_ASSIGN_OR_RETURN(const bool live, champion_is_live(*guard, champion));
    if (!live) {
      report.outcome = kOutcomeRejected;
      report.detail = champion_gone(champion, "the rollback was judged against", "rolled back");
      return true;
    }
    KV_TRY(update_live(*guard, restored));
    KV_ASSIGN_OR_RETURN(db::Statement mark, guard->prepare(kMarkRolledBack));
    KV_TRY(mark.bind_int64(1, champion.generation));
    KV_TRY(mark.run());
    KV_TRY(sp.release());
  }
  report.outcome = kOutcomeRolledBack;
  report.detail = "post-swap loss " + fixed(*a, 4) + " vs last-good " + fixed(*g, 4) + " over " +
                  std::to_string(post_swap.size()) + " episodes";
  return true;
}

// Steps 6 to 11 of the cycle on the loaded episodes: the evidence gates,
// the fit, and the swap or the record of the refused candidate.
Status fit_and_decide(KorvaneDB& db, const LearnedWeights& champion,
                      const std::vector<Episode>& episodes, LearningReport& report) {
  const std::size_t n = episodes.size();
  const bool explicit_path =
      std::any_of(episodes.begin(), episodes.end(), [](const Episode& e) { return e.has_explicit; });
  const std::size_t required = explicit_path ? kMinExplicitEpisodes : kMinImplicitEpisodes;
  if (n < required) {
    report.outcome = kOutcomeInsufficient;
    report.detail = std::to_string(n) + " preference-bearing episodes < " +
                    std::to_string(required) + " required (" +
                    (explicit_path ? "explicit path" : "implicit-only path") + ")";
    return ok_status();
  }
  KV_ASSIGN_OR_RETURN(std::int64_t rids, count(db, kDistinctLabelledRids));
  if (rids < kMinDistinctRids) {
    report.outcome = kOutcomeInsufficient;
    report.detail =
        "rid diversity " + std::to_string(rids) + " < " + std::to_string(kMinDistinctRids);
    return ok_status();
  }
  double watermark = 0.0;
  {
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare(kWatermark));
    KV_TRY(stmt.step_row());
    watermark = stmt.column_double(0);
  }
  const std::size_t fresh = static_cast<std::size_t>(std::count_if(
      episodes.begin(), episodes.end(), [&](const Episode& e) { return e.last_label_at > watermark; }));
  if (fresh < kMinFreshEpisodes) {
    report.outcome = kOutcomeNoNewEvidence;
    report.detail = std::to_string(fresh) + " episodes with labels beyond watermark " +
                    fixed(watermark, 0) + " < " + std::to_string(kMinFreshEpisodes);
    return ok_status();
  }

  const EpisodeSplit split = split_episodes(episodes);
  LearnedWeights candidate = fit_candidate(split.training, champion);
  candidate = clamp_drift(candidate, champion, explicit_path ? kExplicitDrift : kImplicitDrift);
  candidate.generation = champion.generation + 1;
  report.train_loss = episodes_loss(candidate, split.training);
  report.validation_loss = episodes_loss(candidate, split.validation);
  report.champion_validation_loss = episodes_loss(champion, split.validation);
  report.semantic_anchor_drop_rate =
      semantic_anchor_drop_rate(candidate, champion, split.validation);
  double new_watermark = watermark;
  for (const Episode& e : episodes) {
    if (e.last_label_at > new_watermark) new_watermark = e.last_label_at;  // NaN never wins
  }

  const GateDecision decision = held_out_gate(candidate, champion, split.validation,
                                              report.validation_loss,
                                              report.champion_validation_loss);
  report.detail = decision.detail;
  if (decision.swap) {
    KV_ASSIGN_OR_RETURN(const bool swapped,
                        db.swap_champion(champion, candidate, report, new_watermark));
    if (!swapped) {
      report.outcome = kOutcomeRejected;
      report.detail = champion_gone(champion, "the candidate was fitted against", "swapped");
      return ok_status();
    }
    report.outcome = kOutcomeSwapped;
    report.generation = candidate.generation;
    return ok_status();
  }
  report.outcome = kOutcomeRejected;
  KV_ASSIGN_OR_RETURN(const bool recorded,
                      db.record_fit_attempt(champion, candidate, report, new_watermark));
  if (!recorded) {
    report.detail = champion_gone(champion, "the candidate was fitted against", "recorded");
  }
  return ok_status();
}

void store_report(KorvaneDB& db, const LearningReport& report) {
  std::string text;
  try {
    text = report.to_json();
  } catch (const nlohmann::json::exception&) {
    return;  // a report that cannot be stored is still returned
  }
  ConnGuard guard = db.conn();
  auto stmt = guard->prepare(kStoreReport);
  if (!stmt.ok() || !stmt->bind_text(1, text).ok()) return;
  (void)stmt->run();
}

}  // namespace

Result<LearningReport> KorvaneDB::run_learning() {
  KV_ASSIGN_OR_RETURN(LearnedWeights champion, load_learned_weights());
  LearningReport report;
  report.generation = champion.generation;
  KV_ASSIGN_OR_RETURN(report.engine_resurface_positive_count, count(*this, kCountUnknownSources));
  KV_ASSIGN_OR_RETURN(report.expired_unlabeled_impressions,
                      count(*this, kCountExpiredUnlabeled, now_secs() - kExpiryHorizonSecs));

  // One load serves both the rollback check and the fit.
  KV_ASSIGN_OR_RETURN(std::vector<Episode> episodes, load_preference_episodes());
  bool rolled_back = false;
  if (champion.generation != 0) {
    KV_ASSIGN_OR_RETURN(rolled_back, maybe_roll_back(*this, champion, episodes, report));
  }
  if (!rolled_back) {
    report.distinct_episodes = episodes.size();
    for (const Episode& e : episodes) {
      for (const LabeledImpression& row : e.impressions) ++report.label_counts[row.source];
    }
    KV_TRY(fit_and_decide(*this, champion, episodes, report));
  }
  store_report(*this, report);
  return report;
}

Result<bool> KorvaneDB::swap_champion(const LearnedWeights& champion,
                                      const LearnedWeights& candidate,
                                      const LearningReport& report, double evidence_watermark) {
  ConnGuard guard = conn();
  // The history row that records the fit and the live weights it installs
  // commit together or not at all.
  KV_ASSIGN_OR_RETURN(SavepointGuard sp, SavepointGuard::open(guard->raw(), kSwapSavepoint));
  // Another handle's cycle may have swapped or rolled back since the
  // champion was loaded (or the live row is gone): installing this candidate
  // would overwrite that swap and its history row, or silently undo that
  // rollback, and report a swap that did not hold.
  KV_ASSIGN_OR_RETURN(const bool live, champion_is_live(*guard, champion));
  if (!live) return false;
  KV_TRY(guard->exec(kSupersedeActive));
  KV_TRY(insert_history(*guard, candidate, report, evidence_watermark, kSwapReason, "active"));
  KV_TRY(update_live(*guard, candidate));
  KV_TRY(sp.release());
  return true;
}

Result<bool> KorvaneDB::record_fit_attempt(const LearnedWeights& champion,
                                           const LearnedWeights& candidate,
                                           const LearningReport& report,
                                           double evidence_watermark) {
  ConnGuard guard = conn();
  KV_ASSIGN_OR_RETURN(SavepointGuard sp, SavepointGuard::open(guard->raw(), kRejectSavepoint));
  // A stale cycle's candidate has the generation another cycle may have
  // swapped in since: its row would replace that 'active' row.
  KV_ASSIGN_OR_RETURN(const bool live, champion_is_live(*guard, champion));
  if (!live) return false;
  KV_TRY(insert_history(*guard, candidate, report, evidence_watermark, report.detail, "rejected"));
  KV_TRY(sp.release());
  return true;
}

Status KorvaneDB::save_learned_weights(const LearnedWeights& weights) {
  ConnGuard guard = conn();
  return update_live(*guard, weights);
}

}  // namespace korvane
