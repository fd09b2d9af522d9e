#include "vector/block_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace korvane {
namespace {

bool aligned(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) % block_arena::kBlockAlignment == 0;
}

// Blocks of one size never overlap, keep what was written into them, and a
// freed block is handed out again before new room is carved.
TEST(BlockArena, BlocksAreDistinctKeepTheirBytesAndAreReused) {
  constexpr std::size_t kBytes = 17'000;  // not a multiple of the alignment
  constexpr int kCount = 300;             // more than one region holds
  std::vector<unsigned char*> blocks;
  for (int i = 0; i < kCount; ++i) {
    auto* b = static_cast<unsigned char*>(block_arena::allocate(kBytes));
    ASSERT_TRUE(aligned(b));
    std::memset(b, i & 0xff, kBytes);
    blocks.push_back(b);
  }
  std::set<std::uintptr_t> starts;
  for (int i = 0; i < kCount; ++i) {
    starts.insert(reinterpret_cast<std::uintptr_t>(blocks[i]));
    EXPECT_EQ(blocks[i][0], i & 0xff);
    EXPECT_EQ(blocks[i][kBytes - 1], i & 0xff);
  }
  ASSERT_EQ(starts.size(), static_cast<std::size_t>(kCount));
  for (auto it = starts.begin(); std::next(it) != starts.end(); ++it) {
    // Sorted starts: consecutive blocks may not overlap.
    EXPECT_GE(*std::next(it) - *it, kBytes);
  }

  unsigned char* freed = blocks[5];
  block_arena::release(freed, kBytes);
  void* again = block_arena::allocate(kBytes);
  EXPECT_EQ(again, freed);
  blocks[5] = static_cast<unsigned char*>(again);

  const std::size_t regions_in_use = block_arena::mapped_regions();
  for (auto* b : blocks) block_arena::release(b, kBytes);
  // Emptied regions go back to the system, but one spare per size stays.
  EXPECT_LT(block_arena::mapped_regions(), regions_in_use);
}

// Blocks too big to share a region come from the ordinary allocator, still
// aligned, and are given back through the same call.
TEST(BlockArena, LargeBlocksFallBackToTheOrdinaryAllocator) {
  constexpr std::size_t kBytes = 1 << 20;
  const std::size_t regions = block_arena::mapped_regions();
  auto* b = static_cast<unsigned char*>(block_arena::allocate(kBytes));
  ASSERT_TRUE(aligned(b));
  std::memset(b, 7, kBytes);
  EXPECT_EQ(block_arena::mapped_regions(), regions);
  block_arena::release(b, kBytes);
}

}  // namespace
}  // namespace korvane
