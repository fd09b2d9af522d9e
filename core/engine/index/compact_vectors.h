// A compact copy of a cold index's vectors, for scans that must find the
// few rows of a large store whose cosine similarity to a query reaches a
// floor.
//
// Recall's importance fallback measures every cached memory against the
// query, and at default importance that is every row: 100,000 × 384 floats
// are 150 MB read per recall, far more than any cache holds. Almost all of
// those rows miss the floor by a wide margin. Here each vector is kept as
// one byte per element (a code in [-127, 127] times a per-vector scale), a
// quarter of the bytes. The query is cut the same way once per scan, and
// the first pass sums code × code in exact integer arithmetic (one
// multiply-add instruction per 64 codes where the CPU has one), which gives
// an upper bound on the exact similarity. Only rows whose bound reaches the
// floor are measured exactly, so the exact answer of every row that can
// pass is the one the exact scan gives, bit for bit.
//
// The bound. A vector v has codes c, scale s and residual r = v - s·c; the
// query q has codes d, scale t and residual e = q - t·d. Then
//   q·v = t·s·(d·c) + s·(e·c) + q·r,
// where I = d·c is an exact integer, |e·c| ≤ ‖e‖·‖c‖ and |q·r| ≤ ‖q‖·‖r‖.
// Divided by the norms the exact similarity divides by:
//   similarity ≤ weight · I · (t / ‖q‖) + code_norm · (‖e‖ / ‖q‖) + residual
// with weight = s / ‖v‖, code_norm = s·‖c‖ / ‖v‖ and residual = ‖r‖ / ‖v‖
// kept per slot, every term rounded outwards, plus a relative margin for
// the few double roundings of the first product and a small absolute one
// for the roundings of the exact similarity itself and of the residuals'
// own computation. A slot whose vector has no usable bound (zero or
// non-finite values, a width whose integer sums could overflow) gets an
// infinite residual and is always measured exactly; so does every slot
// when the query has none.
//
// Thread safety: immutable once built; any number of threads may read it.
// A `CompactQuery` is immutable after construction as well.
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
  // The per-slot terms of the bound above.
  struct Terms {
    double weight = 0.0;
    double code_norm = 0.0;
    double residual = 0.0;  // infinite: no bound, always measured exactly
    std::int32_t code_sum = 0;  // sum of the codes, for the unsigned-by-signed kernel
  };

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
  std::size_t slot_count() const { return terms_.size(); }
  std::span<const std::int8_t> codes_of(std::uint32_t slot) const {
    return {codes_.get() + static_cast<std::size_t>(slot) * dim_, dim_};
  }
  const Terms& terms(std::uint32_t slot) const { return terms_[slot]; }

 private:
  // Kept alive so that the next copy can tell which vectors it shares.
  std::shared_ptr<const HnswIndex> source_;
  std::size_t dim_ = 0;
  // slot_count × dim; left uninitialised at allocation so the threads that
  // fill it are the ones that touch its pages.
  std::unique_ptr<std::int8_t[]> codes_;
  std::vector<Terms> terms_;
};

// A query prepared for the first pass over compact vectors.
class CompactQuery {
 public:
  // `norm` is the query's norm as the exact similarity divides by it.
  CompactQuery(std::span<const float> query, double norm);

  // False when the query is unfit for the bound (a zero, enormous or
  // non-finite norm or element, a width whose integer sums could
  // overflow): then every row is measured exactly.
  bool usable() const { return usable_; }
  // For each of the `count` slots, writes to `below[i]` whether the
  // similarity of `slots[i]` to the query is certainly below `floor`.
  void rule_out(const CompactVectors& compact, const std::uint32_t* slots, std::size_t count,
                double floor, bool* below) const;
  bool certainly_below(const CompactVectors& compact, std::uint32_t slot, double floor) const {
    bool below = false;
    rule_out(compact, &slot, 1, floor, &below);
    return below;
  }

 private:
  std::size_t dim_ = 0;
  std::vector<std::int8_t> codes_;     // d, padded with zeros to whole 64-code steps
  std::vector<std::uint8_t> shifted_;  // d + 128, for the unsigned-by-signed kernel
  double scale_ = 0.0;                 // t / ‖q‖
  double residual_ = 0.0;              // ‖e‖ / ‖q‖, rounded outwards
  bool usable_ = false;
};

// The exact integer dot products of query codes `q` (and `shifted` = q + 128,
// padded like `CompactQuery`'s to whole 64-code steps) with `count` rows of
// `n` codes: out[i] = Σ q[k]·rows[i][k]. `row_sums[i]` is the sum of row i's
// codes. Dispatched to an AVX-512 VNNI or AVX2 kernel where the CPU has one;
// every form gives the same integers.
void compact_dots(const std::int8_t* q, const std::uint8_t* shifted,
                  const std::int8_t* const* rows, const std::int32_t* row_sums,
                  std::size_t count, std::size_t n, std::int32_t* out);
// The portable form, the reference for tests.
void compact_dots_scalar(const std::int8_t* q, const std::uint8_t* shifted,
                         const std::int8_t* const* rows, const std::int32_t* row_sums,
                         std::size_t count, std::size_t n, std::int32_t* out);
// The AVX2 form; call it only when `cpu_has_avx2_fma()` is true.
void compact_dots_avx2(const std::int8_t* q, const std::uint8_t* shifted,
                       const std::int8_t* const* rows, const std::int32_t* row_sums,
                       std::size_t count, std::size_t n, std::int32_t* out);
// The AVX-512 VNNI form; call it only when `cpu_has_avx512_vnni()` is true.
void compact_dots_avx512(const std::int8_t* q, const std::uint8_t* shifted,
                         const std::int8_t* const* rows, const std::int32_t* row_sums,
                         std::size_t count, std::size_t n, std::int32_t* out);
bool cpu_has_avx512_vnni();

}  // namespace korvane
