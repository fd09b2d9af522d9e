/*
 * Checks the codec in three ways: known pairs in both directions, round trips over binary data,
 * and refused texts with their exact reasons.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(Base64Test, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
    auto back = base64_decode(encoded);
    ASSERT_TRUE(back.has_value()) << encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
}

TEST(Base64Test, AllByteValuesRoundTrip) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // The lengths 0, 37, 74 and so on up to 222 leave remainders 0, 1 and 2 modulo 3 in turn, so
  // each tail shape of the encoder is reached.
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    ByteView part(all.data(), len);
    auto back = base64_decode(base64_encode(part));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, Bytes(part.begin(), part.end()));
  }
  // The bytes 250 to 255 produce both '+' and '/', the two symbols that are neither letters nor
  // digits.
  EXPECT_EQ(base64_encode(ByteView(all).subspan(250)), "+vv8/f7/");
}

// The expected reasons also fix the order of the checks: "Zm9v\n" has five characters, so its
// length is reported and not the newline.
TEST(Base64Test, NonCanonicalTextsAreRefusedWithReasons) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zg", "Invalid input length."},          // fill missing
      {"Zm9", "Invalid input length."},
      {"Zg===", "Invalid input length."},
      {"Z===", "Invalid padding"},              // one symbol cannot make a byte
      {"====", "Invalid padding"},
      {"Zg==Zm8=", "Invalid padding"},          // fill in the middle
      {"Zm$v", "Invalid symbol 36, offset 2."},
      {"Zm9v\n", "Invalid input length."},
      {"Zm9 ", "Invalid symbol 32, offset 3."},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // unused bits set
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm-_", "Invalid symbol 45, offset 2."},  // URL-safe alphabet
  };
  for (const auto& [text, reason] : cases) {
    // A fresh string per case keeps a reason left by an earlier case from satisfying the
    // comparison.
    std::string error;
    EXPECT_FALSE(base64_decode(text, &error).has_value()) << text;
    EXPECT_EQ(error, reason) << text;
  }
}

}  // namespace
}  // namespace korvane
