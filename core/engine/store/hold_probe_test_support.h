// A probe for the engine benchmarks: a thread that takes and drops the write
// connection in a loop, so the longest wait it sees is the longest time
// anyone else kept the connection (other writers out).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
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

}  // namespace korvane
