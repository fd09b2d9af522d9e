/*
 * Builds the quoted form byte by byte, so multibyte UTF-8 passes through unchanged.
 */
#include "base/debug_quoted.h"

#include <cstdio>

namespace korvane {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the c < 0x20 test as
    // control characters without this cast.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace korvane
