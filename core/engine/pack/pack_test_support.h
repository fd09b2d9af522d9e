// Fixtures for the pack tests: a private temporary folder and an in-memory
// store with helpers that plant rows with SQL.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "engine/engine.h"
#include "engine/pack/manifest.h"

namespace korvane::pack {

// Each test gets a fresh folder and store in SetUp and loses both in TearDown, so nothing planted
// by one test reaches another.
class PackStoreTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kDim = 4;

  void SetUp() override {
    // Process id and test name together keep tests running in parallel processes out of each
    // other's folder.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("korvanedb_pack_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same name may have left.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto opened = KorvaneDB::create(":memory:", kDim);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(*opened);
  }
  void TearDown() override {
    // The store is released before the folder is deleted.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // A failed ASSERT here returns only from this helper; the calling test goes on.
  void exec(const std::string& sql) {
    ConnGuard g = db_->conn();
    ASSERT_TRUE(g->exec(sql).ok()) << sql << ": " << g->errmsg();
  }

  void add_memory(const std::string& rid, const std::string& text, const std::string& ns,
                  const std::string& status = "active") {
    exec("INSERT INTO memories (rid, text, created_at, updated_at, last_access, namespace, "
         "consolidation_status) VALUES ('" + rid + "', '" + text + "', 1, 1, 1, '" + ns +
         "', '" + status + "')");
  }

  // The dimension matches the store that SetUp creates.
  static PackManifest manifest() {
    PackManifest m;
    m.name = "Kitchen";
    m.version = "1";
    m.origin = "chef";
    m.embedder.dim = kDim;
    return m;
  }

  // Count or text of one query against a pack file.
  static std::int64_t count_in(const std::string& file, const std::string& sql) {
    // Opened read-only so that counting cannot change the pack being checked.
    auto conn = db::Connection::open_read_only(file);
    EXPECT_TRUE(conn.ok());
    // No count can be -1, so the caller's comparison fails too.
    if (!conn.ok()) return -1;
    auto n = conn->query_int64(sql);
    EXPECT_TRUE(n.ok()) << sql;
    return n.ok() ? *n : -1;
  }

  std::filesystem::path dir_;
  std::unique_ptr<KorvaneDB> db_;
};

}  // namespace korvane::pack
