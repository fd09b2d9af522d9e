#include "vector/search_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

namespace korvane {
namespace {

// Every task runs exactly once per job, over many jobs back to back (a
// helper that wakes late must not run a task of a job that has finished).
TEST(SearchWorkersTest, EveryTaskRunsOncePerJob) {
  for (std::size_t helpers : {0u, 1u, 3u}) {
    SCOPED_TRACE(helpers);
    SearchWorkers workers(helpers);
    EXPECT_EQ(helpers, workers.threads());
    for (std::size_t job = 0; job < 300; ++job) {
      const std::size_t count = job % 17;
      std::vector<std::atomic<int>> runs(count);
      workers.run(count, [&](std::size_t i) { runs[i].fetch_add(1); });
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(1, runs[i].load()) << job << " " << i;
    }
  }
}

TEST(SearchWorkersTest, TasksRunOnHelpersAndTheCaller) {
  SearchWorkers workers(2);
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::atomic<int> waiting{0};
  // Each task waits until three run at once, which needs both helpers and
  // the caller.
  workers.run(3, [&](std::size_t) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.insert(std::this_thread::get_id());
    }
    waiting.fetch_add(1);
    while (waiting.load() < 3) std::this_thread::yield();
  });
  EXPECT_EQ(3u, seen.size());
  EXPECT_TRUE(seen.count(std::this_thread::get_id()));
}

// Between `start` and `finish` the helpers work while the caller does
// something else; `finish` runs what is left (everything, without helpers)
// and returns only when every task has returned.
TEST(SearchWorkersTest, StartedJobRunsWhileTheCallerWorks) {
  for (std::size_t helpers : {0u, 2u}) {
    SCOPED_TRACE(helpers);
    SearchWorkers workers(helpers);
    for (std::size_t count : {0u, 1u, 9u}) {
      std::vector<std::atomic<int>> runs(count);
      std::atomic<bool> caller_done{false};
      std::atomic<int> after_caller{0};
      const std::function<void(std::size_t)> task = [&](std::size_t i) {
        if (caller_done.load()) after_caller.fetch_add(1);
        runs[i].fetch_add(1);
      };
      workers.start(count, task);
      caller_done.store(true);
      workers.finish();
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(1, runs[i].load()) << count << " " << i;
      // Without helpers nothing runs before `finish`.
      if (helpers == 0) EXPECT_EQ(static_cast<int>(count), after_caller.load());
    }
    // A plain run after the halves still works.
    std::atomic<int> ran{0};
    workers.run(5, [&](std::size_t) { ran.fetch_add(1); });
    EXPECT_EQ(5, ran.load());
  }
}

TEST(SearchWorkersTest, DefaultThreadsLeaveCoresToTheRest) {
  EXPECT_EQ(0u, SearchWorkers::default_threads(1));
  EXPECT_EQ(0u, SearchWorkers::default_threads(2));
  EXPECT_EQ(2u, SearchWorkers::default_threads(4));
  EXPECT_EQ(4u, SearchWorkers::default_threads(8));
  EXPECT_EQ(4u, SearchWorkers::default_threads(64));
}

}  // namespace
}  // namespace korvane
