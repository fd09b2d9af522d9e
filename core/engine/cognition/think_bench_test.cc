// The engine side of bench/think.py, not a test: it is disabled, so ctest
// never runs it. The script builds a store file, hands a copy to
//
//   KORVANEDB_BENCH_STORE=<file> KORVANEDB_BENCH_DIM=<dim> korvanedb_tests \
//       --gtest_also_run_disabled_tests --gtest_filter='ThinkBench.*'
//
// and reads the one "BENCH {json}" line it prints: the time of one think
// pass and of one maintenance cycle, each with the longest time a probe
// thread waited for the write connection while it ran.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "engine/cognition/maintenance.h"
#include "engine/cognition/think.h"
#include "engine/oplog/materializer.h"
#include "engine/store/hold_probe_test_support.h"

namespace korvane::cognition {
namespace {

using Clock = std::chrono::steady_clock;

TEST(ThinkBench, DISABLED_ThinkAndMaintainAStoreFile) {
  auto opened = open_bench_store();
  if (!opened) GTEST_SKIP() << "set KORVANEDB_BENCH_STORE and _DIM";
  ASSERT_TRUE(opened->ok()) << opened->error().message();
  std::shared_ptr<KorvaneDB> handle = std::move(*opened).value();
  KorvaneDB& db = *handle;
  AllWorkerGuards workers = spawn_all_workers(handle, 2);

  double think_secs = 0, think_hold = 0, cycle_secs = 0, cycle_hold = 0;
  {
    HoldProbe probe(db);
    const Clock::time_point t0 = Clock::now();
    auto r = think(db, ThinkConfig{});
    ASSERT_TRUE(r.ok()) << r.error().message();
    think_secs = std::chrono::duration<double>(Clock::now() - t0).count();
    think_hold = probe.stop();
  }
  std::size_t errors = 0;
  {
    HoldProbe probe(db);
    const Clock::time_point t0 = Clock::now();
    errors = run_maintenance_cycle(db, MaintenanceCycleConfig{}).errors.size();
    cycle_secs = std::chrono::duration<double>(Clock::now() - t0).count();
    cycle_hold = probe.stop();
  }
  std::printf(
      "BENCH {\"think_secs\": %.6f, \"think_longest_hold_secs\": %.6f, \"cycle_secs\": %.6f, "
      "\"cycle_longest_hold_secs\": %.6f, \"cycle_errors\": %zu}\n",
      think_secs, think_hold, cycle_secs, cycle_hold, errors);
}

}  // namespace
}  // namespace korvane::cognition
