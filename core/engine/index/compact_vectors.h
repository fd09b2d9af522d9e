// A compact copy of a cold index's vectors, for scans that must find the
// few rows of a large store whose cosine similarity to a query reaches a
// floor.
//
// Recall's importance fallback measures every cached memory against the
// query, and at default importance that is every row: 100,000 × 384 floats
// are 150 MB read per recall, far more than any cache holds. Almost all of
// those rows miss the floor by a wide margin. Here each vector is kept as
// one byte per element (a code in [-127, 127] times a per-vector scale), a
// quarter of the bytes, and a cheap float pass over the codes gives an
// upper bound on the exact similarity. Only rows whose bound reaches the
// floor are measured exactly, so the exact answer of every row that can
// pass is the one the exact scan gives, bit for bit.
//
// The bound, for a vector v with codes c, scale s, residual r = v - s·c and
// stored norm ‖v‖, and a query q: the exact dot product is s·(q·c) + q·r,
// with |q·r| ≤ ‖q‖·‖r‖; the float sum of the products q_i·c_i, in any order,
// is within γ_n·‖q‖·‖c‖ of q·c (γ_n = n·u / (1 - n·u), u = 2^-24). So
//   similarity ≤ weight · approx / ‖q‖ + slack,
// with weight = s / ‖v‖ and slack = (‖r‖ + s·‖c‖·γ_n) / ‖v‖, both rounded
// outwards, plus a small absolute margin for the double roundings of the
// exact similarity itself. A slot whose vector has no usable bound (zero or
// non-finite values, a huge width) gets an infinite slack and is always
// measured exactly.
//
// Thread safety: immutable once built; any number of threads may read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace korvane {

class HnswIndex;

class CompactVectors {
 public:
  // Quantizes every slot of `cold` (deleted slots too: their last vector),
  // splitting the work across at most `threads` threads. A slot whose
  // vector `previous`'s index shares with `cold` (a fold copies only the
  // storage blocks it changes, and a shared block never changes) takes its
  // codes from `previous` instead: after a fold only what it wrote is
  // quantized again.
  static std::shared_ptr<const CompactVectors> build(
      const std::shared_ptr<const HnswIndex>& cold, std::size_t threads,
      const std::shared_ptr<const CompactVectors>& previous = nullptr);

  // Whether this copy was made from `cold` (the same index object).
  bool made_from(const std::shared_ptr<const HnswIndex>& cold) const;

  std::size_t dim() const { return dim_; }
  std::size_t slot_count() const { return weight_.size(); }
  std::span<const std::int8_t> codes_of(std::uint32_t slot) const {
    return {codes_.get() + static_cast<std::size_t>(slot) * dim_, dim_};
  }
  // The terms of the bound above for one slot.
  double weight(std::uint32_t slot) const { return weight_[slot]; }
  double slack(std::uint32_t slot) const { return slack_[slot]; }

 private:
  // Kept alive so that the next copy can tell which vectors it shares.
  std::shared_ptr<const HnswIndex> source_;
  std::size_t dim_ = 0;
  // slot_count × dim; left uninitialised at allocation so the threads that
  // fill it are the ones that touch its pages.
  std::unique_ptr<std::int8_t[]> codes_;
  std::vector<double> weight_;
  std::vector<double> slack_;
};

// A query prepared for the first pass over compact vectors.
class CompactQuery {
 public:
  // `norm` is the query's norm as the exact similarity divides by it.
  CompactQuery(std::span<const float> query, double norm);

  // False when the query is unfit for the bound (a zero or enormous norm,
  // an element so large its products could overflow a float): then every
  // row is measured exactly.
  bool usable() const { return usable_; }
  // True when the slot's similarity to the query is certainly below `floor`.
  bool certainly_below(const CompactVectors& compact, std::uint32_t slot, double floor) const;

 private:
  std::span<const float> query_;
  double norm_ = 0.0;
  bool usable_ = false;
};

// Sum of q[i]·c[i] in float (any grouping; the bound allows for it).
// Dispatches to an AVX-512 or AVX2 kernel where the CPU has one.
float compact_dot(const float* q, const std::int8_t* c, std::size_t n);
// The portable form, the reference for tests.
float compact_dot_scalar(const float* q, const std::int8_t* c, std::size_t n);
// The AVX2 form, for tests on a CPU that dispatches to AVX-512. Call it only
// when `cpu_has_avx2_fma()` is true.
float compact_dot_avx2(const float* q, const std::int8_t* c, std::size_t n);

}  // namespace korvane
