/*
 * Checks the digest against byte streams written out by hand, so a change in framing, tags or
 * field order fails here. Stream assembles the expected bytes, Fixture supplies one fully filled
 * input, and the tests alter single fields of it to see which changes alter the digest and which
 * do not. A failure in the hand-built comparison means that stored digests would no longer match
 * either.
 */
#include "base/payload_digest.h"

#include <bit>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace korvane {
namespace {

// Builds the framed stream by hand, independently of the implementation.
class Stream {
 public:
  Stream& byte(std::uint8_t b) {
    bytes_.push_back(b);
    return *this;
  }
  // The lowest byte goes first: u64(4) appends 04 and then seven zero bytes.
  Stream& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Stream& raw(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Stream& text(std::string_view s) { return u64(s.size()).raw(s); }
  // Writes the bits as given, without folding -0.0 or NaN, so expected streams must spell out
  // dbl(0.0) or byte(0x0B) themselves.
  Stream& dbl(double v) { return byte(0x0A).u64(std::bit_cast<std::uint64_t>(v)); }
  Digest32 digest() const { return blake3_256(bytes_); }
  std::size_t size() const { return bytes_.size(); }

 private:
  Bytes bytes_;
};

// input() returns views into metadata and embedding, so the Fixture must outlive each input taken
// from it.
struct Fixture {
  nlohmann::json metadata = nlohmann::json::parse(R"({"b":[1,2.5,null,true,"x"],"a":{}})");
  std::vector<float> embedding = {1.0f};
  PayloadDigestInput input() const {
    PayloadDigestInput in;
    in.kind = PayloadKind::kCallerVector;
    in.namespace_ = "default";
    in.text = "hello";
    in.memory_type = "episodic";
    in.importance = 0.5;
    // Negative zero on purpose: the expected stream has dbl(0.0) in this place.
    in.valence = -0.0;
    in.half_life = 604800.0;
    in.certainty = 0.8;
    in.domain = "general";
    in.source = "user";
    in.emotional_state = "calm";
    in.metadata = &metadata;
    in.embedding = std::span<const float>(embedding);
    in.created_at = 5.0;
    return in;
  }
};

Stream expected_stream(bool with_created_at) {
  Stream s;
  // After the tag come the version as four little-endian bytes, 1 0 0 0, and then the kind byte
  // 0x01.
  s.raw("korvanedb.payload.v").byte(1).byte(0).byte(0).byte(0).byte(0x01);
  s.text("default").text("hello").text("episodic");
  s.dbl(0.5).dbl(0.0).dbl(604800.0).dbl(0.8);
  s.text("general").text("user");
  s.byte(0x01).text("calm");
  // {"a":{}, "b":[1, 2.5, null, true, "x"]}, keys in byte order.
  s.byte(0x1C).u64(2);
  s.text("a").byte(0x1C).u64(0);
  s.text("b").byte(0x1B).u64(5);
  s.byte(0x16).u64(1);
  s.byte(0x18).dbl(2.5);
  s.byte(0x14);
  s.byte(0x15).byte(0x01);
  s.byte(0x1A).text("x");
  // The embedding is present and 4 bytes long; 1.0f is 0x3F800000, stored lowest byte first.
  s.byte(0x01).u64(4).byte(0x00).byte(0x00).byte(0x80).byte(0x3F);
  if (with_created_at) s.byte(0x1E).dbl(5.0);
  return s;
}

TEST(PayloadDigestTest, MatchesTheHandBuiltStream) {
  Fixture f;
  EXPECT_EQ(payload_digest(f.input()), expected_stream(true).digest());
  auto without = f.input();
  without.created_at.reset();
  EXPECT_EQ(payload_digest(without), expected_stream(false).digest());
  // The 10 bytes are the 0x1E marker, the 0x0A double tag and the 8 bytes of the value.
  EXPECT_EQ(expected_stream(true).size() - expected_stream(false).size(), 10u);
  EXPECT_NE(payload_digest(without), payload_digest(f.input()));
}

TEST(PayloadDigestTest, CanonicalFormIgnoresMemberOrderAndZeroSign) {
  Fixture f;
  nlohmann::json reordered;  // same members, built in another order
  reordered["b"] = f.metadata["b"];
  reordered["a"] = f.metadata["a"];
  // ordered_json keeps "b" before "a", so this pair depends on the sort in feed_json; plain json
  // already holds its keys sorted.
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(R"({"b":1,"a":2})");
  nlohmann::json sorted = nlohmann::json::parse(R"({"a":2,"b":1})");
  Blake3Hasher h1, h2;
  feed_json(h1, ordered);
  feed_json(h2, sorted);
  EXPECT_EQ(h1.finalize(), h2.finalize());

  auto a = f.input();
  auto b = f.input();
  b.metadata = &reordered;
  EXPECT_EQ(payload_digest(a), payload_digest(b));
  a.importance = -0.0;
  b.importance = 0.0;
  EXPECT_EQ(payload_digest(a), payload_digest(b));
}

TEST(PayloadDigestTest, DistinguishesWhatMatters) {
  Fixture f;
  const Digest32 base = payload_digest(f.input());
  // The integer is framed as 0x16 plus 8 bytes, the float as 0x18, 0x0A plus 8 bytes, so equal
  // numeric values still differ.
  auto one = nlohmann::json::parse("1");
  auto one_float = nlohmann::json::parse("1.0");
  auto a = f.input(), b = f.input();
  a.metadata = &one;
  b.metadata = &one_float;
  EXPECT_NE(payload_digest(a), payload_digest(b));

  auto c = f.input();
  c.kind = PayloadKind::kEngineEmbeds;
  c.embedding.reset();
  EXPECT_NE(payload_digest(c), base);
  auto d = f.input();
  d.emotional_state.reset();
  EXPECT_NE(payload_digest(d), base);
  auto e = f.input();
  // An empty state is present: 0x01 and a zero length, against the single 0x00 of the absent one.
  e.emotional_state = "";
  EXPECT_NE(payload_digest(e), payload_digest(d));
  // Field framing keeps text boundaries apart.
  auto g = f.input(), h = f.input();
  // Both pairs join to the same "abc", so only the length prefixes can separate them.
  g.namespace_ = "ab";
  g.text = "c";
  h.namespace_ = "a";
  h.text = "bc";
  EXPECT_NE(payload_digest(g), payload_digest(h));
}

TEST(PayloadDigestTest, NumberForms) {
  auto feed = [](const char* text) {
    Blake3Hasher h;
    feed_json(h, nlohmann::json::parse(text));
    return h.finalize();
  };
  auto stream = [](std::uint8_t tag, std::uint64_t v) {
    return Stream().byte(tag).u64(v).digest();
  };
  EXPECT_EQ(feed("-3"), stream(0x16, static_cast<std::uint64_t>(-3)));
  // This is 2^63 - 1, the last value tagged as a signed integer; the next one up switches to 0x17.
  EXPECT_EQ(feed("9223372036854775807"), stream(0x16, 9223372036854775807ULL));
  EXPECT_EQ(feed("9223372036854775808"), stream(0x17, 9223372036854775808ULL));
  EXPECT_EQ(feed("18446744073709551616"),  // beyond 64 bits: a float
            Stream().byte(0x18).dbl(18446744073709551616.0).digest());
  // The exponent makes the parser produce a float, although the value is a whole number.
  EXPECT_EQ(feed("1e2"), Stream().byte(0x18).dbl(100.0).digest());
  EXPECT_EQ(feed("-0.0"), Stream().byte(0x18).dbl(0.0).digest());
}

TEST(PayloadDigestTest, NanIsASingleByte) {
  Fixture f;
  auto in = f.input();
  in.created_at = std::nan("");
  in.importance = std::nan("");
  Stream s;
  // Rebuild only the differing pieces: importance is the first double.
  s.raw("korvanedb.payload.v").byte(1).byte(0).byte(0).byte(0).byte(0x01);
  s.text("default").text("hello").text("episodic");
  s.byte(0x0B).dbl(0.0).dbl(604800.0).dbl(0.8);
  s.text("general").text("user").byte(0x01).text("calm");
  s.byte(0x1C).u64(2).text("a").byte(0x1C).u64(0).text("b").byte(0x1B).u64(5);
  s.byte(0x16).u64(1).byte(0x18).dbl(2.5).byte(0x14).byte(0x15).byte(0x01).byte(0x1A).text("x");
  s.byte(0x01).u64(4).byte(0x00).byte(0x00).byte(0x80).byte(0x3F);
  // A NaN time is still present, so its marker stays and one byte follows it instead of nine.
  s.byte(0x1E).byte(0x0B);
  EXPECT_EQ(payload_digest(in), s.digest());
}

}  // namespace
}  // namespace korvane
