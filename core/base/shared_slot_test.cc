#include "base/shared_slot.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(SharedSlotTest, CompareExchangeReplacesOnlyTheSameObjectOfTheSameOwner) {
  auto first = std::make_shared<const int>(1);
  SharedSlot<const int> slot(first);

  // The same address under another owner (an aliasing pointer) is not the
  // value held, as std::atomic<shared_ptr> compares them.
  auto other_owner = std::make_shared<int>(0);
  std::shared_ptr<const int> alias(other_owner, first.get());
  std::shared_ptr<const int> expected = alias;
  EXPECT_FALSE(slot.compare_exchange(expected, std::make_shared<const int>(9)));
  EXPECT_EQ(expected, first);
  EXPECT_FALSE(expected.owner_before(first) || first.owner_before(expected));
  EXPECT_EQ(*slot.load(), 1);

  EXPECT_TRUE(slot.compare_exchange(expected, std::make_shared<const int>(2)));
  EXPECT_EQ(*slot.load(), 2);
  EXPECT_EQ(first.use_count(), 2);  // `first` and the stale `expected`, not the slot

  slot.store(nullptr);
  EXPECT_EQ(slot.load(), nullptr);
}

// Readers must always see a whole value of one generation while writers
// replace it; under ThreadSanitizer this is also the race check.
TEST(SharedSlotTest, LoadsSeeWholeValuesWhileWritersReplaceThem) {
  struct Pair {
    int a, b;
  };
  SharedSlot<const Pair> slot(std::make_shared<const Pair>(Pair{0, 0}));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        std::shared_ptr<const Pair> p = slot.load();
        if (p->a != p->b) torn.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 1; i <= 20000; ++i) slot.store(std::make_shared<const Pair>(Pair{i, i}));
  });
  threads.emplace_back([&] {
    for (int i = 1; i <= 20000; ++i) {
      std::shared_ptr<const Pair> seen = slot.load();
      slot.compare_exchange(seen, std::make_shared<const Pair>(Pair{-i, -i}));
    }
  });
  threads[3].join();
  threads[4].join();
  stop.store(true);
  for (int r = 0; r < 3; ++r) threads[r].join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace korvane
