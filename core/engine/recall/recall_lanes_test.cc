// The vector reads shared by the recall lanes: the per-query similarity must
// equal the shared cosine exactly, and vectors taken from the index must be
// the ones the store holds, with the store as the fallback.
#include "engine/recall/recall_lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "vector/kernels.h"
#include "vector/similarity.h"
#include "engine/engine.h"
#include "engine/write/record.h"
#include "engine/index/search_state.h"
#include "engine/recall/recall.h"
#include "engine/recall/recall_fusion.h"
#include "engine/recall/recall_scan.h"
#include "engine/recall/recall_workers.h"
#include "engine/recall/search_test_support.h"
#include "vector/delta_index.h"
#include "engine/index/scoring_columns.h"

namespace korvane {
namespace {

using testing_support::RandomVectorStoreTest;

using testing_support::gaussian_vector;

TEST(RecallLanesVectors, QuerySimilarityEqualsTheSharedCosineBitForBit) {
  std::mt19937_64 rng(7);
  const std::vector<float> query = gaussian_vector(rng, 384);
  const QuerySimilarity similarity_to(query);
  for (std::size_t n : {384u, 384u, 383u, 385u, 1u, 0u}) {
    const std::vector<float> v = gaussian_vector(rng, n);
    EXPECT_EQ(cosine_similarity(query, v), similarity_to(v)) << n;
  }
  EXPECT_EQ(0.0, similarity_to(std::vector<float>(384, 0.0f)));
  const std::vector<float> zero(16, 0.0f);
  EXPECT_EQ(0.0, QuerySimilarity(zero)(gaussian_vector(rng, 16)));
}

using LaneVectorsTest = RandomVectorStoreTest<8>;

TEST_F(LaneVectorsTest, IndexVectorsAreTheStoredOnesAndMissesComeFromTheStore) {
  std::mt19937_64 rng(11);
  std::vector<std::string> rids;
  for (int i = 0; i < 12; ++i) rids.push_back(record(rng));
  // Half of them folded into the cold index, the rest still in the delta.
  ASSERT_TRUE(db_->search_state()->delta->compact().ok());
  for (int i = 0; i < 12; ++i) rids.push_back(record(rng));
  // A row written behind the engine's back is not indexed: read from the store.
  ASSERT_TRUE(db_->conn()
                  ->exec("INSERT INTO memories (rid, text, embedding, created_at, updated_at, "
                         "last_access) VALUES ('behind', 't', zeroblob(32), 1, 1, 1), "
                         "('narrow', 't', x'0000803f0000803f', 1, 1, 1)")
                  .ok());
  rids.push_back("behind");
  rids.push_back("narrow");  // two floats: compared over the shorter width
  rids.push_back("absent");

  auto stored = db_->fetch_embeddings_by_rids(rids);
  ASSERT_TRUE(stored.ok());
  auto lane = fetch_lane_vectors(*db_, rids);
  ASSERT_TRUE(lane.ok()) << lane.error().message();
  for (std::size_t i = 0; i < rids.size(); ++i) {
    auto it = stored->find(rids[i]);
    std::optional<std::span<const float>> v = lane->at(i);
    ASSERT_EQ(it != stored->end(), v.has_value()) << rids[i];
    if (v) EXPECT_EQ(it->second, std::vector<float>(v->begin(), v->end())) << rids[i];
  }
  const std::optional<std::span<const float>> behind = lane->at(rids.size() - 3);
  ASSERT_TRUE(behind.has_value());
  EXPECT_EQ(std::vector<float>(kDim, 0.0f), std::vector<float>(behind->begin(), behind->end()));

  // The batched similarities equal the shared cosine for every width.
  const std::vector<float> query = gaussian_vector(rng, kDim);
  const std::vector<std::optional<double>> sims = QuerySimilarity(query).of_all(*lane);
  ASSERT_EQ(rids.size(), sims.size());
  for (std::size_t i = 0; i < rids.size(); ++i) {
    auto it = stored->find(rids[i]);
    ASSERT_EQ(it != stored->end(), sims[i].has_value()) << rids[i];
    if (sims[i]) EXPECT_EQ(cosine_similarity(query, it->second), *sims[i]) << rids[i];
  }
}

// Vectors read by the slots of carried rows are the ones the rids give,
// whether or not the slots are computed yet, for rows without a carried row,
// and once the delta holds a newer vector or hides one.
TEST_F(LaneVectorsTest, CarriedRowsReadTheVectorsTheRidsGive) {
  std::mt19937_64 rng(5);
  std::vector<std::string> rids;
  for (int i = 0; i < 10; ++i) rids.push_back(record(rng));
  ASSERT_TRUE(db_->search_state()->delta->compact().ok());
  ASSERT_EQ(0u, db_->search_state()->delta->delta_len());
  const auto view = db_->scoring_cache().read_with_columns(
      [](const ScoringMap&, const std::shared_ptr<const ScoringColumns>& c) { return c; });
  CarriedRows carried{view, {}};
  for (const std::string& rid : rids) carried.rows.push_back(*view->row_of(rid));
  rids.push_back("absent");
  carried.rows.push_back(kNoCarriedRow);
  carried.rows[3] = kNoCarriedRow;  // a result no lane carried

  auto expect_same = [&](const char* when) {
    auto by_rid = fetch_lane_vectors(*db_, rids);
    auto by_row = fetch_lane_vectors(*db_, rids, &carried);
    ASSERT_TRUE(by_rid.ok() && by_row.ok()) << when;
    for (std::size_t i = 0; i < rids.size(); ++i) {
      ASSERT_EQ(by_rid->at(i).has_value(), by_row->at(i).has_value()) << when << " " << rids[i];
      if (!by_rid->at(i)) continue;
      EXPECT_EQ(std::vector<float>(by_rid->at(i)->begin(), by_rid->at(i)->end()),
                std::vector<float>(by_row->at(i)->begin(), by_row->at(i)->end()))
          << when << " " << rids[i];
      // A norm is given only as the index keeps it: the vector's own.
      if (by_row->norm_at(i) >= 0.0) EXPECT_EQ(vector_norm(*by_row->at(i)), by_row->norm_at(i));
    }
  };
  expect_same("slots not computed");
  const std::shared_ptr<const HnswIndex> cold = db_->search_state()->delta->overlay().cold;
  ASSERT_EQ(nullptr, view->slots_made_in(cold));
  ASSERT_NE(nullptr, view->slots_in(cold));
  ASSERT_NE(nullptr, view->slots_made_in(cold));
  expect_same("slots computed");
  {
    auto by_row = fetch_lane_vectors(*db_, rids, &carried);
    ASSERT_TRUE(by_row.ok());
    EXPECT_GE(by_row->norm_at(0), 0.0);  // read by slot
    EXPECT_LT(by_row->norm_at(3), 0.0);  // no carried row
  }
  ASSERT_TRUE(db_->search_state()->delta->append_inner(rids[0], gaussian_vector(rng, kDim), 1u << 30, true).ok());
  db_->search_state()->delta->tombstone(rids[1], (1u << 30) + 1);
  expect_same("delta overrides");
}


// The fallback scan run before the pool exists (beside the index search)
// must hand the lane exactly the results its own scan gives: the pool's
// rows left out, the rest in row order, with the same similarities; and a
// scan of a view the cache has since replaced must not be used. Without a
// usable early scan, the lane runs that scan itself when it may leave its
// rows unbuilt, and otherwise (a later lane reads the pool) filters out the
// pool's rows first and builds every row it admits: the reference here.
using EarlyFallbackTest = RandomVectorStoreTest<8>;

TEST_F(EarlyFallbackTest, EarlyScanGivesTheLaneTheResultsOfItsOwnScan) {
  std::mt19937_64 rng(23);
  std::vector<std::string> rids;
  auto write = [&](double importance) {
    RecordRequest req;
    req.text = "memory";
    req.embedding = gaussian_vector(rng, kDim);
    req.importance = importance;
    auto rid = db_->record(req);
    ASSERT_TRUE(rid.ok()) << rid.error().message();
    rids.push_back(*rid);
  };
  for (int i = 0; i < 120; ++i) write(i % 5 == 0 ? 0.3 : 0.9);
  ASSERT_TRUE(db_->search_state()->delta->compact().ok());
  for (int i = 0; i < 40; ++i) write(0.9);  // still in the delta

  const std::vector<float> query = gaussian_vector(rng, kDim);
  RecallArgs args;
  args.query_embedding = query;
  const RecallFilters filters = RecallFilters::from_args(args, nullptr);
  const LearnedWeights weights;
  const PreparedQuery prepared(query, std::nullopt);
  const LaneContext plain{*db_, args, query, filters, weights, 1.0e9, 0.0, prepared};
  auto pool_of_first = [&](std::size_t count) {
    CandidatePool pool;
    for (std::size_t i = 0; i < count; ++i) {
      RecallResult r;
      r.rid = rids[i * 3];
      pool.results.push_back(r);
    }
    return pool;
  };
  // How many results the last lane left where the early scan scored them.
  std::size_t deferred = 0;
  // With `later_lane`, the recall has a query text, whose lanes would read
  // the pool after this one.
  RecallArgs text_args = args;
  text_args.query_text = "memory";
  auto lane_with = [&](EarlyFallbackScan* early, bool later_lane = false) {
    const LaneContext ctx{*db_,    later_lane ? text_args : args, query, filters, weights, 1.0e9,
                          0.0,     prepared,                      early};
    CandidatePool pool = pool_of_first(30);
    EXPECT_TRUE(run_importance_fallback_lane(ctx, pool).ok());
    deferred = pool.deferred_at.size();
    pool.settle();
    return pool.results;
  };

  // Rows the lane would admit, whose flags now refuse them: three the cold
  // index holds and three in the delta, each kind both consolidated and
  // superseded.
  {
    const std::vector<RecallResult> before = lane_with(nullptr, true);
    std::vector<std::string> cold, newer;
    for (std::size_t i = 30; i < before.size(); ++i) {
      const auto at = std::find(rids.begin(), rids.end(), before[i].rid) - rids.begin();
      (at < 120 ? cold : newer).push_back(before[i].rid);
    }
    ASSERT_GE(cold.size(), 3u);
    ASSERT_GE(newer.size(), 3u);
    for (const std::string* rid : {&cold[0], &cold[1], &newer[0]}) {
      db_->scoring_cache().mark_consolidated(*rid, 1.0);
    }
    db_->scoring_cache().supersede_syntheses({cold[2], newer[1], newer[2]});
    EXPECT_EQ(before.size() - 6, lane_with(nullptr, true).size());
  }

  EarlyFallbackScan early;
  early.take_view(plain);  // a store this small would not pay: run it anyway
  early.run(plain);
  ASSERT_TRUE(early.done);
  ASSERT_EQ(early.scores.size(), early.admitted.size());
  const std::vector<RecallResult> own = lane_with(nullptr, true);
  ASSERT_GT(own.size(), 40u);  // the lane admitted rows beyond the pool
  EXPECT_EQ(deferred, 0u);
  EXPECT_EQ(own, lane_with(nullptr));  // its own scan, rows left unbuilt
  EXPECT_EQ(deferred, own.size() - 30);
  EXPECT_EQ(own, lane_with(&early));
  EXPECT_EQ(deferred, own.size() - 30);
  // Rows of the pool were in the early scan and are left out of the lane.
  EXPECT_GT(early.admitted.size(), own.size() - 30);

  // Split into shares, with and without the first pass, run out of order
  // on this thread or side by side on workers: the same rows, the same
  // similarities, the same lane.
  RecallWorkers workers(3);
  for (const std::size_t compact_work : {std::size_t{0}, std::size_t{1}}) {
    for (const bool on_workers : {false, true}) {
      EarlyFallbackScan split;
      split.parallel_work = kDim * 16;
      split.compact_work = compact_work;
      split.take_view(plain);
      const std::size_t shares = split.prepare(plain);
      ASSERT_GT(shares, 2u);
      if (on_workers) {
        auto task = [&](std::size_t t) { split.run_share(t); };
        ASSERT_TRUE(workers.run(shares, task));
      } else {
        for (std::size_t t = shares; t-- > 0;) split.run_share(t);
      }
      split.finish();
      ASSERT_TRUE(split.done);
      EXPECT_EQ(split.admitted, early.admitted) << compact_work << on_workers;
      ASSERT_EQ(split.admitted.size(), split.scores.size());
      // Ranked beside the search and built only when settled (no later lane
      // reads this pool), or built by the lane for a later one.
      EXPECT_EQ(own, lane_with(&split));
      EXPECT_EQ(deferred, own.size() - 30);
      EXPECT_EQ(own, lane_with(&split, true));
      EXPECT_EQ(deferred, 0u);
    }
  }

  // A write replaces the cache's view: the early scan no longer applies and
  // the lane scans again, which finds the new memory too.
  write(0.9);
  const std::vector<RecallResult> after = lane_with(nullptr, true);
  EXPECT_EQ(after, lane_with(&early));
  EarlyFallbackScan unusable;  // never ran
  EXPECT_EQ(after, lane_with(&unusable));
  // A write between the scan's start and its scoring: the lane (seeing the
  // new view) scans again.
  EarlyFallbackScan raced;
  raced.parallel_work = kDim * 16;
  raced.take_view(plain);
  const std::size_t shares = raced.prepare(plain);
  ASSERT_GT(shares, 1u);
  write(0.9);
  for (std::size_t t = 0; t < shares; ++t) raced.run_share(t);
  raced.finish();
  EXPECT_TRUE(raced.done);
  const std::vector<RecallResult> with_raced = lane_with(&raced);
  EXPECT_GT(deferred, 0u);  // from the lane's own scan of the new view
  EXPECT_EQ(lane_with(nullptr, true), with_raced);
}

// The vector and fallback lanes of a recall without later lanes leave their
// results unbuilt; built when settled, they are exactly the results the two
// lanes build when a later lane (here: a query text) will read the pool.
TEST_F(EarlyFallbackTest, UnbuiltLaneResultsSettleToTheBuiltOnes) {
  std::mt19937_64 rng(31);
  for (int i = 0; i < 160; ++i) {
    RecordRequest req;
    req.text = "memory";
    req.embedding = gaussian_vector(rng, kDim);
    req.importance = i % 4 == 0 ? 0.3 : 0.9;
    req.valence = i % 3 == 0 ? -0.6 : 0.2;
    req.certainty = i % 5 == 0 ? 0.4 : 0.9;
    if (i % 7 == 0) req.emotional_state = "calm";
    ASSERT_TRUE(db_->record(req).ok());
  }
  ASSERT_TRUE(db_->search_state()->delta->compact().ok());
  const std::vector<float> query = gaussian_vector(rng, kDim);
  auto hits = db_->search_state()->delta->search_with_windows(query, 40);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 40u);

  RecallArgs args;
  args.query_embedding = query;
  args.certainty_min = 0.5;  // some hits are filtered out
  RecallArgs text_args = args;
  text_args.query_text = "memory";
  const RecallFilters filters = RecallFilters::from_args(args, nullptr);
  const LearnedWeights weights;
  const PreparedQuery prepared(query, std::nullopt);
  auto lanes = [&](const RecallArgs& a) {
    EarlyFallbackScan early;
    early.parallel_work = kDim * 16;  // split, as a large store's is
    const LaneContext ctx{*db_, a, query, filters, weights, 1.0e9, 0.0, prepared, &early};
    early.take_view(ctx);
    early.run(ctx);
    CandidatePool pool;
    run_vector_lane(ctx, *hits, pool);
    EXPECT_TRUE(run_importance_fallback_lane(ctx, pool).ok());
    return pool;
  };
  CandidatePool unbuilt = lanes(args);
  CandidatePool built = lanes(text_args);
  EXPECT_TRUE(built.deferred_at.empty());
  ASSERT_EQ(unbuilt.results.size(), 0u);
  ASSERT_EQ(unbuilt.size(), built.size());
  ASSERT_GT(built.size(), built.vector_lane_count);  // the fallback lane added rows
  ASSERT_LT(built.vector_lane_count, hits->size());  // the filter left hits out
  EXPECT_EQ(unbuilt.vector_lane_count, built.vector_lane_count);
  EXPECT_EQ(unbuilt.vector_lane_rows, built.vector_lane_rows);
  EXPECT_EQ(unbuilt.fallback_lane_rows, built.fallback_lane_rows);
  EXPECT_EQ(unbuilt.fallback_lane_begin, built.fallback_lane_begin);
  for (std::size_t i = 0; i < built.size(); ++i) {
    EXPECT_EQ(unbuilt.rid_of(i), built.rid_of(i)) << i;
    EXPECT_EQ(unbuilt.score_of(i), built.score_of(i)) << i;
  }
  unbuilt.settle();
  EXPECT_TRUE(unbuilt.results == built.results);
}

// Where fusion keeps only a head, the fallback lane holds back the rows of
// the scan past a cut; fused, the pool gives the head, carried rows and
// count the whole lane gives. The rows nearest the query were written
// last, so the last shares of the scan hold the head and the cut lies past
// their first candidates.
TEST_F(EarlyFallbackTest, HeldBackRowsFuseAsTheWholeLane) {
  std::mt19937_64 rng(47);
  const std::vector<float> query = gaussian_vector(rng, kDim);
  for (int i = 0; i < 600; ++i) {
    RecordRequest req;
    req.text = "memory";
    std::vector<float> v = gaussian_vector(rng, kDim);
    // Closer to the query the later it is written, in steps that tie.
    const float pull = static_cast<float>(i / 40) * 0.4f;
    for (std::size_t d = 0; d < kDim; ++d) v[d] += pull * query[d];
    req.embedding = v;
    req.importance = 0.9;
    req.created_at = 4.0e9;
    ASSERT_TRUE(db_->record(req).ok());
    if (i % 200 == 199) ASSERT_TRUE(db_->search_state()->delta->compact().ok());
  }
  // The vector lane's hits are another vector's, so that the pool holds
  // rows the fallback lane admits but ranks past its cut.
  std::vector<float> other = gaussian_vector(rng, kDim);
  for (std::size_t d = 0; d < kDim; ++d) other[d] += 0.5f * query[d];
  auto hits = db_->search_state()->delta->search_with_windows(other, 40);
  ASSERT_TRUE(hits.ok());

  RecallArgs args;
  args.query_embedding = query;
  const RecallFilters filters = RecallFilters::from_args(args, nullptr);
  const LearnedWeights weights;
  const PreparedQuery prepared(query, std::nullopt);
  auto fused = [&](std::size_t head, std::size_t keep) {
    EarlyFallbackScan early;
    early.parallel_work = kDim * 16;  // many shares, as a large store's scan has
    const LaneContext ctx{*db_, args, query, filters, weights, 1.0e9, 0.0, prepared, &early,
                          head, hits->size()};
    early.take_view(ctx);
    early.run(ctx);
    CandidatePool pool;
    run_vector_lane(ctx, *hits, pool);
    EXPECT_TRUE(run_importance_fallback_lane(ctx, pool).ok());
    const std::size_t size = pool.size();
    const bool held_back = pool.fallback_tail != nullptr;
    fuse_pool(pool, db_->scoring_cache(), 10, std::nullopt, keep);
    return std::tuple{std::move(pool), size, held_back};
  };
  for (const std::size_t keep : {std::size_t{1}, std::size_t{10}, std::size_t{40}}) {
    auto [whole, whole_size, whole_held] = fused(0, keep);
    auto [cut, cut_size, cut_held] = fused(keep, keep);
    EXPECT_FALSE(whole_held);
    EXPECT_TRUE(cut_held) << keep;
    EXPECT_LT(cut_size, whole_size / 2) << keep;
    EXPECT_EQ(cut.fused_count, whole.fused_count) << keep;
    EXPECT_TRUE(cut.results == whole.results) << keep;
    EXPECT_EQ(cut.fused_rows, whole.fused_rows) << keep;
  }
}

// A store whose fallback scan is worth the recall workers: the scan's
// shares run beside the index search, and the vector lane runs as soon as
// the search ends, while the last shares finish. Without the workers the
// same recalls run everything on the calling thread, one lane after
// another. The answers are the same.
using RecallBesideTheScanTest = RandomVectorStoreTest<1024>;

TEST_F(RecallBesideTheScanTest, AnswersAreTheSameWithAndWithoutTheWorkers) {
  std::mt19937_64 rng(31);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 200; ++i) {
      RecordRequest req;
      req.text = "memory";
      req.embedding = gaussian_vector(rng, kDim);
      req.created_at = 4.0e9;  // after any run: no age, so no clock in the scores
      ASSERT_TRUE(db_->record(req).ok());
    }
    ASSERT_TRUE(db_->search_state()->delta->compact().ok());
  }
  const auto columns = db_->scoring_cache().read_with_columns(
      [](const ScoringMap&, const std::shared_ptr<const ScoringColumns>& c) { return c; });
  ASSERT_TRUE(scan_worth_a_worker(columns->size(), kDim));
  std::vector<std::vector<float>> queries;
  for (int q = 0; q < 6; ++q) queries.push_back(gaussian_vector(rng, kDim));
  std::vector<RecallArgs> asked;
  for (int q = 0; q < 6; ++q) {
    RecallArgs args;
    args.query_embedding = queries[q];
    args.top_k = q % 2 == 0 ? 10 : 3;
    args.skip_reinforce = true;
    asked.push_back(args);
  }
  std::vector<std::vector<RecallResult>> beside;
  for (const RecallArgs& args : asked) {
    auto got = db_->recall(args);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_FALSE(got->empty());
    beside.push_back(*got);
  }
  db_->recall_workers().stop();
  for (std::size_t q = 0; q < asked.size(); ++q) {
    auto got = db_->recall(asked[q]);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // The same memories in the same order for the same reasons. The scores
    // move with the clock between the two passes, by parts in a billion.
    ASSERT_EQ(got->size(), beside[q].size()) << q;
    for (std::size_t i = 0; i < got->size(); ++i) {
      const RecallResult& now = (*got)[i];
      const RecallResult& then = beside[q][i];
      EXPECT_EQ(now.rid, then.rid) << q << " " << i;
      EXPECT_EQ(now.why_retrieved, then.why_retrieved) << q << " " << i;
      EXPECT_NEAR(now.score, then.score, 1e-6 * std::fabs(then.score)) << q << " " << i;
    }
  }
}

}  // namespace
}  // namespace korvane
