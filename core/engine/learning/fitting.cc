// The pure half of the learning cycle: fitting, the drift clamp, the anchor
// drop rate, the time split, the held-out gate and the report's JSON. See
// engine/learning/learning_cycle.h.

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdio>
#include <numeric>

#include <nlohmann/json.hpp>

#include "engine/learning/learning_cycle.h"

namespace korvane {
namespace {

// The step halves after each of the ten passes, so the search goes from coarse to fine: 0.16,
// 0.08, 0.04 and so on, down to 0.16 / 512 = 0.0003125 in the last pass.
constexpr double kFirstStep = 0.16;
constexpr double kStepFactor = 0.5;
constexpr int kFitPasses = 10;

// The minimum wins for small inputs and the quarter for larger ones; split_episodes caps the
// result at the number of episodes.
constexpr std::size_t kMinValidation = 10;
constexpr std::size_t kValidationDivisor = 4;

// Change this together with the text below, which is printed in its place and is not derived from
// it.
constexpr double kGainThreshold = 0.02;
constexpr std::string_view kGainThresholdText = "0.02";  // as the rejection detail prints it
// Absorbs rounding noise, so an episode that both weight sets rank equally well does not count as
// worse.
constexpr double kEpisodeTolerance = 1e-12;
constexpr double kMinNoWorseShare = 0.6;

// With three rows or fewer the anchor is among the top three under any weights, so such an episode
// could never show a drop.
constexpr std::size_t kAnchorMinRows = 4;
constexpr std::size_t kAnchorTopPlaces = 3;

// Divides the three blend weights by their sum when it is positive.
void renormalise_blend(LearnedWeights& w) {
  // The sum is taken before the first division; all three weights must be divided by the same
  // number to keep their ratios.
  const double s = w.w_sim + w.w_decay + w.w_recency;
  if (s > 0.0) {
    w.w_sim /= s;
    w.w_decay /= s;
    w.w_recency /= s;
  }
}

// Relies on learned_param placing the three blend weights at indices 0 to 2.
bool is_blend_param(int i) { return i < 3; }

// Whether the anchor (most similar row) of `e` is among the top places
// when the rows are ranked under `w`.
bool anchor_survives(const LearnedWeights& w, const Episode& e, std::size_t anchor) {
  std::vector<std::pair<double, std::size_t>> ranked;
  ranked.reserve(e.impressions.size());
  for (std::size_t i = 0; i < e.impressions.size(); ++i) {
    ranked.emplace_back(score_impression(w, e.impressions[i]), i);
  }
  // Sorts by descending score, and equal scores keep their row order. std::strong_order also
  // orders NaN, which a plain comparison would not, so the comparator stays valid for
  // std::stable_sort whatever the scores are.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return std::strong_order(a.first, b.first) > 0;
  });
  for (std::size_t k = 0; k < kAnchorTopPlaces && k < ranked.size(); ++k) {
    if (ranked[k].second == anchor) return true;
  }
  return false;
}

// Similarities 0.7, 0.9, 0.9 give index 2. An empty episode would give 0, which is no valid row;
// semantic_anchor_drop_rate asks only for episodes of at least four rows.
std::size_t anchor_row(const Episode& e) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < e.impressions.size(); ++i) {
    // Among equal similarities the last row wins.
    if (std::strong_order(e.impressions[i].f_similarity, e.impressions[best].f_similarity) >= 0) {
      best = i;
    }
  }
  return best;
}

// An absent value and a non-finite one both become JSON null, so a reader of the report cannot
// tell them apart.
nlohmann::ordered_json number_or_null(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

// The first weight or loss that is not finite, if any.
std::optional<std::string> non_finite_part(const LearnedWeights& candidate,
                                           std::optional<double> validation_loss,
                                           std::optional<double> champion_validation_loss) {
  // Weights are checked before losses, so a bad weight is named rather than the loss it may have
  // spoiled. An absent loss is not reported here; held_out_gate handles it separately.
  for (int i = 0; i < kLearnedParamCount; ++i) {
    if (!std::isfinite(learned_param(candidate, i))) return learned_param_name(i);
  }
  if (validation_loss && !std::isfinite(*validation_loss)) return "validation_loss";
  if (champion_validation_loss && !std::isfinite(*champion_validation_loss)) {
    return "champion_validation_loss";
  }
  return std::nullopt;
}

}  // namespace

// This index order is a shared contract: learned_param_name, kLearnerBounds and the bind positions
// in update_live all follow it. Any index outside 0 to 4 selects keyword_boost.
double& learned_param(LearnedWeights& w, int i) {
  switch (i) {
    case 0: return w.w_sim;
    case 1: return w.w_decay;
    case 2: return w.w_recency;
    case 3: return w.gate_tau;
    case 4: return w.alpha_imp;
    default: return w.keyword_boost;
  }
}

double learned_param(const LearnedWeights& w, int i) {
  // The cast picks the other overload; without it this function would call itself. Nothing is
  // written through the reference, and the value is copied out.
  return learned_param(const_cast<LearnedWeights&>(w), i);
}

// Unlike learned_param, this has no fallback: the index must lie between 0 and kLearnedParamCount
// - 1.
const char* learned_param_name(int i) {
  static const char* const kNames[kLearnedParamCount] = {"w_sim",    "w_decay",   "w_recency",
                                                         "gate_tau", "alpha_imp", "keyword_boost"};
  return kNames[i];
}

// NaN and the infinities get a fixed spelling first, because printf may print them differently
// from one platform to another.
std::string fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.*f", decimals, value);
  return buf;
}

// The ordered JSON type keeps keys in insertion order, so the assignments below set the layout of
// the text. dump throws on text that is not valid UTF-8, which store_report catches.
std::string LearningReport::to_json() const {
  nlohmann::ordered_json counts = nlohmann::ordered_json::object();
  for (const auto& [source, n] : label_counts) counts[source] = n;
  nlohmann::ordered_json j;
  j["outcome"] = outcome;
  j["detail"] = detail;
  j["distinct_episodes"] = distinct_episodes;
  j["label_counts"] = std::move(counts);
  j["generation"] = generation;
  j["train_loss"] = number_or_null(train_loss);
  j["validation_loss"] = number_or_null(validation_loss);
  j["champion_validation_loss"] = number_or_null(champion_validation_loss);
  j["semantic_anchor_drop_rate"] = number_or_null(semantic_anchor_drop_rate);
  j["engine_resurface_positive_count"] = engine_resurface_positive_count;
  j["expired_unlabeled_impressions"] = expired_unlabeled_impressions;
  return j.dump();
}

// Coordinate search: each pass moves one weight at a time up and down by the current step and
// keeps a move only if it lowers the training loss. The result is therefore never worse on the
// training pairs than the champion with its blend normalised, which is also what comes back when
// there is no loss to compute.
LearnedWeights fit_candidate(const EpisodeRefs& training, const LearnedWeights& champion) {
  LearnedWeights best = champion;
  // Normalising before the first loss puts the starting point on the same scale as the trials.
  renormalise_blend(best);
  const PairTable table(training);  // built once for every trial below
  std::optional<double> start = table.loss(best);
  if (!start) return best;
  double best_loss = *start;
  double step = kFirstStep;
  for (int pass = 0; pass < kFitPasses; ++pass) {
    for (int p = 0; p < kLearnedParamCount; ++p) {
      for (double direction : {1.0, -1.0}) {
        // Each trial starts from the best weights so far. If the upward move from 0.30 to 0.46 is
        // accepted, the downward trial starts at 0.46 and leads back to 0.30.
        LearnedWeights trial = best;
        double& value = learned_param(trial, p);
        value = std::min(kLearnerBounds[p].hi,
                         std::max(kLearnerBounds[p].lo, value + direction * step));
        // Moving one blend weight shifts the other two as well. From 0.5, 0.3, 0.2 a step of 0.16
        // on the first gives 0.66, 0.3, 0.2, which becomes about 0.569, 0.259, 0.172.
        if (is_blend_param(p)) renormalise_blend(trial);
        const std::optional<double> loss = table.loss(trial);
        // The strict comparison keeps the current weights on a tie, and a NaN loss can never win.
        if (loss && *loss < best_loss) {
          best = trial;
          best_loss = *loss;
        }
      }
    }
    step *= kStepFactor;
  }
  best.generation = champion.generation;
  return best;
}

LearnedWeights clamp_drift(const LearnedWeights& candidate, const LearnedWeights& champion,
                           double max_drift) {
  LearnedWeights out = candidate;
  for (int p = 0; p < kLearnedParamCount; ++p) {
    const double c = learned_param(champion, p);
    // With a champion value of 0.50 and a drift of 0.03, a fitted 0.70 becomes 0.53. The learner
    // bounds come second, so they win over the drift window. Argument order matters: std::max
    // returns its first argument when the second is NaN, so a NaN candidate value falls to the
    // lower edge.
    double v = std::min(c + max_drift, std::max(c - max_drift, learned_param(candidate, p)));
    v = std::min(kLearnerBounds[p].hi, std::max(kLearnerBounds[p].lo, v));
    learned_param(out, p) = v;
  }
  return out;
}

// An episode counts as dropped only if the champion kept the anchor in the top places and the
// candidate loses it. Episodes where the champion had already lost it still count in the
// denominator: 2 drops among 8 considered episodes give 0.25.
std::optional<double> semantic_anchor_drop_rate(const LearnedWeights& candidate,
                                                const LearnedWeights& champion,
                                                const EpisodeRefs& episodes) {
  std::size_t considered = 0;
  std::size_t dropped = 0;
  for (const Episode& e : episodes) {
    if (e.impressions.size() < kAnchorMinRows) continue;
    ++considered;
    const std::size_t anchor = anchor_row(e);
    if (anchor_survives(champion, e, anchor) && !anchor_survives(candidate, e, anchor)) ++dropped;
  }
  if (considered == 0) return std::nullopt;
  return static_cast<double>(dropped) / static_cast<double>(considered);
}

// The newest episodes form the validation slice, so a candidate is judged on evidence later than
// what it was fitted on. Both slices refer to the caller's episodes, which must outlive the split.
EpisodeSplit split_episodes(const std::vector<Episode>& episodes) {
  EpisodeRefs ordered(episodes.begin(), episodes.end());
  std::stable_sort(ordered.begin(), ordered.end(), [](const Episode& a, const Episode& b) {
    const std::strong_ordering by_time = std::strong_order(a.first_seen_at, b.first_seen_at);
    if (by_time != 0) return by_time < 0;
    // The id breaks ties in time, so the split does not depend on input order. It needs at least
    // one impression in each tied episode.
    return a.impressions.front().episode_id < b.impressions.front().episode_id;
  });
  const std::size_t n = ordered.size();
  // 100 episodes give 25 for validation, 20 give 10, and 8 give all 8, leaving training empty.
  const std::size_t v = std::min(n, std::max(kMinValidation, n / kValidationDivisor));
  EpisodeSplit split;
  split.training.assign(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(n - v));
  split.validation.assign(ordered.begin() + static_cast<std::ptrdiff_t>(n - v), ordered.end());
  return split;
}

GateDecision held_out_gate(const LearnedWeights& candidate, const LearnedWeights& champion,
                           const EpisodeRefs& validation, std::optional<double> validation_loss,
                           std::optional<double> champion_validation_loss) {
  if (auto part = non_finite_part(candidate, validation_loss, champion_validation_loss)) {
    return {false, "fit produced a non-finite " + *part};
  }
  if (!validation_loss || !champion_validation_loss) {
    return {false, "validation slice produced no usable pairs"};
  }
  // Positive when the candidate is better: a champion loss of 0.50 against 0.47 is a gain of 0.03,
  // which passes.
  const double gain = *champion_validation_loss - *validation_loss;
  const bool improves = gain >= kGainThreshold;
  std::size_t scored = 0;
  std::size_t no_worse = 0;
  bool explicit_regressed = false;
  for (const Episode& e : validation) {
    const EpisodeRefs one{std::cref(e)};
    const std::optional<double> c = episodes_loss(candidate, one);
    const std::optional<double> h = episodes_loss(champion, one);
    // An episode that either weight set cannot score says nothing about which is better, so it is
    // left out of the share.
    if (!c || !h) continue;
    ++scored;
    if (*c <= *h + kEpisodeTolerance) {
      ++no_worse;
    } else if (e.has_explicit) {
      // One worse episode with an explicit label is enough to refuse the candidate, however good
      // the overall gain is.
      explicit_regressed = true;
    }
  }
  // The check for zero comes first to avoid dividing by it. The limit is inclusive: 6 of 10
  // passes, 5 of 10 does not.
  const bool share_ok = scored > 0 && static_cast<double>(no_worse) / static_cast<double>(scored) >=
                                          kMinNoWorseShare;
  if (share_ok && improves && !explicit_regressed) {
    return {true, "held-out loss " + fixed(*champion_validation_loss, 4) + " -> " +
                      fixed(*validation_loss, 4) + " (" + std::to_string(no_worse) + " of " +
                      std::to_string(scored) + " validation episodes no worse)"};
  }
  // Reports every condition, not just the first to fail; record_fit_attempt stores this text as
  // the reason in the history row.
  return {false, std::string("improves=") + bool_text(improves) + " (\u0394=" + fixed(gain, 4) +
                     " vs " + std::string(kGainThresholdText) + "), no_worse=" +
                     std::to_string(no_worse) + "/" +
                     std::to_string(scored) + ", explicit_regressed=" +
                     bool_text(explicit_regressed)};
}

}  // namespace korvane
