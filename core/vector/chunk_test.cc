/*
 * Checks how long texts are cut into windows, how chunk keys are written and read back, and how
 * hits on chunks fold into memories. The window cases run as one parameterized test fed from a
 * table. The search cases drive `windowed_search` through a fake cold index that records the fetch
 * sizes, so they pin down when the search widens and when it stops as well as the hits it returns.
 */
#include "vector/chunk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::chunk {
namespace {

struct RangeCase {
  // Becomes the test's name suffix through the generator below, so it must be unique in the table
  // and made of letters and digits, as GoogleTest requires.
  const char* name;
  std::string text;
  std::size_t window;
  std::vector<ChunkRange> expected;
};

std::string numbered(const char* prefix, int i) {
  std::string s(prefix);
  s += std::to_string(i);
  return s;
}

// One single-byte character before the two-byte ones puts every later character boundary at an odd
// offset (1, 3, 5, ...), so an even cut lands inside a character. A count of 100 gives 201 bytes.
std::string a_then_e_acute(std::size_t count) {
  std::string s = "a";
  for (std::size_t i = 0; i < count; ++i) s += "\xC3\xA9";  // é
  return s;
}

// Builds full-length windows only, so it suits cases where the text goes on past the last one.
std::vector<ChunkRange> strided(std::size_t first, std::size_t stride, std::size_t window,
                                std::size_t count) {
  std::vector<ChunkRange> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({first + i * stride, first + i * stride + window});
  return out;
}

class ChunkRangesTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ChunkRangesTest, WindowsAfterTheFirst) {
  EXPECT_EQ(GetParam().expected, chunk_ranges(GetParam().text, GetParam().window));
}

// A window of 400 has a stride of 400 - 80 = 320, hence the starts 320, 640 and 960. In the capped
// case the sixteenth window is 1280 to 1380 and the rest of the 5000 bytes stays uncovered. In the
// snapping case the stride is 40, but offset 40 is inside a character, so the window starts at 39.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkRangesTest,
    ::testing::Values(
        RangeCase{"TwoWindows", std::string(1000, 'x'), 400, {{320, 720}, {640, 1000}}},
        RangeCase{"ThreeWindows", std::string(1200, 'x'), 400, {{320, 720}, {640, 1040}, {960, 1200}}},
        RangeCase{"CappedAtSixteen", std::string(5000, 'x'), 100, strided(80, 80, 100, 16)},
        RangeCase{"WindowEqualsText", std::string(400, 'x'), 400, {}},
        RangeCase{"WindowLongerThanText", std::string(10, 'x'), 400, {}},
        RangeCase{"ZeroWindow", std::string(10, 'x'), 0, {}},
        RangeCase{"ElevenBytesWindowTen", std::string(11, 'x'), 10, {{8, 11}}},
        RangeCase{"ThreeBytesWindowTwo", std::string(3, 'x'), 2, {{1, 3}}},
        RangeCase{"FourBytesWindowTwo", std::string(4, 'x'), 2, {}},
        RangeCase{"SnapsToCharacterBoundaries", a_then_e_acute(100), 50,
                  {{39, 89}, {79, 129}, {119, 169}, {159, 201}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkKeyTest, KeysRoundTripAndMalformedSuffixesNameTheirOwnMemory) {
  EXPECT_EQ("0190f3a2-rid#c3", chunk_key("0190f3a2-rid", 3));
  EXPECT_EQ("r#c4294967295", chunk_key("r", 4294967295u));

  struct Case {
    std::string key;
    std::string rid;
    std::uint32_t chunk;
  };
  // The limits are tried from both sides: 4294967295 is the largest 32-bit value, one more has ten
  // digits but does not fit, and 99999999999 has too many digits. In "a#cb#c4" only the last
  // marker separates the chunk number, so a rid may itself contain "#c".
  for (const Case& c : std::vector<Case>{{"r1#c2", "r1", 2},
                                         {"r1", "r1", 0},
                                         {"r1#c", "r1#c", 0},
                                         {"r1#cx", "r1#cx", 0},
                                         {"r1#c2x", "r1#c2x", 0},
                                         {"r1#c99999999999", "r1#c99999999999", 0},
                                         {"r1#c4294967295", "r1", 4294967295u},
                                         {"r1#c4294967296", "r1#c4294967296", 0},
                                         {"a#cb#c4", "a#cb", 4}}) {
    ChunkKeyParts parts = parse_chunk_key(c.key);
    EXPECT_EQ(c.rid, parts.rid) << c.key;
    EXPECT_EQ(c.chunk, parts.chunk) << c.key;
  }
}

TEST(CollapseTest, EachMemoryKeepsItsNearestHit) {
  std::vector<Hit> hits{{"r1#c2", 0.1}, {"r2", 0.2}, {"r1", 0.3}, {"r2#c7", 0.4}, {"r3#c1", 0.5}};
  EXPECT_EQ((std::vector<IndexedHit>{{"r1", 0.1, 2}, {"r2", 0.2, 0}, {"r3", 0.5, 1}}),
            collapse_to_parents_indexed(hits));
  EXPECT_EQ((std::vector<Hit>{{"r1", 0.1}, {"r2", 0.2}, {"r3", 0.5}}), collapse_to_parents(hits));
}

// A stand-in cold index: its sorted hits, and the fetch sizes it was asked for.
struct FakeCold {
  std::vector<Hit> hits;
  std::vector<std::size_t> fetches;

  // The returned function captures `this` and hands out views of the ids in `hits`, so the fake
  // must outlive the search and its hits must not change meanwhile.
  ColdSearch searcher() {
    return [this](std::size_t fetch) {
      fetches.push_back(fetch);
      std::vector<HitView> out;
      // Capping at the number of hits makes a large request come back short, which is the sign
      // that ends the widening.
      for (std::size_t i = 0; i < std::min(fetch, hits.size()); ++i) {
        out.push_back({hits[i].id, hits[i].distance});
      }
      return out;
    };
  }
};

TEST(WindowedSearchTest, WidensUntilKDistinctMemoriesAndFoldsChunks) {
  // One long memory crowds the nearest 20 places with its chunks.
  FakeCold cold;
  for (std::uint32_t i = 1; i <= 16; ++i) cold.hits.push_back({chunk_key("long", i), 0.01 * i});
  cold.hits.push_back({"long", 0.17});
  for (int i = 0; i < 50; ++i) cold.hits.push_back({numbered("m", i), 0.2 + 0.01 * i});

  // With k = 3 the first fetch is 6 and returns only chunks of "long", one memory. The second, 24,
  // returns its 17 entries and m0 to m6, which is enough.
  auto out = windowed_search(3, cold.searcher(), {}, {});
  EXPECT_EQ((std::vector<std::size_t>{6, 24}), cold.fetches);
  // The distance of m1 is written as the expression that filled the index, so both sides round
  // alike.
  EXPECT_EQ((std::vector<IndexedHit>{{"long", 0.01, 1}, {"m0", 0.2, 0}, {"m1", 0.2 + 0.01 * 1, 0}}), out);
}

// A memory met by its own id before the first chunk key in the answer is
// still met only once when one of its chunks comes later.
TEST(WindowedSearchTest, ChunkAfterItsMemorysOwnIdIsFolded) {
  FakeCold cold;
  cold.hits = {{"a", 0.1}, {"b", 0.2}, {chunk_key("a", 1), 0.3}, {chunk_key("c", 2), 0.4},
               {"c", 0.5},  {chunk_key("b", 3), 0.6}, {"d", 0.7}};
  auto out = windowed_search(4, cold.searcher(), {}, {});
  EXPECT_EQ((std::vector<IndexedHit>{{"a", 0.1, 0}, {"b", 0.2, 0}, {"c", 0.4, 2}, {"d", 0.7, 0}}),
            out);
}

TEST(WindowedSearchTest, WidensAtMostToThirtyFourTimesK) {
  FakeCold cold;
  for (std::uint32_t i = 1; i <= 200; ++i) cold.hits.push_back({chunk_key("one", i), 0.001 * i});
  auto out = windowed_search(2, cold.searcher(), {}, {});
  // The fetch grows fourfold from 4 to 16 and 64; 256 would pass the limit of 34 · 2 = 68, so 68
  // is the last request.
  EXPECT_EQ((std::vector<std::size_t>{4, 16, 64, 68}), cold.fetches);
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ("one", out[0].rid);
}

TEST(WindowedSearchTest, StopsAfterOnePassWhenTheColdIndexRunsOut) {
  FakeCold cold;
  cold.hits = {{"a#c1", 0.1}, {"a#c2", 0.2}, {"a", 0.3}};
  auto out = windowed_search(5, cold.searcher(), {}, {});
  // Ten hits were asked for and three came, so a wider request could bring nothing new, although
  // only one of five memories was found.
  EXPECT_EQ((std::vector<std::size_t>{10}), cold.fetches);
  EXPECT_EQ((std::vector<IndexedHit>{{"a", 0.1, 1}}), out);
}

TEST(WindowedSearchTest, DeltaHitsReplaceShadowedColdHits) {
  FakeCold cold;
  cold.hits = {{"gone", 0.05}, {"moved", 0.1}, {"tie", 0.3}, {"far", 0.9}};
  std::vector<Hit> delta{{"moved", 0.8}, {"fresh", 0.3}};
  // "gone" is shadowed without a delta hit, as a tombstone would be, so it vanishes; "moved" must
  // appear at its delta distance 0.8 and not at its cold 0.1.
  ShadowedIds shadowed{"gone", "moved", "fresh"};
  auto out = windowed_search(10, cold.searcher(), delta, shadowed);
  // Equal distances: the cold hit comes before the delta hit.
  EXPECT_EQ((std::vector<IndexedHit>{{"tie", 0.3, 0}, {"fresh", 0.3, 0}, {"moved", 0.8, 0},
                                     {"far", 0.9, 0}}),
            out);
}

TEST(WindowedSearchTest, ZeroKAsksNothing) {
  FakeCold cold;
  cold.hits = {{"a", 0.1}};
  EXPECT_TRUE(windowed_search(0, cold.searcher(), {}, {}).empty());
  EXPECT_TRUE(cold.fetches.empty());
}

}  // namespace
}  // namespace korvane::chunk
