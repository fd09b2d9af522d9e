#include "base/text_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace korvane {
namespace {

// A single character's full lowercase mapping is at most three UTF-16 units
// (SpecialCasing), so a small buffer always suffices.
constexpr int kMaxMappedUnits = 8;

// Appends the lowercase mapping of the single code point `c`, in UTF-8.
void append_lowered_char(std::string& out, UChar32 c) {
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, c);
  UChar dst[kMaxMappedUnits];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dst, kMaxMappedUnits, src, src_len, "", &status);
  if (U_FAILURE(status)) {
    // Not reachable with a valid code point; keep the character unchanged.
    char buf[U8_MAX_LENGTH];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, c);
    out.append(buf, static_cast<std::size_t>(len));
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 mapped;
    U16_NEXT(dst, i, n, mapped);
    char buf[U8_MAX_LENGTH];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, mapped);
    out.append(buf, static_cast<std::size_t>(len));
  }
}

}  // namespace

std::string lowercase_per_char(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const uint8_t b = s[i];
    if (b < 0x80) {  // ASCII fast path
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A'))
                                         : static_cast<char>(b));
      ++i;
      continue;
    }
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out.append(text.data() + start, static_cast<std::size_t>(i - start));
      continue;
    }
    append_lowered_char(out, c);
  }
  return out;
}

std::string lowercase_full(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace korvane
