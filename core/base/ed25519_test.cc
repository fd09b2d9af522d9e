#include "base/ed25519.h"

#include <gtest/gtest.h>

#include "base/hex.h"

namespace korvane::ed25519 {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> from_hex(std::string_view text) {
  auto bytes = hex_decode(text);
  std::array<std::uint8_t, N> out{};
  EXPECT_TRUE(bytes && bytes->size() == N) << text;
  if (bytes && bytes->size() == N) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

struct Rfc8032Vector {
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
constexpr Rfc8032Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519Test, PublishedVectorsDeriveSignAndVerify) {
  for (const auto& v : kVectors) {
    const auto secret = from_hex<kSecretKeyLen>(v.secret);
    const auto message = *hex_decode(v.message);
    auto pk = public_key_of(secret);
    ASSERT_TRUE(pk.has_value());
    EXPECT_EQ(hex_lower(*pk), v.public_key);
    auto sig = sign(secret, message);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(hex_lower(*sig), v.signature);
    EXPECT_TRUE(verify(*pk, message, *sig));
    EXPECT_FALSE(point_error(*pk).has_value());
  }
}

TEST(Ed25519Test, AnyChangedByteFailsVerification) {
  const auto secret = from_hex<kSecretKeyLen>(kVectors[2].secret);
  const auto pk = *public_key_of(secret);
  const Bytes message = {0xaf, 0x82};
  const auto sig = *sign(secret, message);
  Bytes changed = message;
  changed[1] ^= 0x01;
  EXPECT_FALSE(verify(pk, changed, sig));
  Signature bad_sig = sig;
  bad_sig[10] ^= 0x80;
  EXPECT_FALSE(verify(pk, message, bad_sig));
  PublicKey other = *public_key_of(from_hex<kSecretKeyLen>(kVectors[0].secret));
  EXPECT_FALSE(verify(other, message, sig));
}

TEST(Ed25519Test, GeneratedSecretsDifferAndRoundTrip) {
  auto a = generate_secret();
  auto b = generate_secret();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  const Bytes data = {1, 2, 3};
  EXPECT_TRUE(verify(*public_key_of(*a), data, *sign(*a, data)));
}

TEST(Ed25519Test, PointCheckAgainstDecompressionReference) {
  // y = 2 has no x on the curve; y = 3 does (checked independently with
  // Euler's criterion over 2^255 - 19). The sign bit does not change that.
  PublicKey key{};
  key[0] = 2;
  EXPECT_TRUE(point_error(key).has_value());
  key[31] = 0x80;
  EXPECT_TRUE(point_error(key).has_value());
  key = {};
  key[0] = 3;
  EXPECT_FALSE(point_error(key).has_value());
  EXPECT_FALSE(has_small_order(key));
}

// The eight points whose order divides 8, found apart from this code as the
// multiples of [L]Q for random points Q (L the prime order of the base
// point), then the same points in encodings the library also takes: y
// written as y + p, and the sign bit set on x = 0.
constexpr const char* kSmallOrderKeys[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // neutral
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // (0, -1)
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // neutral, y = p + 1
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 4, y = p
    "0100000000000000000000000000000000000000000000000000000000000080",  // neutral, x = -0
};

TEST(Ed25519Test, SmallOrderKeysAreRefusedInEveryEncoding) {
  // R = neutral, S = 0 holds for every message under the neutral point.
  Signature forged{};
  forged[0] = 1;
  const Bytes message = {'p', 'a', 'y'};
  for (const char* hex : kSmallOrderKeys) {
    const auto key = from_hex<kPublicKeyLen>(hex);
    EXPECT_TRUE(has_small_order(key)) << hex;
    auto error = point_error(key);
    ASSERT_TRUE(error.has_value()) << hex;
    EXPECT_EQ(*error, "the point has small order, so signatures under it can be forged");
    EXPECT_FALSE(verify(key, message, forged)) << hex;
  }
  for (const auto& v : kVectors) {
    EXPECT_FALSE(has_small_order(from_hex<kPublicKeyLen>(v.public_key))) << v.public_key;
  }
}

TEST(Ed25519Test, ASignatureWhoseRHasSmallOrderIsRefused) {
  // Made with the secret scalar a of the first vector: R = neutral and
  // S = k a mod L for k = SHA-512(R || A || "") mod L, so [S]B = R + [k]A
  // holds exactly; only the order of R gives it away.
  const auto pk = from_hex<kPublicKeyLen>(kVectors[0].public_key);
  const auto sig = from_hex<kSignatureLen>(
      "0100000000000000000000000000000000000000000000000000000000000000"
      "756cf9b1d6f0d7a979b9d2af3dc2bc1294ec7cb6daa20eaff534c024fc57920f");
  EXPECT_FALSE(verify(pk, {}, sig));
}

TEST(Ed25519Test, WipeZeroesTheBuffer) {
  SecretKey s{};
  s.fill(0xAB);
  wipe(s);
  EXPECT_EQ(s, SecretKey{});
}

}  // namespace
}  // namespace korvane::ed25519
