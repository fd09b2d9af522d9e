/*
 * Reads a store's version and freshness, brings its tables up to date and records the resulting
 * version. The facts are taken before anything is changed, then steer the migrations and are
 * handed back to the caller, who passes them to the stamp at the end. Stamping is a separate call,
 * so a failure in between leaves the old version number in place. Each function works directly on
 * the caller's connection and keeps no state of its own.
 */
#include "engine/store/schema.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>

#include "engine/store/migrations.h"

#include "base/debug_quoted.h"

namespace korvane {
namespace {

constexpr const char* kReadVersionSql = "SELECT value FROM meta WHERE key = 'schema_version'";
// SQLite's internal tables, such as sqlite_sequence, are left out of the count, so they do not
// make a file look used.
constexpr const char* kFreshSql =
    "SELECT COUNT(*) = 0 FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'";
constexpr const char* kStampSql =
    "INSERT OR REPLACE INTO meta (key, value) VALUES ('schema_version', ?1)";

// Finalizes a prepared statement on every exit path.
struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// An optional sign, then one or more ASCII digits, within 32 bits.
std::optional<std::int32_t> parse_version(std::string_view text) {
  // The sign is taken off first because `std::from_chars` rejects a leading '+': "+53" gives 53,
  // while "", "-" and " 53" give nothing.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                     [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parse with the sign so that the most negative value fits.
  std::string signed_digits = negative ? "-" : "";
  signed_digits.append(digits);
  std::int32_t value = 0;
  auto [end, ec] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  // Digits alone do not ensure a fit: "2147483648" passes the check above but is out of range
  // here, while "-2147483648" is accepted.
  if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) {
    return std::nullopt;
  }
  return value;
}

// The stored version text, or nothing when the read fails in any way or the
// value is not text.
std::optional<std::string> read_version_text(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  // On a new file the meta table does not exist, so preparing fails and the version simply counts
  // as not readable.
  if (sqlite3_prepare_v2(db, kReadVersionSql, -1, &raw, nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  std::unique_ptr<sqlite3_stmt, StmtCloser> stmt(raw);
  // The type is tested before `sqlite3_column_text`, which would convert an integer to text and
  // hide the difference.
  if (sqlite3_step(stmt.get()) != SQLITE_ROW || sqlite3_column_type(stmt.get(), 0) != SQLITE_TEXT) {
    return std::nullopt;
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
  // The bytes are copied out because SQLite's buffer goes away when the statement is finalized on
  // return.
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0)));
}

bool read_fresh(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, kFreshSql, -1, &raw, nullptr) != SQLITE_OK) return false;
  std::unique_ptr<sqlite3_stmt, StmtCloser> stmt(raw);
  return sqlite3_step(stmt.get()) == SQLITE_ROW && sqlite3_column_int(stmt.get(), 0) != 0;
}

}  // namespace

std::string migration_label(std::int32_t from_version) {
  // The sum is done in 64 bits so that the largest 32-bit version cannot overflow; 52 gives
  // "migration v52->v53".
  return "migration v" + std::to_string(from_version) + "->v" +
         std::to_string(static_cast<std::int64_t>(from_version) + 1);
}

Result<StoreVersion> inspect_store(sqlite3* db) {
  StoreVersion found;
  std::optional<std::string> text = read_version_text(db);
  if (text.has_value()) {
    std::optional<std::int32_t> version = parse_version(*text);
    if (!version.has_value()) {
      return Error::invalid_input("meta.schema_version must be a 32-bit decimal integer, got " +
                                  debug_quoted(*text));
    }
    // `readable` tells a stored "0" apart from no version at all, since `version` is 0 in both
    // cases.
    found.readable = true;
    found.version = *version;
  }
  found.fresh = read_fresh(db);
  return found;
}

Status run_schema_sql(sqlite3* db) {
  char* message = nullptr;
  // `sqlite3_exec` stops at the first failing statement, and what ran before it is undone only if
  // the caller holds a transaction and rolls it back.
  if (sqlite3_exec(db, schema_sql().c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return Error::database_at(open_label::kSchemaSql, text);
  }
  return ok_status();
}

Result<StoreVersion> bring_schema_current(sqlite3* db) {
  // Inspection has to come first: once the schema text has run, the file has tables and could no
  // longer be seen as fresh.
  KV_ASSIGN_OR_RETURN(StoreVersion before, inspect_store(db));
  KV_TRY(run_migrations(db, before));
  KV_TRY(run_schema_sql(db));
  return before;
}

Status stamp_schema_version(sqlite3* db, const StoreVersion& before) {
  const std::int32_t stored = before.readable ? before.version : 0;
  // With kSchemaVersion at 53, a stored 41 or an unreadable version is stamped "53", and a stored
  // 60 stays "60".
  const std::string value = std::to_string(std::max(stored, kSchemaVersion));
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, kStampSql, -1, &raw, nullptr) != SQLITE_OK) {
    return Error::database_at(open_label::kVersionStamp, sqlite3_errmsg(db));
  }
  std::unique_ptr<sqlite3_stmt, StmtCloser> stmt(raw);
  // Bound as text, the form `read_version_text` requires at the next open.
  sqlite3_bind_text(stmt.get(), 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
    return Error::database_at(open_label::kVersionStamp, sqlite3_errmsg(db));
  }
  return ok_status();
}

}  // namespace korvane
