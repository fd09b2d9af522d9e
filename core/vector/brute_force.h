// Exact nearest-neighbour search with the interface of `HnswIndex`.
//
// The reference the HNSW graph is measured against in tests: it scores every
// live vector with the same cosine distance and returns the true k nearest,
// so any gap between the two is the graph's approximation and nothing else.
//
// Thread safety: none; tests use it from one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vector/hit.h"
#include "vector/kernels.h"

namespace korvane {

class BruteForceIndex {
 public:
  explicit BruteForceIndex(std::size_t dim) : dim_(dim) {}

  Status insert(std::string_view id, std::span<const float> vector) {
    if (vector.size() != dim_) {
      return Error::invalid_input("brute force insert: embedding dimension mismatch: expected " +
                                  std::to_string(dim_) + ", got " + std::to_string(vector.size()));
    }
    Entry& e = entries_[std::string(id)];
    e.vector.assign(vector.begin(), vector.end());
    e.norm = vector_norm(vector);
    return ok_status();
  }

  bool remove(std::string_view id) { return entries_.erase(std::string(id)) > 0; }

  std::vector<Hit> search(std::span<const float> query, std::size_t k) const {
    double q_norm = vector_norm(query);
    std::vector<Hit> all;
    all.reserve(entries_.size());
    for (const auto& [id, e] : entries_) {
      all.push_back({id, cosine_distance(query, q_norm, e.vector, e.norm)});
    }
    std::stable_sort(all.begin(), all.end(), [](const Hit& a, const Hit& b) {
      return distance_less(a.distance, b.distance);
    });
    if (all.size() > k) all.resize(k);
    return all;
  }

  std::size_t dim() const { return dim_; }
  std::size_t live_count() const { return entries_.size(); }

 private:
  struct Entry {
    std::vector<float> vector;
    double norm = 0.0;
  };

  std::size_t dim_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace korvane
