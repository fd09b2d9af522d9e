// The current time as the store writes it: Unix seconds as a double, whole
// seconds plus nanoseconds / 1e9. (Named unix_time rather than time so that
// it can never shadow the C library's <time.h> on the include path.)
#pragma once

#include <cstdint>

namespace korvane {

double now_secs();

// Milliseconds since the Unix epoch from `now_secs`: truncated, 0 for a
// clock before the epoch, saturating at the largest 64-bit value.
std::uint64_t now_millis();

// The same conversion for a given time in seconds.
std::uint64_t secs_to_millis(double secs);

}  // namespace korvane
