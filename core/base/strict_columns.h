// Typed column reads that refuse a value of the wrong storage class.
//
// `db::Statement`'s plain getters convert silently (a NULL text reads as "",
// a text number reads as 0). Loaders that rebuild in-memory state from the
// store must not paper over a damaged row that way: a NULL where a name or a
// number belongs fails the load instead. The rules:
//   text      TEXT only
//   int64     INTEGER only
//   f64       FLOAT or INTEGER (widened)
//   blob      BLOB only
//   optional  NULL gives absent, anything else follows the rule above
// A refusal is `Error::database` with the text
// "Invalid column type {Null|Integer|Real|Text|Blob} at index: {col}, name: {name}".
//
// Thread safety: as the statement they read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"

namespace korvane::db {

Result<std::string> strict_text(const Statement& stmt, int col);
Result<std::int64_t> strict_int64(const Statement& stmt, int col);
Result<double> strict_f64(const Statement& stmt, int col);
Result<std::vector<std::uint8_t>> strict_blob(const Statement& stmt, int col);
Result<std::optional<std::string>> strict_opt_text(const Statement& stmt, int col);
Result<std::optional<std::int64_t>> strict_opt_int64(const Statement& stmt, int col);

}  // namespace korvane::db
