/*
 * Checks the exact escaped output, and that bytes above 0x7f are left alone.
 */
#include "base/debug_quoted.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quoted(""), "\"\"");
  EXPECT_EQ(debug_quoted("plain text"), "\"plain text\"");
  EXPECT_EQ(debug_quoted("a\"b\\\n"), "\"a\\\"b\\\\\\n\"");
  EXPECT_EQ(debug_quoted("\r\t"), "\"\\r\\t\"");
  // The explicit length of 3 keeps the NUL and y; a plain literal would end at the NUL.
  EXPECT_EQ(debug_quoted(std::string_view("x\0y", 3)), "\"x\\0y\"");
  EXPECT_EQ(debug_quoted("\x1b\x7f"), "\"\\u{1b}\\u{7f}\"");
}

TEST(DebugQuoted, KeepsMultibyteCharactersAsTheyAre) {
  EXPECT_EQ(debug_quoted("caf\xc3\xa9 \xe2\x80\x94"), "\"caf\xc3\xa9 \xe2\x80\x94\"");
}

}  // namespace
}  // namespace korvane
