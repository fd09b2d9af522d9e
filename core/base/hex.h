// Hexadecimal text of byte strings: two lowercase digits per byte, no
// separators. Used for digests shown to hosts and for clock stamps carried in
// JSON payloads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace korvane {

std::string hex_lower(ByteView bytes);

// Reads pairs of hexadecimal digits (either case). Odd length or any other
// character gives nothing; the empty text gives no bytes.
std::optional<Bytes> hex_decode(std::string_view text);

}  // namespace korvane
