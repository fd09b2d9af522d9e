#include "base/hlc.h"

#include <limits>
#include <optional>

#include <algorithm>

#include "base/unix_time.h"

namespace korvane {
namespace {

constexpr std::size_t kWallOffset = 0;
constexpr std::size_t kCounterOffset = 8;
constexpr std::size_t kNodeOffset = 12;

template <typename T>
void put_be(std::uint8_t* out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
  }
}

template <typename T>
T get_be(const std::uint8_t* in) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | in[i]);
  return v;
}

}  // namespace

HlcBytes Hlc::encode() const {
  HlcBytes out{};
  put_be(out.data() + kWallOffset, wall);
  put_be(out.data() + kCounterOffset, counter);
  put_be(out.data() + kNodeOffset, node);
  return out;
}

std::optional<Hlc> Hlc::decode(ByteView bytes) {
  if (bytes.size() != kHlcEncodedLen) return std::nullopt;
  return Hlc{get_be<std::uint64_t>(bytes.data() + kWallOffset),
             get_be<std::uint32_t>(bytes.data() + kCounterOffset),
             get_be<std::uint32_t>(bytes.data() + kNodeOffset)};
}

HlcClock::HlcClock() : HlcClock(PhysicalClock(&now_millis)) {}

HlcClock::HlcClock(PhysicalClock physical) : physical_(std::move(physical)) {}

Hlc HlcClock::tick_hlc() {
  std::lock_guard<std::mutex> lock(mu_);
  const std::uint64_t now = physical_();
  if (now > last_wall_) {
    last_wall_ = now;
    last_counter_ = 0;
  } else if (last_counter_ == std::numeric_limits<std::uint32_t>::max()) {
    // The counter is spent: move the wall on by 1 ms rather than wrap
    // behind every stamp already issued.
    ++last_wall_;
    last_counter_ = 0;
  } else {
    // The wall clock stood still or went back: keep the wall, count on.
    ++last_counter_;
  }
  return Hlc{last_wall_, last_counter_, node_};
}

Hlc HlcClock::merge_hlc(const Hlc& remote) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::uint64_t now = physical_();
  const std::uint64_t wall = std::max({now, last_wall_, remote.wall});
  // The counter that the stamp must exceed, when the new wall is not ahead
  // of every stamp seen.
  std::optional<std::uint32_t> floor;
  if (wall == last_wall_ && wall == remote.wall) {
    floor = std::max(last_counter_, remote.counter);
  } else if (wall == last_wall_) {
    floor = last_counter_;
  } else if (wall == remote.wall) {
    floor = remote.counter;
  }
  std::uint64_t next_wall = wall;
  std::uint32_t counter = 0;  // physical time is ahead of both
  if (floor && *floor == std::numeric_limits<std::uint32_t>::max()) {
    ++next_wall;  // a spent counter moves the wall on by 1 ms instead of wrapping
  } else if (floor) {
    counter = *floor + 1;
  }
  last_wall_ = next_wall;
  last_counter_ = counter;
  return Hlc{next_wall, counter, node_};
}

void HlcClock::set_node_id(std::uint32_t node) {
  std::lock_guard<std::mutex> lock(mu_);
  node_ = node;
}

std::uint32_t HlcClock::node_id() const {
  std::lock_guard<std::mutex> lock(mu_);
  return node_;
}

}  // namespace korvane
