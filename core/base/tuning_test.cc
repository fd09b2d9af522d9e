/*
 * Checks how knob text becomes a Tuning: parsing, clamping, weight scaling and the printed
 * fingerprint. Most cases feed a map through from_lookup and so never touch the process
 * environment. The last test does change it, to show that tuning() keeps its first reading while
 * env_f64 reads afresh.
 */
#include "base/tuning.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace korvane {
namespace {

constexpr const char* kDefaultFingerprint =
    "budget=1.300 w=[f0.220,i0.400,g0.130,a0.130,u0.120] gate=(0.250,12.0) lane=0.100 "
    "floors=[fts0.050,cold0.100,val0.020] mmr=0.90 nov=0.000";

// A name not in the map counts as unset. The lambda may hold env by reference because from_lookup
// is done with it before it returns.
Tuning tuning_with(const std::map<std::string, std::string>& env) {
  return Tuning::from_lookup([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(TuningTest, DefaultsGiveTheReferenceFingerprint) {
  EXPECT_EQ(tuning_with({}).fingerprint(), kDefaultFingerprint);
  // The default weights add up to 1.00 (0.22 + 0.4 + 0.13 + 0.13 + 0.12), which leaves them
  // unscaled.
  EXPECT_DOUBLE_EQ(tuning_with({}).policy_weight_scale(), 1.0);
}

TEST(TuningTest, PolicyWeightsAreScaledOnceTheirSumPassesOne) {
  Tuning t = tuning_with({{"KORVANEDB_PW_IMPORTANCE", "1.4"}});
  EXPECT_DOUBLE_EQ(t.pw_importance, 1.4);  // the field itself is not scaled
  // The sum is now 0.22 + 1.4 + 0.13 + 0.13 + 0.12 = 2.0, so the scale is 0.5 and 1.4 prints as
  // 0.700.
  EXPECT_NE(t.fingerprint().find(" w=[f0.110,i0.700,g0.065,a0.065,u0.060] "), std::string::npos)
      << t.fingerprint();
}

TEST(TuningTest, ValuesAreClampedIntoTheirBounds) {
  Tuning t = tuning_with({{"KORVANEDB_POLICY_BUDGET", "0.5"},
                          {"KORVANEDB_GATE_TAU", "2"},
                          {"KORVANEDB_MMR_LAMBDA", "-3"},
                          {"KORVANEDB_QUOTA_GRAPH", "7"},
                          {"KORVANEDB_PW_USAGE", "-1"},
                          {"KORVANEDB_FTS_MIN_SIM", "-1"},
                          {"KORVANEDB_KEYWORD_BOOST", "-0.5"}});
  EXPECT_EQ(t.policy_budget, 1.0);
  EXPECT_EQ(t.gate_tau, 1.0);
  EXPECT_EQ(t.mmr_lambda, 0.0);
  EXPECT_EQ(t.quota_graph, 1.0);
  EXPECT_EQ(t.pw_usage, 0.0);
  EXPECT_EQ(t.fts_min_sim, -1.0);     // floors are not bounded
  EXPECT_EQ(t.keyword_boost, -0.5);   // negative: learned boost applies
  EXPECT_EQ(t.fingerprint().substr(0, 13), "budget=1.000 ");
  EXPECT_NE(t.fingerprint().find("floors=[fts-1.000,"), std::string::npos);
}

// The clamps let -0 through, since it does not compare less than 0; the sign is dropped only when
// the number is printed.
TEST(TuningTest, MinusZeroPrintsAsZero) {
  Tuning t = tuning_with({{"KORVANEDB_PW_GRAPH", "-0"},
                          {"KORVANEDB_MMR_LAMBDA", "-0"},
                          {"KORVANEDB_FTS_MIN_SIM", "-0"}});
  EXPECT_EQ(t.fingerprint(), tuning_with({{"KORVANEDB_PW_GRAPH", "0"},
                                          {"KORVANEDB_MMR_LAMBDA", "0"},
                                          {"KORVANEDB_FTS_MIN_SIM", "0"}})
                                 .fingerprint());
  EXPECT_EQ(t.fingerprint().find('-'), std::string::npos) << t.fingerprint();
}

// "1e999" fits the grammar but overflows to infinity, while "0x1p3" is refused by the grammar
// although strtod would read it as 8.
TEST(TuningTest, UnusableValuesKeepTheDefault) {
  for (const char* bad : {"abc", "inf", "-Infinity", "NaN", "nan", "1e999", " 0.3", "0.3 ", "",
                          ".", "e5", "1e", "1e+", "0x1p3", "1,5", "++1", "1.2.3"}) {
    Tuning t = tuning_with({{"KORVANEDB_GATE_K", bad}});
    EXPECT_EQ(t.gate_k, 12.0) << "value '" << bad << "'";
  }
}

TEST(TuningTest, DecimalGrammarAcceptsTheUsualForms) {
  const std::pair<const char*, double> cases[] = {
      {"0.3", 0.3}, {"+2", 2.0},     {"-1.5", -1.5}, {".5", 0.5},  {"5.", 5.0},
      {"1e2", 100}, {"2.5E-1", 0.25}, {"1e-999", 0.0}, {"007", 7.0}, {"-0", 0.0},
  };
  // "1e-999" underflows to zero, which is finite and therefore accepted, unlike an overflow.
  for (const auto& [text, want] : cases) {
    std::optional<double> got = parse_knob_f64(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_DOUBLE_EQ(*got, want) << text;
  }
}

TEST(TuningTest, KeywordBoostZeroIsKept) {
  EXPECT_EQ(tuning_with({{"KORVANEDB_KEYWORD_BOOST", "0"}}).keyword_boost, 0.0);
}

TEST(TuningTest, ProcessTuningIsReadOnceAndStaysFixed) {
  // This call must come before setenv, because the first use of tuning() fixes its values for the
  // rest of the process.
  const std::string first = tuning().fingerprint();
  ::setenv("KORVANEDB_POLICY_BUDGET", "3.5", 1);
  EXPECT_EQ(tuning().fingerprint(), first);
  EXPECT_EQ(&tuning(), &tuning());
  EXPECT_EQ(env_f64("KORVANEDB_POLICY_BUDGET", 1.0), 3.5);  // the raw reader does see it
  ::unsetenv("KORVANEDB_POLICY_BUDGET");
  EXPECT_EQ(env_f64("KORVANEDB_POLICY_BUDGET", 1.25), 1.25);
}

}  // namespace
}  // namespace korvane
