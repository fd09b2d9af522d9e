#include "vector/kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace korvane {
namespace {

using DotKernel = double (*)(const float*, const float*, std::size_t);

DotKernel pick_kernel() { return cpu_has_avx2_fma() ? dot_f64_avx2_fma : dot_f64_scalar; }

using ManyDotKernel = void (*)(const float*, const float* const*, std::size_t, double*);

void dot_f64_many_scalar(const float* q, const float* const* v, std::size_t n, double* out) {
  for (std::size_t j = 0; j < kDotBatch; ++j) out[j] = dot_f64_scalar(q, v[j], n);
}

ManyDotKernel pick_many_kernel() {
  return cpu_has_avx2_fma() ? dot_f64_many_avx2_fma : dot_f64_many_scalar;
}

}  // namespace

bool cpu_has_avx2_fma() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
}

double dot_f64_scalar(const float* a, const float* b, std::size_t n) {
  double acc0 = 0.0, acc1 = 0.0, acc2 = 0.0, acc3 = 0.0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    acc0 += static_cast<double>(a[i]) * static_cast<double>(b[i]);
    acc1 += static_cast<double>(a[i + 1]) * static_cast<double>(b[i + 1]);
    acc2 += static_cast<double>(a[i + 2]) * static_cast<double>(b[i + 2]);
    acc3 += static_cast<double>(a[i + 3]) * static_cast<double>(b[i + 3]);
  }
  double tail = 0.0;
  for (; i < n; ++i) tail += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return ((acc2 + acc3) + (acc0 + acc1)) + tail;
}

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
  for (std::size_t j = 0; j < kDotBatch; ++j) {
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, sums[j]);
    double sum = (lanes[1] + lanes[3]) + (lanes[0] + lanes[2]);
    for (std::size_t k = i; k < n; ++k) sum += static_cast<double>(q[k]) * static_cast<double>(v[j][k]);
    out[j] = sum;
  }
}

void dot_f64_many(const float* q, const float* const* v, std::size_t n, double* out) {
  static const ManyDotKernel kernel = pick_many_kernel();
  kernel(q, v, n, out);
}

double dot_f64(std::span<const float> a, std::span<const float> b) {
  static const DotKernel kernel = pick_kernel();
  return kernel(a.data(), b.data(), std::min(a.size(), b.size()));
}

double vector_norm(std::span<const float> v) {
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  return std::sqrt(sum);
}

}  // namespace korvane
