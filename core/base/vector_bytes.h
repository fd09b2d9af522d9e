// The byte form of every stored vector (memories, chunks, operation-log
// embeddings) before any compression or sealing: IEEE-754 32-bit floats,
// little-endian, 4 bytes per value, in order, with no header. The form is
// stored in the file and exchanged with peers.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace korvane {

inline constexpr std::size_t kF32Bytes = 4;

Bytes serialize_f32(std::span<const float> values);

// Reads consecutive 4-byte groups; 1 to 3 trailing bytes are ignored.
std::vector<float> deserialize_f32(ByteView bytes);

}  // namespace korvane
