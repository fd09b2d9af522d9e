/*
 * Sums the dot product over the shared prefix in double, where squares of large floats cannot
 * overflow.
 */
#include "vector/similarity.h"

#include <algorithm>
#include <cmath>

namespace korvane {

double cosine_similarity(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  double dot = -0.0;
  for (std::size_t i = 0; i < n; ++i) dot += static_cast<double>(a[i]) * b[i];
  double na = 0.0, nb = 0.0;
  for (float x : a) na += static_cast<double>(x) * x;
  for (float x : b) nb += static_cast<double>(x) * x;
  // The negated comparison also sends a NaN norm to 0.0.
  if (!(na > 0.0) || !(nb > 0.0)) return 0.0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace korvane
