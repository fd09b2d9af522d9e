/*
 * Feeds integers to BLAKE3 in a fixed byte order and wraps OpenSSL's SHA-256 so that a failure at
 * any step sticks in ok_ and surfaces once, as an empty result from finish.
 */
#include "base/digest.h"

#include <openssl/evp.h>

namespace korvane {

Blake3Hasher& Blake3Hasher::update_u32_le(std::uint32_t v) {
  std::uint8_t b[4];
  // Shifting makes the bytes the same on any host: 0x01020304 is fed as 04 03 02 01.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return update(ByteView(b, sizeof b));
}

Blake3Hasher& Blake3Hasher::update_u64_le(std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return update(ByteView(b, sizeof b));
}

Digest32 Blake3Hasher::finalize() const {
  Digest32 out;
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

Digest32 blake3_256(ByteView data) { return Blake3Hasher().update(data).finalize(); }

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(ctx_); }

Sha256Hasher& Sha256Hasher::update(ByteView data) {
  if (ok_ && !data.empty()) ok_ = EVP_DigestUpdate(ctx_, data.data(), data.size()) == 1;
  return *this;
}

std::optional<Digest32> Sha256Hasher::finish() {
  if (!ok_) return std::nullopt;
  // Cleared before finalizing, because the context cannot be finalized or updated again without a
  // new init.
  ok_ = false;
  Digest32 out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) return std::nullopt;
  return out;
}

std::optional<Digest32> sha256(ByteView data) { return Sha256Hasher().update(data).finish(); }

}  // namespace korvane
