#include "engine/index/compact_vectors.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "vector/hnsw.h"
#include "vector/kernels.h"

namespace korvane {
namespace {

// Codes span [-127, 127], so a vector's largest element maps to ±127 and
// -128 is never used (the range stays symmetric).
constexpr double kCodeMax = 127.0;
// Unit roundoff of a float.
constexpr double kFloatRoundoff = 0x1p-24;
// Outward rounding of the bound's terms: every double rounding in them is
// below 2^-52 relative, and there are at most a few per element.
constexpr double kOutward = 1.0 + 1e-9;
// Absolute margin on the similarity bound: covers the roundings of the
// exact similarity (a double dot product and two norms, below 1e-12 for
// any width the engine accepts) many times over.
constexpr double kAbsoluteMargin = 1e-7;
// Limits on the query for the bound to hold: no float product or partial
// sum may overflow, and products that underflow must be negligible.
constexpr double kMaxQuerySum = 1e37;
constexpr double kMinQueryNorm = 1e-20;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// γ_n for a float sum of n products; infinite where the bound breaks down.
double float_sum_gamma(std::size_t n) {
  const double nu = static_cast<double>(n) * kFloatRoundoff;
  if (nu >= 0.5) return kInfinity;
  return nu / (1.0 - nu);
}

// Codes, weight and slack of one vector (see the header for the bound).
void quantize(std::span<const float> v, double norm, std::size_t dim, double gamma,
              std::int8_t* codes, double& weight, double& slack) {
  // Unusable until proven otherwise: no codes, an infinite slack.
  weight = 0.0;
  slack = kInfinity;
  std::fill(codes, codes + dim, std::int8_t{0});
  if (v.size() != dim || !(norm > 0.0) || !std::isfinite(norm) || !std::isfinite(gamma)) return;
  double largest = 0.0;
  for (float x : v) {
    if (!std::isfinite(x)) return;
    largest = std::max(largest, std::fabs(static_cast<double>(x)));
  }
  if (largest == 0.0) return;
  // Any code is sound (the residual is measured from the code chosen);
  // the nearest one keeps the slack small.
  const double scale = largest / kCodeMax;
  const double inverse = kCodeMax / largest;
  double residual_sq = 0.0;
  double codes_sq = 0.0;
  for (std::size_t i = 0; i < dim; ++i) {
    const double c = std::clamp(std::nearbyint(v[i] * inverse), -kCodeMax, kCodeMax);
    codes[i] = static_cast<std::int8_t>(c);
    const double r = v[i] - scale * c;
    residual_sq += r * r;
    codes_sq += c * c;
  }
  const double error =
      std::sqrt(residual_sq) * kOutward + scale * std::sqrt(codes_sq) * gamma * kOutward;
  weight = scale / norm;
  slack = error / norm * kOutward;
}

float dot_scalar(const float* q, const std::int8_t* c, std::size_t n) {
  float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    a0 += q[i] * static_cast<float>(c[i]);
    a1 += q[i + 1] * static_cast<float>(c[i + 1]);
    a2 += q[i + 2] * static_cast<float>(c[i + 2]);
    a3 += q[i + 3] * static_cast<float>(c[i + 3]);
  }
  for (; i < n; ++i) a0 += q[i] * static_cast<float>(c[i]);
  return (a0 + a1) + (a2 + a3);
}

// Eight (sixteen) codes widened to floats.
__attribute__((target("avx2"))) inline __m256 widen8(const std::int8_t* p) {
  return _mm256_cvtepi32_ps(
      _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

__attribute__((target("avx512f"))) inline __m512 widen16(const std::int8_t* p) {
  return _mm512_cvtepi32_ps(
      _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

// The vector kernels keep four independent sums so that consecutive
// multiply-adds do not wait on each other. Any order of the float sum is
// covered by the bound (γ_n holds for every summation order).
__attribute__((target("avx2,fma"))) float dot_avx2(const float* q, const std::int8_t* c,
                                                   std::size_t n) {
  __m256 a0 = _mm256_setzero_ps();
  __m256 a1 = _mm256_setzero_ps();
  __m256 a2 = _mm256_setzero_ps();
  __m256 a3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), widen8(c + i), a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 8), widen8(c + i + 8), a1);
    a2 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 16), widen8(c + i + 16), a2);
    a3 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 24), widen8(c + i + 24), a3);
  }
  for (; i + 8 <= n; i += 8) a0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), widen8(c + i), a0);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  float sum = ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) +
              ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
  for (; i < n; ++i) sum += q[i] * static_cast<float>(c[i]);
  return sum;
}

__attribute__((target("avx512f"))) float dot_avx512(const float* q, const std::int8_t* c,
                                                    std::size_t n) {
  __m512 a0 = _mm512_setzero_ps();
  __m512 a1 = _mm512_setzero_ps();
  __m512 a2 = _mm512_setzero_ps();
  __m512 a3 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    a0 = _mm512_fmadd_ps(_mm512_loadu_ps(q + i), widen16(c + i), a0);
    a1 = _mm512_fmadd_ps(_mm512_loadu_ps(q + i + 16), widen16(c + i + 16), a1);
    a2 = _mm512_fmadd_ps(_mm512_loadu_ps(q + i + 32), widen16(c + i + 32), a2);
    a3 = _mm512_fmadd_ps(_mm512_loadu_ps(q + i + 48), widen16(c + i + 48), a3);
  }
  for (; i + 16 <= n; i += 16) a0 = _mm512_fmadd_ps(_mm512_loadu_ps(q + i), widen16(c + i), a0);
  float sum = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)));
  for (; i < n; ++i) sum += q[i] * static_cast<float>(c[i]);
  return sum;
}

using CompactKernel = float (*)(const float*, const std::int8_t*, std::size_t);

CompactKernel pick_kernel() {
  if (cpu_has_avx512f()) return dot_avx512;
  return cpu_has_avx2_fma() ? dot_avx2 : dot_scalar;
}

}  // namespace

float compact_dot(const float* q, const std::int8_t* c, std::size_t n) {
  static const CompactKernel kernel = pick_kernel();
  return kernel(q, c, n);
}

float compact_dot_scalar(const float* q, const std::int8_t* c, std::size_t n) {
  return dot_scalar(q, c, n);
}

float compact_dot_avx2(const float* q, const std::int8_t* c, std::size_t n) {
  return dot_avx2(q, c, n);
}

std::shared_ptr<const CompactVectors> CompactVectors::build(
    const std::shared_ptr<const HnswIndex>& cold, std::size_t threads,
    const std::shared_ptr<const CompactVectors>& previous) {
  auto out = std::make_shared<CompactVectors>();
  if (!cold) return out;
  CompactVectors& c = *out;
  c.source_ = cold;
  c.dim_ = cold->dim();
  const std::size_t slots = cold->slot_count();
  c.codes_.reset(new std::int8_t[slots * c.dim_]);
  c.weight_.resize(slots);
  c.slack_.resize(slots);
  const double gamma = float_sum_gamma(c.dim_);
  const CompactVectors* prev =
      previous && previous->source_ && previous->dim_ == c.dim_ ? previous.get() : nullptr;
  const std::size_t reusable = prev ? std::min(slots, prev->slot_count()) : 0;
  auto range = [&](std::size_t begin, std::size_t end) {
    for (std::size_t s = begin; s < end; ++s) {
      const auto slot = static_cast<std::uint32_t>(s);
      std::int8_t* codes = c.codes_.get() + s * c.dim_;
      const std::span<const float> v = cold->vector_at(slot);
      const double norm = cold->norm_at(slot);
      if (s < reusable && prev->source_->vector_at(slot).data() == v.data() &&
          prev->source_->norm_at(slot) == norm) {
        std::copy_n(prev->codes_.get() + s * c.dim_, c.dim_, codes);
        c.weight_[s] = prev->weight_[s];
        c.slack_[s] = prev->slack_[s];
        continue;
      }
      quantize(v, norm, c.dim_, gamma, codes, c.weight_[s], c.slack_[s]);
    }
  };
  const std::size_t parts = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(slots, 1));
  const std::size_t share = (slots + parts - 1) / parts;
  {
    std::vector<std::jthread> workers;
    for (std::size_t t = 1; t < parts; ++t) {
      const std::size_t begin = std::min(slots, t * share);
      const std::size_t end = std::min(slots, begin + share);
      try {
        workers.emplace_back(range, begin, end);
      } catch (const std::system_error&) {
        range(begin, end);  // no thread to be had: this one does the share
      }
    }
    range(0, std::min(slots, share));
  }
  return out;
}

bool CompactVectors::made_from(const std::shared_ptr<const HnswIndex>& cold) const {
  return cold && cold == source_;
}

CompactQuery::CompactQuery(std::span<const float> query, double norm)
    : query_(query), norm_(norm) {
  if (!(norm >= kMinQueryNorm) || !std::isfinite(norm)) return;
  double largest = 0.0;
  for (float x : query) largest = std::max(largest, std::fabs(static_cast<double>(x)));
  usable_ = largest * kCodeMax * static_cast<double>(query.size()) < kMaxQuerySum;
}

bool CompactQuery::certainly_below(const CompactVectors& compact, std::uint32_t slot,
                                   double floor) const {
  const double slack = compact.slack(slot);
  if (!usable_ || !(slack < kInfinity) || query_.size() != compact.dim()) return false;
  const float approx = compact_dot(query_.data(), compact.codes_of(slot).data(), compact.dim());
  if (!std::isfinite(approx)) return false;
  const double upper = compact.weight(slot) * static_cast<double>(approx) / norm_ + slack +
                       kAbsoluteMargin;
  return upper < floor;
}

}  // namespace korvane
