/*
 * Exercises the logging macros through what a sink receives: whether field expressions run at all,
 * how typed fields turn into text, and how span records frame events. A test that needs output
 * calls capture() first, which installs a sink that copies what it is given into records_; the
 * test then logs and checks that vector in arrival order. The sink is global to the program, so
 * the fixture removes it again in TearDown.
 */
#include "base/log.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane {
namespace {

// Owns its strings, so a record can still be inspected after the sink callback has returned.
struct Captured {
  LogLevel level;
  std::string target, message;
  std::vector<std::pair<std::string, std::string>> fields;
  LogKind kind = LogKind::kEvent;
  std::string span;
  std::uint64_t span_id = 0, parent_span_id = 0;
};

class LogTest : public ::testing::Test {
 protected:
  // The sink's lambda holds this fixture's address; left installed, a later log call would write
  // into a destroyed records_.
  void TearDown() override { clear_log_sink(); }
  void capture(LogLevel min) {
    set_log_sink(
        [this](const LogRecord& r) {
          Captured c{r.level, std::string(r.target), std::string(r.message), {},
                     r.kind, std::string(r.span), r.span_id, r.parent_span_id};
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
  // The macro has to look for a sink before it builds the fields; evaluated as ordinary function
  // arguments, expensive() would run and the count would be 1.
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
  // Here a sink is installed, but its minimum is kInfo, so a kDebug record is dropped before
  // counted() runs.
  KV_LOG(kDebug, "korvanedb::engine", "skipped", {"n", counted()});
  EXPECT_EQ(evaluated, 0);
  // One field of each supported shape. 18446744073709551615 is 2^64 - 1, which a detour through a
  // signed integer would print as -1.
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
  // Sent at kError, well above the kTrace minimum, so only the missing sink can explain why it
  // does not arrive.
  log_emit(LogLevel::kError, "t", "two");
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].message, "one");
}

TEST_F(LogTest, SpansWithoutASinkEvaluateNothingAndStayInactive) {
  int evaluated = 0;
  auto expensive = [&] {
    ++evaluated;
    return std::string("x");
  };
  KV_SPAN(span, kInfo, "korvanedb::engine::lifecycle", "get", {"rid", expensive()});
  EXPECT_FALSE(span.active());
  EXPECT_EQ(evaluated, 0);
}

TEST_F(LogTest, NestedSpansFrameTheEventsOfTheirThread) {
  capture(LogLevel::kDebug);
  {
    KV_SPAN(outer, kInfo, "korvanedb::engine::recall", "recall", {"top_k", 5});
    {
      KV_SPAN(inner, kDebug, "korvanedb::engine::recall", "hnsw_search", {"fetch_k", 20});
      KV_LOG(kDebug, "korvanedb::engine::recall", "inside");
    }
    KV_LOG(kInfo, "korvanedb::engine::recall", "after inner");
  }
  KV_LOG(kInfo, "korvanedb::engine", "outside");
  // In order: enter recall, enter hnsw_search, "inside", exit hnsw_search, "after inner", exit
  // recall, "outside". The closing braces produce the two exits.
  ASSERT_EQ(records_.size(), 7u);
  const auto& enter = records_[0];
  EXPECT_EQ(enter.kind, LogKind::kSpanEnter);
  EXPECT_EQ(enter.message, "recall");
  EXPECT_EQ(enter.fields, (std::vector<std::pair<std::string, std::string>>{{"top_k", "5"}}));
  EXPECT_EQ(enter.parent_span_id, 0u);
  EXPECT_EQ(records_[1].kind, LogKind::kSpanEnter);
  EXPECT_EQ(records_[1].parent_span_id, enter.span_id);
  EXPECT_EQ(records_[2].span, "hnsw_search");  // the event names its innermost span
  EXPECT_EQ(records_[2].kind, LogKind::kEvent);
  EXPECT_EQ(records_[3].kind, LogKind::kSpanExit);
  EXPECT_EQ(records_[3].message, "hnsw_search");
  EXPECT_EQ(records_[4].span, "recall");
  EXPECT_EQ(records_[5].kind, LogKind::kSpanExit);
  EXPECT_EQ(records_[5].span_id, enter.span_id);
  EXPECT_EQ(records_[6].span, "");
  EXPECT_EQ(records_[6].span_id, 0u);
}

TEST_F(LogTest, ASpanBelowTheSinkLevelIsSkippedButItsEventsStillFlow) {
  capture(LogLevel::kInfo);
  {
    // A kDebug span under a kInfo sink sends neither enter nor exit, so the event inside it
    // reports no span name.
    KV_SPAN(span, kDebug, "korvanedb::engine::recall", "hydrate", {"count", 3});
    KV_LOG(kInfo, "korvanedb::engine::recall", "event");
  }
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].span, "");
}

}  // namespace
}  // namespace korvane
