// Publisher keys and pack signatures: the key operations offered to the host
// (make a key pair, derive a public key, sign and verify bytes), signing a
// pack file in place, and the manifest signature check a mounting store runs.
//
// Keys and signatures travel as hexadecimal text: produced in lower case,
// read in either case, always exactly 32 bytes (keys) or 64 (signatures).
// A secret key is only ever held for the call that uses it: it is wiped when
// the call ends and is never written to a file, a table or a log.
//
// Thread safety: no engine state; every function works on its arguments and
// on connections of its own, and is safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "engine/pack/manifest.h"

namespace korvane::pack {

// (secret key hex, public key hex), from the secure random source. Fails
// only when the random source cannot be seeded (an encryption error).
Result<std::pair<std::string, std::string>> generate_pack_keypair();

// The public key of a secret key. InvalidInput "secret key must be 64 hex
// chars (32 bytes)" for malformed text.
Result<std::string> pubkey_of(std::string_view secret_key_hex);

// The signature of `data` (deterministic). Same refusal as `pubkey_of`.
Result<std::string> sign_bytes(std::string_view secret_key_hex, ByteView data);

// Checks the key text, the signature text and that the key is a curve point
// of more than small order (InvalidInput for each, in that order); then
// whether the signature holds.
Result<bool> verify_bytes(std::string_view pubkey_hex, ByteView data,
                          std::string_view signature_hex);

// Signs the manifest of the pack at `path` and writes it back (one meta
// statement, nothing else touched); returns the public key hex. The key is
// checked before anything is opened. The pack is opened as guardedly as for
// reading; one with a trigger on its meta table, or whose manifest does not
// read back as the one signed, is refused (PackManifestMalformed) and left
// unchanged.
Result<std::string> sign_pack(const std::string& path, std::string_view secret_key_hex);

// Absent for an unsigned manifest; the stored publisher key (case kept) when
// the signature holds over the signing payload; PackSignatureInvalid naming
// `label` otherwise.
Result<std::optional<std::string>> verify_pack_signature(const PackManifest& manifest,
                                                         std::string_view label);

}  // namespace korvane::pack
