// The store the lifecycle tests run on: a real in-memory store of width 4
// whose records all carry the vector e1, with a fixed engine embedder that
// maps every text to e3 for the tests that re-embed. Shared by the tests of
// lifecycle.cc and correct.cc.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "embedder/embedder.h"
#include "engine/engine.h"
#include "engine/write/record.h"

namespace korvane {

inline constexpr std::size_t kLifecycleDim = 4;

// A fixed-output embedder with a model name, so shipped vectors can match it.
class FixedEmbedder : public Embedder {
 public:
  Result<Vector> embed(std::string_view) const override { return Vector{0.0f, 0.0f, 1.0f, 0.0f}; }
  Result<std::vector<Vector>> embed_batch(const std::vector<std::string>& texts) const override {
    return std::vector<Vector>(texts.size(), Vector{0.0f, 0.0f, 1.0f, 0.0f});
  }
  std::size_t dim() const override { return kLifecycleDim; }
  std::optional<std::string> fingerprint() const override { return "fixed-fp"; }
  std::optional<std::string> name() const override { return "fixed"; }
};

class LifecycleEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = KorvaneDB::create(":memory:", kLifecycleDim);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(opened).value();
  }

  std::string record(const std::string& text, nlohmann::json metadata = nlohmann::json::object()) {
    RecordRequest req;
    req.text = text;
    req.metadata = std::move(metadata);
    req.embedding = {1.0f, 0.0f, 0.0f, 0.0f};
    auto rid = db_->record(req);
    EXPECT_TRUE(rid.ok()) << rid.error().message();
    return rid.ok() ? *rid : std::string();
  }

  std::int64_t count(const std::string& sql) {
    auto n = db_->conn()->query_int64(sql);
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? *n : -1;
  }

  std::string text(const std::string& sql) {
    auto v = db_->conn()->query_opt_text(sql);
    EXPECT_TRUE(v.ok());
    return v.ok() && *v ? **v : std::string();
  }

  std::unique_ptr<KorvaneDB> db_;
};

}  // namespace korvane
