#include "vector/delta_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vector/chunk.h"
#include "vector/hnsw_testing.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kDim = 4;
constexpr auto kNeverDirty = std::chrono::hours(24);

std::string numbered(const char* prefix, std::size_t i) {
  std::string s(prefix);
  s += std::to_string(i);
  return s;
}

// A unit vector along axis i (mod kDim), so distances are exactly 0 or 1.
Vec axis(std::size_t i) {
  Vec v(kDim, 0.0f);
  v[i % kDim] = 1.0f;
  return v;
}

std::shared_ptr<DeltaIndex> make_delta(std::uint64_t max_entries = DeltaIndex::kDefaultMaxEntries,
                                       std::chrono::nanoseconds age = kNeverDirty,
                                       const std::map<std::string, Vec>& cold_vectors = {}) {
  HnswIndex cold(kDim);
  for (const auto& [id, v] : cold_vectors) EXPECT_TRUE(cold.insert(id, v).ok());
  return DeltaIndex::from_cold_with_age(std::move(cold), max_entries, age);
}

std::vector<std::string> ids_found(const DeltaIndex& d, const Vec& q, std::size_t k = 10) {
  auto hits = d.search(q, k);
  EXPECT_TRUE(hits.ok());
  std::vector<std::string> ids;
  for (const Hit& h : *hits) ids.push_back(h.id);
  return ids;
}

bool found(const DeltaIndex& d, const Vec& q, const std::string& id) {
  auto ids = ids_found(d, q, 100);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST(DeltaIndexTest, DefaultCapacityThresholdsAndTheFullError) {
  auto d = make_delta();
  for (std::size_t i = 0; i < 127; ++i) ASSERT_TRUE(*d->append_inner(numbered("m", i), axis(i), i, true));
  EXPECT_FALSE(d->should_compact());
  ASSERT_TRUE(*d->append_inner("m127", axis(0), 127, true));
  EXPECT_TRUE(d->should_compact());

  for (std::size_t i = 128; i < 203; ++i) ASSERT_TRUE(*d->append_inner(numbered("m", i), axis(i), i, false));
  std::atomic<bool> woken{false};
  std::thread compactor([&] { woken = d->wait_for_compaction_signal(10s); });
  std::this_thread::sleep_for(100ms);  // let it wait
  EXPECT_FALSE(woken);
  ASSERT_TRUE(*d->append_inner("m203", axis(0), 203, false));  // the 204th entry signals
  compactor.join();
  EXPECT_TRUE(woken);

  for (std::size_t i = 204; i < 256; ++i) ASSERT_TRUE(*d->append_inner(numbered("m", i), axis(i), i, false));
  auto full = d->append_inner("one-too-many", axis(0), 999, true);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(ErrorKind::kIngestQueueFull, full.error().kind());
  EXPECT_EQ("ingest queue full (256 pending ops, max=256); retry after 50ms", full.error().message());
  EXPECT_EQ(50u, full.error().retry_after_ms());
  EXPECT_EQ(256u, d->delta_len());
  // Tombstones are never refused for capacity.
  EXPECT_FALSE(d->tombstone("m0-gone", 1000));
  EXPECT_EQ(257u, d->delta_len());
}

TEST(DeltaIndexTest, WrongWidthIsRefusedBeforeAnythingChanges) {
  auto d = make_delta();
  auto r = d->append_inner("a", Vec(3, 1.0f), 1, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("invalid input: embedding dimension mismatch: expected 4, got 3", r.error().message());
  auto s = d->search_with_windows(Vec(5, 1.0f), 3);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(ErrorKind::kInvalidInput, s.error().kind());
  EXPECT_EQ("invalid input: query dimension mismatch: expected 4, got 5", s.error().message());
  EXPECT_EQ(0u, d->delta_len());
}

TEST(DeltaIndexTest, SameIdAndSeqIsAppendedOnce) {
  auto d = make_delta();
  EXPECT_TRUE(*d->append_inner("a", axis(0), 7, false));
  EXPECT_FALSE(*d->append_inner("a", axis(1), 7, true));
  EXPECT_EQ(1u, d->delta_len());
  EXPECT_TRUE(*d->append_inner("a", axis(1), 8, true));
}

TEST(DeltaIndexTest, ReservationIsInvisibleUntilPublishedAndUndoneWithoutTrace) {
  auto d = make_delta(2);
  ASSERT_TRUE(*d->append_inner("r", axis(0), 1, false));
  EXPECT_FALSE(found(*d, axis(0), "r"));
  EXPECT_EQ(0u, *d->compact());  // nothing published: nothing folded
  EXPECT_EQ(1u, d->delta_len());

  ASSERT_TRUE(*d->append_inner("s", axis(1), 2, false));
  EXPECT_FALSE(d->append_inner("t", axis(2), 3, false).ok());  // reservations count
  EXPECT_TRUE(d->remove_appended("s", 2));
  EXPECT_FALSE(d->remove_appended("s", 2));
  EXPECT_TRUE(*d->append_inner("t", axis(2), 3, false));

  EXPECT_TRUE(d->publish("r", 1));
  EXPECT_FALSE(d->publish("r", 1));
  EXPECT_FALSE(d->publish("r", 2));
  EXPECT_TRUE(found(*d, axis(0), "r"));
  EXPECT_FALSE(found(*d, axis(2), "t"));
}

TEST(DeltaIndexTest, TombstoneMarksInPlaceOrAppends) {
  auto d = make_delta(DeltaIndex::kDefaultMaxEntries, kNeverDirty, {{"cold", axis(0)}});
  // Hides an id that only the cold index holds.
  EXPECT_FALSE(d->tombstone("cold", 1));
  EXPECT_FALSE(found(*d, axis(0), "cold"));

  // An unpublished reservation gets a separate tombstone entry.
  ASSERT_TRUE(*d->append_inner("r", axis(1), 2, false));
  EXPECT_FALSE(d->tombstone("r", 3));
  EXPECT_EQ(3u, d->delta_len());

  // A published entry is marked in place, unless its seq is newer.
  ASSERT_TRUE(*d->append_inner("p", axis(2), 10, true));
  EXPECT_FALSE(d->tombstone("p", 9));
  EXPECT_TRUE(found(*d, axis(2), "p"));  // the seq-10 vector outranks the seq-9 tombstone
  EXPECT_TRUE(d->tombstone("p", 11));
  EXPECT_FALSE(found(*d, axis(2), "p"));
  EXPECT_EQ(5u, d->delta_len());
  EXPECT_EQ(6u, d->len());  // the cold node is still there until compaction
}

TEST(DeltaIndexTest, DeltaVectorOverridesTheColdVector) {
  auto d = make_delta(DeltaIndex::kDefaultMaxEntries, kNeverDirty,
                      {{"a", axis(0)}, {"b", axis(1)}, {"c", axis(2)}});
  ASSERT_TRUE(*d->append_inner("a", axis(3), 1, true));
  auto hits = *d->search(axis(0), 10);
  for (const Hit& h : hits) {
    if (h.id == "a") {
      EXPECT_EQ(1.0, h.distance);
    }
  }
  EXPECT_EQ("a", (*d->search(axis(3), 1)).at(0).id);
  EXPECT_EQ(0.0, (*d->search(axis(3), 1)).at(0).distance);
}

TEST(DeltaIndexTest, CompactionOfTwoEntriesForOneIdKeepsTheNewest) {
  {
    auto d = make_delta(DeltaIndex::kDefaultMaxEntries, kNeverDirty, {{"A", axis(0)}});
    EXPECT_FALSE(d->tombstone("A", 2));
    ASSERT_TRUE(*d->append_inner("A", axis(1), 1, true));
    EXPECT_EQ(2u, d->delta_len());
    EXPECT_EQ(1u, *d->compact());
    EXPECT_EQ(0u, d->cold()->live_count());
    EXPECT_EQ(0u, d->delta_len());
  }
  {
    auto d = make_delta(DeltaIndex::kDefaultMaxEntries, kNeverDirty, {{"A", axis(0)}});
    ASSERT_TRUE(*d->append_inner("A", axis(2), 2, true));
    EXPECT_FALSE(d->tombstone("A", 1));
    EXPECT_EQ(1u, *d->compact());
    EXPECT_EQ(0u, d->delta_len());
    auto hits = d->cold()->search(axis(2), 1);
    ASSERT_EQ(1u, hits.size());
    EXPECT_EQ(Hit({"A", 0.0}), hits[0]);
    EXPECT_EQ(1u, d->cold()->live_count());
  }
}

// The compactor parks the index a fold replaced instead of freeing it; it is
// freed by whoever releases it, or by the next fold when nobody did.
TEST(DeltaIndexTest, ReplacedColdIndexIsParkedUntilReleasedOrTheNextFold) {
  auto d = make_delta(DeltaIndex::kDefaultMaxEntries, kNeverDirty, {{"A", axis(0)}});
  EXPECT_FALSE(d->release_replaced());
  std::weak_ptr<const HnswIndex> first = d->cold();
  ASSERT_TRUE(*d->append_inner("B", axis(1), 1, true));
  ASSERT_EQ(1u, *d->compact());
  EXPECT_FALSE(first.expired());  // parked, not freed by the fold
  EXPECT_TRUE(d->release_replaced());
  EXPECT_TRUE(first.expired());
  EXPECT_FALSE(d->release_replaced());

  std::weak_ptr<const HnswIndex> second = d->cold();
  ASSERT_TRUE(*d->append_inner("C", axis(2), 2, true));
  ASSERT_EQ(1u, *d->compact());
  std::weak_ptr<const HnswIndex> third = d->cold();
  ASSERT_TRUE(*d->append_inner("D", axis(3), 3, true));
  ASSERT_EQ(1u, *d->compact());
  EXPECT_TRUE(second.expired());   // never taken: the next fold freed it
  EXPECT_FALSE(third.expired());   // at most one waits
  EXPECT_EQ(std::vector<std::string>({"D"}), ids_found(*d, axis(3), 1));
  EXPECT_EQ(4u, d->cold()->live_count());
}

TEST(DeltaIndexTest, VectorsForFollowTheSearchView) {
  auto d = make_delta(DeltaIndex::kDefaultMaxEntries, kNeverDirty,
                      {{"cold", axis(0)}, {"moved", axis(1)}, {"gone", axis(2)}});
  ASSERT_TRUE(*d->append_inner("moved", axis(3), 1, true));
  ASSERT_TRUE(*d->append_inner("fresh", axis(2), 2, true));
  ASSERT_TRUE(*d->append_inner("reserved", axis(1), 3, false));
  EXPECT_FALSE(d->tombstone("gone", 4));
  const std::vector<std::string> ids = {"cold", "moved", "gone", "fresh", "reserved", "unknown"};
  auto vec = [](const IndexVectors& v, std::size_t i) {
    std::span<const float> s = v.at(i);
    return Vec(s.begin(), s.end());
  };
  const IndexVectors v = d->vectors_for(ids);
  ASSERT_EQ(ids.size(), v.size());
  EXPECT_EQ(axis(0), vec(v, 0));
  EXPECT_EQ(axis(3), vec(v, 1));  // the newest delta entry wins
  EXPECT_TRUE(vec(v, 2).empty());  // tombstoned in the delta
  EXPECT_EQ(axis(2), vec(v, 3));
  EXPECT_TRUE(vec(v, 4).empty());  // unpublished
  EXPECT_TRUE(vec(v, 5).empty());

  // After a compaction the same ids come from the new cold index.
  ASSERT_TRUE(d->compact().ok());
  const IndexVectors after = d->vectors_for(ids);
  EXPECT_EQ(axis(3), vec(after, 1));
  EXPECT_TRUE(vec(after, 2).empty());
  EXPECT_EQ(axis(2), vec(after, 3));
}

TEST(DeltaIndexTest, EntriesChangedDuringACompactionSurviveItsRetireStep) {
  auto d = make_delta(DeltaIndex::kDefaultMaxEntries, kNeverDirty, {{"x", axis(3)}});
  ASSERT_TRUE(*d->append_inner("a", axis(0), 1, true));
  ASSERT_TRUE(*d->append_inner("b", axis(1), 2, true));
  ASSERT_TRUE(*d->append_inner("late", axis(2), 3, false));

  auto snapshot = d->snapshot_published_for_compaction();
  ASSERT_EQ(2u, snapshot.size());
  // While the copy is being built: a reservation is published and a folded
  // entry is tombstoned in place.
  EXPECT_TRUE(d->publish("late", 3));
  EXPECT_TRUE(d->tombstone("b", 4));
  DeltaIndex::FoldedPairs folded;
  for (const DeltaEntry& e : snapshot) folded.emplace(e.id, e.seq);
  d->retire_compacted(folded);

  EXPECT_EQ(2u, d->delta_len());
  EXPECT_TRUE(found(*d, axis(2), "late"));
  EXPECT_FALSE(found(*d, axis(1), "b"));
  // The steps above built no copy; install the one a real compaction would
  // have swapped in, holding a and b. The next compaction folds the two
  // remaining entries: b leaves the cold index for good.
  HnswIndex cold_with_b(kDim);
  ASSERT_TRUE(cold_with_b.insert("a", axis(0)).ok());
  ASSERT_TRUE(cold_with_b.insert("b", axis(1)).ok());
  d->install_cold(std::move(cold_with_b));
  EXPECT_EQ(2u, *d->compact());
  EXPECT_EQ(0u, d->delta_len());
  auto slot = d->cold()->slot_of("b");
  EXPECT_TRUE(!slot || d->cold()->is_deleted(*slot));
  EXPECT_FALSE(found(*d, axis(1), "b"));
  EXPECT_TRUE(found(*d, axis(2), "late"));
}

TEST(DeltaIndexTest, SnapshotFreesRoomForWriters) {
  auto d = make_delta(2);
  ASSERT_TRUE(*d->append_inner("a", axis(0), 1, true));
  ASSERT_TRUE(*d->append_inner("b", axis(1), 2, true));
  auto full = d->append_inner("c", axis(2), 3, true);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ("ingest queue full (2 pending ops, max=2); retry after 50ms", full.error().message());
  auto snapshot = d->snapshot_published_for_compaction();
  EXPECT_TRUE(*d->append_inner("c", axis(2), 3, true));
  DeltaIndex::FoldedPairs folded;
  for (const DeltaEntry& e : snapshot) folded.emplace(e.id, e.seq);
  d->retire_compacted(folded);
  EXPECT_EQ(1u, d->delta_len());
}

TEST(DeltaIndexTest, DirtyAgeTriggersCompactionOnlyWhenNotEmpty) {
  auto d = make_delta(DeltaIndex::kDefaultMaxEntries, 0ns);
  EXPECT_FALSE(d->should_compact());
  ASSERT_TRUE(*d->append_inner("a", axis(0), 1, false));
  EXPECT_TRUE(d->should_compact());
  ASSERT_TRUE(d->remove_appended("a", 1));  // the dirty instant stays, the list is empty
  EXPECT_FALSE(d->should_compact());

  auto aged = make_delta(DeltaIndex::kDefaultMaxEntries, 30ms);
  ASSERT_TRUE(*aged->append_inner("a", axis(0), 1, true));
  EXPECT_FALSE(aged->should_compact());
  std::this_thread::sleep_for(40ms);
  EXPECT_TRUE(aged->should_compact());
  EXPECT_EQ(1u, *aged->compact());
  EXPECT_FALSE(aged->should_compact());  // clean again
}

TEST(DeltaIndexTest, ZeroCapacityRefusesEveryAppendAndAlwaysWantsCompaction) {
  auto d = make_delta(0);
  EXPECT_TRUE(d->should_compact());
  auto r = d->append_inner("a", axis(0), 1, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("ingest queue full (0 pending ops, max=0); retry after 50ms", r.error().message());
}

TEST(DeltaIndexTest, LenCountsColdLiveNodesAndEveryDeltaEntry) {
  auto d = make_delta(DeltaIndex::kDefaultMaxEntries, kNeverDirty, {{"c1", axis(0)}, {"c2", axis(1)}});
  ASSERT_TRUE(*d->append_inner("r", axis(2), 1, false));
  ASSERT_TRUE(*d->append_inner("p", axis(3), 2, true));
  d->tombstone("c1", 3);
  EXPECT_EQ(3u, d->delta_len());
  EXPECT_EQ(5u, d->len());
  EXPECT_EQ(2u, *d->compact());
  EXPECT_EQ(1u, d->delta_len());  // the reservation stays
  EXPECT_EQ(3u, d->len());
}

TEST(DeltaIndexTest, WindowedSearchFoldsChunkVectorsFromBothTiers) {
  auto d = make_delta(DeltaIndex::kDefaultMaxEntries, kNeverDirty,
                      {{"long", axis(0)}, {chunk::chunk_key("long", 1), axis(1)}, {"short", axis(2)}});
  ASSERT_TRUE(*d->append_inner(chunk::chunk_key("long", 2), axis(3), 1, true));
  auto hits = *d->search_with_windows(axis(3), 2);
  ASSERT_EQ(2u, hits.size());
  EXPECT_EQ((IndexedHit{"long", 0.0, 2}), hits[0]);
  EXPECT_EQ(1.0, hits[1].distance);
  auto by_chunk1 = *d->search_with_windows(axis(1), 1);
  EXPECT_EQ((std::vector<IndexedHit>{{"long", 0.0, 1}}), by_chunk1);
  EXPECT_TRUE(d->search_with_windows(axis(1), 0)->empty());
}

// Writers, searchers and the compactor loop run together; afterwards every
// published vector is in the cold index and no tombstoned id is.
TEST(DeltaIndexTest, ConcurrentWritesSearchesAndCompactionLoseNothing) {
  constexpr std::size_t kDimHere = 16;
  constexpr std::size_t kWrites = 3000;
  std::mt19937_64 rng(5);
  std::normal_distribution<float> nd;
  std::vector<Vec> vectors(kWrites, Vec(kDimHere));
  for (auto& v : vectors) {
    for (auto& x : v) x = nd(rng);
  }
  auto d = DeltaIndex::from_cold_with_age(HnswIndex(kDimHere), 64, 10ms);

  std::atomic<std::uint64_t> delta_seq{0};
  std::atomic<bool> done{false};
  std::thread compactor([&] {
    while (!done) {
      if (d->should_compact()) {
        ASSERT_TRUE(d->compact().ok());
      }
      d->wait_for_compaction_signal(5ms);
    }
  });
  std::thread searcher([&] {
    std::size_t i = 0;
    while (!done) ASSERT_TRUE(d->search(vectors[i++ % kWrites], 10).ok());
  });

  std::set<std::string> forgotten;
  for (std::size_t i = 0; i < kWrites; ++i) {
    std::string id = numbered("m", i);
    std::uint64_t seq = ++delta_seq;
    for (;;) {
      auto r = d->append_inner(id, vectors[i], seq, false);
      if (r.ok()) break;
      ASSERT_EQ(ErrorKind::kIngestQueueFull, r.error().kind());
      std::this_thread::sleep_for(std::chrono::milliseconds(r.error().retry_after_ms()));
    }
    ASSERT_TRUE(d->publish(id, seq));
    if (i % 10 == 3) {
      std::string victim = numbered("m", i - 3);
      d->tombstone(victim, ++delta_seq);
      forgotten.insert(victim);
    }
  }
  done = true;
  compactor.join();
  searcher.join();
  while (d->delta_len() > 0) ASSERT_TRUE(d->compact().ok());

  auto cold = d->cold();
  EXPECT_EQ(kWrites - forgotten.size(), cold->live_count());
  std::size_t self_found = 0;
  for (std::size_t i = 0; i < kWrites; ++i) {
    std::string id = numbered("m", i);
    auto slot = cold->slot_of(id);
    bool live = slot && !cold->is_deleted(*slot);
    EXPECT_EQ(forgotten.count(id) == 0, live) << id;
    auto hits = cold->search(vectors[i], 1);
    if (!hits.empty() && hits[0].id == id) ++self_found;
  }
  EXPECT_GE(self_found, kWrites - forgotten.size() - 5);
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// Gaussian vectors of width 8, and a cold index of `nodes` of them.
struct GaussianVectors {
  static constexpr std::size_t kWidth = 8;
  std::mt19937_64 rng;
  std::normal_distribution<float> d{0.0f, 1.0f};

  explicit GaussianVectors(std::uint64_t seed) : rng(seed) {}
  Vec operator()() {
    Vec v(kWidth);
    for (float& x : v) x = d(rng);
    return v;
  }
  HnswIndex cold(std::size_t nodes) {
    HnswIndex index(kWidth);
    for (std::size_t i = 0; i < nodes; ++i) {
      EXPECT_TRUE(index.insert(numbered("c", i), (*this)()).ok());
    }
    index.ensure_all_reachable();
    return index;
  }
};

// A fold large enough to run its searches on helper threads must leave the
// graph that folding the same entries one by one leaves: new ids, replaced
// ids, tombstones and an id written twice (the newer wins).
TEST(DeltaIndexTest, LargeFoldBuildsTheGraphOfTheSingleInserts) {
  GaussianVectors draw(11);
  const std::size_t nodes = DeltaIndex::kParallelFoldNodes + 100;
  HnswIndex cold = draw.cold(nodes);
  HnswIndex expected = cold;
  auto delta = DeltaIndex::from_cold_with_age(std::move(cold), 1024, kNeverDirty);

  std::uint64_t seq = 1;
  std::vector<std::pair<std::string, Vec>> newest;  // in seq order; empty: tombstone
  auto write = [&](const std::string& id, const Vec& v) {
    ASSERT_TRUE(*delta->append_inner(id, v, seq++, true));
    std::erase_if(newest, [&](const auto& e) { return e.first == id; });
    newest.emplace_back(id, v);
  };
  for (std::size_t i = 0; i < 3 * DeltaIndex::kParallelFoldEntries; ++i) {
    const std::string id = i % 4 == 0 ? numbered("c", (i * 7919) % nodes) : numbered("n", i);
    write(id, draw());
    if (i % 10 == 0) {
      // Ids the delta does not hold yet, so each tombstone is appended.
      const std::string gone = numbered("c", (i * 104729 + 1) % nodes);
      if (std::any_of(newest.begin(), newest.end(), [&](const auto& e) { return e.first == gone; })) {
        continue;
      }
      ASSERT_FALSE(delta->tombstone(gone, seq++));  // appended
      newest.emplace_back(gone, Vec{});
    }
  }
  write(numbered("n", 1), draw());  // written twice

  ASSERT_EQ(newest.size(), *delta->compact());
  for (const auto& [id, v] : newest) {
    expected.remove(id);
    if (!v.empty()) ASSERT_TRUE(expected.insert(id, v).ok());
  }
  expected.ensure_all_reachable();
  expect_same_graph(expected, *delta->cold());
}

// A store that closes abandons the compactor's folds: one not yet begun
// folds nothing, one under way stops between inserts, and either way the
// cold index is the one before and every entry is still in the delta.
class AbandonedFoldTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AbandonedFoldTest, LeavesTheColdIndexAndTheEntries) {
  constexpr std::size_t kEntries = 20000;
  GaussianVectors draw(5);
  auto delta = DeltaIndex::from_cold_with_age(draw.cold(GetParam()), 64, kNeverDirty);
  const std::shared_ptr<const HnswIndex> before = delta->cold();

  std::vector<Vec> vectors;
  std::vector<DeltaIndex::Append> unit;
  DeltaIndex::FoldedPairs pairs;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kEntries; ++i) ids.push_back(numbered("n", i));
  for (std::size_t i = 0; i < kEntries; ++i) {
    vectors.push_back(draw());
    unit.push_back({ids[i], vectors.back(), i + 1});
    pairs.emplace(ids[i], i + 1);
  }
  ASSERT_TRUE(delta->append_unit(unit).ok());
  ASSERT_EQ(kEntries, delta->publish_pairs(pairs));
  ASSERT_TRUE(delta->full());

  // Taken into a fold, the entries stop counting against the capacity.
  Result<std::size_t> folded = std::size_t{1};
  std::thread compactor([&] { folded = delta->compact(); });
  while (delta->full()) std::this_thread::sleep_for(100us);
  delta->abandon_folds();
  compactor.join();

  ASSERT_TRUE(folded.ok());
  EXPECT_EQ(0u, *folded);
  EXPECT_EQ(before, delta->cold());
  EXPECT_EQ(kEntries, delta->delta_len());
  EXPECT_TRUE(delta->full());  // the entries count again
  EXPECT_FALSE(delta->should_compact());
  EXPECT_EQ(0u, *delta->compact());
  EXPECT_EQ(before, delta->cold());
  EXPECT_TRUE(found(*delta, vectors[17], ids[17]));
}

// An empty cold index folds on the compactor alone; a large one with helpers.
INSTANTIATE_TEST_SUITE_P(Folds, AbandonedFoldTest,
                         ::testing::Values(std::size_t{0}, DeltaIndex::kParallelFoldNodes + 100));

}  // namespace
}  // namespace korvane
