// Byte strings as the engine passes them around: owned `Bytes` for results,
// `ByteView` for arguments (a view of any contiguous byte range, such as a
// BLOB column or a `Bytes`). Same types as the SQLite layer's blob accessors.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace korvane {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, without copying.
inline ByteView as_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace korvane
