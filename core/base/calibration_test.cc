/*
 * Pins both calibration rules and the namespace fallback at their boundaries, where a changed
 * comparison or constant would show first.
 */
#include "base/calibration.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

constexpr double kDay = 86400.0;

TEST(CalibrationTest, DeflatesOnlySaturatedNamespaces) {
  // Exact equality is used where the raw value must come back untouched, and a tolerance where the
  // deflation arithmetic runs.
  EXPECT_EQ(calibrate_importance(1.0, 1.0, 7), 1.0);  // too few writes
  EXPECT_DOUBLE_EQ(calibrate_importance(1.0, 1.0, 8), 0.75);
  EXPECT_EQ(calibrate_importance(1.0, 0.8, 100), 1.0);  // average not above 0.8
  EXPECT_EQ(calibrate_importance(0.7, 1.0, 100), 0.7);  // at the floor
  EXPECT_DOUBLE_EQ(calibrate_importance(1.0, 0.9, 8), 0.875);
  EXPECT_NEAR(calibrate_importance(0.9, 0.9, 8), 0.8166666666666667, 1e-12);
}

TEST(CalibrationTest, NamespaceResolution) {
  EXPECT_EQ(resolve_namespace(""), "default");
  EXPECT_EQ(resolve_namespace("  \t"), "default");
  EXPECT_EQ(resolve_namespace(" a "), " a ");
}

TEST(CalibrationTest, UnusedImportanceCap) {
  const double now = 1e9;
  EXPECT_DOUBLE_EQ(unused_importance_cap(now, now - 100 * kDay, 0), 0.7);
  EXPECT_DOUBLE_EQ(unused_importance_cap(now, now - 45 * kDay, 0), 0.85);
  // Ten accesses give a damping of ln(11) + 1, about 3.398, so the cut of 0.6 shrinks to about
  // 0.1766 and the cap is 1 - 0.0883.
  EXPECT_NEAR(unused_importance_cap(now, now - 90 * kDay, 10), 0.9117, 1e-4);
  EXPECT_DOUBLE_EQ(unused_importance_cap(now, now, 0), 1.0);
  EXPECT_DOUBLE_EQ(unused_importance_cap(now, now + kDay, 0), 1.0);  // future: fresh
  EXPECT_DOUBLE_EQ(unused_importance_cap(now, now - 100 * kDay, -5), 0.7);
}

}  // namespace
}  // namespace korvane
