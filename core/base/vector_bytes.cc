/*
 * Converts between float vectors and their stored bytes, by plain copy on little-endian hosts and
 * byte by byte elsewhere, so both kinds of host agree on the form.
 */
#include "base/vector_bytes.h"

#include <bit>
#include <cstring>

namespace korvane {

Bytes serialize_f32(std::span<const float> values) {
  Bytes out(values.size() * kF32Bytes);
  if constexpr (std::endian::native == std::endian::little) {
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  } else {
    for (std::size_t i = 0; i < values.size(); ++i) {
      auto bits = std::bit_cast<std::uint32_t>(values[i]);
      for (std::size_t b = 0; b < kF32Bytes; ++b) {
        // Lowest byte first: 1.0f has the bits 0x3F800000 and becomes 00 00 80 3F.
        out[i * kF32Bytes + b] = static_cast<std::uint8_t>(bits >> (8 * b));
      }
    }
  }
  return out;
}

std::vector<float> deserialize_f32(ByteView bytes) {
  std::vector<float> out(bytes.size() / kF32Bytes);
  if constexpr (std::endian::native == std::endian::little) {
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * kF32Bytes);
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::uint32_t bits = 0;
      for (std::size_t b = 0; b < kF32Bytes; ++b) {
        bits |= static_cast<std::uint32_t>(bytes[i * kF32Bytes + b]) << (8 * b);
      }
      out[i] = std::bit_cast<float>(bits);
    }
  }
  return out;
}

}  // namespace korvane
