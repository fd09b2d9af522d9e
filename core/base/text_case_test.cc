/*
 * Pins down where the two lowercasing forms agree and where they part, on non-ASCII,
 * context-dependent, growing and malformed input.
 */
#include "base/text_case.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(TextCaseTest, LowercasesBeyondAscii) {
  EXPECT_EQ(lowercase_per_char("MÜNSTER"), "münster");
  EXPECT_EQ(lowercase_full("MÜNSTER"), "münster");
  EXPECT_EQ(lowercase_per_char("Alice's O'Brien 42"), "alice's o'brien 42");
  EXPECT_EQ(lowercase_per_char(""), "");
}

TEST(TextCaseTest, PerCharIgnoresContextWhileFullAppliesFinalSigma) {
  EXPECT_EQ(lowercase_per_char("ΟΔΟΣ"), "οδοσ");
  EXPECT_EQ(lowercase_full("ΟΔΟΣ"), "οδος");
}

TEST(TextCaseTest, OneCharacterMayLowerToTwo) {
  EXPECT_EQ(lowercase_per_char("İ"), "i\u0307");
}

TEST(TextCaseTest, InvalidUtf8BytesPassThroughPerChar) {
  // The literals are split because B is a hex digit and would otherwise join the \xff escape.
  EXPECT_EQ(lowercase_per_char("A\xff" "B"), "a\xff" "b");
}

}  // namespace
}  // namespace korvane
