// Helpers of the engine benchmarks (disabled tests that bench/ scripts run on
// a store file they built). A probe: a thread that takes and drops the write
// connection in a loop, so the longest wait it sees is the longest time
// anyone else kept the connection (other writers out).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "engine/engine.h"

namespace korvane {

class HoldProbe {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HoldProbe(KorvaneDB& db) : db_(db), thread_([this] { run(); }) {}
  ~HoldProbe() { stop(); }
  HoldProbe(const HoldProbe&) = delete;
  HoldProbe& operator=(const HoldProbe&) = delete;

  // Stops the probe; the longest wait in seconds.
  double stop() {
    if (thread_.joinable()) {
      done_ = true;
      thread_.join();
    }
    return longest_;
  }

 private:
  void run() {
    while (!done_) {
      const Clock::time_point t0 = Clock::now();
      { ConnGuard g = db_.conn(); }
      longest_ = std::max(longest_, std::chrono::duration<double>(Clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  KorvaneDB& db_;
  std::atomic<bool> done_{false};
  double longest_ = 0.0;  // written by the probe thread only, read after join
  std::thread thread_;
};

// Opens the store file a benchmark script handed over in
// KORVANEDB_BENCH_STORE with the width in KORVANEDB_BENCH_DIM; none when
// either is unset (the benchmark then skips).
inline std::optional<Result<std::unique_ptr<KorvaneDB>>> open_bench_store() {
  const char* path = std::getenv("KORVANEDB_BENCH_STORE");
  const char* dim = std::getenv("KORVANEDB_BENCH_DIM");
  if (path == nullptr || dim == nullptr) return std::nullopt;
  return KorvaneDB::create(path, std::strtoul(dim, nullptr, 10));
}

}  // namespace korvane
