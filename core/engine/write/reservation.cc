/*
 * Ties unpublished delta entries to the fate of a SQL transaction. Each guard holds the keys it
 * must settle and a state, and its destructor reads that state to remove the entries, publish them
 * or leave them alone. Explicit completion runs the same publishing step as the destructor and
 * then records that it is done. The single guard takes over an entry its caller appended, while
 * the batch guard appends its own.
 */
#include "engine/write/reservation.h"

#include "engine/index/search_state.h"
#include "engine/write/delta_admission.h"
#include "vector/delta_index.h"

namespace korvane {

std::string duplicate_reservation_reason(std::string_view what, std::string_view key,
                                         std::uint64_t seq) {
  return "freshly minted " + std::string(what) + " " + std::string(key) +
         " already present in the delta at seq " + std::to_string(seq) +
         " — engine invariant violation";
}

// Appends nothing itself. Build it only when the append really added the entry, because a guard
// destroyed while reserved removes whatever stands at (rid, seq).
ReservationGuard::ReservationGuard(std::shared_ptr<const SearchState> state, std::string rid,
                                   std::uint64_t seq, std::atomic<std::int64_t>* pending_counter)
    : search_state_(std::move(state)),
      rid_(std::move(rid)),
      pending_counter_(pending_counter),
      seq_(seq) {}

ReservationGuard::~ReservationGuard() {
  switch (state_) {
    case State::kReserved:
      remove_all();
      break;
    case State::kCommitted:
      publish_all();
      break;
    case State::kCompleted:
      break;
  }
}

bool ReservationGuard::complete() {
  const bool found = publish_all();
  // Without this state the destructor would publish again and raise the pending counter a second
  // time.
  state_ = State::kCompleted;
  return found;
}

bool ReservationGuard::publish_all() {
  DeltaIndex& delta = *search_state_->delta;
  const bool found = delta.publish(rid_, seq_);
  for (const std::string& key : chunk_keys_) delta.publish(key, seq_);
  // Raised even when the rid's entry was not found, and the result speaks for the rid only: a
  // missing chunk entry goes unreported.
  if (pending_counter_ != nullptr) pending_counter_->fetch_add(1);
  return found;
}

void ReservationGuard::remove_all() {
  DeltaIndex& delta = *search_state_->delta;
  delta.remove_appended(rid_, seq_);
  for (const std::string& key : chunk_keys_) delta.remove_appended(key, seq_);
}

BatchReservationGuard::BatchReservationGuard(std::shared_ptr<const SearchState> state,
                                             std::size_t expected)
    : search_state_(std::move(state)) {
  entries_.reserve(expected);
}

BatchReservationGuard::~BatchReservationGuard() {
  if (state_ == State::kReserved) {
    if (!entries_.empty()) search_state_->delta->remove_pairs(pairs());
  } else if (state_ == State::kCommitted) {
    publish_all();
  }
}

Status BatchReservationGuard::reserve(const std::string& rid, std::span<const float> vector,
                                      std::uint64_t seq) {
  KV_ASSIGN_OR_RETURN(bool appended,
                      search_state_->delta->append_inner(rid, vector, seq, /*published=*/false));
  // The pair is not recorded here, so the destructor will not remove an entry that this guard did
  // not add.
  if (!appended) return Error::invalid_input(duplicate_reservation_reason("rid", rid, seq));
  entries_.emplace_back(rid, seq);
  return ok_status();
}

Status BatchReservationGuard::reserve_unit(std::span<const DeltaIndex::Append> entries,
                                           std::chrono::milliseconds wait) {
  // On failure nothing was appended and the return comes before any key is recorded, so there is
  // nothing to undo.
  KV_TRY(append_unit_when_room(*search_state_->delta, entries, wait));
  for (const DeltaIndex::Append& a : entries) entries_.emplace_back(std::string(a.id), a.seq);
  return ok_status();
}

bool BatchReservationGuard::complete() {
  const bool all = publish_all();
  state_ = State::kCompleted;
  return all;
}

DeltaIndex::FoldedPairs BatchReservationGuard::pairs() const {
  DeltaIndex::FoldedPairs out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.insert(entry);
  return out;
}

bool BatchReservationGuard::publish_all() {
  if (entries_.empty()) return true;
  // With three entries of which two are found, 2 == 3 is false, though those two are published.
  return search_state_->delta->publish_pairs(pairs()) == entries_.size();
}

}  // namespace korvane
