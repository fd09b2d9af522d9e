/*
 * Computes the stored importance and the cap for unused memories by plain arithmetic on the
 * caller's figures, keeping no state between calls.
 */
#include "base/calibration.h"

#include <algorithm>
#include <cmath>

#include "base/unicode_text.h"

namespace korvane {

std::string resolve_namespace(std::string_view ns) {
  if (is_blank(ns)) return std::string(kDefaultNamespace);
  return std::string(ns);
}

double calibrate_importance(double raw, double ewma, std::int64_t count) {
  if (raw <= kCalibrationFloor || count < kCalibrationMinCount || ewma <= kSaturationThreshold) {
    return raw;
  }
  // With raw 0.9 and an average of 0.9, s is 0.5 and top is 0.875, so 0.9, two thirds up the old
  // band, lands two thirds up the new one at about 0.8167.
  const double s =
      std::clamp((ewma - kSaturationThreshold) / (1.0 - kSaturationThreshold), 0.0, 1.0);
  const double top = s * -kSaturationCut + 1.0;
  const double y = (top - kCalibrationFloor) *
                       ((raw - kCalibrationFloor) / (1.0 - kCalibrationFloor)) +
                   kCalibrationFloor;
  return std::clamp(y, 0.0, 1.0);
}

double unused_importance_cap(double now, double last_access, std::int64_t access_count) {
  const double staleness = std::min(1.0, std::max(now - last_access, 0.0) / kStalenessHorizonSecs);
  // A negative count is taken as zero, which keeps the logarithm's argument at 1 or more and the
  // divisor below from falling under 1.
  const double accesses = static_cast<double>(std::max<std::int64_t>(access_count, 0));
  const double damping = std::log(1.0 + accesses) + 1.0;
  const double u = std::clamp(kRecalibrationCutStrength * staleness / damping, 0.0,
                              kRecalibrationCutStrength);
  // Maps u in [0, 0.6] onto a cap in [0.7, 1.0].
  constexpr double kCapHalfSpan = 0.5;
  return (1.0 - u) * kCapHalfSpan + kCapHalfSpan;
}

}  // namespace korvane
