/*
 * Checks both hashes against known answers, first in one call and then fed in pieces, since
 * splitting the input must not change the digest. The integer feeds and the end state of the
 * SHA-256 hasher are covered too.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

#include "base/hex.h"

namespace korvane {
namespace {

// The published BLAKE3 vectors hash the bytes i % 251 for i in [0, len);
// expected values are the unkeyed 32-byte outputs (checked with b3sum).
Bytes vector_input(std::size_t len) {
  Bytes b(len);
  for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

struct Blake3Case {
  std::size_t len;
  const char* hex;
};

// BLAKE3 works in 1024-byte chunks, so 1023, 1024 and 1025 straddle the first chunk border, and
// 31744 is exactly 31 chunks.
constexpr Blake3Case kBlake3Cases[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
};

TEST(Blake3Test, PublishedVectors) {
  for (const auto& c : kBlake3Cases) {
    EXPECT_EQ(hex_lower(blake3_256(vector_input(c.len))), c.hex) << "len " << c.len;
  }
}

TEST(Blake3Test, IncrementalFeedingInOddPiecesEqualsOneShot) {
  for (const auto& c : kBlake3Cases) {
    Bytes in = vector_input(c.len);
    Blake3Hasher h;
    std::size_t pos = 0, step = 1;
    while (pos < in.size()) {
      std::size_t n = std::min(step, in.size() - pos);
      h.update(ByteView(in).subspan(pos, n));
      pos += n;
      // Pieces of 1, 4, 13, 40, 121 bytes and so on drift across block and chunk borders; the last
      // is cut to what remains. For length 0 the loop never runs, and the hasher must give the
      // empty digest.
      step = step * 3 + 1;
    }
    EXPECT_EQ(hex_lower(h.finalize()), c.hex) << "len " << c.len;
  }
}

TEST(Blake3Test, IntegerFeedsAreLittleEndian) {
  Blake3Hasher a;
  a.update_u32_le(1).update_u64_le(0x0102030405060708ULL);
  // Four bytes of the 32-bit 1, then eight of the 64-bit value, lowest byte first.
  const std::uint8_t expected[] = {1, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(a.finalize(), blake3_256(ByteView(expected, sizeof expected)));
}

TEST(Sha256Test, KnownAnswers) {
  struct {
    std::string_view in;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    auto d = sha256(c.in);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(hex_lower(*d), c.hex) << c.in;
  }
  Sha256Hasher h;
  h.update("ab").update("c");
  EXPECT_EQ(hex_lower(*h.finish()), cases[1].hex);
  // The first finish ended the hash, so a second one gives nothing rather than a wrong digest.
  EXPECT_FALSE(h.finish().has_value());
}

}  // namespace
}  // namespace korvane
