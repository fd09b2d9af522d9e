// The delta's batch writers: a batch admitted as one unit whatever its size,
// all or nothing, and published or taken back in one pass.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "vector/delta_index.h"

namespace korvane {
namespace {

constexpr std::size_t kDim = 4;

// The index wraps, so axis(5) equals axis(1): a batch of 20 holds just four distinct vectors under
// 20 different ids.
std::vector<float> axis(std::size_t i) {
  std::vector<float> v(kDim, 0.0f);
  v[i % kDim] = 1.0f;
  return v;
}

// Owns the strings and floats that `appends` only views, so a Batch has to outlive every use of
// its entries.
struct Batch {
  std::vector<std::string> ids;
  std::vector<std::vector<float>> vectors;
  std::vector<DeltaIndex::Append> appends;

  Batch(const std::string& prefix, std::size_t n, std::uint64_t first_seq) {
    for (std::size_t i = 0; i < n; ++i) {
      ids.push_back(prefix + std::to_string(i));
      vectors.push_back(axis(i));
    }
    // A second loop, because the views may be taken only once `ids` has stopped growing: a
    // reallocation moves the strings, and a view of a short one would dangle.
    for (std::size_t i = 0; i < n; ++i) {
      appends.push_back({ids[i], vectors[i], first_seq + i});
    }
  }
  DeltaIndex::FoldedPairs pairs() const {
    DeltaIndex::FoldedPairs out;
    for (const auto& a : appends) out.emplace(std::string(a.id), a.seq);
    return out;
  }
};

// The 24-hour dirty age keeps age out of these tests, leaving the entry count alone to decide
// `should_compact`.
std::shared_ptr<DeltaIndex> make_delta(std::uint64_t capacity) {
  return DeltaIndex::from_cold_with_age(HnswIndex(kDim), capacity, std::chrono::hours(24));
}

// k is far above any batch here, so distance cuts nothing off and the count is that of the
// searchable ids.
std::size_t hits(const DeltaIndex& d) { return d.search(axis(0), 1000)->size(); }

TEST(DeltaIndexBatchTest, ABatchLargerThanTheCapacityIsAdmittedWhole) {
  auto d = make_delta(8);
  Batch big("m", 20, 1);
  ASSERT_TRUE(d->append_unit(big.appends).ok());
  EXPECT_EQ(d->delta_len(), 20u);
  EXPECT_EQ(hits(*d), 0u);  // reservations stay invisible until published
  EXPECT_EQ(d->publish_pairs(big.pairs()), 20u);
  EXPECT_EQ(hits(*d), 20u);
  EXPECT_EQ(d->publish_pairs(big.pairs()), 0u);  // already published
  // Half of capacity 8 is 4, and 20 entries are waiting.
  EXPECT_TRUE(d->should_compact());
  EXPECT_EQ(*d->compact(), 20u);
  EXPECT_EQ(d->delta_len(), 0u);
  EXPECT_EQ(hits(*d), 20u);
}

TEST(DeltaIndexBatchTest, AFullDeltaRefusesTheWholeUnitAndChangesNothing) {
  auto d = make_delta(4);
  Batch first("a", 4, 1);
  EXPECT_FALSE(d->full());
  ASSERT_TRUE(d->append_unit(first.appends).ok());
  EXPECT_TRUE(d->full());
  Batch second("b", 2, 10);
  auto refused = d->append_unit(second.appends);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kIngestQueueFull);
  EXPECT_EQ(refused.error().message(), "ingest queue full (4 pending ops, max=4); retry after 50ms");
  EXPECT_EQ(d->delta_len(), 4u);
  // Room comes back once the entries are taken back.
  EXPECT_EQ(d->remove_pairs(first.pairs()), 4u);
  EXPECT_FALSE(d->full());
  // The same unit goes in now, which also shows that its refusal left neither (b0, 10) nor (b1,
  // 11) behind.
  EXPECT_TRUE(d->append_unit(second.appends).ok());
  EXPECT_EQ(d->delta_len(), 2u);
}

TEST(DeltaIndexBatchTest, BadEntriesRefuseTheUnitWithNothingAppended) {
  auto d = make_delta(16);
  Batch ok("m", 3, 1);
  ASSERT_TRUE(d->append_unit(ok.appends).ok());

  Batch repeats_existing("m", 2, 1);  // (m0, 1) is already there
  EXPECT_EQ(d->append_unit(repeats_existing.appends).error().kind(), ErrorKind::kInvalidInput);
  // Out of sequence order, the repeat (m2, 3) at the far end still counts.
  Batch repeats_last("n", 3, 3);
  // The batch starts as seqs 3, 4, 5. Renaming its first entry gives (m2, 3), which `ok` already
  // added, and the swap leaves the order 5, 4, 3.
  repeats_last.appends[0].id = ok.ids[2];
  std::swap(repeats_last.appends[0], repeats_last.appends[2]);
  EXPECT_EQ(d->append_unit(repeats_last.appends).error().kind(), ErrorKind::kInvalidInput);

  Batch twice("x", 2, 50);
  // Both entries are now (x0, 50), a pair the delta lacks, so the clash lies within the batch.
  twice.appends[1] = twice.appends[0];
  EXPECT_EQ(d->append_unit(twice.appends).error().kind(), ErrorKind::kInvalidInput);

  Batch narrow("y", 2, 60);
  std::vector<float> short_vector(kDim - 1, 1.0f);
  // Entry 0 stays valid, so the refusal must also hold back a good entry that precedes the bad
  // one.
  narrow.appends[1].vector = short_vector;
  EXPECT_EQ(d->append_unit(narrow.appends).error().kind(), ErrorKind::kInvalidInput);

  EXPECT_EQ(d->delta_len(), 3u);
  EXPECT_TRUE(d->append_unit({}).ok());
}

}  // namespace
}  // namespace korvane
