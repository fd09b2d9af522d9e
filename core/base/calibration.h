// Importance calibration: keeping the importance scale meaningful.
//
// Two pure rules, applied by the engine's write path and its recalibration
// pass:
//
// - Saturation deflation at write time. Each namespace keeps an
//   exponentially weighted average (alpha 0.15) of the raw importance its
//   writers request. Once a namespace has at least 8 writes averaging above
//   0.8 (everything marked critical), a new importance above 0.7 is pulled
//   toward 0.7: the band above 0.7 shrinks by (0.3 - 0.25 s) / 0.3 with the
//   saturation strength s = (avg - 0.8) / 0.2 in [0, 1], so at full
//   saturation a raw 1.0 is stored as 0.75. Values at or below 0.7 are never
//   touched, so the scale keeps headroom and 1.0 stays rare.
// - Use-it-or-lose-it. An active memory with importance above 0.5 that nobody
//   accessed for a long time is capped: the cap falls from 1.0 to 0.7 over 90
//   days without access, damped by ln(1 + access count) + 1 so that often
//   used memories lose less.
//
// Namespace resolution is shared with every writer: an empty or blank
// namespace is "default", any other is used exactly as given.
//
// Thread safety: pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::string_view kDefaultNamespace = "default";

// Weight of the newest write in the namespace average.
inline constexpr double kImportanceEwmaAlpha = 0.15;
// Deflation applies only above this importance ...
inline constexpr double kCalibrationFloor = 0.7;
// ... with at least this many earlier writes in the namespace ...
inline constexpr std::int64_t kCalibrationMinCount = 8;
// ... whose average is above this.
inline constexpr double kSaturationThreshold = 0.8;
// How much of the band above the floor full saturation takes away.
inline constexpr double kSaturationCut = 0.25;

// Recalibration: candidates have importance above this.
inline constexpr double kRecalibrationCandidateMin = 0.5;
// Seconds without access after which a memory counts as fully stale (90 days).
inline constexpr double kStalenessHorizonSecs = 7776000.0;
// The strongest cut (at full staleness and no access).
inline constexpr double kRecalibrationCutStrength = 0.6;
// A drop smaller than this is not a change.
inline constexpr double kRecalibrationSignificance = 0.000001;
// At most this many adjusted rids are listed in a report.
inline constexpr std::size_t kRecalibrationSampleLimit = 50;

// "default" for an empty or blank namespace, else the namespace unchanged.
std::string resolve_namespace(std::string_view ns);

// The importance to store for a raw importance `raw`, given the namespace's
// average and write count before this write.
double calibrate_importance(double raw, double ewma, std::int64_t count);

// The importance cap of a memory last accessed at `last_access` and accessed
// `access_count` times, at time `now`; between 0.7 and 1.0. A last access in
// the future counts as now.
double unused_importance_cap(double now, double last_access, std::int64_t access_count);

}  // namespace korvane
