/*
 * Checks the background workers on a live store, along with the worker-count rule and the write
 * router's count of writers. The worker tests open a store, spawn a set of guards and watch from
 * outside, through the thread names the kernel reports and through reference counts. Since the
 * workers run at their own pace, their effects are polled for with a deadline. Thread counts are
 * compared with one taken before spawning.
 */
#include "engine/oplog/materializer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "engine/index/search_state.h"
#include "engine/recall/search_test_support.h"
#include "engine/write/write_router.h"
#include "vector/delta_index.h"

namespace korvane {
namespace {

using testing_support::seeded_vector;
using testing_support::StoreTest;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDim = 8;

// Threads of this process whose name starts with "korvanedb-".
int worker_threads() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // A thread can end between the listing and this open; the name then stays empty and is not
    // counted.
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    // The kernel keeps 15 bytes of a name, so "korvanedb-compactor" reads "korvanedb-compa"; the
    // 10-byte prefix survives the cut.
    if (name.rfind("korvanedb-", 0) == 0) ++n;
  }
  ::closedir(dir);
  return n;
}

// Polls `done` for up to two seconds.
bool eventually(const std::function<bool()>& done) {
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, for a condition that came true during the final sleep.
  return done();
}

TEST(WorkerCountTest, HalfTheProcessorsWithinTwoToSixteen) {
  // Halving rounds down before the clamp: 31 gives 15, 1 gives 0 and is raised to 2, 64 gives 32
  // and is cut to 16.
  const std::pair<std::optional<std::size_t>, std::size_t> cases[] = {
      {1, 2}, {2, 2}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {16, 8}, {31, 15}, {32, 16}, {64, 16},
      {std::nullopt, 2}};
  for (const auto& [cpus, expected] : cases) {
    EXPECT_EQ(worker_count_for(cpus), expected) << (cpus ? *cpus : 0);
  }
  const std::size_t n = recommended_worker_count();
  EXPECT_GE(n, 2u);
  EXPECT_LE(n, 16u);
}

TEST(WriteRouterTest, CountsWritersAndReleasesOnEveryPath) {
  auto router = std::make_shared<WriteRouter>();
  {
    std::vector<SyncWriteGuard> guards;
    for (int i = 0; i < 3; ++i) {
      auto g = router->try_enter_sync_writer();
      ASSERT_TRUE(g.has_value());
      // The moved-from guard dies with each iteration; the count of 3 below shows that it releases
      // nothing.
      guards.push_back(std::move(*g));
    }
    EXPECT_EQ(router->sync_writers(), 3u);
  }
  EXPECT_EQ(router->sync_writers(), 0u);
  EXPECT_FALSE(router->cutover());
}

class WorkersTest : public StoreTest {};

TEST_F(WorkersTest, GuardsStopAndJoinPromptly) {
  std::shared_ptr<KorvaneDB> db = open_store(kDim);
  const int before = worker_threads();
  auto guards = std::make_unique<AllWorkerGuards>(spawn_all_workers(db, 3));
  EXPECT_EQ(guards->materializers.size(), 3u);
  ASSERT_TRUE(guards->compactor.has_value());
  ASSERT_TRUE(guards->checkpointer.has_value());
  EXPECT_TRUE(eventually([&] { return worker_threads() == before + 5; }));
  const auto start = Clock::now();
  guards.reset();
  // Sleeping out every wait could take 3 x 100 ms for the materializers plus 250 ms for the
  // compactor, so this bound relies on the stop request interrupting them.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(worker_threads(), before);
}

TEST_F(WorkersTest, WorkersNeverKeepTheEngineAliveAndEndWithoutIt) {
  std::shared_ptr<KorvaneDB> db = open_store(kDim);
  const int before = worker_threads();
  AllWorkerGuards guards = spawn_all_workers(db, 2);
  std::weak_ptr<KorvaneDB> weak = db;
  // Whatever a worker holds, it is only for a moment.
  EXPECT_TRUE(eventually([&] { return db.use_count() == 1; }));
  db.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_TRUE(eventually([&] { return worker_threads() == before; }));
  guards.stop_all();  // joins threads that have already ended
}

TEST_F(WorkersTest, ZeroMaterializersStillStartsTheCompactor) {
  std::shared_ptr<KorvaneDB> db = open_store(kDim);
  AllWorkerGuards guards = spawn_all_workers(db, 0);
  EXPECT_TRUE(guards.materializers.empty());
  EXPECT_TRUE(guards.compactor.has_value());
}

TEST_F(WorkersTest, CompactorFoldsAHalfFullDeltaIntoTheColdIndex) {
  std::shared_ptr<KorvaneDB> db = open_store(kDim);
  auto delta = db->search_state()->delta;
  const std::size_t half = delta->max_entries() / 2;
  // Filled before any worker starts, so the compactor finds the fold due on its first pass and
  // needs no signal.
  for (std::size_t i = 0; i < half; ++i) {
    ASSERT_TRUE(delta->append_inner("r" + std::to_string(i),
                                    seeded_vector(kDim, static_cast<std::uint32_t>(i)), i + 1, true)
                    .ok());
  }
  AllWorkerGuards guards = spawn_all_workers(db, 0);
  EXPECT_TRUE(eventually([&] { return delta->delta_len() == 0; }));
  EXPECT_EQ(delta->cold()->live_count(), half);
}

}  // namespace
}  // namespace korvane
