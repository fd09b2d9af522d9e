// Label requests on an in-memory store: the two rids nearest the gate are
// asked once per query, and never when already labelled under that query.
#include <gtest/gtest.h>

#include "base/types.h"
#include "engine/engine.h"
#include "engine/learning/ranking_labels.h"

namespace korvane {
namespace {

// Sets just the two fields that propose_label_requests reads.
RecallResult served(const std::string& rid, double similarity) {
  RecallResult r;
  r.rid = rid;
  r.scores.similarity = similarity;
  return r;
}

// Each test gets its own in-memory store, so requests recorded by one test cannot hide rids from
// another.
class LabelRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = KorvaneDB::create(":memory:", 4);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(opened).value();
  }
  std::unique_ptr<KorvaneDB> db_;
};

TEST_F(LabelRequestTest, NearestToTheGateAskedOncePerQuery) {
  const std::vector<float> query = {1.0f, 0.0f, 0.0f, 0.0f};
  // Distances from the gate at 0.25 are 0.625 for c and 0.125 for both b and a. These values are
  // exact in binary, so the tie is real, and a is expected before b although it was served later.
  const std::vector<RecallResult> results = {served("c", 0.875), served("b", 0.375),
                                             served("a", 0.125)};
  auto first = db_->propose_label_requests(results, query, 0.25);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, (std::vector<std::string>{"a", "b"}));
  auto second = db_->propose_label_requests(results, query, 0.25);
  ASSERT_TRUE(second.ok());
  // The first call recorded a and b, so only c is left.
  EXPECT_EQ(*second, (std::vector<std::string>{"c"}));
  auto none = db_->propose_label_requests({}, query, 0.25);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(LabelRequestTest, LabelledUnderTheSameQueryIsNeverAsked) {
  const std::vector<float> query = {0.0f, 1.0f, 0.0f, 0.0f};
  const std::vector<float> other = {0.0f, 0.0f, 1.0f, 0.0f};
  const std::vector<RecallResult> results = {served("x", 0.25), served("y", 0.3)};
  // The label needs a logged impression to bind to, and that row ties x to this query's hash.
  ASSERT_TRUE(db_->log_recall_impressions(results, query, std::nullopt, 0).ok());
  auto labelled = db_->record_ranking_label("x", kLabelCallerUsed, kPositive, kCallerUsedWeight);
  ASSERT_TRUE(labelled.ok() && *labelled);
  auto asked = db_->propose_label_requests(results, query, 0.25);
  ASSERT_TRUE(asked.ok());
  EXPECT_EQ(*asked, (std::vector<std::string>{"y"}));
  auto elsewhere = db_->propose_label_requests(results, other, 0.25);
  ASSERT_TRUE(elsewhere.ok());
  // Another vector has another hash, so neither the label on x nor the earlier request for y
  // counts. x lies on the gate and y 0.05 away.
  EXPECT_EQ(*elsewhere, (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace korvane
