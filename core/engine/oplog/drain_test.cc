// The pending-operation drain on a real store: a record's graph follow-up is
// applied once and converges when replayed, and rows that cannot be applied
// stay pending without holding back the rows behind them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/store/store_fixtures_test.h"
#include "engine/write/record.h"

namespace korvane {
namespace {

constexpr std::size_t kDim = 4;

class DrainTest : public fixtures::MemoryStoreTest {
 protected:
  void SetUp() override { open_memory(kDim); }

  std::string record(const std::string& text) {
    RecordRequest req;
    req.text = text;
    req.embedding = {1.0f, 0.0f, 0.0f, 0.0f};
    auto rid = db_->record(req);
    EXPECT_TRUE(rid.ok()) << rid.error().message();
    return rid.ok() ? *rid : std::string();
  }

  // A pending row written behind the engine's back, ordered first by its
  // clock value; the counter learns of it as an open would.
  void add_pending(const std::string& op_id, const std::string& op_type,
                   const std::string& payload) {
    exec("INSERT INTO oplog (op_id, op_type, timestamp, payload, hlc, applied) VALUES ('" +
         op_id + "', '" + op_type + "', 0, '" + payload + "', x'00', 0)");
    db_->counters().pending_ops.fetch_add(1);
  }

  std::uint64_t drain(std::size_t limit) {
    auto applied = db_->apply_pending_ops_once(limit);
    EXPECT_TRUE(applied.ok()) << applied.error().message();
    return applied.ok() ? *applied : 0;
  }

  std::int64_t pending() { return count("SELECT COUNT(*) FROM oplog WHERE applied = 0"); }

};

TEST_F(DrainTest, RecordFollowUpIsAppliedOnceAndMarked) {
  const std::string rid = record("Alice Johnson met Bob Smith in Paris last spring.");
  ASSERT_EQ(pending(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entities"), 0);

  EXPECT_EQ(drain(64), 1u);
  EXPECT_EQ(pending(), 0);
  EXPECT_GT(count("SELECT COUNT(*) FROM memory_entities WHERE memory_rid = '" + rid + "'"), 0);
  EXPECT_EQ(drain(64), 0u);  // nothing left, nothing applied twice
}

TEST_F(DrainTest, ReplayingAnAppliedRecordFollowUpChangesNothing) {
  record("Alice Johnson met Bob Smith in Paris last spring.");
  ASSERT_EQ(drain(64), 1u);
  const std::int64_t links = count("SELECT COUNT(*) FROM memory_entities");
  const std::int64_t mentions = count("SELECT COALESCE(SUM(mention_count), 0) FROM entities");
  ASSERT_GT(links, 0);

  // As after a crash between the work and the mark: the row is pending again.
  exec("UPDATE oplog SET applied = 0 WHERE op_type = 'materialize_record_post'");
  db_->counters().pending_ops.fetch_add(1);
  EXPECT_EQ(drain(64), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entities"), links);
  EXPECT_EQ(count("SELECT COALESCE(SUM(mention_count), 0) FROM entities"), mentions);
}

TEST_F(DrainTest, FailingRowsStayPendingWithoutStallingTheRowsBehindThem) {
  add_pending("bad-payload", "materialize_record_post", "not json");
  add_pending("unknown-type", "no_such_operation", "{}");
  const std::string rid = record("Carol Diaz visited Lisbon in June.");
  ASSERT_EQ(pending(), 3);

  // One row per pass: the two failing rows come first in clock order, yet a
  // few passes reach the real one.
  const std::string real_pending =
      "SELECT COUNT(*) FROM oplog WHERE applied = 0 AND op_type = 'materialize_record_post' "
      "AND op_id != 'bad-payload'";
  for (int pass = 0; pass < 6 && count(real_pending) > 0; ++pass) drain(1);
  EXPECT_EQ(count(real_pending), 0);
  EXPECT_GT(count("SELECT COUNT(*) FROM memory_entities WHERE memory_rid = '" + rid + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE applied = 0 AND op_id IN "
                  "('bad-payload', 'unknown-type')"),
            2);
}

// What a row's store writes leave behind, to compare before and after.
struct Footprint {
  std::int64_t case_observations = 0;
  std::int64_t links = 0;
  std::int64_t mentions = 0;
  bool operator==(const Footprint&) const = default;
};

class DrainFailureTest : public DrainTest {
 protected:
  void reset_store() {
    db_.reset();
    open_memory(kDim);
  }
  Footprint footprint() {
    return Footprint{count("SELECT COALESCE(SUM(lower_n + cap_mid_n + cap_start_n), 0) "
                           "FROM token_case_stats"),
                     count("SELECT COUNT(*) FROM memory_entities"),
                     count("SELECT COALESCE(SUM(mention_count), 0) FROM entities")};
  }
};

TEST_F(DrainFailureTest, ARowFailingInItsLinksLeavesNoneOfItsWritesAndCountsOnceOnRetry) {
  // The clean result of the same row on its own store.
  record("Alice Johnson met Bob Smith in Paris last spring.");
  ASSERT_EQ(drain(64), 1u);
  const Footprint clean = footprint();
  ASSERT_GT(clean.links, 0);
  ASSERT_GT(clean.case_observations, 0);
  reset_store();

  exec("CREATE TRIGGER refuse_link BEFORE INSERT ON memory_entities "
       "BEGIN SELECT RAISE(ABORT, 'link refused'); END");
  record("Alice Johnson met Bob Smith in Paris last spring.");
  const Footprint before = footprint();
  EXPECT_EQ(drain(64), 0u);
  EXPECT_EQ(pending(), 1);
  // The case observations written before the failing link are gone too.
  EXPECT_EQ(footprint(), before);

  exec("DROP TRIGGER refuse_link");
  EXPECT_EQ(drain(64), 1u);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(footprint(), clean);
}

TEST_F(DrainFailureTest, RowsWhoseMarkFailsStayPendingAndConvergeWhenAppliedAgain) {
  record("Alice Johnson met Bob Smith in Paris last spring.");
  record("Carol Diaz visited Lisbon with Alice Johnson in June.");
  ASSERT_EQ(drain(64), 2u);
  const Footprint clean = footprint();
  reset_store();

  record("Alice Johnson met Bob Smith in Paris last spring.");
  record("Carol Diaz visited Lisbon with Alice Johnson in June.");
  exec("CREATE TRIGGER refuse_mark BEFORE UPDATE OF applied ON oplog "
       "BEGIN SELECT RAISE(ABORT, 'mark refused'); END");
  EXPECT_FALSE(db_->apply_pending_ops_once(64).ok());
  EXPECT_EQ(pending(), 2);
  EXPECT_EQ(db_->counters().pending_ops.load(), 2);

  exec("DROP TRIGGER refuse_mark");
  EXPECT_EQ(drain(64), 2u);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(db_->counters().pending_ops.load(), 0);
  // Links and mentions as after one clean pass; only the case observations,
  // which count every sighting, were counted by both passes.
  const Footprint after = footprint();
  EXPECT_EQ(after.links, clean.links);
  EXPECT_EQ(after.mentions, clean.mentions);
}

// The engine closes its write connection while a worker's pass may still run
// (the read pool stays open until the engine goes): the pass fails softly and
// leaves the row pending.
class DrainAfterCloseTest : public fixtures::StoreTest {};

TEST_F(DrainAfterCloseTest, APassThatReachesARowAfterCloseFailsWithoutTouchingSqlite) {
  std::unique_ptr<KorvaneDB> db = open_ok(path(), kDim);
  ASSERT_NE(db, nullptr);
  RecordRequest req;
  req.text = "Alice Johnson met Bob Smith in Paris last spring.";
  req.embedding = {1.0f, 0.0f, 0.0f, 0.0f};
  ASSERT_TRUE(db->record(req).ok());
  ASSERT_EQ(db->counters().pending_ops.load(), 1);
  ASSERT_TRUE(db->close().ok());

  // A batch of exactly one row skips the recount, so the pass reaches the row.
  auto applied = db->apply_pending_ops_once(1);
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  EXPECT_EQ(*applied, 0u);
  EXPECT_EQ(db->counters().pending_ops.load(), 1);
  db.reset();
  EXPECT_EQ(raw_rows("SELECT COUNT(*) FROM oplog WHERE applied = 0"),
            std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace korvane
