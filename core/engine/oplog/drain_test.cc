// The pending-operation drain on a real store: a record's graph follow-up is
// applied once and converges when replayed, and rows that cannot be applied
// stay pending without holding back the rows behind them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <tuple>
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
  // A row's mark commits with its work, so the refused pass left nothing,
  // not even the case observations, which count every sighting.
  EXPECT_EQ(footprint(), clean);
}

// One pass over two rows, one of whose links the store refuses: the failing
// row leaves none of its writes, whether it ran first in its hold or after
// another row, and the other row is applied.
class DrainRowFailureInPassTest : public DrainFailureTest,
                                  public ::testing::WithParamInterface<int> {};

TEST_P(DrainRowFailureInPassTest, TheFailingRowLeavesNothingAndTheOtherIsApplied) {
  const std::vector<std::string> texts = {"Alice Johnson met Bob Smith in Paris last spring.",
                                          "Carol Diaz visited Lisbon in June."};
  const std::vector<std::string> refused = {"Alice Johnson", "Carol Diaz"};
  const std::vector<std::string> own_token = {"spring", "lisbon"};
  const int bad = GetParam();
  const int good = 1 - bad;
  exec("CREATE TRIGGER refuse_link BEFORE INSERT ON memory_entities WHEN NEW.entity_name = '" +
       refused[bad] + "' BEGIN SELECT RAISE(ABORT, 'link refused'); END");
  for (const std::string& t : texts) record(t);

  EXPECT_EQ(drain(64), 1u);
  EXPECT_EQ(pending(), 1);
  EXPECT_EQ(db_->counters().pending_ops.load(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM token_case_stats WHERE token = '" + own_token[bad] + "'"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM token_case_stats WHERE token = '" + own_token[good] + "'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entities WHERE entity_name = '" + refused[good] +
                  "'"),
            1);
}

INSTANTIATE_TEST_SUITE_P(FirstOrSecond, DrainRowFailureInPassTest, ::testing::Values(0, 1));

// The (memory text, entity) links and the entities' mention counts, which do
// not depend on the rids a store drew.
std::vector<std::string> link_rows(KorvaneDB& db) {
  std::vector<std::string> out;
  ConnGuard guard = db.conn();
  auto st = guard->prepare(
      "SELECT m.text || ' -> ' || e.entity_name || ' x' || n.mention_count FROM memory_entities e "
      "JOIN memories m ON m.rid = e.memory_rid JOIN entities n ON n.name = e.entity_name "
      "ORDER BY 1");
  EXPECT_TRUE(st.ok());
  while (st.ok()) {
    auto row = st->step();
    if (!row.ok() || !*row) break;
    out.push_back(st->column_text(0));
  }
  return out;
}

TEST_F(DrainFailureTest, OnePassOverManyRowsLinksAsRowsAppliedOneAtATime) {
  // The second and third texts name Alice Johnson only in lower case, so
  // they are linked through the graph name the first row adds in the same
  // pass.
  const std::vector<std::string> texts = {
      "Alice Johnson met Bob Smith in Paris last spring.",
      "later that week alice johnson called from the office",
      "Carol Diaz visited Lisbon; alice johnson stayed home."};
  for (const std::string& t : texts) record(t);
  for (int pass = 0; pass < 3; ++pass) ASSERT_EQ(drain(1), 1u);
  const std::vector<std::string> one_by_one = link_rows(*db_);
  const Footprint clean = footprint();
  ASSERT_EQ(pending(), 0);
  reset_store();

  for (const std::string& t : texts) record(t);
  EXPECT_EQ(drain(64), 3u);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(db_->counters().pending_ops.load(), 0);
  EXPECT_EQ(link_rows(*db_), one_by_one);
  EXPECT_EQ(footprint(), clean);
  EXPECT_GT(count("SELECT COUNT(*) FROM memory_entities e JOIN memories m ON m.rid = "
                  "e.memory_rid WHERE m.text LIKE 'later%' AND e.entity_name = 'Alice Johnson'"),
            0);
}

// A pass that dies right after the hold that applied a record's post leaves
// the claims row that hold queued pending, its claims unwritten. The row is
// the dead pass's until its lease runs out; then a pass writes the claims
// (from the post's text, sealed on a keyed store) without doing the post's
// work again.
class DrainLeftClaimsTest : public DrainFailureTest,
                            public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(DrainLeftClaimsTest, AClaimsRowIsTakenUpOnlyOnceItsLeaseRunsOut) {
  const auto [lease_over, keyed] = GetParam();
  if (keyed) {
    db_.reset();
    open_memory(kDim, MasterKey{});
  }
  record("Alice works at Acme.");
  ASSERT_EQ(drain(64), 1u);
  const Footprint clean = footprint();
  const std::int64_t claims = count("SELECT COUNT(*) FROM claims");
  ASSERT_GT(claims, 0);

  exec("DELETE FROM claims");
  exec(std::string("UPDATE oplog SET applied = 0, timestamp = ") +
       (lease_over ? "0" : "CAST(strftime('%s', 'now') AS REAL)") +
       " WHERE op_type = 'materialize_record_claims'");
  db_->counters().pending_ops.fetch_add(1);
  ASSERT_EQ(pending(), 1);

  EXPECT_EQ(drain(64), lease_over ? 1u : 0u);
  EXPECT_EQ(pending(), lease_over ? 0 : 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims"), lease_over ? claims : 0);
  EXPECT_EQ(footprint().case_observations, clean.case_observations);
  EXPECT_EQ(footprint().links, clean.links);
}

INSTANTIATE_TEST_SUITE_P(LeaseOverOrNotAndKeyedOrNot, DrainLeftClaimsTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

// Called from a trigger inside the drain's hold: the first call starts a
// writer that waits for the write connection, and returns once it waits.
struct WriterProbe {
  KorvaneDB* db = nullptr;
  std::atomic<bool> started{false};
  std::thread writer;
  std::int64_t applied_seen = -1;
  std::int64_t counter_seen = -1;

  static void fn(sqlite3_context* ctx, int, sqlite3_value**) {
    auto* self = static_cast<WriterProbe*>(sqlite3_user_data(ctx));
    if (!self->started.exchange(true)) {
      self->writer = std::thread([self] {
        ConnGuard guard = self->db->conn();
        Result<std::int64_t> applied =
            guard->query_int64("SELECT COUNT(*) FROM oplog WHERE applied = 1 AND op_type = "
                               "'materialize_record_post'");
        self->applied_seen = applied.ok() ? *applied : -2;
        self->counter_seen = self->db->counters().pending_ops.load();
      });
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!self->db->write_conn_wanted() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
    }
    sqlite3_result_null(ctx);
  }
};

TEST_F(DrainTest, APassLetsAWaitingWriterInBetweenRowsWithItsRowsMarkedAndCounted) {
  record("Alice Johnson met Bob Smith in Paris last spring.");
  record("Carol Diaz visited Lisbon in June.");
  ASSERT_EQ(pending(), 2);
  WriterProbe probe;
  probe.db = db_.get();
  {
    ConnGuard guard = db_->conn();
    ASSERT_EQ(sqlite3_create_function(guard->raw(), "writer_probe", 0, SQLITE_UTF8, &probe,
                                      &WriterProbe::fn, nullptr, nullptr),
              SQLITE_OK);
  }
  exec("CREATE TEMP TRIGGER probe_link AFTER INSERT ON memory_entities "
       "BEGIN SELECT writer_probe(); END");

  EXPECT_EQ(drain(64), 2u);
  ASSERT_TRUE(probe.started.load());
  probe.writer.join();
  // The writer got the connection after the first row, not after the pass:
  // that row was committed with its mark, and the counter already followed.
  EXPECT_EQ(probe.applied_seen, 1);
  EXPECT_EQ(probe.counter_seen, 1);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(db_->counters().pending_ops.load(), 0);
}

// A record whose text names entities, so its follow-up row has work to do.
Result<std::string> record_one_with_names(KorvaneDB& db) {
  RecordRequest req;
  req.text = "Alice Johnson met Bob Smith in Paris last spring.";
  req.embedding = {1.0f, 0.0f, 0.0f, 0.0f};
  return db.record(req);
}

// Another handle or process on the same file applies a row after this pass
// read it and before its hold; no in-flight set of this engine covers that,
// so the hold must find the row applied and leave it alone.
class DrainSharedFileTest : public fixtures::StoreTest {};

TEST_F(DrainSharedFileTest, ARowAppliedElsewhereAfterThePassReadItIsNotAppliedAgain) {
  std::unique_ptr<KorvaneDB> db = open_ok(path(), kDim);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(record_one_with_names(*db).ok());

  // Holds the engine's write connection until the pass, having read the
  // row, waits for it; meanwhile the other handle's work lands.
  std::atomic<bool> held{false};
  std::thread other([&] {
    ConnGuard guard = db->conn();
    held = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!db->write_conn_wanted() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    raw_exec("UPDATE oplog SET applied = 1 WHERE applied = 0");
  });
  while (!held) std::this_thread::yield();
  auto applied = db->apply_pending_ops_once(64);
  other.join();
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  EXPECT_EQ(*applied, 0u);
  EXPECT_EQ(raw_rows("SELECT COUNT(*) FROM token_case_stats"), std::vector<std::string>{"0"});
  EXPECT_EQ(raw_rows("SELECT COUNT(*) FROM memory_entities"), std::vector<std::string>{"0"});
}

// The engine closes its write connection while a worker's pass may still run
// (the read pool stays open until the engine goes): the pass fails softly and
// leaves the row pending.
class DrainAfterCloseTest : public fixtures::StoreTest {};

TEST_F(DrainAfterCloseTest, APassThatReachesARowAfterCloseFailsWithoutTouchingSqlite) {
  std::unique_ptr<KorvaneDB> db = open_ok(path(), kDim);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(record_one_with_names(*db).ok());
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
