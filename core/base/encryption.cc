/*
 * Seals values with AES-256-GCM and opens them again, with seal and open in the anonymous
 * namespace doing the cipher work. The text methods wrap the byte methods in Base64, and the oplog
 * functions add a prefix on top. Two layers of keys are involved: the caller's master key seals
 * only the data key, and the provider built from that data key seals the values. To bring a
 * provider back, the stored text is decoded, unwrapped under the same master key and passed to
 * from_dek. Failures come back as Error::encryption values.
 */
#include "base/encryption.h"

#include <algorithm>
#include <climits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/base64.h"
#include "base/random.h"
#include "base/utf8.h"

namespace korvane {
namespace {

constexpr std::string_view kTooShort = "ciphertext too short";
constexpr std::string_view kDecryptFailed = "decrypt failed (wrong key?)";
constexpr std::string_view kEncryptFailed = "encrypt failed";

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// Seals under `key` with a fresh nonce: nonce || ciphertext || tag.
Result<Bytes> seal(const std::uint8_t* key, ByteView plaintext) {
  // OpenSSL takes lengths as int, so a larger size would turn negative or wrap in the cast below.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX)) return Error::encryption(kEncryptFailed);
  // One buffer holds all three parts, so nothing is moved afterwards: 5 plaintext bytes give 12 +
  // 5 + 16 = 33, with the ciphertext at offset 12 and the tag at 17.
  Bytes out(kNonceLen + plaintext.size() + kTagLen);
  if (!secure_random_bytes(std::span<std::uint8_t>(out.data(), kNonceLen))) {
    return Error::encryption(kEncryptFailed);
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::uint8_t* ct = out.data() + kNonceLen;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded, since the length must be set before the nonce is read. The tag exists only
  // after the final call. The && chain stops at the first failure, which also keeps a null context
  // from being used.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, out.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), ct, &len, plaintext.data(),
                              static_cast<int>(plaintext.size())) == 1 &&
            static_cast<std::size_t>(len) == plaintext.size() &&
            EVP_EncryptFinal_ex(ctx.get(), ct + len, &len) == 1 && len == 0 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen,
                                ct + plaintext.size()) == 1;
  if (!ok) return Error::encryption(kEncryptFailed);
  return out;
}

Result<Bytes> open(const std::uint8_t* key, ByteView sealed) {
  // 11 bytes fail here, while 12 to 27 bytes get the decrypt reason below; the tests pin both. The
  // two checks also keep the subtraction that follows from wrapping below zero.
  if (sealed.size() < kNonceLen) return Error::encryption(kTooShort);
  // A value with a nonce but no room for the tag cannot authenticate.
  if (sealed.size() < kSealOverhead) return Error::encryption(kDecryptFailed);
  const std::size_t ct_len = sealed.size() - kSealOverhead;
  if (ct_len > static_cast<std::size_t>(INT_MAX)) return Error::encryption(kDecryptFailed);
  const std::uint8_t* nonce = sealed.data();
  const std::uint8_t* ct = nonce + kNonceLen;
  // The tag control takes a non-const buffer; copy the 16 bytes.
  std::array<std::uint8_t, kTagLen> tag;
  std::copy_n(ct + ct_len, kTagLen, tag.begin());

  Bytes out(ct_len);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out.data(), &len, ct, static_cast<int>(ct_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1;
  int tail = 0;
  // This is where the tag is compared. Until it returns 1, out holds decrypted but unverified
  // bytes, so no earlier return may hand them over. GCM adds no bytes here, so tail stays 0.
  if (ok) ok = EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) == 1;
  if (!ok) {
    // Never hand out unauthenticated plaintext, not even in freed memory.
    OPENSSL_cleanse(out.data(), out.size());
    return Error::encryption(kDecryptFailed);
  }
  return out;
}

// seal and open take a bare key pointer with no length, so this check has to run before a key of
// caller-chosen size is passed on.
Status check_key_len(ByteView key) {
  if (key.size() == kKeyLen) return ok_status();
  return Error::encryption("key must be " + std::to_string(kKeyLen) + " bytes, got " +
                           std::to_string(key.size()));
}

}  // namespace

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to die. Each
// copy of a key wipes its own bytes.
SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Result<EncryptionProvider> EncryptionProvider::from_dek(ByteView data_key) {
  KV_TRY(check_key_len(data_key));
  SecretKey key;
  std::copy(data_key.begin(), data_key.end(), key.data());
  return EncryptionProvider(key);
}

Result<Bytes> EncryptionProvider::encrypt_bytes(ByteView plaintext) const {
  return seal(key_.data(), plaintext);
}

Result<Bytes> EncryptionProvider::decrypt_bytes(ByteView sealed) const {
  return open(key_.data(), sealed);
}

Result<std::string> EncryptionProvider::encrypt_string(std::string_view text) const {
  KV_ASSIGN_OR_RETURN(Bytes sealed, encrypt_bytes(as_bytes(text)));
  return base64_encode(sealed);
}

Result<std::string> EncryptionProvider::decrypt_string(std::string_view sealed_text) const {
  std::string why;
  auto sealed = base64_decode(sealed_text, &why);
  if (!sealed) return Error::encryption("base64 decode: " + why);
  KV_ASSIGN_OR_RETURN(Bytes plain, decrypt_bytes(*sealed));
  std::string text(plain.begin(), plain.end());
  OPENSSL_cleanse(plain.data(), plain.size());
  if (auto bad = utf8_error(text)) return Error::encryption("invalid UTF-8: " + *bad);
  return text;
}

Result<SecretKey> generate_key() {
  SecretKey key;
  if (!secure_random_bytes(std::span<std::uint8_t>(key.data(), key.size()))) {
    return Error::encryption("key generation failed: no secure random source");
  }
  return key;
}

Result<Bytes> wrap_dek(ByteView master_key, const SecretKey& data_key) {
  KV_TRY(check_key_len(master_key));
  return seal(master_key.data(), data_key.view());
}

Result<SecretKey> unwrap_dek(ByteView master_key, ByteView wrapped) {
  KV_TRY(check_key_len(master_key));
  KV_ASSIGN_OR_RETURN(Bytes plain, open(master_key.data(), wrapped));
  // A value can authenticate and still not be a key. Without this check a longer one would overrun
  // the fixed 32-byte array in the copy below.
  if (plain.size() != kKeyLen) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Error::encryption("DEK wrong length: expected 32, got " + std::to_string(plain.size()));
  }
  SecretKey key;
  std::copy(plain.begin(), plain.end(), key.data());
  OPENSSL_cleanse(plain.data(), plain.size());
  return key;
}

Result<NewStoreKey> create_store_key(ByteView master_key) {
  KV_ASSIGN_OR_RETURN(SecretKey dek, generate_key());
  KV_ASSIGN_OR_RETURN(Bytes wrapped, wrap_dek(master_key, dek));
  KV_ASSIGN_OR_RETURN(EncryptionProvider provider, EncryptionProvider::from_dek(dek.view()));
  return NewStoreKey{std::move(provider), base64_encode(wrapped)};
}

Result<EncryptionProvider> open_store_key(ByteView master_key,
                                          std::string_view wrapped_dek_base64) {
  std::string why;
  auto wrapped = base64_decode(wrapped_dek_base64, &why);
  if (!wrapped) return Error::encryption("DEK base64: " + why);
  KV_ASSIGN_OR_RETURN(SecretKey dek, unwrap_dek(master_key, *wrapped));
  return EncryptionProvider::from_dek(dek.view());
}

bool is_sealed_oplog_payload(std::string_view payload) {
  // substr clamps to the payload's length, so a shorter text such as ENCv1 compares unequal
  // instead of reading past the end.
  return payload.substr(0, kOplogEnvelopePrefix.size()) == kOplogEnvelopePrefix;
}

Result<std::string> encode_oplog_payload(const EncryptionProvider* provider,
                                         std::string_view json) {
  if (provider == nullptr) return std::string(json);
  KV_ASSIGN_OR_RETURN(std::string sealed, provider->encrypt_string(json));
  return std::string(kOplogEnvelopePrefix) + sealed;
}

Result<std::string> decode_oplog_payload(const EncryptionProvider* provider,
                                         std::string_view payload) {
  // Tested before the provider, so plain rows decode whether or not a key is present.
  if (!is_sealed_oplog_payload(payload)) return std::string(payload);
  if (provider == nullptr) return Error::encryption(kOplogNoKeyReason);
  return provider->decrypt_string(payload.substr(kOplogEnvelopePrefix.size()));
}

}  // namespace korvane
