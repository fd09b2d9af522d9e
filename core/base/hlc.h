// Hybrid logical clock stamps for every replicated change.
//
// A stamp is (wall milliseconds, counter, node id). Stored form: 16 bytes
// big-endian, wall in bytes 0-7, counter in 8-11, node in 12-15, so comparing
// two stored stamps bytewise (as SQLite compares BLOBs) gives the same order
// as comparing (wall, counter, node) as numbers. Operation-log order, export
// cursors and last-writer-wins merges all rely on that.
//
// `HlcClock` is the engine's one clock. Local writes tick it; the replication
// apply merges every peer stamp into it, so later local stamps sort after
// everything seen. Every tick returns a stamp strictly greater in (wall,
// counter) than the one before it, as long as the 32-bit counter does not
// wrap (it restarts at 0 whenever physical time passes every stamp seen).
// The state lives in memory only; a new clock starts at wall 0, counter 0.
//
// Thread safety: all methods may be called concurrently. The clock mutex is
// a leaf in the engine's lock order: it is held only for the arithmetic and
// the physical-clock read.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/bytes.h"

namespace korvane {

inline constexpr std::size_t kHlcEncodedLen = 16;
using HlcBytes = std::array<std::uint8_t, kHlcEncodedLen>;

struct Hlc {
  std::uint64_t wall = 0;     // milliseconds since the Unix epoch
  std::uint32_t counter = 0;  // orders stamps within one wall millisecond
  std::uint32_t node = 0;     // node id of the store that made the stamp

  // Member order is the clock order.
  auto operator<=>(const Hlc&) const = default;

  HlcBytes encode() const;
  // Only a value of exactly 16 bytes is a stamp; anything else gives nothing.
  static std::optional<Hlc> decode(ByteView bytes);
};

class HlcClock {
 public:
  // Physical time source in Unix milliseconds; tests inject their own.
  using PhysicalClock = std::function<std::uint64_t()>;

  HlcClock();
  explicit HlcClock(PhysicalClock physical);
  HlcClock(const HlcClock&) = delete;
  HlcClock& operator=(const HlcClock&) = delete;

  // The next local stamp. Never fails.
  Hlc tick_hlc();
  // Folds a received stamp into the clock and returns the resulting local
  // stamp (the remote node id is not kept). Never fails.
  Hlc merge_hlc(const Hlc& remote);

  void set_node_id(std::uint32_t node);
  std::uint32_t node_id() const;

 private:
  PhysicalClock physical_;
  mutable std::mutex mu_;
  std::uint64_t last_wall_ = 0;     // Guarded by mu_
  std::uint32_t last_counter_ = 0;  // Guarded by mu_
  std::uint32_t node_ = 0;          // Guarded by mu_
};

}  // namespace korvane
