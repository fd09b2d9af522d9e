#include "base/ed25519.h"

#include <algorithm>
#include <memory>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/random.h"

namespace korvane::ed25519 {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Pkey secret_pkey(const SecretKey& secret) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size()));
}

// The curve constants: the field prime 2^255 - 19 and d = -121665 / 121666.
constexpr int kFieldBits = 255;
constexpr unsigned long kPrimeOffset = 19;
constexpr unsigned long kDNumerator = 121665;
constexpr unsigned long kDDenominator = 121666;
// The top bit of the last byte carries the sign of x, not part of y.
constexpr std::uint8_t kSignBit = 0x80;

enum class PointKind { kUsable, kNotOnCurve, kSmallOrder, kNoMemory, kArithmeticFailed };

// What the 32 bytes of an encoded point decode to. y is read modulo p, so a
// y written as y + p (which the library accepts) is judged as y.
PointKind classify_point(const PublicKey& encoded) {
  // Decompression (RFC 8032, 5.1.3): y is the low 255 bits; the point exists
  // when x^2 = (y^2 - 1) / (d y^2 + 1) has a square root modulo p.
  BnCtx ctx(BN_CTX_new());
  Bn p(BN_new()), d(BN_new()), t(BN_new()), y(BN_new()), u(BN_new()), v(BN_new()),
      e(BN_new());
  if (!ctx || !p || !d || !t || !y || !u || !v || !e) return PointKind::kNoMemory;
  PublicKey y_bytes = encoded;
  y_bytes.back() &= static_cast<std::uint8_t>(~kSignBit);
  bool ok = BN_set_word(p.get(), 1) && BN_lshift(p.get(), p.get(), kFieldBits) &&
            BN_sub_word(p.get(), kPrimeOffset) &&
            // d = (p - 121665) * 121666^-1 mod p
            BN_copy(d.get(), p.get()) && BN_sub_word(d.get(), kDNumerator) &&
            BN_set_word(t.get(), kDDenominator) &&
            BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get()) &&
            BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) &&
            BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y.get()) &&
            BN_nnmod(y.get(), y.get(), p.get(), ctx.get()) &&
            BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get()) &&        // t = y^2
            BN_copy(u.get(), t.get()) && BN_sub_word(u.get(), 1) &&   // u = y^2 - 1
            BN_nnmod(u.get(), u.get(), p.get(), ctx.get()) &&
            BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get()) &&
            BN_add_word(v.get(), 1) &&                                 // v = d y^2 + 1
            BN_nnmod(v.get(), v.get(), p.get(), ctx.get()) &&
            // e = d y^4 + 2 y^2 - 1 = (v + 1) y^2 - 1
            BN_copy(e.get(), v.get()) && BN_add_word(e.get(), 1) &&
            BN_mod_mul(e.get(), e.get(), t.get(), p.get(), ctx.get()) &&
            BN_sub_word(e.get(), 1) && BN_nnmod(e.get(), e.get(), p.get(), ctx.get());
  if (!ok) return PointKind::kArithmeticFailed;
  // The eight points whose order divides 8, all on the curve, told apart by
  // y alone: x = 0 (the neutral point and (0, -1)); y = 0 (the two points of
  // order 4); and the four of order 8, whose doubles have y = 0, which on
  // this curve means d y^4 + 2 y^2 - 1 = 0.
  if (BN_is_zero(u.get()) || BN_is_zero(t.get()) || BN_is_zero(e.get())) {
    return PointKind::kSmallOrder;
  }
  // d is not a square modulo p, so d y^2 + 1 never vanishes; checked anyway.
  if (BN_is_zero(v.get())) return PointKind::kNotOnCurve;
  ok = BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) &&
       BN_mod_mul(u.get(), u.get(), v.get(), p.get(), ctx.get());  // u = x^2
  if (!ok) return PointKind::kArithmeticFailed;
  // Euler's criterion: x^2 is a square exactly when (x^2)^((p-1)/2) = 1.
  ok = BN_copy(e.get(), p.get()) && BN_sub_word(e.get(), 1) && BN_rshift1(e.get(), e.get()) &&
       BN_mod_exp(t.get(), u.get(), e.get(), p.get(), ctx.get());
  if (!ok) return PointKind::kArithmeticFailed;
  return BN_is_one(t.get()) ? PointKind::kUsable : PointKind::kNotOnCurve;
}

}  // namespace

std::optional<SecretKey> generate_secret() {
  SecretKey secret{};
  if (!secure_random_bytes(secret)) return std::nullopt;
  return secret;
}

std::optional<PublicKey> public_key_of(const SecretKey& secret) {
  Pkey pkey = secret_pkey(secret);
  if (!pkey) return std::nullopt;
  PublicKey out{};
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::nullopt;
  }
  return out;
}

std::optional<Signature> sign(const SecretKey& secret, ByteView data) {
  Pkey pkey = secret_pkey(secret);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return std::nullopt;
  // Pure Ed25519 takes no digest: the message is hashed inside the scheme.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return std::nullopt;
  }
  Signature out{};
  std::size_t len = out.size();
  if (EVP_DigestSign(ctx.get(), out.data(), &len, data.data(), data.size()) != 1 ||
      len != out.size()) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> point_error(const PublicKey& key) {
  switch (classify_point(key)) {
    case PointKind::kUsable: return std::nullopt;
    case PointKind::kNotOnCurve: return "point decompression failed: y has no matching x";
    case PointKind::kSmallOrder:
      return "the point has small order, so signatures under it can be forged";
    case PointKind::kNoMemory: return "out of memory";
    case PointKind::kArithmeticFailed: return "point arithmetic failed";
  }
  return "point arithmetic failed";
}

bool has_small_order(const PublicKey& key) {
  return classify_point(key) == PointKind::kSmallOrder;
}

bool verify(const PublicKey& key, ByteView data, const Signature& signature) {
  // The library checks [S]B = R + [k]A and that S is reduced, but lets A and
  // R be points of small order: under such an A that equation holds for
  // forged signatures, and a small-order R is never produced by signing.
  if (classify_point(key) != PointKind::kUsable) return false;
  PublicKey r{};
  std::copy_n(signature.begin(), r.size(), r.begin());
  if (classify_point(r) == PointKind::kSmallOrder) return false;
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(),
                          data.size()) == 1;
}

void wipe(std::span<std::uint8_t> secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

}  // namespace korvane::ed25519
