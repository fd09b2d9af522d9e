#include "engine/recall/recall_workers.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/recall/recall_parallel.h"

namespace korvane {
namespace {

TEST(RecallWorkers, RunsEveryTaskOnceAndReturnsWhenAllAreDone) {
  RecallWorkers workers(3);
  for (const std::size_t count : {1u, 2u, 4u, 9u, 100u}) {
    std::vector<std::atomic<int>> runs(count);
    auto task = [&](std::size_t i) { runs[i].fetch_add(1); };
    ASSERT_TRUE(workers.run(count, task));
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  }
}

// Every worker a job asks for joins it after sleeping, whether the caller
// wakes them all or, in a led job whose first task has been outlasting the
// others, one of them wakes the rest. Each task waits until as many
// threads as the job can use are inside at once, which only happens when
// every one was woken.
TEST(RecallWorkers, EveryWorkerAJobAsksForJoinsItAfterSleeping) {
  RecallWorkers workers(4);
  auto nothing = [](std::size_t) {};
  auto long_first = [](std::size_t i) {
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  for (const bool relayed : {false, true}) {
    for (const std::size_t count : {2u, 3u, 5u}) {
      // A led job whose first task outlasts the others makes the next led
      // job relay its wake-up; a plain job leaves that alone.
      if (relayed) {
        ASSERT_TRUE(workers.run_led(5, long_first));
      } else {
        ASSERT_TRUE(workers.run(5, nothing));
      }
      // Long past the workers' short watch for a next job: all are asleep.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::atomic<std::size_t> inside{0};
      std::atomic<int> gave_up{0};
      auto task = [&](std::size_t) {
        inside.fetch_add(1);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (inside.load() < count) {
          if (std::chrono::steady_clock::now() > give_up) {
            gave_up.fetch_add(1);
            return;
          }
          std::this_thread::yield();
        }
      };
      ASSERT_TRUE(relayed ? workers.run_led(count, task) : workers.run(count, task));
      EXPECT_EQ(gave_up.load(), 0) << count << " tasks, relayed " << relayed;
    }
  }
}

TEST(RecallWorkers, BusyStoppedOrThreadlessPoolsRefuseWithoutRunning) {
  RecallWorkers workers(2);
  std::atomic<int> inner_runs{0};
  std::atomic<bool> nested_refused{false};
  auto inner = [&](std::size_t) { inner_runs.fetch_add(1); };
  // A task that asks the same pool again finds it busy.
  auto outer = [&](std::size_t i) {
    if (i == 0) nested_refused = !workers.run(3, inner);
  };
  ASSERT_TRUE(workers.run(2, outer));
  EXPECT_TRUE(nested_refused.load());
  EXPECT_EQ(inner_runs.load(), 0);

  workers.stop();
  workers.stop();
  EXPECT_FALSE(workers.run(3, inner));
  EXPECT_EQ(inner_runs.load(), 0);

  RecallWorkers none(0);
  EXPECT_FALSE(none.run(3, inner));
  EXPECT_EQ(inner_runs.load(), 0);
}

TEST(RecallWorkers, SharesCoverEveryPositionWithOrWithoutThePool) {
  RecallWorkers workers(3);
  RecallWorkers stopped(3);
  stopped.stop();
  for (RecallWorkers* pool : {&workers, &stopped, static_cast<RecallWorkers*>(nullptr)}) {
    const UseRecallWorkers use(pool);
    for (const std::size_t n : {0u, 1u, 7u, 1000u, 1001u}) {
      std::vector<int> hits(n, 0);
      for_each_share(n, 10, 4, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) ++hits[i];
      });
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i], 1) << n << " " << i;
      const std::vector<std::uint32_t> kept =
          rows_in_shares(n, 10, [](std::uint32_t row) { return row % 3 == 0; });
      std::vector<std::uint32_t> expected;
      for (std::size_t i = 0; i < n; i += 3) expected.push_back(static_cast<std::uint32_t>(i));
      EXPECT_EQ(kept, expected);
    }
  }
  EXPECT_EQ(current_recall_workers(), nullptr);
}

TEST(RecallWorkers, RecallsOnSeveralThreadsShareOnePool) {
  RecallWorkers workers(3);
  std::atomic<long> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      const UseRecallWorkers use(&workers);
      for (int round = 0; round < 200; ++round) {
        for_each_share(64, 8, 4, [&](std::size_t begin, std::size_t end) {
          total.fetch_add(static_cast<long>(end - begin));
        });
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(total.load(), 4L * 200 * 64);
}

}  // namespace
}  // namespace korvane
