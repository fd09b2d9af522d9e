#include "vector/hnsw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vector/brute_force.h"

namespace korvane {
namespace {

using Vec = std::vector<float>;

Vec gaussian(std::mt19937_64& rng, std::size_t dim, float scale = 1.0f) {
  std::normal_distribution<float> d(0.0f, scale);
  Vec v(dim);
  for (auto& x : v) x = d(rng);
  return v;
}

// Points around a few centres: the shape that embeddings of related texts
// take, and the one that strands nodes between clusters. With this spread two
// points of one cluster have a cosine similarity near 0.8 and points of two
// clusters near 0, tighter than sentence embeddings of one topic usually are.
struct Clusters {
  static constexpr std::size_t kCount = 40;
  static constexpr float kSpread = 0.5f;
  std::vector<Vec> centres;

  Clusters(std::mt19937_64& rng, std::size_t dim) {
    for (std::size_t i = 0; i < kCount; ++i) centres.push_back(gaussian(rng, dim));
  }
  Vec draw(std::mt19937_64& rng) const {
    const Vec& c = centres[rng() % centres.size()];
    Vec v = gaussian(rng, c.size(), kSpread);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] += c[i];
    return v;
  }
};

std::string prefixed(const char* prefix, std::size_t i) {
  std::string s(prefix);
  s += std::to_string(i);  // not operator+: GCC 12 warns falsely on it (-Wrestrict)
  return s;
}

std::string id_of(std::size_t i) { return prefixed("m", i); }

// Mean share of the true 10 nearest that the index returns in its top 10.
template <typename Index>
double recall_at_10(const Index& index, const BruteForceIndex& truth, const std::vector<Vec>& queries) {
  constexpr std::size_t kK = 10;
  std::size_t found = 0, wanted = 0;
  for (const Vec& q : queries) {
    std::set<std::string> expected;
    for (const Hit& h : truth.search(q, kK)) expected.insert(h.id);
    for (const Hit& h : index.search(q, kK)) found += expected.count(h.id);
    wanted += expected.size();
  }
  return wanted == 0 ? 1.0 : static_cast<double>(found) / static_cast<double>(wanted);
}

// Whether every live node is reachable from the entry point over level-0
// links and every level-0 link has its reverse.
void expect_connected_and_symmetric(const HnswIndex& index) {
  ASSERT_TRUE(index.entry_point().has_value());
  const auto slots = static_cast<std::uint32_t>(index.slot_count());
  std::vector<bool> seen(slots, false);
  std::vector<std::uint32_t> stack{*index.entry_point()};
  seen[*index.entry_point()] = true;
  while (!stack.empty()) {
    auto s = stack.back();
    stack.pop_back();
    for (auto t : index.links(s, 0)) {
      if (!seen[t]) {
        seen[t] = true;
        stack.push_back(t);
      }
    }
  }
  std::size_t unreachable = 0, one_way = 0;
  for (std::uint32_t s = 0; s < slots; ++s) {
    if (!index.is_deleted(s) && !seen[s]) ++unreachable;
    for (auto t : index.links(s, 0)) {
      auto back = index.links(t, 0);
      if (std::find(back.begin(), back.end(), s) == back.end()) ++one_way;
    }
  }
  EXPECT_EQ(0u, unreachable);
  EXPECT_EQ(0u, one_way);
}

TEST(HnswIndexTest, FreshIndexDrawsTheFixedLevelSequence) {
  std::mt19937_64 rng(1);
  HnswIndex index(8);
  const std::vector<std::uint32_t> expected{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1};
  std::vector<std::uint32_t> levels;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(index.insert(id_of(i), gaussian(rng, 8)).ok());
    levels.push_back(index.level_of_slot(*index.slot_of(id_of(i))));
  }
  EXPECT_EQ(expected, levels);
}

TEST(HnswIndexTest, SameInsertsBuildTheSameGraphAndCopiesContinueTheSequence) {
  std::mt19937_64 rng(2);
  std::vector<Vec> data;
  for (int i = 0; i < 600; ++i) data.push_back(gaussian(rng, 16));

  HnswIndex a(16), b(16);
  for (std::size_t i = 0; i < 300; ++i) {
    ASSERT_TRUE(a.insert(id_of(i), data[i]).ok());
    ASSERT_TRUE(b.insert(id_of(i), data[i]).ok());
  }
  HnswIndex copy = a;
  for (std::size_t i = 300; i < data.size(); ++i) {
    ASSERT_TRUE(a.insert(id_of(i), data[i]).ok());
    ASSERT_TRUE(b.insert(id_of(i), data[i]).ok());
    ASSERT_TRUE(copy.insert(id_of(i), data[i]).ok());
  }
  ASSERT_EQ(a.slot_count(), copy.slot_count());
  for (std::uint32_t s = 0; s < a.slot_count(); ++s) {
    ASSERT_EQ(a.level_of_slot(s), b.level_of_slot(s));
    ASSERT_EQ(a.level_of_slot(s), copy.level_of_slot(s));
    for (std::uint32_t l = 0; l <= a.level_of_slot(s); ++l) {
      auto la = a.links(s, l), lb = b.links(s, l), lc = copy.links(s, l);
      ASSERT_TRUE(std::equal(la.begin(), la.end(), lb.begin(), lb.end())) << s;
      ASSERT_TRUE(std::equal(la.begin(), la.end(), lc.begin(), lc.end())) << s;
    }
  }
  EXPECT_EQ(a.search(data[5], 10), copy.search(data[5], 10));
}

TEST(HnswIndexTest, WrongWidthIsRefusedAndChangesNothing) {
  HnswIndex index(64);
  Status st = index.insert("a", Vec(32, 1.0f));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ErrorKind::kInvalidInput, st.error().kind());
  EXPECT_EQ("invalid input: hnsw insert: embedding dimension mismatch: expected 64, got 32",
            st.error().message());
  EXPECT_EQ(0u, index.live_count());
  EXPECT_EQ(0u, index.slot_count());
}

TEST(HnswIndexTest, EmptyOrFullyRemovedIndexAnswersNothing) {
  HnswIndex index(4);
  Vec q{1, 0, 0, 0};
  EXPECT_TRUE(index.search(q, 5).empty());
  ASSERT_TRUE(index.insert("a", q).ok());
  ASSERT_TRUE(index.insert("b", Vec{0, 1, 0, 0}).ok());
  EXPECT_TRUE(index.search(q, 0).empty());
  EXPECT_TRUE(index.remove("a"));
  EXPECT_TRUE(index.remove("b"));
  EXPECT_FALSE(index.remove("b"));
  EXPECT_FALSE(index.remove("never"));
  EXPECT_EQ(0u, index.live_count());
  EXPECT_TRUE(index.search(q, 5).empty());
}

TEST(HnswIndexTest, VectorOfIdFollowsRemovalAndSlotReuse) {
  HnswIndex index(4);
  ASSERT_TRUE(index.insert("a", Vec{1, 2, 3, 4}).ok());
  ASSERT_TRUE(index.insert("b", Vec{0, 1, 0, 0}).ok());
  auto vec = [&](const char* id) {
    std::span<const float> s = index.vector_of_id(id);
    return Vec(s.begin(), s.end());
  };
  EXPECT_EQ((Vec{1, 2, 3, 4}), vec("a"));
  ASSERT_TRUE(index.insert("a", Vec{4, 3, 2, 1}).ok());  // replaced in place
  EXPECT_EQ((Vec{4, 3, 2, 1}), vec("a"));
  ASSERT_TRUE(index.remove("a"));
  EXPECT_TRUE(vec("a").empty());
  ASSERT_TRUE(index.insert("c", Vec{0, 0, 1, 0}).ok());  // takes a's slot
  EXPECT_TRUE(vec("a").empty());
  EXPECT_EQ((Vec{0, 0, 1, 0}), vec("c"));
  EXPECT_TRUE(vec("never").empty());
}

TEST(HnswIndexTest, DistancesFollowCosineWithZeroVectorsAtOne) {
  HnswIndex index(3);
  ASSERT_TRUE(index.insert("v", Vec{1, 2, 3}).ok());
  ASSERT_TRUE(index.insert("neg", Vec{-1, -2, -3}).ok());
  ASSERT_TRUE(index.insert("zero", Vec{0, 0, 0}).ok());
  auto hits = index.search(Vec{2, 4, 6}, 3);
  ASSERT_EQ(3u, hits.size());
  EXPECT_EQ("v", hits[0].id);
  EXPECT_NEAR(0.0, hits[0].distance, 1e-15);
  EXPECT_EQ(Hit({"zero", 1.0}), hits[1]);
  EXPECT_EQ(Hit({"neg", 2.0}), hits[2]);
  for (const Hit& h : index.search(Vec{0, 0, 0}, 3)) EXPECT_EQ(1.0, h.distance) << h.id;
}

TEST(HnswIndexTest, RemovedIdComesBackIntoItsOwnSlotAndLevel) {
  std::mt19937_64 rng(3);
  HnswIndex index(8);
  for (std::size_t i = 0; i < 13; ++i) ASSERT_TRUE(index.insert(id_of(i), gaussian(rng, 8)).ok());
  // m9 drew level 1; the next new id would draw level 0 (the 14th draw).
  ASSERT_TRUE(index.remove("m9"));
  Vec fresh = gaussian(rng, 8);
  ASSERT_TRUE(index.insert("m9", fresh).ok());
  EXPECT_EQ(9u, *index.slot_of("m9"));
  EXPECT_EQ(1u, index.level_of_slot(9));
  EXPECT_EQ(13u, index.live_count());
  EXPECT_EQ("m9", index.search(fresh, 1).at(0).id);
}

TEST(HnswIndexTest, NewIdTakesTheSlotFreedLast) {
  std::mt19937_64 rng(4);
  HnswIndex index(8);
  for (std::size_t i = 0; i < 20; ++i) ASSERT_TRUE(index.insert(id_of(i), gaussian(rng, 8)).ok());
  ASSERT_TRUE(index.remove("m3"));
  ASSERT_TRUE(index.remove("m7"));
  ASSERT_TRUE(index.insert("new", gaussian(rng, 8)).ok());
  EXPECT_EQ(7u, *index.slot_of("new"));
  EXPECT_FALSE(index.slot_of("m7").has_value());
  EXPECT_EQ(20u, index.slot_count());
  // m7 lost its slot: it returns as a new id in the last freed slot.
  ASSERT_TRUE(index.insert("m7", gaussian(rng, 8)).ok());
  EXPECT_EQ(3u, *index.slot_of("m7"));
  ASSERT_TRUE(index.insert("m3", gaussian(rng, 8)).ok());
  EXPECT_EQ(20u, *index.slot_of("m3"));
  EXPECT_EQ(21u, index.live_count());
}

TEST(HnswIndexTest, InsertingALiveIdReplacesItsVectorWithoutRelinking) {
  std::mt19937_64 rng(5);
  HnswIndex index(8);
  for (std::size_t i = 0; i < 50; ++i) ASSERT_TRUE(index.insert(id_of(i), gaussian(rng, 8)).ok());
  std::uint32_t slot = *index.slot_of("m10");
  auto before = index.links(slot, 0);
  std::vector<std::uint32_t> links_before(before.begin(), before.end());
  Vec moved = gaussian(rng, 8);
  ASSERT_TRUE(index.insert("m10", moved).ok());
  auto after = index.links(slot, 0);
  EXPECT_TRUE(std::equal(after.begin(), after.end(), links_before.begin(), links_before.end()));
  EXPECT_EQ(50u, index.live_count());
  auto hits = index.search(moved, 1);
  ASSERT_EQ(1u, hits.size());
  EXPECT_EQ("m10", hits[0].id);
  EXPECT_NEAR(0.0, hits[0].distance, 1e-12);
}

struct RecallCase {
  const char* name;
  std::size_t dim;
  bool clustered;
  double min_recall;
};

// The build is deterministic (fixed data seed, fixed level seed), so each case
// measures the same recall on every run up to last-bit differences between
// the dot kernels. Thresholds sit about three points under the measured
// values (1.00, 0.96, 0.95, 0.95): a fault in linking, pruning or the beam
// costs far more than that, noise does not reach it. Clustered data scores
// lower because neighbour selection keeps the nearest candidates only, which
// leaves few links between clusters; that is the index's design, not a fault.
class HnswRecallTest : public ::testing::TestWithParam<RecallCase> {};

TEST_P(HnswRecallTest, RecallAt10AgainstBruteForce) {
  constexpr std::size_t kVectors = 5000;
  constexpr std::size_t kQueries = 200;
  const RecallCase& c = GetParam();
  std::mt19937_64 rng(42);
  Clusters clusters(rng, c.dim);
  auto draw = [&] { return c.clustered ? clusters.draw(rng) : gaussian(rng, c.dim); };

  HnswIndex index(c.dim);
  BruteForceIndex truth(c.dim);
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kVectors; ++i) {
    Vec v = draw();
    ASSERT_TRUE(index.insert(id_of(i), v).ok());
    ASSERT_TRUE(truth.insert(id_of(i), v).ok());
  }
  auto t1 = std::chrono::steady_clock::now();
  index.ensure_all_reachable();
  std::vector<Vec> queries;
  for (std::size_t i = 0; i < kQueries; ++i) queries.push_back(draw());

  auto t2 = std::chrono::steady_clock::now();
  for (const Vec& q : queries) (void)index.search(q, 10);
  auto t3 = std::chrono::steady_clock::now();
  double recall = recall_at_10(index, truth, queries);

  double build_s = std::chrono::duration<double>(t1 - t0).count();
  double qps = kQueries / std::chrono::duration<double>(t3 - t2).count();
  std::printf("[ recall ] %s: recall@10 %.4f, build %.2fs, %.0f queries/s\n", c.name, recall,
              build_s, qps);
  RecordProperty("recall_at_10", std::to_string(recall));
  EXPECT_GE(recall, c.min_recall);
}

INSTANTIATE_TEST_SUITE_P(Shapes, HnswRecallTest,
                         ::testing::Values(RecallCase{"random64", 64, false, 0.98},
                                           RecallCase{"random384", 384, false, 0.93},
                                           RecallCase{"clustered64", 64, true, 0.92},
                                           RecallCase{"clustered384", 384, true, 0.92}),
                         [](const auto& info) { return std::string(info.param.name); });

// Deletes a third of the index, refills the freed slots with new ids and
// checks that removed ids never come back and that repair restores a
// connected, symmetric level-0 graph without losing recall.
TEST(HnswIndexTest, ChurnThenRepairKeepsRecallAndNeverReturnsRemovedIds) {
  constexpr std::size_t kDim = 32;
  constexpr std::size_t kVectors = 3000;
  std::mt19937_64 rng(9);
  Clusters clusters(rng, kDim);
  HnswIndex index(kDim);
  BruteForceIndex truth(kDim);
  for (std::size_t i = 0; i < kVectors; ++i) {
    Vec v = clusters.draw(rng);
    ASSERT_TRUE(index.insert(id_of(i), v).ok());
    ASSERT_TRUE(truth.insert(id_of(i), v).ok());
  }
  std::set<std::string> removed;
  for (std::size_t i = 0; i < kVectors; i += 3) {
    ASSERT_TRUE(index.remove(id_of(i)));
    truth.remove(id_of(i));
    removed.insert(id_of(i));
  }
  std::vector<Vec> queries;
  for (int i = 0; i < 200; ++i) queries.push_back(clusters.draw(rng));
  for (const Vec& q : queries) {
    for (const Hit& h : index.search(q, 50)) ASSERT_EQ(0u, removed.count(h.id)) << h.id;
  }
  for (std::size_t i = 0; i < kVectors / 6; ++i) {
    Vec v = clusters.draw(rng);
    std::string id = prefixed("n", i);
    ASSERT_TRUE(index.insert(id, v).ok());
    ASSERT_TRUE(truth.insert(id, v).ok());
  }
  double before = recall_at_10(index, truth, queries);
  index.ensure_all_reachable();
  expect_connected_and_symmetric(index);
  double after = recall_at_10(index, truth, queries);
  std::printf("[ recall ] churned clustered32: before repair %.4f, after %.4f\n", before, after);
  EXPECT_GE(after, 0.94);  // measured 0.97
  EXPECT_GE(after, before - 0.01);
  for (const Vec& q : queries) {
    for (const Hit& h : index.search(q, 50)) ASSERT_EQ(0u, removed.count(h.id)) << h.id;
  }
}

// When every node is removed and the freed slots are refilled, the new nodes
// start with empty link lists and nothing links them together: the second one
// cannot be reached from the entry point until repair links it to its
// nearest reachable node.
TEST(HnswIndexTest, RepairReconnectsNodesTheEntryPointCannotReach) {
  HnswIndex empty(4);
  EXPECT_EQ(0u, empty.ensure_all_reachable());

  HnswIndex index(2);
  ASSERT_TRUE(index.insert("a", Vec{1, 0}).ok());
  ASSERT_TRUE(index.insert("b", Vec{0, 1}).ok());
  ASSERT_TRUE(index.remove("a"));
  ASSERT_TRUE(index.remove("b"));
  ASSERT_TRUE(index.insert("c", Vec{0, 1}).ok());  // takes slot 1
  ASSERT_TRUE(index.insert("d", Vec{1, 0}).ok());  // takes slot 0, the entry slot
  ASSERT_EQ(1u, *index.slot_of("c"));
  ASSERT_EQ(0u, *index.entry_point());
  auto before = index.search(Vec{0, 1}, 2);
  ASSERT_EQ(1u, before.size());
  EXPECT_EQ("d", before[0].id);
  EXPECT_EQ(1u, index.ensure_all_reachable());
  expect_connected_and_symmetric(index);
  auto hits = index.search(Vec{0, 1}, 2);
  ASSERT_EQ(2u, hits.size());
  EXPECT_EQ("c", hits[0].id);
  EXPECT_EQ(0u, index.ensure_all_reachable());
}


// Rows that share one vector tie at every distance. Linking a node reads
// and prunes whole level-0 lists, and a query reads the lists of the nodes
// it passes, so the longest list bounds the work of every insert and query:
// it must stay near the link limit however many rows share the vector,
// whether they are all the rows or mixed among distinct ones.
TEST(HnswIndexTest, RowsSharingOneVectorKeepEveryListNearTheLimit) {
  constexpr std::size_t kDim = 16, kRows = 3000;
  constexpr std::size_t kBound = 4 * HnswIndex::kMaxLinksLevel0;
  for (std::size_t every : {1u, 2u}) {  // every row, or every other row
    SCOPED_TRACE(every);
    std::mt19937_64 rng(every);
    const Vec shared = gaussian(rng, kDim);
    HnswIndex index(kDim);
    auto longest = [&] {
      std::size_t most = 0;
      for (std::uint32_t s = 0; s < index.slot_count(); ++s) {
        most = std::max(most, index.links(s, 0).size());
      }
      return most;
    };
    for (std::size_t i = 0; i < kRows; ++i) {
      ASSERT_TRUE(index.insert(id_of(i), i % every == 0 ? shared : gaussian(rng, kDim)).ok());
      if ((i + 1) % 500 == 0) ASSERT_LE(longest(), kBound) << "after " << i + 1 << " rows";
    }
    index.ensure_all_reachable();
    EXPECT_LE(longest(), kBound);
    expect_connected_and_symmetric(index);
    const auto hits = index.search(shared, 10);
    ASSERT_EQ(10u, hits.size());
    for (const Hit& h : hits) EXPECT_NEAR(0.0, h.distance, 1e-6);
  }
}

}  // namespace
}  // namespace korvane
