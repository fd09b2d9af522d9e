#include "vector/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <limits>
#include <random>
#include <vector>

namespace korvane {
namespace {

std::vector<float> random_vector(std::mt19937_64& rng, std::size_t n, float scale) {
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// Plain sequential sum in long double: the yardstick both kernels are held to.
long double reference_dot(const std::vector<float>& a, const std::vector<float>& b) {
  long double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<long double>(a[i]) * b[i];
  return s;
}

TEST(KernelsTest, ScalarAndVectorKernelsAgreeForEveryTailLength) {
  std::mt19937_64 rng(7);
  for (std::size_t n : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 63, 64, 65, 384, 385, 1536}) {
    for (float scale : {1e-3f, 1.0f, 1e3f}) {
      auto a = random_vector(rng, n, scale);
      auto b = random_vector(rng, n, scale);
      double scalar = dot_f64_scalar(a.data(), b.data(), n);
      long double ref = reference_dot(a, b);
      // Products are exact in doubles; only n additions round, each by at most
      // half an ulp of a partial sum no larger than the sum of |products|.
      long double abs_sum = 0;
      for (std::size_t i = 0; i < n; ++i) abs_sum += std::fabs(static_cast<long double>(a[i]) * b[i]);
      long double tolerance = abs_sum * n * std::numeric_limits<double>::epsilon() + 1e-300L;
      EXPECT_NEAR(static_cast<double>(ref), scalar, static_cast<double>(tolerance)) << "n=" << n;
      if (cpu_has_avx2_fma()) {
        double simd = dot_f64_avx2_fma(a.data(), b.data(), n);
        EXPECT_NEAR(scalar, simd, static_cast<double>(tolerance)) << "n=" << n;
      }
      EXPECT_NEAR(scalar, dot_f64(a, b), static_cast<double>(tolerance));
    }
  }
}

TEST(KernelsTest, SmallIntegerDotsAreExactOnBothKernels) {
  std::vector<float> a(19), b(19);
  double expected = 0;
  for (int i = 0; i < 19; ++i) {
    a[i] = static_cast<float>(i + 1);
    b[i] = static_cast<float>(2 * i - 7);
    expected += (i + 1.0) * (2.0 * i - 7.0);
  }
  EXPECT_EQ(expected, dot_f64_scalar(a.data(), b.data(), a.size()));
  if (cpu_has_avx2_fma()) {
    EXPECT_EQ(expected, dot_f64_avx2_fma(a.data(), b.data(), a.size()));
  }
}

TEST(KernelsTest, DotUsesTheShorterLength) {
  std::vector<float> a{1, 2, 3, 4, 5};
  std::vector<float> b{1, 1};
  EXPECT_EQ(3.0, dot_f64(a, b));
}

TEST(KernelsTest, CosineDistanceBounds) {
  std::vector<float> v{0.3f, -1.5f, 2.0f, 7.0f};
  std::vector<float> neg{-0.3f, 1.5f, -2.0f, -7.0f};
  std::vector<float> orth{1.5f, 0.3f, 0.0f, 0.0f};
  std::vector<float> zero(4, 0.0f);
  double n = vector_norm(v);
  EXPECT_NEAR(0.0, cosine_distance(v, n, v, n), 1e-15);
  EXPECT_GE(cosine_distance(v, n, v, n), 0.0);
  EXPECT_EQ(2.0, cosine_distance(v, n, neg, vector_norm(neg)));
  EXPECT_NEAR(1.0, cosine_distance(v, n, orth, vector_norm(orth)), 1e-15);
  EXPECT_EQ(1.0, cosine_distance(zero, 0.0, v, n));
  EXPECT_EQ(1.0, cosine_distance(v, n, zero, 0.0));
}

// The batched kernels must give every vector exactly the single-vector sum,
// or an index built with them would differ from one built without.
TEST(KernelsTest, BatchedDotsEqualSingleDotsBitForBit) {
  std::mt19937_64 rng(11);
  for (std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 383, 384, 385}) {
    for (float scale : {1e-3f, 1.0f, 1e3f}) {
      auto q = random_vector(rng, n, scale);
      std::vector<std::vector<float>> stored;
      for (std::size_t j = 0; j < kDotBatch; ++j) stored.push_back(random_vector(rng, n, scale));
      const float* v[kDotBatch];
      for (std::size_t j = 0; j < kDotBatch; ++j) v[j] = stored[j].data();

      double out[kDotBatch];
      dot_f64_many(q.data(), v, n, out);
      for (std::size_t j = 0; j < kDotBatch; ++j) {
        EXPECT_EQ(dot_f64(q, stored[j]), out[j]) << "n=" << n << " j=" << j;
      }
      if (!cpu_has_avx2_fma()) continue;
      dot_f64_many_avx2_fma(q.data(), v, n, out);
      for (std::size_t j = 0; j < kDotBatch; ++j) {
        EXPECT_EQ(dot_f64_avx2_fma(q.data(), v[j], n), out[j]) << "avx2 n=" << n << " j=" << j;
      }
    }
  }
}

// The query search measures a node's new neighbours up to eight at a time,
// in passes of any length: each row's sum must be the single-row sum, or the
// search would answer differently from the insert's own searches.
TEST(KernelsTest, RowsOfAnyCountGetTheirSingleRowSumsBitForBit) {
  std::mt19937_64 rng(23);
  for (std::size_t n : {0, 1, 7, 8, 9, 63, 64, 65, 383, 384, 385}) {
    for (float scale : {1e-3f, 1.0f, 1e3f}) {
      const auto q = random_vector(rng, n, scale);
      std::vector<double> widened(q.begin(), q.end());
      std::vector<std::vector<float>> stored;
      for (std::size_t j = 0; j < kDotWideBatch; ++j) stored.push_back(random_vector(rng, n, scale));
      for (std::size_t rows = 1; rows <= kDotWideBatch; ++rows) {
        // The last row repeats the first, as a pass over a shared hub would.
        const float* v[kDotWideBatch];
        for (std::size_t j = 0; j < rows; ++j) v[j] = stored[j].data();
        if (rows > 1) v[rows - 1] = v[0];
        double out[kDotWideBatch];
        std::fill(out, out + kDotWideBatch, -1.0);
        dot_f64_rows_widened(widened.data(), v, rows, n, out);
        for (std::size_t j = 0; j < rows; ++j) {
          const std::span<const float> row(v[j], n);
          EXPECT_EQ(dot_f64_widened(widened.data(), v[j], n), out[j])
              << "n=" << n << " rows=" << rows << " j=" << j;
          EXPECT_EQ(dot_f64(q, row), out[j]) << "n=" << n << " rows=" << rows << " j=" << j;
        }
        // Nothing past the rows asked for is written.
        for (std::size_t j = rows; j < kDotWideBatch; ++j) EXPECT_EQ(-1.0, out[j]);
      }
    }
  }
}

TEST(KernelsTest, DistanceFromADotIsTheCosineDistance) {
  std::mt19937_64 rng(5);
  auto q = random_vector(rng, 64, 1.0f);
  auto v = random_vector(rng, 64, 1.0f);
  std::vector<float> zero(64, 0.0f);
  const double qn = vector_norm(q);
  const double vn = vector_norm(v);
  EXPECT_EQ(cosine_distance(q, qn, v, vn), cosine_distance_from_dot(dot_f64(q, v), qn, vn));
  EXPECT_EQ(cosine_distance(q, qn, q, qn), cosine_distance_from_dot(dot_f64(q, q), qn, qn));
  EXPECT_EQ(1.0, cosine_distance_from_dot(dot_f64(q, zero), qn, 0.0));
  EXPECT_EQ(1.0, cosine_distance_from_dot(0.0, 0.0, vn));
}

TEST(KernelsTest, DistanceOrderIsTheIeeeTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> ascending{-nan, -inf, -1.0, -0.0, 0.0, 1e-300, 1.0, inf, nan};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    EXPECT_FALSE(distance_less(ascending[i], ascending[i])) << i;
    for (std::size_t j = i + 1; j < ascending.size(); ++j) {
      EXPECT_TRUE(distance_less(ascending[i], ascending[j])) << i << " " << j;
      EXPECT_FALSE(distance_less(ascending[j], ascending[i])) << i << " " << j;
      EXPECT_LT(distance_key(ascending[i]), distance_key(ascending[j])) << i << " " << j;
    }
  }
}

// The query search keeps keys instead of distances and turns them back at
// the end: every double, NaN payloads and signed zeros included, must come
// back with the same bits.
TEST(KernelsTest, DistanceKeysGiveTheSameBitsBack) {
  std::mt19937_64 rng(3);
  std::vector<std::uint64_t> patterns{0x0ull, 0x8000000000000000ull, 0x7ff0000000000000ull,
                                      0xfff0000000000000ull, 0x7ff8000000000001ull,
                                      0xfff4000000000abcull, 0x0000000000000001ull,
                                      0x8000000000000001ull, 0x3ff0000000000000ull};
  for (int i = 0; i < 1000; ++i) patterns.push_back(rng());
  for (std::uint64_t bits : patterns) {
    const double d = std::bit_cast<double>(bits);
    EXPECT_EQ(bits, std::bit_cast<std::uint64_t>(distance_of_key(distance_key(d)))) << std::hex << bits;
  }
}

}  // namespace
}  // namespace korvane
