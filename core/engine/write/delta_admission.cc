#include "engine/write/delta_admission.h"

#include <thread>

namespace korvane {
namespace {

// Runs `attempt` until it is not refused for a full delta, or the wait is
// over; returns its last result. While `ready` is false the attempt is not
// made at all (it is bound to be refused) until the wait is over.
template <typename Ready, typename Attempt>
auto retry_while_full(std::chrono::milliseconds wait, Ready ready, Attempt attempt)
    -> decltype(attempt()) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    if (!ready() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kDeltaRoomPoll);
      continue;
    }
    auto result = attempt();
    if (result.ok() || result.error().kind() != ErrorKind::kIngestQueueFull ||
        std::chrono::steady_clock::now() >= deadline) {
      return result;
    }
    std::this_thread::sleep_for(kDeltaRoomPoll);
  }
}

}  // namespace

Result<bool> append_when_room(DeltaIndex& delta, std::string_view id,
                              std::span<const float> vector, std::uint64_t seq, bool published,
                              std::chrono::milliseconds wait) {
  // A single append is cheap enough to simply try.
  return retry_while_full(wait, [] { return true; },
                          [&] { return delta.append_inner(id, vector, seq, published); });
}

void wait_for_room(const DeltaIndex& delta, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (delta.full() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kDeltaRoomPoll);
  }
}

Status append_unit_when_room(DeltaIndex& delta, std::span<const DeltaIndex::Append> entries,
                             std::chrono::milliseconds wait) {
  // Each attempt copies every vector of the batch, so a full delta is
  // waited out before trying rather than by refused attempts.
  return retry_while_full(wait, [&] { return !delta.full(); },
                          [&] { return delta.append_unit(entries); });
}

}  // namespace korvane
