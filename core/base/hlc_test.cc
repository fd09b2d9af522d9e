/*
 * Checks the stamp encoding and the clock rules against literal expected values. Most clock tests
 * drive a FakeClock, whose physical time the test moves by hand, so the wall and counter of each
 * stamp are predictable. The clock keeps its last wall and counter between calls, so an
 * expectation depends on the calls before it and the statements within a test cannot be reordered
 * freely.
 */
#include "base/hlc.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <limits>

namespace korvane {
namespace {

constexpr std::uint32_t kNode = 7;

// A clock whose physical time the test sets.
struct FakeClock {
  // The lambda in `clock` copies this pointer, so the test and the clock share one atomic. It must
  // stay declared before `clock`: members are initialised in declaration order, and the capture
  // reads it.
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(0);
  HlcClock clock{[n = now] { return n->load(); }};
  FakeClock(std::uint64_t start) {
    now->store(start);
    clock.set_node_id(kNode);
  }
};

TEST(HlcTest, EncodingIsBigEndianAndDecodesBack) {
  Hlc h{0x0102030405060708ULL, 0x090A0B0C, 0x0D0E0F10};
  HlcBytes b = h.encode();
  // The three fields spell the bytes 1 to 16 in order, so a swapped byte or a misplaced field
  // fails at its own index.
  for (std::size_t i = 0; i < b.size(); ++i) EXPECT_EQ(b[i], i + 1);
  EXPECT_EQ(Hlc::decode(b), h);
  EXPECT_FALSE(Hlc::decode(ByteView(b).first(15)).has_value());
  Bytes longer(b.begin(), b.end());
  longer.push_back(0);
  EXPECT_FALSE(Hlc::decode(longer).has_value());
}

TEST(HlcTest, BytewiseOrderEqualsClockOrder) {
  const Hlc a{1, 0, 0};
  const Hlc b{0, 0xFFFFFFFF, 0xFFFFFFFF};
  EXPECT_GT(a.encode(), b.encode());
  EXPECT_GT(a, b);
  // The pair 255 and 256 catches a wrong byte order: as big-endian counters they end in 00 FF and
  // 01 00 and compare correctly, while little-endian bytes would put 256 first.
  std::vector<Hlc> stamps = {{5, 0, 0},       {5, 0, 1},  {5, 1, 0},   {4, 0xFFFFFFFF, 9},
                             {1ULL << 40, 0, 0}, {0, 0, 0}, {5, 256, 0}, {5, 255, 0xFFFFFFFF}};
  for (const auto& x : stamps) {
    for (const auto& y : stamps) {
      EXPECT_EQ(x < y, x.encode() < y.encode());
      EXPECT_EQ(x == y, x.encode() == y.encode());
    }
  }
}

TEST(HlcClockTest, TicksWithinOneMillisecondCountUp) {
  FakeClock f(1000);
  EXPECT_EQ(f.clock.tick_hlc(), (Hlc{1000, 0, kNode}));
  EXPECT_EQ(f.clock.tick_hlc(), (Hlc{1000, 1, kNode}));
  f.now->store(1001);
  EXPECT_EQ(f.clock.tick_hlc(), (Hlc{1001, 0, kNode}));
}

TEST(HlcClockTest, WallClockStepBackKeepsTheOldWall) {
  FakeClock f(100000);
  Hlc first = f.clock.tick_hlc();
  f.now->store(95000);
  Hlc second = f.clock.tick_hlc();
  EXPECT_EQ(second, (Hlc{100000, 1, kNode}));
  EXPECT_GT(second, first);
}

TEST(HlcClockTest, MergeOfAStampFromTheFuture) {
  FakeClock f(50000);
  f.clock.tick_hlc();
  const Hlc remote{60000, 4, 99};
  EXPECT_EQ(f.clock.merge_hlc(remote), (Hlc{60000, 5, kNode}));
  // Physical time still reads 50000, so the clock stays on the peer's wall and counts on from 5.
  EXPECT_EQ(f.clock.tick_hlc(), (Hlc{60000, 6, kNode}));
  f.now->store(60001);
  EXPECT_EQ(f.clock.tick_hlc(), (Hlc{60001, 0, kNode}));
}

TEST(HlcClockTest, MergeCounterRules) {
  FakeClock f(1000);
  f.clock.tick_hlc();
  f.clock.tick_hlc();  // last (1000, 1)
  // Same wall as the last stamp, higher counter: that counter + 1.
  EXPECT_EQ(f.clock.merge_hlc({1000, 9, 3}), (Hlc{1000, 10, kNode}));
  // Same wall, lower counter: ours + 1.
  EXPECT_EQ(f.clock.merge_hlc({1000, 2, 3}), (Hlc{1000, 11, kNode}));
  // Remote behind: the local wall wins and counts on.
  EXPECT_EQ(f.clock.merge_hlc({10, 500, 3}), (Hlc{1000, 12, kNode}));
  // Physical time ahead of both: counter restarts.
  f.now->store(2000);
  EXPECT_EQ(f.clock.merge_hlc({1500, 3, 3}), (Hlc{2000, 0, kNode}));
}

TEST(HlcClockTest, ASpentCounterMovesTheWallOnInsteadOfWrapping) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  FakeClock f(1000);
  // A peer stamp with a spent counter at the current wall.
  const Hlc merged = f.clock.merge_hlc({1000, kMax, 3});
  EXPECT_EQ(merged, (Hlc{1001, 0, kNode}));
  EXPECT_GT(merged, (Hlc{1000, kMax, 3}));
  // Ticking on from a spent local counter does the same.
  FakeClock g(5000);
  g.clock.merge_hlc({5000, kMax - 1, 3});  // local (5000, kMax)
  EXPECT_EQ(g.clock.tick_hlc(), (Hlc{5001, 0, kNode}));
}

TEST(HlcClockTest, ConcurrentTicksAreStrictlyIncreasing) {
  FakeClock f(1);
  constexpr int kThreads = 4, kPerThread = 2000;
  // Sized up front and indexed by thread, so each thread appends to its own vector and no lock is
  // needed.
  std::vector<std::vector<Hlc>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread moves the time on 20 times in its 2000 ticks, so the run mixes counter
        // restarts with counting on.
        if (i % 100 == 0) f.now->fetch_add(1);
        seen[t].push_back(f.clock.tick_hlc());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<Hlc> all;
  for (auto& s : seen) {
    // `is_sorted` accepts equal neighbours; the `adjacent_find` over all stamps below is what
    // rules out duplicates, within a thread as well as between threads.
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    all.insert(all.end(), s.begin(), s.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(HlcClockTest, RealClockStartsNearNow) {
  HlcClock clock;
  clock.set_node_id(5);
  Hlc h = clock.tick_hlc();
  EXPECT_GT(h.wall, 1600000000000ULL);  // after 2020
  EXPECT_EQ(h.node, 5u);
  EXPECT_EQ(clock.node_id(), 5u);
}

}  // namespace
}  // namespace korvane
