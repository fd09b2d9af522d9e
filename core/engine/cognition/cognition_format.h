// Number formatting of the trigger reason templates.
//
// Thread safety: pure functions.
#pragma once

#include <string>

namespace korvane::cognition {

// `v` in fixed-point notation with exactly `decimals` digits after the point
// (none and no point for 0), rounded to nearest with ties to even.
std::string fixed(double v, int decimals);

}  // namespace korvane::cognition
