// Vector reservation guards: a write's vectors become searchable only after
// its SQLite transaction commits.
//
// A writer appends its vectors to the delta index unpublished before its
// transaction and publishes them after the commit. Unpublished entries are
// invisible to search, so recall never returns a vector whose row might still
// be rolled back, and the commit itself does no index work. A guard owns the
// unpublished entries of one write (`ReservationGuard`) or of one batch
// (`BatchReservationGuard`) and makes every exit path end in exactly one of
// two outcomes: all entries published, or all removed.
//
// States: reserved -> (the writer's transaction commits; the writer calls
// `mark_committed`) -> committed -> (`complete`) -> completed. Destroyed in
// reserved, a guard removes its entries; in committed it publishes them (so
// publishing still happens if the writer is cut short between the commit and
// `complete`); in completed it does nothing. Removal and publishing are
// idempotent per (id, seq).
//
// A guard always addresses the delta index of the search state it was made
// with, even after a newer state is published.
//
// Thread safety: a guard belongs to one writer thread and is not shared; the
// delta index locks each append, publish and removal itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "vector/delta_index.h"

namespace korvane {

class SearchState;

class ReservationGuard {
 public:
  // Made right after the record's own entry (rid, seq) was appended.
  // `pending_counter`, when given, is raised by one when the write publishes.
  ReservationGuard(std::shared_ptr<const SearchState> state, std::string rid, std::uint64_t seq,
                   std::atomic<std::int64_t>* pending_counter);
  ReservationGuard(const ReservationGuard&) = delete;
  ReservationGuard& operator=(const ReservationGuard&) = delete;
  ~ReservationGuard();

  // Records a chunk key whose entry the writer has just appended at `seq`.
  void add_chunk_key(std::string key) { chunk_keys_.push_back(std::move(key)); }
  // The writer's transaction committed.
  void mark_committed() { state_ = State::kCommitted; }
  // Publishes the rid, then every chunk key, raises the pending counter and
  // finishes the guard. True when the rid's own entry was found.
  bool complete();

 private:
  enum class State { kReserved, kCommitted, kCompleted };

  bool publish_all();
  void remove_all();

  std::vector<std::string> chunk_keys_;
  std::shared_ptr<const SearchState> search_state_;
  std::string rid_;
  std::atomic<std::int64_t>* pending_counter_;
  std::uint64_t seq_;
  State state_ = State::kReserved;
};

class BatchReservationGuard {
 public:
  BatchReservationGuard(std::shared_ptr<const SearchState> state, std::size_t expected);
  BatchReservationGuard(const BatchReservationGuard&) = delete;
  BatchReservationGuard& operator=(const BatchReservationGuard&) = delete;
  ~BatchReservationGuard();

  // Appends `vector` under (rid, seq), unpublished. InvalidInput when that
  // pair is already there; a delta-index refusal (width, full) unchanged.
  Status reserve(const std::string& rid, std::span<const float> vector, std::uint64_t seq);
  // Appends every entry as one unit, unpublished: all or none (see
  // `DeltaIndex::append_unit`), waiting a bounded time for room while the
  // delta is full (for up to `wait`). The guard must not hold entries yet.
  Status reserve_unit(std::span<const DeltaIndex::Append> entries,
                      std::chrono::milliseconds wait);
  void mark_committed() { state_ = State::kCommitted; }
  // Publishes every pair in order; true only when each was found.
  bool complete();

 private:
  enum class State { kReserved, kCommitted, kCompleted };

  bool publish_all();
  DeltaIndex::FoldedPairs pairs() const;

  std::vector<std::pair<std::string, std::uint64_t>> entries_;
  std::shared_ptr<const SearchState> search_state_;
  State state_ = State::kReserved;
};

// The InvalidInput text of an append that found its freshly minted key.
std::string duplicate_reservation_reason(std::string_view what, std::string_view key,
                                         std::uint64_t seq);

}  // namespace korvane
