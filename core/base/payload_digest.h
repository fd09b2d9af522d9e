// The digest of a write's payload, stored with an idempotency claim: a retry
// under the same key is the same write exactly when its digest matches.
//
// The digest is BLAKE3 over a framed byte stream of the write's fields,
// stored in the file and compared across opens and releases, so the framing
// below is part of the store format:
//   - text: u64 little-endian byte length, then the UTF-8 bytes;
//   - double: 0x0A then the 8 little-endian IEEE-754 bytes (-0.0 written as
//     0.0), or the single byte 0x0B for any NaN;
//   - optional text: 0x00 when absent, 0x01 then the text when present.
// Stream: "korvanedb.payload.v", u32 LE version 1, the kind byte, namespace,
// text, memory type (texts), importance, valence, half_life, certainty
// (doubles), domain, source (texts), emotional_state (optional text), the
// metadata (`feed_json`), the embedding (0x00, or 0x01 + u64 LE byte length +
// vector bytes) and created_at (0x1E + double when present, nothing when
// absent).
//
// `feed_json` writes a JSON value in a canonical form without building any
// text: null 0x14; bool 0x15 + 0x00/0x01; an integer that fits i64 0x16 + 8
// LE bytes; an unsigned integer of 2^63 or more 0x17 + 8 LE bytes; any other
// number 0x18 + double; string 0x1A + text; array 0x1B + u64 LE count +
// elements; object 0x1C + u64 LE count + members in ascending bytewise key
// order, each key as text then its value. So 1 and 1.0 differ, and member
// order never matters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/digest.h"

namespace korvane {

enum class PayloadKind : std::uint8_t {
  kCallerVector = 1,  // the caller supplied the vector
  kEngineEmbeds = 2,  // the engine embeds the text
};

// Views of the write's fields; they must outlive the `payload_digest` call.
struct PayloadDigestInput {
  PayloadKind kind = PayloadKind::kCallerVector;
  std::string_view namespace_;
  std::string_view text;
  std::string_view memory_type;
  double importance = 0.0;
  double valence = 0.0;
  double half_life = 0.0;
  double certainty = 0.0;
  std::string_view domain;
  std::string_view source;
  std::optional<std::string_view> emotional_state;
  const nlohmann::json* metadata = nullptr;  // null feeds as JSON null
  std::optional<std::span<const float>> embedding;
  std::optional<double> created_at;
};

Digest32 payload_digest(const PayloadDigestInput& input);

void feed_json(Blake3Hasher& hasher, const nlohmann::json& value);
void feed_json(Blake3Hasher& hasher, const nlohmann::ordered_json& value);

}  // namespace korvane
