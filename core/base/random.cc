#include "base/random.h"

#include <climits>

#include <openssl/rand.h>

namespace korvane {

bool secure_random_bytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length; fill in slices for very large requests.
  while (!out.empty()) {
    std::size_t n = out.size() < static_cast<std::size_t>(INT_MAX) ? out.size() : INT_MAX;
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return false;
    out = out.subspan(n);
  }
  return true;
}

}  // namespace korvane
