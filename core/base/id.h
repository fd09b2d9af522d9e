// Ids of everything the store names (rids, operation, actor, claim, link,
// conflict, session and task ids): UUIDv7 as 36 characters of lowercase
// hexadecimal in the 8-4-4-4-12 form.
//
// One generator serves the whole process, so ids made in one process sort,
// as text and as bytes, in the order they were made: within one millisecond
// (or while the wall clock stands still or steps back) a 42-bit counter
// seeded at random on each new millisecond orders them; if it runs out, the
// timestamp is carried forward by one millisecond. The remaining 32 bits are
// random, from a generator per thread seeded from the secure source (the
// counter seeds too), so only the counter is shared between threads.
//
// Thread safety: `new_id` may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace korvane {

std::string new_id();

// The generator behind `new_id`, exposed so tests can drive its clock.
class UuidV7Generator {
 public:
  // The next id for a wall clock reading of `now_ms`.
  std::string next(std::uint64_t now_ms);

 private:
  std::mutex mu_;
  std::uint64_t last_ms_ = 0;   // Guarded by mu_
  std::uint64_t counter_ = 0;   // Guarded by mu_
};

}  // namespace korvane
