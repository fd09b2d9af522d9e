/*
 * Exercises the log through a KorvaneDB and reads the results back with SQL. The OplogTest cases
 * run on an in-memory store and cover the pending counter and its limit, row order, the lock rule
 * for ticking the clock, and the visible sequence. The parameterised case needs a store on disk,
 * where a second connection holds the write lock while a writer waits on another thread.
 */
#include "engine/oplog/oplog.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/encryption.h"
#include "base/hlc.h"
#include "base/unix_time.h"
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

  // Gives the value as text, so numbers are compared as strings such as "0". A query without a
  // value yields an empty string.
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
  // The count went from 1 to 0 on the first marking; the repeated id and the unknown one must not
  // take it lower.
  EXPECT_EQ(db_->counters().pending_ops.load(), 0);

  // Setting the counter replaces writing 10,000 rows, since the limit is checked against it:
  // 10,000 is refused here and 9,999 is accepted below.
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

TEST_F(OplogTest, ClockIsTickedOnlyUnderTheWriteLock) {
  struct Case {
    const char* begin;  // how the transaction is opened, if at all
    // A plain BEGIN is deferred in SQLite, so the write lock comes with the first writing
    // statement. The DELETE takes it although no row matches.
    bool stamps;
  };
  // A transaction that has only read does not hold the lock yet: another
  // connection could still commit a later stamp before this one's row.
  for (const Case& c : {Case{"", false}, Case{"BEGIN; SELECT COUNT(*) FROM oplog", false},
                        Case{"BEGIN IMMEDIATE", true},
                        Case{"BEGIN; DELETE FROM oplog WHERE op_id = 'none'", true}}) {
    ConnGuard g = db_->conn();
    ASSERT_TRUE(g->exec(c.begin).ok()) << c.begin;
    Result<Hlc> stamp = db_->tick_hlc_on(*g);
    EXPECT_EQ(stamp.ok(), c.stamps) << c.begin;
    if (!stamp.ok()) EXPECT_EQ(stamp.error().kind(), ErrorKind::kDatabase);
    // Ends the transaction before the next case, since SQLite refuses a BEGIN inside an open one.
    if (g->in_transaction()) ASSERT_TRUE(g->exec("ROLLBACK").ok());
  }
}

// The writers that take their own transaction, each writing one row.
struct OwnTransactionWriter {
  // Becomes part of both the test name and the temporary directory, so it must be unique and use
  // only letters, digits and underscores.
  const char* name;
  std::function<Result<std::string>(KorvaneDB&)> write;
};

const OwnTransactionWriter kOwnTransactionWriters[] = {
    {"LogOp",
     [](KorvaneDB& db) {
       return db.log_op("note", std::nullopt, nlohmann::json::object(), std::nullopt);
     }},
    {"LogOpPending",
     [](KorvaneDB& db) {
       return db.log_op_pending("forget", std::nullopt, nlohmann::json::object(), std::nullopt,
                                std::nullopt);
     }},
};

// Uses a file because a ":memory:" database is private to its connection, so a second connection
// could not contend for its lock.
class OplogFileTest : public ::testing::TestWithParam<OwnTransactionWriter> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kv_oplog_" + std::to_string(::getpid()) + "_" + GetParam().name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto opened = KorvaneDB::create(path(), 4);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(opened).value();
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string path() const { return (dir_ / "s.db").string(); }

  std::filesystem::path dir_;
  std::unique_ptr<KorvaneDB> db_;
};

// Another connection commits a row stamped ahead of this handle's clock
// while the writer waits for the write lock.
TEST_P(OplogFileTest, RowWaitingForTheLockIsStampedAfterWhatCommittedMeanwhile) {
  auto other = db::Connection::open(path());
  ASSERT_TRUE(other.ok());
  // The first field is in milliseconds, so 60'000 puts the stamp a minute ahead. The wall clock
  // alone cannot pass it during the 200 ms wait below.
  const Hlc ahead{static_cast<std::uint64_t>(now_secs() * 1000) + 60'000, 0, 7};
  const HlcBytes ahead_bytes = ahead.encode();
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").ok());
  {
    auto st = other->prepare("INSERT INTO oplog (op_id, op_type, timestamp, hlc) VALUES "
                             "('held', 'note', 0, ?1)");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind_blob(1, ahead_bytes.data(), ahead_bytes.size()).ok());
    ASSERT_TRUE(st->run().ok());
  }
  Result<std::string> written = Error::database("not run");
  std::thread writer([&] { written = GetParam().write(*db_); });
  // Gives the writer time to reach the held lock. If it starts later than this the test still
  // passes, but without having exercised the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Must stay an EXPECT: a fatal assertion would return before the join, and destroying a joinable
  // std::thread terminates the process.
  EXPECT_TRUE(other->exec("COMMIT").ok());
  writer.join();
  ASSERT_TRUE(written.ok()) << written.error().message();

  ConnGuard g = db_->conn();
  auto st = g->prepare("SELECT hlc FROM oplog WHERE op_id = ?1");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->bind_text(1, *written).ok());
  ASSERT_TRUE(st->step_row().ok());
  std::optional<Hlc> stamp = Hlc::decode(st->column_blob_view(0));
  ASSERT_TRUE(stamp.has_value());
  EXPECT_GT(*stamp, ahead);
}

INSTANTIATE_TEST_SUITE_P(OwnTransaction, OplogFileTest,
                         ::testing::ValuesIn(kOwnTransactionWriters),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OplogTest, VisibleSequenceNeverGoesDown) {
  db_->bump_visible_seq("ns", 7);
  db_->bump_visible_seq("ns", 3);
  std::lock_guard lock(db_->visible_seq().mu);
  // A missing namespace makes at() throw, which fails the test too.
  EXPECT_EQ(db_->visible_seq().by_namespace.at("ns"), 7u);
}

}  // namespace
}  // namespace korvane
