#include "engine/recall/recall_select.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace korvane {
namespace {

RecallResult result(std::string rid, double score, std::string text = {}) {
  RecallResult r;
  r.rid = std::move(rid);
  r.score = score;
  r.text = std::move(text);
  return r;
}

std::vector<std::string> rids(const std::vector<RecallResult>& v) {
  std::vector<std::string> out;
  for (const RecallResult& r : v) out.push_back(r.rid);
  return out;
}

TEST(RecallSelect, ContentTokensKeepWordsOfFourBytes) {
  EXPECT_EQ(content_tokens("The a an CAFÉ café, Tea-time"),
            (std::unordered_set<std::string>{"café", "time"}));
  EXPECT_TRUE(content_tokens("").empty());
}

TEST(RecallSelect, NoveltyPrefersUncoveredWords) {
  std::vector<RecallResult> v = {result("A", 1.0, "alpha beta"), result("B", 0.9, "alpha beta"),
                                 result("C", 0.5, "gamma delta")};
  apply_novelty_selection(v, 2, 0.5);
  EXPECT_EQ(rids(v), (std::vector<std::string>{"A", "C", "B"}));

  // Nothing positive to normalise by: the order stays.
  std::vector<RecallResult> flat = {result("x", 0.0, "alpha"), result("y", -1.0, "gamma")};
  apply_novelty_selection(flat, 1, 0.5);
  EXPECT_EQ(rids(flat), (std::vector<std::string>{"x", "y"}));
}

TEST(RecallSelect, DiversitySkipsNearDuplicates) {
  std::vector<RecallResult> window = {result("a", 0.9), result("dup1", 0.85), result("dup2", 0.8),
                                      result("novec", 0.5), result("far", 0.3)};
  const std::unordered_map<std::string, std::vector<float>> vectors = {
      {"a", {1.0f, 0.0f}},
      {"dup1", {1.0f, 0.1f}},  // cosine 0.995 with a
      {"dup2", {1.0f, 0.05f}},
      {"far", {0.0f, 1.0f}}};
  std::vector<std::size_t> steps;
  auto picks = mmr_select(window, vectors, 3, 0.9,
                          [&](const MmrPick& p) { steps.push_back(p.step); });
  // novec: mmr = 0.9 × 0.5 (no vector, never a duplicate); far: 0.9 × 0.3.
  EXPECT_EQ(rids(picks), (std::vector<std::string>{"a", "novec", "far"}));
  EXPECT_EQ(steps, (std::vector<std::size_t>{1, 2}));

  // Only near-duplicates left: fewer than k come back.
  picks = mmr_select({result("a", 0.9), result("dup1", 0.85)}, vectors, 2, 1.0, nullptr);
  EXPECT_EQ(rids(picks), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(mmr_select(window, vectors, 0, 0.9, nullptr).empty());
}

TEST(RecallSelect, PreHydrationOrders) {
  std::vector<RecallResult> v = {result("a", 0.9), result("b", 0.8), result("c", 0.7)};
  v[0].certainty = 0.8;
  v[1].certainty = 0.9;
  v[2].certainty = 0.8;
  v[0].created_at = 100.0;
  v[1].created_at = 50.0;
  v[2].created_at = 100.0;
  std::vector<RecallResult> by_certainty = v;
  apply_pre_hydration_order(by_certainty, RecallOrder::kCertainty);
  EXPECT_EQ(rids(by_certainty), (std::vector<std::string>{"b", "a", "c"}));
  std::vector<RecallResult> by_recency = v;
  apply_pre_hydration_order(by_recency, RecallOrder::kRecency);
  EXPECT_EQ(rids(by_recency), (std::vector<std::string>{"a", "c", "b"}));  // ties keep order
  std::vector<RecallResult> same = v;
  apply_pre_hydration_order(same, RecallOrder::kFirstMention);
  EXPECT_EQ(rids(same), rids(v));
}

TEST(RecallSelect, FirstMentionOrder) {
  std::vector<RecallResult> v = {result("late", 0.9), result("meta", 0.8), result("datestr", 0.7),
                                 result("b_tie", 0.6), result("a_tie", 0.5)};
  v[0].created_at = 200.0;
  v[1].created_at = 500.0;
  v[1].metadata = {{"first_mention_at", 100}};
  v[2].created_at = 150.0;
  v[2].metadata = {{"first_mention_at", "2024-01-01"}};  // not a number: created_at counts
  v[3].created_at = 300.0;
  v[4].created_at = 300.0;
  apply_first_mention_order(v);
  EXPECT_EQ(rids(v), (std::vector<std::string>{"meta", "datestr", "late", "a_tie", "b_tie"}));
}

TEST(RecallSelect, SaturatingMul) {
  EXPECT_EQ(saturating_mul(10, 5), 50u);
  EXPECT_EQ(saturating_mul(10, std::numeric_limits<std::size_t>::max()),
            std::numeric_limits<std::size_t>::max());
}

}  // namespace
}  // namespace korvane
