// The engine side of bench/consolidation.py, not a test: it is disabled, so
// ctest never runs it. The script builds a store file, hands a copy to
//
//   KORVANEDB_BENCH_STORE=<file> KORVANEDB_BENCH_DIM=<dim> korvanedb_tests \
//       --gtest_also_run_disabled_tests --gtest_filter='ConsolidationBench.*'
//
// and reads the one "BENCH {json}" line it prints: the time of a
// consolidation sweep over every page, the time of one full mining pass, and
// for each the longest time a probe thread waited for the write connection
// (how long the pass kept other writers out).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "engine/consolidation/consolidate.h"
#include "engine/oplog/materializer.h"
#include "engine/patterns/patterns.h"
#include "engine/store/hold_probe_test_support.h"
#include "engine/store/meta.h"

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

TEST(ConsolidationBench, DISABLED_SweepAndMineAStoreFile) {
  auto opened = open_bench_store();
  if (!opened) GTEST_SKIP() << "set KORVANEDB_BENCH_STORE and _DIM";
  ASSERT_TRUE(opened->ok()) << opened->error().message();
  std::shared_ptr<KorvaneDB> handle = std::move(*opened).value();
  KorvaneDB& db = *handle;
  // The workers a host's store runs: the compactor keeps the write delta
  // from filling, the materializers apply the syntheses' deferred work.
  AllWorkerGuards workers = spawn_all_workers(handle, 2);

  std::size_t calls = 0, syntheses = 0, backpressure_retries = 0;
  double consolidate_secs = 0.0, consolidate_hold = 0.0;
  {
    HoldProbe probe(db);
    const Clock::time_point t0 = Clock::now();
    for (;;) {
      auto reports = consolidate::consolidate(db, 2, 100, true, false, 0.6, 7.0);
      if (!reports.ok() && reports.error().kind() == ErrorKind::kIngestQueueFull) {
        ++backpressure_retries;
        std::this_thread::sleep_for(std::chrono::milliseconds(reports.error().retry_after_ms()));
        continue;
      }
      ASSERT_TRUE(reports.ok()) << reports.error().message();
      ++calls;
      syntheses += reports->size();
      ConnGuard g = db.conn();
      auto offset = get_meta(*g, consolidate::kScanOffsetKey);
      ASSERT_TRUE(offset.ok());
      if (offset->value_or("0") == "0") break;
    }
    consolidate_secs = secs_since(t0);
    consolidate_hold = probe.stop();
  }
  double mine_secs = 0.0, mine_hold = 0.0;
  patterns::MiningCounts counts;
  {
    HoldProbe probe(db);
    const Clock::time_point t0 = Clock::now();
    auto mined = patterns::mine_patterns(db, patterns::PatternConfig{});
    ASSERT_TRUE(mined.ok()) << mined.error().message();
    counts = *mined;
    mine_secs = secs_since(t0);
    mine_hold = probe.stop();
  }
  std::printf(
      "BENCH {\"consolidate_calls\": %zu, \"syntheses\": %zu, \"consolidate_secs\": %.6f, "
      "\"consolidate_longest_hold_secs\": %.6f, \"mine_secs\": %.6f, \"mine_longest_hold_secs\": "
      "%.6f, \"patterns_new\": %llu, \"backpressure_retries\": %zu}\n",
      calls, syntheses, consolidate_secs, consolidate_hold, mine_secs, mine_hold,
      static_cast<unsigned long long>(counts.inserted), backpressure_retries);
}

}  // namespace
}  // namespace korvane
