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

// Codes and terms of one stored vector (see the header for the bound).
void quantize_slot(std::span<const float> v, double norm, std::size_t dim, std::int8_t* codes,
                   CompactVectors::Terms& terms) {
  // Unusable until proven otherwise: no codes, an infinite residual.
  terms = CompactVectors::Terms{0.0, 0.0, kInfinity, 0};
  std::fill(codes, codes + dim, std::int8_t{0});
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

// Four int32 lane sums at once, in order: one horizontal step for a group
// of rows instead of a reduction each.
__attribute__((target("avx2"))) inline __m128i sum_lanes4(__m256i a, __m256i b, __m256i c,
                                                         __m256i d) {
  const __m256i ab = _mm256_hadd_epi32(a, b);
  const __m256i cd = _mm256_hadd_epi32(c, d);
  const __m256i abcd = _mm256_hadd_epi32(ab, cd);
  return _mm_add_epi32(_mm256_castsi256_si128(abcd), _mm256_extracti128_si256(abcd, 1));
}

// `sum` plus the products of 32 query codes `x` (with their magnitudes)
// and the row's codes at `p`, summed into its int32 lanes.
__attribute__((target("avx2"))) inline __m256i add_products32(__m256i sum, __m256i x,
                                                            __m256i magnitude,
                                                            const std::int8_t* p) {
  const __m256i signed_row =
      _mm256_sign_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), x);
  const __m256i pairs = _mm256_maddubs_epi16(magnitude, signed_row);
  return _mm256_add_epi32(sum, _mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
}

// Thirty-two codes at a time: the query's magnitudes (unsigned) times the
// row's codes carrying the query's signs, as pairs of products summed into
// int16 (exact: codes lie in [-127, 127], so a pair is at most
// 2 × 127 × 127 and negating a code cannot overflow), then widened into
// int32 lanes. A last step of sixteen codes widens first, and the few codes
// left are summed one by one. Four rows at a time share each query load.
__attribute__((target("avx2"))) void dots_avx2(const std::int8_t* q, const std::uint8_t*,
                                               const std::int8_t* const* rows,
                                               const std::int32_t*, std::size_t count,
                                               std::size_t n, std::int32_t* out) {
  const std::size_t full32 = n & ~std::size_t{31};
  const std::size_t full16 = n & ~std::size_t{15};
  // Groups of four; a last, short group repeats its final row and keeps
  // only the answers it owes.
  for (std::size_t r = 0; r < count; r += 4) {
    const std::int8_t* a = rows[r];
    const std::int8_t* b = rows[std::min(r + 1, count - 1)];
    const std::int8_t* c = rows[std::min(r + 2, count - 1)];
    const std::int8_t* d = rows[std::min(r + 3, count - 1)];
    __m256i sa = _mm256_setzero_si256(), sb = sa, sc = sa, sd = sa;
    for (std::size_t i = 0; i < full32; i += 32) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i));
      const __m256i magnitude = _mm256_abs_epi8(x);
      sa = add_products32(sa, x, magnitude, a + i);
      sb = add_products32(sb, x, magnitude, b + i);
      sc = add_products32(sc, x, magnitude, c + i);
      sd = add_products32(sd, x, magnitude, d + i);
    }
    if (full16 > full32) {
      const __m256i x = widen16(q + full32);
      sa = _mm256_add_epi32(sa, _mm256_madd_epi16(x, widen16(a + full32)));
      sb = _mm256_add_epi32(sb, _mm256_madd_epi16(x, widen16(b + full32)));
      sc = _mm256_add_epi32(sc, _mm256_madd_epi16(x, widen16(c + full32)));
      sd = _mm256_add_epi32(sd, _mm256_madd_epi16(x, widen16(d + full32)));
    }
    alignas(16) std::int32_t t[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(t), sum_lanes4(sa, sb, sc, sd));
    for (std::size_t i = full16; i < n; ++i) {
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
  c.terms_.resize(slots);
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
        c.terms_[s] = prev->terms_[s];
        continue;
      }
      quantize_slot(v, norm, c.dim_, codes, c.terms_[s]);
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
  const std::size_t padded = (dim_ + kStep - 1) / kStep * kStep;
  codes_.assign(std::max(padded, kStep), 0);
  double residual_sq = 0.0, codes_sq = 0.0;
  std::int32_t code_sum = 0;
  const double scale = quantize(query, codes_.data(), residual_sq, codes_sq, code_sum);
  if (scale == 0.0) return;
  shifted_.resize(codes_.size());
  for (std::size_t i = 0; i < codes_.size(); ++i) {
    shifted_[i] = static_cast<std::uint8_t>(codes_[i] + kShift);
  }
  scale_ = scale / norm;
  residual_ = std::sqrt(residual_sq) * kOutward / norm * kOutward;
  usable_ = std::isfinite(scale_) && std::isfinite(residual_);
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
  for (std::size_t begin = 0; begin < count; begin += kBlock) {
    const std::size_t m = std::min(kBlock, count - begin);
    for (std::size_t j = 0; j < m; ++j) {
      rows[j] = compact.codes_of(slots[begin + j]).data();
      sums[j] = compact.terms(slots[begin + j]).code_sum;
    }
    compact_dots(codes_.data(), shifted_.data(), rows, sums, m, dim_, dots);
    for (std::size_t j = 0; j < m; ++j) {
      const CompactVectors::Terms& t = compact.terms(slots[begin + j]);
      const double first = t.weight * static_cast<double>(dots[j]) * scale_;
      const double slack = (t.code_norm * residual_ + t.residual) * kOutward;
      const double upper = first + std::fabs(first) * kRelativeMargin + slack + kAbsoluteMargin;
      // An infinite residual (no bound) never passes: upper is infinite.
      below[begin + j] = upper < floor;
    }
  }
}

}  // namespace korvane
