#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "vector/hnsw.h"
#include "vector/hnsw_testing.h"
#include "vector/search_workers.h"

namespace korvane {
namespace {

// A batch as folds make them and worse: new ids, re-inserts of existing
// ids (their slot relinked), removals whose slots the next new ids reuse,
// vectors replaced in place, and the same id twice.
struct Batch {
  std::vector<std::string> ids;
  std::vector<Vec> vectors;
  std::vector<HnswIndex::Change> changes;

  Batch(Points& points, std::size_t& next_id, std::size_t ops) {
    ids.reserve(ops);
    vectors.reserve(ops);
    std::vector<std::pair<bool, bool>> kinds;  // (remove_first, remove_only)
    for (std::size_t op = 0; op < ops; ++op) {
      const std::uint64_t r = points.rng();
      const std::size_t old = r % next_id;
      switch (r % 8) {
        case 0:  // removed
          ids.push_back(id_of(old));
          kinds.push_back({true, true});
          break;
        case 1:  // re-inserted with a new vector
        case 2:
          ids.push_back(id_of(old));
          kinds.push_back({true, false});
          break;
        case 3:  // replaced in place, or brought back if removed
          ids.push_back(id_of(old));
          kinds.push_back({false, false});
          break;
        case 4:  // the last id again
          ids.push_back(ids.empty() ? id_of(old) : ids.back());
          kinds.push_back({true, false});
          break;
        default:
          ids.push_back(id_of(next_id++));
          kinds.push_back({true, false});
          break;
      }
      vectors.push_back(points.draw());
    }
    for (std::size_t i = 0; i < ops; ++i) {
      changes.push_back({ids[i], vectors[i], kinds[i].first, kinds[i].second});
    }
  }
};

HnswIndex built(Points& points, std::size_t n) {
  HnswIndex index(points.dim);
  for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(index.insert(id_of(i), points.draw()).ok());
  return index;
}

// Searches run ahead on other threads are used only when nothing they read
// has changed: the graph must be the one the single calls build, over
// several folds (with the repair between them, as the compactor runs it)
// and for every number of helpers.
// The reference a batch must equal: its changes as single calls, in order.
void apply_one_by_one(HnswIndex& index, std::span<const HnswIndex::Change> changes) {
  for (const HnswIndex::Change& c : changes) {
    if (c.remove_first) index.remove(c.id);
    if (!c.remove_only) ASSERT_TRUE(index.insert(c.id, c.vector).ok());
  }
}

TEST(HnswBatchTest, ParallelFoldsBuildTheSequentialGraph) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    for (std::size_t helpers : {1u, 3u, 6u}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " helpers " << helpers);
      Points points(seed, 12, 5);
      HnswIndex sequential = built(points, 1500);
      sequential.ensure_all_reachable();
      HnswIndex parallel = sequential;
      SearchWorkers workers(helpers);
      std::size_t next_id = 1500;
      HnswIndex::BatchStats stats;
      for (int fold = 0; fold < 4; ++fold) {
        Batch batch(points, next_id, 150);
        ASSERT_TRUE(sequential.apply_changes(batch.changes, nullptr).ok());
        ASSERT_TRUE(parallel.apply_changes(batch.changes, &workers, &stats).ok());
        expect_same_graph(sequential, parallel);
        ASSERT_EQ(sequential.ensure_all_reachable(), parallel.ensure_all_reachable());
        expect_same_graph(sequential, parallel);
      }
      // The machinery ran, and some searches run ahead were used.
      EXPECT_GT(stats.searched_ahead, 400u);
      EXPECT_GT(stats.used, 0u);
      EXPECT_LE(stats.used, stats.searched_ahead);
    }
  }
}

// A batch that grows a small index many times over: the entry point and the
// top level change inside windows, and every search run ahead of such a
// change must be thrown away.
TEST(HnswBatchTest, BatchThatRaisesTheTopLevelBuildsTheSequentialGraph) {
  for (std::uint64_t seed : {4u, 5u}) {
    SCOPED_TRACE(seed);
    Points points(seed, 8, 3);
    HnswIndex sequential = built(points, 3);
    HnswIndex parallel = sequential;
    std::size_t next_id = 3;
    Batch batch(points, next_id, 3000);
    SearchWorkers workers(3);
    ASSERT_TRUE(sequential.apply_changes(batch.changes, nullptr).ok());
    ASSERT_TRUE(parallel.apply_changes(batch.changes, &workers).ok());
    expect_same_graph(sequential, parallel);
    EXPECT_GE(sequential.level_of_slot(*sequential.entry_point()), 2u);
  }
}

// The single calls, one by one, are the reference for the batch itself.
TEST(HnswBatchTest, BatchEqualsTheSingleCalls) {
  Points points(6, 10, 4);
  HnswIndex singles = built(points, 800);
  HnswIndex batched = singles;
  std::size_t next_id = 800;
  Batch batch(points, next_id, 400);
  apply_one_by_one(singles, batch.changes);
  SearchWorkers workers(2);
  ASSERT_TRUE(batched.apply_changes(batch.changes, &workers).ok());
  expect_same_graph(singles, batched);
}

// An abandoned batch stops before its next change, on either path.
TEST(HnswBatchTest, AbandonedBatchAppliesNothingMore) {
  Points points(7, 8, 3);
  const HnswIndex base = built(points, 300);
  std::size_t next_id = 300;
  Batch batch(points, next_id, 200);
  const std::atomic<bool> abandon{true};
  SearchWorkers workers(2);
  for (SearchWorkers* helpers : {static_cast<SearchWorkers*>(nullptr), &workers}) {
    HnswIndex index = base;
    ASSERT_TRUE(index.apply_changes(batch.changes, helpers, nullptr, &abandon).ok());
    expect_same_graph(base, index);
  }
}

// A vector of the wrong length stops the batch where the single calls would
// stop: the changes before it applied, none after.
TEST(HnswBatchTest, WrongLengthStopsTheBatchWhereTheSingleCallsStop) {
  Points points(8, 6, 2);
  HnswIndex reference = built(points, 300);
  HnswIndex batched = reference;
  std::size_t next_id = 300;
  Batch batch(points, next_id, 40);
  const Vec short_vector(5, 1.0f);
  batch.changes[25] = {"bad", short_vector, true, false};
  apply_one_by_one(reference, std::span(batch.changes).first(25));
  SearchWorkers workers(3);
  Status st = batched.apply_changes(batch.changes, &workers);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ErrorKind::kInvalidInput, st.error().kind());
  expect_same_graph(reference, batched);
  EXPECT_FALSE(batched.slot_of("bad").has_value());
}

}  // namespace
}  // namespace korvane
