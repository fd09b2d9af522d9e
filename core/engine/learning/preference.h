// Preference episodes: the training data of the ranking-weight learner, and
// the score and loss it optimises.
//
// The evidence ledger (impressions.h, ranking_labels.h) holds one row per
// served result and typed labels bound to those rows. The loader joins the
// two, groups the rows by recall episode and keeps the episodes that hold at
// least one positive and one negative label; each such episode yields every
// (positive row, negative row) pair, weighted so that the pair weights of an
// episode add up to 1.0 when it holds an explicit label and to 0.5 when it
// holds only implicit ones. An episode therefore counts as one unit (or half
// a unit) in the mean loss however many pairs it has.
//
// `score_impression` re-scores a labelled row from the features stored with
// it, never from the memory's current state, so a fit sees the ranking as it
// was when the result was served. `episodes_loss` is the weighted pairwise
// logistic loss; it is undefined (nullopt) when no pair carries weight.
//
// Only impressions logged at or after the meta key `ranking_feature_epoch`
// count: an upgrade that changed what the features mean moves the epoch.
//
// Thread safety: `KorvaneDB::load_preference_episodes` holds the write
// connection for its two queries and must be called without it; the other
// functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/types.h"

namespace korvane {

// One label joined to the features of the impression it binds to.
struct LabeledImpression {
  std::string episode_id;
  std::string source;
  double created_at = 0.0;
  double f_similarity = 0.0;
  double f_decay = 0.0;
  double f_recency = 0.0;
  double f_importance = 0.0;
  double f_valence = 0.0;
  double weight = 0.0;
  double label_created_at = 0.0;
  std::int32_t polarity = 0;
  bool keyword_boosted = false;
};

// Row `winner` (polarity +1) should outrank row `loser` (polarity -1).
struct PreferencePair {
  std::size_t winner = 0;
  std::size_t loser = 0;
  double weight = 0.0;
};

struct Episode {
  std::vector<LabeledImpression> impressions;  // in served rank order
  std::vector<PreferencePair> pairs;
  double first_seen_at = 0.0;   // smallest impression time
  double last_label_at = 0.0;   // largest label time, never below 0
  bool has_explicit = false;
};

using EpisodeRefs = std::vector<std::reference_wrapper<const Episode>>;

// Rows as the label join returns them (ordered by episode id, then rank)
// grouped into episodes; those without both polarities are dropped.
std::vector<Episode> build_episodes(std::vector<LabeledImpression> rows);

double score_impression(const LearnedWeights& w, const LabeledImpression& row);

// Weighted mean of ln(1 + e^-(score(winner) - score(loser))) over every pair.
std::optional<double> episodes_loss(const LearnedWeights& w, const EpisodeRefs& episodes);

// The episodes flattened for repeated loss evaluation (the fit evaluates
// one slice up to 121 times): each row's features once, contiguous, and
// each pair as two row positions, in episode and pair order. Every row is
// scored once per evaluation rather than once per pair it belongs to; the
// sums run in the same order as `episodes_loss`, so the result is the same
// to the bit.
class PairTable {
 public:
  explicit PairTable(const EpisodeRefs& episodes);
  std::optional<double> loss(const LearnedWeights& w) const;

 private:
  struct Features {
    double f_similarity;
    double f_decay;
    double f_recency;
    double f_importance;
    double f_valence;
    bool keyword_boosted;
  };
  struct Pair {
    std::uint32_t winner;
    std::uint32_t loser;
    double weight;
  };
  std::vector<Features> rows_;
  std::vector<Pair> pairs_;
};

// The pair loss ln(1 + e^-d), without overflow for large |d|.
double pair_logistic_loss(double d);

}  // namespace korvane
