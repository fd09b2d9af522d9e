// The impression score and the pairwise loss against hand-worked numbers,
// and the episode loader on an in-memory store.
#include "engine/learning/preference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/engine.h"
#include "engine/learning/learning_test_support.h"

namespace korvane {
namespace {

constexpr double kLn13 = 0.2623642644674919;

LabeledImpression row(double s, double d, double r, double i, double v, bool kw = false) {
  LabeledImpression x;
  x.f_similarity = s;
  x.f_decay = d;
  x.f_recency = r;
  x.f_importance = i;
  x.f_valence = v;
  x.keyword_boosted = kw;
  return x;
}

// The default `alpha_imp` of 0.8 gives an importance weight of 0.4, so the normaliser is 0.4 +
// 0.22 + 0.38 = 1.0 and the blend is not divided. A case has to raise it to reach the division.
LearnedWeights weights(double alpha_imp = 0.8, double w_decay = 0.2, double w_recency = 0.3) {
  LearnedWeights w;
  w.alpha_imp = alpha_imp;
  w.w_decay = w_decay;
  w.w_recency = w_recency;
  return w;
}

struct ScoreCase {
  const char* name;
  LearnedWeights w;
  LabeledImpression row;
  double expected;
};

// At similarity = gate_tau the gate is exactly 0.5; with decay = recency = 0
// the freshness blend is 0, so the exponent is a * importance * 0.5.
const ScoreCase kScoreCases[] = {
    // a = 0.4, n = 1.0: b = 0.2, nothing divided.
    {"seeded_gate_half", weights(), row(0.25, 0, 0, 1, 0), 0.125 * std::exp(0.2 * kLn13)},
    // a = 0.75, n = 1.35: b = 0.375 / 1.35.
    {"alpha_1_5_divides", weights(1.5), row(0.25, 0, 0, 1, 0),
     0.125 * std::exp(0.375 / 1.35 * kLn13)},
    // importance 0, freshness 1: b = 0.22; valence -3 gives the full 1.3.
    {"valence_floor", weights(), row(0.25, 1, 1, 0, -3), 0.125 * std::exp(0.22 * kLn13) * 1.3},
    {"valence_half", weights(), row(0.25, 0, 0, 0, 0.5), 0.125 * 1.15},
    {"valence_nan", weights(), row(0.25, 0, 0, 0, std::nan("")), 0.125},
    // Zero blend weights: the freshness blend is 0, not a division by zero.
    {"zero_blend", weights(0.8, 0, 0), row(0.25, 1, 1, 0, 0), 0.125},
    // Similarity 0.9 gains max(0.1, 0.2) * 0.31.
    {"keyword_floor", weights(0.8, 0, 0), row(0.9, 0, 0, 0, 0, true),
     0.5 * 0.9 * std::exp(0) + 0.2 * 0.31 * 1.0},
};

class ScoreTest : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(ScoreTest, MatchesHandWorkedValue) {
  const ScoreCase& c = GetParam();
  // Near rather than equal, because the scorer multiplies the same factors in a different order
  // and may round differently in the last bits.
  EXPECT_NEAR(score_impression(c.w, c.row), c.expected, 1e-15) << c.name;
}

// Each case name becomes part of a test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ScoreTest, ::testing::ValuesIn(kScoreCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeywordScoreTest, SimilarityNinetyGainsTheFloorNotOneTenth) {
  // Gate is nearly 1 at 0.9, importance 0, so the base is 0.45 exactly.
  LearnedWeights w = weights(0.8, 0, 0);
  // With a boost of 1.0 the difference between the two scores is the lift itself: max(1 - 0.9,
  // 0.2) = 0.2.
  w.keyword_boost = 1.0;
  const double plain = score_impression(w, row(0.9, 0, 0, 0, 0));
  EXPECT_NEAR(score_impression(w, row(0.9, 0, 0, 0, 0, true)) - plain, 0.2, 1e-15);
}

TEST(PairLossTest, StaysFiniteAtTheExtremes) {
  // e^-800 underflows to 0, so log1p gives exactly 0.
  EXPECT_EQ(pair_logistic_loss(800.0), 0.0);
  // A negative difference takes the other branch, which computes log1p(e^-800) + 800; evaluating
  // e^800 directly would overflow to infinity.
  EXPECT_DOUBLE_EQ(pair_logistic_loss(-800.0), 800.0);
  EXPECT_DOUBLE_EQ(pair_logistic_loss(0.0), std::log(2.0));
}

// Decay, recency, importance and valence are all 0, so the score reduces to `w_sim` times
// similarity and a test sets the gap between two rows through similarity alone.
LabeledImpression labelled(const char* episode, const char* source, int polarity, double weight,
                           double similarity = 0.5, double label_at = 10.0) {
  LabeledImpression x = row(similarity, 0, 0, 0, 0);
  x.episode_id = episode;
  x.source = source;
  x.polarity = polarity;
  x.weight = weight;
  x.created_at = 1.0;
  x.label_created_at = label_at;
  return x;
}

TEST(EpisodeTest, PairWeightsNormaliseToTheEpisodeScale) {
  // Episode a has raw products 1.0 and 0.5, total 1.5, scaled to 1: 2/3 and 1/3. Episode b has 0.3
  // * 0.5 = 0.15 twice, total 0.3, scaled to 0.5: 0.25 each.
  auto episodes = build_episodes({
      labelled("b", "caller_used", 1, 0.3),
      labelled("b", "rejected_refine", -1, 0.5),
      labelled("b", "rejected_refine", -1, 0.5),
      labelled("a", "explicit", 1, 1.0),
      labelled("a", "explicit", -1, 1.0),
      labelled("a", "rejected_refine", -1, 0.5),
      labelled("c", "explicit", 1, 1.0),  // only positive: dropped
  });
  ASSERT_EQ(episodes.size(), 2u);
  // Byte order of episode ids, not arrival order.
  EXPECT_EQ(episodes[0].impressions[0].episode_id, "a");
  // One explicit label is enough for the full scale, even beside an implicit one.
  EXPECT_TRUE(episodes[0].has_explicit);
  ASSERT_EQ(episodes[0].pairs.size(), 2u);
  EXPECT_DOUBLE_EQ(episodes[0].pairs[0].weight, 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(episodes[0].pairs[1].weight, 1.0 / 3.0);
  EXPECT_FALSE(episodes[1].has_explicit);
  ASSERT_EQ(episodes[1].pairs.size(), 2u);
  EXPECT_DOUBLE_EQ(episodes[1].pairs[0].weight, 0.25);
  EXPECT_DOUBLE_EQ(episodes[1].pairs[1].weight, 0.25);
}

TEST(EpisodeTest, AnImpressionLabelledBothWaysCostsLnTwo) {
  // The label join returns one row per label, so an impression with two labels appears twice with
  // the same features. Both copies score the same under any weights, the difference is 0 and the
  // pair costs ln 2.
  const auto episodes = build_episodes({labelled("e", "caller_used", 1, 0.3, 0.7),
                                        labelled("e", "explicit", -1, 1.0, 0.7)});
  ASSERT_EQ(episodes.size(), 1u);
  LearnedWeights w;
  w.w_sim = 0.9;
  // The list holds references, so `episodes` must outlive the call.
  const auto loss = episodes_loss(w, {std::cref(episodes[0])});
  ASSERT_TRUE(loss.has_value());
  EXPECT_DOUBLE_EQ(*loss, std::log(2.0));
}

TEST(EpisodeTest, LossIsUndefinedWithoutWeightedPairs) {
  EXPECT_FALSE(episodes_loss(LearnedWeights{}, {}).has_value());
  // Both polarities are present, so the episode is kept, but its raw pair weights add up to 0. The
  // scaling step is then skipped, which avoids 0 / 0, and the loss finds no weight to divide by.
  auto episodes = build_episodes({labelled("z", "explicit", 1, 0.0),
                                  labelled("z", "explicit", -1, 0.0)});
  ASSERT_EQ(episodes.size(), 1u);
  EXPECT_FALSE(episodes_loss(LearnedWeights{}, {std::cref(episodes[0])}).has_value());
}

TEST(EpisodeTest, LossWeighsExplicitEpisodesTwiceImplicitOnes) {
  // One explicit episode whose pair costs ln 2 (equal scores), one implicit
  // episode whose pair costs about 0 (winner far ahead): mean = ln2 / 1.5.
  auto episodes = build_episodes({
      labelled("a", "explicit", 1, 1.0, 0.5),
      labelled("a", "explicit", -1, 1.0, 0.5),
      labelled("b", "caller_used", 1, 0.3, 1e6),
      labelled("b", "rejected_refine", -1, 0.5, 0.0),
  });
  // The pair weights are 1.0 and 0.5, so the mean is (1.0 * ln 2 + 0.5 * 0) / 1.5.
  const auto loss = episodes_loss(LearnedWeights{}, {std::cref(episodes[0]), std::cref(episodes[1])});
  ASSERT_TRUE(loss.has_value());
  EXPECT_NEAR(*loss, std::log(2.0) / 1.5, 1e-12);
}

TEST(EpisodeTest, FirstSeenAndLastLabelIgnoreNan) {
  auto rows = std::vector<LabeledImpression>{labelled("e", "explicit", 1, 1.0, 0.5, 7.0),
                                             labelled("e", "explicit", -1, 1.0, 0.5, 9.0)};
  // The NaN time comes first here and the NaN label time comes last, so both a starting value and
  // a value already found are shown to survive the comparison.
  rows[0].created_at = std::nan("");
  rows[1].label_created_at = std::nan("");
  const auto episodes = build_episodes(rows);
  ASSERT_EQ(episodes.size(), 1u);
  EXPECT_EQ(episodes[0].first_seen_at, 1.0);
  EXPECT_EQ(episodes[0].last_label_at, 7.0);
}

class EpisodeLoadTest : public testing_support::LearningStoreTest {
 protected:
  // One episode with a positive and a negative label, served at `at`.
  void episode(const std::string& id, double at) {
    // The label insert names no columns, so its values must follow the table's column order. Label
    // ids join the episode id with the rid to stay distinct across episodes.
    exec("INSERT INTO recall_impressions (episode_id, rid, rank, f_similarity, f_decay, "
         "f_recency, f_importance, f_valence, score, weight_generation, created_at) VALUES ('" +
         id + "', 'p', 0, 0.5, 0, 0, 0, 0, 0.5, 0, " + std::to_string(at) + "), ('" + id +
         "', 'n', 1, 0.4, 0, 0, 0, 0, 0.4, 0, " + std::to_string(at) + ");"
         "INSERT INTO ranking_labels VALUES ('" + id + "p', '" + id +
         "', 'p', 'explicit', 1, 1.0, 50), ('" + id + "n', '" + id +
         "', 'n', 'explicit', -1, 1.0, 50);");
  }
  std::size_t loaded() {
    auto episodes = db_->load_preference_episodes();
    // `ASSERT_TRUE` needs a function returning void, so a failed load is recorded here and then
    // reported as 0 episodes.
    EXPECT_TRUE(episodes.ok());
    return episodes.ok() ? episodes->size() : 0;
  }
};

TEST_F(EpisodeLoadTest, EpochBoundsWhichImpressionsCount) {
  episode("e1", 99.0);
  episode("e2", 100.0);
  // An UPDATE changes nothing if the key is absent, so this step relies on a new store already
  // holding the epoch row.
  exec("UPDATE meta SET value = '100' WHERE key = 'ranking_feature_epoch'");
  EXPECT_EQ(loaded(), 1u);  // logged exactly at the epoch counts
  // Text that does not parse as a number reads as epoch 0, which lets both episodes in; a deleted
  // key does the same.
  exec("UPDATE meta SET value = 'abc' WHERE key = 'ranking_feature_epoch'");
  EXPECT_EQ(loaded(), 2u);
  exec("DELETE FROM meta WHERE key = 'ranking_feature_epoch'");
  EXPECT_EQ(loaded(), 2u);
}

}  // namespace
}  // namespace korvane
