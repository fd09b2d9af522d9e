/*
 * Checks the clock reading against a wide plausible range and the millisecond conversion at its
 * edges.
 */
#include "base/unix_time.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(UnixTimeTest, NowIsSecondsWithAFraction) {
  double a = now_secs();
  EXPECT_GT(a, 1600000000.0);
  EXPECT_LT(a, 5000000000.0);
  EXPECT_LE(a, now_secs());
}

TEST(UnixTimeTest, MillisecondsTruncateAndSaturate) {
  // 1.0019 s is 1001.9 ms; rounding would give 1002.
  EXPECT_EQ(secs_to_millis(1.0019), 1001u);
  EXPECT_EQ(secs_to_millis(0.0), 0u);
  EXPECT_EQ(secs_to_millis(-5.0), 0u);
  EXPECT_EQ(secs_to_millis(std::nan("")), 0u);
  EXPECT_EQ(secs_to_millis(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(secs_to_millis(INFINITY), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace korvane
