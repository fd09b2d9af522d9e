/*
 * Pins the scoring formula and its helpers to worked numbers, so a changed default weight,
 * threshold or rounding shows up as a failed expectation. The formula is checked first on bare
 * inputs, then on the decay and recency that `score_candidate` derives from a cached row and a
 * reference time. The last test ties the eager and the lean path together: both must give equal
 * results once the pending reasons are written. The tests share no state, so they can run in any
 * order.
 */
#include "engine/recall/recall_score.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane {
namespace {

// For expected values written out to six decimals; values the tests compute themselves are held to
// tighter bounds.
constexpr double kEps = 1e-6;

TEST(RecallScore, WorkedValuesWithDefaultWeights) {
  const LearnedWeights w;
  EXPECT_NEAR(adaptive_composite_score(w, 0.8, 0.5, 0.6, 0.7, 0.0, 0.0), 0.444589, kEps);
  // A negative memory under a negative query: m = 1.18 × 1.2 = 1.416.
  EXPECT_NEAR(query_valence_boost(-0.6, -1.0), 1.416, 1e-12);
  // Valence multiplies the whole score, so this is the first value times the boost above: 0.444589
  // × 1.416 = 0.629538.
  EXPECT_NEAR(adaptive_composite_score(w, 0.8, 0.5, 0.6, 0.7, -0.6, -1.0), 0.629538, kEps);
  LearnedWeights strong = w;
  strong.alpha_imp = 1.5;  // importance share 0.75: the normaliser 1.35 applies
  // With similarity 0.8 the base is 0.5 × 0.8 = 0.4, and the 30 % cap on the lift puts the ceiling
  // at 0.52; a heavier importance weight moves the score within that range, not past it.
  EXPECT_NEAR(adaptive_composite_score(strong, 0.8, 0.5, 0.6, 0.7, 0.0, 0.0), 0.453638, kEps);
}

TEST(RecallScore, SimilaritySignAndZeroFreshnessWeights) {
  const LearnedWeights w;
  // Similarity is a factor of the score, so even with all other inputs at 1 an unrelated memory
  // stays at exactly zero.
  EXPECT_EQ(adaptive_composite_score(w, 0.0, 1.0, 1.0, 1.0, 1.0, 1.0), 0.0);
  EXPECT_LT(adaptive_composite_score(w, -0.2, 0.5, 0.5, 0.5, 0.0, 0.0), 0.0);
  LearnedWeights no_fresh = w;
  no_fresh.w_decay = 0.0;
  no_fresh.w_recency = 0.0;
  // fresh = 0, so only the gated importance lifts: b = 0.4 × gate(1.0).
  const double gate = 1.0 / (1.0 + std::exp(-12.0 * (1.0 - 0.25)));
  // 1.3^b written as an exponential: the gate at similarity 1.0 is about 0.9999, b is just under
  // 0.4, and the score comes to about 0.5553.
  const double expected = 0.5 * 1.0 * std::exp(0.4 * gate * std::log(1.3));
  EXPECT_NEAR(adaptive_composite_score(no_fresh, 1.0, 1.0, 1.0, 1.0, 0.0, 0.0), expected, 1e-12);
}

TEST(RecallScore, ValenceMultiplier) {
  EXPECT_DOUBLE_EQ(query_valence_boost(0.0, 1.0), 1.0);
  EXPECT_DOUBLE_EQ(query_valence_boost(0.0, -1.0), 1.0);
  // The magnitude of valence is capped at 1: 1.7 gives 1.3, where an uncapped 1 + 0.3 × 1.7 would
  // give 1.51.
  EXPECT_DOUBLE_EQ(query_valence_boost(1.7, 0.0), 1.3);
  EXPECT_DOUBLE_EQ(query_valence_boost(1.7, 1.0), 1.3 * 1.2);
  EXPECT_DOUBLE_EQ(query_valence_boost(1.7, -1.0), 1.3 * 0.8);
  // A NaN valence is neutral even under a query with a sentiment, so it cannot spread into the
  // score.
  EXPECT_DOUBLE_EQ(query_valence_boost(std::nan(""), 1.0), 1.0);
}

TEST(RecallScore, ReasonTagsUseStrictThresholds) {
  // All four inputs sit exactly on their thresholds and none earns a tag, which leaves the
  // fallback reason.
  EXPECT_EQ(build_why(0.5, 0.5, 0.3, -0.5), std::vector<std::string>{"matched query"});
  // Tags come in a fixed order: similarity, recency, decay, valence. The valence threshold applies
  // to the magnitude, but the printed number keeps its sign.
  EXPECT_EQ(build_why(0.876, 0.9, 0.456, -0.75),
            (std::vector<std::string>{"semantically similar (0.88)", "recent",
                                      "important (decay=0.46)", "emotionally weighted (-0.75)"}));
}

// The reasons print their numbers as printf's "%.2f" would, including the
// halfway cases, where the binary value decides the rounding, and values
// too long for a short buffer.
TEST(RecallScore, ReasonNumbersPrintAsPrintfDoes) {
  // snprintf cuts its output to 63 characters here, so 1e300, with 301 digits before the point,
  // also pins where `build_why` cuts a long number.
  auto printf_form = [](double v) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.2f", v);
    return std::string(buf);
  };
  // The fixed seed repeats the same values on each run, so a failure can be reproduced.
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> unit(0.5, 1.0);
  std::vector<double> values = {0.505,  0.515, 0.525,   0.995, 0.9949999999999999, 0.625,
                                0.875,  1.005, 123.455, 1e20,  1e300,               2.675};
  for (int i = 0; i < 2000; ++i) values.push_back(unit(rng));
  for (int i = 0; i < 200; ++i) values.push_back(0.5 + 0.005 * (1 + 2 * i) / 2);  // halfway
  for (double v : values) {
    // The value serves as similarity, decay and negated valence at once; recency 0 keeps out the
    // one tag without a number, which leaves exactly three.
    const std::vector<std::string> why = build_why(v, 0.0, v, -v);
    // ASSERT rather than EXPECT, because the lines below index up to why[2].
    ASSERT_EQ(3u, why.size()) << v;
    EXPECT_EQ("semantically similar (" + printf_form(v) + ")", why[0]) << v;
    EXPECT_EQ("important (decay=" + printf_form(v) + ")", why[1]) << v;
    EXPECT_EQ("emotionally weighted (" + printf_form(-v) + ")", why[2]) << v;
  }
}

TEST(RecallScore, PolicyMultipliers) {
  const Tuning t;
  // Inputs outside 0 to 1 are clamped, so a proximity of 2 earns no more than 1, and a negative
  // one leaves the score unchanged instead of lowering it.
  EXPECT_DOUBLE_EQ(graph_mult(2.0, t), graph_mult(1.0, t));
  EXPECT_DOUBLE_EQ(graph_mult(-1.0, t), 1.0);
  EXPECT_NEAR(graph_mult(1.0, t), 1.034696, kEps);
  EXPECT_DOUBLE_EQ(lane_lift_mult(0.0, t), 1.0);
  EXPECT_DOUBLE_EQ(lane_lift_mult(5.0, t), 1.1);

  Tuning flat = t;
  flat.policy_budget = 1.0;  // what a budget below 1 is clamped to
  const LearnedWeights w;
  // The graph function takes the proximity before the query sentiment. A budget of 1 raised to
  // whatever power is 1, so even full proximity must leave the plain composite.
  EXPECT_DOUBLE_EQ(adaptive_graph_composite_score(w, 0.7, 0.4, 0.5, 0.6, 0.2, 1.0, 1.0, flat),
                   adaptive_composite_score(w, 0.7, 0.4, 0.5, 0.6, 0.2, 1.0));
}

TEST(RecallScore, SentimentStems) {
  EXPECT_EQ(sentiment_stem("stressing"), "stress");
  EXPECT_EQ(sentiment_stem("worried"), "worri");
  // One suffix comes off and the rest stays as it is, so a stem need not be a word: "failures"
  // loses "es" but keeps its "ur".
  EXPECT_EQ(sentiment_stem("failures"), "failur");
  EXPECT_EQ(sentiment_stem("happiness"), "happi");
  EXPECT_EQ(sentiment_stem("lows"), "low");
  EXPECT_EQ(sentiment_stem("bad"), "bad");
}

TEST(RecallScore, QuerySentiment) {
  struct Case {
    const char* text;
    double expected;
  };
  // "painting" and "highway" count, so the lookup accepts more than exact mood words; a stricter
  // match would change these results. One positive and one negative word cancel out to 0.
  for (const Case& c : {Case{"painting", -1.0}, Case{"highway", 1.0}, Case{"It frustrates me", -1.0},
                        Case{"I had a terrible, stressful week", -1.0},
                        Case{"great but hard", 0.0}, Case{"the cat sat", 0.0}, Case{"", 0.0},
                        Case{"SO HAPPY today", 1.0}}) {
    EXPECT_EQ(detect_query_sentiment(c.text), c.expected) << c.text;
  }
}

TEST(RecallScore, CandidateFromRow) {
  ScoringRow row;
  row.created_at = 1000.0;
  row.importance = 0.6;
  row.valence = 0.0;
  row.type = "semantic";
  row.namespace_ = "ns";
  row.certainty = 0.9;
  row.domain = "work";
  row.source = "user";
  row.consolidation_status = "active";
  const LearnedWeights w;

  // Created in the future: age 0, decay = importance, recency 1.
  RecallResult r = score_candidate("r1", row, 0.9, w, 0.0, 500.0);
  EXPECT_DOUBLE_EQ(r.scores.decay, 0.6);
  EXPECT_DOUBLE_EQ(r.scores.recency, 1.0);
  // Valence 0 adds no emotional tag, and the decay of 0.6 is well over its threshold of 0.3.
  EXPECT_EQ(r.why_retrieved,
            (std::vector<std::string>{"semantically similar (0.90)", "recent", "important (decay=0.60)"}));
  EXPECT_TRUE(r.text.empty());
  EXPECT_TRUE(r.metadata.is_null());
  EXPECT_EQ(r.namespace_, "ns");

  // One week old: importance halves, recency 1/e.
  r = score_candidate("r1", row, 0.9, w, 0.0, 1000.0 + kScoreAgeHorizonSecs);
  EXPECT_DOUBLE_EQ(r.scores.decay, 0.3);
  EXPECT_NEAR(r.scores.recency, std::exp(-1.0), 1e-15);
  EXPECT_DOUBLE_EQ(r.scores.contributions.similarity, 0.45);
  EXPECT_DOUBLE_EQ(r.scores.contributions.decay, 0.25 * 0.2 * 0.3);
  const double gate = 1.0 / (1.0 + std::exp(-12.0 * (0.9 - 0.25)));
  // This part uses the stored importance of 0.6, not the 0.3 left after a week; aging shows up in
  // the decay part instead.
  EXPECT_DOUBLE_EQ(r.scores.contributions.importance, 0.6 * gate * 0.8);
  EXPECT_DOUBLE_EQ(r.scores.graph_proximity, 0.0);
  EXPECT_DOUBLE_EQ(r.score, adaptive_composite_score(w, 0.9, 0.3, std::exp(-1.0), 0.6, 0.0, 0.0));

  row.importance = std::numeric_limits<double>::quiet_NaN();
  r = score_candidate("r1", row, 0.9, w, 0.0, 1000.0);
  EXPECT_DOUBLE_EQ(r.scores.contributions.importance, gate * 0.8);  // NaN counts as 1
}

TEST(RecallScore, LeanCandidateWritesTheSameReasonsAheadOfLaterTags) {
  ScoringRow row;
  row.created_at = 1000.0;
  row.importance = 0.6;
  row.valence = -0.8;
  row.type = "semantic";
  const LearnedWeights w;
  // Each case ends with a different set of leading reasons, "matched query"
  // (no number passes its threshold) among them.
  for (const double similarity : {0.9, 0.3, 0.0}) {
    // The first time lies before creation, so age is 0 and decay stays 0.6; after four weeks decay
    // is 0.6 / 16 = 0.0375 and recency e^-4, about 0.018, and both of their tags drop out.
    for (const double now : {500.0, 1000.0 + 4.0 * kScoreAgeHorizonSecs}) {
      const RecallResult eager = score_candidate("r1", row, similarity, w, -1.0, now);
      RecallResult lean = score_candidate_lean("r1", row, similarity, w, -1.0, now);
      EXPECT_TRUE(lean.reasons_pending);
      EXPECT_TRUE(lean.why_retrieved.empty());
      // Reading the reasons must not write them: the result is still pending when the later tags
      // are added below.
      EXPECT_EQ(shown_reasons(lean), eager.why_retrieved);
      // Tags a later lane adds stay behind the leading reasons.
      lean.why_retrieved.emplace_back("keyword_match");
      lean.why_retrieved.emplace_back("multi-lane agreement (2 lanes)");
      write_pending_reasons(lean);
      EXPECT_FALSE(lean.reasons_pending);
      std::vector<std::string> expected = eager.why_retrieved;
      expected.emplace_back("keyword_match");
      expected.emplace_back("multi-lane agreement (2 lanes)");
      EXPECT_EQ(lean.why_retrieved, expected);
      // Written once: a second call changes nothing.
      write_pending_reasons(lean);
      EXPECT_EQ(lean.why_retrieved, expected);
      // The two added tags are the only intended difference, so taking them away lets the
      // comparison cover the remaining fields.
      lean.why_retrieved = eager.why_retrieved;
      EXPECT_EQ(lean, eager);
    }
  }
}

}  // namespace
}  // namespace korvane
