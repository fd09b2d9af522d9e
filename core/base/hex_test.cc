/*
 * Checks the hex conversions in both directions and the FNV-1a hash against fixed values.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include "base/fnv.h"

namespace korvane {
namespace {

TEST(HexTest, LowerCaseOutAndEitherCaseIn) {
  const Bytes bytes = {0x0A, 0xFF};
  EXPECT_EQ(hex_lower(bytes), "0aff");
  EXPECT_EQ(hex_decode("0aFf"), bytes);
  EXPECT_EQ(hex_decode(""), Bytes{});
  EXPECT_EQ(hex_lower(Bytes{}), "");
}

TEST(HexTest, MalformedTextGivesNothing) {
  // The three-character texts fail on odd length; the even ones reach the digit check, where
  // "0x0a" stops at the x.
  for (auto s : {"0af", "zz", "0g", " 0a", "0a ", "+1", "0x0a"}) {
    EXPECT_FALSE(hex_decode(s).has_value()) << s;
  }
}

TEST(Fnv1a64Test, PublishedVectors) {
  static_assert(fnv1a64("") == 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
  // Hashing in pieces must equal hashing the whole.
  EXPECT_EQ(fnv1a64_update(fnv1a64("foo"), "bar"), fnv1a64("foobar"));
}

}  // namespace
}  // namespace korvane
