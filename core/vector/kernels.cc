/*
 * Computes dot products of 32-bit float vectors in doubles, with scalar, AVX2+FMA and AVX-512
 * kernels chosen at run time from what the CPU reports. The dispatching entry points do little
 * more than a length or row check, then forward to a kernel through a pointer or table settled
 * once per process. One family takes the query as floats, the other takes it already widened to
 * doubles, and both have single and batched forms. The forms picked on one CPU share one order of
 * additions, so a change to the grouping, fold or tail of one kernel must be made in its siblings
 * too.
 */
#include "vector/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace korvane {
namespace {

using DotKernel = double (*)(const float*, const float*, std::size_t);

// Tests the same CPU flag as pick_many_kernel; if the two choices differed, a batched sum could
// differ in its last bits from the single one.
DotKernel pick_kernel() { return cpu_has_avx2_fma() ? dot_f64_avx2_fma : dot_f64_scalar; }

using ManyDotKernel = void (*)(const float*, const float* const*, std::size_t, double*);

// Runs the single-vector kernel once per vector, so its sums match that kernel by construction. It
// reads exactly kDotBatch pointers from v and writes as many results.
void dot_f64_many_scalar(const float* q, const float* const* v, std::size_t n, double* out) {
  for (std::size_t j = 0; j < kDotBatch; ++j) out[j] = dot_f64_scalar(q, v[j], n);
}

ManyDotKernel pick_many_kernel() {
  return cpu_has_avx2_fma() ? dot_f64_many_avx2_fma : dot_f64_many_scalar;
}

// Sums of a widened query against stored floats. Each keeps the grouping of
// the kernel of its family: scalar with four accumulators, AVX2 with two
// 4-wide accumulators (elements 0-3 and 4-7 of each block of 8), AVX-512
// with those same two accumulators as the halves of one 8-wide register.

double widened_scalar(const double* q, const float* v, std::size_t n) {
  double acc0 = 0.0, acc1 = 0.0, acc2 = 0.0, acc3 = 0.0;
  std::size_t i = 0;
  // Written as i + 4 <= n because n - 4 would wrap around for an unsigned n below 4. With n = 3
  // the loop is skipped and the tail does all the work.
  for (; i + 4 <= n; i += 4) {
    acc0 += q[i] * static_cast<double>(v[i]);
    acc1 += q[i + 1] * static_cast<double>(v[i + 1]);
    acc2 += q[i + 2] * static_cast<double>(v[i + 2]);
    acc3 += q[i + 3] * static_cast<double>(v[i + 3]);
  }
  double tail = 0.0;
  for (; i < n; ++i) tail += q[i] * static_cast<double>(v[i]);
  // The order of these additions is part of the result: it has to stay the same as in
  // dot_f64_scalar, tail last, for the widened and float queries to give equal bits.
  return ((acc2 + acc3) + (acc0 + acc1)) + tail;
}

void widened_many_scalar(const double* q, const float* const* v, std::size_t n, double* out) {
  for (std::size_t j = 0; j < kDotBatch; ++j) out[j] = widened_scalar(q, v[j], n);
}

// A fused multiply-add rounds once, after the addition. The product of two floats needs at most 48
// significant bits and fits a double exactly, so fusing changes nothing here compared with
// multiplying and then adding. That holds only while q contains widened floats, not arbitrary
// doubles.
__attribute__((target("avx2,fma"))) double widened_avx2(const double* q, const float* v,
                                                        std::size_t n) {
  __m256d lo = _mm256_setzero_pd();
  __m256d hi = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    lo = _mm256_fmadd_pd(_mm256_loadu_pd(q + i), _mm256_cvtps_pd(_mm_loadu_ps(v + i)), lo);
    hi = _mm256_fmadd_pd(_mm256_loadu_pd(q + i + 4), _mm256_cvtps_pd(_mm_loadu_ps(v + i + 4)), hi);
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, _mm256_add_pd(lo, hi));
  // After lo + hi, lanes[k] holds the products of elements k and k + 4 of the blocks. The lanes
  // are then paired 1 with 3 and 0 with 2, a fold the other AVX2 and AVX-512 kernels repeat.
  double sum = (lanes[1] + lanes[3]) + (lanes[0] + lanes[2]);
  // Leftovers are added straight onto the folded sum, not gathered in a separate tail as in the
  // scalar kernel. For n = 13 this loop takes elements 8 to 12, while the scalar kernel's tail has
  // only element 12.
  for (; i < n; ++i) sum += q[i] * static_cast<double>(v[i]);
  return sum;
}

__attribute__((target("avx2,fma"))) void widened_many_avx2(const double* q,
                                                           const float* const* v,
                                                           std::size_t n, double* out) {
  static_assert(kDotBatch == 4, "the kernel below is written out for four vectors");
  const float* v0 = v[0];
  const float* v1 = v[1];
  const float* v2 = v[2];
  const float* v3 = v[3];
  __m256d lo0 = _mm256_setzero_pd(), hi0 = _mm256_setzero_pd();
  __m256d lo1 = _mm256_setzero_pd(), hi1 = _mm256_setzero_pd();
  __m256d lo2 = _mm256_setzero_pd(), hi2 = _mm256_setzero_pd();
  __m256d lo3 = _mm256_setzero_pd(), hi3 = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // The query block is loaded once and shared by the four vectors, whose accumulators never mix,
    // so each vector sees the same sequence of additions as in widened_avx2.
    const __m256d qlo = _mm256_loadu_pd(q + i);
    const __m256d qhi = _mm256_loadu_pd(q + i + 4);
    lo0 = _mm256_fmadd_pd(qlo, _mm256_cvtps_pd(_mm_loadu_ps(v0 + i)), lo0);
    hi0 = _mm256_fmadd_pd(qhi, _mm256_cvtps_pd(_mm_loadu_ps(v0 + i + 4)), hi0);
    lo1 = _mm256_fmadd_pd(qlo, _mm256_cvtps_pd(_mm_loadu_ps(v1 + i)), lo1);
    hi1 = _mm256_fmadd_pd(qhi, _mm256_cvtps_pd(_mm_loadu_ps(v1 + i + 4)), hi1);
    lo2 = _mm256_fmadd_pd(qlo, _mm256_cvtps_pd(_mm_loadu_ps(v2 + i)), lo2);
    hi2 = _mm256_fmadd_pd(qhi, _mm256_cvtps_pd(_mm_loadu_ps(v2 + i + 4)), hi2);
    lo3 = _mm256_fmadd_pd(qlo, _mm256_cvtps_pd(_mm_loadu_ps(v3 + i)), lo3);
    hi3 = _mm256_fmadd_pd(qhi, _mm256_cvtps_pd(_mm_loadu_ps(v3 + i + 4)), hi3);
  }
  const __m256d sums[kDotBatch] = {_mm256_add_pd(lo0, hi0), _mm256_add_pd(lo1, hi1),
                                   _mm256_add_pd(lo2, hi2), _mm256_add_pd(lo3, hi3)};
  for (std::size_t j = 0; j < kDotBatch; ++j) {
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, sums[j]);
    double sum = (lanes[1] + lanes[3]) + (lanes[0] + lanes[2]);
    // Starts at the i where the block loop stopped and counts with its own k, since i must stay
    // put for the next vector's tail.
    for (std::size_t k = i; k < n; ++k) sum += q[k] * static_cast<double>(v[j][k]);
    out[j] = sum;
  }
}

// GCC 12's own AVX-512 headers fill the unused source operand of the
// conversions with an undefined value and then warn about it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The two halves of an 8-wide accumulator are the AVX2 kernel's `lo` and
// `hi`; folding them ends exactly as that kernel ends.
__attribute__((target("avx512f"))) double finish_avx512(__m512d acc) {
  alignas(32) double lanes[4];
  // The cast takes elements 0 to 3 of each block and the extract with index 1 takes elements 4 to
  // 7, so this addition is the AVX2 kernel's lo + hi.
  _mm256_store_pd(lanes, _mm256_add_pd(_mm512_castpd512_pd256(acc), _mm512_extractf64x4_pd(acc, 1)));
  return (lanes[1] + lanes[3]) + (lanes[0] + lanes[2]);
}

__attribute__((target("avx512f"))) double widened_avx512(const double* q, const float* v,
                                                         std::size_t n) {
  __m512d acc = _mm512_setzero_pd();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    acc = _mm512_fmadd_pd(_mm512_loadu_pd(q + i), _mm512_cvtps_pd(_mm256_loadu_ps(v + i)), acc);
  }
  double sum = finish_avx512(acc);
  for (; i < n; ++i) sum += q[i] * static_cast<double>(v[i]);
  return sum;
}

__attribute__((target("avx512f"))) void widened_many_avx512(const double* q,
                                                            const float* const* v,
                                                            std::size_t n, double* out) {
  static_assert(kDotBatch == 4, "the kernel below is written out for four vectors");
  const float* v0 = v[0];
  const float* v1 = v[1];
  const float* v2 = v[2];
  const float* v3 = v[3];
  __m512d a0 = _mm512_setzero_pd(), a1 = _mm512_setzero_pd();
  __m512d a2 = _mm512_setzero_pd(), a3 = _mm512_setzero_pd();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d qv = _mm512_loadu_pd(q + i);
    a0 = _mm512_fmadd_pd(qv, _mm512_cvtps_pd(_mm256_loadu_ps(v0 + i)), a0);
    a1 = _mm512_fmadd_pd(qv, _mm512_cvtps_pd(_mm256_loadu_ps(v1 + i)), a1);
    a2 = _mm512_fmadd_pd(qv, _mm512_cvtps_pd(_mm256_loadu_ps(v2 + i)), a2);
    a3 = _mm512_fmadd_pd(qv, _mm512_cvtps_pd(_mm256_loadu_ps(v3 + i)), a3);
  }
  // The folded sums go into out before the tails are added, and the loop below keeps accumulating
  // there, so out must not overlap the query or the vectors.
  out[0] = finish_avx512(a0);
  out[1] = finish_avx512(a1);
  out[2] = finish_avx512(a2);
  out[3] = finish_avx512(a3);
  for (std::size_t j = 0; j < kDotBatch; ++j) {
    for (std::size_t k = i; k < n; ++k) out[j] += q[k] * static_cast<double>(v[j][k]);
  }
}

// Up to eight rows, one 8-wide accumulator each: as many independent chains
// of multiply-adds as there are rows, where four leave the units idle half
// the time on a long vector, and no work on rows that are not there. Each
// row is summed exactly as `widened_avx512` sums it.
template <std::size_t kRows>
__attribute__((target("avx512f"))) void widened_rows_avx512(const double* q,
                                                            const float* const* v,
                                                            std::size_t n, double* out) {
  // The row count is a template parameter, so the array and the inner loops have a size fixed at
  // compile time. Only v[0] to v[kRows - 1] are read and only that many results are written.
  __m512d acc[kRows];
  for (std::size_t j = 0; j < kRows; ++j) acc[j] = _mm512_setzero_pd();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d qv = _mm512_loadu_pd(q + i);
    for (std::size_t j = 0; j < kRows; ++j) {
      acc[j] = _mm512_fmadd_pd(qv, _mm512_cvtps_pd(_mm256_loadu_ps(v[j] + i)), acc[j]);
    }
  }
  for (std::size_t j = 0; j < kRows; ++j) {
    double sum = finish_avx512(acc[j]);
    for (std::size_t k = i; k < n; ++k) sum += q[k] * static_cast<double>(v[j][k]);
    out[j] = sum;
  }
}

#pragma GCC diagnostic pop

using WidenedKernel = double (*)(const double*, const float*, std::size_t);
using WidenedManyKernel = void (*)(const double*, const float* const*, std::size_t, double*);

WidenedKernel pick_widened() {
  // AVX-512 has to be asked about first: cpu_has_avx512f() implies cpu_has_avx2_fma(), so the
  // other order would never reach the wider kernel.
  if (cpu_has_avx512f()) return widened_avx512;
  return cpu_has_avx2_fma() ? widened_avx2 : widened_scalar;
}

WidenedManyKernel pick_widened_many() {
  if (cpu_has_avx512f()) return widened_many_avx512;
  return cpu_has_avx2_fma() ? widened_many_avx2 : widened_many_scalar;
}

// Both pointers come from the same tests in the same order, which keeps single and batched sums in
// one family.
const WidenedKernel kWidened = pick_widened();
const WidenedManyKernel kWidenedMany = pick_widened_many();

// Without AVX-512: the four-row kernel, its last pass padded with
// repeats of the last row.
void widened_rows_by_four(const double* q, const float* const* v, std::size_t rows,
                          std::size_t n, double* out) {
  for (std::size_t j = 0; j < rows; j += kDotBatch) {
    // For rows = 6 the first pass takes rows 0 to 3; the second has count = 2 and measures rows 4,
    // 5, 5, 5, of which only the first two sums are kept.
    const std::size_t count = std::min(kDotBatch, rows - j);
    const float* four[kDotBatch];
    for (std::size_t k = 0; k < kDotBatch; ++k) four[k] = v[j + std::min(k, count - 1)];
    double sums[kDotBatch];
    // The kernel always writes four sums, so they land in a local array first; writing directly to
    // out would run past its end on a padded pass.
    kWidenedMany(q, four, n, sums);
    std::copy(sums, sums + count, out + j);
  }
}

using RowsKernel = void (*)(const double*, const float* const*, std::size_t, double*);

template <std::size_t... kRows>
constexpr std::array<RowsKernel, sizeof...(kRows)> avx512_rows_table(
    std::index_sequence<kRows...>) {
  // The sequence counts from 0 and a kernel needs at least one row, hence the + 1: entry 0 handles
  // one row and entry 7 handles eight.
  return {widened_rows_avx512<kRows + 1>...};
}

// Building the table only takes the kernels' addresses, which is possible on a CPU without
// AVX-512; they are called only after dot_f64_rows_widened has checked for it.
const std::array<RowsKernel, kDotWideBatch> kWidenedRows =
    avx512_rows_table(std::make_index_sequence<kDotWideBatch>());

}  // namespace

double dot_f64_widened(const double* widened, const float* v, std::size_t n) {
  return kWidened(widened, v, n);
}

void dot_f64_many_widened(const double* widened, const float* const* v, std::size_t n,
                          double* out) {
  kWidenedMany(widened, v, n, out);
}

void dot_f64_rows_widened(const double* widened, const float* const* v, std::size_t rows,
                          std::size_t n, double* out) {
  static const bool wide = cpu_has_avx512f();
  // Must come before the table lookup, where rows - 1 would wrap around for zero rows. Nothing is
  // written to out in this case.
  if (rows == 0) return;
  if (wide) {
    // The index is not checked, so the caller must keep rows within kDotWideBatch.
    kWidenedRows[rows - 1](widened, v, n, out);
  } else {
    widened_rows_by_four(widened, v, rows, n, out);
  }
}

bool cpu_has_avx512f() {
  static const bool has = [] {
    __builtin_cpu_init();
    // AVX2 and FMA are required as well because dot_f64 has no AVX-512 form. On a CPU reporting
    // AVX-512F without them it would use the scalar kernel, and its bits could differ from the
    // widened AVX-512 sums.
    return cpu_has_avx2_fma() && __builtin_cpu_supports("avx512f");
  }();
  return has;
}

bool cpu_has_avx2_fma() {
  static const bool has = [] {
    // The probe can run during static initialisation, through the kernel pointers above, so the
    // compiler's CPU data is set up explicitly before it is queried.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
}

double dot_f64_scalar(const float* a, const float* b, std::size_t n) {
  double acc0 = 0.0, acc1 = 0.0, acc2 = 0.0, acc3 = 0.0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // Both factors are widened before the multiplication; a float product would already be
    // rounded.
    acc0 += static_cast<double>(a[i]) * static_cast<double>(b[i]);
    acc1 += static_cast<double>(a[i + 1]) * static_cast<double>(b[i + 1]);
    acc2 += static_cast<double>(a[i + 2]) * static_cast<double>(b[i + 2]);
    acc3 += static_cast<double>(a[i + 3]) * static_cast<double>(b[i + 3]);
  }
  double tail = 0.0;
  for (; i < n; ++i) tail += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return ((acc2 + acc3) + (acc0 + acc1)) + tail;
}

// Differs from widened_avx2 only in converting the query inside the loop. That conversion is
// exact, so the two return the same bits as long as their grouping stays the same.
__attribute__((target("avx2,fma"))) double dot_f64_avx2_fma(const float* a, const float* b,
                                                            std::size_t n) {
  __m256d lo = _mm256_setzero_pd();
  __m256d hi = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    lo = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i)), _mm256_cvtps_pd(_mm_loadu_ps(b + i)),
                         lo);
    hi = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i + 4)),
                         _mm256_cvtps_pd(_mm_loadu_ps(b + i + 4)), hi);
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, _mm256_add_pd(lo, hi));
  double sum = (lanes[1] + lanes[3]) + (lanes[0] + lanes[2]);
  for (; i < n; ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return sum;
}

__attribute__((target("avx2,fma"))) void dot_f64_many_avx2_fma(const float* q,
                                                               const float* const* v,
                                                               std::size_t n, double* out) {
  static_assert(kDotBatch == 4, "the kernel below is written out for four vectors");
  const float* v0 = v[0];
  const float* v1 = v[1];
  const float* v2 = v[2];
  const float* v3 = v[3];
  __m256d lo0 = _mm256_setzero_pd(), hi0 = _mm256_setzero_pd();
  __m256d lo1 = _mm256_setzero_pd(), hi1 = _mm256_setzero_pd();
  __m256d lo2 = _mm256_setzero_pd(), hi2 = _mm256_setzero_pd();
  __m256d lo3 = _mm256_setzero_pd(), hi3 = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // The query is converted once per block and reused for four vectors, where four calls to the
    // single kernel would convert it four times.
    const __m256d qlo = _mm256_cvtps_pd(_mm_loadu_ps(q + i));
    const __m256d qhi = _mm256_cvtps_pd(_mm_loadu_ps(q + i + 4));
    lo0 = _mm256_fmadd_pd(qlo, _mm256_cvtps_pd(_mm_loadu_ps(v0 + i)), lo0);
    hi0 = _mm256_fmadd_pd(qhi, _mm256_cvtps_pd(_mm_loadu_ps(v0 + i + 4)), hi0);
    lo1 = _mm256_fmadd_pd(qlo, _mm256_cvtps_pd(_mm_loadu_ps(v1 + i)), lo1);
    hi1 = _mm256_fmadd_pd(qhi, _mm256_cvtps_pd(_mm_loadu_ps(v1 + i + 4)), hi1);
    lo2 = _mm256_fmadd_pd(qlo, _mm256_cvtps_pd(_mm_loadu_ps(v2 + i)), lo2);
    hi2 = _mm256_fmadd_pd(qhi, _mm256_cvtps_pd(_mm_loadu_ps(v2 + i + 4)), hi2);
    lo3 = _mm256_fmadd_pd(qlo, _mm256_cvtps_pd(_mm_loadu_ps(v3 + i)), lo3);
    hi3 = _mm256_fmadd_pd(qhi, _mm256_cvtps_pd(_mm_loadu_ps(v3 + i + 4)), hi3);
  }
  const __m256d sums[kDotBatch] = {_mm256_add_pd(lo0, hi0), _mm256_add_pd(lo1, hi1),
                                   _mm256_add_pd(lo2, hi2), _mm256_add_pd(lo3, hi3)};
  // Fold and tail repeat dot_f64_avx2_fma step by step for each vector; for n below 8 the block
  // loop never runs and the tail starts from zero.
  for (std::size_t j = 0; j < kDotBatch; ++j) {
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, sums[j]);
    double sum = (lanes[1] + lanes[3]) + (lanes[0] + lanes[2]);
    for (std::size_t k = i; k < n; ++k) sum += static_cast<double>(q[k]) * static_cast<double>(v[j][k]);
    out[j] = sum;
  }
}

void dot_f64_many(const float* q, const float* const* v, std::size_t n, double* out) {
  // Chosen on the first call, under the language's thread-safe initialisation of local statics,
  // and reused afterwards.
  static const ManyDotKernel kernel = pick_many_kernel();
  kernel(q, v, n, out);
}

double dot_f64(std::span<const float> a, std::span<const float> b) {
  static const DotKernel kernel = pick_kernel();
  // The kernels take one length for both inputs, so the shorter one is passed and neither span is
  // read past its end. If either is empty the result is 0.
  return kernel(a.data(), b.data(), std::min(a.size(), b.size()));
}

double vector_norm(std::span<const float> v) {
  // Adds in element order instead of using a dispatched kernel, so the norm does not depend on
  // which kernel the CPU gets, and its square may differ in the last bits from dot_f64(v, v). An
  // empty vector gives 0, which the cosine functions treat as having no direction.
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  return std::sqrt(sum);
}

}  // namespace korvane
