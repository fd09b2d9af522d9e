#include "vector/distance_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace korvane {
namespace {

struct Item {
  std::uint32_t tag = 0;
  double distance = 0.0;
  bool operator==(const Item&) const = default;
};

std::vector<Item> reference(std::vector<Item> v) {
  std::stable_sort(v.begin(), v.end(), [](const Item& a, const Item& b) {
    return distance_less(a.distance, b.distance);
  });
  return v;
}

// Sizes on both sides of the switch to the radix sort; distances drawn from
// a few values (many ties) or from every double a search can meet.
TEST(DistanceSortTest, EqualsAStableSortByTheTotalOrder) {
  std::mt19937_64 rng(7);
  const double odd[] = {0.0, -0.0, 2.0, 1.0, std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::denorm_min(), -1e-300, 0.5};
  const std::vector<std::size_t> sizes{0, 1, 17, kRadixSortMin - 1, kRadixSortMin, 800, 5000};
  for (std::size_t n : sizes) {
    for (int mode = 0; mode < 3; ++mode) {
      std::vector<Item> v(n);
      for (std::size_t i = 0; i < n; ++i) {
        v[i].tag = static_cast<std::uint32_t>(i);
        if (mode == 0) {
          v[i].distance = std::uniform_real_distribution<double>(0.0, 2.0)(rng);
        } else if (mode == 1) {
          v[i].distance = 0.25 * static_cast<double>(rng() % 5);  // mostly ties
        } else {
          v[i].distance = odd[rng() % std::size(odd)];
        }
      }
      const std::vector<Item> expected = reference(v);
      std::vector<Item> buffer;
      stable_sort_by_distance(v, buffer);
      // NaN != NaN: the tags tell the order.
      ASSERT_EQ(expected.size(), v.size());
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(expected[i].tag, v[i].tag) << "n=" << n << " mode=" << mode << " at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace korvane
