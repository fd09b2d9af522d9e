/*
 * Checks how recall results get a best span, a byte range inside a long text, and how stored text
 * and metadata are filled in by rid. The span tests go through span_of, which stamps a one-element
 * vector and reads the span back. Together they fix a precedence: a chunk hit within the ranges,
 * then query words, then the head range.
 */
#include "engine/recall/recall_hydrate.h"

#include <gtest/gtest.h>

#include "vector/chunk.h"

namespace korvane {
namespace {

using snippet::span_query_tokens;
using snippet::stamp_best_spans;
using Span = std::optional<std::pair<std::size_t, std::size_t>>;

RecallResult with_text(std::string rid, std::string text) {
  RecallResult r;
  r.rid = std::move(rid);
  r.text = std::move(text);
  return r;
}

Span span_of(RecallResult r, const std::optional<std::string>& query,
             const std::unordered_map<std::string, std::uint32_t>& hits = {}) {
  std::vector<RecallResult> v{std::move(r)};
  stamp_best_spans(v, hits, query, kDefaultSpanWindow);
  return v[0].best_span;
}

TEST(RecallHydrate, SpansOnlyForTextsLongerThanTheWindow) {
  // The limit is exclusive: 700 bytes still get no span, while 701 get the first 700.
  EXPECT_EQ(span_of(with_text("r", std::string(700, 'x')), std::nullopt), std::nullopt);
  EXPECT_EQ(span_of(with_text("r", std::string(701, 'x')), std::nullopt), (Span{{0, 700}}));
}

TEST(RecallHydrate, HeadRangeEndsOnACharacterBoundary) {
  // Byte 700 falls inside "é" (bytes 699 and 700).
  const std::string text = std::string(699, 'x') + "\xc3\xa9" + std::string(100, 'y');
  EXPECT_EQ(span_of(with_text("r", text), std::nullopt), (Span{{0, 699}}));
}

TEST(RecallHydrate, QueryWordsPickTheBestRange) {
  // The words start at byte 1001, past the 700-byte head, so a non-zero start shows that the query
  // moved the span.
  const std::string text = std::string(1000, 'x') + " zebra zebra " + std::string(600, 'y');
  const auto ranges = chunk::chunk_ranges(text, kDefaultSpanWindow);
  ASSERT_FALSE(ranges.empty());
  const Span best = span_of(with_text("r", text), std::string("Zebra?"));
  ASSERT_TRUE(best.has_value());
  EXPECT_NE(best->first, 0u);
  EXPECT_NE(text.substr(best->first, best->second - best->first).find("zebra"), std::string::npos);
  // No query word anywhere: the head range.
  EXPECT_EQ(span_of(with_text("r", text), std::string("giraffe")), (Span{{0, 700}}));
}

TEST(RecallHydrate, ChunkHitWinsOverQueryWords) {
  // The word sits in the head, so query words alone would give 0 to 700; any other span must come
  // from the hit.
  const std::string text = "zebra " + std::string(2000, 'x');
  const auto ranges = chunk::chunk_ranges(text, kDefaultSpanWindow);
  // Stops the test before ranges[1] is read out of bounds.
  ASSERT_GE(ranges.size(), 2u);
  const Span s = span_of(with_text("r", text), std::string("zebra"), {{"r", 2}});
  EXPECT_EQ(s, (Span{{ranges[1].start, ranges[1].end}}));  // chunk 2 is the third range
  // An index past the ranges falls back to the query words (the head here).
  EXPECT_EQ(span_of(with_text("r", text), std::string("zebra"), {{"r", 99}}), (Span{{0, 700}}));
}

TEST(RecallHydrate, SpanQueryTokens) {
  // Repeated words stay repeated, while case, the comma and the words "is" and "of" go.
  EXPECT_EQ(span_query_tokens(std::string("Alpha, alpha beta is of")),
            (std::vector<std::string>{"alpha", "alpha", "beta"}));
  EXPECT_TRUE(span_query_tokens(std::nullopt).empty());
}

TEST(RecallHydrate, HydrationParsesMetadataLeniently) {
  // "pack" gets no entry in rows, so its text and metadata must survive hydration.
  std::vector<RecallResult> v = {with_text("a", ""), with_text("b", ""), with_text("pack", "kept")};
  v[2].metadata = {{"from", "pack"}};
  TextMetadataMap rows;
  rows["a"] = {"a", "text a", "{\"k\": 1}"};
  // Unparsable metadata becomes an empty object, and the call still goes on to the other results.
  rows["b"] = {"b", "text b", "not json"};
  hydrate_results(v, rows);
  EXPECT_EQ(v[0].text, "text a");
  EXPECT_EQ(v[0].metadata, nlohmann::json({{"k", 1}}));
  EXPECT_EQ(v[1].metadata, nlohmann::json::object());
  EXPECT_EQ(v[2].text, "kept");
  EXPECT_EQ(v[2].metadata, nlohmann::json({{"from", "pack"}}));
}

}  // namespace
}  // namespace korvane
