#include "base/unix_time.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace korvane {
namespace {

constexpr double kNanosPerSec = 1e9;
constexpr double kMillisPerSec = 1000.0;
// 2^64 as a double: the first value that no longer fits an unsigned 64-bit.
constexpr double kTwoTo64 = 18446744073709551616.0;

}  // namespace

double now_secs() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / kNanosPerSec;
}

std::uint64_t secs_to_millis(double secs) {
  double ms = secs * kMillisPerSec;
  if (!(ms > 0.0)) return 0;  // negative, zero or NaN
  if (ms >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

std::uint64_t now_millis() { return secs_to_millis(now_secs()); }

}  // namespace korvane
