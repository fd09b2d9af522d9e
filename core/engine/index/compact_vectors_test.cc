// The compact first pass may only ever rule out a vector whose exact
// similarity is below the floor: checked against the exact similarity over
// widths, scales and awkward vectors, right at the floor's edge.
#include "engine/index/compact_vectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

double exact_similarity(std::span<const float> q, double q_norm, const HnswIndex& index,
                        std::uint32_t slot) {
  const double v_norm = index.norm_at(slot);
  if (q_norm == 0.0 || v_norm == 0.0) return 0.0;
  return dot_f64(q, index.vector_at(slot)) / (q_norm * v_norm);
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
    const double q_norm = vector_norm(q);
    const CompactQuery query(q, q_norm);
    ASSERT_TRUE(query.usable());
    for (std::uint32_t s = 0; s < index->slot_count(); ++s) {
      const double exact = exact_similarity(q, q_norm, *index, s);
      // At the floor's very edge the vector reaches it: never ruled out.
      EXPECT_FALSE(query.certainly_below(*compact, s, exact)) << "slot " << s;
      EXPECT_FALSE(query.certainly_below(*compact, s, std::nextafter(exact, -2.0)));
      // Well above it, the pass does rule vectors out (it is worth having).
      if (query.certainly_below(*compact, s, exact + 0.05)) ++ruled_out_above;
    }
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

TEST(CompactVectors, ZeroAndOversizedQueriesAreNotUsable) {
  const std::vector<float> zero(8, 0.0f);
  EXPECT_FALSE(CompactQuery(zero, 0.0).usable());
  std::vector<float> huge(8, 1e36f);
  EXPECT_FALSE(CompactQuery(huge, vector_norm(huge)).usable());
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
  auto before = std::make_shared<HnswIndex>(kDim);
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(before->insert("a" + std::to_string(i), random_vector(rng, kDim, 1.0)).ok());
  }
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
    EXPECT_EQ(fresh->weight(s), reused->weight(s));
    EXPECT_EQ(fresh->slack(s), reused->slack(s));
  }
  EXPECT_TRUE(old_copy->made_from(before));
  EXPECT_FALSE(reused->made_from(before));
}

TEST(CompactVectors, VectorKernelsAgreeWithThePortableOne) {
  std::mt19937_64 rng(5);
  // Widths that end inside and after each kernel's wide and narrow steps.
  for (std::size_t n : {0u, 5u, 8u, 16u, 31u, 40u, 64u, 100u, 384u, 1000u}) {
    const std::vector<float> q = random_vector(rng, n, 1.0);
    std::vector<std::int8_t> c(n);
    for (std::int8_t& x : c) x = static_cast<std::int8_t>(static_cast<int>(rng() % 255) - 127);
    const float b = compact_dot_scalar(q.data(), c.data(), n);
    EXPECT_NEAR(compact_dot(q.data(), c.data(), n), b, 1e-4 * (1.0 + std::fabs(b))) << n;
    if (cpu_has_avx2_fma()) {
      EXPECT_NEAR(compact_dot_avx2(q.data(), c.data(), n), b, 1e-4 * (1.0 + std::fabs(b))) << n;
    }
  }
}

}  // namespace
}  // namespace korvane
