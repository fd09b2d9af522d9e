// Ed25519 signatures (RFC 8032, pure Ed25519: no context, no prehash) for
// knowledge-pack publishers, through OpenSSL 3's EVP interface.
//
// Keys are the raw RFC 8032 forms: a 32-byte secret seed (not the expanded
// key) and the 32-byte compressed public point. OpenSSL accepts any 32 bytes
// as a public key and only fails the verification later, so `point_error`
// decompresses the point itself: a host that hands us a key that is not on
// the curve gets told so, instead of a silent "does not verify". OpenSSL also
// accepts the eight points of small order, under which a signature can be
// forged without any secret (the neutral point verifies R = neutral, S = 0
// for every message), so those are refused as keys here.
//
// Thread safety: stateless; every function is safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.h"

namespace korvane::ed25519 {

inline constexpr std::size_t kSecretKeyLen = 32;
inline constexpr std::size_t kPublicKeyLen = 32;
inline constexpr std::size_t kSignatureLen = 64;

using SecretKey = std::array<std::uint8_t, kSecretKeyLen>;
using PublicKey = std::array<std::uint8_t, kPublicKeyLen>;
using Signature = std::array<std::uint8_t, kSignatureLen>;

// 32 bytes from the secure random source; nothing when it cannot be seeded.
std::optional<SecretKey> generate_secret();

// The public key of a secret seed; nothing only when OpenSSL cannot allocate.
std::optional<PublicKey> public_key_of(const SecretKey& secret);

// The deterministic signature of `data`; nothing only when OpenSSL fails.
std::optional<Signature> sign(const SecretKey& secret, ByteView data);

// Why the 32 bytes cannot serve as a public key (not an encoded curve point,
// or a point of small order), or nothing when they can.
std::optional<std::string> point_error(const PublicKey& key);

// True when the 32 bytes encode one of the eight points whose order divides
// 8, in any of their encodings.
bool has_small_order(const PublicKey& key);

// Standard verification; false for any signature that does not hold
// (including one whose scalar is not reduced), for a key that `point_error`
// refuses, and for an R of small order.
bool verify(const PublicKey& key, ByteView data, const Signature& signature);

// Overwrites secret material so it does not linger in freed memory.
void wipe(std::span<std::uint8_t> secret);

}  // namespace korvane::ed25519
