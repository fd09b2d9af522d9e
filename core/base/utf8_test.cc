/*
 * Runs the validator over valid texts and over broken ones whose full reason is known, covering
 * each width and the limits of the second byte.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(Utf8Test, ValidTexts) {
  // F4 8F BF BF is U+10FFFF, the highest code point. The last entry passes its length because a
  // view made from the bare literal would stop at the zero byte.
  const std::string_view valid[] = {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                             "\xF4\x8F\xBF\xBF", std::string_view("a\0b", 3)};
  for (std::string_view s : valid) {
    EXPECT_FALSE(utf8_error(s).has_value()) << s;
  }
}

TEST(Utf8Test, InvalidAndIncompleteSequences) {
  // The index is that of the lead byte, not of the byte that failed: "x\xE2\x82y" breaks at 3 but
  // reports 1.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xE0\x80\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"x\xE2\x82y", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98y", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& [bytes, reason] : cases) {
    auto e = utf8_error(bytes);
    ASSERT_TRUE(e.has_value()) << reason;
    EXPECT_EQ(*e, reason);
  }
}

}  // namespace
}  // namespace korvane
