// FNV-1a, 64-bit: a fast, stable, non-cryptographic hash for fingerprints and
// bucketing where the value must be the same in every process and release
// (std::hash is neither). Never use it where an adversary picks the input and
// collisions matter; use BLAKE3 there (digest.h).
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane {

inline constexpr std::uint64_t kFnv64OffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnv64Prime = 0x100000001b3ULL;

// Continues a running hash; start from kFnv64OffsetBasis.
constexpr std::uint64_t fnv1a64_update(std::uint64_t h, std::string_view data) {
  for (char c : data) {
    h ^= static_cast<std::uint8_t>(c);
    h *= kFnv64Prime;
  }
  return h;
}

constexpr std::uint64_t fnv1a64(std::string_view data) {
  return fnv1a64_update(kFnv64OffsetBasis, data);
}

}  // namespace korvane
