// Encryption at rest: AES-256-GCM sealing of the sensitive values a store
// writes (memory texts and metadata, vectors, conversation turns, task
// titles, repair-audit texts, operation-log payloads) under the store's data
// key.
//
// Forms, all stored in the file:
//   - sealed value: 12-byte random nonce, ciphertext (as long as the
//     plaintext), 16-byte tag; no associated data; 28 bytes longer than the
//     plaintext. A fresh nonce per value, so equal plaintexts seal to
//     different values, and any change to a stored value fails to open.
//   - sealed text: canonical standard Base64 (with '=' fill) of the sealed
//     value of the text's UTF-8 bytes.
//   - wrapped data key: the 32-byte data key sealed under the host's 32-byte
//     master key (60 bytes), kept as Base64 (80 characters) in `meta`.
//   - operation-log payload envelope: "ENCv1:" + sealed text of the JSON.
// The master key is used only to wrap and unwrap the data key and never
// reaches the file.
//
// Every failure is `Encryption` with a fixed reason ("ciphertext too short",
// "decrypt failed (wrong key?)", ...). A failure never changes stored data.
//
// Thread safety: a provider is immutable after construction and shared by
// all threads without locking; each call builds its own cipher context and
// draws its nonce from the calling thread's secure generator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace korvane {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kSealOverhead = kNonceLen + kTagLen;
inline constexpr std::string_view kOplogEnvelopePrefix = "ENCv1:";

// Reasons that the engine raises itself, outside the provider.
inline constexpr std::string_view kNoMasterKeyReason =
    "database is encrypted but no master_key provided";
inline constexpr std::string_view kOplogNoKeyReason =
    "oplog payload is encrypted but this database was opened without a key";
inline constexpr std::string_view kEncryptedSinceOpenReason =
    "another handle has encrypted this store since it was opened without a key; reopen it "
    "with its encryption_key";

// 32 bytes of key material, wiped from memory when it goes away.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(const std::array<std::uint8_t, kKeyLen>& bytes) : bytes_(bytes) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }
  static constexpr std::size_t size() { return kKeyLen; }
  ByteView view() const { return ByteView(bytes_); }
  bool operator==(const SecretKey& o) const { return bytes_ == o.bytes_; }

 private:
  std::array<std::uint8_t, kKeyLen> bytes_{};
};

class EncryptionProvider {
 public:
  // A provider sealing under `data_key` (exactly 32 bytes).
  static Result<EncryptionProvider> from_dek(ByteView data_key);

  Result<Bytes> encrypt_bytes(ByteView plaintext) const;
  Result<Bytes> decrypt_bytes(ByteView sealed) const;
  Result<std::string> encrypt_string(std::string_view text) const;
  Result<std::string> decrypt_string(std::string_view sealed_text) const;

 private:
  explicit EncryptionProvider(const SecretKey& key) : key_(key) {}

  SecretKey key_;
};

// A new data key from the secure random source.
Result<SecretKey> generate_key();
// The data key sealed under the master key.
Result<Bytes> wrap_dek(ByteView master_key, const SecretKey& data_key);
// Opens a wrapped data key; a wrong master key is "decrypt failed (wrong
// key?)", a value of another length "DEK wrong length: expected 32, got N".
Result<SecretKey> unwrap_dek(ByteView master_key, ByteView wrapped);

// The pieces of the open step that need no SQL. A store first opened with a
// master key gets a new data key: the engine stores `wrapped_dek_base64`
// under meta encrypted_dek, sets meta encryption_enabled to "1" and keeps the
// provider. Later opens rebuild the provider from the stored text.
struct NewStoreKey {
  EncryptionProvider provider;
  std::string wrapped_dek_base64;
};
Result<NewStoreKey> create_store_key(ByteView master_key);
// "DEK base64: {}" when the stored text is not canonical Base64, else the
// errors of `unwrap_dek`.
Result<EncryptionProvider> open_store_key(ByteView master_key,
                                          std::string_view wrapped_dek_base64);

// The operation-log payload envelope. Without a provider (null) payloads are
// the JSON text itself. Decoding gives back plaintext rows unchanged, so a
// store that became encrypted can still read its older rows.
bool is_sealed_oplog_payload(std::string_view payload);
Result<std::string> encode_oplog_payload(const EncryptionProvider* provider,
                                         std::string_view json);
Result<std::string> decode_oplog_payload(const EncryptionProvider* provider,
                                         std::string_view payload);

}  // namespace korvane
