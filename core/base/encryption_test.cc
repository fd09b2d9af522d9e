/*
 * Checks sealing, key wrapping and the oplog envelope through the public functions of
 * encryption.h, comparing exact error reasons and exact sizes. Helpers build keys and providers
 * from a fill byte, so two different fill values stand for a right and a wrong key. Nonces are
 * random, so the tests do not compare sealed bytes with a fixed value; they look at lengths, round
 * trips and failures.
 */
#include "base/encryption.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace korvane {
namespace {

Bytes key_of(std::uint8_t fill) { return Bytes(kKeyLen, fill); }

EncryptionProvider provider(std::uint8_t fill = 7) {
  return std::move(EncryptionProvider::from_dek(key_of(fill))).value();
}

// Strips the prefix that Error::encryption adds, so tests can compare the bare reason. rfind with
// position 0 tests only the start of the message. EXPECT is used since gtest's ASSERT macros
// cannot return from a function that yields a string.
std::string reason(const Error& e) {
  const std::string prefix = "encryption error: ";
  EXPECT_EQ(e.kind(), ErrorKind::kEncryption);
  EXPECT_EQ(e.message().rfind(prefix, 0), 0u) << e.message();
  return e.message().substr(prefix.size());
}

TEST(EncryptionTest, SealingTheSameTextTwiceGivesDifferentValuesThatBothOpen) {
  auto p = provider();
  auto a = p.encrypt_string("hello \xE2\x82\xAC");
  auto b = p.encrypt_string("hello \xE2\x82\xAC");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*p.decrypt_string(*a), "hello \xE2\x82\xAC");
  EXPECT_EQ(*p.decrypt_string(*b), "hello \xE2\x82\xAC");
}

TEST(EncryptionTest, EmptyTextSealsTo28BytesAnd40Characters) {
  auto p = provider();
  auto sealed = p.encrypt_string("");
  ASSERT_TRUE(sealed.ok());
  // 28 bytes fill ten groups of three, the last one padded, and each group becomes 4 characters:
  // 40.
  EXPECT_EQ(sealed->size(), 40u);
  EXPECT_EQ(base64_decode(*sealed)->size(), kSealOverhead);
  EXPECT_EQ(*p.decrypt_string(*sealed), "");
  const Bytes blob(1000, 0x5A);
  auto bytes = p.encrypt_bytes(blob);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), blob.size() + kSealOverhead);
  EXPECT_EQ(*p.decrypt_bytes(*bytes), blob);
}

TEST(EncryptionTest, AnySingleBitFlipFailsToOpen) {
  auto p = provider();
  const Bytes sealed = *p.encrypt_bytes(Bytes{1, 2, 3, 4, 5});
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    // Bits 0, 3 and 6 of each byte are flipped in turn. With 5 plaintext bytes the value is 33
    // bytes long, so 99 damaged copies cover nonce, ciphertext and tag.
    for (int bit = 0; bit < 8; bit += 3) {
      Bytes damaged = sealed;
      damaged[i] ^= static_cast<std::uint8_t>(1u << bit);
      auto r = p.decrypt_bytes(damaged);
      ASSERT_FALSE(r.ok()) << "byte " << i << " bit " << bit;
      EXPECT_EQ(reason(r.error()), "decrypt failed (wrong key?)");
    }
  }
  EXPECT_EQ(reason(provider(8).decrypt_bytes(sealed).error()), "decrypt failed (wrong key?)");
}

TEST(EncryptionTest, ShortValuesAndBadTexts) {
  auto p = provider();
  // The three sizes sit on the edges: 11 is one short of a nonce, 12 is a bare nonce, and 27 is
  // one short of nonce plus tag.
  EXPECT_EQ(reason(p.decrypt_bytes(Bytes(11, 0)).error()), "ciphertext too short");
  EXPECT_EQ(reason(p.decrypt_bytes(Bytes(12, 0)).error()), "decrypt failed (wrong key?)");
  EXPECT_EQ(reason(p.decrypt_bytes(Bytes(27, 0)).error()), "decrypt failed (wrong key?)");
  // Symbol 32 is the code of the space after "not", at offset 3.
  EXPECT_EQ(reason(p.decrypt_string("not base64!!").error()),
            "base64 decode: Invalid symbol 32, offset 3.");
  EXPECT_EQ(reason(p.decrypt_string("").error()), "ciphertext too short");
  // Sealed bytes that are not UTF-8 pass authentication but not the text check.
  auto sealed = p.encrypt_bytes(Bytes{'o', 'k', 0xFF});
  EXPECT_EQ(reason(p.decrypt_string(base64_encode(*sealed)).error()),
            "invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_FALSE(EncryptionProvider::from_dek(Bytes(31, 0)).ok());
}

TEST(EncryptionTest, DataKeyWrapping) {
  const Bytes master = key_of(1);
  auto dek = generate_key();
  ASSERT_TRUE(dek.ok());
  EXPECT_FALSE(*dek == *generate_key());
  auto wrapped = wrap_dek(master, *dek);
  ASSERT_TRUE(wrapped.ok());
  // 32 key bytes plus 28 make 60, and 60 / 3 * 4 is 80 with no padding.
  EXPECT_EQ(wrapped->size(), 60u);
  EXPECT_EQ(base64_encode(*wrapped).size(), 80u);
  EXPECT_EQ(*unwrap_dek(master, *wrapped), *dek);
  EXPECT_EQ(reason(unwrap_dek(key_of(2), *wrapped).error()), "decrypt failed (wrong key?)");

  // A sealed value of the wrong length under the right master key.
  auto short_key = std::move(EncryptionProvider::from_dek(master)).value().encrypt_bytes(Bytes(16, 3));
  // The 16 bytes authenticate under the master key, so the length check after open is what rejects
  // them.
  EXPECT_EQ(reason(unwrap_dek(master, *short_key).error()), "DEK wrong length: expected 32, got 16");
}

TEST(EncryptionTest, StoreKeyCreatedOnceAndReopenedWithTheSameMasterKeyOnly) {
  const Bytes master = key_of(9);
  auto created = create_store_key(master);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->wrapped_dek_base64.size(), 80u);
  auto sealed = *created->provider.encrypt_string("memory text");

  auto reopened = open_store_key(master, created->wrapped_dek_base64);
  ASSERT_TRUE(reopened.ok());
  // The reopened provider got its data key only from the wrapped text, so a match shows that both
  // hold the same key.
  EXPECT_EQ(*reopened->decrypt_string(sealed), "memory text");

  EXPECT_EQ(reason(open_store_key(key_of(10), created->wrapped_dek_base64).error()),
            "decrypt failed (wrong key?)");
  // Three characters are not a whole Base64 group, so this fails before any unwrapping.
  EXPECT_EQ(reason(open_store_key(master, "abc").error()), "DEK base64: Invalid input length.");
}

TEST(OplogEnvelopeTest, SealsWithAProviderAndPassesPlaintextThrough) {
  auto p = provider();
  const std::string json = R"({"rid":"r1","text":"secret"})";
  auto sealed = encode_oplog_payload(&p, json);
  ASSERT_TRUE(sealed.ok());
  EXPECT_TRUE(is_sealed_oplog_payload(*sealed));
  EXPECT_EQ(sealed->find("secret"), std::string::npos);
  EXPECT_EQ(*decode_oplog_payload(&p, *sealed), json);

  EXPECT_EQ(*encode_oplog_payload(nullptr, json), json);
  EXPECT_EQ(*decode_oplog_payload(&p, json), json);  // older plaintext row
  EXPECT_EQ(*decode_oplog_payload(nullptr, json), json);
  EXPECT_EQ(*decode_oplog_payload(&p, ""), "");
  // Without the colon the prefix is incomplete, so the text passes through as plain.
  EXPECT_EQ(*decode_oplog_payload(&p, "ENCv1"), "ENCv1");

  EXPECT_EQ(reason(decode_oplog_payload(nullptr, *sealed).error()),
            "oplog payload is encrypted but this database was opened without a key");
  EXPECT_EQ(reason(decode_oplog_payload(&p, "ENCv1:").error()), "ciphertext too short");
  auto other = provider(8);
  EXPECT_EQ(reason(decode_oplog_payload(&other, *sealed).error()),
            "decrypt failed (wrong key?)");
}

}  // namespace
}  // namespace korvane
