// Dot products and cosine distances over 32-bit float vectors.
//
// Every similarity the engine computes goes through `dot_f64`: the products
// of two floats are exact in a double, so only the additions round, and the
// answer does not drift with the vector width the way a float accumulator
// does. The AVX2+FMA kernel is picked once per process by asking the CPU; the
// portable kernel is the reference. The two group their additions differently
// and may differ in the last bits, so nothing may rely on bit-equal distances
// across machines.
//
// Thread safety: all functions are pure; the one-time CPU probe is a
// thread-safe static initialisation.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvane {

// Sum of a[i]·b[i] over the first min(|a|, |b|) elements, each widened to a
// double. Dispatches to the fastest kernel this CPU runs.
double dot_f64(std::span<const float> a, std::span<const float> b);

// The portable kernel: four accumulators over blocks of four.
double dot_f64_scalar(const float* a, const float* b, std::size_t n);

// The AVX2+FMA kernel: blocks of eight into two 4-wide double accumulators.
// Call it only when `cpu_has_avx2_fma()` is true.
double dot_f64_avx2_fma(const float* a, const float* b, std::size_t n);

// Number of stored vectors `dot_f64_many` takes in one pass.
inline constexpr std::size_t kDotBatch = 4;

// out[j] = dot_f64(q, v[j]) over the first n elements, for j < kDotBatch:
// each sum is formed exactly as `dot_f64` forms it, bit for bit, but the
// vectors' independent additions are interleaved so that they overlap in
// the CPU instead of waiting on one another.
void dot_f64_many(const float* q, const float* const* v, std::size_t n, double* out);

// The AVX2+FMA form of `dot_f64_many`; the same grouping as
// `dot_f64_avx2_fma`. Call it only when `cpu_has_avx2_fma()` is true.
void dot_f64_many_avx2_fma(const float* q, const float* const* v, std::size_t n, double* out);

// The same sums for a query widened to doubles beforehand (`widened[i]` is
// the float q[i] as a double, which is exact): a search measures hundreds of
// vectors against one query and need not widen it again for each. Bit for
// bit what `dot_f64` and `dot_f64_many` give for the float query.
double dot_f64_widened(const double* widened, const float* v, std::size_t n);
void dot_f64_many_widened(const double* widened, const float* const* v, std::size_t n,
                          double* out);

// Most stored vectors `dot_f64_rows_widened` takes in one pass.
inline constexpr std::size_t kDotWideBatch = 8;

// out[j] = dot_f64_widened(widened, v[j], n) for j < rows <= kDotWideBatch,
// bit for bit. With AVX-512 the rows' sums run side by side in one pass,
// one chain of multiply-adds per row, so that a search measuring a node's
// new neighbours keeps the units busy instead of waiting on four long
// chains, and does no work for rows that are not there; elsewhere it is
// passes of the four-row kernel.
void dot_f64_rows_widened(const double* widened, const float* const* v, std::size_t rows,
                          std::size_t n, double* out);

// Whether this CPU runs AVX2 and FMA; probed on first use, then cached.
bool cpu_has_avx2_fma();
// Whether it also runs AVX-512F, whose 8-wide double registers hold both of
// the AVX2 kernel's 4-wide accumulators side by side.
bool cpu_has_avx512f();

// Square root of the sum of squares, accumulated in doubles in element order.
double vector_norm(std::span<const float> v);

// Cosine distance for a dot product computed beforehand: 1 when either norm
// is not positive, otherwise 1 − dot / (‖v‖·‖q‖) clamped to [0, 2].
inline double cosine_distance_from_dot(double dot, double q_norm, double v_norm) {
  constexpr double kUndirected = 1.0;  // either side has no direction
  constexpr double kNearest = 0.0;
  constexpr double kFarthest = 2.0;
  if (q_norm <= 0.0 || v_norm <= 0.0) return kUndirected;
  return std::clamp(1.0 - dot / (v_norm * q_norm), kNearest, kFarthest);
}

// Cosine distance between a query (q, q_norm) and a stored vector
// (v, v_norm), comparing the first min(|q|, |v|) elements; the dot product
// is skipped when a norm rules it out. Inline: it sits in the innermost
// search loop.
inline double cosine_distance(std::span<const float> q, double q_norm, std::span<const float> v,
                              double v_norm) {
  if (q_norm <= 0.0 || v_norm <= 0.0) return cosine_distance_from_dot(0.0, q_norm, v_norm);
  return cosine_distance_from_dot(dot_f64(q, v), q_norm, v_norm);
}

// IEEE 754 total order on doubles: -NaN < -inf < ... < -0 < +0 < ... < +inf <
// +NaN, as the signed order of an integer key. Negative values get their
// magnitude bits flipped, so that the signed integer order of the bit
// patterns is the total order; flipping them again gives the double back,
// bit for bit.
inline std::int64_t distance_key(double d) {
  const auto bits = std::bit_cast<std::int64_t>(d);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}
inline double distance_of_key(std::int64_t key) {
  return std::bit_cast<double>(key ^
                               static_cast<std::int64_t>(static_cast<std::uint64_t>(key >> 63) >> 1));
}

// Distances are ordered by the total order so a stray NaN cannot break a heap.
inline bool distance_less(double a, double b) { return distance_key(a) < distance_key(b); }

}  // namespace korvane
