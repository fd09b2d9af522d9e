#include "engine/oplog/oplog.h"

#include <gtest/gtest.h>

#include "base/encryption.h"
#include "engine/engine.h"

namespace korvane {
namespace {

class OplogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = KorvaneDB::create(":memory:", 4);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(opened).value();
  }

  std::string column(const std::string& sql) {
    ConnGuard g = db_->conn();
    auto v = g->query_opt_text(sql);
    EXPECT_TRUE(v.ok());
    return v.ok() && *v ? **v : std::string();
  }

  std::unique_ptr<KorvaneDB> db_;
};

TEST_F(OplogTest, PendingRowsAreCountedLimitedAndMarkedOnce) {
  const nlohmann::json payload = {{"b", 1}, {"a", 2}};
  auto id = db_->log_op_pending("forget", std::string("r1"), payload, std::nullopt, std::nullopt);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(db_->counters().pending_ops.load(), 1);
  EXPECT_EQ(column("SELECT payload FROM oplog"), R"({"a":2,"b":1})");

  EXPECT_TRUE(*db_->mark_op_applied(*id));
  EXPECT_FALSE(*db_->mark_op_applied(*id));
  EXPECT_FALSE(*db_->mark_op_applied("no-such-op"));
  EXPECT_EQ(db_->counters().pending_ops.load(), 0);

  db_->counters().pending_ops.store(kMaxPendingOps);
  auto refused = db_->log_op_pending("forget", std::nullopt, payload, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kIngestQueueFull);
  db_->counters().pending_ops.store(kMaxPendingOps - 1);
  EXPECT_TRUE(db_->log_op_pending("forget", std::nullopt, payload, std::nullopt, std::nullopt).ok());
}

TEST_F(OplogTest, AppliedRowsCarryGenerationAndOrderByClock) {
  auto first = db_->log_op("link", std::nullopt, nlohmann::json::object(), std::nullopt);
  auto second = db_->log_op("link", std::nullopt, nlohmann::json::object(), std::nullopt);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(column("SELECT op_id FROM oplog ORDER BY hlc DESC LIMIT 1"), *second);
  EXPECT_EQ(column("SELECT applied_generation FROM oplog LIMIT 1"), "0");
  EXPECT_EQ(column("SELECT actor_id = origin_actor AND actor_id = '" + db_->actor_id() +
                   "' FROM oplog LIMIT 1"),
            "1");
  // Text that is not UTF-8 cannot be written as JSON.
  auto bad = db_->log_op("link", std::nullopt, {{"t", std::string("\xff")}}, std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::kSerialization);
}

TEST_F(OplogTest, VisibleSequenceNeverGoesDown) {
  db_->bump_visible_seq("ns", 7);
  db_->bump_visible_seq("ns", 3);
  std::lock_guard lock(db_->visible_seq().mu);
  EXPECT_EQ(db_->visible_seq().by_namespace.at("ns"), 7u);
}

}  // namespace
}  // namespace korvane
