// Helpers shared by the consolidation and pattern-mining tests: unit vectors
// of a small width and an embedder that maps every text to one direction, so
// a synthesis written by text gets a vector without a model.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "embedder/embedder.h"

namespace korvane::testing_support {

inline constexpr std::size_t kSmallDim = 4;

inline std::vector<float> unit(float a, float b, float c, float d) {
  const float n = std::sqrt(a * a + b * b + c * c + d * d);
  return {a / n, b / n, c / n, d / n};
}

class FixedEmbedder final : public Embedder {
 public:
  Result<Vector> embed(std::string_view) const override { return unit(0, 0, 1, 1); }
  Result<std::vector<Vector>> embed_batch(const std::vector<std::string>& texts) const override {
    return std::vector<Vector>(texts.size(), unit(0, 0, 1, 1));
  }
  std::size_t dim() const override { return kSmallDim; }
  std::optional<std::string> fingerprint() const override { return "fixed-v1"; }
  std::optional<std::string> name() const override { return "fixed"; }
};

}  // namespace korvane::testing_support
