/*
 * Covers the raw float layout and the compressed form built on it. Good vectors must survive a
 * round trip bit for bit, and damaged values must come back as errors of the database kind.
 */
#include "base/compression.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "base/vector_bytes.h"

namespace korvane {
namespace {

std::vector<float> sample_vector(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i)) * 0.1f;
  return v;
}

TEST(VectorBytesTest, LittleEndianFloatsWithoutHeader) {
  const std::vector<float> v = {1.0f, -2.0f};
  // 1.0f is 0x3F800000 and -2.0f is 0xC0000000, each stored with its lowest byte first.
  const Bytes expected = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0};
  EXPECT_EQ(serialize_f32(v), expected);
  EXPECT_EQ(deserialize_f32(expected), v);
}

TEST(VectorBytesTest, TrailingPartialGroupIsIgnored) {
  Bytes nine = serialize_f32(std::vector<float>{1.5f, 2.5f});
  nine.push_back(0x7F);
  EXPECT_EQ(deserialize_f32(nine), (std::vector<float>{1.5f, 2.5f}));
  EXPECT_TRUE(deserialize_f32(Bytes{1, 2, 3}).empty());
  EXPECT_TRUE(deserialize_f32(Bytes{}).empty());
}

TEST(CompressionTest, RoundTripIsExactAndStartsWithTheMagic) {
  // Zero floats still make a frame with the magic, and 100000 floats are 400000 bytes, enough to
  // need more than one output chunk in the decoder.
  for (std::size_t n : {0u, 1u, 64u, 384u, 100000u}) {
    auto v = sample_vector(n);
    auto packed = compress_embedding(v);
    ASSERT_TRUE(packed.ok());
    EXPECT_TRUE(has_zstd_magic(*packed));
    auto back = decompress_embedding(*packed);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Comparing serialized bytes tests the exact bits, which float equality would not: it treats
    // 0.0 and -0.0 as equal.
    EXPECT_EQ(serialize_f32(*back), serialize_f32(v)) << n;
  }
}

TEST(CompressionTest, DamagedValuesAreErrorsNotCrashes) {
  auto packed = *compress_embedding(sample_vector(384));
  Bytes truncated(packed.begin(), packed.end() - 5);
  Bytes flipped = packed;
  flipped[flipped.size() / 2] ^= 0x40;
  Bytes raw = serialize_f32(sample_vector(8));  // a hot vector, not a frame
  Bytes trailing = packed;
  // The extra byte looks like the start of a further frame that never completes, so even a whole
  // first frame does not make the value valid.
  trailing.push_back(0x00);
  for (const Bytes& bad : {truncated, flipped, raw, Bytes{}, Bytes(kZstdMagic.begin(), kZstdMagic.end()),
                           trailing}) {
    auto r = decompress_embedding(bad);
    if (r.ok()) {
      // A flip inside a literal block can still decode; it must then at
      // least not invent a different length.
      EXPECT_EQ(r->size(), 384u);
      continue;
    }
    EXPECT_EQ(r.error().kind(), ErrorKind::kDatabase);
    EXPECT_NE(r.error().message().find("zstd"), std::string::npos);
  }
  // The loop above tolerates a successful decode of the right length, so the inputs that must fail
  // outright are asserted again here.
  EXPECT_FALSE(decompress_embedding(truncated).ok());
  EXPECT_FALSE(decompress_embedding(raw).ok());
  EXPECT_FALSE(decompress_embedding(trailing).ok());
}

TEST(CompressionTest, MagicCheck) {
  EXPECT_FALSE(has_zstd_magic(Bytes{0x28, 0xB5, 0x2F}));
  EXPECT_TRUE(has_zstd_magic(Bytes{0x28, 0xB5, 0x2F, 0xFD}));
  EXPECT_FALSE(has_zstd_magic(Bytes{0x28, 0xB5, 0x2F, 0xFE, 0x00}));
}

}  // namespace
}  // namespace korvane
