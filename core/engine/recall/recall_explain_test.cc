/*
 * Tests of the explain report, run on pools built by hand, with no engine or store behind them.
 * Each test fills a CandidatePool as fusion would leave it, sets the ExplainInputs it needs, and
 * compares the built report with literal values, so the status words, reasons and texts callers
 * see are pinned here. The short-circuit test alone needs no pool. Two tests go a step past
 * building, one marking the returned rows and one reading the JSON form.
 */
#include "engine/recall/recall_explain.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/recall/recall_fusion.h"

namespace korvane {
namespace {

// Score and similarity are given apart because the ranks after and before fusion come from
// different numbers: the pool's order and the similarity.
RecallResult result(std::string rid, double score, double similarity,
                    std::vector<std::string> why = {}) {
  RecallResult r;
  r.rid = std::move(rid);
  r.score = score;
  r.scores.similarity = similarity;
  r.why_retrieved = std::move(why);
  return r;
}

CandidateSizing sizing() { return compute_candidate_sizing(10, 150, false); }

// Keeps a pointer to `admitted`, so the caller's object must outlive the inputs. Each test
// therefore holds it in a named local.
ExplainInputs inputs(const LaneAdmissions& admitted) {
  ExplainInputs in;
  in.sizing = sizing();
  in.admitted = &admitted;
  return in;
}

std::vector<std::string> lanes_of(const RecallExplain& report, std::string_view rid) {
  for (const ExplainPoolRow& row : report.pool) {
    if (row.rid == rid) return row.lanes_admitted;
  }
  // Records the failure and goes on with an empty list, so a missing row is not mistaken for a row
  // that no lane admitted.
  ADD_FAILURE() << "no pool row " << rid;
  return {};
}

TEST(RecallExplainTest, PoolRowsCarryLanesRanksAndLexicalStrength) {
  CandidatePool pool;
  // Fused order: b, a, c, d (post-fusion ranks 0..3).
  pool.results = {
      result("b", 0.9, 0.4, {std::string(kReasonKeywordMatch), std::string(kReasonKeywordReserved)}),
      result("a", 0.8, 0.7),
      result("c", 0.5, 0.7, {"claims_match: x", "graph-connected via y"}),
      result("d", 0.1, std::numeric_limits<double>::quiet_NaN(), {"lexical_rescue"}),
  };
  pool.vector_hits = {{"a", 0}, {"c", 0}};
  // Only b is in the pool; x, y and z are full-text hits without a row. They still count, both in
  // the fts lane's 4 candidates and in the near-best fraction.
  pool.lexical_strengths = {{"b", 1.0}, {"x", 0.95}, {"y", 0.5}, {"z", 0.2}};
  pool.pack_rids = {"d"};
  // The pack result carries its provenance as well as its rid in `pack_rids`, since a pack may
  // hold a row under the rid of a host memory.
  pool.results[3].pack = PackProvenance{"p@1", "p", "1", "unsigned", std::nullopt};
  pool.vector_lane_count = 2;
  LaneAdmissions admitted;
  admitted.importance_fallback = {"b"};
  ExplainInputs in = inputs(admitted);
  in.fulltext_ran = true;
  in.has_query_text = true;
  in.expand_entities = true;

  const RecallExplain report = build_explain(pool, in);
  // Fatal on a mismatch, because the checks below index rows 0 to 3 directly.
  ASSERT_EQ(report.pool.size(), 4u);
  // The keyword-match reason yields fts and the reserved reason yields keyword_reserve, while
  // importance_fallback comes only from the admission record. The expected order is fixed too, as
  // vectors compare element by element.
  EXPECT_EQ(lanes_of(report, "b"),
            (std::vector<std::string>{"fts", "keyword_reserve", "importance_fallback"}));
  EXPECT_EQ(lanes_of(report, "a"), (std::vector<std::string>{"vector"}));
  EXPECT_EQ(lanes_of(report, "c"), (std::vector<std::string>{"vector", "claims", "graph"}));
  EXPECT_EQ(lanes_of(report, "d"), (std::vector<std::string>{"lexical_rescue", "pack"}));
  // Pre-fusion: similarity descending (ties by rid), NaN above every number.
  EXPECT_EQ(report.pool[0].rank_pre_fusion, 3u);  // b, 0.4
  EXPECT_EQ(report.pool[1].rank_pre_fusion, 1u);  // a, 0.7
  EXPECT_EQ(report.pool[2].rank_pre_fusion, 2u);  // c, 0.7
  EXPECT_EQ(report.pool[3].rank_pre_fusion, 0u);  // d, NaN
  for (std::size_t i = 0; i < report.pool.size(); ++i) {
    EXPECT_EQ(report.pool[i].rank_post_fusion, i);
    EXPECT_FALSE(report.pool[i].selected);
  }
  EXPECT_EQ(report.pool[0].lex, 1.0);
  EXPECT_EQ(report.pool[1].lex, std::nullopt);
  ASSERT_TRUE(report.bm25_near_best_fraction.has_value());
  // Strengths 1.0 and 0.95 reach the 0.9 bound, 0.5 and 0.2 do not: 2 of 4 hits give 0.5.
  EXPECT_DOUBLE_EQ(*report.bm25_near_best_fraction, 0.5);

  EXPECT_EQ(report.lanes.at("vector"), (ExplainLaneReport{"ran", 2, std::nullopt}));
  EXPECT_EQ(report.lanes.at("fts"), (ExplainLaneReport{"ran", 4, std::nullopt}));
  EXPECT_EQ(report.lanes.at("claims"), (ExplainLaneReport{"ran", 1, std::nullopt}));
  EXPECT_EQ(report.lanes.at("graph"), (ExplainLaneReport{"ran", 1, std::nullopt}));
  EXPECT_EQ(report.lanes.at("importance_fallback"), (ExplainLaneReport{"ran", 1, std::nullopt}));
  EXPECT_EQ(report.lanes.at("pack"), (ExplainLaneReport{"ran", 1, std::nullopt}));
}

TEST(RecallExplainTest, LanesThatCouldNotRunSayWhy) {
  CandidatePool pool;
  pool.results = {result("a", 0.5, 0.5)};
  pool.vector_hits = {{"a", 0}};
  pool.vector_lane_count = 0;  // the only hit was filtered out of the vector lane
  LaneAdmissions admitted;
  const RecallExplain report = build_explain(pool, inputs(admitted));

  // Eight lane names exist, but the event-time lane is left out altogether when the recall has no
  // event-time bound, rather than reported as never run.
  EXPECT_EQ(report.lanes.size(), 7u);
  EXPECT_FALSE(report.lanes.contains("event_time_universe"));
  // A lane can have run with 0 candidates: the search did hit a, though nothing stayed in the
  // lane. This differs from ran_empty, expected below for lanes that found nothing.
  EXPECT_EQ(report.lanes.at("vector"), (ExplainLaneReport{"ran", 0, std::nullopt}));
  EXPECT_EQ(report.lanes.at("fts"), (ExplainLaneReport{"never_ran", 0, "no query_text"}));
  EXPECT_EQ(report.lanes.at("claims"), (ExplainLaneReport{"never_ran", 0, "no query_text"}));
  EXPECT_EQ(report.lanes.at("graph"),
            (ExplainLaneReport{"never_ran", 0, "expand_entities=false"}));
  EXPECT_EQ(report.lanes.at("valence_scan"),
            (ExplainLaneReport{"never_ran", 0,
                               "query_sentiment 0.00 inside neutral band (|s| <= 0.5)"}));
  EXPECT_EQ(report.lanes.at("importance_fallback"),
            (ExplainLaneReport{"ran_empty", 0, std::nullopt}));
  EXPECT_EQ(report.lanes.at("pack"), (ExplainLaneReport{"ran_empty", 0, std::nullopt}));
  EXPECT_EQ(report.bm25_near_best_fraction, std::nullopt);
}

TEST(RecallExplainTest, QueryTextWithoutKeywordsAndEventWindow) {
  CandidatePool pool;
  pool.results = {result("a", 0.5, 0.5, {"event_time_window"})};
  LaneAdmissions admitted;
  admitted.event_time = {"a"};
  admitted.valence = {};
  RidSet universe = {"a", "b", "c"};
  ExplainInputs in = inputs(admitted);
  in.has_query_text = true;
  // Lies outside the neutral band of 0.5 either way, so the valence scan counts as run; with no
  // rid admitted it must report ran_empty.
  in.query_sentiment = -1.0;
  in.expand_entities = true;
  in.event_universe = &universe;
  const RecallExplain report = build_explain(pool, in);

  // A query text alone does not make the lane run: `fulltext_ran` is still false, so the reason
  // differs from the one for a missing text.
  EXPECT_EQ(report.lanes.at("fts"),
            (ExplainLaneReport{"never_ran", 0, "no extractable keywords (or FTS unavailable)"}));
  EXPECT_EQ(report.lanes.at("claims"), (ExplainLaneReport{"ran_empty", 0, std::nullopt}));
  EXPECT_EQ(report.lanes.at("graph"), (ExplainLaneReport{"ran_empty", 0, std::nullopt}));
  EXPECT_EQ(report.lanes.at("valence_scan"), (ExplainLaneReport{"ran_empty", 0, std::nullopt}));
  // The count is the one rid the lane admitted, while the reason gives the size of the whole
  // universe, 3. A lane that ran may thus carry a reason too.
  EXPECT_EQ(report.lanes.at("event_time_universe"),
            (ExplainLaneReport{"ran", 1, "eligible_universe=3"}));
  EXPECT_EQ(lanes_of(report, "a"), (std::vector<std::string>{"event_time_universe"}));
  EXPECT_EQ(report.query_sentiment, -1.0);
}

TEST(RecallExplainTest, ScoresAreQuantizedToMillionths) {
  CandidatePool pool;
  // In millionths these are 123456.49 and 123456.5. The first rounds down; the second is a half
  // and goes away from zero to 123457, where rounding halves to even would give 123456.
  pool.results = {result("a", 0.12345649, 0.1), result("b", 0.1234565, 0.1)};
  LaneAdmissions admitted;
  const RecallExplain report = build_explain(pool, inputs(admitted));
  EXPECT_DOUBLE_EQ(report.pool[0].score_q, 0.123456);
  EXPECT_DOUBLE_EQ(report.pool[1].score_q, 0.123457);
}

TEST(RecallExplainTest, SelectedMarksExactlyTheReturnedRids) {
  CandidatePool pool;
  pool.results = {result("a", 0.9, 0.9), result("b", 0.8, 0.8), result("c", 0.7, 0.7)};
  LaneAdmissions admitted;
  RecallExplain report = build_explain(pool, inputs(admitted));
  // The returned list is in another order than the pool and skips b, so marking by position or by
  // count would fail here.
  mark_selected(report, {result("c", 0.7, 0.7), result("a", 0.9, 0.9)});
  EXPECT_TRUE(report.pool[0].selected);
  EXPECT_FALSE(report.pool[1].selected);
  EXPECT_TRUE(report.pool[2].selected);
}

TEST(RecallExplainTest, ShortCircuitReportHasOnlyAnEmptyVectorLane) {
  const RecallExplain report = short_circuit_explain(compute_candidate_sizing(10, 0, false));
  EXPECT_EQ(report.comparator, "rank_cmp: score quantized at 1e-6 desc, rid asc");
  EXPECT_EQ(report.score_algebra, "empty index short-circuit \u2014 no scoring ran");
  EXPECT_EQ(report.query_sentiment, 0.0);
  EXPECT_EQ(report.bm25_near_best_fraction, std::nullopt);
  EXPECT_TRUE(report.pool.empty());
  // The other lanes must be absent, not listed as never run. Fatal, so a wrong set of lanes ends
  // the test before the lookup.
  ASSERT_EQ(report.lanes.size(), 1u);
  EXPECT_EQ(report.lanes.at("vector"), (ExplainLaneReport{"ran_empty", 0, std::nullopt}));
  EXPECT_EQ(report.retrieval_limits.requested_top_k, 10u);
  EXPECT_EQ(report.retrieval_limits.candidate_cap, 10000u);
}

TEST(RecallExplainTest, FullReportTextsAreFixed) {
  CandidatePool pool;
  LaneAdmissions admitted;
  const RecallExplain report = build_explain(pool, inputs(admitted));
  EXPECT_EQ(report.comparator,
            "rank_cmp: score quantized at 1e-6 desc, rid asc (every recall-path selection)");
  // Counts bytes, not characters. An edit that changes the length of the text must change this
  // number as well.
  EXPECT_EQ(report.score_algebra.size(), 480u);
  EXPECT_TRUE(report.score_algebra.starts_with("score = w_sim*similarity*freshness_mult"));
  EXPECT_EQ(report.retrieval_limits, RetrievalLimits::from_sizing(sizing()));
}

TEST(RecallExplainTest, JsonHasSortedKeysAndNullsForAbsentOrNonFinite) {
  CandidatePool pool;
  // An infinite score stays infinite when rounded to millionths, so it reaches the JSON step as a
  // non-finite value.
  pool.results = {result("a", std::numeric_limits<double>::infinity(), 0.5)};
  LaneAdmissions admitted;
  const nlohmann::json j = explain_to_json(build_explain(pool, inputs(admitted)));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bm25_near_best_fraction", "comparator", "lanes",
                                            "pool", "query_sentiment", "retrieval_limits",
                                            "score_algebra"}));
  EXPECT_TRUE(j["bm25_near_best_fraction"].is_null());
  // The library writes an infinite float as null only when it dumps text. This checks the value in
  // the object itself, so the conversion must have set null already.
  EXPECT_TRUE(j["pool"][0]["score_q"].is_null());
  EXPECT_TRUE(j["pool"][0]["lex"].is_null());
  EXPECT_EQ(j["pool"][0]["rank_post_fusion"], 0);
  EXPECT_TRUE(j["lanes"]["vector"]["reason"].is_null());
  EXPECT_EQ(j["lanes"]["graph"]["reason"], "expand_entities=false");
  // One key for each field of RetrievalLimits; a new field there changes this count.
  EXPECT_EQ(j["retrieval_limits"].size(), 7u);
}

}  // namespace
}  // namespace korvane
