// Test helper: compares two indexes graph for graph (levels, deleted flags,
// in-degree counts, every list at every level, the entry point). For tests
// only; included by the index's test files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "vector/hnsw.h"

namespace korvane {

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
