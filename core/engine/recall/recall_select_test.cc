/*
 * Checks the selection and ordering steps of recall on small hand-built lists, with no store
 * behind them. Two helpers frame most cases: one builds a candidate from a rid, a score and a
 * text, the other reduces a list to its rids so that order can be compared directly. The selection
 * cases cover the greedy novelty picks and diversity selection, the latter also against a slow
 * pairwise reference. The ordering cases cover the sorts before and after hydration, where ties
 * decide much of the expected order.
 */
#include "engine/recall/recall_select.h"

#include <cmath>
#include <limits>
#include <random>

#include "vector/kernels.h"
#include "vector/similarity.h"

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

// The length limit counts bytes, and the hyphen splits words: "Tea" has three bytes and drops out,
// while "time" has exactly four and stays. Lower-casing must reach beyond ASCII, since "CAFÉ" and
// "café" have to fall together into one entry.
TEST(RecallSelect, ContentTokensKeepWordsOfFourBytes) {
  EXPECT_EQ(content_tokens("The a an CAFÉ café, Tea-time"),
            (std::unordered_set<std::string>{"café", "time"}));
  EXPECT_TRUE(content_tokens("").empty());
}

TEST(RecallSelect, NoveltyPrefersUncoveredWords) {
  std::vector<RecallResult> v = {result("A", 1.0, "alpha beta"), result("B", 0.9, "alpha beta"),
                                 result("C", 0.5, "gamma delta")};
  // A goes first with the top score. For the second pick B has no uncovered word left and gets 0.5
  // × 0.9 = 0.45, while C gets 0.25 from its score and overtakes once its novelty is above 0.4. B
  // then follows as the unpicked rest, so nothing is lost from the list.
  apply_novelty_selection(v, 2, 0.5);
  EXPECT_EQ(rids(v), (std::vector<std::string>{"A", "C", "B"}));

  // Nothing positive to normalise by: the order stays.
  std::vector<RecallResult> flat = {result("x", 0.0, "alpha"), result("y", -1.0, "gamma")};
  // The greatest score here is 0, so score/max_score has no usable divisor.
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
  // Without the duplicate rule dup1 would win the second pick: 0.9 × 0.85 − 0.1 × 0.995 is about
  // 0.67, against 0.45 for novec. The similarity penalty alone is too weak at this lambda to keep
  // it out.
  auto picks = mmr_select(window, vectors, 3, 0.9,
                          [&](const MmrPick& p) { steps.push_back(p.step); });
  // novec: mmr = 0.9 × 0.5 (no vector, never a duplicate); far: 0.9 × 0.3.
  EXPECT_EQ(rids(picks), (std::vector<std::string>{"a", "novec", "far"}));
  // The first candidate is taken without a report, so the observer starts at step 1, with one pick
  // already made.
  EXPECT_EQ(steps, (std::vector<std::size_t>{1, 2}));

  // Only near-duplicates left: fewer than k come back.
  picks = mmr_select({result("a", 0.9), result("dup1", 0.85)}, vectors, 2, 1.0, nullptr);
  EXPECT_EQ(rids(picks), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(mmr_select(window, vectors, 0, 0.9, nullptr).empty());
}

// Diversity selection measured in batches picks what the pairwise cosine
// picks, with the same MMR values bit for bit, over vectors of the common
// width, of other widths, of zero norm, and none.
TEST(RecallSelect, DiversityEqualsThePairwiseCosineSelection) {
  std::mt19937_64 rng(21);
  std::normal_distribution<float> gauss;
  std::uniform_real_distribution<double> unit;
  std::vector<RecallResult> window;
  std::unordered_map<std::string, std::vector<float>> vectors;
  for (int i = 0; i < 61; ++i) {
    const std::string rid = "r" + std::to_string(i);
    window.push_back(result(rid, unit(rng)));
    if (i % 13 == 5) continue;  // no vector
    std::vector<float> v(i % 11 == 3 ? 383 : 384);
    for (float& x : v) x = gauss(rng);
    if (i % 17 == 9) std::fill(v.begin(), v.end(), 0.0f);
    // A few near-copies of an earlier vector, which selection must skip.
    if (i % 19 == 18) v = vectors.at("r" + std::to_string(i - 1 - (i % 13 == 6)));
    vectors.emplace(rid, std::move(v));
  }
  constexpr double kLambda = 0.6;
  auto cosine = [&](const std::string& a, const std::string& b) {
    const std::vector<float>& va = vectors.at(a);
    const std::vector<float>& vb = vectors.at(b);
    const double na = vector_norm(va);
    const double nb = vector_norm(vb);
    // A zero vector has similarity 0 to everything, so it is neither penalised nor taken for a
    // duplicate.
    if (na == 0.0 || nb == 0.0) return 0.0;
    return dot_f64(va, vb) / (na * nb);
  };
  // The plain form: each candidate against every pick, every round.
  std::vector<std::string> want{window[0].rid};
  std::vector<double> want_mmr;
  std::vector<bool> taken(window.size(), false);
  taken[0] = true;
  // The first pick plus eleven rounds make the twelve that are asked of `mmr_select` below.
  for (std::size_t step = 1; step < 12; ++step) {
    double best = -std::numeric_limits<double>::infinity();
    std::optional<std::size_t> winner;
    for (std::size_t i = 0; i < window.size(); ++i) {
      if (taken[i]) continue;
      double max_sim = 0.0;
      if (vectors.contains(window[i].rid)) {
        for (const std::string& p : want) {
          if (!vectors.contains(p)) continue;
          const double sim = cosine(window[i].rid, p);
          if (!std::isnan(sim) && sim > max_sim) max_sim = sim;
        }
      }
      // Picks are only added, so a candidate over the threshold now stays over it in later rounds.
      if (max_sim > kMmrDuplicateSimilarity) continue;
      const double mmr = kLambda * window[i].score - (1.0 - kLambda) * max_sim;
      // The strict comparison gives a tie to the earlier candidate.
      if (mmr > best) {
        best = mmr;
        winner = i;
      }
    }
    if (!winner) break;
    taken[*winner] = true;
    want.push_back(window[*winner].rid);
    want_mmr.push_back(best);
  }
  // With no norms given, and with the norms of every third vector given.
  std::vector<std::optional<std::span<const float>>> vec_of(window.size());
  // A negative entry means the norm is not known, so the second run mixes given norms with ones
  // left to `mmr_select`.
  std::vector<double> norms(window.size(), -1.0);
  for (std::size_t i = 0; i < window.size(); ++i) {
    auto it = vectors.find(window[i].rid);
    if (it == vectors.end()) continue;
    vec_of[i] = it->second;
    if (i % 3 == 0) norms[i] = vector_norm(it->second);
  }
  for (const std::vector<double>* given : {static_cast<const std::vector<double>*>(nullptr),
                                           static_cast<const std::vector<double>*>(&norms)}) {
    std::vector<double> got_mmr;
    const auto picks = mmr_select(window, vec_of, 12, kLambda,
                                  [&](const MmrPick& p) { got_mmr.push_back(p.mmr); }, given);
    EXPECT_EQ(rids(picks), want);
    ASSERT_EQ(got_mmr.size(), want_mmr.size());
    // Exact equality on purpose: a tolerance would hide a batched sum that rounds differently from
    // the pairwise one.
    for (std::size_t i = 0; i < want_mmr.size(); ++i) EXPECT_EQ(want_mmr[i], got_mmr[i]) << i;
  }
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
  // a and c tie at 0.8 and keep their incoming order behind b.
  EXPECT_EQ(rids(by_certainty), (std::vector<std::string>{"b", "a", "c"}));
  std::vector<RecallResult> by_recency = v;
  apply_pre_hydration_order(by_recency, RecallOrder::kRecency);
  EXPECT_EQ(rids(by_recency), (std::vector<std::string>{"a", "c", "b"}));  // ties keep order
  // First mention needs metadata that is not there before hydration, so this call must leave the
  // list alone.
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
  // The keys are 100 for meta (its metadata beats created_at 500), 150 for datestr, 200 for late
  // and 300 for the two ties. The ties also share created_at, so the rid decides and a_tie passes
  // b_tie despite coming later in the input.
  apply_first_mention_order(v);
  EXPECT_EQ(rids(v), (std::vector<std::string>{"meta", "datestr", "late", "a_tie", "b_tie"}));
}

TEST(RecallSelect, SaturatingMul) {
  EXPECT_EQ(saturating_mul(10, 5), 50u);
  // Plain unsigned multiplication would wrap round to the maximum minus 9, a value that looks
  // plausible, so the exact maximum is checked.
  EXPECT_EQ(saturating_mul(10, std::numeric_limits<std::size_t>::max()),
            std::numeric_limits<std::size_t>::max());
}

}  // namespace
}  // namespace korvane
