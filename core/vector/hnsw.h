// In-memory approximate nearest-neighbour index over 32-bit float vectors,
// compared by cosine distance: a hierarchical navigable small-world graph.
//
// The index is never written to disk. It is rebuilt from the stored vectors
// at every open, rebuild and pack mount, so two properties matter more than
// the last point of recall:
//   - Reproducibility: levels come from a generator with a fixed seed, so the
//     same inserts in the same order always build the same graph, and a copy
//     of the index continues the same level sequence.
//   - Cheap churn: `remove` only marks a node deleted; it stays in the graph
//     as a waypoint and its slot is reused by the next new id, so a stream of
//     forgets and writes never grows the node list without bound.
// Neighbour selection keeps the nearest candidates; level-0 pruning never
// takes a node's last incoming link, and `ensure_all_reachable` reconnects
// whatever churn has cut off from the entry point.
//
// Invariants: every node's vector has exactly `dim()` elements; `ids` and
// `id_to_slot` agree for every live node; `live_count()` is the number of
// nodes not deleted; the entry point, once set, is never cleared.
//
// Thread safety: no lock of its own. One thread builds and changes an index
// while it is private; once shared, only `search`, `vector_of_id`, copying,
// `dim()` and `live_count()` may be called, from any number of threads at
// once (searches draw their scratch space from an internal pool that has its
// own mutex).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "vector/hit.h"

namespace korvane {

class HnswIndex {
 public:
  // Link limit of a node on levels 1 and above.
  static constexpr std::size_t kMaxLinks = 16;
  // Link limit on level 0, where most of the search happens.
  static constexpr std::size_t kMaxLinksLevel0 = 32;
  // Beam width used when a node is linked.
  static constexpr std::size_t kEfConstruction = 200;
  // Smallest beam width of a query.
  static constexpr std::size_t kEfSearch = 200;
  // 1 / ln(16): the expected share of nodes on each higher level is 1/16.
  static constexpr double kLevelMultiplier = 0.36067376022224085;
  static constexpr std::uint32_t kLevelCap = 32;
  static constexpr std::uint64_t kGeneratorSeed = 0x11db5eed;

  explicit HnswIndex(std::size_t dim);

  // Copies are deep: nodes, ids, lists, counts and the generator state, so a
  // copy draws the same levels the original would have drawn next.
  HnswIndex(const HnswIndex&) = default;
  HnswIndex& operator=(const HnswIndex&) = default;
  HnswIndex(HnswIndex&&) noexcept = default;
  HnswIndex& operator=(HnswIndex&&) noexcept = default;

  // Adds a new id, brings a removed id back into its own slot and level, or
  // replaces a live id's vector (without relinking it). A vector whose length
  // is not `dim()` is refused with InvalidInput and nothing changes.
  Status insert(std::string_view id, std::span<const float> vector);

  // Marks a live id deleted. False when the id is unknown or already deleted.
  bool remove(std::string_view id);

  // The k live ids nearest to `query`, nearest first. A query of another
  // length is compared over the shorter length; callers check the width.
  std::vector<Hit> search(std::span<const float> query, std::size_t k) const;

  // Adds every missing reverse level-0 link and links each live node that the
  // entry point cannot reach to its nearest reachable node. Returns the
  // number of nodes reconnected. Run after every build and compaction.
  std::size_t ensure_all_reachable();

  std::size_t dim() const { return dim_; }
  std::size_t live_count() const { return live_count_; }

  // The vector held for a live id; empty when the id is unknown or removed.
  // A read like `search`: safe on a shared index, valid while it lives.
  std::span<const float> vector_of_id(std::string_view id) const;

  // Read-only views of the graph, for tests and audits.
  std::size_t slot_count() const { return ids_.size(); }
  std::optional<std::uint32_t> slot_of(std::string_view id) const;
  std::uint32_t level_of_slot(std::uint32_t slot) const;
  bool is_deleted(std::uint32_t slot) const { return deleted_[slot] != 0; }
  std::span<const std::uint32_t> links(std::uint32_t slot, std::uint32_t level) const;
  std::optional<std::uint32_t> entry_point() const { return entry_point_; }

  // A slot's vector and the norm searches divide by, for exact scans that
  // walk many slots. `slot` < slot_count(); a deleted slot keeps its last
  // vector, so callers check `is_deleted` first.
  std::span<const float> vector_at(std::uint32_t slot) const { return vector_of(slot); }
  double norm_at(std::uint32_t slot) const { return norms_[slot]; }

 private:
  struct Candidate {
    std::uint32_t slot;
    double distance;
  };

  // Visited marks by epoch, plus the two frontiers of one search. Reusing one
  // costs a counter bump instead of clearing a set per query.
  struct SearchScratch {
    std::vector<std::uint32_t> visited_epoch;
    std::uint32_t epoch = 0;
    std::vector<Candidate> candidates;
    std::vector<Candidate> results;

    void begin(std::size_t slots);
    bool visit(std::uint32_t slot);
  };

  // Hands each search its own scratch and takes it back afterwards. Copies
  // and moves of an index start with an empty pool.
  class ScratchPool {
   public:
    ScratchPool() = default;
    ScratchPool(const ScratchPool&) {}
    ScratchPool& operator=(const ScratchPool&) { return *this; }
    ScratchPool(ScratchPool&&) noexcept {}
    ScratchPool& operator=(ScratchPool&&) noexcept { return *this; }

    std::unique_ptr<SearchScratch> acquire();
    void release(std::unique_ptr<SearchScratch> scratch);

   private:
    std::mutex mu_;
    std::vector<std::unique_ptr<SearchScratch>> free_;  // Guarded by mu_
  };

  // Transparent hashing so lookups by string_view need no copy.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::span<const float> vector_of(std::uint32_t slot) const;
  double distance_to(std::span<const float> q, double q_norm, std::uint32_t slot) const;
  // out[i] = distance_to(q, q_norm, slots[i]) for i < count <= kDotBatch;
  // batches of two or more share one pass of the dot kernel.
  void distances_to(std::span<const float> q, double q_norm, const std::uint32_t* slots,
                    std::size_t count, double* out) const;
  std::uint32_t draw_level();
  std::uint32_t place_new_node(std::string_view id, std::span<const float> vector,
                               std::uint32_t level);
  void connect_node(std::uint32_t slot, std::uint32_t level);
  std::vector<Candidate> search_layer(std::span<const float> q, double q_norm,
                                      std::span<const std::uint32_t> entry_slots, std::size_t ef,
                                      std::uint32_t level, std::optional<std::uint32_t> exclude,
                                      SearchScratch& scratch) const;
  Candidate greedy_closest(std::span<const float> q, double q_norm, std::uint32_t start,
                           std::uint32_t level) const;
  void prune_neighbors(std::uint32_t slot, std::uint32_t level, std::size_t limit);
  void add_missing_reverse_links();
  void mark_reachable(std::uint32_t from, std::vector<bool>& marked) const;
  std::uint32_t nearest_marked(std::uint32_t slot, const std::vector<bool>& marked) const;
  void lower_in_degree(std::uint32_t slot);

  std::size_t dim_;
  // Node data by slot; a slot's vector is vectors_[slot*dim_, (slot+1)*dim_).
  std::vector<float> vectors_;
  std::vector<double> norms_;
  std::vector<std::uint8_t> deleted_;
  // links_[slot][level]: the node's level is links_[slot].size() - 1.
  std::vector<std::vector<std::vector<std::uint32_t>>> links_;
  std::vector<std::string> ids_;
  std::unordered_map<std::string, std::uint32_t, IdHash, std::equal_to<>> id_to_slot_;
  std::vector<std::uint32_t> free_slots_;  // a stack: the slot freed last is reused first
  // Approximate count of level-0 lists naming each slot; only pruning reads it.
  std::vector<std::uint32_t> level0_in_degree_;
  std::optional<std::uint32_t> entry_point_;
  std::uint32_t top_level_ = 0;
  std::size_t live_count_ = 0;
  std::array<std::uint64_t, 4> rng_;
  mutable ScratchPool scratch_pool_;
};

}  // namespace korvane
