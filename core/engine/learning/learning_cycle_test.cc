// The learning cycle: the held-out gate and the split as tables of
// hand-made episodes, the fit and drift clamp, and whole cycles on an
// in-memory store (evidence gates, swap, rollback, and that a failed swap
// or rollback leaves nothing half-written).
#include "engine/learning/learning_cycle.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "engine/engine.h"
#include "engine/learning/learning_test_support.h"

namespace korvane {
namespace {

// Leaves every feature other than similarity and the keyword flag at its default, so rows built
// here differ in ranking through those two alone. The label time 2.0 lies after the row's creation
// time 1.0. Polarity 1 marks a preferred row and -1 a passed-over one.
LabeledImpression labelled(std::string episode, int polarity, double similarity,
                           bool keyword = false, const char* source = "explicit") {
  LabeledImpression x;
  x.episode_id = std::move(episode);
  x.source = source;
  x.polarity = polarity;
  x.weight = 1.0;
  x.f_similarity = similarity;
  x.keyword_boosted = keyword;
  x.created_at = 1.0;
  x.label_created_at = 2.0;
  return x;
}

// A one-pair episode; `high_sim_wins` decides whether more w_sim helps it.
Episode pair_episode(const std::string& id, double winner_sim, double loser_sim,
                     const char* source = "caller_used") {
  // Both rows carry the same episode id, so `build_episodes` groups them into one episode. It
  // needs one positive and one negative label to form a preference pair, and `front()` relies on
  // that episode coming back.
  auto built = build_episodes({labelled(id, 1, winner_sim, false, source),
                               labelled(id, -1, loser_sim, false, source)});
  return built.front();
}

// Changes `w_sim` alone and does not rescale the other blend weights. Two results of this helper
// therefore differ in how strongly similarity counts and in nothing else.
LearnedWeights with_sim(double w_sim) {
  LearnedWeights w;
  w.w_sim = w_sim;
  return w;
}

// The two losses are passed to the gate as given and are not computed from the episodes. A case
// can thus pair any loss gain with any count of better and worse episodes and test one condition
// at a time.
struct GateCase {
  const char* name;
  int better;         // episodes the candidate (w_sim 0.9) ranks better
  int worse;          // episodes it ranks worse
  int tied;           // episodes where both lose ln 2
  bool worse_explicit;
  std::optional<double> validation_loss;
  std::optional<double> champion_loss;
  bool swap;
  const char* detail;
};

// The gain bound is inclusive: 0.5 - 0.48 = 0.02 passes, while 0.5 - 0.4801 = 0.0199 fails
// although all ten episodes improve. Six of ten episodes no worse is enough and five of ten is
// not. One regressed explicit episode blocks a swap even with nine others better and a gain of
// 0.3. The last two cases use ten improved episodes, so the refusal comes from the loss value
// itself.
const GateCase kGateCases[] = {
    {"six_of_ten_pass", 6, 4, 0, false, 0.48, 0.5, true,
     "held-out loss 0.5000 -> 0.4800 (6 of 10 validation episodes no worse)"},
    {"five_of_ten_fail", 5, 5, 0, false, 0.48, 0.5, false,
     "improves=true (\u0394=0.0200 vs 0.02), no_worse=5/10, explicit_regressed=false"},
    {"gain_just_short", 10, 0, 0, false, 0.4801, 0.5, false,
     "improves=false (\u0394=0.0199 vs 0.02), no_worse=10/10, explicit_regressed=false"},
    {"explicit_regression_blocks", 9, 1, 0, true, 0.2, 0.5, false,
     "improves=true (\u0394=0.3000 vs 0.02), no_worse=9/10, explicit_regressed=true"},
    {"ties_count_as_no_worse", 0, 0, 10, false, 0.3, 0.5, true,
     "held-out loss 0.5000 -> 0.3000 (10 of 10 validation episodes no worse)"},
    {"no_usable_pairs", 10, 0, 0, false, std::nullopt, 0.5, false,
     "validation slice produced no usable pairs"},
    {"non_finite_loss", 10, 0, 0, false, std::numeric_limits<double>::infinity(), 0.5, false,
     "fit produced a non-finite validation_loss"},
};

class GateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(GateTest, DecidesAsWorkedOut) {
  const GateCase& c = GetParam();
  std::vector<Episode> episodes;
  // These episodes take the default source "caller_used", so an explicit label can enter a case
  // through its worse episodes alone. The winner has similarity 0.9 against 0.1, which a higher
  // `w_sim` pulls further apart.
  for (int i = 0; i < c.better; ++i) episodes.push_back(pair_episode("b" + std::to_string(i), 0.9, 0.1));
  for (int i = 0; i < c.worse; ++i) {
    episodes.push_back(pair_episode("w" + std::to_string(i), 0.1, 0.9,
                                    c.worse_explicit ? "explicit" : "caller_used"));
  }
  for (int i = 0; i < c.tied; ++i) episodes.push_back(pair_episode("t" + std::to_string(i), 0.5, 0.5));
  // `EpisodeRefs` refers to the episodes without copying them. It is built after the last
  // `push_back`, because a reallocation of the vector would leave earlier references dangling, and
  // `episodes` must outlive it.
  const EpisodeRefs refs(episodes.begin(), episodes.end());
  const GateDecision d =
      held_out_gate(with_sim(0.9), with_sim(0.5), refs, c.validation_loss, c.champion_loss);
  EXPECT_EQ(d.swap, c.swap) << c.name;
  EXPECT_EQ(d.detail, c.detail) << c.name;
}

// The case name becomes part of the test name, so names must be unique and use only letters,
// digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Cases, GateTest, ::testing::ValuesIn(kGateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The losses passed in, 0.1 against 0.5, would be a clear improvement. The refusal therefore has
// to come from the check on the weights, and the detail names the offending one.
TEST(GateDecisionTest, NonFiniteCandidateWeightIsRefused) {
  const std::vector<Episode> episodes = {pair_episode("a", 0.9, 0.1)};
  LearnedWeights candidate = with_sim(std::nan(""));
  const GateDecision d = held_out_gate(candidate, with_sim(0.5),
                                       EpisodeRefs(episodes.begin(), episodes.end()), 0.1, 0.5);
  EXPECT_FALSE(d.swap);
  EXPECT_EQ(d.detail, "fit produced a non-finite w_sim");
}

struct SplitCase {
  std::size_t n;
  std::size_t validation;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, NewestQuarterValidatesWithATenFloor) {
  const SplitCase c = GetParam();
  std::vector<Episode> episodes;
  for (std::size_t i = 0; i < c.n; ++i) {
    // Ids run against time, so only the time order can put them right.
    Episode e = pair_episode("id" + std::to_string(1000 - i), 0.9, 0.1);
    // Rows from `labelled` share one creation time, so the episodes need distinct times here for
    // the split to have an order to follow.
    e.first_seen_at = static_cast<double>(i);
    episodes.push_back(std::move(e));
  }
  const EpisodeSplit split = split_episodes(episodes);
  EXPECT_EQ(split.validation.size(), c.validation);
  // Together with the size check above, this shows that the two slices account for all n episodes.
  // The checks on the ends below then place the newest one last in validation and the oldest first
  // in training.
  EXPECT_EQ(split.training.size(), c.n - c.validation);
  EXPECT_EQ(split.validation.back().get().first_seen_at, static_cast<double>(c.n - 1));
  EXPECT_EQ(split.training.front().get().first_seen_at, 0.0);
}

// The quarter is an integer division. For 20 episodes 20/4 = 5 is raised to the floor of 10, 43/4
// gives 10, 44/4 gives 11 and is the first size above the floor, and 100/4 gives 25.
INSTANTIATE_TEST_SUITE_P(Sizes, SplitTest,
                         ::testing::Values(SplitCase{20, 10}, SplitCase{43, 10},
                                           SplitCase{44, 11}, SplitCase{100, 25}));

// In every episode the preferred row has similarity 0.2 with the keyword flag and the other has
// 0.8 without it. More `keyword_boost` therefore lowers the loss, which gives the search a known
// direction to find.
TEST(FitTest, LowersTheTrainingLossWithinTheBounds) {
  std::vector<Episode> episodes;
  for (int i = 0; i < 12; ++i) {
    auto built = build_episodes({labelled("e" + std::to_string(i), 1, 0.2, true),
                                 labelled("e" + std::to_string(i), -1, 0.8)});
    episodes.push_back(built.front());
  }
  const EpisodeRefs refs(episodes.begin(), episodes.end());
  const LearnedWeights champion;
  const LearnedWeights fitted = fit_candidate(refs, champion);
  // The loss is optional because a set of episodes may hold no usable pair. The dereference is
  // valid here since each episode has one winner and one loser.
  EXPECT_LT(*episodes_loss(fitted, refs), *episodes_loss(champion, refs));
  EXPECT_GT(fitted.keyword_boost, champion.keyword_boost);
  EXPECT_EQ(fitted.generation, champion.generation);
  // Starts at index 3, `gate_tau`. The first three are the blend weights, which the fit
  // renormalises together, so this test does not hold them to their individual bounds.
  for (int p = 3; p < kLearnedParamCount; ++p) {
    EXPECT_GE(learned_param(fitted, p), kLearnerBounds[p].lo);
    EXPECT_LE(learned_param(fitted, p), kLearnerBounds[p].hi);
  }
}

// With a drift of 0.05, `w_sim` 0.9 is cut to 0.5 + 0.05 = 0.55 and `keyword_boost` 0.0 is raised
// to 0.31 - 0.05 = 0.26. For `gate_tau` the window around 0.9 is 0.85 to 0.95, so 0.85 passes the
// drift step and is then lowered to the learner bound of 0.5. Clamping in the other order would
// give 0.85.
TEST(DriftTest, StaysNearTheChampionButInsideTheBounds) {
  LearnedWeights champion;
  champion.gate_tau = 0.9;  // outside the learner's [0.1, 0.5]
  LearnedWeights candidate;
  candidate.w_sim = 0.9;
  candidate.keyword_boost = 0.0;
  candidate.gate_tau = 0.85;
  candidate.generation = 7;
  const LearnedWeights out = clamp_drift(candidate, champion, 0.05);
  EXPECT_DOUBLE_EQ(out.w_sim, 0.55);
  EXPECT_DOUBLE_EQ(out.keyword_boost, 0.26);
  EXPECT_DOUBLE_EQ(out.gate_tau, 0.5);  // bounds last, beyond the drift window
  EXPECT_EQ(out.generation, 7);
}

TEST(AnchorTest, DropRateCountsAnchorsPushedOutOfTheTopThree) {
  std::vector<LabeledImpression> rows = {labelled("a", 1, 0.9)};
  // Three boosted rows are the least that can fill the top three and push the anchor to fourth
  // place. One fewer would leave it in the top three whatever the boost.
  for (int i = 0; i < 3; ++i) rows.push_back(labelled("a", -1, 0.3, true));
  const auto four = build_episodes(rows);
  const auto two = std::vector<Episode>{pair_episode("b", 0.9, 0.1)};
  LearnedWeights champion;
  champion.keyword_boost = 0.0;
  LearnedWeights candidate = champion;
  candidate.keyword_boost = 1.0;
  const EpisodeRefs refs(four.begin(), four.end());
  // Without a boost the anchor leads on similarity; at a boost of 1.0 the three flagged rows pass
  // it. One dropped anchor in one eligible episode gives a rate of 1.0.
  EXPECT_EQ(semantic_anchor_drop_rate(candidate, champion, refs), 1.0);
  EXPECT_EQ(semantic_anchor_drop_rate(champion, champion, refs), 0.0);
  // An episode of two rows is below the four-row minimum. With no eligible episode the result is
  // empty and not 0.0, so a lack of data cannot be read as a perfect score.
  EXPECT_FALSE(
      semantic_anchor_drop_rate(candidate, champion, EpisodeRefs(two.begin(), two.end())));
}

TEST(ReportTest, JsonKeepsFieldOrderAndNullsAbsentValues) {
  LearningReport r;
  r.outcome = "rejected";
  r.detail = "d";
  // The labels are given out of byte order on purpose; the map sorts them, which keeps the JSON
  // stable.
  r.label_counts = {{"explicit", 3}, {"caller_used", 1}};
  r.train_loss = 0.5;
  // A NaN here and the unset `champion_validation_loss` cover the two ways a number becomes null
  // in the JSON.
  r.validation_loss = std::nan("");
  EXPECT_EQ(r.to_json(),
            "{\"outcome\":\"rejected\",\"detail\":\"d\",\"distinct_episodes\":0,"
            "\"label_counts\":{\"caller_used\":1,\"explicit\":3},\"generation\":0,"
            "\"train_loss\":0.5,\"validation_loss\":null,\"champion_validation_loss\":null,"
            "\"semantic_anchor_drop_rate\":null,\"engine_resurface_positive_count\":0,"
            "\"expired_unlabeled_impressions\":0}");
}

// ------------------------------------------------------------ whole cycles

class CycleTest : public testing_support::LearningStoreTest {
 protected:
  // One episode: a winner and a loser, labelled at `label_at`. With
  // `keyword_wins` the winner is a keyword-boosted low-similarity row and
  // the loser a plain high-similarity one; otherwise the reverse.
  void episode(int n, bool keyword_wins, double label_at, const char* source = "explicit",
               int rids = 1000) {
    // The label time is part of the id, so the same `n` can be used again at another time without
    // colliding with earlier rows.
    const std::string id = "ep" + std::to_string(n) + "_" + std::to_string(label_at);
    // Winner and loser take consecutive numbers modulo `rids`, so they differ within an episode.
    // With 1000, episodes below 500 share no rid; with 7, episode 3 gets r6 and r0 and the whole
    // store holds just seven rids.
    const std::string w = "r" + std::to_string((2 * n) % rids);
    const std::string l = "r" + std::to_string((2 * n + 1) % rids);
    const double w_sim = keyword_wins ? 0.1 : 0.9;
    const double l_sim = keyword_wins ? 0.9 : 0.1;
    const std::string at = std::to_string(label_at);
    // The impressions and their labels get the same timestamp. `label_at` therefore decides both
    // the episode's place in the time split and whether its labels count as newer than the
    // watermark or the last swap.
    exec("INSERT INTO recall_impressions (episode_id, rid, rank, f_similarity, f_decay, "
         "f_recency, f_importance, f_valence, keyword_boosted, score, weight_generation, "
         "created_at) VALUES ('" + id + "', '" + w + "', 0, " + std::to_string(w_sim) +
         ", 0.5, 0.5, 0.5, 0, " + (keyword_wins ? "1" : "0") + ", 0, 0, " + at + "), ('" + id +
         "', '" + l + "', 1, " + std::to_string(l_sim) + ", 0.5, 0.5, 0.5, 0, " +
         (keyword_wins ? "0" : "1") + ", 0, 0, " + at + ");"
         "INSERT INTO ranking_labels VALUES ('" + id + "w', '" + id + "', '" + w + "', '" +
         source + "', 1, 1.0, " + at + "), ('" + id + "l', '" + id + "', '" + l + "', '" +
         source + "', -1, 1.0, " + at + ");");
  }
  // Turns an error into a test failure and an empty report, so callers can compare the outcome
  // without checking for a value. Tests that expect a cycle to fail call `run_learning` directly.
  LearningReport run() {
    auto r = db_->run_learning();
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : LearningReport{};
  }
};

TEST_F(CycleTest, FreshStoreHasTooFewEpisodesAndStoresItsReport) {
  const LearningReport r = run();
  EXPECT_EQ(r.outcome, "insufficient_evidence");
  // With no explicit label in the store the implicit-only minimum of 50 applies, not the lower one
  // of 20.
  EXPECT_EQ(r.detail, "0 preference-bearing episodes < 50 required (implicit-only path)");
  EXPECT_EQ(text("SELECT value FROM meta WHERE key = 'last_learning_report'"), r.to_json());
  EXPECT_EQ(*db_->load_learned_weights(), LearnedWeights{});
  // A cycle stopped by the evidence gates adds no history row, unlike a rejected candidate.
  EXPECT_EQ(text("SELECT COUNT(*) FROM learned_weights_history"), "0");
}

TEST_F(CycleTest, AReportThatCannotBeStoredIsStillReturned) {
  // The condition on the key limits the block to the report, so other inserts into `meta` still
  // work. As a temporary trigger it belongs to the connection that created it and leaves the
  // stored schema alone.
  exec("CREATE TEMP TRIGGER block_report BEFORE INSERT ON meta WHEN NEW.key = "
       "'last_learning_report' BEGIN SELECT RAISE(ABORT, 'blocked'); END");
  auto r = db_->run_learning();
  // Losing the report does not fail the cycle, whereas a failed swap or rollback is returned as an
  // error.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->outcome, "insufficient_evidence");
  EXPECT_EQ(text("SELECT value FROM meta WHERE key = 'last_learning_report'"), "<none>");
}

struct GateInput {
  const char* name;
  int episodes;
  const char* source;
  int rids;
  const char* detail;
};

// Takes the parameter through `WithParamInterface` because the fixture already derives from a test
// class; `TestWithParam` would bring in a second one.
class EvidenceGateTest : public CycleTest, public ::testing::WithParamInterface<GateInput> {};

TEST_P(EvidenceGateTest, StopsBeforeFitting) {
  const GateInput g = GetParam();
  for (int i = 0; i < g.episodes; ++i) episode(i, true, 100.0 + i, g.source, g.rids);
  const LearningReport r = run();
  EXPECT_EQ(r.outcome, "insufficient_evidence");
  EXPECT_EQ(r.detail, g.detail);
  // The evidence counts are filled in even when the cycle stops early. Each episode has two
  // labels, so 19 episodes give a label count of 38.
  EXPECT_EQ(r.distinct_episodes, static_cast<std::uint64_t>(g.episodes));
  EXPECT_EQ(r.label_counts.at(g.source), 2 * g.episodes);
  EXPECT_FALSE(r.validation_loss.has_value());
}

// The first two cases sit one episode below their minimum. The third has 30 explicit episodes,
// enough for the count gate, and so reaches the rid gate, where 7 falls short of 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, EvidenceGateTest,
    ::testing::Values(
        GateInput{"explicit_19", 19, "explicit", 1000,
                  "19 preference-bearing episodes < 20 required (explicit path)"},
        GateInput{"implicit_49", 49, "caller_used", 1000,
                  "49 preference-bearing episodes < 50 required (implicit-only path)"},
        GateInput{"seven_rids", 30, "explicit", 7, "rid diversity 7 < 8"}),
    [](const auto& info) { return std::string(info.param.name); });

// Walks one store through a swap, a refusal for lack of new evidence and a rollback, each stage
// building on the rows and history left by the one before. The 40 episodes split into 30 for
// training and 10 for validation.
TEST_F(CycleTest, SwapsThenNeedsNewEvidenceThenRollsBack) {
  for (int i = 0; i < 40; ++i) episode(i, true, 100.0 + i);
  const LearningReport swapped = run();
  ASSERT_EQ(swapped.outcome, "swapped") << swapped.detail;
  EXPECT_EQ(swapped.generation, 1);
  const LearnedWeights live = *db_->load_learned_weights();
  EXPECT_EQ(live.generation, 1);
  const LearnedWeights seeded;
  for (int p = 0; p < kLearnedParamCount; ++p) {
    // The seeded weights were the champion, so the drift limit holds for every weight after the
    // swap. The small allowance covers rounding in the subtraction.
    EXPECT_LE(std::fabs(learned_param(live, p) - learned_param(seeded, p)), 0.05 + 1e-12);
  }
  EXPECT_GT(live.keyword_boost, seeded.keyword_boost);
  // The watermark is the newest label time the fit consumed, 100 + 39 = 139.
  EXPECT_EQ(text("SELECT status || '|' || swap_reason || '|' || evidence_watermark FROM "
                 "learned_weights_history WHERE generation = 1"),
            "active|held-out improvement|139.0");

  // Four newer episodes are not enough for another fit.
  for (int i = 0; i < 4; ++i) episode(100 + i, true, 500.0 + i);
  const LearningReport stale = run();
  EXPECT_EQ(stale.outcome, "no_new_evidence");
  EXPECT_EQ(stale.detail, "4 episodes with labels beyond watermark 139 < 5");

  // 20 episodes labelled after the swap on which the swapped weights do
  // clearly worse than the seeded ones: roll back.
  const double fitted_at =
      std::stod(text("SELECT fitted_at FROM learned_weights_history WHERE generation = 1"));
  // Reversing the winner makes the raised `keyword_boost` hurt. The extra second puts every label
  // after `fitted_at`, since the rollback judges the swapped weights on later evidence.
  for (int i = 0; i < 20; ++i) episode(200 + i, false, fitted_at + 1.0 + i);
  const LearningReport back = run();
  EXPECT_EQ(back.outcome, "rolled_back");
  // The loss figures depend on the fit, so only the fixed parts of the message are checked. The
  // count of 20 shows that the 44 earlier episodes were left out of the judgement.
  EXPECT_EQ(back.detail.rfind("post-swap loss ", 0), 0u) << back.detail;
  EXPECT_NE(back.detail.find(" over 20 episodes"), std::string::npos) << back.detail;
  // A rollback brings back the old weight values but keeps the live generation at 1, so the
  // generation number does not go backwards.
  LearnedWeights restored = seeded;
  restored.generation = 1;
  EXPECT_EQ(*db_->load_learned_weights(), restored);
  // The seeded weights have no history row of their own, so after this rollback no row is active.
  EXPECT_EQ(text("SELECT COUNT(*) FROM learned_weights_history WHERE status = 'active'"), "0");
  EXPECT_EQ(text("SELECT status FROM learned_weights_history WHERE generation = 1"),
            "rolled_back");
}

// One episode short of the 20 a rollback needs. The new labels still pass the watermark gate, so
// the cycle may go on to a fit; the checks therefore rule out a rollback and a change of
// generation without fixing the outcome.
TEST_F(CycleTest, NineteenPostSwapEpisodesDoNotRollBack) {
  for (int i = 0; i < 40; ++i) episode(i, true, 100.0 + i);
  ASSERT_EQ(run().outcome, "swapped");
  const double fitted_at =
      std::stod(text("SELECT fitted_at FROM learned_weights_history WHERE generation = 1"));
  for (int i = 0; i < 19; ++i) episode(200 + i, false, fitted_at + 1.0 + i);
  EXPECT_NE(run().outcome, "rolled_back");
  EXPECT_EQ(db_->load_learned_weights()->generation, 1);
}

TEST_F(CycleTest, RejectedCandidateIsRecordedAndMovesTheWatermark) {
  // Half the episodes want more keyword boost, half less: no gain to find.
  for (int i = 0; i < 40; ++i) episode(i, i % 2 == 0, 100.0 + i);
  const LearningReport r = run();
  ASSERT_EQ(r.outcome, "rejected");
  EXPECT_EQ(*db_->load_learned_weights(), LearnedWeights{});
  // The rejected candidate occupies generation 1 in the history while the live weights stay at
  // generation 0.
  EXPECT_EQ(text("SELECT status || '|' || evidence_watermark FROM learned_weights_history "
                 "WHERE generation = 1"),
            "rejected|139.0");
  EXPECT_EQ(text("SELECT swap_reason FROM learned_weights_history WHERE generation = 1"),
            r.detail);
  // The rejected row carries the watermark too. Without that, every later cycle would fit the same
  // evidence again and reject it again.
  EXPECT_EQ(run().outcome, "no_new_evidence");
}

TEST_F(CycleTest, FailedSwapLeavesNeitherWeightsNorHistory) {
  // Blocks the write to the live row, so an empty history afterwards shows that no swap record
  // survives when the weights cannot be stored.
  exec("CREATE TEMP TRIGGER block_live BEFORE UPDATE ON learned_weights BEGIN "
       "SELECT RAISE(ABORT, 'blocked'); END");
  for (int i = 0; i < 40; ++i) episode(i, true, 100.0 + i);
  // Plants a marker in place of the report. Finding it unchanged at the end shows that a cycle
  // ending in an error stores no report of its own.
  exec("INSERT INTO meta (key, value) VALUES ('last_learning_report', 'before') "
       "ON CONFLICT(key) DO UPDATE SET value = 'before'");
  auto r = db_->run_learning();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(text("SELECT COUNT(*) FROM learned_weights_history"), "0");
  EXPECT_EQ(text("SELECT value FROM meta WHERE key = 'last_learning_report'"), "before");
}

TEST_F(CycleTest, FailedRollbackKeepsTheChampionLive) {
  for (int i = 0; i < 40; ++i) episode(i, true, 100.0 + i);
  ASSERT_EQ(run().outcome, "swapped");
  const LearnedWeights champion = *db_->load_learned_weights();
  const double fitted_at =
      std::stod(text("SELECT fitted_at FROM learned_weights_history WHERE generation = 1"));
  for (int i = 0; i < 20; ++i) episode(200 + i, false, fitted_at + 1.0 + i);
  // Created after the first swap so that swap is unaffected. It makes the 'rolled_back' mark fail,
  // and the restored weights must then be undone with it, leaving the swapped champion live and
  // its row active.
  exec("CREATE TEMP TRIGGER block_mark BEFORE UPDATE ON learned_weights_history BEGIN "
       "SELECT RAISE(ABORT, 'blocked'); END");
  EXPECT_FALSE(db_->run_learning().ok());
  EXPECT_EQ(*db_->load_learned_weights(), champion);
  EXPECT_EQ(text("SELECT status FROM learned_weights_history WHERE generation = 1"), "active");
}

TEST_F(CycleTest, ASwapFittedAgainstAGenerationNoLongerLiveWritesNothing) {
  const LearnedWeights champion;
  LearnedWeights candidate;
  candidate.w_sim = 0.6;
  candidate.generation = 1;
  // Another handle's cycle swapped first; then the live row is gone.
  exec("UPDATE learned_weights SET generation = 1");
  // A stale champion is reported as a successful call with the value false, which lets the cycle
  // tell a lost race from a database error.
  auto swapped = db_->swap_champion(champion, candidate, LearningReport{}, 0.0);
  ASSERT_TRUE(swapped.ok());
  EXPECT_FALSE(*swapped);
  exec("DELETE FROM learned_weights");
  // A missing live row counts as a mismatch as well, so the swap does not recreate it.
  swapped = db_->swap_champion(champion, candidate, LearningReport{}, 0.0);
  ASSERT_TRUE(swapped.ok());
  EXPECT_FALSE(*swapped);
  EXPECT_EQ(text("SELECT COUNT(*) FROM learned_weights_history"), "0");
  // Puts back the seeded weights at generation 0. The same arguments now succeed, which shows that
  // the two refusals came from the state of the live row and not from the candidate.
  exec("INSERT INTO learned_weights (id, w_sim, w_decay, w_recency, gate_tau, alpha_imp, "
       "keyword_boost, generation) VALUES (1, 0.5, 0.2, 0.3, 0.25, 0.8, 0.31, 0)");
  swapped = db_->swap_champion(champion, candidate, LearningReport{}, 0.0);
  ASSERT_TRUE(swapped.ok());
  EXPECT_TRUE(*swapped);
  EXPECT_EQ(db_->load_learned_weights()->generation, 1);
}

// Cycles of two handles on one store file. The other handle's write (a
// swap or a rollback, as its cycle would commit it) is held uncommitted
// while this handle's cycle reads, and committed the moment the cycle's
// first write waits for the lock: the cycle has judged a champion that is
// no longer live when it writes.
class RacingCycleTest : public CycleTest {
 protected:
  // Uses a store on disk because a second connection has to open the same data. The process id and
  // test name in the path keep tests running in parallel apart.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("kv_race_" + std::to_string(::getpid()) + "_" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto opened = KorvaneDB::create((dir_ / "store.db").string(), 4);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(opened).value();
  }
  void TearDown() override {
    // Closes the store before its directory is removed, so no file is deleted while still open.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Runs a cycle with `other_sql` landing between its reads and its first write. The failed checks
  // here are non-fatal because the fatal GoogleTest assertions cannot be used in a function that
  // returns a value.
  LearningReport run_while_other_commits(const std::string& other_sql) {
    auto other = db::Connection::open((dir_ / "store.db").string());
    EXPECT_TRUE(other.ok());
    if (!other.ok()) return LearningReport{};
    // `BEGIN IMMEDIATE` takes SQLite's write lock at once. Until the commit this handle's cycle
    // still reads the old state, but its first write has to wait.
    const Status held = other->exec("BEGIN IMMEDIATE; " + other_sql);
    EXPECT_TRUE(held.ok()) << held.error().message();
    struct Held {
      db::Connection* conn;
      bool committed = false;
    } pending{&*other};
    sqlite3* mine = db_->conn()->raw();
    // SQLite calls this handler when the cycle finds the database locked. Returning 1 retries the
    // blocked write, now that the other handle has committed; returning 0 gives up with a busy
    // error. A second wait returns 0, so the test fails instead of looping forever.
    sqlite3_busy_handler(
        mine,
        [](void* arg, int) -> int {
          auto* p = static_cast<Held*>(arg);
          if (p->committed) return 0;
          p->committed = p->conn->exec("COMMIT").ok();
          return p->committed ? 1 : 0;
        },
        &pending);
    const LearningReport r = run();
    sqlite3_busy_handler(mine, nullptr, nullptr);  // `pending` goes out of scope
    // Without an actual wait the two writes never overlapped, and the checks made by the caller
    // would prove nothing about the race.
    EXPECT_TRUE(pending.committed) << "the cycle never waited for the other handle's write";
    return r;
  }
  // Generation and status of every history row, in generation order.
  std::string history() {
    return text("SELECT group_concat(generation || ':' || status, ' ') FROM (SELECT * FROM "
                "learned_weights_history ORDER BY generation)");
  }

  std::filesystem::path dir_;
};

TEST_F(RacingCycleTest, AStaleRejectionLeavesTheOtherCyclesSwapActive) {
  // No gain to find: this cycle rejects its candidate for generation 1,
  // which the other handle has just swapped in.
  for (int i = 0; i < 40; ++i) episode(i, i % 2 == 0, 100.0 + i);
  // 'w1' is a marker and not real weights. The rejected record would also use generation 1, so an
  // unchanged marker and watermark show that it did not overwrite the other cycle's row.
  const LearningReport r = run_while_other_commits(
      "UPDATE learned_weights SET keyword_boost = 0.36, generation = 1 WHERE id = 1;"
      "INSERT INTO learned_weights_history (generation, weights_json, fitted_at, swap_reason, "
      "status, evidence_watermark) VALUES (1, 'w1', 1000, 'held-out improvement', 'active', 139)");
  EXPECT_EQ(r.outcome, "rejected");
  EXPECT_EQ(r.detail,
            "the live weights are no longer the generation 0 weights the candidate was fitted "
            "against; nothing was recorded");
  EXPECT_EQ(history(), "1:active");
  EXPECT_EQ(text("SELECT weights_json || '|' || evidence_watermark FROM learned_weights_history"),
            "w1|139.0");
  EXPECT_EQ(db_->load_learned_weights()->generation, 1);
}

TEST_F(RacingCycleTest, ASwapFittedBeforeAnotherCyclesRollbackIsRefused) {
  for (int i = 0; i < 40; ++i) episode(i, true, 100.0 + i);
  ASSERT_EQ(run().outcome, "swapped");
  // Fresh evidence that the swapped weights rank well: this cycle fits a
  // generation 2 against them while the other handle rolls them back.
  const double fitted_at =
      std::stod(text("SELECT fitted_at FROM learned_weights_history WHERE generation = 1"));
  for (int i = 0; i < 40; ++i) episode(200 + i, true, fitted_at + 1.0 + i);
  // This rollback restores the seeded values but leaves the live generation at 1, the number this
  // cycle loaded. Comparing generation numbers alone would therefore miss it, and the refusal
  // shows that the check looks further.
  const LearningReport r = run_while_other_commits(
      "UPDATE learned_weights SET w_sim = 0.5, w_decay = 0.2, w_recency = 0.3, gate_tau = 0.25, "
      "alpha_imp = 0.8, keyword_boost = 0.31 WHERE id = 1;"
      "UPDATE learned_weights_history SET status = 'rolled_back' WHERE generation = 1");
  EXPECT_EQ(r.outcome, "rejected");
  EXPECT_EQ(r.detail,
            "the live weights are no longer the generation 1 weights the candidate was fitted "
            "against; nothing was swapped");
  LearnedWeights restored;
  restored.generation = 1;
  EXPECT_EQ(*db_->load_learned_weights(), restored);
  // No row for generation 2 exists, so the refused swap left no trace in the history.
  EXPECT_EQ(history(), "1:rolled_back");
}

TEST_F(RacingCycleTest, ARollbackJudgedBeforeAnotherCyclesSwapWritesNothing) {
  for (int i = 0; i < 40; ++i) episode(i, true, 100.0 + i);
  ASSERT_EQ(run().outcome, "swapped");
  const double fitted_at =
      std::stod(text("SELECT fitted_at FROM learned_weights_history WHERE generation = 1"));
  for (int i = 0; i < 20; ++i) episode(200 + i, false, fitted_at + 1.0 + i);
  // Acts as a complete swap by the other handle: the old row is superseded, generation 2 becomes
  // active and the live weights change. A rollback written now would replace weights it never
  // judged.
  const LearningReport r = run_while_other_commits(
      "UPDATE learned_weights_history SET status = 'superseded' WHERE status = 'active';"
      "INSERT INTO learned_weights_history (generation, weights_json, fitted_at, swap_reason, "
      "status) VALUES (2, 'w2', 1000, 'held-out improvement', 'active');"
      "UPDATE learned_weights SET w_sim = 0.45, keyword_boost = 0.4, generation = 2 WHERE id = 1");
  // A refused rollback is also reported as "rejected"; the detail is what tells it from a
  // candidate that failed the held-out gate.
  EXPECT_EQ(r.outcome, "rejected");
  EXPECT_EQ(r.detail,
            "the live weights are no longer the generation 1 weights the rollback was judged "
            "against; nothing was rolled back");
  const LearnedWeights live = *db_->load_learned_weights();
  EXPECT_EQ(live.generation, 2);
  EXPECT_EQ(live.w_sim, 0.45);
  EXPECT_EQ(live.keyword_boost, 0.4);
  EXPECT_EQ(history(), "1:superseded 2:active");
}

TEST_F(CycleTest, NonFiniteWeightsNeverGoLive) {
  LearnedWeights bad;
  bad.alpha_imp = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(db_->save_learned_weights(bad).ok());
  // A non-finite candidate is an error and not the false of a lost race. The champion passed in
  // matches the live row, so staleness cannot be the cause.
  EXPECT_FALSE(db_->swap_champion(LearnedWeights{}, bad, LearningReport{}, 0.0).ok());
  EXPECT_EQ(*db_->load_learned_weights(), LearnedWeights{});
  EXPECT_EQ(text("SELECT COUNT(*) FROM learned_weights_history"), "0");
}

}  // namespace
}  // namespace korvane
