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
// The query's codes are shifted by this much for the unsigned-by-signed
// multiply-add, and the shift is taken back out with the row's code sum.
constexpr std::int32_t kShift = 128;
// Widest vector whose integer sums stay inside an int32: a shifted query
// code times a row code is at most 255 × 127.
constexpr std::size_t kMaxCodeWidth = 65536;
// Query code buffers are padded to whole steps of the widest kernel.
constexpr std::size_t kStep = 64;
// Outward rounding of the bound's error terms: every double rounding in
// them is below 2^-52 relative, and there are at most a few per element.
constexpr double kOutward = 1.0 + 1e-9;
// Relative margin on the first term (weight · I · scale): four double
// roundings at most, each below 2^-53.
constexpr double kRelativeMargin = 1e-12;
// Absolute margin on the similarity bound: covers the roundings of the
// exact similarity (a double dot product and two norms, below 1e-12 for
// any width the engine accepts) and those of the residuals as computed
// (each element's residual is off by at most a few units of its element's
// last place, far below 1e-12 of the norm) many times over.
constexpr double kAbsoluteMargin = 1e-7;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Elements per 64 bytes of a coarse row (two nibbles a byte).
constexpr std::size_t kCoarseStep = 128;
constexpr std::size_t kCoarseChunkBytes = 64;
// Relative margin on the coarse bound's first term: its weight is a float,
// off by at most 2^-24 relative.
constexpr double kCoarseRelativeMargin = 1e-6;

// `x` as a float no smaller than it.
float float_at_least(double x) {
  float f = static_cast<float>(x);
  if (static_cast<double>(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

// Codes of `v` in [-127, 127] for the scale largest / 127, written to
// `codes`; returns the scale, or 0 when `v` has no usable codes (a zero or
// non-finite element, all zeros). `residual_sq` and `codes_sq` receive the
// squared norms of v - scale·codes and of the codes.
double quantize(std::span<const float> v, std::int8_t* codes, double& residual_sq,
                double& codes_sq, std::int32_t& code_sum) {
  residual_sq = 0.0;
  codes_sq = 0.0;
  code_sum = 0;
  double largest = 0.0;
  for (float x : v) {
    if (!std::isfinite(x)) return 0.0;
    largest = std::max(largest, std::fabs(static_cast<double>(x)));
  }
  if (largest == 0.0) return 0.0;
  // Any code is sound (the residual is measured from the code chosen);
  // the nearest one keeps the residual small.
  const double scale = largest / kCodeMax;
  const double inverse = kCodeMax / largest;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double c = std::clamp(std::nearbyint(v[i] * inverse), -kCodeMax, kCodeMax);
    codes[i] = static_cast<std::int8_t>(c);
    code_sum += static_cast<std::int32_t>(c);
    const double r = v[i] - scale * c;
    residual_sq += r * r;
    codes_sq += c * c;
  }
  return scale;
}

// The coarse row and terms of a vector from its byte codes and scale (see
// the header): nibble h + 8 with h = floor(c / 16), standing for
// x = 16·h + 8.
void quantize_coarse(std::span<const float> v, const std::int8_t* codes, double scale,
                     double norm, std::uint8_t* row, std::size_t stride,
                     CompactVectors::CoarseTerms& terms) {
  std::fill(row, row + stride, std::uint8_t{0});
  double x_sq = 0.0, residual_sq = 0.0;
  std::int32_t nibble_sum = 0;
  for (std::size_t k = 0; k < v.size(); ++k) {
    const int h = static_cast<int>(codes[k]) >> 4;  // floor(c / 16), in [-8, 7]
    const int nibble = h + 8;
    const double x = 16.0 * h + 8.0;
    const double r = v[k] - scale * x;
    x_sq += x * x;
    residual_sq += r * r;
    nibble_sum += nibble;
    const std::size_t j = k % kCoarseStep;
    std::uint8_t& byte = row[k / kCoarseStep * kCoarseChunkBytes + j % kCoarseChunkBytes];
    byte |= static_cast<std::uint8_t>(j < kCoarseChunkBytes ? nibble : nibble << 4);
  }
  terms.weight = static_cast<float>(scale / norm);
  terms.code_norm = float_at_least(scale * std::sqrt(x_sq) * kOutward / norm * kOutward);
  terms.residual = float_at_least(std::sqrt(residual_sq) * kOutward / norm * kOutward);
  terms.nibble_sum = nibble_sum;
}

// Codes and terms of one stored vector (see the header for the bound), and
// its coarse row and terms when `coarse` is set.
void quantize_slot(std::span<const float> v, double norm, std::size_t dim, std::int8_t* codes,
                   CompactVectors::Terms& terms, std::uint8_t* coarse, std::size_t coarse_stride,
                   CompactVectors::CoarseTerms* coarse_terms) {
  // Unusable until proven otherwise: no codes, an infinite residual.
  terms = CompactVectors::Terms{0.0, 0.0, kInfinity, 0};
  std::fill(codes, codes + dim, std::int8_t{0});
  if (coarse) {
    std::fill(coarse, coarse + coarse_stride, std::uint8_t{0});
    *coarse_terms = CompactVectors::CoarseTerms{0.0f, 0.0f,
                                                std::numeric_limits<float>::infinity(), 0};
  }
  if (v.size() != dim || dim > kMaxCodeWidth || !(norm > 0.0) || !std::isfinite(norm)) return;
  double residual_sq = 0.0, codes_sq = 0.0;
  std::int32_t code_sum = 0;
  const double scale = quantize(v, codes, residual_sq, codes_sq, code_sum);
  if (scale == 0.0) {
    std::fill(codes, codes + dim, std::int8_t{0});
    return;
  }
  terms.weight = scale / norm;
  terms.code_norm = scale * std::sqrt(codes_sq) * kOutward / norm * kOutward;
  terms.residual = std::sqrt(residual_sq) * kOutward / norm * kOutward;
  terms.code_sum = code_sum;
  if (coarse) quantize_coarse(v, codes, scale, norm, coarse, coarse_stride, *coarse_terms);
}

void dots_scalar(const std::int8_t* q, const std::uint8_t*, const std::int8_t* const* rows,
                 const std::int32_t*, std::size_t count, std::size_t n, std::int32_t* out) {
  for (std::size_t r = 0; r < count; ++r) {
    const std::int8_t* c = rows[r];
    std::int32_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      sum += static_cast<std::int32_t>(q[i]) * static_cast<std::int32_t>(c[i]);
    }
    out[r] = sum;
  }
}

// Sixteen codes widened to int16.
__attribute__((target("avx2"))) inline __m256i widen16(const std::int8_t* p) {
  return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("avx2"))) inline std::int32_t sum_lanes(__m256i v) {
  const __m128i half = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  const __m128i quarter = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4e));
  return _mm_cvtsi128_si32(_mm_add_epi32(quarter, _mm_shuffle_epi32(quarter, 0xb1)));
}

// Pairs of int16 products summed into int32 lanes: exact (127 × 127 × 2
// fits an int16 pair's sum). Four rows at a time share each query load.
__attribute__((target("avx2"))) void dots_avx2(const std::int8_t* q, const std::uint8_t*,
                                               const std::int8_t* const* rows,
                                               const std::int32_t*, std::size_t count,
                                               std::size_t n, std::int32_t* out) {
  const std::size_t full = n & ~std::size_t{15};
  // Groups of four; a last, short group repeats its final row and keeps
  // only the answers it owes.
  for (std::size_t r = 0; r < count; r += 4) {
    const std::int8_t* a = rows[r];
    const std::int8_t* b = rows[std::min(r + 1, count - 1)];
    const std::int8_t* c = rows[std::min(r + 2, count - 1)];
    const std::int8_t* d = rows[std::min(r + 3, count - 1)];
    __m256i sa = _mm256_setzero_si256(), sb = sa, sc = sa, sd = sa;
    for (std::size_t i = 0; i < full; i += 16) {
      const __m256i x = widen16(q + i);
      sa = _mm256_add_epi32(sa, _mm256_madd_epi16(x, widen16(a + i)));
      sb = _mm256_add_epi32(sb, _mm256_madd_epi16(x, widen16(b + i)));
      sc = _mm256_add_epi32(sc, _mm256_madd_epi16(x, widen16(c + i)));
      sd = _mm256_add_epi32(sd, _mm256_madd_epi16(x, widen16(d + i)));
    }
    std::int32_t t[4] = {sum_lanes(sa), sum_lanes(sb), sum_lanes(sc), sum_lanes(sd)};
    for (std::size_t i = full; i < n; ++i) {
      const std::int32_t x = q[i];
      t[0] += x * a[i];
      t[1] += x * b[i];
      t[2] += x * c[i];
      t[3] += x * d[i];
    }
    std::copy_n(t, std::min<std::size_t>(4, count - r), out + r);
  }
}

__attribute__((target("avx512f"))) inline std::int64_t sum_lanes512(__m512i v) {
  return _mm512_reduce_add_epi32(v);
}

// One multiply-add instruction per 64 codes: the shifted query (unsigned)
// times the row's codes (signed), four products per int32 lane, no
// saturation. The shift is taken back out with the row's code sum. The
// last partial step loads under a mask, so no byte past a row is read.
// Four rows at a time share each query load.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void dots_avx512(
    const std::int8_t*, const std::uint8_t* shifted, const std::int8_t* const* rows,
    const std::int32_t* row_sums, std::size_t count, std::size_t n, std::int32_t* out) {
  const std::size_t full = n & ~(kStep - 1);
  const std::size_t rest = n - full;
  const __mmask64 tail = rest == 0 ? 0 : (~std::uint64_t{0} >> (kStep - rest));
  // Groups of four, as in the AVX2 form.
  for (std::size_t r = 0; r < count; r += 4) {
    const std::size_t last = count - 1;
    const std::int8_t* a = rows[r];
    const std::int8_t* b = rows[std::min(r + 1, last)];
    const std::int8_t* c = rows[std::min(r + 2, last)];
    const std::int8_t* d = rows[std::min(r + 3, last)];
    __m512i sa = _mm512_setzero_si512(), sb = sa, sc = sa, sd = sa;
    for (std::size_t i = 0; i < full; i += kStep) {
      const __m512i x = _mm512_loadu_si512(shifted + i);
      sa = _mm512_dpbusd_epi32(sa, x, _mm512_loadu_si512(a + i));
      sb = _mm512_dpbusd_epi32(sb, x, _mm512_loadu_si512(b + i));
      sc = _mm512_dpbusd_epi32(sc, x, _mm512_loadu_si512(c + i));
      sd = _mm512_dpbusd_epi32(sd, x, _mm512_loadu_si512(d + i));
    }
    if (tail) {
      const __m512i x = _mm512_loadu_si512(shifted + full);  // padded: in bounds
      sa = _mm512_dpbusd_epi32(sa, x, _mm512_maskz_loadu_epi8(tail, a + full));
      sb = _mm512_dpbusd_epi32(sb, x, _mm512_maskz_loadu_epi8(tail, b + full));
      sc = _mm512_dpbusd_epi32(sc, x, _mm512_maskz_loadu_epi8(tail, c + full));
      sd = _mm512_dpbusd_epi32(sd, x, _mm512_maskz_loadu_epi8(tail, d + full));
    }
    const __m512i sums[4] = {sa, sb, sc, sd};
    for (std::size_t k = 0; k < 4 && r + k < count; ++k) {
      out[r + k] = static_cast<std::int32_t>(sum_lanes512(sums[k]) -
                                             std::int64_t{kShift} * row_sums[r + k]);
    }
  }
}

// The coarse kernels. A row's nibble at element k sits in chunk k / 128,
// byte k % 64 of it, low for k % 128 < 64 and high otherwise.
void coarse_scalar(const std::uint8_t* shifted, const std::uint8_t* const* rows,
                   const std::int32_t*, std::size_t count, std::size_t n, std::int32_t* out) {
  for (std::size_t r = 0; r < count; ++r) {
    std::int32_t sum = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t j = k % kCoarseStep;
      const std::uint8_t byte = rows[r][k / kCoarseStep * kCoarseChunkBytes + j % kCoarseChunkBytes];
      const std::int32_t nibble = j < kCoarseChunkBytes ? (byte & 0x0f) : (byte >> 4);
      sum += (static_cast<std::int32_t>(shifted[k]) - kShift) * nibble;
    }
    out[r] = sum;
  }
}

// Each 32 bytes: the low nibbles against 32 query codes, the high ones
// against the 32 that lie 64 further on; unsigned-by-signed pairs summed
// into int16 (at most 2 × 255 × 15, no saturation), then into int32.
__attribute__((target("avx2"))) void coarse_avx2(const std::uint8_t* shifted,
                                                 const std::uint8_t* const* rows,
                                                 const std::int32_t* nibble_sums,
                                                 std::size_t count, std::size_t n,
                                                 std::int32_t* out) {
  const std::size_t chunks = (n + kCoarseStep - 1) / kCoarseStep;
  const __m256i low = _mm256_set1_epi8(0x0f);
  const __m256i ones = _mm256_set1_epi16(1);
  for (std::size_t r = 0; r < count; ++r) {
    const std::uint8_t* row = rows[r];
    __m256i sum = _mm256_setzero_si256();
    for (std::size_t c = 0; c < chunks; ++c) {
      for (std::size_t half = 0; half < 2; ++half) {
        const std::size_t at = c * kCoarseStep + half * 32;
        const __m256i bytes = _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(row + c * kCoarseChunkBytes + half * 32));
        const __m256i lo = _mm256_and_si256(bytes, low);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), low);
        const __m256i q_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(shifted + at));
        const __m256i q_hi =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(shifted + at + kCoarseChunkBytes));
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_maddubs_epi16(q_lo, lo), ones));
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_maddubs_epi16(q_hi, hi), ones));
      }
    }
    out[r] = sum_lanes(sum) - kShift * nibble_sums[r];
  }
}

// One 64-byte load per 128 elements, two multiply-adds; four rows at a
// time share each query load, as in `dots_avx512`.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void coarse_avx512(
    const std::uint8_t* shifted, const std::uint8_t* const* rows, const std::int32_t* nibble_sums,
    std::size_t count, std::size_t n, std::int32_t* out) {
  const std::size_t chunks = (n + kCoarseStep - 1) / kCoarseStep;
  const __m512i low = _mm512_set1_epi8(0x0f);
  for (std::size_t r = 0; r < count; r += 4) {
    const std::size_t last = count - 1;
    const std::uint8_t* row[4] = {rows[r], rows[std::min(r + 1, last)],
                                  rows[std::min(r + 2, last)], rows[std::min(r + 3, last)]};
    __m512i sum[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                      _mm512_setzero_si512()};
    for (std::size_t c = 0; c < chunks; ++c) {
      const __m512i q_lo = _mm512_loadu_si512(shifted + c * kCoarseStep);
      const __m512i q_hi = _mm512_loadu_si512(shifted + c * kCoarseStep + kCoarseChunkBytes);
      for (std::size_t k = 0; k < 4; ++k) {
        const __m512i bytes = _mm512_loadu_si512(row[k] + c * kCoarseChunkBytes);
        sum[k] = _mm512_dpbusd_epi32(sum[k], q_lo, _mm512_and_si512(bytes, low));
        sum[k] = _mm512_dpbusd_epi32(sum[k], q_hi,
                                     _mm512_and_si512(_mm512_srli_epi16(bytes, 4), low));
      }
    }
    for (std::size_t k = 0; k < 4 && r + k < count; ++k) {
      out[r + k] = static_cast<std::int32_t>(sum_lanes512(sum[k]) -
                                             std::int64_t{kShift} * nibble_sums[r + k]);
    }
  }
}

using CoarseKernel = void (*)(const std::uint8_t*, const std::uint8_t* const*,
                              const std::int32_t*, std::size_t, std::size_t, std::int32_t*);

CoarseKernel pick_coarse_kernel() {
  if (cpu_has_avx512_vnni()) return coarse_avx512;
  return cpu_has_avx2_fma() ? coarse_avx2 : coarse_scalar;
}

using DotsKernel = void (*)(const std::int8_t*, const std::uint8_t*, const std::int8_t* const*,
                            const std::int32_t*, std::size_t, std::size_t, std::int32_t*);

DotsKernel pick_kernel() {
  if (cpu_has_avx512_vnni()) return dots_avx512;
  return cpu_has_avx2_fma() ? dots_avx2 : dots_scalar;
}

}  // namespace

bool cpu_has_avx512_vnni() {
  static const bool has = [] {
    __builtin_cpu_init();
    return cpu_has_avx512f() && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vnni");
  }();
  return has;
}

void compact_dots(const std::int8_t* q, const std::uint8_t* shifted,
                  const std::int8_t* const* rows, const std::int32_t* row_sums,
                  std::size_t count, std::size_t n, std::int32_t* out) {
  static const DotsKernel kernel = pick_kernel();
  kernel(q, shifted, rows, row_sums, count, n, out);
}

void compact_dots_scalar(const std::int8_t* q, const std::uint8_t* shifted,
                         const std::int8_t* const* rows, const std::int32_t* row_sums,
                         std::size_t count, std::size_t n, std::int32_t* out) {
  dots_scalar(q, shifted, rows, row_sums, count, n, out);
}

void compact_dots_avx2(const std::int8_t* q, const std::uint8_t* shifted,
                       const std::int8_t* const* rows, const std::int32_t* row_sums,
                       std::size_t count, std::size_t n, std::int32_t* out) {
  dots_avx2(q, shifted, rows, row_sums, count, n, out);
}

void compact_dots_avx512(const std::int8_t* q, const std::uint8_t* shifted,
                         const std::int8_t* const* rows, const std::int32_t* row_sums,
                         std::size_t count, std::size_t n, std::int32_t* out) {
  dots_avx512(q, shifted, rows, row_sums, count, n, out);
}

void coarse_dots(const std::uint8_t* shifted, const std::uint8_t* const* rows,
                 const std::int32_t* nibble_sums, std::size_t count, std::size_t n,
                 std::int32_t* out) {
  static const CoarseKernel kernel = pick_coarse_kernel();
  kernel(shifted, rows, nibble_sums, count, n, out);
}

void coarse_dots_scalar(const std::uint8_t* shifted, const std::uint8_t* const* rows,
                        const std::int32_t* nibble_sums, std::size_t count, std::size_t n,
                        std::int32_t* out) {
  coarse_scalar(shifted, rows, nibble_sums, count, n, out);
}

void coarse_dots_avx2(const std::uint8_t* shifted, const std::uint8_t* const* rows,
                      const std::int32_t* nibble_sums, std::size_t count, std::size_t n,
                      std::int32_t* out) {
  coarse_avx2(shifted, rows, nibble_sums, count, n, out);
}

void coarse_dots_avx512(const std::uint8_t* shifted, const std::uint8_t* const* rows,
                        const std::int32_t* nibble_sums, std::size_t count, std::size_t n,
                        std::int32_t* out) {
  coarse_avx512(shifted, rows, nibble_sums, count, n, out);
}

std::shared_ptr<const CompactVectors> CompactVectors::build(
    const std::shared_ptr<const HnswIndex>& cold, std::size_t threads,
    const std::shared_ptr<const CompactVectors>& previous, bool coarse) {
  auto out = std::make_shared<CompactVectors>();
  if (!cold) return out;
  CompactVectors& c = *out;
  c.source_ = cold;
  c.dim_ = cold->dim();
  const std::size_t slots = cold->slot_count();
  c.codes_.reset(new std::int8_t[slots * c.dim_]);
  c.terms_.resize(slots);
  if (coarse && c.dim_ >= kMinCoarseWidth && c.dim_ <= kMaxCodeWidth) {
    c.coarse_stride_ = (c.dim_ + kCoarseStep - 1) / kCoarseStep * kCoarseChunkBytes;
    c.coarse_.reset(new std::uint8_t[slots * c.coarse_stride_]);
    c.coarse_terms_.resize(slots);
  }
  const CompactVectors* prev = previous && previous->source_ && previous->dim_ == c.dim_ &&
                                       previous->coarse_stride_ == c.coarse_stride_
                                   ? previous.get()
                                   : nullptr;
  const std::size_t reusable = prev ? std::min(slots, prev->slot_count()) : 0;
  const std::size_t stride = c.coarse_stride_;
  auto range = [&](std::size_t begin, std::size_t end) {
    for (std::size_t s = begin; s < end; ++s) {
      const auto slot = static_cast<std::uint32_t>(s);
      std::int8_t* codes = c.codes_.get() + s * c.dim_;
      std::uint8_t* coarse_row = stride ? c.coarse_.get() + s * stride : nullptr;
      const std::span<const float> v = cold->vector_at(slot);
      const double norm = cold->norm_at(slot);
      if (s < reusable && prev->source_->vector_at(slot).data() == v.data() &&
          prev->source_->norm_at(slot) == norm) {
        std::copy_n(prev->codes_.get() + s * c.dim_, c.dim_, codes);
        c.terms_[s] = prev->terms_[s];
        if (stride) {
          std::copy_n(prev->coarse_.get() + s * stride, stride, coarse_row);
          c.coarse_terms_[s] = prev->coarse_terms_[s];
        }
        continue;
      }
      quantize_slot(v, norm, c.dim_, codes, c.terms_[s], coarse_row, stride,
                    stride ? &c.coarse_terms_[s] : nullptr);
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

CompactQuery::CompactQuery(std::span<const float> query, double norm) : dim_(query.size()) {
  // All of the bound's arithmetic is in double, where even a float's
  // smallest subnormal keeps full precision: any positive norm will do.
  if (!(norm > 0.0) || !std::isfinite(norm) || dim_ > kMaxCodeWidth) return;
  // Whole steps of the coarse kernel's, which cover the byte kernel's.
  const std::size_t padded = (dim_ + kCoarseStep - 1) / kCoarseStep * kCoarseStep;
  codes_.assign(std::max(padded, kCoarseStep), 0);
  double residual_sq = 0.0, codes_sq = 0.0;
  std::int32_t code_sum = 0;
  const double scale = quantize(query, codes_.data(), residual_sq, codes_sq, code_sum);
  if (scale == 0.0) return;
  shifted_.resize(codes_.size());
  for (std::size_t i = 0; i < codes_.size(); ++i) {
    shifted_[i] = static_cast<std::uint8_t>(codes_[i] + kShift);
  }
  code_sum_ = code_sum;
  scale_ = scale / norm;
  residual_ = std::sqrt(residual_sq) * kOutward / norm * kOutward;
  usable_ = std::isfinite(scale_) && std::isfinite(residual_);
}

std::size_t CompactQuery::coarse_rule_out(const CompactVectors& compact,
                                          const std::uint32_t* slots, std::size_t count,
                                          double floor, bool* below, std::uint32_t* left) const {
  constexpr std::size_t kBlock = 64;
  const std::uint8_t* rows[kBlock];
  std::int32_t sums[kBlock];
  std::int32_t dots[kBlock];
  for (std::size_t j = 0; j < count; ++j) {
    rows[j] = compact.coarse_of(slots[j]);
    sums[j] = compact.coarse_terms(slots[j]).nibble_sum;
  }
  coarse_dots(shifted_.data(), rows, sums, count, dim_, dots);
  std::size_t kept = 0;
  for (std::size_t j = 0; j < count; ++j) {
    const CompactVectors::CoarseTerms& t = compact.coarse_terms(slots[j]);
    // x = 16·nibble - 120, so d·x = 16·(d·nibble) - 120·Σd: exact in a double.
    const double dx = 16.0 * static_cast<double>(dots[j]) - 120.0 * static_cast<double>(code_sum_);
    const double first = static_cast<double>(t.weight) * dx * scale_;
    const double slack =
        (static_cast<double>(t.code_norm) * residual_ + static_cast<double>(t.residual)) * kOutward;
    const double upper = first + std::fabs(first) * kCoarseRelativeMargin + slack + kAbsoluteMargin;
    // An infinite residual (no bound) never passes: upper is infinite.
    below[j] = upper < floor;
    if (!below[j]) left[kept++] = static_cast<std::uint32_t>(j);
  }
  return kept;
}

void CompactQuery::rule_out(const CompactVectors& compact, const std::uint32_t* slots,
                            std::size_t count, double floor, bool* below) const {
  if (!usable_ || compact.dim() != dim_) {
    std::fill(below, below + count, false);
    return;
  }
  constexpr std::size_t kBlock = 64;
  const std::int8_t* rows[kBlock];
  std::int32_t sums[kBlock];
  std::int32_t dots[kBlock];
  std::uint32_t left[kBlock];
  for (std::size_t begin = 0; begin < count; begin += kBlock) {
    const std::size_t m = std::min(kBlock, count - begin);
    const std::uint32_t* block = slots + begin;
    bool* out = below + begin;
    // The coarse codes rule out most rows; the byte codes look at the rest.
    std::size_t kept = m;
    if (compact.has_coarse()) {
      kept = coarse_rule_out(compact, block, m, floor, out, left);
    } else {
      for (std::size_t j = 0; j < m; ++j) left[j] = static_cast<std::uint32_t>(j);
    }
    if (kept == 0) continue;
    for (std::size_t i = 0; i < kept; ++i) {
      rows[i] = compact.codes_of(block[left[i]]).data();
      sums[i] = compact.terms(block[left[i]]).code_sum;
    }
    compact_dots(codes_.data(), shifted_.data(), rows, sums, kept, dim_, dots);
    for (std::size_t i = 0; i < kept; ++i) {
      const CompactVectors::Terms& t = compact.terms(block[left[i]]);
      const double first = t.weight * static_cast<double>(dots[i]) * scale_;
      const double slack = (t.code_norm * residual_ + t.residual) * kOutward;
      const double upper = first + std::fabs(first) * kRelativeMargin + slack + kAbsoluteMargin;
      // An infinite residual (no bound) never passes: upper is infinite.
      out[left[i]] = upper < floor;
    }
  }
}

}  // namespace korvane
