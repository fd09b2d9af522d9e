/*
 * Builds small weight files in memory and checks both what the reader decodes and what it refuses.
 * One test lays three tensors of different dtypes side by side and compares the widened values
 * exactly. The other runs a table of damaged files and matches the error kind and a fragment of
 * the message, so that a refusal for the wrong reason also fails.
 */
#include "embedder/safetensors.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korvane {
namespace {

// Writes the eight length bytes lowest first, then the header and data_bytes zero bytes.
// UINT64_MAX as claimed_len means the true header length, so a test of an absurd length has to
// pass another value, such as UINT64_MAX - 1.
Bytes make_file(const std::string& header, std::size_t data_bytes,
                std::uint64_t claimed_len = UINT64_MAX) {
  const std::uint64_t len = claimed_len == UINT64_MAX ? header.size() : claimed_len;
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  out.insert(out.end(), header.begin(), header.end());
  out.resize(out.size() + data_bytes);
  return out;
}

TEST(SafetensorsTest, ReadsF32F16AndBf16Tensors) {
  // The ranges are adjacent: 2 * 4 bytes, 3 * 2 bytes and 1 * 2 bytes fill the 16 data bytes.
  const std::string header =
      R"({"__metadata__":{"k":"v"},"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
      R"("h":{"dtype":"F16","shape":[3],"data_offsets":[8,14]},)"
      R"("b":{"dtype":"BF16","shape":[1],"data_offsets":[14,16]}})";
  Bytes file = make_file(header, 16);
  // Offsets count from here, after the prefix and the header.
  std::uint8_t* data = file.data() + 8 + header.size();
  const float a[2] = {1.5f, -2.25f};
  std::memcpy(data, a, sizeof a);
  // F16: 1.0 (0x3C00), -0.5 (0xB800), smallest subnormal 2^-24 (0x0001).
  const std::uint8_t h[6] = {0x00, 0x3C, 0x00, 0xB8, 0x01, 0x00};
  std::memcpy(data + 8, h, sizeof h);
  // BF16 of 3.0 is the top half of 0x40400000.
  data[14] = 0x40;
  data[15] = 0x40;

  auto st = SafetensorsFile::parse(file);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // The header has four keys, but the metadata entry is not a tensor.
  EXPECT_EQ(st->tensors().size(), 3u);
  EXPECT_EQ(st->read_f32("a").value(), (std::vector<float>{1.5f, -2.25f}));
  // Exact comparison works because these values are representable in both widths; the last literal
  // rounds to 2^-24.
  EXPECT_EQ(st->read_f32("h").value(), (std::vector<float>{1.0f, -0.5f, 5.9604645e-08f}));
  EXPECT_EQ(st->read_f32("b").value(), (std::vector<float>{3.0f}));
  EXPECT_FALSE(st->read_f32("missing").ok());
}

TEST(SafetensorsTest, RefusesTruncatedAndMalformedFiles) {
  const std::string good = R"({"t":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]}})";
  struct Case {
    const char* what;
    Bytes file;
    const char* fragment;
  };
  Bytes short_prefix = {1, 0, 0};
  Bytes cut = make_file(good, 16);
  // With one byte gone the data area holds 15 bytes, while the tensor's range still ends at 16.
  cut.resize(cut.size() - 1);
  // Each file is meant to pass the checks that come before the one its fragment names. In the
  // overflow case the two dimensions multiply to 2^64, one more than the count can hold.
  const Case cases[] = {
      {"shorter than the length prefix", short_prefix, "shorter than its header length"},
      {"header length beyond the file", make_file(good, 0, 1000), "exceeds the file"},
      {"absurd header length", make_file(good, 16, UINT64_MAX - 1), "exceeds the file"},
      {"malformed JSON", make_file(R"({"t":{"dtype")", 0), "malformed header"},
      {"header not an object", make_file("[1,2]", 0), "not a JSON object"},
      {"data cut short", cut, "outside the data"},
      {"offsets reversed", make_file(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[8,4]}})", 8),
       "outside the data"},
      {"byte count differs from shape",
       make_file(R"({"t":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8),
       "does not match its shape"},
      {"unknown dtype", make_file(R"({"t":{"dtype":"I8","shape":[1],"data_offsets":[0,1]}})", 1),
       "unsupported dtype"},
      {"negative dimension",
       make_file(R"({"t":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 4),
       "malformed shape"},
      {"overflowing shape",
       make_file(R"({"t":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,4]}})", 4),
       "overflows"},
      {"missing offsets", make_file(R"({"t":{"dtype":"F32","shape":[1]}})", 4), "lacks"},
  };
  for (const Case& c : cases) {
    auto st = SafetensorsFile::parse(c.file);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().kind(), ErrorKind::kModelLoading) << c.what;
    EXPECT_NE(st.error().message().find(c.fragment), std::string::npos)
        << c.what << ": " << st.error().message();
  }
  // The undamaged file must parse, which shows that the cases built from the same header fail
  // because of their damage.
  EXPECT_TRUE(SafetensorsFile::parse(make_file(good, 16)).ok());
}

}  // namespace
}  // namespace korvane
