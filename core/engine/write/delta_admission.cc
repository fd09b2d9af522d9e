#include "engine/write/delta_admission.h"

#include <algorithm>

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

// What is left of the wait until `deadline`, never negative.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                  std::chrono::milliseconds::zero());
}

// Runs `attempt` until it is not refused for a full delta, or the wait is
// over; returns its last result. Between attempts it sleeps until the delta
// has room again (the delta wakes it), so the next attempt is not bound to
// be refused.
template <typename Attempt>
auto retry_while_full(const DeltaIndex& delta, std::chrono::milliseconds wait, Attempt attempt)
    -> decltype(attempt()) {
  const auto deadline = Clock::now() + wait;
  while (true) {
    auto result = attempt();
    if (result.ok() || result.error().kind() != ErrorKind::kIngestQueueFull ||
        Clock::now() >= deadline) {
      return result;
    }
    // Another writer may take the room first; the attempt then waits again.
    if (!delta.wait_for_room(left_until(deadline))) return attempt();
  }
}

}  // namespace

Result<bool> append_when_room(DeltaIndex& delta, std::string_view id,
                              std::span<const float> vector, std::uint64_t seq, bool published,
                              std::chrono::milliseconds wait) {
  // A single append is cheap enough to simply try.
  return retry_while_full(delta, wait,
                          [&] { return delta.append_inner(id, vector, seq, published); });
}

std::chrono::milliseconds wait_for_room(DeltaIndex& delta, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  // A writer that has to wait frees the index the last fold replaced: it
  // holds no connection and would only sleep, while the compactor it waits
  // for would otherwise free that index on its own path at its next fold.
  if (delta.full()) delta.release_replaced();
  (void)delta.wait_for_room(wait);
  return left_until(deadline);
}

Status append_unit_when_room(DeltaIndex& delta, std::span<const DeltaIndex::Append> entries,
                             std::chrono::milliseconds wait) {
  // Each attempt copies every vector of the batch, so a full delta is
  // waited out before trying rather than by refused attempts.
  const auto deadline = Clock::now() + wait;
  (void)delta.wait_for_room(wait);
  return retry_while_full(delta, left_until(deadline), [&] { return delta.append_unit(entries); });
}

}  // namespace korvane
