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
  for (const std::size_t kDim : {24u, 130u}) {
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
    ASSERT_EQ(fresh->has_coarse(), reused->has_coarse());
    if (!fresh->has_coarse()) continue;
    ASSERT_TRUE(std::equal(fresh->coarse_of(s), fresh->coarse_of(s) + fresh->coarse_stride(),
                           reused->coarse_of(s)))
        << "slot " << s;
    EXPECT_EQ(fresh->coarse_terms(s).weight, reused->coarse_terms(s).weight);
    EXPECT_EQ(fresh->coarse_terms(s).code_norm, reused->coarse_terms(s).code_norm);
    EXPECT_EQ(fresh->coarse_terms(s).residual, reused->coarse_terms(s).residual);
    EXPECT_EQ(fresh->coarse_terms(s).nibble_sum, reused->coarse_terms(s).nibble_sum);
  }
  EXPECT_EQ(kDim >= kMinCoarseWidth, fresh->has_coarse());
  EXPECT_TRUE(old_copy->made_from(before));
  EXPECT_FALSE(reused->made_from(before));
  }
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

// The coarse kernels give the exact sums of query codes times nibbles in
// the coarse layout, for widths around the 128-element chunk and the
// extreme codes.
TEST(CompactVectors, CoarseKernelsGiveTheExactSums) {
  std::mt19937_64 rng(8);
  auto check = [](std::size_t n, const std::vector<std::int8_t>& q,
                  const std::vector<std::vector<std::uint8_t>>& nibbles) {
    const std::size_t padded = std::max<std::size_t>((n + 127) / 128 * 128, 128);
    std::vector<std::uint8_t> shifted(padded, 128);
    for (std::size_t i = 0; i < n; ++i) shifted[i] = static_cast<std::uint8_t>(q[i] + 128);
    const std::size_t stride = padded / 2;
    std::vector<std::vector<std::uint8_t>> rows_bytes;
    std::vector<std::int32_t> sums;
    std::vector<std::int64_t> want;
    for (const auto& nib : nibbles) {
      std::vector<std::uint8_t> row(stride, 0);
      std::int64_t sum = 0, dot = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t j = k % 128;
        row[k / 128 * 64 + j % 64] |= static_cast<std::uint8_t>(j < 64 ? nib[k] : nib[k] << 4);
        sum += nib[k];
        dot += std::int64_t{q[k]} * nib[k];
      }
      rows_bytes.push_back(std::move(row));
      sums.push_back(static_cast<std::int32_t>(sum));
      want.push_back(dot);
    }
    std::vector<const std::uint8_t*> rows;
    for (const auto& row : rows_bytes) rows.push_back(row.data());
    const std::size_t count = rows.size();
    std::vector<std::int32_t> got(count);
    auto expect = [&](const char* form) {
      for (std::size_t r = 0; r < count; ++r) {
        EXPECT_EQ(got[r], want[r]) << form << " n=" << n << " row " << r << " of " << count;
      }
    };
    coarse_dots_scalar(shifted.data(), rows.data(), sums.data(), count, n, got.data());
    expect("portable");
    coarse_dots(shifted.data(), rows.data(), sums.data(), count, n, got.data());
    expect("dispatched");
    if (cpu_has_avx2_fma()) {
      coarse_dots_avx2(shifted.data(), rows.data(), sums.data(), count, n, got.data());
      expect("avx2");
    }
    if (cpu_has_avx512_vnni()) {
      coarse_dots_avx512(shifted.data(), rows.data(), sums.data(), count, n, got.data());
      expect("avx512");
    }
  };
  for (std::size_t n : {1u, 63u, 64u, 65u, 127u, 128u, 129u, 200u, 256u, 384u, 385u, 1000u}) {
    for (std::size_t count : {1u, 3u, 4u, 5u, 9u}) {
      std::vector<std::int8_t> q(n);
      for (std::int8_t& x : q) x = static_cast<std::int8_t>(static_cast<int>(rng() % 255) - 127);
      std::vector<std::vector<std::uint8_t>> rows(count, std::vector<std::uint8_t>(n));
      for (auto& row : rows) {
        for (std::uint8_t& x : row) x = static_cast<std::uint8_t>(rng() % 16);
      }
      check(n, q, rows);
    }
  }
  constexpr std::size_t kWidest = 65536;
  check(kWidest, std::vector<std::int8_t>(kWidest, 127),
        {std::vector<std::uint8_t>(kWidest, 15), std::vector<std::uint8_t>(kWidest, 0)});
  check(kWidest, std::vector<std::int8_t>(kWidest, -127), {std::vector<std::uint8_t>(kWidest, 15)});
}

// With the coarse pass in front, the first pass leaves exactly the rows
// that reach the floor that it left without it, on clustered data like
// the benchmarks' and on vectors chosen to strain the coarse bound, at
// each row's own exact similarity and at fixed floors; and the coarse
// pass alone rules out a good part of clustered data at the fallback's floor.
TEST(CompactVectors, TheCoarsePassLeavesExactlyTheRowsTheByteCodesLeave) {
  for (const std::size_t dim : {128u, 200u, 384u}) {
    std::mt19937_64 rng(dim);
    auto index = std::make_shared<HnswIndex>(dim);
    std::vector<std::vector<float>> centres;
    for (int c = 0; c < 8; ++c) centres.push_back(random_vector(rng, dim, 1.0));
    int named = 0;
    auto add = [&](const std::vector<float>& v) {
      ASSERT_TRUE(index->insert("v" + std::to_string(named++), v).ok());
    };
    for (int i = 0; i < 400; ++i) {
      std::vector<float> v = random_vector(rng, dim, 0.35);
      for (std::size_t k = 0; k < dim; ++k) v[k] += centres[i % centres.size()][k];
      add(v);
    }
    for (double scale : {1e-30, 1e-3, 1.0, 1e30}) {
      std::vector<float> spike(dim, static_cast<float>(scale * 1e-6));
      spike[dim / 3] = static_cast<float>(scale);
      add(spike);
      std::vector<float> alternating(dim);
      for (std::size_t k = 0; k < dim; ++k) {
        alternating[k] = static_cast<float>(k % 2 ? scale : -scale * 0.4999);
      }
      add(alternating);
      // Codes on the edges of the coarse cells (c = 16·h and 16·h + 15).
      std::vector<float> edges(dim);
      for (std::size_t k = 0; k < dim; ++k) {
        const int code = static_cast<int>(k % 16) * 16 - 128 + (k % 2 ? 15 : 0);
        edges[k] = static_cast<float>(scale * std::clamp(code, -127, 127));
      }
      edges[0] = static_cast<float>(scale * 127);
      add(edges);
    }
    add(std::vector<float>(dim, 0.0f));
    const auto both = CompactVectors::build(index, 2);
    const auto bytes_only = CompactVectors::build(index, 2, nullptr, false);
    ASSERT_TRUE(both->has_coarse());
    ASSERT_FALSE(bytes_only->has_coarse());

    std::vector<std::vector<float>> queries;
    for (int c = 0; c < 3; ++c) {
      std::vector<float> q = random_vector(rng, dim, 0.05);
      for (std::size_t k = 0; k < dim; ++k) q[k] += centres[c][k];
      queries.push_back(q);
    }
    queries.push_back(random_vector(rng, dim, 1e-3));
    for (std::uint32_t s = 400; s + 1 < index->slot_count(); s += 2) {  // not the zero vector
      queries.emplace_back(index->vector_at(s).begin(), index->vector_at(s).end());
    }
    std::vector<std::uint32_t> slots(index->slot_count());
    for (std::uint32_t s = 0; s < slots.size(); ++s) slots[s] = s;
    std::unique_ptr<bool[]> with(new bool[slots.size()]);
    std::unique_ptr<bool[]> without(new bool[slots.size()]);
    std::size_t clustered_ruled_out = 0, clustered_total = 0;
    for (std::size_t qi = 0; qi < queries.size(); ++qi) {
      const std::vector<float>& q = queries[qi];
      const double q_norm = vector_norm(q);
      const CompactQuery query(q, q_norm);
      ASSERT_TRUE(query.usable());
      std::vector<double> exact(slots.size());
      for (std::uint32_t s = 0; s < slots.size(); ++s) {
        exact[s] = exact_similarity(q, q_norm, *index, s);
      }
      std::vector<double> floors = {-0.2, 0.15, 0.5, 0.9};
      for (std::uint32_t s = 0; s < slots.size(); s += 7) floors.push_back(exact[s]);
      for (const double floor : floors) {
        query.rule_out(*both, slots.data(), slots.size(), floor, with.get());
        query.rule_out(*bytes_only, slots.data(), slots.size(), floor, without.get());
        for (std::uint32_t s = 0; s < slots.size(); ++s) {
          const bool reaches = exact[s] >= floor;
          ASSERT_EQ(reaches && !without[s], reaches && !with[s])
              << "dim " << dim << " query " << qi << " floor " << floor << " slot " << s;
          ASSERT_FALSE(reaches && with[s]) << "dim " << dim << " slot " << s;
          // The coarse pass only adds to what the byte codes rule out.
          ASSERT_TRUE(with[s] || !without[s]) << "dim " << dim << " slot " << s;
        }
        if (qi < 3 && floor == 0.15) {
          // The coarse bound alone, without the byte codes' look.
          std::uint32_t left[64];
          bool coarse_below[64];
          for (std::uint32_t begin = 0; begin + 64 <= 400; begin += 64) {
            clustered_ruled_out +=
                64 - query.coarse_rule_out(*both, slots.data() + begin, 64, floor, coarse_below, left);
            clustered_total += 64;
          }
        }
      }
      expect_never_ruled_out(*index, *both, q);
    }
    EXPECT_GT(clustered_ruled_out * 3, clustered_total) << "dim " << dim;
  }
}

}  // namespace
}  // namespace korvane
