// A thin RAII layer over the SQLite C API, used by every part of the engine.
//
// `db::Connection` owns one `sqlite3*` and a small cache of prepared
// statements; `db::Statement` owns (or borrows from that cache) one
// `sqlite3_stmt*`. Every failure becomes `Error::database` with SQLite's own
// message, so callers only ever see engine error values.
//
// Paths: a store path is always opened as a plain file name, never as a URI,
// so no part of a path can change how SQLite opens the file (a "file:" prefix
// or a "?vfs=" suffix is just part of the name). ":memory:" keeps its special
// meaning, which SQLite gives it without URI parsing.
//
// Cached statements: `prepare_cached` hands out a statement taken out of the
// cache; when the `Statement` goes away it is reset, its bindings cleared and
// it goes back to the cache. A statement is never handed out twice at once, so
// the same SQL may be prepared again while an earlier use is still live (the
// second copy is finalized instead of cached when both come back).
//
// Refused reads: a connection can be told to refuse, from the moment a
// condition on the stored data holds, every statement that returns rows
// without writing (`refuse_reads_when`). The condition is looked at after
// such a statement's first step, within the read that step began, and only
// when the data has changed since it was last found false, so a read of an
// unchanged store runs no query for it.
//
// Thread safety: none. A connection is opened without SQLite's own mutex and
// must be used by one thread at a time; the engine guards each connection
// with a mutex of its own. Statements must not outlive their connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvane::db {

// The text of `Error::database` when a query expected to return a row did not.
inline constexpr std::string_view kNoRowsMessage = "Query returned no rows";

// Column storage classes, numerically equal to SQLite's SQLITE_INTEGER etc.
enum class ColumnType : int {
  kInteger = 1,
  kFloat = 2,
  kText = 3,
  kBlob = 4,
  kNull = 5,
};

class StatementCache;
class ReadRefusal;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // Finalizes an owned statement; resets and returns a cached one.
  ~Statement();

  bool valid() const { return stmt_ != nullptr; }
  sqlite3_stmt* raw() const { return stmt_; }

  // Binding, 1-based parameter numbers (`?1`, `?2`, ...). Text and blobs are
  // copied by SQLite, so the arguments need not outlive the call.
  Status bind_null(int index);
  Status bind_int64(int index, std::int64_t value);
  Status bind_double(int index, double value);
  Status bind_text(int index, std::string_view value);
  Status bind_blob(int index, const void* data, std::size_t size);
  Status bind_blob(int index, std::span<const std::uint8_t> value) {
    return bind_blob(index, value.data(), value.size());
  }
  // Exact match for byte vectors, which convert to both the span and the
  // optional forms.
  Status bind_blob(int index, const std::vector<std::uint8_t>& value) {
    return bind_blob(index, value.data(), value.size());
  }
  // Absent values bind NULL.
  Status bind_int64(int index, const std::optional<std::int64_t>& value);
  Status bind_double(int index, const std::optional<double>& value);
  Status bind_text(int index, const std::optional<std::string>& value);
  Status bind_text(int index, const char* value) { return bind_text(index, std::string_view(value)); }
  Status bind_text(int index, const std::string& value) { return bind_text(index, std::string_view(value)); }
  Status bind_blob(int index, const std::optional<std::vector<std::uint8_t>>& value);
  // Binding without a copy, for the many large values of a bulk insert,
  // whose copies would only be thrown away after the step: the bytes must
  // stay in place, unchanged, until this statement is released (which
  // clears its bindings).
  Status bind_text_in_place(int index, std::string_view value);
  Status bind_blob_in_place(int index, const void* data, std::size_t size);
  int parameter_count() const;

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps once and requires a row ("Query returned no rows" otherwise).
  Status step_row();
  // Runs the statement to completion, discarding any rows.
  Status run();
  // Rewinds for another execution; bindings are kept.
  void reset();
  void clear_bindings();

  // Column access for the current row, 0-based. Text of a NULL column is "",
  // numbers of a NULL column are 0. Views stay valid until the next step,
  // reset or type conversion of the same column.
  int column_count() const;
  ColumnType column_type(int col) const;
  bool column_is_null(int col) const { return column_type(col) == ColumnType::kNull; }
  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  std::string_view column_text_view(int col) const;
  std::vector<std::uint8_t> column_blob(int col) const;
  std::span<const std::uint8_t> column_blob_view(int col) const;
  std::optional<std::int64_t> column_opt_int64(int col) const;
  std::optional<double> column_opt_double(int col) const;
  std::optional<std::string> column_opt_text(int col) const;
  std::optional<std::vector<std::uint8_t>> column_opt_blob(int col) const;
  std::string_view column_name(int col) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db, std::shared_ptr<StatementCache> cache, std::string sql,
            ReadRefusal* refusal);
  Status check(int rc) const;
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  // The connection's, when it refuses reads under a condition.
  ReadRefusal* refusal_ = nullptr;
  // Set for a statement borrowed from a connection's cache.
  std::shared_ptr<StatementCache> cache_;
  std::string cache_key_;
};

class Connection {
 public:
  Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes silently (errors ignored); use `close` to see them.
  ~Connection();

  // Opens read-write, creating the file, without SQLite's internal mutex.
  static Result<Connection> open(const std::string& path);
  // Opens an existing file read-only, for inspection.
  static Result<Connection> open_read_only(const std::string& path);
  // Opens an existing file read-only as immutable: SQLite reads the main
  // file alone (never a -wal or -journal beside it), takes no locks and
  // creates no side file. Only for a file nothing changes while it is open.
  static Result<Connection> open_immutable(const std::string& path);
  // As `open`, through the registered file layer named `vfs`.
  static Result<Connection> open_on_vfs(const std::string& path, const char* vfs);

  bool is_open() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }

  // Runs a batch of ';'-separated statements.
  Status exec(std::string_view sql);
  // Prepares a statement owned by the caller (finalized when dropped).
  Result<Statement> prepare(std::string_view sql);
  // Prepares through the statement cache; for statements on hot paths.
  Result<Statement> prepare_cached(std::string_view sql);
  // Finalizes every idle cached statement.
  void flush_statement_cache();
  // From now on, every statement that returns rows without writing fails
  // with `refusal` once `condition` (a query whose first column is true or
  // false) is found true, and every such statement after it too. Statements
  // prepared before are not checked, so the cache is flushed here; none may
  // be live.
  void refuse_reads_when(std::string condition, Error refusal);

  // Runs a statement without parameters that must return one row and gives
  // the first column of it.
  Result<std::int64_t> query_int64(std::string_view sql);
  Result<std::optional<std::string>> query_opt_text(std::string_view sql);

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  // True while this connection's transaction on the main database holds the
  // write lock: it began IMMEDIATE or has written. No other connection can
  // commit until it ends.
  bool holds_write_lock() const;
  std::string errmsg() const;

  // Turns off extension loading and turns on the defensive flag (no direct
  // writes to the schema table or shadow tables, no journal-mode tricks), so
  // SQL from outside cannot reach past the store's data.
  Status harden();

  // Flushes the statement cache and closes; on SQLite's refusal the handle is
  // dropped anyway and SQLite's message is returned.
  Status close();

 private:
  static Result<Connection> open_with_flags(const std::string& path, int flags,
                                            const char* vfs = nullptr);
  explicit Connection(sqlite3* db);

  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
  std::unique_ptr<ReadRefusal> refusal_;
};

// Error::database with the connection's last SQLite message.
Error database_error(sqlite3* db);

// "?1,?2,...,?n": the parameter list of an `IN (...)` over n bound values,
// numbered so the i-th value binds at index i.
std::string numbered_placeholders(std::size_t n);

// A multi-row INSERT: `head` (up to and including "VALUES ") followed by
// rows of `columns` parameters, with one statement text for every power of
// two up to `max_rows` rows, so that any number of rows goes through a few
// cached statements. Parameter N of row r binds at r * columns + N.
class MultiRowInsert {
 public:
  MultiRowInsert(std::string_view head, std::size_t columns, std::size_t max_rows);

  // The text for `rows` rows; `rows` is a power of two up to `max_rows`.
  const std::string& sql(std::size_t rows) const;

  // Inserts `count` rows in order, each statement the largest power of two
  // that fits; `bind(statement, at, i)` binds row i as the statement's row
  // `at`. Stops at the first failure, with the earlier statements' rows
  // written.
  template <typename Bind>
  Status run(Connection& conn, std::size_t count, Bind bind) const {
    std::size_t done = 0;
    while (done < count) {
      const std::size_t n = largest_fitting(count - done);
      KV_ASSIGN_OR_RETURN(Statement st, conn.prepare_cached(sql(n)));
      for (std::size_t at = 0; at < n; ++at) KV_TRY(bind(st, at, done + at));
      KV_TRY(st.run());
      done += n;
    }
    return ok_status();
  }

 private:
  std::size_t largest_fitting(std::size_t left) const;

  std::size_t max_rows_;
  std::vector<std::string> by_log2_;
};

// True for a store path whose database lives only inside the connection that
// opens it: ":memory:", an in-memory URI, and the empty path (SQLite's private
// temporary database). A second connection on such a path opens a database
// of its own, so a store there gets no read connections and no checkpointer,
// and has no other handle to follow.
bool is_private_path(std::string_view path);

// Whether a database error is a failure of the store rather than of what it
// was asked to do: another connection's lock, a full disk, an I/O or memory
// failure, a read-only or closed database. The same statement can succeed
// once the cause is gone.
bool is_store_failure(const Error& e);

// Whether a database error is another connection's doing that passes: a
// lock SQLite did not wait out, or a schema changed under a statement.
bool is_contention(const Error& e);

}  // namespace korvane::db
