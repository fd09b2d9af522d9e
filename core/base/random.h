// The cryptographically secure random source: OpenSSL's DRBG, which keeps a
// generator per thread, reseeds it from the operating system and stays safe
// across fork. Used for nonces, keys, node ids and the random part of ids.
#pragma once

#include <cstdint>
#include <span>

namespace korvane {

// Fills `out`; false only when the generator cannot be seeded.
[[nodiscard]] bool secure_random_bytes(std::span<std::uint8_t> out);

}  // namespace korvane
