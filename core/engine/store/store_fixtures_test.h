// Test-only helpers for engine tests that need real stores: a fresh folder
// per test with a store file in it (`StoreTest`), and a connection holding
// the store's real schema (`real_schema_connection`), so a test of one
// component runs against the tables the engine writes rather than a
// hand-written copy that can drift from them.
//
// Not thread-safe; each test owns its fixture.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "engine/engine.h"

namespace korvane::fixtures {

inline constexpr std::size_t kTestDim = 384;

// A private in-memory connection holding the current schema (every table,
// index and trigger a new store file has), as the engine's write connection
// is set up. A failure fails the current test.
db::Connection real_schema_connection();

// Every row of `sql` with its columns joined by '|' ("NULL" for NULL).
std::vector<std::string> text_rows(db::Connection& conn, const std::string& sql);

// A fresh folder per test, removed afterwards, holding `path()`.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string path() const { return (dir_ / "store.db").string(); }
  const std::filesystem::path& dir() const { return dir_; }

  // Opens (creating) the store at `p`; nullptr with a test failure when the
  // open fails.
  std::unique_ptr<KorvaneDB> open_ok(const std::string& p, std::size_t dim = kTestDim);
  std::unique_ptr<KorvaneDB> open_ok() { return open_ok(path()); }

  // Runs SQL on the file through a plain connection of its own.
  void raw_exec(const std::string& sql);
  std::vector<std::string> raw_rows(const std::string& sql);

 private:
  std::filesystem::path dir_;
};

// An in-memory engine per test (with a key when asked), and SQL helpers that
// run on its write connection. Subclasses open it in their SetUp.
class MemoryStoreTest : public ::testing::Test {
 protected:
  // Opens a fresh in-memory store of width `dim` into `db_`; a failure fails
  // the current test.
  void open_memory(std::size_t dim, const std::optional<MasterKey>& key = std::nullopt);

  void exec(const std::string& sql);
  // The integer `sql` yields; -1 with a test failure when it fails.
  std::int64_t count(const std::string& sql);
  // The text `sql` yields; "<none>" when it yields no row or NULL.
  std::string text(const std::string& sql);

  std::unique_ptr<KorvaneDB> db_;
};

}  // namespace korvane::fixtures
