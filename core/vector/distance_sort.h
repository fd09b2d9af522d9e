// A stable sort of search candidates by distance.
//
// Searches and link pruning sort lists of candidates (anything with a
// `distance` member) nearest first, and equal distances must keep their
// order, so that the graph and every answer are the same on every run.
//
// Thread safety: pure; each call uses only its own arguments.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vector/kernels.h"

namespace korvane {

// From this many elements `stable_sort_by_distance` sorts by radix: a
// search that keeps hundreds of results spent most of its sort on
// mispredicted comparisons.
inline constexpr std::size_t kRadixSortMin = 256;

// Sorts `v` by distance, nearest first, keeping the order of equal ones
// (as std::stable_sort does), with `buffer` as its room: a query sorts its
// results once, and should not ask the allocator for a buffer each time.
// Many elements go by a least-significant-digit radix sort on the distance
// keys, which is stable and orders them by `distance_less` (its two arrays
// of keys, eight bytes per element, are its own); few by runs sorted by
// insertion, then merged.
template <typename T>
void stable_sort_by_distance(std::vector<T>& v, std::vector<T>& buffer) {
  const std::size_t n = v.size();
  // A stable sort leaves a sorted list as it is. A recall's merge of the
  // index's answer (sorted) with an empty write delta is one, and the test
  // ends at the first pair out of order in most other lists.
  if (std::is_sorted(v.begin(), v.end(),
                     [](const T& a, const T& b) { return distance_less(a.distance, b.distance); })) {
    return;
  }
  buffer.resize(n);
  T* src = v.data();
  T* dst = buffer.data();
  if (n >= kRadixSortMin) {
    constexpr unsigned kDigitBits = 8;
    constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
    constexpr unsigned kPasses = 64 / kDigitBits;
    // The key's sign bit flipped: the signed order of keys becomes the
    // unsigned order the digits sort by.
    std::vector<std::uint64_t> keys(n), moved(n);
    std::uint64_t* from = keys.data();
    std::uint64_t* to = moved.data();
    std::size_t starts[kPasses][kDigits] = {};
    constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
    for (std::size_t i = 0; i < n; ++i) {
      from[i] = static_cast<std::uint64_t>(distance_key(src[i].distance)) ^ kSignBit;
      for (unsigned p = 0; p < kPasses; ++p) {
        ++starts[p][(from[i] >> (p * kDigitBits)) & (kDigits - 1)];
      }
    }
    for (unsigned p = 0; p < kPasses; ++p) {
      std::size_t* start = starts[p];
      const unsigned shift = p * kDigitBits;
      // A digit every key shares moves nothing.
      if (start[(from[0] >> shift) & (kDigits - 1)] == n) continue;
      std::size_t sum = 0;
      for (std::size_t d = 0; d < kDigits; ++d) {
        const std::size_t count = start[d];
        start[d] = sum;
        sum += count;
      }
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = start[(from[i] >> shift) & (kDigits - 1)]++;
        dst[at] = src[i];
        to[at] = from[i];
      }
      std::swap(src, dst);
      std::swap(from, to);
    }
    if (src != v.data()) std::copy(src, src + n, v.data());
    return;
  }
  constexpr std::size_t kRun = 16;  // sorted by insertion before merging
  for (std::size_t lo = 0; lo < n; lo += kRun) {
    const std::size_t hi = std::min(lo + kRun, n);
    for (std::size_t i = lo + 1; i < hi; ++i) {
      const T x = src[i];
      std::size_t j = i;
      for (; j > lo && distance_less(x.distance, src[j - 1].distance); --j) src[j] = src[j - 1];
      src[j] = x;
    }
  }
  for (std::size_t width = kRun; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        dst[k++] = distance_less(src[j].distance, src[i].distance) ? src[j++] : src[i++];
      }
      while (i < mid) dst[k++] = src[i++];
      while (j < hi) dst[k++] = src[j++];
    }
    std::swap(src, dst);
  }
  if (src != v.data()) std::copy(src, src + n, v.data());
}

}  // namespace korvane
