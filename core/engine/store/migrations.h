// The numbered migrations that bring an older store to the current schema,
// and the runner that applies them.
//
// Each entry upgrades version `from_version` to `from_version + 1`. There is
// no entry for 38, 39 and 43: what those versions added (the pack tables,
// `memory_chunks`, the rollup impression tables) exists only in the schema
// text, and the migrations that later alter those tables create them first.
//
// Replays are the normal case, not an accident: nothing is stamped per
// migration and there is no transaction around them (each statement commits
// on its own), so an open that fails part-way runs the same entries again at
// the next open. The runner therefore treats the errors that show a statement
// was applied before ("duplicate column name", "already exists", ...) as
// success and goes on.
//
// Thread safety: none; the caller owns the connection for the whole call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/store/schema.h"

struct sqlite3;

namespace korvane {

struct Migration {
  std::int32_t from_version;
  std::string_view description;  // one line: what the step changes
  std::string_view sql;          // may hold "--" line comments
};

inline constexpr std::size_t kMigrationCount = 49;

// All migrations in the order they run (ascending from_version).
std::span<const Migration> migrations();

// Runs every migration whose from_version is not below the stored version,
// in table order, when the version was readable; nothing otherwise (a new
// file, or a meta table without the row). A store at kSchemaVersion or above
// runs none. Errors are those of run_migration_idempotent.
Status run_migrations(sqlite3* db, const StoreVersion& store);

// Runs one migration text statement by statement. A statement that fails
// with one of the already-applied errors is skipped (a debug event on
// "korvanedb::engine"); any other failure stops the runner with
// DatabaseAt "migration statement `<first 200 characters>`" and SQLite's
// message. Statements run before the failure stay applied.
Status run_migration_idempotent(sqlite3* db, std::string_view text);

// The statements of a migration text in order: line comments removed, split
// at each ';' that ends a complete statement (so a trigger body or a quoted
// ';' stays whole), trimmed, empty ones dropped.
std::vector<std::string> split_migration_statements(std::string_view text);

}  // namespace korvane
