#include "engine/recall/recall_fusion.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "engine/index/scoring_columns.h"
#include "engine/recall/recall_score.h"

namespace korvane {
namespace {

RecallResult result(std::string rid, double score, std::vector<std::string> why = {"matched query"},
                    double similarity = 0.0) {
  RecallResult r;
  r.rid = std::move(rid);
  r.score = score;
  r.scores.similarity = similarity;
  r.why_retrieved = std::move(why);
  return r;
}

// A result from a mounted pack, as the pack lane adds it to the pool.
RecallResult pack_result(CandidatePool& pool, std::string rid, double score) {
  pool.pack_rids.insert(rid);
  RecallResult r = result(std::move(rid), score);
  r.pack = PackProvenance{"p@1", "p", "1", "unsigned", std::nullopt};
  return r;
}

std::vector<std::string> rids(const std::vector<RecallResult>& v) {
  std::vector<std::string> out;
  for (const RecallResult& r : v) out.push_back(r.rid);
  return out;
}

bool has(const RecallResult& r, std::string_view reason) {
  return std::find(r.why_retrieved.begin(), r.why_retrieved.end(), reason) != r.why_retrieved.end();
}

TEST(RecallFusion, RankCmpQuantizesToMillionthsThenRid) {
  std::vector<RecallResult> v = {result("b", 0.1234564), result("a", 0.1234561),
                                 result("c", 0.2), result("d", std::nan(""))};
  sort_by_rank(v);
  EXPECT_EQ(rids(v), (std::vector<std::string>{"d", "c", "a", "b"}));  // +NaN above every number
  EXPECT_DOUBLE_EQ(quantize_score(0.1234565), 123457.0);               // halfway away from zero
  EXPECT_EQ(total_order(-0.0, 0.0), std::strong_ordering::less);
}

// The rank sort against a plain stable sort by `rank_cmp`, over scores whose
// quantized forms tie, differ in sign, are zeros of either sign, infinite or
// NaN of either sign, and rids that repeat (their reasons tell them apart).
TEST(RecallFusion, RankSortEqualsStableSortByRankCmp) {
  const std::vector<double> scores = {0.5,       0.5000004, 0.4999996, -0.25,     0.0,
                                      -0.0,      1e-7,      -1e-7,     1e300,     -1e300,
                                      INFINITY,  -INFINITY, std::nan(""), -std::nan(""), 0.75};
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> score_of(0, scores.size() - 1);
  std::uniform_int_distribution<int> rid_of(0, 30);
  for (int round = 0; round < 20; ++round) {
    std::vector<RecallResult> v;
    for (int i = 0; i < 300; ++i) {
      v.push_back(result("r" + std::to_string(rid_of(rng)), scores[score_of(rng)],
                         {"#" + std::to_string(i)}));
    }
    std::vector<RecallResult> expected = v;
    std::stable_sort(expected.begin(), expected.end(), rank_cmp);
    sort_by_rank(v);
    // NaN scores compare unequal to themselves: the reasons name each result.
    auto names = [](const std::vector<RecallResult>& list) {
      std::vector<std::string> out;
      for (const RecallResult& r : list) out.push_back(r.rid + r.why_retrieved.front());
      return out;
    };
    ASSERT_EQ(names(v), names(expected)) << round;
  }
}

TEST(RecallFusion, LaneAgreementCountsEvidence) {
  CandidatePool pool;
  pool.vector_hits.emplace("v", 0);
  pool.results = {result("v", 1.0, {"keyword_match"}),
                  result("x", 1.0, {"fts_sourced", "claims_match: a likes b"}),
                  result("g", 1.0, {"graph-connected via Ann"}),
                  result("z", 1.0, {"fts_sourced"})};
  pool.results[1].scores.graph_proximity = 0.2;
  pool.results[2].scores.graph_proximity = 0.0;
  apply_lane_agreement(pool, Tuning{});
  EXPECT_NEAR(pool.results[0].score, std::pow(1.3, 0.065), 1e-12);
  EXPECT_TRUE(has(pool.results[0], "multi-lane agreement (2 lanes)"));
  EXPECT_NEAR(pool.results[1].score, std::pow(1.3, 0.13), 1e-12);
  EXPECT_TRUE(has(pool.results[1], "multi-lane agreement (3 lanes)"));
  EXPECT_EQ(pool.results[2].score, 1.0);  // graph reason alone is one lane
  EXPECT_EQ(pool.results[3].score, 1.0);
}

TEST(RecallFusion, KeywordReserveLiftsThreeBestBelowCutoff) {
  CandidatePool pool;
  pool.results = {result("top1", 0.9), result("top2", 0.8),
                  result("kw95", 0.10, {"keyword_match"}, 0.1),
                  result("claims2", 0.09, {"claims_match (path via Bo)"}),
                  result("claims1", 0.05, {"claims_match"}),
                  result("kw_weak", 0.08, {"keyword_match"}, 0.2),
                  result("kw_sim", 0.07, {"keyword_match"}, 0.3)};
  pool.lexical_strengths = {{"kw95", 0.95}, {"kw_weak", 0.4}, {"kw_sim", 0.4}};
  apply_keyword_reserve(pool, 2);
  // Cut-off is top2's 0.8; claims1 (1.0) > kw95 (0.95) > claims2 (0.9) > kw_sim (0.4).
  auto find = [&](std::string_view rid) {
    return *std::find_if(pool.results.begin(), pool.results.end(),
                         [&](const RecallResult& r) { return r.rid == rid; });
  };
  EXPECT_DOUBLE_EQ(find("claims1").score, 0.8 + 0.003);
  EXPECT_DOUBLE_EQ(find("kw95").score, 0.8 + 0.002);
  EXPECT_DOUBLE_EQ(find("claims2").score, 0.8 + 0.001);
  EXPECT_TRUE(has(find("claims2"), "keyword_reserved"));
  EXPECT_DOUBLE_EQ(find("kw_sim").score, 0.07);  // eligible, but only three lifts
  EXPECT_DOUBLE_EQ(find("kw_weak").score, 0.08);  // strength 0.4, similarity 0.2: not eligible
  EXPECT_FALSE(has(find("kw_weak"), "keyword_reserved"));
}

TEST(RecallFusion, KeywordReserveCutoffIsLastResultOfShortPool) {
  CandidatePool pool;
  pool.results = {result("a", 0.9), result("b", 0.8), result("c", 0.7),
                  result("d", 0.6, {"keyword_match"}, 0.9)};
  pool.lexical_strengths = {{"d", 1.0}};
  apply_keyword_reserve(pool, 10);
  EXPECT_DOUBLE_EQ(pool.results[3].score, 0.6);  // the cut-off itself: q not below its own
  // Same millionth as the cut-off: not a candidate either.
  pool.results = {result("a", 0.9), result("b", 0.5000001), result("k", 0.5000002, {"keyword_match"}, 0.9)};
  pool.lexical_strengths = {{"k", 1.0}};
  apply_keyword_reserve(pool, 2);
  EXPECT_FALSE(has(pool.results[2], "keyword_reserved"));
}

TEST(RecallFusion, DropUnservableAndRepresentationPreference) {
  ScoringMap rows;
  ScoringRow plain;
  ScoringRow verified;
  verified.synthesis_state = "verified";
  verified.synthesis_granularity = "atomic";
  verified.synthesis_axis = "who_said";
  ScoringRow superseded = verified;
  superseded.synthesis_state = "superseded";
  rows.emplace("plain", plain);
  rows.emplace("syn", verified);
  rows.emplace("old", superseded);

  CandidatePool pool;
  // A pack's row under the rid of the host's superseded synthesis keeps
  // its place; the host's row under that rid does not.
  pool.results = {result("plain", 0.5), result("syn", 0.5), result("old", 0.5),
                  result("gone", 0.5), pack_result(pool, "pack1", 0.5),
                  pack_result(pool, "old", 0.5)};
  drop_unservable(pool, rows);
  EXPECT_EQ(rids(pool.results), (std::vector<std::string>{"plain", "syn", "pack1", "old"}));
  EXPECT_TRUE(pool.results[3].pack.has_value());
  pool.results.pop_back();

  apply_synthesis_representation_preference(pool.results, rows,
                                            std::string("Who said we should list the steps?"));
  EXPECT_DOUBLE_EQ(pool.results[0].score, 0.5);
  EXPECT_DOUBLE_EQ(pool.results[1].score, 0.5 * 1.06 * 1.04);
  const std::vector<std::string> tail(pool.results[1].why_retrieved.end() - 2,
                                      pool.results[1].why_retrieved.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"representation_match:granularity=atomic",
                                            "representation_match:axis=who_said"}));
}

// A pool with every case fusion orders and drops: duplicate rids on equal
// scores (told apart by their reasons), ties after quantization, keyword and
// claims candidates below the cut-off, unservable and pack results, and
// syntheses the query's intent lifts.
TEST(RecallFusion, FusedPoolEqualsTheStagesOneAfterAnother) {
  ScoringMap rows;
  ScoringRow verified;
  verified.synthesis_state = "verified";
  verified.synthesis_granularity = "atomic";
  ScoringRow unverified = verified;
  unverified.synthesis_state = "superseded";
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, 39);
  std::uniform_int_distribution<int> kind(0, 9);
  CandidatePool pool;
  for (int i = 0; i < 400; ++i) {
    const std::string rid = "m" + std::to_string(pick(rng));
    const int k = kind(rng);
    if (k == 0) continue;  // no row: unservable
    rows.emplace(rid, k == 1 ? unverified : k == 2 ? verified : ScoringRow{});
  }
  pool.pack_rids.insert("m3");
  pool.vector_hits.emplace("m5", 0);
  const std::vector<std::vector<std::string>> reasons = {
      {"matched query"}, {"keyword_match"}, {"fts_sourced"}, {"claims_match: a likes b"},
      {"claims_match: a likes c (path via d)"}, {"graph-connected via Ann"}};
  for (int i = 0; i < 600; ++i) {
    // Few distinct scores, some a hair apart: many ties after quantization.
    const double score = 0.1 * (1 + kind(rng)) + (kind(rng) < 3 ? 1e-8 * kind(rng) : 0.0);
    pool.results.push_back(result("m" + std::to_string(pick(rng)), score,
                                  reasons[static_cast<std::size_t>(i) % reasons.size()],
                                  0.05 * kind(rng)));
    pool.results.back().why_retrieved.push_back("#" + std::to_string(i));
    if (i % 7 == 0) pool.lexical_strengths.emplace(pool.results.back().rid, 0.1 * kind(rng));
  }
  ScoringCache cache;
  cache.reset(rows);
  const std::optional<std::string> query = "list the stages";
  for (const std::size_t top_k : {1u, 10u, 50u}) {
    CandidatePool fused = pool;
    fuse_pool(fused, cache, top_k, query);

    CandidatePool staged = pool;
    apply_lane_agreement(staged);
    apply_keyword_reserve(staged, top_k);
    drop_unservable(staged, rows);
    apply_synthesis_representation_preference(staged.results, rows, query);
    sort_by_rank(staged.results);
    apply_lane_quotas(staged, top_k);
    ASSERT_EQ(fused.results.size(), staged.results.size()) << top_k;
    EXPECT_TRUE(fused.results == staged.results) << top_k;
    EXPECT_EQ(fused.fused_count, staged.results.size()) << top_k;

    // Kept to its head, the list is the whole one's first results.
    for (const std::size_t keep : {std::size_t{0}, std::size_t{7}, staged.results.size() + 1}) {
      CandidatePool head = pool;
      fuse_pool(head, cache, top_k, query, keep);
      EXPECT_EQ(head.fused_count, staged.results.size()) << top_k << " " << keep;
      const std::size_t n = std::min(keep, staged.results.size());
      ASSERT_EQ(head.results.size(), n) << top_k << " " << keep;
      EXPECT_TRUE(std::equal(head.results.begin(), head.results.end(), staged.results.begin()))
          << top_k << " " << keep;
      EXPECT_EQ(head.fused_rows.size(), n);
    }
  }
}

// With a capped lane the quotas walk the whole list before it is cut to its
// head.
TEST(RecallFusion, KeptHeadFollowsLaneQuotas) {
  CandidatePool pool;
  for (int i = 0; i < 8; ++i) {
    pool.results.push_back(result("g" + std::to_string(i), 1.0 - i * 0.01, {"graph-connected"}));
  }
  for (int i = 0; i < 4; ++i) {
    pool.results.push_back(pack_result(pool, "p" + std::to_string(i), 0.5 - i * 0.01));
  }
  ScoringMap rows;
  for (int i = 0; i < 8; ++i) rows.emplace("g" + std::to_string(i), ScoringRow{});
  ScoringCache cache;
  cache.reset(rows);
  Tuning t;
  t.quota_graph = 0.2;
  CandidatePool head = pool;
  fuse_pool(head, cache, 10, std::nullopt, 3, t);
  EXPECT_EQ(head.fused_count, 6u);  // two graph results, four pack results
  EXPECT_EQ(rids(head.results), (std::vector<std::string>{"g0", "g1", "p0"}));
}

// Results that carry their rows of the column view are judged by the view
// while it is current and by the cache's rows once it is stale, and the
// fused pool keeps each carried row beside its result.
TEST(RecallFusion, CarriedRowsGiveTheSamePoolAndFollowTheirResults) {
  ScoringRow unverified;
  unverified.synthesis_state = "pending";
  ScoringRow verified;
  verified.synthesis_state = "verified";
  ScoringMap rows;
  for (int i = 0; i < 40; ++i) {
    rows.emplace("m" + std::to_string(i), i % 5 == 1 ? unverified : i % 5 == 2 ? verified : ScoringRow{});
  }
  ScoringCache cache;
  cache.reset(rows);
  const auto view = cache.read_with_columns(
      [](const ScoringMap&, const std::shared_ptr<const ScoringColumns>& c) { return c; });

  // The vector lane's results, then the fallback lane's, then a lane's
  // result without a row (not in the cache: unservable).
  // m28 and m32 are search hits the vector lane filtered out, and "far" a
  // hit without a row in the view: lane agreement counts the first two by
  // their rows.
  CandidatePool pool;
  pool.vector_lane_view = view;
  for (const char* rid : {"m28", "m32", "far"}) pool.vector_hits.emplace(rid, 0);
  pool.vector_hit_rows = {*view->row_of("m28"), *view->row_of("m32")};
  for (int i = 0; i < 40; ++i) {
    const std::string rid = "m" + std::to_string(i);
    if (i < 25) {
      pool.vector_hits.emplace(rid, 0);
      pool.vector_lane_rows.push_back(*view->row_of(rid));
      pool.vector_hit_rows.push_back(*view->row_of(rid));
    } else {
      pool.fallback_lane_rows.push_back(*view->row_of(rid));
    }
    pool.results.push_back(result(rid, 0.01 * (i % 9), {i % 4 ? "matched query" : "keyword_match"}));
  }
  std::sort(pool.vector_hit_rows.begin(), pool.vector_hit_rows.end());
  pool.vector_lane_count = 25;
  pool.fallback_lane_begin = 25;
  pool.results.push_back(result("gone", 0.5));

  CandidatePool plain = pool;  // the same pool without its rows
  plain.vector_lane_view = nullptr;
  plain.vector_lane_rows.clear();
  plain.fallback_lane_rows.clear();
  plain.vector_hit_rows.clear();
  plain.vector_lane_count = 0;
  auto check = [&](const char* when) {
    CandidatePool carried = pool;
    CandidatePool looked_up = plain;
    fuse_pool(carried, cache, 10, std::nullopt);
    fuse_pool(looked_up, cache, 10, std::nullopt);
    EXPECT_TRUE(carried.results == looked_up.results) << when;
    for (const char* rid : {"m28", "m32"}) {
      auto it = std::find_if(carried.results.begin(), carried.results.end(),
                             [&](const RecallResult& r) { return r.rid == rid; });
      ASSERT_NE(it, carried.results.end()) << rid;
      EXPECT_TRUE(has(*it, "multi-lane agreement (2 lanes)")) << rid;
    }
    ASSERT_EQ(carried.fused_rows.size(), carried.results.size()) << when;
    for (std::size_t i = 0; i < carried.results.size(); ++i) {
      EXPECT_EQ(view->rids[carried.fused_rows[i]], carried.results[i].rid) << when;
    }
  };
  check("current view");
  EXPECT_EQ(rows.size() * 4 / 5, [&] {
    CandidatePool p = pool;
    fuse_pool(p, cache, 10, std::nullopt);
    return p.results.size();
  }());
  // A change after the lanes ran: the view's flags are stale, the cache decides.
  cache.supersede_syntheses({"m2", "m7"});
  cache.verify_syntheses({"m1"});
  check("stale view");
  // A lane that removed results leaves no carried rows.
  pool.lane_rows_aligned = false;
  CandidatePool unaligned = pool;
  fuse_pool(unaligned, cache, 10, std::nullopt);
  for (std::uint32_t row : unaligned.fused_rows) EXPECT_EQ(kNoCarriedRow, row);
}

// Rows "m0".."m<n-1>" whose importance, age, valence and namespace run in
// cycles, every `unverified_every`-th one (from the third) an unverified
// synthesis.
ScoringMap cycled_rows(int n, int unverified_every) {
  ScoringMap rows;
  for (int i = 0; i < n; ++i) {
    ScoringRow row;
    if (i % unverified_every == 3) row.synthesis_state = "pending";
    row.importance = 0.1 * (i % 10);
    row.created_at = 1.0e5 * (i % 4);
    row.valence = i % 5 == 0 ? -0.7 : 0.0;
    row.type = "episodic";
    row.namespace_ = "ns" + std::to_string(i % 3);
    rows.emplace("m" + std::to_string(i), row);
  }
  return rows;
}

std::shared_ptr<const ScoringColumns> current_view(const ScoringCache& cache) {
  return cache.read_with_columns(
      [](const ScoringMap&, const std::shared_ptr<const ScoringColumns>& c) { return c; });
}

// A cache of `cycled_rows`, its column view, and the scoring inputs a
// fallback lane ranks them with.
struct CycledStore {
  ScoringMap rows;
  ScoringCache cache;
  std::shared_ptr<const ScoringColumns> view;
  LearnedWeights weights;
  double now = 1.0e6;

  CycledStore(int n, int unverified_every) : rows(cycled_rows(n, unverified_every)) {
    cache.reset(rows);
    view = current_view(cache);
  }
  double score(const std::string& rid, double similarity) const {
    const ScoringRow& entry = rows.at(rid);
    return candidate_score(similarity, entry.created_at, entry.importance, entry.valence, weights,
                           0.0, now);
  }
  DeferredScoring deferred() const { return {&cache, view, &weights, 0.0, now}; }
};

// Fallback results ranked but not built fuse as if they had been built into
// the pool: same list, same carried rows, whatever the head kept.
TEST(RecallFusion, DeferredResultsFuseAsSettledOnes) {
  CycledStore store(300, 7);
  ScoringCache& cache = store.cache;
  const auto& view = store.view;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> tenth(0, 9);
  // The vector lane's 40 results (a few with full-text evidence), then 260
  // fallback results, ranked by similarities with many ties.
  CandidatePool pool;
  pool.vector_lane_view = view;
  for (int i = 0; i < 300; ++i) {
    const std::string rid = "m" + std::to_string(i);
    const std::uint32_t row = *view->row_of(rid);
    if (i < 40) {
      const double score = 0.05 * tenth(rng) + (tenth(rng) < 5 ? 1e-9 * i : 0.0);
      pool.vector_hits.emplace(rid, 0);
      pool.vector_hit_rows.push_back(row);
      pool.vector_lane_rows.push_back(row);
      pool.results.push_back(result(rid, score, {i % 6 == 0 ? "fts_sourced" : "matched query"}));
    } else {
      const double similarity = 0.2 + 0.05 * tenth(rng);
      pool.deferred_at.push_back({row, similarity, store.score(rid, similarity)});
      pool.fallback_lane_rows.push_back(row);
    }
  }
  pool.deferred = store.deferred();
  std::sort(pool.vector_hit_rows.begin(), pool.vector_hit_rows.end());
  pool.vector_lane_count = 40;
  pool.fallback_lane_begin = 40;
  ASSERT_EQ(pool.size(), 300u);
  EXPECT_EQ(pool.rid_of(41), "m41");
  EXPECT_EQ(pool.score_of(41), pool.deferred_at[1].score);

  auto check = [&](const std::string& label, std::size_t keep, bool same_rows) {
    CandidatePool deferred = pool;
    CandidatePool settled = pool;
    settled.settle();
    EXPECT_TRUE(settled.deferred_at.empty());
    fuse_pool(deferred, cache, 10, std::nullopt, keep);
    fuse_pool(settled, cache, 10, std::nullopt, keep);
    EXPECT_EQ(deferred.fused_count, settled.fused_count) << label << keep;
    EXPECT_TRUE(deferred.results == settled.results) << label << keep;
    if (same_rows) EXPECT_EQ(deferred.fused_rows, settled.fused_rows) << label << keep;
    EXPECT_TRUE(deferred.deferred_at.empty()) << label << keep;
    return settled.results;
  };
  for (const std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{30}, std::size_t{299},
                                 std::size_t{300}}) {
    check("current view ", keep, true);
  }
  {
    CandidatePool settled = pool;
    settled.settle();
    ASSERT_EQ(settled.results.size(), 300u);
    EXPECT_EQ(settled.results[41].rid, "m41");
    EXPECT_EQ(settled.results[41].namespace_, "ns2");
    EXPECT_EQ(settled.results[41].score, pool.deferred_at[1].score);
    EXPECT_TRUE(settled.results[41].reasons_pending);
  }
  // The cache changes after the fallback lane: the deferred results are
  // built from the rows found by rid, and one whose memory left is dropped.
  cache.remove("m41");
  const std::vector<RecallResult> all = check("stale view ", 300, false);
  EXPECT_TRUE(std::none_of(all.begin(), all.end(),
                           [](const RecallResult& r) { return r.rid == "m41"; }));
  // Dropped even when it is already ranked into the kept head.
  CandidatePool head = pool;
  const std::vector<bool> present = head.keep_in_order({41, 0, 42});
  EXPECT_EQ(present, (std::vector<bool>{false, true, true}));
  ASSERT_EQ(head.results.size(), 2u);
  EXPECT_EQ(head.results[0].rid, "m0");
  EXPECT_EQ(head.results[1].rid, "m42");
}

// The fallback lane's rows past its cut, held back out of the pool, fuse
// as if they were in it: the same head, carried rows and fused count while
// the view is current, and once the view changed (when they join the pool)
// or fusion reads the whole list.
TEST(RecallFusion, HeldBackFallbackRowsFuseAsTheWholeLane) {
  CycledStore store(600, 9);
  ScoringCache& cache = store.cache;
  const auto& view = store.view;
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> tenth(0, 9);
  // The vector lane's 40 results, then the fallback scan's rows in row
  // order, the vector lane's among them, with scores tied in many places.
  CandidatePool base;
  base.vector_lane_view = view;
  base.deferred = store.deferred();
  FallbackTail scan;
  scan.in_pool.assign(view->size(), false);
  for (int i = 0; i < 600; ++i) {
    const std::string rid = "m" + std::to_string(i);
    const std::uint32_t row = *view->row_of(rid);
    if (i % 15 == 0) {
      base.vector_hits.emplace(rid, 0);
      base.vector_hit_rows.push_back(row);
      base.vector_lane_rows.push_back(row);
      base.results.push_back(result(rid, 0.05 * tenth(rng)));
      scan.in_pool[row] = true;
    }
    const double similarity = 0.2 + 0.05 * tenth(rng);
    scan.admitted.emplace_back(row, similarity);
    scan.scores.push_back(store.score(rid, similarity));
  }
  std::sort(scan.admitted.begin(), scan.admitted.end());
  std::sort(base.vector_hit_rows.begin(), base.vector_hit_rows.end());
  base.vector_lane_count = base.results.size();
  base.fallback_lane_begin = base.results.size();
  auto servable = [&](std::uint32_t row) {
    return (view->flags[row] & ScoringColumns::kUnverifiedSynthesis) == 0;
  };
  // The whole lane in the pool, and the pool with the rows past a cut held
  // back, the cut leaving `needed` servable rows at or under it.
  auto pools = [&](std::size_t needed) {
    CandidatePool whole = base;
    CandidatePool cut = base;
    std::vector<std::uint64_t> servable_keys;
    for (std::size_t k = 0; k < scan.admitted.size(); ++k) {
      if (servable(scan.admitted[k].first)) servable_keys.push_back(rank_key(scan.scores[k]));
    }
    std::nth_element(servable_keys.begin(), servable_keys.begin() + (needed - 1),
                     servable_keys.end());
    auto tail = std::make_shared<FallbackTail>(scan);
    tail->cut_key = servable_keys[needed - 1];
    for (std::size_t k = 0; k < scan.admitted.size(); ++k) {
      const auto [row, similarity] = scan.admitted[k];
      if (scan.in_pool[row]) continue;
      const DeferredResult d{row, similarity, scan.scores[k]};
      whole.deferred_at.push_back(d);
      whole.fallback_lane_rows.push_back(row);
      if (rank_key(d.score) <= tail->cut_key) {
        cut.deferred_at.push_back(d);
        cut.fallback_lane_rows.push_back(row);
      } else if (servable(row)) {
        ++tail->servable;
      }
    }
    cut.fallback_tail = tail;
    EXPECT_LT(cut.size(), whole.size());
    return std::pair{whole, cut};
  };
  auto check = [&](const std::string& label, std::size_t keep) {
    auto [whole, cut] = pools(keep + base.results.size());
    fuse_pool(whole, cache, 10, std::nullopt, keep);
    fuse_pool(cut, cache, 10, std::nullopt, keep);
    EXPECT_EQ(cut.fused_count, whole.fused_count) << label << keep;
    EXPECT_TRUE(cut.results == whole.results) << label << keep;
    EXPECT_EQ(cut.fused_rows, whole.fused_rows) << label << keep;
    EXPECT_FALSE(cut.fallback_tail) << label << keep;
  };
  for (const std::size_t keep : {std::size_t{1}, std::size_t{10}, std::size_t{100}}) {
    check("current view ", keep);
  }
  {
    // Settling takes the held-back rows in: the same results.
    auto [whole, cut] = pools(100 + base.results.size());
    whole.settle();
    cut.settle();
    ASSERT_EQ(cut.results.size(), whole.results.size());
    EXPECT_TRUE(std::is_permutation(cut.results.begin(), cut.results.end(),
                                    whole.results.begin(), whole.results.end()));
  }
  // The view goes stale: one row leaves the cache, another stops being
  // servable; the held-back rows are judged by rid with the others.
  cache.remove("m599");
  ScoringRow now_unverified = store.rows.at("m598");
  now_unverified.synthesis_state = "pending";
  cache.insert("m598", now_unverified);
  for (const std::size_t keep : {std::size_t{10}, std::size_t{100}}) check("stale view ", keep);
}

TEST(RecallFusion, RepresentationIntent) {
  RepresentationIntent i = synthesis_representation_intent("who said we should list the steps");
  EXPECT_EQ(i.axis, "who_said");
  EXPECT_EQ(i.granularity, "atomic");
  i = synthesis_representation_intent("summarize the themes and list them");
  EXPECT_FALSE(i.granularity.has_value());
  EXPECT_FALSE(i.axis.has_value());
  i = synthesis_representation_intent("what did I contribute");
  EXPECT_FALSE(i.granularity.has_value());
  EXPECT_FALSE(i.axis.has_value());
  EXPECT_EQ(synthesis_representation_intent("Give me an overview of what I asked").axis, "asked");
  EXPECT_EQ(synthesis_representation_intent("Give me an overview").granularity, "rollup");
  EXPECT_EQ(synthesis_representation_intent("my contributions please").axis, "contributed");
}

TEST(RecallFusion, LaneQuotas) {
  auto graph_pool = [] {
    CandidatePool pool;
    for (int i = 0; i < 8; ++i) {
      pool.results.push_back(result("g" + std::to_string(i), 1.0 - i * 0.01, {"graph-connected"}));
    }
    pool.results.push_back(result("v", 0.5));
    pool.vector_hits.emplace("v", 0);
    return pool;
  };
  Tuning t;
  CandidatePool pool = graph_pool();
  apply_lane_quotas(pool, 10, t);  // every quota 1: nothing changes
  EXPECT_EQ(pool.results.size(), 9u);

  struct Case {
    double quota;
    std::size_t graph_kept;
  };
  for (const Case& c : {Case{0.5, 5}, Case{0.01, 1}, Case{0.0, 0}}) {
    t.quota_graph = c.quota;
    pool = graph_pool();
    apply_lane_quotas(pool, 10, t);
    ASSERT_EQ(pool.results.size(), c.graph_kept + 1) << c.quota;
    for (std::size_t i = 0; i < c.graph_kept; ++i) EXPECT_EQ(pool.results[i].rid, "g" + std::to_string(i));
    EXPECT_EQ(pool.results.back().rid, "v");
  }
}

}  // namespace
}  // namespace korvane
