// The compressed form of a cold-tier vector: its vector bytes (see
// vector_bytes.h) as zstd frames at level 3. A stored value that does not
// decode is reported as an error and never ends the process; the stored
// value is left as it is.
//
// Where a vector's tier is unknown, a reader tells the compressed form from
// raw floats by the zstd frame magic at its start. Hot vectors are raw even
// when their first bytes happen to equal the magic, so readers that know the
// row's tier decide by the tier, not by the magic.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace korvane {

// The first four bytes of every zstd frame (0xFD2FB528 little-endian).
inline constexpr std::array<std::uint8_t, 4> kZstdMagic = {0x28, 0xB5, 0x2F, 0xFD};
inline constexpr int kEmbeddingZstdLevel = 3;

bool has_zstd_magic(ByteView bytes);

Result<Bytes> compress_embedding(std::span<const float> values);

// Decodes every frame of `bytes`; a damaged or truncated value is
// `Database` ("... zstd: <reason>").
Result<std::vector<float>> decompress_embedding(ByteView bytes);

}  // namespace korvane
