/*
 * Compares the writer's bytes with nlohmann's dump of an equal object, so the library is the
 * reference; only the non-finite numbers are checked against a literal. Keys are written in
 * ascending order here because the library's object sorts them and the writer keeps call order.
 */
#include "base/json_writer.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace korvane {
namespace {

std::string dom_dump(const nlohmann::json& j) {
  // Indent -1 gives the compact form, `false` leaves non-ASCII characters as UTF-8, and the strict
  // handler throws on invalid UTF-8 instead of altering it.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

TEST(JsonObjectWriterTest, StringsEscapeExactlyAsTheDomDoes) {
  // The explicit length 12 keeps the bytes after the nul, which a plain literal would lose. 0x1f
  // is the last byte escaped as a control; 0x7f passes through unchanged.
  const std::string texts[] = {
      "",
      "plain",
      "quote \" and backslash \\ and slash /",
      std::string("controls \b\t\n\f\r \x01\x1f\x7f end"),
      std::string("nul \0 inside", 12),
      "unicode caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
  };
  for (const std::string& text : texts) {
    JsonObjectWriter w;
    w.string("a", text);
    ASSERT_TRUE(w.valid());
    EXPECT_EQ(std::move(w).finish(), dom_dump({{"a", text}})) << text;
  }
}

TEST(JsonObjectWriterTest, NumbersMatchTheDomsShortestForm) {
  const double values[] = {0.0,     -0.0,  0.5,    1.0,      1e-5,   0.1 + 0.2, 1e16, 123456.789,
                           1e300,   -3.25, 5e-324, 1.7e308,  604800.0, 1733000000.123456};
  for (double v : values) {
    JsonObjectWriter w;
    w.number("n", v);
    EXPECT_EQ(std::move(w).finish(), dom_dump({{"n", v}})) << v;
  }
  JsonObjectWriter w;
  w.number("inf", std::numeric_limits<double>::infinity());
  w.number("nan", std::nan(""));
  EXPECT_EQ(std::move(w).finish(), R"({"inf":null,"nan":null})");
}

TEST(JsonObjectWriterTest, MixedObjectMatchesTheDom) {
  const nlohmann::json nested = {{"z", 1}, {"a", {1, 2.5, "x"}}};
  JsonObjectWriter w;
  w.integer("count", std::int64_t{-7});
  w.null("gone");
  w.string("maybe", std::optional<std::string>());
  w.raw("meta", dom_dump(nested));
  w.integer("turn", std::optional<std::int64_t>(3));
  // Listing "meta" before "maybe" is harmless, since the object sorts its keys; the writer calls
  // above have to be in order.
  const nlohmann::json dom = {
      {"count", -7}, {"gone", nullptr}, {"meta", nested}, {"maybe", nullptr}, {"turn", 3}};
  EXPECT_EQ(std::move(w).finish(), dom_dump(dom));
}

TEST(JsonObjectWriterTest, InvalidUtf8IsReportedNotWritten) {
  JsonObjectWriter w;
  w.string("ok", "fine");
  EXPECT_TRUE(w.valid());
  w.string("bad", "\xff\xfe");
  EXPECT_FALSE(w.valid());
}

}  // namespace
}  // namespace korvane
