// Standard Base64 (RFC 4648 alphabet A-Z a-z 0-9 + /, with '=' fill), strict:
// the decoder accepts only the one canonical text of each byte string, so a
// stored sealed text cannot be altered into another text that decodes to the
// same bytes. It refuses characters outside the alphabet, missing or extra
// fill, fill anywhere but the end, and nonzero unused bits in the last symbol.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace korvane {

std::string base64_encode(ByteView bytes);

// The decoded bytes, or nothing with the reason in `error` (when given),
// e.g. "Invalid symbol 36, offset 4." or "Invalid input length.".
std::optional<Bytes> base64_decode(std::string_view text, std::string* error = nullptr);

}  // namespace korvane
