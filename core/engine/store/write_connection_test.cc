#include "engine/store/write_connection.h"

#include <gtest/gtest.h>

#include "base/sqlite.h"

namespace korvane {
namespace {

// PRAGMA temp_store reads 2 for memory, 1 for files.
constexpr std::int64_t kMemory = 2;

std::int64_t temp_store(db::Connection& conn) {
  auto v = conn.query_int64("PRAGMA temp_store");
  return v.ok() ? *v : -1;
}

TEST(WriteConnection, VacuumRunsOnFilesAndMemoryComesBackEvenWhenItFails) {
  auto opened = db::Connection::open(":memory:");
  ASSERT_TRUE(opened.ok());
  db::Connection& conn = *opened;
  ASSERT_TRUE(conn.exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('a')").ok());
  ASSERT_TRUE(keep_temporary_data_in_memory(conn).ok());
  EXPECT_EQ(temp_store(conn), kMemory);

  EXPECT_TRUE(vacuum_on_write_connection(conn, "VACUUM").ok());
  EXPECT_EQ(temp_store(conn), kMemory);

  // A batch that fails after the switch: its error is passed on and memory
  // is set again.
  Status failed = vacuum_on_write_connection(conn, "VACUUM; SELECT no_such_column FROM t");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(temp_store(conn), kMemory);
}

}  // namespace
}  // namespace korvane
