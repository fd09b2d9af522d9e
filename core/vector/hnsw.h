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
// whatever churn has cut off from the entry point. Nodes at exactly one
// distance rank the higher slot first, in every search and pruning, so that
// many rows sharing one vector cost what distinct ones cost (hnsw.cc).
//
// Invariants: every node's vector has exactly `dim()` elements; `ids` and
// `id_to_slot` agree for every live node; `live_count()` is the number of
// nodes not deleted; the entry point, once set, is never cleared.
//
// Storage: node data lives in blocks of slots (vector rows with their norms,
// flat level-0 link rows, ids, flags, counts) that a copy of the index shares
// with the original until one of them writes a block; the compactor's copy
// thus costs about what its fold changes, not what the index holds.
//
// Thread safety: no lock of its own. One thread builds and changes an index
// while it is private; once shared, only `search`, `vector_of_id`, copying,
// `dim()` and `live_count()` may be called, from any number of threads at
// once (searches draw their scratch space from an internal pool that has its
// own mutex). A private copy may be changed while other threads search the
// index it was copied from: a write never changes a block another index holds.
// `apply_changes` may hand searches of the private index to helper threads;
// they only read it: either while the calling thread writes nothing, or
// through a view of the graph as it stood, whose blocks the calling thread
// copies before writing (see `BlockedArray::freeze`). The
// repair with helpers also adds missing links on them: each list, and each
// storage block, is written by one thread, and the in-degree counts are
// raised atomically in blocks the index holds alone.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
#include "vector/blocked_array.h"
#include "vector/hit.h"
#include "vector/shared_id_map.h"

namespace korvane {

class SearchWorkers;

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

  // A copy holds the same nodes, ids, lists, counts and generator state, so
  // it draws the same levels the original would have drawn next. Storage is
  // shared between the two until one of them writes (block by block), so a
  // copy costs little and a fold copies only the blocks it changes.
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

  // One change of a batch: `remove(id)` first when `remove_first`, then,
  // unless `remove_only`, `insert(id, vector)`.
  struct Change {
    std::string_view id;
    std::span<const float> vector;
    bool remove_first = false;
    bool remove_only = false;
  };
  // How many inserts of a batch had their searches run ahead on the
  // workers, and how many of those could be used as they were.
  struct BatchStats {
    std::size_t searched_ahead = 0;
    std::size_t used = 0;
  };
  // Applies `changes` in order, exactly as the single calls would: the
  // graph, the levels drawn and the slots used are the same. With workers,
  // the candidate searches of the next few inserts run side by side, on the
  // graph as it stands or, while the inserts before them are applied, as it
  // stood before those; each is used only if nothing it read has changed
  // by the time its insert comes, and is run again otherwise. Stops at the
  // first vector of the wrong length (InvalidInput), with the changes before
  // it applied. Once `*abandon` turns true it stops early, without an
  // error, between two changes (or two rounds of them): the index then
  // holds some of the changes and is for throwing away. Not for a shared
  // index, like every change.
  Status apply_changes(std::span<const Change> changes, SearchWorkers* workers,
                       BatchStats* stats = nullptr,
                       const std::atomic<bool>* abandon = nullptr);

  // The k live ids nearest to `query`, nearest first. A query of another
  // length is compared over the shorter length; callers check the width.
  std::vector<Hit> search(std::span<const float> query, std::size_t k) const;
  // The same hits, their ids pointing into this index (valid while it lives).
  std::vector<HitView> search_views(std::span<const float> query, std::size_t k) const;

  // Adds every missing reverse level-0 link and links each live node that the
  // entry point cannot reach to its nearest reachable node. Returns the
  // number of nodes reconnected. Run after every build and compaction.
  // After the first run it looks only around the lists changed since the
  // last run, and walks the whole graph only when those changes could have
  // cut a node off; either way the graph ends as a whole walk leaves it.
  // With `workers`, the look for missing reverse links around the changes
  // is shared with their helpers (it only reads the graph).
  std::size_t ensure_all_reachable(SearchWorkers* workers = nullptr);

  // The same as `ensure_all_reachable`, but always over the whole graph.
  // The incremental form must leave exactly the graph this one leaves.
  std::size_t ensure_all_reachable_by_full_walk();

  // Makes room for `extra` more nodes, so that a fold does not grow the
  // node arrays one insert at a time.
  void reserve(std::size_t extra);

  std::size_t dim() const { return dim_; }
  std::size_t live_count() const { return live_count_; }

  // The vector held for a live id; empty when the id is unknown or removed.
  // A read like `search`: safe on a shared index, valid while it lives.
  std::span<const float> vector_of_id(std::string_view id) const;

  // Read-only views of the graph, for tests and audits.
  std::size_t slot_count() const { return ids_.size(); }
  std::optional<std::uint32_t> slot_of(std::string_view id) const;
  std::uint32_t level_of_slot(std::uint32_t slot) const;
  bool is_deleted(std::uint32_t slot) const { return deleted_at(slot); }
  std::span<const std::uint32_t> links(std::uint32_t slot, std::uint32_t level) const;
  std::optional<std::uint32_t> entry_point() const { return entry_point_; }
  std::uint32_t level0_in_degree(std::uint32_t slot) const { return level0_in_degree_[slot]; }
  // Storage blocks this index holds alone, not shared with a copy.
  std::size_t unshared_blocks() const;

  // A slot's vector and the norm searches divide by, for exact scans that
  // walk many slots. `slot` < slot_count(); a deleted slot keeps its last
  // vector, so callers check `is_deleted` first.
  std::span<const float> vector_at(std::uint32_t slot) const { return vector_of(slot); }
  double norm_at(std::uint32_t slot) const { return norm_of(slot); }
  // Asks for what `vector_at` and `norm_at` of `slot` read, ahead of a scan
  // measuring it.
  void prefetch_at(std::uint32_t slot) const { prefetch_row(slot, slot_count()); }

 private:
  struct Candidate {
    std::uint32_t slot;
    double distance;
  };
  // A candidate of a search (a query's or an insert's): the key of its
  // distance in the distances' total order (`distance_key`) in the high bits
  // and its slot's complement in the low 32, so that one signed comparison
  // of the whole is `nearer` (the lower key, then the higher slot). The
  // heaps and sorts compare entries many times each: one compare and one
  // subtract-with-borrow instead of two fields and a branch between them.
  struct Ranked {
    __extension__ using Rank = __int128;
    Rank rank;

    static Ranked of(std::int64_t key, std::uint32_t slot) {
      return {static_cast<Rank>(key) * (Rank{1} << 32) | static_cast<Rank>(~slot)};
    }
    std::int64_t key() const { return static_cast<std::int64_t>(rank >> 32); }
    std::uint32_t slot() const { return ~static_cast<std::uint32_t>(rank); }
    bool operator<(const Ranked& o) const { return rank < o.rank; }
  };

  // What a search read, when it is to be checked later against the writes
  // made since: nodes whose level-0 list or upper list it read, and nodes
  // whose row (vector, norm, deleted flag, level) it read.
  // Also the distances its level searches measured, by slot: when the
  // check refuses the search, the search run again on the compactor takes
  // those whose rows were not written since instead of measuring them anew.
  struct ReadTrace {
    std::vector<std::uint32_t> level0_lists;
    std::vector<std::uint32_t> upper_lists;
    std::vector<std::uint32_t> rows;
    std::vector<Candidate> measured;
    void clear() {
      level0_lists.clear();
      upper_lists.clear();
      rows.clear();
      measured.clear();
    }
  };

  // Distances from one query known beforehand, by slot: those of a search
  // run ahead whose plan the check refused. An entry counts while its stamp
  // is the current one.
  struct KnownDistances {
    std::vector<double> distance;
    std::vector<std::uint32_t> stamp;
    std::uint32_t current = 0;
    bool has(std::uint32_t slot) const { return slot < stamp.size() && stamp[slot] == current; }
  };

  // The read-only half of linking a node: where the searches started and
  // the neighbours they chose, level by level.
  struct LinkPlan {
    std::uint32_t level = 0;
    std::optional<std::uint32_t> exclude;
    std::uint32_t entry = 0;
    std::uint32_t top = 0;
    std::uint32_t descended_to = 0;  // the greedy descent's last node
    std::vector<std::vector<std::uint32_t>> chosen;  // by level
    ReadTrace reads;
    // For each level-0 neighbour chosen, in order, the pruning its back-link
    // sets off as it would run on the graph the searches read: the list it
    // would prune (the new node last, as kNewNode), the distances of its
    // live links in list order, and its deleted links. Empty when the
    // list stays within its limit or was not measured ahead.
    struct Prune {
      std::size_t list_begin = 0, list_end = 0;
      std::size_t scored_begin = 0, scored_end = 0;
      std::size_t deleted_begin = 0, deleted_end = 0;
    };
    std::vector<Prune> prunes;
    std::vector<std::uint32_t> prune_lists;
    std::vector<Candidate> prune_scored;
    std::vector<std::uint32_t> prune_deleted;
    bool ready = false;  // searched ahead, not yet checked
    bool used = false;   // checked and linked with
  };

  // Lists laid one after another in one buffer, by position: a fold notes
  // the old copy of thousands of lists, and one allocation each cost the
  // compactor more than the copying.
  class ListLog {
   public:
    void add(std::span<const std::uint32_t> list) {
      items_.insert(items_.end(), list.begin(), list.end());
      ends_.push_back(items_.size());
    }
    std::span<const std::uint32_t> operator[](std::size_t k) const {
      const std::size_t begin = k == 0 ? 0 : ends_[k - 1];
      return {items_.data() + begin, ends_[k] - begin};
    }
    void clear() {
      items_.clear();
      ends_.clear();
    }

   private:
    std::vector<std::uint32_t> items_;
    std::vector<std::size_t> ends_;
  };

  // Writes made since a batch's searches ran ahead, by slot: those of the
  // round being applied and of the round before it, since a round's
  // searches run on the graph as it stood before the round before it was
  // applied.
  struct WriteMarks {
    static constexpr std::uint8_t kLevel0 = 1;
    static constexpr std::uint8_t kUpper = 2;
    static constexpr std::uint8_t kRow = 4;
    // The round before's marks sit this many bits higher.
    static constexpr int kEarlier = 3;
    static constexpr std::uint8_t kThisRound = 7;
    std::vector<std::uint8_t> bits;
    std::vector<std::uint32_t> touched;
    void mark(std::uint32_t slot, std::uint8_t what) {
      if (slot >= bits.size()) bits.resize(2 * static_cast<std::size_t>(slot) + 64, 0);
      if (bits[slot] == 0) touched.push_back(slot);
      bits[slot] |= what;
    }
    bool any(std::uint32_t slot, std::uint8_t what) const {
      const auto either = static_cast<std::uint8_t>(what | (what << kEarlier));
      return slot < bits.size() && (bits[slot] & either) != 0;
    }
    // This round's marks become the round before's; those are dropped.
    void next_round() {
      std::size_t kept = 0;
      for (std::uint32_t s : touched) {
        bits[s] = static_cast<std::uint8_t>((bits[s] & kThisRound) << kEarlier);
        if (bits[s] != 0) touched[kept++] = s;
      }
      touched.resize(kept);
    }
  };

  // Visited marks, plus the two frontiers of one search. The marks are one
  // bit per slot: a search checks every link of every node it expands, so
  // the set must stay in the nearest cache (100,000 slots take 12.5 KB)
  // while vectors and lists stream through. Reusing one clears only the
  // words the last walk marked, or all of them when it marked many.
  struct SearchScratch {
    std::vector<std::uint64_t> visited_bits;
    std::vector<std::uint32_t> marked;  // slots marked since `begin`
    std::size_t marked_count = 0;
    std::vector<Ranked> candidates;
    std::vector<Ranked> results;
    std::vector<double> query;  // the query widened once, for the kernels
    std::vector<std::uint32_t> stack;
    std::vector<std::uint32_t> todo;  // neighbours to measure
    std::vector<std::uint32_t> ahead;  // the likely next node's unvisited neighbours
    std::vector<Candidate> sort_buffer;
    // Room of the pruning that linking a node sets off.
    std::vector<double> prune_query;
    std::vector<std::uint32_t> prune_list;
    std::vector<Candidate> prune_scored;
    // Where a search records what it reads; none unless it runs ahead.
    ReadTrace* trace = nullptr;
    // Distances a search may take instead of measuring them; none unless
    // it runs again for a plan the check refused.
    const KnownDistances* known = nullptr;
    LinkPlan plan;  // the linking's own plan, reused

    void begin(std::size_t slots);
    // Room to mark `more` slots through `mark_if_new` without a check.
    void make_room(std::size_t more) {
      if (marked.size() < marked_count + more) marked.resize(2 * (marked_count + more));
    }
    // Marks `slot` and returns whether it was unmarked, without a branch:
    // a search's links are new or not at random, and a mispredicted branch
    // would wait on every load. Needs room from `make_room`.
    bool mark_if_new(std::uint32_t slot) {
      std::uint64_t& word = visited_bits[slot >> 6];
      const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
      const bool fresh = (word & bit) == 0;
      word |= bit;
      marked[marked_count] = slot;
      marked_count += fresh ? 1 : 0;
      return fresh;
    }
    // Marks the unmarked slots of `list` below `slots` and lists them in
    // `todo`, in list order; returns how many.
    std::size_t mark_new(std::span<const std::uint32_t> list, std::uint32_t slots) {
      todo.resize(list.size());
      std::size_t count = 0;
      for (std::uint32_t t : list) {
        if (t < slots && visit(t)) todo[count++] = t;
      }
      return count;
    }
    bool visited(std::uint32_t slot) const {
      return (visited_bits[slot >> 6] >> (slot & 63)) & 1;
    }
    bool visit(std::uint32_t slot) {
      std::uint64_t& word = visited_bits[slot >> 6];
      const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
      if ((word & bit) != 0) return false;
      word |= bit;
      if (marked_count == marked.size()) marked.resize(2 * marked_count + 64);
      marked[marked_count++] = slot;
      return true;
    }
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

  // A query as the kernels take it: the floats, the same widened to
  // doubles (once per query rather than once per distance) and the norm.
  struct Query {
    std::span<const float> floats;
    const double* widened;
    std::size_t width;  // min(|query|, dim)
    double norm;
  };

  // Level-0 link lists: a row of a count and up to kLevel0Inline slots per
  // node, flat and in slot order. The repair gives every link its reverse,
  // so lists run past the link limit: on clustered data about a third hold
  // more than 48 and a few percent more than 96. A list longer than the row
  // moves whole into `long_level0_`, and its row keeps only the count.
  static constexpr std::size_t kLevel0Inline = 96;
  // Stands for a node not placed yet in a pruning measured ahead.
  static constexpr std::uint32_t kNewNode = 0xffffffffu;
  // Link rows go eight to a block (about 3 KB). A fold copies a block the
  // first time a round of its inserts writes a row of it, and a round's
  // inserts write rows all over the graph: with 32 rows to a block, copying
  // whole blocks for one row each took a third of the compactor's time at
  // 100,000 nodes. Smaller blocks cost searches: each row is found through
  // the list of blocks, which grows out of the first-level cache (with four
  // rows to a block a wide search at 100,000 nodes took a twentieth
  // longer, with eight a thirtieth), while folds gain no more below eight.
  static constexpr std::size_t kLinkBlockShift = 3;
  using Level0Rows = BlockedArray<std::uint32_t, kLinkBlockShift>;
  using LongLists = BlockedArray<std::vector<std::uint32_t>, kLinkBlockShift>;
  // Lists of levels 1 and up, by node: upper_[slot][level - 1].
  using UpperLists = std::vector<std::vector<std::uint32_t>>;

  std::span<const float> vector_of(std::uint32_t slot) const {
    return {vectors_.row(slot), dim_};
  }
  double norm_of(std::uint32_t slot) const {
    double norm;
    std::memcpy(&norm, vectors_.row(slot) + norm_offset_, sizeof norm);
    return norm;
  }
  bool deleted_at(std::uint32_t slot) const {
    std::uint32_t flag;
    std::memcpy(&flag, vectors_.row(slot) + flag_offset_, sizeof flag);
    return flag != 0;
  }
  void set_deleted(std::uint32_t slot, bool deleted) {
    mark_written(slot, WriteMarks::kRow);
    const std::uint32_t flag = deleted ? 1 : 0;
    std::memcpy(vectors_.mutable_row(slot) + flag_offset_, &flag, sizeof flag);
  }
  // Writes a node's vector and its norm.
  void set_vector(std::uint32_t slot, std::span<const float> vector);
  std::span<const std::uint32_t> level0(std::uint32_t slot) const {
    const std::uint32_t* row = level0_.row(slot);
    if (row[0] <= kLevel0Inline) return {row + 1, row[0]};
    return long_level0_[slot];
  }
  // Every change to a level-0 list goes through these, so that the repair
  // knows which lists changed since it last ran.
  void set_level0(std::uint32_t slot, std::span<const std::uint32_t> list);
  void push_level0(std::uint32_t slot, std::uint32_t target);
  // The same as pushing each of `targets` in turn.
  void append_level0(std::uint32_t slot, std::span<const std::uint32_t> targets);
  void note_level0_change(std::uint32_t slot);

  void prepare_query(std::span<const float> q, double q_norm, SearchScratch& scratch,
                     Query& out) const;
  void prepare_query(std::span<const float> q, double q_norm, std::vector<double>& room,
                     Query& out) const;
  double distance_to(const Query& q, std::uint32_t slot) const;
  // out[i] = distance_to(q, slots[i]) for i < count <= kDotBatch; batches of
  // two or more share one pass of the dot kernel.
  void distances_to(const Query& q, const std::uint32_t* slots, std::size_t count,
                    double* out) const;
  // distances_to for a linking search: takes what `scratch.known` holds,
  // and notes every distance in `scratch.trace` when there is one.
  void search_distances(const Query& q, const std::uint32_t* slots, std::size_t count,
                        double* out, SearchScratch& scratch) const;
  std::uint32_t draw_level();
  // The level a draw of the generator stands for.
  static std::uint32_t level_from(std::uint64_t draw);
  std::uint32_t place_new_node(std::string_view id, std::span<const float> vector,
                               std::uint32_t level);
  // With `refused`, a plan searched ahead for this node that the check
  // refused: its measured distances and prunings serve where they still hold.
  void connect_node(std::uint32_t slot, std::uint32_t level, const LinkPlan* refused = nullptr);
  // Takes into `plan` the prunings `from` measured for the level-0
  // neighbours both chose; `prune_ahead_holds` still checks each.
  static void adopt_prunes(LinkPlan& plan, const LinkPlan& from);
  // The searches of linking a node of `level` whose vector is `q`: the
  // greedy descent, then a beam search per level from min(top, level) down.
  void plan_links(const Query& q, std::uint32_t level, std::optional<std::uint32_t> exclude,
                  LinkPlan& plan, SearchScratch& scratch) const;
  // The writing half: the node's lists, the back-links and their prunes.
  void apply_links(std::uint32_t slot, const LinkPlan& plan, SearchScratch& scratch);
  // Links `slot` with `ahead` when nothing it read has changed since it ran.
  void link_node(std::uint32_t slot, std::uint32_t level, bool reinserted, LinkPlan* ahead);
  bool plan_still_holds(const LinkPlan& plan, std::uint32_t level,
                        std::optional<std::uint32_t> exclude) const;
  Status insert_with(std::string_view id, std::span<const float> vector, LinkPlan* ahead);
  // An insert whose searches run ahead: its vector, and the level and
  // excluded slot its linking is guessed to have.
  struct SearchAhead {
    std::span<const float> vector;
    std::uint32_t level;
    std::optional<std::uint32_t> exclude;
  };
  // `draws` is the generator as the changes before `from` leave it, by
  // the guesses; it is left as these changes leave it. The j-th search is
  // noted as plan `first_plan + j`.
  std::size_t guess_round(std::span<const Change> changes, std::size_t from, std::size_t window,
                          std::vector<SearchAhead>& jobs, std::vector<std::size_t>& plan_of,
                          std::size_t first_plan, std::array<std::uint64_t, 4>& draws) const;
  // Makes this index a view of `other`'s graph as it stands, for searches
  // only: see `BlockedArray::look_at`. Valid while `other` is frozen.
  void look_at(const HnswIndex& other);
  // Freezes and thaws the storage a linking search reads.
  void freeze_searched();
  void thaw_searched();
  // Lets go of the blocks the rounds left as spares.
  void drop_spares();
  void apply_change(const Change& change, LinkPlan* ahead, Status& status);
  void mark_written(std::uint32_t slot, std::uint8_t what) {
    if (marks_ != nullptr) marks_->mark(slot, what);
  }
  // The `keep` nearest of the layer's answer, nearest first, in the order a
  // sort of the whole answer would give them.
  std::vector<Candidate> search_layer(const Query& q, std::span<const std::uint32_t> entry_slots,
                                      std::size_t ef, std::uint32_t level,
                                      std::optional<std::uint32_t> exclude, std::size_t keep,
                                      SearchScratch& scratch) const;
  // The `keep` nearest of a search's ranked answer, nearest first; cuts
  // `ranks` down to them.
  static std::vector<Candidate> nearest_first(std::vector<Ranked>& ranks, std::size_t keep,
                                              std::vector<Candidate>& sort_buffer);
  // What `search_layer` answers on level 0 from one entry, with nothing
  // excluded and no trace: the query search, written for that case alone.
  std::vector<Candidate> search_level0(const Query& q, std::uint32_t entry, std::size_t ef,
                                       std::size_t keep, SearchScratch& scratch) const;
  // Lists in `scratch.ahead` the unvisited level-0 neighbours of `node`,
  // the node a search will most likely expand next, and asks for the first
  // kSpeculativeVectors of their vectors (rows of `row_bytes`) ahead.
  void list_ahead(std::uint32_t node, std::uint32_t slots, std::size_t row_bytes,
                  SearchScratch& scratch) const;
  Candidate greedy_closest(const Query& q, std::uint32_t start, std::uint32_t level,
                           ReadTrace* trace = nullptr) const;
  // With `ahead`, the level-0 pruning of its `chosen_index`-th neighbour
  // as measured ahead, which `prune_ahead_holds` has checked.
  void prune_neighbors(std::uint32_t slot, std::uint32_t level, std::size_t limit,
                       SearchScratch& scratch, const LinkPlan* ahead = nullptr,
                       std::size_t chosen_index = 0);
  // `scratch.prune_scored` is the list's live links with their distances,
  // in list order or, when `sorted`, already sorted nearest first.
  void keep_nearest_links(std::uint32_t n, std::uint32_t level, std::size_t limit,
                          SearchScratch& scratch, bool sorted);
  // The distances of pruning each level-0 neighbour `plan` chose, measured
  // ahead on a helper (whose cache the searches just filled) for a new
  // node whose vector is `vector`.
  void measure_prunes_ahead(LinkPlan& plan, std::span<const float> vector,
                            SearchScratch& scratch) const;
  // Whether the pruning measured ahead for `n` reads what pruning it now
  // would read: the same list, ending with `slot`, and no row in it written.
  bool prune_ahead_holds(const LinkPlan& plan, std::size_t chosen_index, std::uint32_t n,
                         std::uint32_t slot) const;
  // distances_to over rows given by `row_of(k)` -> (floats, norm).
  template <typename RowOf>
  void distances_of_rows(const Query& q, std::size_t count, RowOf row_of, double* out) const;
  // Asks for the vector row of `slot` (when below `slots`) ahead of use.
  void prefetch_row(std::uint32_t slot, std::uint32_t slots) const;
  void lower_in_degree(std::uint32_t slot);

  // Repair (hnsw_repair.cc).
  static std::uint64_t missing_link(std::uint32_t from, std::uint32_t to);
  void add_missing_reverse_links();
  void add_reverse_links(std::vector<std::uint64_t>& missing);
  // The same for `missing` already sorted. With `shared_counts`, other
  // threads add to other lists at the same time: the in-degree counts are
  // raised atomically, in blocks this index holds alone.
  void add_sorted_reverse_links(const std::vector<std::uint64_t>& missing, bool shared_counts);
  void add_missing_reverse_links_near_changes(SearchWorkers* workers);
  // The missing reverses of links out of and into the changed lists from
  // `begin` to `end` (positions in `changed_since_repair_`), appended to
  // `missing`; `changed` flags every changed slot. Only reads the graph.
  void find_missing_reverse_links(std::size_t begin, std::size_t end,
                                  const std::vector<std::uint8_t>& changed,
                                  std::vector<std::uint64_t>& missing) const;
  std::size_t reconnect_unreached();
  // With `workers`, the walks that prove the changes' dropped links bridged
  // are shared with their helpers.
  bool changes_kept_everything_reachable(std::vector<std::uint32_t>& still_unproven,
                                         SearchWorkers* workers);
  bool joined_within(std::uint32_t from, const std::vector<std::uint8_t>& outsider,
                     const std::vector<std::uint32_t>* goal_marks, std::uint32_t stamp,
                     SearchScratch& scratch) const;
  void mark_reachable(std::uint32_t from, std::vector<bool>& marked) const;
  std::uint32_t nearest_marked(std::uint32_t slot, const std::vector<bool>& marked) const;
  void finish_repair(std::vector<std::uint32_t> unreached);

  std::size_t dim_;
  // Node data by slot, in blocks a copy of the index shares until it writes.
  // A vector row holds the dim floats, then (8-byte aligned) the norm as a
  // double, then the node's deleted flag: both are read with every distance
  // (a search weighs only live nodes as answers) and so come with the
  // vector's own cache lines instead of costing a miss of their own.
  std::size_t norm_offset_;
  std::size_t flag_offset_;
  BlockedArray<float> vectors_;
  Level0Rows level0_;
  LongLists long_level0_;
  BlockedArray<UpperLists> upper_;
  BlockedArray<std::string> ids_;
  SharedIdMap id_to_slot_;
  std::vector<std::uint32_t> free_slots_;  // a stack: the slot freed last is reused first
  // Approximate count of level-0 lists naming each slot; only pruning reads it.
  BlockedArray<std::uint32_t> level0_in_degree_;
  std::optional<std::uint32_t> entry_point_;
  std::uint32_t top_level_ = 0;
  std::size_t live_count_ = 0;
  std::array<std::uint64_t, 4> rng_;
  mutable ScratchPool scratch_pool_;
  // Set only while `apply_changes` runs searches ahead: every write to a
  // list or row is marked here, for checking the searches against.
  WriteMarks* marks_ = nullptr;
  // Set with `marks_`: the room where a refused plan's distances are laid
  // out for the search run again in its place.
  KnownDistances* known_ = nullptr;

  // What the repair needs to look only at what changed since it last ran.
  // Until the first repair these are not kept and the repair walks it all.
  bool repaired_once_ = false;
  // While a repair runs: the lists it changes are not noted.
  bool repairing_ = false;
  std::size_t slots_at_repair_ = 0;
  // Slots the last repair left unreached (deleted nodes only), sorted.
  std::vector<std::uint32_t> unreached_at_repair_;
  // Slots whose level-0 list changed since, in change order; beside each,
  // its list as it was at the last repair; and by slot, the position in
  // these plus one (0: unchanged), sized on the first change.
  std::vector<std::uint32_t> changed_since_repair_;
  ListLog level0_at_repair_;
  std::vector<std::uint32_t> change_of_slot_;
};

}  // namespace korvane
