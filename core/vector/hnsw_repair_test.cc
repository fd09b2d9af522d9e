#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vector/hnsw.h"
#include "vector/hnsw_testing.h"
#include "vector/search_workers.h"

namespace korvane {
namespace {

// One fold as the compactor makes it: removes (some whole runs of ids, to
// strand neighbours), re-inserts under old ids and new ids.
void random_fold(HnswIndex& index, Points& points, std::size_t& next_id, std::size_t ops) {
  for (std::size_t op = 0; op < ops; ++op) {
    const std::uint64_t r = points.rng();
    const std::size_t victim = r % next_id;
    switch (r >> 62) {
      case 0:
        for (std::size_t k = 0; k < 8 && victim + k < next_id; ++k) index.remove(id_of(victim + k));
        break;
      case 1:
        index.remove(id_of(victim));
        ASSERT_TRUE(index.insert(id_of(victim), points.draw()).ok());
        break;
      default:
        ASSERT_TRUE(index.insert(id_of(next_id++), points.draw()).ok());
        break;
    }
  }
}

// The repair after a fold looks only around what the fold changed; it must
// leave the graph, and report the count, that a walk over everything gives.
TEST(HnswRepairTest, RepairAfterRandomFoldsEqualsTheWholeWalk) {
  for (std::uint64_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    Points points(seed, 12, 6);
    HnswIndex index(12);
    std::size_t next_id = 600;
    for (std::size_t i = 0; i < next_id; ++i) ASSERT_TRUE(index.insert(id_of(i), points.draw()).ok());
    index.ensure_all_reachable();
    for (int fold = 0; fold < 12; ++fold) {
      HnswIndex local = index;
      random_fold(local, points, next_id, 1 + points.rng() % 60);
      HnswIndex whole = local;
      const std::size_t by_local = local.ensure_all_reachable();
      ASSERT_EQ(whole.ensure_all_reachable_by_full_walk(), by_local);
      expect_same_graph(whole, local);
      index = std::move(local);
    }
  }
}

// Past a few thousand nodes a proof that a dropped link is bridged can run
// out of its walk's budget, and lists run long enough for pruning to drop
// many links per fold; the local repair must still leave what the whole
// walk leaves, whichever way each proof goes.
// The look around the changes may also be split between helper threads
// (a fold changes thousands of lists here); that too must leave what the
// whole walk leaves.
TEST(HnswRepairTest, RepairOfALargeIndexEqualsTheWholeWalk) {
  Points points(7, 8, 3);
  HnswIndex index(8);
  std::size_t next_id = 6000;
  for (std::size_t i = 0; i < next_id; ++i) ASSERT_TRUE(index.insert(id_of(i), points.draw()).ok());
  index.ensure_all_reachable();
  SearchWorkers workers(3);
  for (int fold = 0; fold < 4; ++fold) {
    SCOPED_TRACE(fold);
    HnswIndex local = index;
    random_fold(local, points, next_id, 300);
    HnswIndex whole = local;
    HnswIndex shared = local;
    const std::size_t by_local = local.ensure_all_reachable();
    ASSERT_EQ(whole.ensure_all_reachable_by_full_walk(), by_local);
    expect_same_graph(whole, local);
    ASSERT_EQ(by_local, shared.ensure_all_reachable(&workers));
    expect_same_graph(whole, shared);
    index = std::move(local);
  }
}

// The repair gives each missing reverse to its list in ascending order of
// the node it comes from, after the list's own links, however long the list
// grows: lists that cross from the inline row into a long list included.
TEST(HnswRepairTest, ReversesAreAppendedInOrderAcrossTheInlineLength) {
  Points points(11, 48, 1);
  HnswIndex index(48);
  for (std::size_t i = 0; i < 4000; ++i) ASSERT_TRUE(index.insert(id_of(i), points.draw()).ok());
  const auto slots = static_cast<std::uint32_t>(index.slot_count());
  std::vector<std::vector<std::uint32_t>> expected(slots);
  for (std::uint32_t s = 0; s < slots; ++s) {
    auto list = index.links(s, 0);
    expected[s].assign(list.begin(), list.end());
  }
  const std::vector<std::vector<std::uint32_t>> before = expected;
  for (std::uint32_t j = 0; j < slots; ++j) {
    for (std::size_t k = 0; k < before[j].size(); ++k) {
      const std::uint32_t t = before[j][k];
      const bool seen = std::find(before[j].begin(), before[j].begin() + k, t) !=
                        before[j].begin() + k;
      if (seen || std::find(before[t].begin(), before[t].end(), j) != before[t].end()) continue;
      expected[t].push_back(j);
    }
  }
  ASSERT_EQ(0u, index.ensure_all_reachable_by_full_walk());
  std::size_t crossed = 0;
  for (std::uint32_t s = 0; s < slots; ++s) {
    auto list = index.links(s, 0);
    ASSERT_TRUE(std::equal(list.begin(), list.end(), expected[s].begin(), expected[s].end())) << s;
    if (before[s].size() <= 96 && list.size() > 96) ++crossed;
  }
  EXPECT_GT(crossed, 0u);
}

// A fold that removes every node and puts new ones into the freed slots
// (the entry slot among them) leaves a new node with no link in or out: only
// a walk from the entry point finds it, and the repair must reconnect it
// exactly as the whole walk does.
TEST(HnswRepairTest, FoldThatStrandsANodeIsReconnectedAsByTheWholeWalk) {
  HnswIndex index(2);
  ASSERT_TRUE(index.insert("a", Vec{1, 0}).ok());
  ASSERT_TRUE(index.insert("b", Vec{0, 1}).ok());
  index.ensure_all_reachable();
  HnswIndex local = index;
  ASSERT_TRUE(local.remove("a"));
  ASSERT_TRUE(local.remove("b"));
  ASSERT_TRUE(local.insert("c", Vec{0, 1}).ok());
  ASSERT_TRUE(local.insert("d", Vec{1, 0}).ok());
  HnswIndex whole = local;
  EXPECT_EQ(1u, local.ensure_all_reachable());
  EXPECT_EQ(1u, whole.ensure_all_reachable_by_full_walk());
  expect_same_graph(whole, local);
  const auto hits = local.search(Vec{0, 1}, 1);
  ASSERT_EQ(1u, hits.size());
  EXPECT_EQ("c", hits[0].id);
}

TEST(HnswRepairTest, EmptyIndexAndRepeatedRepairChangeNothing) {
  HnswIndex empty(4);
  EXPECT_EQ(0u, empty.ensure_all_reachable());
  Points points(9, 4, 2);
  HnswIndex index(4);
  for (std::size_t i = 0; i < 50; ++i) ASSERT_TRUE(index.insert(id_of(i), points.draw()).ok());
  index.ensure_all_reachable();
  HnswIndex again = index;
  EXPECT_EQ(0u, again.ensure_all_reachable());
  expect_same_graph(index, again);
}

// A copy shares storage with its original until it writes; writing the copy
// must never show through in the original, and must copy only a little.
TEST(HnswRepairTest, CopiesShareStorageAndWritesStayInTheCopy) {
  Points points(5, 32, 8);
  HnswIndex original(32);
  for (std::size_t i = 0; i < 3000; ++i) ASSERT_TRUE(original.insert(id_of(i), points.draw()).ok());
  original.ensure_all_reachable();
  const std::size_t all_blocks = original.unshared_blocks();
  const Vec probe = points.draw();
  const std::vector<Hit> before = original.search(probe, 10);
  HnswIndex snapshot = original;  // a reference copy, never written

  HnswIndex copy = original;
  EXPECT_EQ(0u, copy.unshared_blocks());
  copy.reserve(4);
  for (std::size_t i = 3000; i < 3004; ++i) ASSERT_TRUE(copy.insert(id_of(i), points.draw()).ok());
  copy.remove(id_of(7));
  ASSERT_TRUE(copy.insert(id_of(8), points.draw()).ok());
  copy.ensure_all_reachable();
  EXPECT_LT(copy.unshared_blocks(), all_blocks / 2);

  expect_same_graph(snapshot, original);
  EXPECT_EQ(before, original.search(probe, 10));
  EXPECT_FALSE(original.vector_of_id(id_of(7)).empty());
  EXPECT_FALSE(original.slot_of(id_of(3000)).has_value());
  EXPECT_TRUE(copy.slot_of(id_of(3000)).has_value());
  EXPECT_TRUE(copy.vector_of_id(id_of(7)).empty());
}

}  // namespace
}  // namespace korvane
