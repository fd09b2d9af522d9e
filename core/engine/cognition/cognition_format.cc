#include "engine/cognition/cognition_format.h"

#include <cstdio>
#include <vector>

namespace korvane::cognition {

std::string fixed(double v, int decimals) {
  // printf rounds the exact binary value, halfway cases to even.
  const int n = std::snprintf(nullptr, 0, "%.*f", decimals, v);
  std::vector<char> buf(static_cast<std::size_t>(n) + 1);
  std::snprintf(buf.data(), buf.size(), "%.*f", decimals, v);
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace korvane::cognition
