#include "engine/store/wal_checkpointer.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/sqlite.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Small enough that a test's few hundred commits cross it many times.
constexpr int kThreshold = 64;
// Frames of one test transaction: a row of this size spans a few pages.
constexpr int kRowBytes = 6000;
constexpr int kPageSize = 4096;
constexpr int kFrameHeader = 24;
constexpr int kWalHeader = 32;

class WalCheckpointerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kv-wal-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/store.db";
    auto opened = db::Connection::open(path_);
    ASSERT_TRUE(opened.ok());
    writer_ = std::move(opened).value();
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=" +
         std::to_string(kThreshold) + "; CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)");
    ASSERT_TRUE(checkpointer_.install(writer_.raw()).ok());
  }
  void TearDown() override {
    (void)writer_.close();
    fs::remove_all(dir_);
  }

  void exec(const std::string& sql) { ASSERT_TRUE(writer_.exec(sql).ok()) << sql; }
  // `pause` between commits stands for the rest of a writer's work.
  void commit_rows(int n, std::chrono::microseconds pause = std::chrono::microseconds(0)) {
    for (int i = 0; i < n; ++i) {
      exec("INSERT INTO t (v) VALUES (randomblob(" + std::to_string(kRowBytes) + "))");
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }
  // The log file never shrinks, so its size is the longest the log has been.
  std::int64_t longest_log_frames() const {
    std::error_code ec;
    const auto size = static_cast<std::int64_t>(fs::file_size(path_ + "-wal", ec));
    if (ec) return 0;
    return (size - kWalHeader) / (kPageSize + kFrameHeader);
  }
  // Rows and integrity as a fresh connection reads them once every other
  // connection is gone.
  void expect_store_intact(std::int64_t rows) {
    ASSERT_TRUE(writer_.close().ok());
    auto reopened = db::Connection::open(path_);
    ASSERT_TRUE(reopened.ok());
    auto count = reopened->query_int64("SELECT count(*) FROM t");
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(*count, rows);
    auto check = reopened->query_opt_text("PRAGMA integrity_check");
    ASSERT_TRUE(check.ok() && *check);
    EXPECT_EQ(**check, "ok");
  }

  std::string dir_;
  std::string path_;
  db::Connection writer_;
  WalCheckpointer checkpointer_;
};

TEST_F(WalCheckpointerTest, WithoutHelperTheWriterCheckpointsAtTheThreshold) {
  commit_rows(300);
  EXPECT_GT(checkpointer_.writer_checkpoints(), 0u);
  EXPECT_EQ(checkpointer_.helper_checkpoints(), 0u);
  // SQLite's own rule: the log starts over after each checkpoint, so it never
  // holds much more than the threshold plus one transaction.
  EXPECT_LE(longest_log_frames(), kThreshold + 8);
  expect_store_intact(300);
}

class WalCheckpointerPaceTest : public WalCheckpointerTest,
                                public ::testing::WithParamInterface<int> {};

// At either pace the log starts over: with pauses the helper copies most of
// it, and a writer that never pauses still finishes the copy itself.
TEST_P(WalCheckpointerPaceTest, HelperCopiesBesideTheWriterAndTheLogStaysBounded) {
  std::atomic<bool> stop{false};
  std::thread helper([&] {
    EXPECT_TRUE(checkpointer_.serve(path_, [&] { return stop.load(); }).ok());
  });
  while (!checkpointer_.helper_attached()) std::this_thread::yield();
  commit_rows(600, std::chrono::microseconds(GetParam()));
  stop = true;
  helper.join();
  EXPECT_FALSE(checkpointer_.helper_attached());
  if (GetParam() > 0) EXPECT_GT(checkpointer_.helper_checkpoints(), 0u);
  // The writer finishes the copy when the log reaches the restart length (or
  // at a later commit when the helper was copying just then), so the log
  // starts over instead of growing with every commit.
  EXPECT_LE(longest_log_frames(), kThreshold * (WalCheckpointer::kRestartFactor + 1));
  expect_store_intact(600);
}

INSTANTIATE_TEST_SUITE_P(WriterPauses, WalCheckpointerPaceTest, ::testing::Values(200, 0));

// A transaction of many times the threshold (a large batch of records) is
// copied by the helper, not by the writer as it commits; with the helper
// keeping up, the log starts over without the writer copying at all.
TEST_F(WalCheckpointerTest, ABigCommitsFramesGoToTheHelper) {
  std::atomic<bool> stop{false};
  std::thread helper([&] {
    EXPECT_TRUE(checkpointer_.serve(path_, [&] { return stop.load(); }).ok());
  });
  while (!checkpointer_.helper_attached()) std::this_thread::yield();
  // About three and a half times the threshold in frames each, every one as
  // long as the last: a log started over is no shorter than the one before.
  constexpr int kRowsPerCommit = 150;
  constexpr int kCommits = 8;  // twice the restart length, were the log never started over
  for (int c = 0; c < kCommits; ++c) {
    const std::uint64_t copies = checkpointer_.helper_checkpoints();
    exec("BEGIN");
    commit_rows(kRowsPerCommit);
    exec("COMMIT");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (checkpointer_.helper_checkpoints() == copies &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(checkpointer_.helper_checkpoints(), copies) << "commit " << c;
  }
  stop = true;
  helper.join();
  EXPECT_EQ(checkpointer_.writer_checkpoints(), 0u);
  // Each transaction found the last one copied and started the log over.
  EXPECT_LT(longest_log_frames(), kThreshold * WalCheckpointer::kRestartFactor / 2);
  expect_store_intact(kRowsPerCommit * kCommits);
}

TEST_F(WalCheckpointerTest, DetachedHelperLeavesTheWriterToCheckpoint) {
  std::atomic<bool> stop{false};
  std::thread helper([&] { (void)checkpointer_.serve(path_, [&] { return stop.load(); }); });
  while (!checkpointer_.helper_attached()) std::this_thread::yield();
  stop = true;
  helper.join();
  const std::uint64_t before = checkpointer_.writer_checkpoints();
  commit_rows(300);
  EXPECT_GT(checkpointer_.writer_checkpoints(), before);
  EXPECT_LE(longest_log_frames(), kThreshold + 8);
  expect_store_intact(300);
}

TEST_F(WalCheckpointerTest, ShutEndsTheHelperAndKeepsItAway) {
  std::thread helper([&] { EXPECT_TRUE(checkpointer_.serve(path_, [] { return false; }).ok()); });
  while (!checkpointer_.helper_attached()) std::this_thread::yield();
  commit_rows(100);
  // Returns only once the helper's connection is closed.
  checkpointer_.shut();
  EXPECT_FALSE(checkpointer_.helper_attached());
  helper.join();
  // A helper started after the close never attaches: serve returns at once.
  EXPECT_TRUE(checkpointer_.serve(path_, [] { return false; }).ok());
  const std::uint64_t before = checkpointer_.writer_checkpoints();
  commit_rows(300);
  EXPECT_GT(checkpointer_.writer_checkpoints(), before);
  expect_store_intact(400);
}

TEST(WalCheckpointerInstall, AutomaticCheckpointsOffStayOffAndInMemoryStoresNeedNoHelper) {
  auto opened = db::Connection::open(":memory:");
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(opened->exec("PRAGMA wal_autocheckpoint=0").ok());
  WalCheckpointer checkpointer;
  ASSERT_TRUE(checkpointer.install(opened->raw()).ok());
  // Nothing to serve: returns at once instead of waiting for a stop.
  EXPECT_TRUE(checkpointer.serve(":memory:", [] { return false; }).ok());
  EXPECT_FALSE(checkpointer.helper_attached());
}

}  // namespace
}  // namespace korvane
