/*
 * Pins the contract of the vector check: which inputs pass, the exact error text, and when an
 * error carries an element index.
 */
#include "base/validate.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace korvane {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(ValidateEmbeddingTest, AcceptsFiniteVectorsOfTheExpectedLength) {
  EXPECT_TRUE(validate_embedding("record", {}, 0).ok());
  // Negative zero, the largest float and the smallest denormal are all finite, so the check has to
  // let them through.
  std::vector<float> v = {1.0f, -0.0f, std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::denorm_min()};
  EXPECT_TRUE(validate_embedding("record", v, 4).ok());
}

TEST(ValidateEmbeddingTest, ReasonsAndElementIndex) {
  std::vector<float> three = {1.0f, 2.0f, 3.0f};
  auto dim = validate_embedding("record_synthesis", three, 64);
  ASSERT_FALSE(dim.ok());
  EXPECT_EQ(dim.error().kind(), ErrorKind::kInvalidEmbedding);
  EXPECT_EQ(dim.error().message(),
            "invalid embedding at record_synthesis(): dimension mismatch: expected 64, got 3");
  // A wrong length concerns no single element, so the error carries no index.
  EXPECT_FALSE(dim.error().element_index().has_value());

  // Empty input gets no exemption: it passes above only because the expected length there is 0.
  EXPECT_FALSE(validate_embedding("record", {}, 3).ok());

  // The last case holds two bad elements, -inf at 0 and NaN at 1; the report must name the first.
  const std::pair<std::vector<float>, std::string_view> cases[] = {
      {{1.0f, kNaN, 2.0f}, "non-finite element NaN at index 1"},
      {{1.0f, 2.0f, kInf}, "non-finite element inf at index 2"},
      {{-kInf, kNaN, 0.0f}, "non-finite element -inf at index 0"},
  };
  for (const auto& [values, reason] : cases) {
    auto st = validate_embedding("record_drain#chunk", values, 3);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(),
              "invalid embedding at record_drain#chunk(): " + std::string(reason));
    ASSERT_TRUE(st.error().element_index().has_value());
  }
  EXPECT_EQ(validate_embedding("r", std::vector<float>{1.0f, kNaN, 2.0f}, 3)
                .error()
                .element_index(),
            1u);
}

}  // namespace
}  // namespace korvane
