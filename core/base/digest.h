// Cryptographic digests used across the store: BLAKE3-256 (payload digests,
// embedding hashes, evidence versions, pack content digests) and SHA-256
// (downloaded model files, which are published with SHA-256 sums).
//
// BLAKE3 is the reference C implementation with its runtime SIMD dispatch.
// Thread safety: a hasher is a plain value used by one thread at a time; the
// one-shot functions are safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "blake3.h"

#include "base/bytes.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace korvane {

inline constexpr std::size_t kDigestLen = 32;
using Digest32 = std::array<std::uint8_t, kDigestLen>;

// Unkeyed BLAKE3 with a 32-byte output, fed incrementally.
class Blake3Hasher {
 public:
  Blake3Hasher() { blake3_hasher_init(&state_); }

  Blake3Hasher& update(ByteView data) {
    blake3_hasher_update(&state_, data.data(), data.size());
    return *this;
  }
  Blake3Hasher& update(std::string_view data) { return update(as_bytes(data)); }
  Blake3Hasher& update_byte(std::uint8_t b) { return update(ByteView(&b, 1)); }
  Blake3Hasher& update_u32_le(std::uint32_t v);
  Blake3Hasher& update_u64_le(std::uint64_t v);

  // The digest of everything fed so far; the hasher may be fed further.
  Digest32 finalize() const;

 private:
  blake3_hasher state_;
};

Digest32 blake3_256(ByteView data);
inline Digest32 blake3_256(std::string_view data) { return blake3_256(as_bytes(data)); }

// SHA-256 through OpenSSL, fed incrementally. OpenSSL can refuse only when it
// cannot allocate; `finish` then gives nothing and the caller reports the
// failure under its own error kind.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  Sha256Hasher& update(ByteView data);
  Sha256Hasher& update(std::string_view data) { return update(as_bytes(data)); }
  // Ends the hash; further updates are ignored and `finish` gives nothing.
  std::optional<Digest32> finish();

 private:
  ::evp_md_ctx_st* ctx_ = nullptr;
  bool ok_ = false;
};

std::optional<Digest32> sha256(ByteView data);
inline std::optional<Digest32> sha256(std::string_view data) { return sha256(as_bytes(data)); }

}  // namespace korvane
