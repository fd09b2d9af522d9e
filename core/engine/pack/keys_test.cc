/*
 * Tests key generation, byte signatures, signing a pack file and the check of a signed manifest.
 * The first tests work on plain text and bytes; those on PackSigningTest each start from a pack
 * newly sealed from a small store. Refusal texts and the order of the checks are pinned along with
 * the results. Field edits are made on a copy of the signed manifest in memory, so each case tests
 * what the payload covers without writing the file again.
 */
#include "engine/pack/keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "engine/pack/pack_test_support.h"
#include "engine/pack/seal.h"

namespace korvane::pack {
namespace {

// The lambda takes unsigned char because std::toupper is undefined for negative values other than
// EOF. Digits pass through unchanged, so hex keeps its meaning.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// An empty string passes, so the tests check the length separately.
bool is_lower_hex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

TEST(PackKeysTest, GeneratedPairSignsAndVerifies) {
  auto pair = generate_pack_keypair();
  ASSERT_TRUE(pair.ok());
  const auto& [sk, pk] = *pair;
  EXPECT_EQ(sk.size(), 64u);
  EXPECT_EQ(pk.size(), 64u);
  EXPECT_TRUE(is_lower_hex(sk) && is_lower_hex(pk));
  EXPECT_EQ(*pubkey_of(sk), pk);
  EXPECT_EQ(*pubkey_of(upper(sk)), pk);
  // A second call must give another secret; two random 32-byte keys being equal is too unlikely to
  // upset the test.
  EXPECT_NE(generate_pack_keypair()->first, sk);

  const Bytes data = {'h', 'i'};
  auto sig = sign_bytes(sk, data);
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(sig->size(), 128u);
  EXPECT_TRUE(is_lower_hex(*sig));
  EXPECT_EQ(*sign_bytes(upper(sk), data), *sig);  // deterministic, either case
  EXPECT_TRUE(*verify_bytes(pk, data, *sig));
  EXPECT_TRUE(*verify_bytes(upper(pk), data, upper(*sig)));
  // One byte differs from the signed message, and the answer is a false value, not an error.
  const Bytes changed = {'h', 'j'};
  EXPECT_FALSE(*verify_bytes(pk, changed, *sig));
  // Empty data can be signed and verified like any other.
  EXPECT_TRUE(*verify_bytes(pk, {}, *sign_bytes(sk, {})));
}

TEST(PackKeysTest, MalformedSecretKeysAreRefused) {
  // Any 32 bytes can serve as an Ed25519 secret, so this text is valid, and the cases below fail
  // for their length or digits rather than for their value.
  const std::string good(64, 'a');
  // 63 and 65 digits are odd lengths, 66 is proper hex but makes 33 bytes, and the "g0" text has
  // the right length with one bad digit.
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(66, 'a'),
        std::string(62, 'a') + "g0", std::string(), std::string(64, ' ')}) {
    for (auto result : {pubkey_of(bad), sign_bytes(bad, {})}) {
      ASSERT_FALSE(result.ok()) << bad;
      EXPECT_EQ(result.error().kind(), ErrorKind::kInvalidInput);
      EXPECT_EQ(result.error().message(),
                "invalid input: secret key must be 64 hex chars (32 bytes)");
    }
  }
  EXPECT_TRUE(pubkey_of(good).ok());
}

TEST(PackKeysTest, VerifyChecksKeyThenSignatureThenPoint) {
  const std::string pk = generate_pack_keypair()->second;
  const std::string sig(128, '0');
  struct Case {
    std::string key, sig, message;
  };
  // The first case spoils both texts and expects the key message, which shows that the key is
  // checked first. The last case has well-formed text throughout, so only the point test can
  // refuse it.
  const Case cases[] = {
      {pk.substr(1), sig.substr(1), "invalid input: public key must be 64 hex chars (32 bytes)"},
      {pk, sig.substr(1), "invalid input: signature must be 128 hex chars (64 bytes)"},
      {pk, sig + "00", "invalid input: signature must be 128 hex chars (64 bytes)"},
      // y = 2 is not the y of any curve point.
      {"02" + std::string(62, '0'), sig, "invalid input: invalid Ed25519 key: "},
  };
  for (const auto& c : cases) {
    auto r = verify_bytes(c.key, {}, c.sig);
    ASSERT_FALSE(r.ok()) << c.message;
    // Compared as a prefix because the reason from the point test follows the last message.
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
  }
  EXPECT_FALSE(*verify_bytes(pk, {}, sig));  // well-formed but wrong: false, no error
}

class PackSigningTest : public PackStoreTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, since the store and the paths used below come from it.
    PackStoreTest::SetUp();
    add_memory("r1", "bread rises", "kitchen");
    pack_ = path("p.kvnpack");
    PackManifest m = manifest();
    // Coverage and the top-k value are filled in so that the signed payload has a list item and an
    // optional number; a later test removes the number and expects the signature to break.
    m.coverage = {"bread"};
    m.recommended_top_k = 3;
    ASSERT_TRUE(seal_pack(*db_, pack_, m, std::string("kitchen")).ok());
  }
  std::string pack_;
};

TEST_F(PackSigningTest, SignedPackVerifiesWithTheReturnedKey) {
  auto pair = generate_pack_keypair();
  // The secret is given in upper case, yet the returned key must equal the lower-case one of the
  // pair.
  auto pk = sign_pack(pack_, upper(pair->first));
  ASSERT_TRUE(pk.ok()) << pk.error().message();
  EXPECT_EQ(*pk, pair->second);
  auto m = read_manifest(pack_);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->publisher_pubkey, pair->second);
  ASSERT_TRUE(m->signature.has_value());
  auto who = verify_pack_signature(*m, m->pack_id());
  ASSERT_TRUE(who.ok()) << who.error().message();
  EXPECT_EQ(*who, pair->second);

  // The last signer wins.
  auto other = generate_pack_keypair();
  ASSERT_TRUE(sign_pack(pack_, other->first).ok());
  // The label appears only in refusals, so any text will do here.
  EXPECT_EQ(*verify_pack_signature(*read_manifest(pack_), "x"), other->second);
}

TEST_F(PackSigningTest, BadKeyFailsBeforeAnythingIsOpened) {
  const std::string nowhere = path("nowhere.kvnpack");
  // The path does not exist, so opening it first would give the kPackOpen error seen in the second
  // half. Getting the key message instead proves the order.
  auto r = sign_pack(nowhere, "abc");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "invalid input: secret key must be 64 hex chars (32 bytes); generate one with "
            "generate_pack_keypair()");
  EXPECT_FALSE(std::filesystem::exists(nowhere));
  auto missing = sign_pack(nowhere, generate_pack_keypair()->first);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::kPackOpen);
  // SQLite creates a missing database by default, so this checks that a failed signing leaves no
  // new file behind.
  EXPECT_FALSE(std::filesystem::exists(nowhere));
}

TEST_F(PackSigningTest, EditsOfCoveredFieldsBreakTheSignature) {
  ASSERT_TRUE(sign_pack(pack_, generate_pack_keypair()->first).ok());
  const PackManifest signed_m = *read_manifest(pack_);
  // Neither field is part of signing_payload, so both can change after signing and the signature
  // still holds.
  for (auto edit : std::vector<std::function<void(PackManifest&)>>{
           [](PackManifest& m) { m.description = "new words"; },
           [](PackManifest& m) { m.reembedded_from = "blake3:x"; },
       }) {
    PackManifest m = signed_m;
    edit(m);
    EXPECT_TRUE(verify_pack_signature(m, "p").ok());
  }
  // Each edit must change the payload. Removing the namespace does so only because the pack has
  // one, as an absent and an empty text are framed alike. Flipping the low bit alters the last
  // character of the digest, such as '0' to '1'.
  for (auto edit : std::vector<std::function<void(PackManifest&)>>{
           [](PackManifest& m) { m.origin = "mallory"; },
           [](PackManifest& m) { m.namespace_.reset(); },
           [](PackManifest& m) { m.content_digest->back() ^= 1; },
           [](PackManifest& m) { m.embedder.dim += 1; },
           [](PackManifest& m) { m.corpus_rows += 1; },
           [](PackManifest& m) { m.coverage.push_back("wine"); },
           [](PackManifest& m) { m.recommended_top_k.reset(); },
           [](PackManifest& m) { m.recommended_min_similarity = 0.1; },
       }) {
    PackManifest m = signed_m;
    edit(m);
    auto r = verify_pack_signature(m, "chef@1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::kPackSignatureInvalid);
    EXPECT_EQ(r.error().message(),
              "pack 'chef@1' carries a signature that does not verify: Ed25519 verification "
              "failed over the canonical manifest payload. The pack was modified after signing "
              "or the signature is forged; re-download it from the publisher.");
  }
}

TEST_F(PackSigningTest, ManifestSignatureCheckRefusalsInOrder) {
  ASSERT_TRUE(sign_pack(pack_, generate_pack_keypair()->first).ok());
  const PackManifest signed_m = *read_manifest(pack_);

  // With both fields gone the manifest is unsigned, which is a success without a key.
  PackManifest unsigned_m = signed_m;
  unsigned_m.publisher_pubkey.reset();
  unsigned_m.signature.reset();
  EXPECT_EQ(*verify_pack_signature(unsigned_m, "p"), std::nullopt);

  // The key decodes in either case, but it comes back exactly as the manifest stores it.
  PackManifest upper_key = signed_m;
  upper_key.publisher_pubkey = upper(*signed_m.publisher_pubkey);
  EXPECT_EQ(*verify_pack_signature(upper_key, "p"), upper_key.publisher_pubkey);

  // Each edit leaves the earlier checks passing, so the detail in the message names the check that
  // refused.
  const std::pair<std::function<void(PackManifest&)>, const char*> refusals[] = {
      {[](PackManifest& m) { m.signature.reset(); }, "but not both"},
      {[](PackManifest& m) { m.publisher_pubkey.reset(); }, "but not both"},
      {[](PackManifest& m) { m.publisher_pubkey->pop_back(); },
       "publisher key is not 32 hex-encoded bytes"},
      {[](PackManifest& m) { m.signature = "zz"; }, "signature is not 64 hex-encoded bytes"},
      {[](PackManifest& m) { m.publisher_pubkey = "02" + std::string(62, '0'); },
       "publisher key is not a valid Ed25519 point: "},
  };
  for (const auto& [edit, detail] : refusals) {
    PackManifest m = signed_m;
    edit(m);
    auto r = verify_pack_signature(m, "p");
    ASSERT_FALSE(r.ok()) << detail;
    EXPECT_NE(r.error().message().find(detail), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace korvane::pack
