#include "base/log.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane {
namespace {

struct Captured {
  LogLevel level;
  std::string target, message;
  std::vector<std::pair<std::string, std::string>> fields;
};

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { clear_log_sink(); }
  void capture(LogLevel min) {
    set_log_sink(
        [this](const LogRecord& r) {
          Captured c{r.level, std::string(r.target), std::string(r.message), {}};
          for (const auto& f : r.fields) c.fields.emplace_back(std::string(f.key), f.value);
          records_.push_back(std::move(c));
        },
        min);
  }
  std::vector<Captured> records_;
};

TEST_F(LogTest, WithoutASinkNothingIsEvaluated) {
  int evaluated = 0;
  auto expensive = [&] {
    ++evaluated;
    return std::string("x");
  };
  EXPECT_FALSE(log_enabled(LogLevel::kError));
  KV_LOG(kError, "korvanedb::engine", "boom", {"v", expensive()});
  EXPECT_EQ(evaluated, 0);
}

TEST_F(LogTest, RecordsCarryTargetLevelMessageAndTypedFields) {
  capture(LogLevel::kInfo);
  int evaluated = 0;
  auto counted = [&] {
    ++evaluated;
    return 1;
  };
  KV_LOG(kDebug, "korvanedb::engine", "skipped", {"n", counted()});
  EXPECT_EQ(evaluated, 0);
  KV_LOG(kWarn, "korvanedb::engine::materializer", "pending row failed",
         {"op_id", std::string("abc")}, {"attempt", 3}, {"ratio", 0.25}, {"ok", false},
         {"big", std::uint64_t{18446744073709551615ULL}});
  KV_LOG(kInfo, "korvanedb::embedder", "plain");
  ASSERT_EQ(records_.size(), 2u);
  const auto& r = records_[0];
  EXPECT_EQ(r.level, LogLevel::kWarn);
  EXPECT_EQ(r.target, "korvanedb::engine::materializer");
  EXPECT_EQ(r.message, "pending row failed");
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"op_id", "abc"}, {"attempt", "3"}, {"ratio", "0.25"}, {"ok", "false"},
      {"big", "18446744073709551615"}};
  EXPECT_EQ(r.fields, fields);
  EXPECT_TRUE(records_[1].fields.empty());
  EXPECT_EQ(log_level_name(LogLevel::kWarn), "WARN");
}

TEST_F(LogTest, ClearingTheSinkStopsDelivery) {
  capture(LogLevel::kTrace);
  log_emit(LogLevel::kTrace, "t", "one");
  clear_log_sink();
  log_emit(LogLevel::kError, "t", "two");
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].message, "one");
}

}  // namespace
}  // namespace korvane
