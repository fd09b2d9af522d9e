// Test-only helpers for the schema and migration tests: an in-memory store,
// small query helpers, builders of stores as earlier schema versions left
// them, and a comparable inventory of a store's schema.
//
// An earlier store is built by creating the current schema and taking it back
// through each migration's delta in reverse (dropping what the step created,
// removing the columns it added, restoring what it replaced), then stamping
// the old version. That yields the shape the schema text of that version
// created, which is what the migrations start from.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace korvane::fixtures {

// A private in-memory database set up like the engine's write connection:
// foreign keys enforced, defensive flag on.
class TestDb {
 public:
  TestDb();
  ~TestDb();
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  sqlite3* get() const { return db_; }

  // Runs a batch that must succeed (a failure fails the current test).
  void exec(std::string_view sql) const;
  // Runs a batch and returns SQLite's message, or "" on success.
  std::string exec_error(std::string_view sql) const;
  // First column of the first row; nothing when there is no row or it is
  // NULL. Values are shown as SQLite's text form.
  std::optional<std::string> text(std::string_view sql) const;
  std::int64_t integer(std::string_view sql) const;
  // Every row, every column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> rows(std::string_view sql) const;

 private:
  sqlite3* db_ = nullptr;
};

// Creates in `db` (empty) a store as the schema text of `version` (1 to 53)
// created it, with meta schema_version = version.
void build_store_at_version(const TestDb& db, int version);

// Everything about a store's schema that a migrated store must share with a
// new one. Column order is left out on purpose: migrations add columns at the
// end of their tables.
struct SchemaInventory {
  // type:name -> SQL text with white space collapsed (empty for tables,
  // whose definitions are compared column by column instead).
  std::map<std::string, std::string> objects;
  // table -> {"name type notnull=N pk=N hidden=N default=..."}.
  std::map<std::string, std::set<std::string>> columns;
  // table -> {"from(cols)->parent(cols) on_delete"}.
  std::map<std::string, std::set<std::string>> foreign_keys;
};
SchemaInventory read_inventory(const TestDb& db);

// Every row of every ordinary table, as text, keyed by table, in rowid or
// key order; used to show that running something again changes nothing.
std::map<std::string, std::vector<std::vector<std::string>>> dump_rows(const TestDb& db);

}  // namespace korvane::fixtures
