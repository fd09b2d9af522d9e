/*
 * Each reader asks the statement for the column's storage class first and calls the plain getter
 * only when that class fits. On a mismatch, wrong_type builds the error from the statement's own
 * type and name for the column. The optional readers test for NULL before they hand over to the
 * strict ones.
 */
#include "base/strict_columns.h"

namespace korvane::db {
namespace {

std::string_view type_name(ColumnType t) {
  switch (t) {
    case ColumnType::kInteger:
      return "Integer";
    case ColumnType::kFloat:
      return "Real";
    case ColumnType::kText:
      return "Text";
    case ColumnType::kBlob:
      return "Blob";
    case ColumnType::kNull:
      break;
  }
  return "Null";
}

// A NULL in column 2 named rid gives "Invalid column type Null at index: 2, name: rid".
Error wrong_type(const Statement& stmt, int col) {
  std::string msg = "Invalid column type ";
  msg += type_name(stmt.column_type(col));
  msg += " at index: ";
  msg += std::to_string(col);
  msg += ", name: ";
  msg += stmt.column_name(col);
  return Error::database(msg);
}

}  // namespace

Result<std::string> strict_text(const Statement& stmt, int col) {
  if (stmt.column_type(col) != ColumnType::kText) return wrong_type(stmt, col);
  return stmt.column_text(col);
}

Result<std::vector<std::uint8_t>> strict_blob(const Statement& stmt, int col) {
  if (stmt.column_type(col) != ColumnType::kBlob) return wrong_type(stmt, col);
  return stmt.column_blob(col);
}

Result<std::int64_t> strict_int64(const Statement& stmt, int col) {
  if (stmt.column_type(col) != ColumnType::kInteger) return wrong_type(stmt, col);
  return stmt.column_int64(col);
}

Result<double> strict_f64(const Statement& stmt, int col) {
  const ColumnType t = stmt.column_type(col);
  if (t == ColumnType::kFloat) return stmt.column_double(col);
  // A double has 53 bits of precision, so an integer beyond 2^53 in magnitude may be rounded here.
  if (t == ColumnType::kInteger) return static_cast<double>(stmt.column_int64(col));
  return wrong_type(stmt, col);
}

Result<std::optional<std::string>> strict_opt_text(const Statement& stmt, int col) {
  // Without this test a NULL would reach strict_text and come back as an error.
  if (stmt.column_is_null(col)) return std::optional<std::string>();
  KV_ASSIGN_OR_RETURN(std::string v, strict_text(stmt, col));
  return std::optional<std::string>(std::move(v));
}

Result<std::optional<std::int64_t>> strict_opt_int64(const Statement& stmt, int col) {
  if (stmt.column_is_null(col)) return std::optional<std::int64_t>();
  KV_ASSIGN_OR_RETURN(std::int64_t v, strict_int64(stmt, col));
  return std::optional<std::int64_t>(v);
}

}  // namespace korvane::db
