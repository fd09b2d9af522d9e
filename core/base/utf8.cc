/*
 * Walks the bytes once from the front and reports the first fault, giving the index of the
 * character's lead byte. The lead byte sets the width and the range of the second byte; later
 * bytes need only be continuation bytes.
 */
#include "base/utf8.h"

#include <cstdint>

namespace korvane {
namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

std::string invalid(std::size_t len, std::size_t index) {
  return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " +
         std::to_string(index);
}

std::string incomplete(std::size_t index) {
  return "incomplete utf-8 byte sequence from index " + std::to_string(index);
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t width;
    // Allowed range of the second byte, which rules out overlong forms,
    // surrogates and code points past U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      // Reached by a stray continuation byte, by C0 and C1, and by F5 and above.
      return invalid(1, i);
    }
    if (i + 1 >= n) return incomplete(i);
    if (p[i + 1] < lo || p[i + 1] > hi) return invalid(1, i);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete(i);
      // `k` bytes were good so far: in E2 82 79 the third byte fails at k = 2, so the reason says
      // 2 bytes.
      if (!is_continuation(p[i + k])) return invalid(k, i);
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace korvane
