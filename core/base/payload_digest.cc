/*
 * Feeds a write's fields into one BLAKE3 hasher in a fixed order and returns the finished digest.
 * payload_digest drives small helpers that put a length or a tag byte before the data, so
 * neighbouring fields cannot run together; metadata goes through a recursive walk shared by both
 * JSON types. The hasher is the only state passed along, so the order of the calls is itself the
 * format: moving, adding or dropping one changes the result.
 */
#include "base/payload_digest.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "base/vector_bytes.h"

namespace korvane {
namespace {

constexpr std::string_view kDomainTag = "korvanedb.payload.v";
// Enters every payload digest, so a new value stops all digests stored under the old one from
// matching.
constexpr std::uint32_t kPayloadVersion = 1;

constexpr std::uint8_t kDoubleTag = 0x0A;
constexpr std::uint8_t kNanTag = 0x0B;
constexpr std::uint8_t kAbsent = 0x00;
constexpr std::uint8_t kPresent = 0x01;
constexpr std::uint8_t kCreatedAtTag = 0x1E;

// The JSON tags differ from one another, so values of different types never frame alike: the
// number 1 starts with 0x16, the string "1" with 0x1A.
constexpr std::uint8_t kJsonNull = 0x14;
constexpr std::uint8_t kJsonBool = 0x15;
constexpr std::uint8_t kJsonInt = 0x16;
constexpr std::uint8_t kJsonUint = 0x17;
constexpr std::uint8_t kJsonFloat = 0x18;
constexpr std::uint8_t kJsonString = 0x1A;
constexpr std::uint8_t kJsonArray = 0x1B;
constexpr std::uint8_t kJsonObject = 0x1C;

// The length counts bytes, not characters. It keeps "ab" + "c" (2 ab 1 c) apart from "a" + "bc" (1
// a 2 bc).
void feed_text(Blake3Hasher& h, std::string_view s) {
  h.update_u64_le(s.size());
  h.update(s);
}

// NaN has many bit patterns, so it is reduced to a tag with no bits after it.
void feed_double(Blake3Hasher& h, double v) {
  if (std::isnan(v)) {
    h.update_byte(kNanTag);
    return;
  }
  // The comparison holds for both zeros, and the assignment drops the sign bit, which would
  // otherwise be hashed as 0x8000000000000000.
  if (v == 0.0) v = 0.0;  // -0.0 and 0.0 are one value here
  h.update_byte(kDoubleTag);
  h.update_u64_le(std::bit_cast<std::uint64_t>(v));
}

// Absent and empty stay distinct: absent is the one byte 0x00, empty is 0x01 followed by eight
// zero length bytes.
void feed_opt_text(Blake3Hasher& h, const std::optional<std::string_view>& s) {
  if (!s) {
    h.update_byte(kAbsent);
    return;
  }
  h.update_byte(kPresent);
  feed_text(h, *s);
}

template <typename Json>
void feed_json_impl(Blake3Hasher& h, const Json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      h.update_byte(kJsonNull);
      return;
    case T::boolean:
      h.update_byte(kJsonBool);
      h.update_byte(v.template get<bool>() ? 1 : 0);
      return;
    case T::number_integer:
      h.update_byte(kJsonInt);
      // The cast keeps the two's complement bits, so -3 is hashed as 0xFFFFFFFFFFFFFFFD.
      h.update_u64_le(static_cast<std::uint64_t>(v.template get<std::int64_t>()));
      return;
    case T::number_unsigned: {
      // The parser keeps every non-negative integer as unsigned; those that
      // fit a signed 64-bit integer are plain integers.
      auto u = v.template get<std::uint64_t>();
      h.update_byte(u <= static_cast<std::uint64_t>(INT64_MAX) ? kJsonInt : kJsonUint);
      h.update_u64_le(u);
      return;
    }
    case T::number_float:
      h.update_byte(kJsonFloat);
      feed_double(h, v.template get<double>());
      return;
    case T::string:
      h.update_byte(kJsonString);
      feed_text(h, v.template get_ref<const std::string&>());
      return;
    case T::array:
      h.update_byte(kJsonArray);
      h.update_u64_le(v.size());
      for (const auto& e : v) feed_json_impl(h, e);
      return;
    case T::object: {
      h.update_byte(kJsonObject);
      h.update_u64_le(v.size());
      // Only the key list is copied, to sort it; std::string compares
      // bytewise (as unsigned chars).
      std::vector<typename Json::const_iterator> members;
      members.reserve(v.size());
      for (auto it = v.cbegin(); it != v.cend(); ++it) members.push_back(it);
      // ordered_json iterates in insertion order; sorting gives it the same stream as a json
      // object with the same members.
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.key() < b.key(); });
      for (const auto& it : members) {
        feed_text(h, it.key());
        feed_json_impl(h, it.value());
      }
      return;
    }
    case T::binary:
      // JSON text never produces binary values; treat one as its byte array.
      h.update_byte(kJsonArray);
      h.update_u64_le(v.get_binary().size());
      for (std::uint8_t b : v.get_binary()) {
        h.update_byte(kJsonInt);
        h.update_u64_le(b);
      }
      return;
  }
}

}  // namespace

void feed_json(Blake3Hasher& hasher, const nlohmann::json& value) {
  feed_json_impl(hasher, value);
}

void feed_json(Blake3Hasher& hasher, const nlohmann::ordered_json& value) {
  feed_json_impl(hasher, value);
}

Digest32 payload_digest(const PayloadDigestInput& in) {
  Blake3Hasher h;
  h.update(kDomainTag);
  h.update_u32_le(kPayloadVersion);
  h.update_byte(static_cast<std::uint8_t>(in.kind));
  feed_text(h, in.namespace_);
  feed_text(h, in.text);
  feed_text(h, in.memory_type);
  feed_double(h, in.importance);
  feed_double(h, in.valence);
  feed_double(h, in.half_life);
  feed_double(h, in.certainty);
  feed_text(h, in.domain);
  feed_text(h, in.source);
  feed_opt_text(h, in.emotional_state);
  if (in.metadata) {
    feed_json(h, *in.metadata);
  } else {
    h.update_byte(kJsonNull);
  }
  if (in.embedding) {
    h.update_byte(kPresent);
    h.update_u64_le(in.embedding->size() * kF32Bytes);
    if constexpr (std::endian::native == std::endian::little) {
      // The floats are hashed in place, without a copy. Their raw bits count, so unlike the double
      // fields, -0.0f and 0.0f in a vector give different digests.
      h.update(ByteView(reinterpret_cast<const std::uint8_t*>(in.embedding->data()),
                        in.embedding->size() * kF32Bytes));
    } else {
      h.update(serialize_f32(*in.embedding));
    }
  } else {
    h.update_byte(kAbsent);
  }
  // An absent time leaves no marker, which is unambiguous only because this is the last field;
  // anything fed after it would need one here.
  if (in.created_at) {
    h.update_byte(kCreatedAtTag);
    feed_double(h, *in.created_at);
  }
  return h.finalize();
}

}  // namespace korvane
