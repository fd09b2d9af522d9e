#include "engine/write/delta_admission.h"

#include <thread>

namespace korvane {
namespace {

// Runs `attempt` until it is not refused for a full delta, or the wait is
// over; returns its last result.
template <typename Attempt>
auto retry_while_full(std::chrono::milliseconds wait, Attempt attempt) -> decltype(attempt()) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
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
  return retry_while_full(wait, [&] { return delta.append_inner(id, vector, seq, published); });
}

Status append_unit_when_room(DeltaIndex& delta, std::span<const DeltaIndex::Append> entries,
                             std::chrono::milliseconds wait) {
  return retry_while_full(wait, [&] { return delta.append_unit(entries); });
}

}  // namespace korvane
