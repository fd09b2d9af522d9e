#include "base/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <utility>

namespace korvane::db {

namespace {

// Idle prepared statements kept per connection. The engine has a few hundred
// distinct statements, but the hot paths (record, recall, drain) use a few
// dozen; beyond that a re-prepare costs microseconds.
constexpr std::size_t kStatementCacheCapacity = 128;

// SQLite has no defined behaviour for a null handle, so a closed connection
// answers every use with this error instead.
constexpr std::string_view kClosedMessage = "connection is closed";

// The prefix that makes SQLite parse a name as a URI when URIs are enabled.
constexpr std::string_view kUriPrefix = "file:";
constexpr std::string_view kMemoryUriPrefix = "file::memory:";
constexpr int kBusyTimeoutMs = 5000;

// The connection's message when there is a connection, otherwise SQLite's
// generic text for the result code.
Error error_from(sqlite3* db, int rc) {
  if (db != nullptr) {
    return Error::database(sqlite3_errmsg(db));
  }
  return Error::database(sqlite3_errstr(rc));
}

}  // namespace

Error database_error(sqlite3* db) { return error_from(db, SQLITE_ERROR); }

// Idle statements by SQL text, least recently returned first. Shared between
// a connection and the statements it lent out, so a statement returned after
// the connection closed is finalized rather than cached.
class StatementCache {
 public:
  ~StatementCache() { clear(); }

  // Takes the idle statement prepared for `sql`, if any, together with its
  // key, so a hit allocates nothing.
  sqlite3_stmt* take(std::string_view sql, std::string* key) {
    auto it = index_.find(sql);
    if (it == index_.end()) return nullptr;
    auto node = it->second;
    index_.erase(it);
    sqlite3_stmt* stmt = node->second;
    *key = std::move(node->first);
    lru_.erase(node);
    return stmt;
  }

  void put(std::string sql, sqlite3_stmt* stmt) {
    if (closed_ || index_.count(sql) != 0) {
      sqlite3_finalize(stmt);
      return;
    }
    if (lru_.size() >= kStatementCacheCapacity) {
      index_.erase(lru_.front().first);
      sqlite3_finalize(lru_.front().second);
      lru_.pop_front();
    }
    lru_.emplace_back(std::move(sql), stmt);
    // The key views the list node's own text, which never moves.
    index_.emplace(lru_.back().first, std::prev(lru_.end()));
  }

  void clear() {
    for (auto& entry : lru_) sqlite3_finalize(entry.second);
    index_.clear();
    lru_.clear();
  }

  void close() {
    clear();
    closed_ = true;
  }

 private:
  using Entry = std::pair<std::string, sqlite3_stmt*>;
  std::list<Entry> lru_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
  bool closed_ = false;
};

// The condition behind `Connection::refuse_reads_when` and what is known of
// it. The data version (SQLite's count of the changes a connection has seen
// to the file, its own commits and other connections' alike) lets an
// unchanged store skip the query: a condition found false stays false until
// something is written.
class ReadRefusal {
 public:
  ReadRefusal(std::string condition, Error refusal)
      : condition_(std::move(condition)), refusal_(std::move(refusal)) {}
  ~ReadRefusal() { finalize(); }
  ReadRefusal(const ReadRefusal&) = delete;
  ReadRefusal& operator=(const ReadRefusal&) = delete;

  // REQUIRES: called right after a statement's first step, within the read
  // that step began or just after it ended.
  Status check(sqlite3* db) {
    if (refused_) return refusal_;
    unsigned int version = 0;
    if (passed_at_ && data_version(db, &version) && version == *passed_at_) return ok_status();
    if (condition_stmt_ == nullptr) {
      const int rc = sqlite3_prepare_v3(db, condition_.data(), static_cast<int>(condition_.size()),
                                        SQLITE_PREPARE_PERSISTENT, &condition_stmt_, nullptr);
      if (rc != SQLITE_OK) {
        finalize();
        return error_from(db, rc);
      }
    }
    const int rc = sqlite3_step(condition_stmt_);
    const bool holds = rc == SQLITE_ROW && sqlite3_column_int(condition_stmt_, 0) != 0;
    // Read while the condition's own read is open: when the statement's read
    // had already ended, this one may have begun at a later state.
    const bool versioned = rc == SQLITE_ROW && data_version(db, &version);
    sqlite3_reset(condition_stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return error_from(db, rc);
    if (holds) {
      refused_ = true;
      return refusal_;
    }
    passed_at_.reset();
    if (versioned) passed_at_ = version;
    return ok_status();
  }

  // Before the connection closes, which a live statement would hold up.
  void finalize() {
    sqlite3_finalize(condition_stmt_);
    condition_stmt_ = nullptr;
  }

 private:
  static bool data_version(sqlite3* db, unsigned int* version) {
    return sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, version) == SQLITE_OK;
  }

  std::string condition_;
  Error refusal_;
  sqlite3_stmt* condition_stmt_ = nullptr;
  bool refused_ = false;
  // The data version at which the condition was last found false.
  std::optional<unsigned int> passed_at_;
};

// ---------------------------------------------------------------- Statement

Statement::Statement(sqlite3_stmt* stmt, sqlite3* db, std::shared_ptr<StatementCache> cache,
                     std::string sql, ReadRefusal* refusal)
    : stmt_(stmt), db_(db), refusal_(refusal), cache_(std::move(cache)), cache_key_(std::move(sql)) {}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      refusal_(std::exchange(other.refusal_, nullptr)),
      cache_(std::move(other.cache_)),
      cache_key_(std::move(other.cache_key_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    refusal_ = std::exchange(other.refusal_, nullptr);
    cache_ = std::move(other.cache_);
    cache_key_ = std::move(other.cache_key_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  if (cache_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    cache_->put(std::move(cache_key_), stmt_);
    cache_.reset();
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  db_ = nullptr;
  refusal_ = nullptr;
}

Status Statement::check(int rc) const {
  if (rc == SQLITE_OK) return ok_status();
  return error_from(db_, rc);
}

Status Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_, index)); }

Status Statement::bind_int64(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_double(int index, double value) {
  return check(sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind_text(int index, std::string_view value) {
  return check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8));
}

Status Statement::bind_blob(int index, const void* data, std::size_t size) {
  // A zero-length blob must still bind as a blob, not NULL: SQLite binds
  // NULL for a null pointer, so give it a valid one.
  static const std::uint8_t kEmpty = 0;
  return check(sqlite3_bind_blob64(stmt_, index, size == 0 ? &kEmpty : data, size,
                                   SQLITE_TRANSIENT));
}

Status Statement::bind_text_in_place(int index, std::string_view value) {
  return check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC,
                                   SQLITE_UTF8));
}

Status Statement::bind_blob_in_place(int index, const void* data, std::size_t size) {
  static const std::uint8_t kEmpty = 0;  // as in `bind_blob`
  return check(sqlite3_bind_blob64(stmt_, index, size == 0 ? &kEmpty : data, size, SQLITE_STATIC));
}

Status Statement::bind_int64(int index, const std::optional<std::int64_t>& value) {
  return value ? bind_int64(index, *value) : bind_null(index);
}

Status Statement::bind_double(int index, const std::optional<double>& value) {
  return value ? bind_double(index, *value) : bind_null(index);
}

Status Statement::bind_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, std::string_view(*value)) : bind_null(index);
}

Status Statement::bind_blob(int index, const std::optional<std::vector<std::uint8_t>>& value) {
  return value ? bind_blob(index, value->data(), value->size()) : bind_null(index);
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Result<bool> Statement::step() {
  // A statement that is not mid-way begins a new run, and with it a read.
  const bool begins = refusal_ != nullptr && sqlite3_stmt_busy(stmt_) == 0;
  int rc = sqlite3_step(stmt_);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    // sqlite3_step's v2 interface already put the precise message in errmsg.
    return error_from(db_, rc);
  }
  if (begins && sqlite3_stmt_readonly(stmt_) != 0 && sqlite3_column_count(stmt_) > 0) {
    KV_TRY(refusal_->check(db_));
  }
  return rc == SQLITE_ROW;
}

Status Statement::step_row() {
  KV_ASSIGN_OR_RETURN(bool row, step());
  if (!row) return Error::database(kNoRowsMessage);
  return ok_status();
}

Status Statement::run() {
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, step());
    if (!row) return ok_status();
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int col) const {
  return static_cast<ColumnType>(sqlite3_column_type(stmt_, col));
}

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string_view Statement::column_text_view(int col) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (text == nullptr) return {};
  return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string Statement::column_text(int col) const { return std::string(column_text_view(col)); }

std::span<const std::uint8_t> Statement::column_blob_view(int col) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::vector<std::uint8_t> Statement::column_blob(int col) const {
  auto view = column_blob_view(col);
  return {view.begin(), view.end()};
}

std::optional<std::int64_t> Statement::column_opt_int64(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_int64(col);
}

std::optional<double> Statement::column_opt_double(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_double(col);
}

std::optional<std::string> Statement::column_opt_text(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_text(col);
}

std::optional<std::vector<std::uint8_t>> Statement::column_opt_blob(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_blob(col);
}

std::string_view Statement::column_name(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name == nullptr ? std::string_view() : std::string_view(name);
}

// --------------------------------------------------------------- Connection

Connection::Connection() = default;

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      refusal_(std::move(other.refusal_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    (void)close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    refusal_ = std::move(other.refusal_);
  }
  return *this;
}

Connection::~Connection() { (void)close(); }

Result<Connection> Connection::open_with_flags(const std::string& path, int flags,
                                               const char* vfs) {
  // No SQLITE_OPEN_URI, but SQLite may be built to read URIs anyway; it does
  // so only for names starting with "file:", and "./" in front keeps such a
  // name a relative file name. The one URI form callers rely on, an
  // in-memory store, opens as a private in-memory database (its query part,
  // such as a shared cache, is not honoured).
  std::string name = path;
  if (path.rfind(kMemoryUriPrefix, 0) == 0) {
    name = ":memory:";
  } else if (path.rfind(kUriPrefix, 0) == 0) {
    name = "./" + path;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, vfs);
  if (rc != SQLITE_OK) {
    Error err = error_from(db, rc);
    sqlite3_close_v2(db);
    return err;
  }
  // Extended result codes give precise messages for I/O and constraint faults.
  sqlite3_extended_result_codes(db, 1);
  // Wait for other connections from the first statement on: the open's own
  // pragmas (the journal-mode switch among them) would otherwise fail at once
  // while another engine on the same file is committing.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return Connection(db);
}

Result<Connection> Connection::open(const std::string& path) {
  return open_with_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

Result<Connection> Connection::open_on_vfs(const std::string& path, const char* vfs) {
  return open_with_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
}

Result<Connection> Connection::open_read_only(const std::string& path) {
  return open_with_flags(path, SQLITE_OPEN_READONLY);
}

Result<Connection> Connection::open_immutable(const std::string& path) {
  // Immutability can only be asked for in a URI. Every byte of the path but
  // letters and digits is percent-encoded, so no part of it reads as URI
  // syntax (a query, a fragment, an authority after "//").
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri(kUriPrefix);
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  uri += "?immutable=1";
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &db,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = error_from(db, rc);
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Status Connection::exec(std::string_view sql) {
  if (db_ == nullptr) return Error::database(kClosedMessage);
  // sqlite3_exec needs a terminated string; engine batches are short.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return ok_status();
  Error err = message != nullptr ? Error::database(message) : error_from(db_, rc);
  sqlite3_free(message);
  return err;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return Error::database(kClosedMessage);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return error_from(db_, rc);
  }
  if (stmt == nullptr) {
    // Only whitespace or a comment: nothing that can run.
    return Error::database("not an SQL statement");
  }
  return Statement(stmt, db_, nullptr, std::string(), refusal_.get());
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  if (db_ == nullptr) return Error::database(kClosedMessage);
  std::string key;
  if (sqlite3_stmt* stmt = cache_->take(sql, &key)) {
    return Statement(stmt, db_, cache_, std::move(key), refusal_.get());
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return error_from(db_, rc);
  }
  if (stmt == nullptr) return Error::database("not an SQL statement");
  return Statement(stmt, db_, cache_, std::string(sql), refusal_.get());
}

void Connection::flush_statement_cache() {
  if (cache_) cache_->clear();
}

void Connection::refuse_reads_when(std::string condition, Error refusal) {
  refusal_ = std::make_unique<ReadRefusal>(std::move(condition), std::move(refusal));
  flush_statement_cache();
}

Result<std::int64_t> Connection::query_int64(std::string_view sql) {
  KV_ASSIGN_OR_RETURN(Statement stmt, prepare(sql));
  KV_TRY(stmt.step_row());
  return stmt.column_int64(0);
}

Result<std::optional<std::string>> Connection::query_opt_text(std::string_view sql) {
  KV_ASSIGN_OR_RETURN(Statement stmt, prepare(sql));
  KV_TRY(stmt.step_row());
  return stmt.column_opt_text(0);
}

std::int64_t Connection::changes() const { return db_ == nullptr ? 0 : sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const {
  return db_ == nullptr ? 0 : sqlite3_last_insert_rowid(db_);
}

bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

bool Connection::holds_write_lock() const {
  return db_ != nullptr && sqlite3_txn_state(db_, "main") == SQLITE_TXN_WRITE;
}

std::string Connection::errmsg() const { return db_ == nullptr ? std::string() : sqlite3_errmsg(db_); }

Status Connection::harden() {
  if (db_ == nullptr) return Error::database(kClosedMessage);
  int rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_enable_load_extension(db_, 0);
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  if (rc != SQLITE_OK) return error_from(db_, rc);
  return ok_status();
}

Status Connection::close() {
  if (db_ == nullptr) return ok_status();
  if (cache_) cache_->close();
  if (refusal_) refusal_->finalize();
  sqlite3* db = std::exchange(db_, nullptr);
  int rc = sqlite3_close(db);
  if (rc == SQLITE_OK) return ok_status();
  Error err = error_from(db, rc);
  // Dropped anyway: SQLite frees it once its last statement is finalized.
  sqlite3_close_v2(db);
  return err;
}

std::string numbered_placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i > 1) out += ',';
    out += '?';
    out += std::to_string(i);
  }
  return out;
}

MultiRowInsert::MultiRowInsert(std::string_view head, std::size_t columns,
                               std::size_t max_rows)
    : max_rows_(std::bit_floor(std::max<std::size_t>(max_rows, 1))) {
  std::string tuple = "(";
  for (std::size_t i = 0; i < columns; ++i) tuple += i == 0 ? "?" : ", ?";
  tuple += ')';
  for (std::size_t n = 1; n <= max_rows_; n *= 2) {
    std::string sql(head);
    sql.reserve(sql.size() + n * (tuple.size() + 2));
    for (std::size_t r = 0; r < n; ++r) {
      if (r > 0) sql += ", ";
      sql += tuple;
    }
    by_log2_.push_back(std::move(sql));
  }
}

const std::string& MultiRowInsert::sql(std::size_t rows) const {
  return by_log2_[static_cast<std::size_t>(std::countr_zero(rows))];
}

std::size_t MultiRowInsert::largest_fitting(std::size_t left) const {
  return std::bit_floor(std::min(left, max_rows_));
}

bool is_private_path(std::string_view path) {
  return path.empty() || path == ":memory:" || path.starts_with(kMemoryUriPrefix);
}

namespace {

// Errors keep only SQLite's text, and for these codes the connection's
// message is the code's generic one.
bool database_error_of(const Error& e, std::initializer_list<int> codes, bool or_closed = false) {
  if (e.kind() != ErrorKind::kDatabase && e.kind() != ErrorKind::kDatabaseAt) return false;
  const std::string_view message = e.message();
  return std::any_of(codes.begin(), codes.end(),
                     [&](int code) { return message.ends_with(sqlite3_errstr(code)); }) ||
         (or_closed && message.ends_with(kClosedMessage));
}

}  // namespace

bool is_store_failure(const Error& e) {
  return database_error_of(e,
                           {SQLITE_BUSY, SQLITE_LOCKED, SQLITE_FULL, SQLITE_IOERR, SQLITE_NOMEM,
                            SQLITE_READONLY, SQLITE_CANTOPEN, SQLITE_PROTOCOL, SQLITE_INTERRUPT},
                           /*or_closed=*/true);
}

bool is_contention(const Error& e) {
  return database_error_of(e, {SQLITE_BUSY, SQLITE_LOCKED, SQLITE_SCHEMA});
}

}  // namespace korvane::db
