// The learning cycle: refits the six ranking weights from preference
// episodes (preference.h) and decides on held-out evidence whether they
// replace the weights recall uses.
//
// The live weights are the champion, the fitted ones the candidate. One call
// of `KorvaneDB::run_learning` (learning_cycle.cc):
//   1. counts two health figures of the evidence ledger;
//   2. checks whether the weights swapped in last have ranked worse since
//      than the previous good ones, and if so restores those (rollback);
//   3. applies three evidence gates: enough episodes (20 with an explicit
//      label, else 50), 8 distinct labelled rids, 5 episodes with labels
//      newer than the newest fit consumed (the watermark);
//   4. splits the episodes by time (oldest for training, the newest
//      max(10, n/4) for validation), fits by coordinate search, limits the
//      drift from the champion, and measures both on the validation slice;
//   5. swaps the candidate in, or records it as rejected;
//   6. stores the report as JSON under meta `last_learning_report`.
//
// Atomicity: the swap (history row and live weights) and the rollback
// (restored weights and the 'rolled_back' mark) each run in one savepoint,
// so a failure never leaves live weights without their history record.
// Each write of a cycle (swap, rollback, rejected record) first checks in
// its savepoint that the live weights are still the champion the cycle
// loaded; when another handle's cycle has swapped or rolled back since, it
// writes nothing and the cycle reports "rejected" with a detail saying so.
// A candidate with a non-finite weight or loss is refused by the gate with
// its own reason and never reaches the live row.
//
// Thread safety: `run_learning` takes and releases the write connection
// several times and fits with no lock held; it must be called without the
// write connection. Two cycles are not coordinated with each other beyond
// that check at their writes. The functions below are pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/types.h"
#include "engine/learning/preference.h"

namespace korvane {

inline constexpr std::string_view kOutcomeRolledBack = "rolled_back";
inline constexpr std::string_view kOutcomeInsufficient = "insufficient_evidence";
inline constexpr std::string_view kOutcomeNoNewEvidence = "no_new_evidence";
inline constexpr std::string_view kOutcomeRejected = "rejected";
inline constexpr std::string_view kOutcomeSwapped = "swapped";

// The result of one cycle; its JSON keys are in field order.
struct LearningReport {
  std::string outcome;
  std::string detail;
  std::uint64_t distinct_episodes = 0;
  std::map<std::string, std::int64_t> label_counts;  // keys in byte order
  std::int64_t generation = 0;
  std::optional<double> train_loss;
  std::optional<double> validation_loss;
  std::optional<double> champion_validation_loss;
  std::optional<double> semantic_anchor_drop_rate;  // reported only
  std::int64_t engine_resurface_positive_count = 0;
  std::int64_t expired_unlabeled_impressions = 0;

  // Compact JSON; absent and non-finite numbers are null.
  std::string to_json() const;
};

// Learner bounds of each weight, in field order (w_sim, w_decay, w_recency,
// gate_tau, alpha_imp, keyword_boost).
inline constexpr int kLearnedParamCount = 6;
struct ParamBounds {
  double lo;
  double hi;
};
inline constexpr ParamBounds kLearnerBounds[kLearnedParamCount] = {
    {0.05, 0.9}, {0.05, 0.9}, {0.05, 0.9}, {0.1, 0.5}, {0.1, 1.5}, {0.0, 1.0}};
double& learned_param(LearnedWeights& w, int i);
double learned_param(const LearnedWeights& w, int i);
const char* learned_param_name(int i);

// Coordinate search with a halving step from the champion (its three blend
// weights renormalised); the champion's generation.
LearnedWeights fit_candidate(const EpisodeRefs& training, const LearnedWeights& champion);

// Each weight within `max_drift` of the champion, then within the learner
// bounds; the candidate's generation.
LearnedWeights clamp_drift(const LearnedWeights& candidate, const LearnedWeights& champion,
                           double max_drift);

// Share of episodes (of 4 rows or more) whose most similar row stays in the
// top three under the champion but not under the candidate.
std::optional<double> semantic_anchor_drop_rate(const LearnedWeights& candidate,
                                                const LearnedWeights& champion,
                                                const EpisodeRefs& episodes);

// Oldest first (first_seen_at, then the first row's episode id); the last
// max(10, n/4) are the validation slice.
struct EpisodeSplit {
  EpisodeRefs training;
  EpisodeRefs validation;
};
EpisodeSplit split_episodes(const std::vector<Episode>& episodes);

// The held-out decision on a fitted candidate: swap, or reject with the
// detail of the report.
struct GateDecision {
  bool swap = false;
  std::string detail;
};
GateDecision held_out_gate(const LearnedWeights& candidate, const LearnedWeights& champion,
                           const EpisodeRefs& validation, std::optional<double> validation_loss,
                           std::optional<double> champion_validation_loss);

// `value` in fixed point with `decimals` digits ("NaN", "inf" and "-inf" for
// the non-finite values), as the report's details print numbers.
std::string fixed(double value, int decimals);

}  // namespace korvane
