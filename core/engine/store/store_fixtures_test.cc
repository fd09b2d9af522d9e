/*
 * Implements the shared fixtures: stores in a folder per test, in-memory engines, and SQL helpers
 * that turn results into plain strings and numbers. StoreTest's raw helpers open their own
 * connection on the file, while MemoryStoreTest's go through the engine's connection, so
 * open_memory must have succeeded before they are used. Failures are reported to the running test,
 * and the helpers that return a value then hand back a fallback.
 */
#include "engine/store/store_fixtures_test.h"

#include <unistd.h>

#include "engine/store/schema.h"

namespace korvane::fixtures {

namespace fs = std::filesystem;

db::Connection real_schema_connection() {
  auto conn = db::Connection::open(":memory:");
  EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().message());
  // EXPECT does not leave the function, so the failed open is handled here before conn is used.
  if (!conn.ok()) return db::Connection();
  Status schema = conn->exec(schema_sql());
  EXPECT_TRUE(schema.ok()) << (schema.ok() ? "" : schema.error().message());
  return std::move(conn).value();
}

std::vector<std::string> text_rows(db::Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << sql;
  if (!stmt.ok()) return out;
  while (true) {
    auto more = stmt->step();
    EXPECT_TRUE(more.ok()) << sql;
    // An error and the end of the rows both stop the loop; rows read so far are returned. A row of
    // 7, NULL and x becomes 7|NULL|x.
    if (!more.ok() || !*more) break;
    std::string line;
    for (int i = 0; i < stmt->column_count(); ++i) {
      if (i) line += '|';
      line += stmt->column_is_null(i) ? "NULL" : stmt->column_text(i);
    }
    out.push_back(std::move(line));
  }
  return out;
}

void StoreTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  dir_ = fs::temp_directory_path() / ("kv_" + std::string(info->test_suite_name()) + "_" +
                                      std::to_string(::getpid()) + "_" + info->name());
  // Clears what an earlier run with the same process id may have left.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
}

void StoreTest::TearDown() { fs::remove_all(dir_); }

std::unique_ptr<KorvaneDB> StoreTest::open_ok(const std::string& p, std::size_t dim) {
  auto db = KorvaneDB::create(p, dim);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message());
  return db.ok() ? std::move(db).value() : nullptr;
}

void StoreTest::raw_exec(const std::string& sql) {
  // Always uses path(), even if the test opened a store elsewhere with open_ok. The connection
  // closes on return.
  auto conn = db::Connection::open(path());
  ASSERT_TRUE(conn.ok());
  Status s = conn->exec(sql);
  ASSERT_TRUE(s.ok()) << s.error().message();
}

std::vector<std::string> StoreTest::raw_rows(const std::string& sql) {
  auto conn = db::Connection::open(path());
  EXPECT_TRUE(conn.ok());
  if (!conn.ok()) return {};
  return text_rows(*conn, sql);
}

void MemoryStoreTest::open_memory(std::size_t dim, const std::optional<MasterKey>& key) {
  // A key, when present, selects the encrypted store.
  auto opened = key ? KorvaneDB::create_encrypted(":memory:", dim, *key)
                    : KorvaneDB::create(":memory:", dim);
  // Leaves only this function on failure, with db_ as it was; the caller's code goes on.
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  db_ = std::move(opened).value();
}

void MemoryStoreTest::exec(const std::string& sql) {
  ConnGuard g = db_->conn();
  Status st = g->exec(sql);
  ASSERT_TRUE(st.ok()) << sql << ": " << st.error().message();
}

std::int64_t MemoryStoreTest::count(const std::string& sql) {
  ConnGuard g = db_->conn();
  auto n = g->query_int64(sql);
  EXPECT_TRUE(n.ok()) << sql << ": " << (n.ok() ? "" : n.error().message());
  return n.ok() ? *n : -1;
}

std::string MemoryStoreTest::text(const std::string& sql) {
  ConnGuard g = db_->conn();
  auto v = g->query_opt_text(sql);
  // A failing query also yields this marker and, unlike in count, does not fail the test by
  // itself.
  return v.ok() && v->has_value() ? **v : std::string("<none>");
}

}  // namespace korvane::fixtures
