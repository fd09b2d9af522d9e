/*
 * Turns hex text into fixed-size keys and signatures, runs Ed25519 over them, and signs or checks
 * pack manifests. A secret key given as text is decoded into a SecretGuard before any file is
 * opened, and the guard wipes it on each way out. Signing a pack reads its manifest, signs the
 * payload that manifest.cc builds from it, and writes the manifest back in one transaction.
 * Checking rebuilds that payload from the parsed manifest, so the signature covers the field
 * values and not the JSON text.
 */
#include "engine/pack/keys.h"

#include <algorithm>

#include "base/ed25519.h"
#include "base/hex.h"
#include "base/sqlite.h"
#include "engine/pack/pack_errors.h"
#include "engine/pack/pack_file.h"

namespace korvane::pack {
namespace {

// Callers see these four texts after "invalid input: ", and keys_test.cc compares them word for
// word.
constexpr std::string_view kSecretKeyRefusal = "secret key must be 64 hex chars (32 bytes)";
constexpr std::string_view kSignPackKeyRefusal =
    "secret key must be 64 hex chars (32 bytes); generate one with generate_pack_keypair()";
constexpr std::string_view kPublicKeyRefusal = "public key must be 64 hex chars (32 bytes)";
constexpr std::string_view kSignatureRefusal = "signature must be 128 hex chars (64 bytes)";

// A decoded secret key, wiped when it goes out of scope.
class SecretGuard {
 public:
  // Zeroed from the start, so the wipe in the destructor has defined bytes to work on even when
  // decoding fails.
  ed25519::SecretKey key{};
  SecretGuard() = default;
  SecretGuard(const SecretGuard&) = delete;
  SecretGuard& operator=(const SecretGuard&) = delete;
  ~SecretGuard() { ed25519::wipe(key); }
};

// Exactly N bytes of hexadecimal text (either case), or nothing.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_exact(std::string_view text) {
  // hex_decode gives nothing for text that is not hex; the size test then turns away hex of the
  // wrong length. With N = 32, 66 digits decode to 33 bytes and yield nothing.
  std::optional<Bytes> bytes = hex_decode(text);
  std::optional<std::array<std::uint8_t, N>> out;
  if (bytes && bytes->size() == N) {
    out.emplace();
    std::copy(bytes->begin(), bytes->end(), out->begin());
  }
  if (bytes) ed25519::wipe(*bytes);  // it may have held a secret key
  return out;
}

// Decodes a secret key into `guard`; false for malformed text.
bool decode_secret(std::string_view text, SecretGuard& guard) {
  auto key = decode_exact<ed25519::kSecretKeyLen>(text);
  if (!key) return false;
  // The guard takes a copy, so the decoded array still holds the secret and needs its own wipe.
  guard.key = *key;
  ed25519::wipe(*key);
  return true;
}

Error crypto_failure(std::string_view what) {
  return Error::encryption(std::string("Ed25519 ") + std::string(what) + " failed in OpenSSL");
}

Result<std::string> public_hex(const SecretGuard& secret) {
  auto pk = ed25519::public_key_of(secret.key);
  if (!pk) return crypto_failure("key derivation");
  return hex_lower(*pk);
}

Result<std::string> signature_hex(const SecretGuard& secret, ByteView data) {
  auto sig = ed25519::sign(secret.key, data);
  if (!sig) return crypto_failure("signing");
  return hex_lower(*sig);
}

// Writes `json` as the manifest and reads it back inside the caller's
// transaction; PackManifestMalformed when the file does not then hold
// exactly that one manifest.
Status write_signed_manifest(db::Connection& conn, const std::string& path,
                             const std::string& json) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)"));
  KV_TRY(stmt.bind_text(1, kManifestKey));
  KV_TRY(stmt.bind_text(2, json));
  KV_TRY(stmt.run());
  KV_ASSIGN_OR_RETURN(db::Statement count,
                      conn.prepare("SELECT COUNT(*) FROM meta WHERE key = ?1"));
  KV_TRY(count.bind_text(1, kManifestKey));
  KV_TRY(count.step_row());
  const std::int64_t rows = count.column_int64(0);
  KV_ASSIGN_OR_RETURN(std::optional<std::string> stored, pack_meta(conn, kManifestKey));
  // Both tests are needed. With an old and a new row the read may happen to find the new text, so
  // the count must be one; a single row may still hold other text than was bound, so the value is
  // compared too. An absent value also counts as different.
  if (rows != 1 || stored != json) {
    return Error::pack_manifest_malformed(
        path, "the signed manifest did not read back as written (the meta table holds " +
                  std::to_string(rows) + " manifest rows) — the pack's meta table is not the "
                  "store's");
  }
  return ok_status();
}

}  // namespace

Result<std::pair<std::string, std::string>> generate_pack_keypair() {
  SecretGuard secret;
  auto generated = ed25519::generate_secret();
  if (!generated) return Error::encryption("the secure random source could not be seeded");
  secret.key = *generated;
  ed25519::wipe(*generated);
  KV_ASSIGN_OR_RETURN(std::string pk, public_hex(secret));
  return std::make_pair(hex_lower(secret.key), std::move(pk));
}

Result<std::string> pubkey_of(std::string_view secret_key_hex) {
  SecretGuard secret;
  if (!decode_secret(secret_key_hex, secret)) return Error::invalid_input(kSecretKeyRefusal);
  return public_hex(secret);
}

Result<std::string> sign_bytes(std::string_view secret_key_hex, ByteView data) {
  SecretGuard secret;
  if (!decode_secret(secret_key_hex, secret)) return Error::invalid_input(kSecretKeyRefusal);
  return signature_hex(secret, data);
}

Result<bool> verify_bytes(std::string_view pubkey_hex, ByteView data,
                          std::string_view signature_hex_text) {
  auto pk = decode_exact<ed25519::kPublicKeyLen>(pubkey_hex);
  if (!pk) return Error::invalid_input(kPublicKeyRefusal);
  auto sig = decode_exact<ed25519::kSignatureLen>(signature_hex_text);
  if (!sig) return Error::invalid_input(kSignatureRefusal);
  // Tested apart from verify, so that an unusable key is an error while a signature that merely
  // does not match is a plain false.
  if (auto bad = ed25519::point_error(*pk)) {
    return Error::invalid_input("invalid Ed25519 key: " + *bad);
  }
  return ed25519::verify(*pk, data, *sig);
}

Result<std::string> sign_pack(const std::string& path, std::string_view secret_key_hex) {
  SecretGuard secret;
  if (!decode_secret(secret_key_hex, secret)) return Error::invalid_input(kSignPackKeyRefusal);
  KV_ASSIGN_OR_RETURN(std::string pk, public_hex(secret));
  KV_ASSIGN_OR_RETURN(PackManifest manifest, read_manifest(path));
  // signing_payload reads neither of these two fields, so signing an already signed pack covers
  // the same bytes as before, and the new key and signature replace the old pair.
  manifest.publisher_pubkey = pk;
  manifest.signature.reset();
  const Bytes payload = signing_payload(manifest);
  KV_ASSIGN_OR_RETURN(manifest.signature, signature_hex(secret, payload));

  // The signature is complete before the pack is opened for writing, so a failed read or a failed
  // signing changes nothing.
  KV_ASSIGN_OR_RETURN(db::Connection conn, open_pack_file_for_signing(path));
  KV_ASSIGN_OR_RETURN(std::string json, manifest_to_json(manifest, path));
  // The write is kept only when the manifest every reader finds is the one
  // just signed: a meta table without a key would keep the old row beside
  // the new one, and readers could go on finding the old.
  KV_TRY(conn.exec("BEGIN IMMEDIATE"));
  // KV_TRY would return at once; the status is kept so that ROLLBACK runs first and the caller
  // still gets the error of the write.
  Status written = write_signed_manifest(conn, path, json);
  if (!written.ok()) {
    (void)conn.exec("ROLLBACK");
    return std::move(written).error();
  }
  KV_TRY(conn.exec("COMMIT"));
  return pk;
}

Result<std::optional<std::string>> verify_pack_signature(const PackManifest& manifest,
                                                         std::string_view label) {
  const auto& key_text = manifest.publisher_pubkey;
  const auto& sig_text = manifest.signature;
  if (!key_text && !sig_text) return std::optional<std::string>();
  auto refuse = [&](std::string_view detail) {
    return Error::pack_signature_invalid(label, detail);
  };
  // At least one of the two is present here, so this catches a manifest with just one. Dropping
  // only the signature therefore does not turn a signed manifest into an unsigned one.
  if (!key_text || !sig_text) {
    return refuse("manifest carries a publisher key or signature but not both");
  }
  auto pk = decode_exact<ed25519::kPublicKeyLen>(*key_text);
  if (!pk) return refuse("publisher key is not 32 hex-encoded bytes");
  auto sig = decode_exact<ed25519::kSignatureLen>(*sig_text);
  if (!sig) return refuse("signature is not 64 hex-encoded bytes");
  if (auto bad = ed25519::point_error(*pk)) {
    return refuse("publisher key is not a valid Ed25519 point: " + *bad);
  }
  // Brings the copy to the state sign_pack had when it built the payload: key set, signature
  // cleared.
  PackManifest unsigned_form = manifest;
  unsigned_form.signature.reset();
  if (!ed25519::verify(*pk, signing_payload(unsigned_form), *sig)) {
    return refuse("Ed25519 verification failed over the canonical manifest payload");
  }
  // The key keeps the case it has in the manifest, so a caller must fold it to lower case before
  // comparing it with stored lower-case keys.
  return std::optional<std::string>(*key_text);
}

}  // namespace korvane::pack
