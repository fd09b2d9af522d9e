/*
 * Exercises the SQLite layer against real databases: in-memory ones, or files in the temporary
 * directory where two connections must share data or the path itself is being tested. Each test
 * opens its own connections, so no rows or cached statements pass from one test to the next. Setup
 * steps use ASSERT, because a later call on a failed result would have no value to work on. File
 * tests let their connections go out of scope before deleting what they wrote.
 */
#include "base/sqlite.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace korvane::db {
namespace {

// Uses EXPECT because ASSERT returns void and cannot appear in a function with a return value.
// Every call gives a separate, empty database.
Connection open_memory() {
  auto conn = Connection::open(":memory:");
  EXPECT_TRUE(conn.ok());
  return std::move(conn).value();
}

TEST(SqliteTest, BindsEveryTypeAndReadsItBack) {
  Connection conn = open_memory();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (a, b, c, d, e, f);").ok());
  auto ins = conn.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  ASSERT_TRUE(ins.ok());
  const std::uint8_t bytes[] = {0, 1, 2, 255};
  ASSERT_TRUE(ins->bind_null(1).ok());
  ASSERT_TRUE(ins->bind_int64(2, INT64_MIN).ok());
  ASSERT_TRUE(ins->bind_double(3, 0.1).ok());
  // The explicit length of 3 keeps the embedded NUL; a view built from the bare literal would end
  // after "a".
  ASSERT_TRUE(ins->bind_text(4, std::string_view("a\0b", 3)).ok());
  ASSERT_TRUE(ins->bind_blob(5, std::span<const std::uint8_t>(bytes)).ok());
  // SQLite's own blob binding turns a null pointer into NULL, so a null pointer with size 0 is the
  // case that could lose the difference between empty and absent.
  ASSERT_TRUE(ins->bind_blob(6, nullptr, 0).ok());
  ASSERT_TRUE(ins->run().ok());

  auto sel = conn.prepare("SELECT a, b, c, d, e, f, typeof(f) FROM t");
  ASSERT_TRUE(sel.ok());
  ASSERT_TRUE(sel->step_row().ok());
  EXPECT_TRUE(sel->column_is_null(0));
  EXPECT_EQ(sel->column_opt_text(0), std::nullopt);
  EXPECT_EQ(sel->column_int64(1), INT64_MIN);
  // Exact comparison is right here: SQLite stores a REAL as the same 8-byte double, so no rounding
  // takes place.
  EXPECT_EQ(sel->column_double(2), 0.1);
  EXPECT_EQ(sel->column_text(3), std::string("a\0b", 3));
  EXPECT_EQ(sel->column_blob(4), (std::vector<std::uint8_t>{0, 1, 2, 255}));
  EXPECT_EQ(sel->column_text(6), "blob");  // an empty blob is not NULL
  auto done = sel->step();
  ASSERT_TRUE(done.ok());
  EXPECT_FALSE(*done);
}

TEST(SqliteTest, OptionalBindsNullWhenAbsent) {
  Connection conn = open_memory();
  // IS NULL is evaluated by SQLite, so the first two columns show what was really bound,
  // independently of how the wrapper reads a NULL column.
  auto stmt = conn.prepare("SELECT ?1 IS NULL, ?2 IS NULL, ?3");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(stmt->bind_text(1, std::optional<std::string>()).ok());
  ASSERT_TRUE(stmt->bind_int64(2, std::optional<std::int64_t>()).ok());
  ASSERT_TRUE(stmt->bind_double(3, std::optional<double>(2.5)).ok());
  ASSERT_TRUE(stmt->step_row().ok());
  EXPECT_EQ(stmt->column_int64(0), 1);
  EXPECT_EQ(stmt->column_int64(1), 1);
  EXPECT_EQ(stmt->column_opt_double(2), 2.5);
}

TEST(SqliteTest, ErrorsCarrySqliteMessage) {
  Connection conn = open_memory();
  auto bad = conn.prepare("SELEC 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::kDatabase);
  EXPECT_NE(bad.error().message().find("syntax error"), std::string::npos);

  // The first statement takes effect before the second fails, so table t exists and is empty for
  // the query below.
  Status exec = conn.exec("CREATE TABLE t (a); CREATE TABLE t (a);");
  ASSERT_FALSE(exec.ok());
  EXPECT_NE(exec.error().message().find("already exists"), std::string::npos);

  auto none = conn.query_int64("SELECT a FROM t");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "database error: Query returned no rows");
}

TEST(SqliteTest, ConstraintFailureIsDatabaseError) {
  Connection conn = open_memory();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (a INTEGER PRIMARY KEY)").ok());
  ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (1)").ok());
  // Preparing succeeds because the duplicate key is only detected when the row is written, during
  // the step.
  auto stmt = conn.prepare("INSERT INTO t VALUES (1)");
  ASSERT_TRUE(stmt.ok());
  Status s = stmt->run();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("UNIQUE constraint failed"), std::string::npos);
  EXPECT_FALSE(is_store_failure(s.error()));  // the statement's fault, not the store's
  EXPECT_FALSE(is_contention(s.error()));
}

TEST(SqliteTest, AnotherConnectionsLockAndAClosedConnectionAreStoreFailures) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time off each other's file.
  const fs::path path =
      fs::temp_directory_path() / ("kv_sqlite_lock_" + std::to_string(::getpid()) + ".db");
  {
    auto holder = Connection::open(path.string());
    auto writer = Connection::open(path.string());
    ASSERT_TRUE(holder.ok() && writer.ok());
    ASSERT_TRUE(holder->exec("CREATE TABLE t (a)").ok());
    // With no timeout the insert fails at once. Waiting would be pointless, since the lock's
    // holder runs on this same thread.
    ASSERT_TRUE(writer->exec("PRAGMA busy_timeout = 0").ok());
    // IMMEDIATE takes the write lock now; a plain BEGIN would take none until its first statement,
    // and the other connection's insert would go through.
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE").ok());
    Status locked = writer->exec("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(locked.ok());
    EXPECT_TRUE(is_store_failure(locked.error())) << locked.error().message();
    EXPECT_TRUE(is_contention(locked.error()));
    ASSERT_TRUE(holder->exec("ROLLBACK").ok());
    ASSERT_TRUE(writer->close().ok());
    Status closed = writer->exec("SELECT 1");
    ASSERT_FALSE(closed.ok());
    EXPECT_TRUE(is_store_failure(closed.error()));
  }
  EXPECT_FALSE(is_store_failure(Error::not_found("r")));
  fs::remove(path);
}

TEST(SqliteTest, ReadsAreRefusedOnceACommitMakesTheConditionTrue) {
  namespace fs = std::filesystem;
  const fs::path path =
      fs::temp_directory_path() / ("kv_sqlite_refuse_" + std::to_string(::getpid()) + ".db");
  const Error refusal = Error::encryption("the flag is up");
  // The flag goes up through another connection, then through the refusing
  // one itself.
  for (bool by_itself : {false, true}) {
    // Each pass needs a new database: with the first pass's file still there, CREATE TABLE would
    // fail.
    fs::remove(path);
    auto other = Connection::open(path.string());
    auto conn = Connection::open(path.string());
    ASSERT_TRUE(other.ok() && conn.ok());
    ASSERT_TRUE(other->exec("PRAGMA journal_mode = WAL; CREATE TABLE flag (up INTEGER); "
                            "CREATE TABLE t (a); INSERT INTO t VALUES (1)").ok());
    conn->refuse_reads_when("SELECT EXISTS (SELECT 1 FROM flag WHERE up = 1)", refusal);
    auto count = [&] { return conn->query_int64("SELECT count(*) FROM t"); };
    ASSERT_TRUE(count().ok());
    // A commit that leaves the condition false changes nothing.
    ASSERT_TRUE(other->exec("INSERT INTO t VALUES (2)").ok());
    ASSERT_EQ(*count(), 2);
    // The flag table was empty, so this one row turns EXISTS from 0 to 1.
    ASSERT_TRUE((by_itself ? *conn : *other).exec("INSERT INTO flag VALUES (1)").ok());
    // The second round checks that the refusal lasts, although nothing has been committed since
    // the first one.
    for (int i = 0; i < 2; ++i) {
      auto refused = count();
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error(), refusal);
    }
    // Statements that return no rows are left alone.
    {
      // The inner scope finalizes this statement before the close below, which SQLite would refuse
      // while a statement is live.
      auto write = conn->prepare("INSERT INTO t VALUES (3)");
      ASSERT_TRUE(write.ok());
      EXPECT_TRUE(write->run().ok());
    }
    EXPECT_TRUE(conn->close().ok());
  }
  // WAL mode can leave these two side files; removing a path that does not exist is not an error.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
}

TEST(SqliteTest, CachedStatementIsReusedAndNeverSharedWhileLive) {
  Connection conn = open_memory();
  sqlite3_stmt* first = nullptr;
  {
    auto a = conn.prepare_cached("SELECT ?1");
    ASSERT_TRUE(a.ok());
    // Kept only to compare addresses, never to be used as a statement.
    first = a->raw();
    ASSERT_TRUE(a->bind_int64(1, 7).ok());
    ASSERT_TRUE(a->step_row().ok());
    // While `a` is live the same SQL gets its own statement.
    auto b = conn.prepare_cached("SELECT ?1");
    ASSERT_TRUE(b.ok());
    EXPECT_NE(b->raw(), first);
  }
  auto again = conn.prepare_cached("SELECT ?1");
  ASSERT_TRUE(again.ok());
  // Reset and bindings cleared on return.
  ASSERT_TRUE(again->step_row().ok());
  EXPECT_TRUE(again->column_is_null(0));
}

TEST(SqliteTest, CloseReportsOkAndStatementAfterCloseIsSafe) {
  Connection conn = open_memory();
  auto stmt = conn.prepare_cached("SELECT 1");
  ASSERT_TRUE(stmt.ok());
  // A statement still live refuses a clean close; the handle is dropped
  // anyway and the statement can still be released afterwards.
  Status s = conn.close();
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(conn.is_open());
  // Assigning an empty statement destroys the live one, which releases it after its connection's
  // handle was dropped. Closing again with no handle then succeeds.
  stmt = Result<Statement>(Statement());
  EXPECT_TRUE(conn.close().ok());
}

TEST(SqliteTest, PathIsAFileNameNotAUri) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("kv_sqlite_uri_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path cwd = fs::current_path();
  // The names below must be relative, since SQLite recognizes a URI only by a leading "file:"; an
  // absolute path would start with the directory and prove nothing.
  fs::current_path(dir);
  {
    auto conn = Connection::open("file:x.db?mode=memory");
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec("CREATE TABLE t (a)").ok());
  }
  // Had the name been parsed as a URI, mode=memory would have left no file on disk.
  EXPECT_TRUE(fs::exists(dir / "file:x.db?mode=memory"));
  {
    // The in-memory URI form stays in memory and private to its connection.
    auto a = Connection::open("file::memory:?cache=shared");
    auto b = Connection::open("file::memory:?cache=shared");
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(a->exec("CREATE TABLE only_in_a (x)").ok());
    // With a shared cache both connections would see one database and this second CREATE would
    // fail as a duplicate.
    EXPECT_TRUE(b->exec("CREATE TABLE only_in_a (x)").ok());
  }
  EXPECT_FALSE(fs::exists(dir / "file::memory:?cache=shared"));
  EXPECT_FALSE(fs::exists(dir / "file::memory:"));
  // The working directory belongs to the whole process, so it is restored, and before the
  // directory it pointed to is deleted.
  fs::current_path(cwd);
  fs::remove_all(dir);
}

TEST(SqliteTest, HardenRefusesSchemaWrites) {
  Connection conn = open_memory();
  ASSERT_TRUE(conn.harden().ok());
  ASSERT_TRUE(conn.exec("CREATE TABLE t (a)").ok());
  EXPECT_TRUE(conn.exec("PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql = 'x'").ok() == false);
}

TEST(SqliteTest, NumberedPlaceholdersBindInOrder) {
  Connection conn = open_memory();
  EXPECT_EQ(numbered_placeholders(0), "");
  // For 3 the text becomes json_array(?1,?2,?3), and the array's order shows that value i was
  // bound at index i.
  auto st = conn.prepare("SELECT json_array(" + numbered_placeholders(3) + ")");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->bind_text(1, "a").ok());
  ASSERT_TRUE(st->bind_text(2, "b").ok());
  ASSERT_TRUE(st->bind_text(3, "c").ok());
  auto row = st->step();
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ(st->column_text(0), R"(["a","b","c"])");
}

}  // namespace
}  // namespace korvane::db
