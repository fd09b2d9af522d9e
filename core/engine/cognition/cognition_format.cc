#include "engine/cognition/cognition_format.h"

#include <charconv>

namespace korvane::cognition {

std::string fixed(double v, int decimals) {
  // Formats as printf's "%.*f" does: the exact binary value rounded, halfway
  // cases to even. 512 bytes hold any double with the few decimals the
  // reason templates ask for.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (res.ec != std::errc()) return std::string();
  return std::string(buf, res.ptr);
}

}  // namespace korvane::cognition
