/*
 * Checks the exact text that errors and doubles turn into, then how results carry an error out of
 * nested calls. Messages are compared in full because hosts read them, so a change of wording has
 * to be made here as well. The last test runs the propagation macros through small lambdas that
 * return Result or Status.
 */
#include "base/error.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace korvane {
namespace {

// Comparing text rather than numbers lets the table tell -0.0 from 0.0, which are equal as
// doubles. NaN loses its sign, while zero and infinity keep theirs.
TEST(FormatDoubleTest, ShortestRoundTripWithoutExponent) {
  const std::pair<double, std::string_view> cases[] = {
      {0.1, "0.1"},
      {1.0, "1"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_double(v), text);
}

// Covers the largest double, the smallest subnormal and the smallest normal magnitude, where
// writing without an exponent needs hundreds of digits. Reading back must give exactly the same
// value, so the comparison has no tolerance.
TEST(FormatDoubleTest, ExtremesReadBack) {
  for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                   -std::numeric_limits<double>::min(), 1e300, 3.0e-310}) {
    std::string s = format_double(v);
    EXPECT_EQ(s.find('e'), std::string::npos) << s;
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
}

TEST(ErrorTest, DisplayTextsFillTheirTemplates) {
  EXPECT_EQ(Error::invalid_scalar("record", "importance", std::nan("")).message(),
            "invalid scalar at record(): importance = NaN (must be finite)");
  EXPECT_EQ(Error::invalid_scalar("record", "valence", -INFINITY).message(),
            "invalid scalar at record(): valence = -inf (must be finite)");
  // An absent digest prints as a bare None, a present one as Some with the digest in quotes.
  EXPECT_EQ(Error::embedder_change(std::nullopt, std::string("abc"), 64, 3).message(),
            "embedder change requires db.reembed(): active index built with embedder digest "
            "None, candidate digest is Some(\"abc\") (dim 64 matches but model differs); 3 "
            "memories already indexed in old embedder's vector space. Call "
            "db.reembed(new_embedder_name) to re-encode safely; a plain set_embedder() with a "
            "different model on a populated index would silently corrupt search results.");
  // The retry delay goes in once and must come out twice, in the text and through the accessor.
  auto full = Error::ingest_queue_full(10000, 10000, 100);
  EXPECT_EQ(full.message(), "ingest queue full (10000 pending ops, max=10000); retry after 100ms");
  EXPECT_EQ(full.retry_after_ms(), 100u);
  auto at = Error::database_at("encryption_meta", "disk I/O error");
  EXPECT_EQ(at.message(), "database error at encryption_meta: disk I/O error");
  EXPECT_EQ(at.label(), "encryption_meta");
  EXPECT_EQ(Error::encryption("ciphertext too short").message(),
            "encryption error: ciphertext too short");
  EXPECT_EQ(Error::missing_query().message(), "Must provide either query or query_embedding");
}

TEST(ErrorTest, TextCorrectionNamesTheRidTwice) {
  std::string m = Error::text_correction_unsupported("r1").message();
  // Position 0 means that the message starts with this text; the second check accepts its text
  // anywhere.
  EXPECT_EQ(m.find("correct(new_text=...) on r1 would"), 0u);
  EXPECT_NE(m.find("forget(\"r1\") then record_text"), std::string::npos);
}

TEST(ErrorTest, KindsAndEqualityDependOnlyOnFields) {
  EXPECT_EQ(error_kind_name(ErrorKind::kInvalidThreadTopic), "InvalidThreadTopic");
  // Ties the count to the last enumerator: index 50 with 51 kinds. A kind appended without raising
  // the count fails here.
  EXPECT_EQ(static_cast<int>(ErrorKind::kInvalidThreadTopic), kErrorKindCount - 1);
  EXPECT_EQ(Error::not_found("a"), Error::not_found("a"));
  EXPECT_FALSE(Error::not_found("a") == Error::not_found("b"));
  // Same argument, different kind: the two must not compare equal.
  EXPECT_FALSE(Error::sync("x") == Error::session_conflict("x"));
}

TEST(ResultTest, TryAndAssignPropagateTheFirstError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Error::invalid_input("odd");
    return v / 2;
  };
  auto quarter = [&](int v) -> Result<int> {
    KV_ASSIGN_OR_RETURN(int h, half(v));
    KV_ASSIGN_OR_RETURN(int q, half(h));
    return q;
  };
  // 8 halves to 4, then 2. 6 halves to 3, so the error comes from the second call.
  EXPECT_EQ(*quarter(8), 2);
  ASSERT_FALSE(quarter(6).ok());
  EXPECT_EQ(quarter(6).error().message(), "invalid input: odd");
  auto check = [&](int v) -> Status {
    KV_TRY(half(v));
    return ok_status();
  };
  EXPECT_TRUE(check(2).ok());
  EXPECT_FALSE(check(3).ok());
}

}  // namespace
}  // namespace korvane
