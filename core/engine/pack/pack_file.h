// Opening a pack file, which is untrusted input: read-only, as a plain file
// name, with SQLite's defensive flag on, extension loading and trusted schema
// off, length and depth limits, and the tables the engine reads checked to
// be real tables before anything reads them (a view, a virtual table over
// one, or a generated column of the publisher's would run publisher-authored
// SQL inside the host, and could run forever).
//
// Thread safety: free functions; a connection is used by one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sqlite.h"

namespace korvane::pack {

// PackOpen when the file cannot be opened, or is in write-ahead-log mode
// (checked before SQLite opens it, so no side file is read or made);
// Database for a file that is not a store; PackManifestMalformed naming
// `path` for a view or a virtual table in place of a table, or for a
// generated column where the store has none.
Result<db::Connection> open_pack_file(const std::string& path);

// As `open_pack_file`, but read-write, for rewriting the manifest of a
// pack in place. PackManifestMalformed as well when a
// trigger sits on the meta table.
Result<db::Connection> open_pack_file_for_signing(const std::string& path);

// The meta value under `key`; a value that is not text is Database.
Result<std::optional<std::string>> pack_meta(db::Connection& conn, std::string_view key);

// The type of the schema object called `name` ("table", "view",
// "virtual table", ...).
Result<std::optional<std::string>> pack_object_type(db::Connection& conn, std::string_view name);

// "'<name>' is a <type>, not a table — ..." as PackManifestMalformed.
Error not_a_table(std::string_view path, std::string_view name, std::string_view type);

// `name` as an SQL identifier: in double quotes, a quote in it doubled.
std::string quoted_identifier(std::string_view name);

// The name SQLite is given for a pack being written at `dest`: always a
// plain file name, so a destination that looks like a URI or like
// ":memory:" is still a file.
std::string file_name_of(const std::string& dest);

}  // namespace korvane::pack
