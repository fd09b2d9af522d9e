#include "engine/store/savepoint.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace korvane {
namespace {

class SavepointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    exec("CREATE TABLE t (v INTEGER)");
  }
  void TearDown() override { sqlite3_close(db_); }

  void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
  int count() {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "SELECT count(*) FROM t", -1, &st, nullptr);
    sqlite3_step(st);
    int n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return n;
  }
  bool in_transaction() { return sqlite3_get_autocommit(db_) == 0; }

  sqlite3* db_ = nullptr;
};

TEST_F(SavepointTest, DroppingUnreleasedUndoesItsChangesAndKeepsTheOuterTransaction) {
  exec("BEGIN");
  exec("INSERT INTO t VALUES (1)");
  {
    auto sp = SavepointGuard::open(db_, "batch_record");
    ASSERT_TRUE(sp.ok());
    exec("INSERT INTO t VALUES (2)");
    exec("INSERT INTO t VALUES (3)");
    EXPECT_EQ(count(), 3);
  }
  EXPECT_EQ(count(), 1);
  EXPECT_TRUE(in_transaction());
  exec("COMMIT");
  EXPECT_EQ(count(), 1);
}

TEST_F(SavepointTest, ReleaseKeepsChangesAndCommitsWhenItStartedTheTransaction) {
  auto sp = SavepointGuard::open(db_, "weight_swap");
  ASSERT_TRUE(sp.ok());
  EXPECT_TRUE(in_transaction());
  // The transaction is the undo: no savepoint is opened inside it, which
  // would make every statement of a long transaction slower than the last.
  EXPECT_EQ(sqlite3_exec(db_, "RELEASE weight_swap", nullptr, nullptr, nullptr), SQLITE_ERROR);
  exec("INSERT INTO t VALUES (1)");
  EXPECT_TRUE(sp->release().ok());
  EXPECT_FALSE(in_transaction());
  EXPECT_EQ(count(), 1);
  // A released guard is finished: a second release is an error, the drop a no-op.
  EXPECT_FALSE(sp->release().ok());
}

TEST_F(SavepointTest, NestedGuardsAndMoves) {
  auto outer = SavepointGuard::open(db_, "outer_sp");
  ASSERT_TRUE(outer.ok());
  exec("INSERT INTO t VALUES (1)");
  {
    auto inner = SavepointGuard::open(db_, "inner_sp");
    ASSERT_TRUE(inner.ok());
    exec("INSERT INTO t VALUES (2)");
    SavepointGuard moved = std::move(*inner);  // the moved-from guard must not roll back
  }
  EXPECT_EQ(count(), 1);
  ASSERT_TRUE(outer->release().ok());
  EXPECT_EQ(count(), 1);
}

TEST_F(SavepointTest, FailuresAreDatabaseErrors) {
  auto bad_name = SavepointGuard::open(db_, "x; DROP TABLE t");
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.error().kind(), ErrorKind::kDatabase);
  EXPECT_EQ(count(), 0);

  exec("BEGIN");
  auto sp = SavepointGuard::open(db_, "link_core_txn");
  ASSERT_TRUE(sp.ok());
  exec("INSERT INTO t VALUES (1)");
  // Someone released it behind the guard's back: RELEASE fails.
  exec("RELEASE link_core_txn");
  auto st = sp->release();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "database error: no such savepoint: link_core_txn");
  exec("ROLLBACK");

  // A closed connection has no handle: refused, never passed to SQLite.
  auto closed = SavepointGuard::open(nullptr, "record_post");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind(), ErrorKind::kDatabase);
  EXPECT_EQ(closed.error().message(), "database error: connection is closed");
}

// A savepoint that starts the transaction takes the write lock at once, so
// a second writer waits (here: fails at once, with no busy timeout) at its
// BEGIN instead of both reading and then one failing at its first write; an
// unreleased one rolls the whole transaction back.
TEST(SavepointLockTest, OutsideATransactionItBeginsImmediate) {
  const std::string path = ::testing::TempDir() + "savepoint_lock_" +
                           std::to_string(::getpid()) + ".db";
  std::remove(path.c_str());
  sqlite3* a = nullptr;
  sqlite3* b = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &a), SQLITE_OK);
  ASSERT_EQ(sqlite3_open(path.c_str(), &b), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(a, "PRAGMA journal_mode=WAL; CREATE TABLE t (v INTEGER)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  {
    auto sp = SavepointGuard::open(a, "weight_swap");
    ASSERT_TRUE(sp.ok());
    EXPECT_EQ(sqlite3_exec(b, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_BUSY);
    ASSERT_EQ(sqlite3_exec(a, "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  EXPECT_NE(sqlite3_get_autocommit(a), 0);
  ASSERT_EQ(sqlite3_exec(b, "BEGIN IMMEDIATE; INSERT INTO t VALUES (2); COMMIT", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(a, "SELECT group_concat(v) FROM t", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "2");
  sqlite3_finalize(st);
  sqlite3_close(a);
  sqlite3_close(b);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace korvane
