// Test helpers of the index's test files: clustered test points, and a
// comparison of two indexes graph for graph (levels, deleted flags,
// in-degree counts, every list at every level, the entry point). For tests
// only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vector/hnsw.h"

namespace korvane {

using Vec = std::vector<float>;

inline std::string id_of(std::size_t i) { return "n" + std::to_string(i); }

// Points around a few centres: inserts land near one another, so their
// searches read lists earlier ones change, and folds that remove a
// cluster's nodes can strand others.
struct Points {
  std::mt19937_64 rng;
  std::size_t dim;
  std::vector<Vec> centres;

  Points(std::uint64_t seed, std::size_t dim, std::size_t clusters) : rng(seed), dim(dim) {
    std::normal_distribution<float> d(0.0f, 1.0f);
    for (std::size_t c = 0; c < clusters; ++c) {
      Vec v(dim);
      for (float& x : v) x = d(rng);
      centres.push_back(v);
    }
  }
  Vec draw() {
    std::normal_distribution<float> d(0.0f, 0.3f);
    Vec v = centres[rng() % centres.size()];
    for (float& x : v) x += d(rng);
    return v;
  }
};

inline void expect_same_graph(const HnswIndex& a, const HnswIndex& b) {
  ASSERT_EQ(a.slot_count(), b.slot_count());
  ASSERT_EQ(a.entry_point(), b.entry_point());
  ASSERT_EQ(a.live_count(), b.live_count());
  for (std::uint32_t s = 0; s < a.slot_count(); ++s) {
    ASSERT_EQ(a.is_deleted(s), b.is_deleted(s)) << s;
    ASSERT_EQ(a.level_of_slot(s), b.level_of_slot(s)) << s;
    ASSERT_EQ(a.level0_in_degree(s), b.level0_in_degree(s)) << s;
    for (std::uint32_t l = 0; l <= a.level_of_slot(s); ++l) {
      auto la = a.links(s, l), lb = b.links(s, l);
      ASSERT_TRUE(std::equal(la.begin(), la.end(), lb.begin(), lb.end()))
          << "slot " << s << " level " << l;
    }
  }
}

}  // namespace korvane
