/*
 * Checks the envelope's pure rules on results built in memory, with exact strings and hand-worked
 * numbers. The quantity tests follow the order an envelope is built in: results become quantities,
 * flags become sources, and both feed the confidence and the certainty reasons. The hint rules are
 * independent of one another and get their inputs directly, mostly on both sides of a threshold.
 * The tests share just two small builders and a fixed clock, so they can run in any order.
 */
#include "engine/recall/recall_response.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane {
namespace {

// A fixed present instead of the system clock, so ages never drift. Whole seconds of this size are
// exact in a double, which lets a test sit precisely on a 30-day boundary.
constexpr double kNow = 1.7e9;
constexpr double kDay = 86400.0;

// The defaults are neutral: created now and with certainty 0.9, a result triggers neither the age
// note nor the low-certainty note unless a test overrides them.
RecallResult result(double score, double similarity, double created_at = kNow,
                    double certainty = 0.9) {
  RecallResult r;
  r.score = score;
  r.scores.similarity = similarity;
  r.created_at = created_at;
  r.certainty = certainty;
  return r;
}

// Keeps the given order, so callers list scores from best to worst. `top_similarity` goes to the
// first result alone, the one the quantities read; the others get 0.5.
std::vector<RecallResult> scored(std::vector<double> scores, double top_similarity) {
  std::vector<RecallResult> out;
  for (double s : scores) out.push_back(result(s, out.empty() ? top_similarity : 0.5));
  return out;
}

TEST(RecallResponseTest, StrongFiveResultsHaveNoHints) {
  const auto results = scored({0.90, 0.85, 0.80, 0.70, 0.60}, 0.82);
  const ResponseQuantities q = response_quantities(results, 5);
  // First minus third score: 0.90 - 0.80. The spread below runs to the last score instead: 0.90 -
  // 0.60.
  EXPECT_NEAR(q.margin, 0.10, 1e-12);
  EXPECT_NEAR(q.score_spread, 0.30, 1e-12);
  EXPECT_EQ(q.fill, 1.0);
  const auto sources = response_sources(true, false, false, 0.0);
  EXPECT_EQ(sources, (std::vector<std::string>{"hnsw", "fts5"}));
  const double confidence = response_confidence(q, sources.size());
  // 0.35 · 0.82 + 0.25 · 0.10 + 0.05 · 2 + 0.2 · 1 = 0.287 + 0.025 + 0.1 + 0.2, just above the 0.6
  // under which hints are offered.
  EXPECT_NEAR(confidence, 0.612, 1e-12);
  EXPECT_GE(confidence, kHintConfidence);
  EXPECT_EQ(certainty_reasons(results, q, 5, 9, sources, kNow),
            (std::vector<std::string>{"Strong semantic match (top similarity: 82%)"}));
}

TEST(RecallResponseTest, NothingFoundWithoutQueryText) {
  const std::vector<RecallResult> none;
  const ResponseQuantities q = response_quantities(none, 10);
  const auto sources = response_sources(false, false, false, 0.0);
  EXPECT_EQ(sources, (std::vector<std::string>{"hnsw"}));
  // With no results, similarity, margin and fill are all zero, so the single source's 0.05 is the
  // whole confidence. Adding query text below brings in a second source and doubles it.
  EXPECT_NEAR(response_confidence(q, sources.size()), 0.05, 1e-12);
  EXPECT_EQ(certainty_reasons(none, q, 10, 0, sources, kNow),
            (std::vector<std::string>{"No matching memories found", "No results from 0 candidates"}));
  EXPECT_NEAR(response_confidence(q, response_sources(true, false, false, 0.0).size()), 0.1,
              1e-12);
}

TEST(RecallResponseTest, MarginUsesTheSecondOfTwoAndNothingOfOne) {
  const ResponseQuantities two = response_quantities(scored({0.9, 0.7}, 0.5), 10);
  EXPECT_NEAR(two.margin, 0.2, 1e-12);
  EXPECT_NEAR(two.score_spread, 0.2, 1e-12);
  const ResponseQuantities one = response_quantities(scored({0.9}, 0.5), 10);
  // A lone result has no runner-up to be compared with, so its margin is 0 and not its own score
  // of 0.9.
  EXPECT_EQ(one.margin, 0.0);
  EXPECT_EQ(one.score_spread, 0.0);
  // top_k 0 counts as 1 in the fill.
  EXPECT_EQ(response_quantities(scored({0.9}, 0.5), 0).fill, 1.0);
}

// One input set trips many reasons at once. Scores 0.50 to 0.48 leave a margin of only 0.02, three
// of ten slots are filled, two results are 40 and 31 days old, and one has certainty 0.4. The
// vector comparison also pins the order of the reasons.
TEST(RecallResponseTest, ReasonsForSparseAmbiguousGraphStaleAndUncertainResults) {
  std::vector<RecallResult> results = {result(0.50, 0.3, kNow - 40 * kDay, 0.4),
                                       result(0.49, 0.3, kNow - 31 * kDay),
                                       result(0.48, 0.3, kNow)};
  const ResponseQuantities q = response_quantities(results, 10);
  // Encryption removes "fts5" although there is query text, and a strongly negative sentiment
  // counts as clear, so "valence" appears.
  const auto sources = response_sources(true, true, true, -1.0);
  EXPECT_EQ(sources, (std::vector<std::string>{"hnsw", "graph", "valence"}));
  EXPECT_EQ(certainty_reasons(results, q, 10, 3, sources, kNow),
            (std::vector<std::string>{
                "Weak semantic match (top similarity: 30%) \u2014 query may be outside stored "
                "knowledge",
                "Sparse results: only 3/10 slots filled",
                "Ambiguous: multiple results scored similarly \u2014 consider refining query",
                "Graph expansion contributed entity-linked memories",
                "Note: 2/3 results are older than 30 days \u2014 information may be outdated",
                "1/3 results have low memory certainty (<50%) \u2014 treat with caution"}));
}

TEST(RecallResponseTest, ClearWinnerAndModerateBand) {
  const auto results = scored({0.9, 0.5, 0.4}, 0.45);
  // The margin is 0.9 - 0.4 = 0.5, and three results for a `top_k` of 3 fill every slot, so no
  // sparse reason joins the two expected ones.
  const ResponseQuantities q = response_quantities(results, 3);
  EXPECT_EQ(certainty_reasons(results, q, 3, 3, {"hnsw"}, kNow),
            (std::vector<std::string>{"Moderate semantic match (top similarity: 45%)",
                                      "Clear winner: top result stands out from the rest"}));
}

TEST(RecallResponseTest, ConfidenceIsClamped) {
  ResponseQuantities q;
  q.top_similarity = 1.0;
  q.margin = 5.0;
  q.fill = 1.0;
  EXPECT_EQ(response_confidence(q, 4), 1.0);
  q.margin = -10.0;
  EXPECT_EQ(response_confidence(q, 1), 0.0);
}

struct StructuralCase {
  const char* query;
  const char* starts_with;  // nullptr: no hint
};

class StructuralHintTest : public ::testing::TestWithParam<StructuralCase> {};

TEST_P(StructuralHintTest, RecognisesQuestionsRecallCannotAnswer) {
  const auto h = structural_hint(GetParam().query);
  if (GetParam().starts_with == nullptr) {
    EXPECT_FALSE(h.has_value());
    return;
  }
  // An assertion, not an expectation: it ends the test before an empty optional would be
  // dereferenced.
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->hint_type, "structural");
  EXPECT_TRUE(h->suggestion.starts_with(GetParam().starts_with)) << h->suggestion;
  EXPECT_TRUE(h->related_entities.empty());
}

// The first query holds both "how many" and "latest" and must come out as a count, which fixes the
// precedence. "account details" contains the letters of "count" inside a word and must give no
// hint.
INSTANTIATE_TEST_SUITE_P(
    Queries, StructuralHintTest,
    ::testing::Values(
        StructuralCase{"how many notes mention the latest release", "This looks like a count."},
        StructuralCase{"count the deploys", "This looks like a count."},
        StructuralCase{"the number of tickets", "This looks like a count."},
        StructuralCase{"where is the chain head", "This looks like a recency question."},
        StructuralCase{"newest entry", "This looks like a recency question."},
        StructuralCase{"list all my notes", "This looks like an enumeration."},
        StructuralCase{"account details", nullptr},
        StructuralCase{"what did alice say", nullptr}));

TEST(RecallResponseTest, RecencyHintQuotesDesc) {
  const auto h = structural_hint("latest");
  ASSERT_TRUE(h.has_value());
  EXPECT_NE(h->suggestion.find("list_records(order=\"desc\", limit=1)."), std::string::npos);
}

TEST(RecallResponseTest, SpecificityCountsWhitespaceWords) {
  EXPECT_TRUE(specificity_hint("alice").has_value());
  // Leading, doubled and trailing spaces must not add empty words: counting them would lift this
  // short query to four or more, where the next line expects no hint.
  EXPECT_TRUE(specificity_hint("  where  is\u00a0alice ").has_value());
  EXPECT_FALSE(specificity_hint("where did alice go").has_value());
  EXPECT_EQ(specificity_hint("x")->hint_type, "specificity");
}

// A gap of exactly 30 days gives no hint, 31 days does. A NaN time is left out, so that pair has
// one usable time and no range.
TEST(RecallResponseTest, TimeRangeIgnoresNaNAndNeedsTwoResults) {
  EXPECT_FALSE(time_range_hint({result(1, 1, kNow), result(1, 1, kNow - 30 * kDay)}).has_value());
  EXPECT_TRUE(time_range_hint({result(1, 1, kNow), result(1, 1, kNow - 31 * kDay)}).has_value());
  EXPECT_FALSE(
      time_range_hint({result(1, 1, kNow), result(1, 1, std::nan(""))}).has_value());
  EXPECT_FALSE(time_range_hint({result(1, 1, 0.0)}).has_value());
}

TEST(RecallResponseTest, KeywordEntityDomainAndProceduralHints) {
  EXPECT_TRUE(keyword_hint(0.24).has_value());
  EXPECT_FALSE(keyword_hint(0.25).has_value());

  EXPECT_FALSE(entity_hint({}).has_value());
  const auto e = entity_hint({"Alice", "Bob"});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->suggestion, "Related entities found but not in results: Alice, Bob. Try mentioning them.");
  EXPECT_EQ(e->related_entities, (std::vector<std::string>{"Alice", "Bob"}));

  EXPECT_FALSE(domain_hint("health", {}).has_value());
  EXPECT_EQ(domain_hint("health", {"work"})->suggestion,
            "Results only from 'health' domain. Other domains available: work. Consider "
            "cross-domain search if relevant.");

  EXPECT_TRUE(asks_for_procedure("how do i deploy"));
  EXPECT_TRUE(asks_for_procedure("how it works"));
  EXPECT_TRUE(asks_for_procedure("a good strategy"));
  // "somehow it works" contains "how it" only from the middle of a word, so a plain substring
  // search would wrongly accept it.
  EXPECT_FALSE(asks_for_procedure("somehow it works"));
  EXPECT_FALSE(procedural_hint(0).has_value());
  const auto p = procedural_hint(3);
  EXPECT_EQ(p->hint_type, "memory_type");
  EXPECT_EQ(p->suggestion,
            "3 procedural memories exist but weren't retrieved. Try filtering by "
            "memory_type='procedural'.");
}

TEST(RecallResponseTest, BlendUsesTheShorterLengthAndNormalises) {
  const std::vector<float> original = {1, 0, 0, 0};
  const std::vector<float> refinement = {0, 1, 0, 0, 5, 5};
  // Only the first four elements take part. The trailing fives must not enter the norm, which is
  // sqrt(0.16 + 0.36), about 0.721, giving roughly 0.555 and 0.832.
  const std::vector<float> b = blend_refinement(original, refinement);
  ASSERT_EQ(b.size(), 4u);
  const float norm = std::sqrt(0.4F * 0.4F + 0.6F * 0.6F);
  EXPECT_FLOAT_EQ(b[0], 0.4F / norm);
  EXPECT_FLOAT_EQ(b[1], 0.6F / norm);
  EXPECT_EQ(b[2], 0.0F);

  const std::vector<float> zeros(3, 0.0F);
  // A zero norm is under `kMinBlendNorm`, so the blend is returned undivided. Dividing would
  // produce NaNs, which compare unequal to the zeros.
  EXPECT_EQ(blend_refinement(zeros, zeros), zeros);
  EXPECT_TRUE(blend_refinement({}, {}).empty());
}

TEST(RecallResponseTest, OutcomeNames) {
  EXPECT_EQ(coverage_outcome_name(CoverageOutcome::kMatched), "matched");
  EXPECT_EQ(coverage_outcome_name(CoverageOutcome::kBelowThreshold), "below_threshold");
  EXPECT_EQ(coverage_outcome_name(CoverageOutcome::kNoMatchingRecord), "no_matching_record");
}

}  // namespace
}  // namespace korvane
