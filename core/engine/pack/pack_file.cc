#include "engine/pack/pack_file.h"

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "engine/pack/manifest.h"
#include "engine/pack/pack_errors.h"

namespace korvane::pack {
namespace {

// Caps on what one value or statement of a pack may cost. A pack's texts are
// memories, far below these; a larger value is refused by SQLite as too big
// instead of being read into memory.
constexpr int kPackMaxValueBytes = 64 * 1024 * 1024;
constexpr int kPackMaxSqlBytes = 64 * 1024;
constexpr int kPackMaxExprDepth = 100;
constexpr int kPackMaxCompoundSelect = 16;
constexpr int kPackMaxFunctionArgs = 16;
constexpr int kPackMaxTriggerDepth = 1;

// The tables the engine reads from a pack; each must be a real table when
// present. `memories` and `meta` must also be present (the vetting and the
// meta reads report their absence in their own words).
constexpr std::string_view kPackTables[] = {"meta", "memories", "memory_chunks"};

// The generated columns the store's own schema gives these tables: `memories`
// derives `kind` and `drive_id` from its metadata. The engine reads neither
// from a pack, so their expressions never run there. Any other generated
// column is computed, from an expression the publisher wrote, on every read
// that names it: a few bytes of schema can cost the host a large value on
// each row a mount loads.
struct StoreGeneratedColumn {
  std::string_view table;
  std::string_view column;
};
constexpr StoreGeneratedColumn kStoreGeneratedColumns[] = {
    {"memories", "kind"},
    {"memories", "drive_id"},
};

// PackManifestMalformed for a generated column of `table` that the store's
// schema does not declare (PRAGMA table_xinfo marks generated columns with
// hidden 2, virtual, or 3, stored).
Status refuse_foreign_generated_columns(db::Connection& conn, const std::string& path,
                                        std::string_view table) {
  KV_ASSIGN_OR_RETURN(
      db::Statement st,
      conn.prepare("SELECT name FROM pragma_table_xinfo(?1) WHERE hidden IN (2, 3)"));
  KV_TRY(st.bind_text(1, table));
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return ok_status();
    const std::string column = st.column_text(0);
    const bool own = std::any_of(
        std::begin(kStoreGeneratedColumns), std::end(kStoreGeneratedColumns),
        [&](const StoreGeneratedColumn& g) { return g.table == table && g.column == column; });
    if (!own) {
      return Error::pack_manifest_malformed(
          path, "'" + std::string(table) + "." + column +
                    "' is a generated column the store does not declare — a pack must not "
                    "compute what the engine reads with publisher-authored SQL");
    }
  }
}

// The store's schema computes generated columns and index keys of
// `memories` with json_valid and json_extract, which this SQLite does not
// mark innocuous, so with the schema untrusted the table would not even
// parse. The pack connection gets innocuous versions of exactly these two
// that hand the call to the built-in function on a private in-memory
// connection: the same results, and nothing else of the untrusted schema is
// let through.
struct BuiltinDelegate {
  sqlite3* helper = nullptr;
  sqlite3_stmt* stmt = nullptr;
};

struct DelegatedFunction {
  const char* name;
  int args;
  const char* sql;
};
constexpr DelegatedFunction kDelegated[] = {
    {"json_valid", 1, "SELECT json_valid(?1)"},
    {"json_extract", 2, "SELECT json_extract(?1, ?2)"},
};

void call_builtin(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* d = static_cast<BuiltinDelegate*>(sqlite3_user_data(ctx));
  for (int i = 0; i < argc; ++i) sqlite3_bind_value(d->stmt, i + 1, argv[i]);
  if (sqlite3_step(d->stmt) == SQLITE_ROW) {
    sqlite3_result_value(ctx, sqlite3_column_value(d->stmt, 0));
  } else {
    sqlite3_result_error(ctx, sqlite3_errmsg(d->helper), -1);
  }
  sqlite3_reset(d->stmt);
  sqlite3_clear_bindings(d->stmt);
}

void destroy_delegate(void* p) {
  auto* d = static_cast<BuiltinDelegate*>(p);
  sqlite3_finalize(d->stmt);
  sqlite3_close(d->helper);
  delete d;
}

Status install_innocuous_json(sqlite3* raw) {
  for (const DelegatedFunction& f : kDelegated) {
    auto* d = new BuiltinDelegate;
    if (sqlite3_open_v2(":memory:", &d->helper, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(d->helper, f.sql, -1, &d->stmt, nullptr) != SQLITE_OK) {
      Error e = Error::database(d->helper ? sqlite3_errmsg(d->helper) : "out of memory");
      destroy_delegate(d);
      return e;
    }
    // On failure SQLite calls the destructor itself.
    if (sqlite3_create_function_v2(raw, f.name, f.args,
                                   SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, d,
                                   call_builtin, nullptr, nullptr, destroy_delegate) != SQLITE_OK) {
      return Error::database(sqlite3_errmsg(raw));
    }
  }
  return ok_status();
}

}  // namespace

// The meta value under `key` on a pack's connection; a value that is not
// text is a damaged pack (Database).
Result<std::optional<std::string>> pack_meta(db::Connection& conn, std::string_view key) {
  KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare("SELECT value FROM meta WHERE key = ?1"));
  KV_TRY(st.bind_text(1, key));
  KV_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row || st.column_is_null(0)) return std::optional<std::string>();
  if (st.column_type(0) != db::ColumnType::kText) {
    return Error::database("meta value " + std::string(key) + " is not text");
  }
  return std::optional<std::string>(st.column_text(0));
}

Result<std::optional<std::string>> pack_object_type(db::Connection& conn, std::string_view name) {
  // SQLite finds a table under its name in any ASCII case, so the object is
  // looked up the same way. A virtual table is listed as a table as well, yet
  // reading one hands the read to its module, which reads whatever the pack
  // named as its content (a view of the pack's own, say); the schema as
  // SQLite parsed it tells the two apart.
  KV_ASSIGN_OR_RETURN(
      db::Statement st,
      conn.prepare("SELECT CASE WHEN m.type = 'table' AND (SELECT l.type FROM "
                   "pragma_table_list(?1) AS l WHERE l.schema = 'main') = 'virtual' THEN "
                   "'virtual table' ELSE m.type END FROM sqlite_master AS m "
                   "WHERE m.name = ?1 COLLATE NOCASE"));
  KV_TRY(st.bind_text(1, name));
  KV_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row || st.column_is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(st.column_text(0));
}

Error not_a_table(std::string_view path, std::string_view name, std::string_view type) {
  return Error::pack_manifest_malformed(
      path, "'" + std::string(name) + "' is a " + std::string(type) +
                ", not a table — a pack must not shadow the engine's storage with "
                "publisher-authored SQL");
}

namespace {

// What every connection to a pack gets, whether it reads or signs: the
// defensive flag, no extension loading, an untrusted schema, limits, and
// the tables the engine reads checked to be real tables.
Status guard_pack_connection(db::Connection& conn, const std::string& path) {
  KV_TRY(conn.harden());
  sqlite3* raw = conn.raw();
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  KV_TRY(install_innocuous_json(raw));
  sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, kPackMaxValueBytes);
  sqlite3_limit(raw, SQLITE_LIMIT_SQL_LENGTH, kPackMaxSqlBytes);
  sqlite3_limit(raw, SQLITE_LIMIT_EXPR_DEPTH, kPackMaxExprDepth);
  sqlite3_limit(raw, SQLITE_LIMIT_COMPOUND_SELECT, kPackMaxCompoundSelect);
  sqlite3_limit(raw, SQLITE_LIMIT_FUNCTION_ARG, kPackMaxFunctionArgs);
  sqlite3_limit(raw, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(raw, SQLITE_LIMIT_TRIGGER_DEPTH, kPackMaxTriggerDepth);
  for (std::string_view name : kPackTables) {
    KV_ASSIGN_OR_RETURN(std::optional<std::string> type, pack_object_type(conn, name));
    if (type && *type != "table") return not_a_table(path, name, *type);
    if (type) KV_TRY(refuse_foreign_generated_columns(conn, path, name));
  }
  return ok_status();
}

// The SQLite file header: its magic, and the two bytes (read and write
// format versions) that are 2 in a database in write-ahead-log mode.
constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};
constexpr std::size_t kFormatVersionOffset = 18;
constexpr char kWalFormatVersion = 2;

// Whether the file's header puts it in write-ahead-log mode. A file too
// short or not an SQLite database is left for SQLite to refuse.
bool in_wal_mode(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char header[kFormatVersionOffset + 2] = {};
  if (!in.read(header, sizeof header)) return false;
  if (std::string_view(header, kSqliteMagic.size()) != kSqliteMagic) return false;
  return header[kFormatVersionOffset] == kWalFormatVersion ||
         header[kFormatVersionOffset + 1] == kWalFormatVersion;
}

// Refuses a file in write-ahead-log mode before SQLite opens it for use.
// Such a file's committed contents may lie partly in a -wal file beside it,
// which a copy of the file alone does not carry, and SQLite makes -wal and
// -shm files beside it on the first read. Sealing leaves a pack in
// rollback-journal mode, so an honest pack never is one; a store is, and is
// still told apart as a plain database by a look at its main file alone
// (immutable: no side file read or made).
Status refuse_wal_mode(const std::string& path) {
  if (!in_wal_mode(path)) return ok_status();
  // A store in use may not have even its tables in the main file yet: what
  // cannot be read there is left to the mode's own refusal.
  auto peek = db::Connection::open_immutable(path);
  if (peek.ok() && peek->exec("PRAGMA query_only = 1").ok() &&
      guard_pack_connection(*peek, path).ok()) {
    auto manifest = pack_meta(*peek, kManifestKey);
    if (manifest.ok() && !*manifest) return Error::pack_manifest_missing(path);
  }
  return Error::pack_open(path,
                          "the file is in write-ahead-log mode, so part of its contents may live "
                          "in a -wal file beside it; a pack is a single file in rollback-journal "
                          "mode (checkpoint it and set journal_mode=DELETE)");
}

}  // namespace

Result<db::Connection> open_pack_file(const std::string& path) {
  KV_TRY(refuse_wal_mode(path));
  auto opened = db::Connection::open_read_only(path);
  if (!opened.ok()) return Error::pack_open(path, sqlite_reason(opened.error()));
  db::Connection conn = std::move(*opened);
  KV_TRY(conn.exec("PRAGMA query_only = 1"));
  KV_TRY(guard_pack_connection(conn, path));
  return conn;
}

Result<db::Connection> open_pack_file_for_signing(const std::string& path) {
  KV_TRY(refuse_wal_mode(path));
  auto opened = db::Connection::open(path);
  if (!opened.ok()) return Error::pack_open(path, sqlite_reason(opened.error()));
  db::Connection conn = std::move(*opened);
  KV_TRY(guard_pack_connection(conn, path));
  // A trigger on meta would run publisher-authored SQL with the signer's
  // write access, and could drop or rewrite the manifest being written.
  // The store's schema puts none there (its triggers are on other tables).
  KV_ASSIGN_OR_RETURN(
      std::int64_t triggers,
      conn.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND "
                       "tbl_name = 'meta' COLLATE NOCASE"));
  if (triggers != 0) {
    return Error::pack_manifest_malformed(
        path, "the meta table carries a trigger — a pack must not run publisher-authored SQL "
              "when its manifest is written");
  }
  return conn;
}

std::string quoted_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += c;
  }
  return out + "\"";
}

std::string file_name_of(const std::string& dest) {
  if (dest.starts_with("file:") || dest == ":memory:") return "./" + dest;
  return dest;
}

}  // namespace korvane::pack
