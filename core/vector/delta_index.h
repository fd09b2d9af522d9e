// The engine's two-tier vector index: an HNSW graph that nobody changes once
// it is published (the cold index) under a short list of recent writes (the
// delta).
//
// Writes must not pay for graph insertion, and searches must never wait for
// it. So a write only appends its vector to the delta (a reservation while
// its transaction is open, published after the commit), a delete appends or
// marks a tombstone, and searches merge the cold index's answer with the
// published delta, the delta winning for every id it names. A background
// compactor folds the published delta into a private copy of the cold index,
// repairs its reachability, swaps the copy in and drops exactly the entries
// it folded. The delta has a fixed capacity: when compaction falls behind,
// writers are refused with the retryable IngestQueueFull error rather than
// made to wait.
//
// What the owner provides: the sequence numbers. Every change of the delta
// (append, tombstone) carries one drawn from a counter the owner keeps (one
// atomic add per write); this class only compares them. The owner also runs
// the compaction loop: `should_compact`, then `compact` when it says so, then
// `wait_for_compaction_signal` with a timeout, on one thread only.
//
// Invariants: `append_inner` never adds a second entry with an existing (id,
// seq); for searches and compaction an id is represented by its published
// entry with the highest seq (the first of equal ones); unpublished entries
// (reservations) are seen by nothing but the capacity check and `publish` /
// `remove_appended`.
//
// Thread safety: every method may be called from any thread. Lock order:
// `entries_mu_`, then `dirty_mu_` (only `retire_compacted` holds both); the
// cold index is an atomically swapped pointer read without a lock; a search
// holds `entries_mu_` shared for its whole run. Compactions run one at a
// time (`compact_mu_`, taken before every other lock). In the engine's lock
// order the delta comes last: after the write router and the write connection.
// A large fold runs its inserts' searches on a few helper threads of its own,
// which touch nothing but the private copy and are joined with the delta.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/shared_slot.h"
#include "vector/hit.h"
#include "vector/hnsw.h"
#include "vector/search_workers.h"

namespace korvane {

struct DeltaEntry {
  std::string id;             // a rid or a chunk key
  std::vector<float> vector;  // empty for a tombstone
  double norm = 0.0;          // 0 for a tombstone
  std::uint64_t seq = 0;
  bool tombstoned = false;
  bool published = false;
};

// Hash of an (id, seq) pair.
struct IdSeqHash {
  std::size_t operator()(const std::pair<std::string, std::uint64_t>& p) const;
};

// The vectors an index holds for a list of ids, taken in one consistent view
// (see `DeltaIndex::vectors_for`) and kept in the order of the ids. It keeps
// the cold index it read alive, so its spans stay valid while it lives.
class IndexVectors {
 public:
  IndexVectors() = default;
  // Move-only: the spans point into the value's own copies.
  IndexVectors(IndexVectors&&) noexcept = default;
  IndexVectors& operator=(IndexVectors&&) noexcept = default;
  IndexVectors(const IndexVectors&) = delete;
  IndexVectors& operator=(const IndexVectors&) = delete;

  // The vector of the i-th id as searches compare it; empty when the index
  // does not hold that id (never written, removed or tombstoned).
  std::span<const float> at(std::size_t i) const { return spans_[i]; }
  std::size_t size() const { return spans_.size(); }

 private:
  friend class DeltaIndex;
  std::shared_ptr<const HnswIndex> cold_;
  std::vector<std::vector<float>> delta_copies_;
  std::vector<std::span<const float>> spans_;
};

class DeltaIndex {
 public:
  // Capacity when the environment does not set one.
  static constexpr std::uint64_t kDefaultMaxEntries = 256;
  static constexpr std::chrono::seconds kDefaultMaxDirtyAge{60};
  // Retry hint of the IngestQueueFull error a full delta returns.
  static constexpr std::uint64_t kRetryAfterMs = 50;
  // Writers wake the compactor once the delta is this full (percent).
  static constexpr std::uint64_t kSignalPercent = 80;
  // A fold runs its inserts' searches on several threads only when it has
  // this many entries over a cold index of at least this many nodes:
  // smaller folds are cheap enough on one thread. Batches of 128 into a
  // new store fold into small indexes, and the writers wait on those folds:
  // from 256 nodes on rather than 4,096, 10,000 such records went in about
  // a fifth faster at 384 dimensions and a twentieth at 64.
  static constexpr std::size_t kParallelFoldEntries = 32;
  static constexpr std::size_t kParallelFoldNodes = 256;
  // Room reserved up front: the capacity, but no more than this.
  static constexpr std::uint64_t kMaxReserved = 4096;
  // Warning the compaction emits when it had to reconnect nodes.
  static constexpr std::string_view kLogTarget = "korvanedb::vector::delta_index";
  static constexpr std::string_view kRescuedMessage =
      "delta compaction reconnected unreachable nodes";

  using Clock = std::chrono::steady_clock;
  // (id, seq) pairs a compaction folded into the cold index.
  using FoldedPairs = std::unordered_set<std::pair<std::string, std::uint64_t>, IdSeqHash>;

  // A delta with no entries over `cold`; its width is the cold index's.
  static std::shared_ptr<DeltaIndex> from_cold_with_age(HnswIndex cold, std::uint64_t max_entries,
                                                        std::chrono::nanoseconds max_dirty_age);
  // The dirty age for a count of seconds, saturating instead of overflowing.
  static std::chrono::nanoseconds dirty_age_from_secs(std::uint64_t secs);

  DeltaIndex(std::shared_ptr<const HnswIndex> cold, std::uint64_t max_entries,
             std::chrono::nanoseconds max_dirty_age);
  DeltaIndex(const DeltaIndex&) = delete;
  DeltaIndex& operator=(const DeltaIndex&) = delete;

  // ---- writers ----

  // Appends (id, vector) at `seq`, searchable only once published. True when
  // added; false when (id, seq) is already there (nothing changes).
  // InvalidInput for a vector of the wrong width; IngestQueueFull (live
  // entries, capacity, 50 ms) when the delta is full. A refusal changes
  // nothing, so a write can fail before its transaction commits.
  Result<bool> append_inner(std::string_view id, std::span<const float> vector, std::uint64_t seq,
                            bool published);
  // Makes the reservation (id, seq) searchable. False when there is none.
  bool publish(std::string_view id, std::uint64_t seq);
  // Hides `id` from searches as of `seq`. True when a published entry was
  // marked in place; false when a tombstone entry was appended instead.
  // Never refused for capacity.
  bool tombstone(std::string_view id, std::uint64_t seq);
  // Takes back the entry (id, seq), published or not. False when absent.
  bool remove_appended(std::string_view id, std::uint64_t seq);
  // Publishes a freshly built cold index; the delta is left as it is.
  void install_cold(HnswIndex index);

  // ---- batch writers ----

  // One entry of a batch append.
  struct Append {
    std::string_view id;
    std::span<const float> vector;
    std::uint64_t seq = 0;
  };
  // Appends a batch's entries as one unit, unpublished: all of them or none.
  // The unit is admitted whenever the delta is not full, however many
  // entries it brings, so a batch larger than the capacity goes in whole
  // (the compactor folds it like any other entries) instead of being refused
  // for ever. InvalidInput for a vector of the wrong width or an (id, seq)
  // pair already present (in the delta or earlier in the batch);
  // IngestQueueFull (live entries, capacity, 50 ms) when the delta is full.
  // A refusal changes nothing. Linear in the delta plus the batch.
  Status append_unit(std::span<const Append> entries);
  // Publishes the reservations named by `pairs` in one pass; the number
  // found.
  std::size_t publish_pairs(const FoldedPairs& pairs);
  // Takes back the entries named by `pairs`, published or not, in one pass;
  // the number removed.
  std::size_t remove_pairs(const FoldedPairs& pairs);

  // ---- readers ----

  // The k nearest memories (chunk hits folded into their memory), nearest
  // first. InvalidInput when the query's width is not `dim()`.
  Result<std::vector<IndexedHit>> search_with_windows(std::span<const float> query,
                                                      std::size_t k) const;
  Result<std::vector<Hit>> search(std::span<const float> query, std::size_t k) const;

  // Live nodes of the cold index plus every delta entry (reservations and
  // tombstones included).
  std::size_t len() const;
  std::size_t delta_len() const;
  std::size_t dim() const { return dim_; }
  std::uint64_t max_entries() const { return max_entries_; }
  // True while the live entries (those no compaction is folding) fill the
  // capacity, so an append would be refused for room.
  bool full() const;
  // Sleeps until the delta is not `full` or `timeout` is over; true when it
  // has room. Woken at the moments room comes back: a compaction takes its
  // snapshot or retires what it folded, or appended entries are withdrawn.
  bool wait_for_room(std::chrono::milliseconds timeout) const;
  // The vectors searches would compare for `ids`, in their order: an id's
  // newest published delta entry wins (a tombstone hides the id), else the
  // cold index's live node. Copies only the delta vectors asked for; the cold
  // ones are read in place from the cold index the result keeps.
  IndexVectors vectors_for(std::span<const std::string> ids) const;
  // The same view for a scan over many ids: the cold index, and the newest
  // published delta entry of each id the delta names (no vector for a
  // tombstone). An id the overlay does not name is read from the cold index.
  struct Overlay {
    std::shared_ptr<const HnswIndex> cold;
    std::unordered_map<std::string, std::optional<std::vector<float>>> newest;
  };
  Overlay overlay() const;
  // The current cold index; it stays valid while the caller holds it.
  std::shared_ptr<const HnswIndex> cold() const { return cold_.load(); }

  // ---- compaction ----

  // True at half capacity, or when the delta is not empty and has been dirty
  // for at least the dirty age.
  bool should_compact() const;
  // Folds the published entries into a copy of the cold index and swaps it
  // in. Returns the number of ids folded (0 when nothing was published, or
  // when the folds were abandoned before the swap). On
  // an error the cold index and the delta are unchanged. When `rescued` is
  // given it receives the number of nodes the repair reconnected; a caller
  // that logs should warn with kLogTarget / kRescuedMessage when it is above 0.
  Result<std::size_t> compact(std::size_t* rescued = nullptr);
  // Frees the cold index the last compaction replaced, if nobody has yet.
  // A compaction parks the index it replaced instead of freeing it itself,
  // so the compactor can start the next fold at once; the engine's other
  // workers call this between their own passes, and writers that wait for
  // room before taking the write connection. The next compaction frees
  // a parked index nobody took, so at most one waits. True when one was
  // freed (or, while a search still holds it, let go).
  bool release_replaced();
  // Sleeps until a writer signals that the delta is filling up, or until the
  // timeout. True when woken by a signal.
  bool wait_for_compaction_signal(std::chrono::milliseconds timeout);
  // For a store that is closing: its index is built again from the rows at
  // the next open, so a fold would only keep the compactor (and whoever
  // joins it) busy. A running fold stops between two of its inserts and
  // changes nothing; `should_compact` is false and `compact` folds nothing
  // from now on.
  void abandon_folds();

  // The two locked steps of `compact`, public so their interleaving with
  // writers can be tested.
  std::vector<DeltaEntry> snapshot_published_for_compaction();
  void retire_compacted(const FoldedPairs& folded);

 private:
  void mark_dirty_now();
  void signal_if_filling(std::size_t entry_count);
  // Wakes the writers waiting for room. REQUIRES: entries_mu_ not held.
  void notify_room();
  // The position of each id's newest published entry. REQUIRES: entries_mu_ held.
  std::unordered_map<std::string_view, std::size_t> newest_published_locked() const;
  // Entries that count against the capacity: those no compaction is
  // folding. REQUIRES: entries_mu_ held.
  std::size_t live_locked() const;
  // The fold's helper threads, or none when a fold of `entries` into an
  // index of `nodes` is better run on the compactor alone.
  // REQUIRES: compact_mu_ held.
  SearchWorkers* fold_workers(std::size_t entries, std::size_t nodes);

  const std::size_t dim_;
  const std::uint64_t max_entries_;
  const std::chrono::nanoseconds max_dirty_age_;

  SharedSlot<const HnswIndex> cold_;

  mutable std::shared_mutex entries_mu_;
  std::vector<DeltaEntry> entries_;  // Guarded by entries_mu_

  mutable std::mutex dirty_mu_;
  std::optional<Clock::time_point> dirty_since_;  // Guarded by dirty_mu_

  // Entries taken by the running compaction; read by writers under
  // entries_mu_ so they regain room as soon as the snapshot is taken.
  std::atomic<std::size_t> compacting_{0};
  std::atomic<bool> folds_abandoned_{false};

  std::mutex signal_mu_;
  std::condition_variable compaction_signal_;

  // The cold index the last compaction replaced, until someone frees it. A
  // leaf lock: nothing else is taken under it, and nothing is freed under it.
  std::mutex replaced_mu_;
  std::shared_ptr<const HnswIndex> replaced_;  // Guarded by replaced_mu_

  // Serialises compactions: the compactor thread is the only caller in the
  // engine, but a second caller must not reset `compacting_` under it.
  std::mutex compact_mu_;
  // Threads that run a large fold's searches side by side, started by the
  // first fold that pays for them and joined when the delta is destroyed.
  std::unique_ptr<SearchWorkers> fold_workers_;  // Guarded by compact_mu_

  // Writers waiting for room. Taken before `entries_mu_` by a waiter (which
  // looks at `full` under it), and by a notifier only after it let go of
  // `entries_mu_`, so no wake-up falls between a waiter's look and its wait.
  mutable std::mutex room_mu_;
  mutable std::condition_variable room_cv_;
};

}  // namespace korvane
