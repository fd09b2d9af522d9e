// The compact first pass may only ever rule out a vector whose exact
// similarity is below the floor: checked against the exact similarity over
// widths, scales and awkward vectors, right at the floor's edge.
#include "engine/index/compact_vectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "vector/hnsw.h"
#include "vector/kernels.h"

namespace korvane {
namespace {

std::vector<float> random_vector(std::mt19937_64& rng, std::size_t dim, double scale) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(dim);
  for (float& x : v) x = static_cast<float>(normal(rng) * scale);
  return v;
}

// An index of `count` random vectors named prefix0, prefix1, ...
std::shared_ptr<HnswIndex> random_index(std::mt19937_64& rng, std::size_t dim, int count,
                                        const std::string& prefix, double scale = 1.0) {
  auto index = std::make_shared<HnswIndex>(dim);
  for (int i = 0; i < count; ++i) {
    EXPECT_TRUE(index->insert(prefix + std::to_string(i), random_vector(rng, dim, scale)).ok());
  }
  return index;
}

double exact_similarity(std::span<const float> q, double q_norm, const HnswIndex& index,
                        std::uint32_t slot) {
  const double v_norm = index.norm_at(slot);
  if (q_norm == 0.0 || v_norm == 0.0) return 0.0;
  return dot_f64(q, index.vector_at(slot)) / (q_norm * v_norm);
}

// Checks that no slot is ruled out at its own exact similarity to `q` (nor
// just below it); returns how many are ruled out at 0.05 above it.
std::size_t expect_never_ruled_out(const HnswIndex& index, const CompactVectors& compact,
                                   std::span<const float> q) {
  const double q_norm = vector_norm(q);
  const CompactQuery query(q, q_norm);
  EXPECT_TRUE(query.usable());
  std::size_t ruled_out_above = 0;
  for (std::uint32_t s = 0; s < index.slot_count(); ++s) {
    const double exact = exact_similarity(q, q_norm, index, s);
    // At the floor's very edge the vector reaches it: never ruled out.
    EXPECT_FALSE(query.certainly_below(compact, s, exact)) << "slot " << s;
    EXPECT_FALSE(query.certainly_below(compact, s, std::nextafter(exact, -2.0))) << "slot " << s;
    if (query.certainly_below(compact, s, exact + 0.05)) ++ruled_out_above;
  }
  return ruled_out_above;
}

struct Case {
  std::size_t dim;
  double scale;
};

class CompactVectorsTest : public testing::TestWithParam<Case> {};

TEST_P(CompactVectorsTest, NeverRulesOutAVectorThatReachesTheFloor) {
  const auto [dim, scale] = GetParam();
  std::mt19937_64 rng(dim * 31 + 7);
  auto index = std::make_shared<HnswIndex>(dim);
  const std::vector<float> base = random_vector(rng, dim, scale);
  for (int i = 0; i < 120; ++i) {
    std::vector<float> v = random_vector(rng, dim, scale);
    if (i % 3 == 0) {  // near neighbours of one direction: high similarities
      for (std::size_t k = 0; k < dim; ++k) v[k] = base[k] + 0.2f * v[k];
    }
    if (i % 7 == 0) v[i % dim] = static_cast<float>(50.0 * scale);  // one dominant element
    if (i % 11 == 0) std::fill(v.begin(), v.end(), static_cast<float>(scale));  // all equal
    ASSERT_TRUE(index->insert("v" + std::to_string(i), v).ok());
  }
  ASSERT_TRUE(index->insert("zero", std::vector<float>(dim, 0.0f)).ok());
  const auto compact = CompactVectors::build(index, 3);
  ASSERT_EQ(index->slot_count(), compact->slot_count());
  EXPECT_TRUE(compact->made_from(index));

  std::size_t ruled_out_above = 0;
  for (int trial = 0; trial < 4; ++trial) {
    std::vector<float> q = random_vector(rng, dim, trial == 0 ? 1e-3 : 1.0);
    if (trial == 1) q.assign(index->vector_at(0).begin(), index->vector_at(0).end());  // a stored one
    // Well above the exact similarity, the pass does rule vectors out (it
    // is worth having).
    ruled_out_above += expect_never_ruled_out(*index, *compact, q);
  }
  EXPECT_GT(ruled_out_above, index->slot_count() * 3);
}

INSTANTIATE_TEST_SUITE_P(WidthsAndScales, CompactVectorsTest,
                         testing::Values(Case{7, 1.0}, Case{16, 1e-6}, Case{33, 1e3},
                                         Case{64, 1.0}, Case{384, 1.0}, Case{385, 1e-2}),
                         [](const testing::TestParamInfo<Case>& info) {
                           return "dim" + std::to_string(info.param.dim) + "_" +
                                  std::to_string(info.index);
                         });

TEST(CompactVectors, ZeroAndOverwideQueriesAreNotUsable) {
  const std::vector<float> zero(8, 0.0f);
  EXPECT_FALSE(CompactQuery(zero, 0.0).usable());
  // Integer sums over more codes than this could overflow.
  const std::vector<float> wide(65537, 0.5f);
  EXPECT_FALSE(CompactQuery(wide, vector_norm(wide)).usable());
  // Huge elements are fine: the first pass multiplies integers.
  const std::vector<float> huge(8, 1e36f);
  EXPECT_TRUE(CompactQuery(huge, vector_norm(huge)).usable());
  const std::vector<float> plain(8, 0.5f);
  EXPECT_TRUE(CompactQuery(plain, vector_norm(plain)).usable());
}

TEST(CompactVectors, ZeroVectorIsNeverRuledOut) {
  auto index = std::make_shared<HnswIndex>(4);
  ASSERT_TRUE(index->insert("z", std::vector<float>(4, 0.0f)).ok());
  const auto compact = CompactVectors::build(index, 1);
  const std::vector<float> q = {1.0f, 0.0f, 0.0f, 0.0f};
  EXPECT_FALSE(CompactQuery(q, 1.0).certainly_below(*compact, 0, 0.5));
}

TEST(CompactVectors, CopyIsTiedToItsIndexObject) {
  auto index = std::make_shared<HnswIndex>(4);
  ASSERT_TRUE(index->insert("a", std::vector<float>{1, 2, 3, 4}).ok());
  const auto compact = CompactVectors::build(index, 1);
  EXPECT_TRUE(compact->made_from(index));
  EXPECT_FALSE(compact->made_from(std::make_shared<HnswIndex>(*index)));
  EXPECT_FALSE(compact->made_from(nullptr));
}

// After a fold (a copy of the index that inserts, removes and reuses
// slots), the copy that takes unchanged vectors from the one before equals
// a copy made from scratch.
TEST(CompactVectors, RebuildAfterAFoldEqualsAFreshBuild) {
  constexpr std::size_t kDim = 24;
  std::mt19937_64 rng(21);
  auto before = random_index(rng, kDim, 300, "a");
  const auto old_copy = CompactVectors::build(before, 2);
  auto after = std::make_shared<HnswIndex>(*before);
  for (int i : {3, 150, 299}) ASSERT_TRUE(after->remove("a" + std::to_string(i)));
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(after->insert("b" + std::to_string(i), random_vector(rng, kDim, 2.0)).ok());
  }
  const auto reused = CompactVectors::build(after, 3, old_copy);
  const auto fresh = CompactVectors::build(after, 1);
  ASSERT_EQ(fresh->slot_count(), reused->slot_count());
  for (std::uint32_t s = 0; s < fresh->slot_count(); ++s) {
    const auto a = fresh->codes_of(s);
    const auto b = reused->codes_of(s);
    ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin())) << "slot " << s;
    const CompactVectors::Terms& x = fresh->terms(s);
    const CompactVectors::Terms& y = reused->terms(s);
    EXPECT_EQ(x.weight, y.weight);
    EXPECT_EQ(x.code_norm, y.code_norm);
    EXPECT_EQ(x.residual, y.residual);
    EXPECT_EQ(x.code_sum, y.code_sum);
  }
  EXPECT_TRUE(old_copy->made_from(before));
  EXPECT_FALSE(reused->made_from(before));
}

// Every kernel gives the exact integer sums, for widths that end inside
// and after each kernel's wide step, for row counts around its groups of
// four, and at the extreme codes where an int32 sum comes closest to
// overflowing.
TEST(CompactVectors, IntegerKernelsGiveTheExactSums) {
  std::mt19937_64 rng(5);
  auto check = [](std::size_t n, const std::vector<std::int8_t>& q,
                  const std::vector<std::vector<std::int8_t>>& rows_codes) {
    const std::size_t padded = std::max<std::size_t>((n + 63) / 64 * 64, 64);
    std::vector<std::int8_t> qp(padded, 0);
    std::copy(q.begin(), q.end(), qp.begin());
    std::vector<std::uint8_t> shifted(padded);
    for (std::size_t i = 0; i < padded; ++i) shifted[i] = static_cast<std::uint8_t>(qp[i] + 128);
    std::vector<const std::int8_t*> rows;
    std::vector<std::int32_t> sums;
    std::vector<std::int64_t> want;
    for (const auto& row : rows_codes) {
      rows.push_back(row.data());
      std::int64_t sum = 0, dot = 0;
      for (std::size_t i = 0; i < n; ++i) {
        sum += row[i];
        dot += std::int64_t{q[i]} * row[i];
      }
      sums.push_back(static_cast<std::int32_t>(sum));
      want.push_back(dot);
    }
    const std::size_t count = rows.size();
    std::vector<std::int32_t> got(count);
    auto expect = [&](const char* form) {
      for (std::size_t r = 0; r < count; ++r) {
        EXPECT_EQ(got[r], want[r]) << form << " n=" << n << " row " << r << " of " << count;
      }
    };
    compact_dots_scalar(qp.data(), shifted.data(), rows.data(), sums.data(), count, n, got.data());
    expect("portable");
    compact_dots(qp.data(), shifted.data(), rows.data(), sums.data(), count, n, got.data());
    expect("dispatched");
    if (cpu_has_avx2_fma()) {
      compact_dots_avx2(qp.data(), shifted.data(), rows.data(), sums.data(), count, n,
                        got.data());
      expect("avx2");
    }
    if (cpu_has_avx512_vnni()) {
      compact_dots_avx512(qp.data(), shifted.data(), rows.data(), sums.data(), count, n,
                          got.data());
      expect("avx512");
    }
  };
  auto random_codes = [&](std::size_t n) {
    std::vector<std::int8_t> c(n);
    for (std::int8_t& x : c) x = static_cast<std::int8_t>(static_cast<int>(rng() % 255) - 127);
    return c;
  };
  for (std::size_t n : {0u, 1u, 5u, 15u, 16u, 17u, 63u, 64u, 65u, 100u, 384u, 385u, 1000u}) {
    for (std::size_t count : {1u, 3u, 4u, 5u, 9u}) {
      std::vector<std::vector<std::int8_t>> rows;
      for (std::size_t r = 0; r < count; ++r) rows.push_back(random_codes(n));
      check(n, random_codes(n), rows);
    }
  }
  // The widest vector the pass accepts, every code at an extreme.
  constexpr std::size_t kWidest = 65536;
  const std::vector<std::int8_t> high(kWidest, 127), low(kWidest, -127);
  check(kWidest, high, {high, low, high, low, high});
  check(kWidest, low, {high, low});
}

// Vectors chosen to strain the bound: huge and tiny scales, one large
// element among tiny ones, alternating extremes, zeros. No vector is ever
// ruled out at its own exact similarity, from queries of the same kinds.
TEST(CompactVectors, AdversarialVectorsAreNeverRuledOutAtTheirExactSimilarity) {
  constexpr std::size_t kDim = 70;
  std::mt19937_64 rng(99);
  auto index = std::make_shared<HnswIndex>(kDim);
  std::vector<std::vector<float>> kinds;
  for (double scale : {1e-30, 1e-3, 1.0, 1e30}) {
    kinds.push_back(random_vector(rng, kDim, scale));
    std::vector<float> spike(kDim, static_cast<float>(scale * 1e-6));
    spike[kDim / 2] = static_cast<float>(scale);
    kinds.push_back(spike);
    std::vector<float> alternating(kDim);
    for (std::size_t k = 0; k < kDim; ++k) {
      alternating[k] = static_cast<float>(k % 2 ? scale : -scale * 0.4999);
    }
    kinds.push_back(alternating);
  }
  std::vector<float> one_hot(kDim, 0.0f);
  one_hot[3] = 1.0f;
  kinds.push_back(one_hot);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    ASSERT_TRUE(index->insert("k" + std::to_string(i), kinds[i]).ok());
  }
  ASSERT_TRUE(index->insert("zero", std::vector<float>(kDim, 0.0f)).ok());
  const auto compact = CompactVectors::build(index, 2);
  for (const std::vector<float>& q : kinds) expect_never_ruled_out(*index, *compact, q);
}

TEST(CompactVectors, NonFiniteQueriesAreNotUsable) {
  for (float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    std::vector<float> q(8, 0.5f);
    q[5] = bad;
    EXPECT_FALSE(CompactQuery(q, 1.0).usable());
    EXPECT_FALSE(CompactQuery(std::vector<float>(8, 0.5f), static_cast<double>(bad)).usable());
  }
}

// A block of slots gives the same answers as the slots one at a time.
TEST(CompactVectors, BlocksRuleOutWhatSingleSlotsDo) {
  constexpr std::size_t kDim = 48;
  std::mt19937_64 rng(17);
  auto index = random_index(rng, kDim, 150, "v");
  const auto compact = CompactVectors::build(index, 1);
  const std::vector<float> q = random_vector(rng, kDim, 1.0);
  const CompactQuery query(q, vector_norm(q));
  std::vector<std::uint32_t> slots;
  for (std::uint32_t s = 0; s < index->slot_count(); s += 1 + (s % 3)) slots.push_back(s);
  std::unique_ptr<bool[]> below(new bool[slots.size()]);
  query.rule_out(*compact, slots.data(), slots.size(), 0.1, below.get());
  std::size_t ruled_out = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    EXPECT_EQ(below[i], query.certainly_below(*compact, slots[i], 0.1)) << i;
    ruled_out += below[i];
  }
  EXPECT_GT(ruled_out, slots.size() / 2);
}

}  // namespace
}  // namespace korvane
