#include "engine/store/wal_gather_vfs.h"

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/sqlite.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// A row of this size spans two pages, so each commit writes several frames.
constexpr int kRowBytes = 6000;

class WalGatherVfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kv-gather-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/store.db";
    auto vfs = gathered_wal_vfs();
    ASSERT_TRUE(vfs.ok());
    auto opened = db::Connection::open_on_vfs(path_, *vfs);
    ASSERT_TRUE(opened.ok());
    writer_ = std::move(opened).value();
    // No automatic checkpoint: every committed row stays in the log, so the
    // tests read it from there.
    exec(writer_,
         "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0; "
         "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)");
  }
  void TearDown() override {
    (void)writer_.close();
    fs::remove_all(dir_);
  }

  static void exec(db::Connection& conn, const std::string& sql) {
    ASSERT_TRUE(conn.exec(sql).ok()) << sql;
  }
  static std::int64_t count_rows(db::Connection& conn) {
    auto n = conn.query_int64("SELECT count(*) FROM t");
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : -1;
  }
  static void insert_row(db::Connection& conn, int bytes = kRowBytes) {
    exec(conn, "INSERT INTO t (v) VALUES (randomblob(" + std::to_string(bytes) + "))");
  }

  std::string dir_;
  std::string path_;
  db::Connection writer_;
};

TEST_F(WalGatherVfsTest, AnotherConnectionSeesEveryCommitAsSoonAsItReturns) {
  auto opened = db::Connection::open(path_);
  ASSERT_TRUE(opened.ok());
  db::Connection reader = std::move(opened).value();
  for (int i = 1; i <= 50; ++i) {
    insert_row(writer_);
    ASSERT_EQ(count_rows(reader), i);
  }
  auto sum = reader.query_int64("SELECT sum(length(v)) FROM t");
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(*sum, 50 * kRowBytes);
}

// A copy of the files taken while the writer is still open is what a crash
// right after the last commit leaves behind: recovery must find every row.
TEST_F(WalGatherVfsTest, TheLogOnDiskHoldsEveryReturnedCommit) {
  exec(writer_, "BEGIN");
  insert_row(writer_);
  exec(writer_, "COMMIT");
  for (int i = 0; i < 40; ++i) insert_row(writer_);
  const std::string copy = dir_ + "/copy.db";
  fs::copy_file(path_, copy);
  fs::copy_file(path_ + "-wal", copy + "-wal");
  auto opened = db::Connection::open(copy);
  ASSERT_TRUE(opened.ok());
  db::Connection recovered = std::move(opened).value();
  EXPECT_EQ(count_rows(recovered), 41);
  auto check = recovered.query_opt_text("PRAGMA integrity_check");
  ASSERT_TRUE(check.ok() && *check);
  EXPECT_EQ(**check, "ok");
}

// A transaction larger than the gathering bound goes out in parts and its
// pages are read back (the page cache spills, then reads its own frames)
// before it commits; one rolled back leaves nothing visible.
TEST_F(WalGatherVfsTest, TransactionsLargerThanTheBoundCommitAndRollBack) {
  exec(writer_, "PRAGMA cache_size=16");
  const int rows = static_cast<int>(2 * kMaxGathered / kRowBytes) + 10;
  exec(writer_, "BEGIN");
  for (int i = 0; i < rows; ++i) insert_row(writer_);
  auto inside = writer_.query_int64("SELECT sum(length(v)) FROM t");
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(*inside, static_cast<std::int64_t>(rows) * kRowBytes);
  exec(writer_, "COMMIT");
  exec(writer_, "BEGIN");
  for (int i = 0; i < rows; ++i) insert_row(writer_);
  exec(writer_, "ROLLBACK");
  insert_row(writer_);

  auto opened = db::Connection::open(path_);
  ASSERT_TRUE(opened.ok());
  db::Connection reader = std::move(opened).value();
  EXPECT_EQ(count_rows(reader), rows + 1);
  exec(reader, "PRAGMA wal_checkpoint(TRUNCATE)");
  auto check = reader.query_opt_text("PRAGMA integrity_check");
  ASSERT_TRUE(check.ok() && *check);
  EXPECT_EQ(**check, "ok");
}

// A checkpoint started over the log: the writer's next frames land at its
// start, behind bytes the layer may still have seen as the end.
TEST_F(WalGatherVfsTest, WritesAfterTheLogStartsOverAreKept) {
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20; ++i) insert_row(writer_);
    exec(writer_, "PRAGMA wal_checkpoint(RESTART)");
  }
  insert_row(writer_);
  ASSERT_TRUE(writer_.close().ok());
  auto opened = db::Connection::open(path_);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(count_rows(*opened), 61);
}

TEST_F(WalGatherVfsTest, RegistersOnceUnderOneName) {
  auto first = gathered_wal_vfs();
  auto second = gathered_wal_vfs();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_STREQ(*first, *second);
}

}  // namespace
}  // namespace korvane
