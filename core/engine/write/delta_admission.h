// Admission of a write's vectors to the write delta, with a bounded wait for
// room.
//
// The delta refuses appends while it is full, and room comes back as soon as
// the compactor takes its next snapshot (entries being folded do not count).
// A host that records in a plain loop should not see those moments as
// errors: a writer that finds the delta full sleeps until the delta wakes it
// with room (a compaction took its snapshot or retired its fold), for up to
// `kDeltaRoomWait` in all, and only then passes the refusal on
// (`IngestQueueFull`, retryable: the compactor is behind or not running).
// The append itself happens while the writer holds the write connection
// (its sequence number follows commit order), but a record, a record under a
// given rid, a batch, a correction that re-embeds (local or a peer's), the
// vector attached to a replicated memory and a catch-up with another
// handle's writes first wait for room with the connection free
// (`wait_for_room`): while the compactor folds, the
// materializers drain the op log on that connection instead of queueing
// behind the writer's wait and then beside its commits.
//
// Thread safety: as the delta index; any writer thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "vector/delta_index.h"

namespace korvane {

// Long enough for the compactor to finish a fold of a large batch into a
// large index (it frees room when it takes its next snapshot), short enough
// that a compactor that has stopped is reported.
inline constexpr std::chrono::milliseconds kDeltaRoomWait{10000};

// `DeltaIndex::append_inner`, waiting up to `wait` for room while the delta
// is full.
Result<bool> append_when_room(DeltaIndex& delta, std::string_view id,
                              std::span<const float> vector, std::uint64_t seq, bool published,
                              std::chrono::milliseconds wait = kDeltaRoomWait);

// Returns once the delta is not full or `wait` is over, without appending,
// with what is left of `wait`; a writer that has to wait first frees the
// index the last fold replaced (`DeltaIndex::release_replaced`). Called
// with the write connection free. The append that follows may still find the
// delta full (another writer took the room); given what is left, it waits
// only for the rest, so a stalled compactor is reported after `wait` in all.
std::chrono::milliseconds wait_for_room(DeltaIndex& delta,
                                        std::chrono::milliseconds wait = kDeltaRoomWait);

// `DeltaIndex::append_unit`, waiting up to `wait` for room while the delta
// is full.
Status append_unit_when_room(DeltaIndex& delta, std::span<const DeltaIndex::Append> entries,
                             std::chrono::milliseconds wait = kDeltaRoomWait);

}  // namespace korvane
