/*
 * Turns a MemoryRow into an INSERT on `memories`, one row or many at a time. The column enum, the
 * name table and the generated SQL share one order, so a column's enum value is also its parameter
 * number. Single rows run through one of two fixed SQL texts, plain or OR IGNORE, and batches
 * through a shared multi-row statement. Both routes bind through bind_row, and RowBinder shifts
 * the parameter numbers for later rows of a batch. The bound views are not copied, so the caller's
 * row data must outlive the call.
 */
#include "engine/write/memory_row.h"

#include <array>
#include <vector>
#include <string>

namespace korvane {
namespace {

// The columns in statement order; parameter ?N is column N - 1.
enum class Col : int {
  // Starts at 1 because SQLite numbers parameters from 1. A column added in the middle shifts
  // every later value, so its name must go into the same place in kColumnNames.
  kRid = 1,
  kType,
  kText,
  kEmbedding,
  kCreatedAt,
  kUpdatedAt,
  kImportance,
  kHalfLife,
  kLastAccess,
  kValence,
  kMetadata,
  kNamespace,
  kCertainty,
  kDomain,
  kSource,
  kEmotionalState,
  kCreatedAtUnixMicros,
  kEmbeddingModel,
  kEmbeddingGeneration,
  kIdempotencyKey,
  kOriginActor,
  kSynthesisAxis,
  kSynthesisGranularity,
  kSynthesisLogicalKey,
  kSynthesisEvidenceVersion,
  kSynthesisGenerationHlc,
  kSynthesisState,
  kEventTimeMin,
  kEventTimeMax,
  kSourceTurn,
  kSessionId,
};

// Index i holds the name of the column whose enum value is i + 1: "embedding" is at index 3 and
// kEmbedding is 4. Raise the size together with a new name: a surplus name does not compile, but a
// missing one leaves an empty string that ends up in the column list.
constexpr std::array<std::string_view, 31> kColumnNames = {
    "rid",           "type",
    "text",          "embedding",
    "created_at",    "updated_at",
    "importance",    "half_life",
    "last_access",   "valence",
    "metadata",      "namespace",
    "certainty",     "domain",
    "source",        "emotional_state",
    "created_at_unix_micros", "embedding_model",
    "embedding_generation",   "idempotency_key",
    "origin_actor",  "synthesis_axis",
    "synthesis_granularity",  "synthesis_logical_key",
    "synthesis_evidence_version", "synthesis_generation_hlc",
    "synthesis_state",        "event_time_min",
    "event_time_max",         "source_turn",
    "session_id",
};
// Also the stride between the rows of a multi-row statement. A full statement has 256 * 31 = 7936
// parameters.
constexpr int kColumns = static_cast<int>(kColumnNames.size());

// Rows per multi-row statement: large enough that a batch opens few
// statement savepoints (each flushes the full-text index's pending terms into
// a segment of its own), small enough that the statement stays far below
// SQLite's variable limit.
constexpr std::size_t kMaxRowsPerStatement = 256;

std::string column_list() {
  std::string sql = "(";
  for (std::size_t i = 0; i < kColumnNames.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += kColumnNames[i];
  }
  return sql + ")";
}

std::string insert_sql(bool if_absent) {
  std::string sql = if_absent ? "INSERT OR IGNORE INTO memories " : "INSERT INTO memories ";
  sql += column_list() + " VALUES (";
  for (int i = 1; i <= kColumns; ++i) {
    if (i > 1) sql += ", ";
    // Numbered placeholders tie each value to its enum number, so bind_row may bind in whatever
    // order it likes.
    sql += '?';
    sql += std::to_string(i);
  }
  return sql + ")";
}

// "INSERT INTO memories (...) VALUES (?, ...), (?, ...), ..."; parameter N
// of row r is r * kColumns + N.
const db::MultiRowInsert& insert_many() {
  // Built on the first call and shared from then on; C++ guarantees that a function-local static
  // is initialised once even when threads race for it.
  static const db::MultiRowInsert kInsert("INSERT INTO memories " + column_list() + " VALUES ",
                                          kColumns, kMaxRowsPerStatement);
  return kInsert;
}

const std::string& cached_sql(bool if_absent) {
  static const std::string kInsert = insert_sql(false);
  static const std::string kInsertIfAbsent = insert_sql(true);
  return if_absent ? kInsertIfAbsent : kInsert;
}

// Binds by column name, so a call reads as the column it fills.
class RowBinder {
 public:
  // `row` places the binder on that row's parameters of a multi-row statement.
  explicit RowBinder(db::Statement& st, std::size_t row = 0)
      : st_(st), base_(static_cast<int>(row) * kColumns) {}
  Status text(Col c, std::string_view v) { return st_.bind_text_in_place(at(c), v); }
  Status text(Col c, const std::optional<std::string_view>& v) {
    return v ? st_.bind_text_in_place(at(c), *v) : st_.bind_null(at(c));
  }
  Status real(Col c, double v) { return st_.bind_double(at(c), v); }
  Status real(Col c, const std::optional<double>& v) { return st_.bind_double(at(c), v); }
  Status integer(Col c, std::int64_t v) { return st_.bind_int64(at(c), v); }
  Status integer(Col c, const std::optional<std::int64_t>& v) { return st_.bind_int64(at(c), v); }
  Status blob(Col c, std::span<const std::uint8_t> v) {
    return st_.bind_blob_in_place(at(c), v.data(), v.size());
  }
  Status null(Col c) { return st_.bind_null(at(c)); }

 private:
  // Row 2 of a batch has base 2 * 31 = 62, so its kText (3) is parameter 65. For a single row the
  // base is 0 and the enum value is used as it is.
  int at(Col c) const { return base_ + static_cast<int>(c); }
  db::Statement& st_;
  int base_ = 0;
};

Status bind_synthesis(RowBinder& b, const MemoryRowSynthesis* s) {
  // The six columns are set to NULL explicitly, since SQLite keeps a statement's parameter values
  // across a reset and a reused statement could otherwise still hold an earlier row's synthesis.
  if (s == nullptr) {
    for (Col c : {Col::kSynthesisAxis, Col::kSynthesisGranularity, Col::kSynthesisLogicalKey,
                  Col::kSynthesisEvidenceVersion, Col::kSynthesisGenerationHlc,
                  Col::kSynthesisState}) {
      KV_TRY(b.null(c));
    }
    return ok_status();
  }
  KV_TRY(b.text(Col::kSynthesisAxis, s->axis));
  KV_TRY(b.text(Col::kSynthesisGranularity, s->granularity));
  KV_TRY(b.text(Col::kSynthesisLogicalKey, s->logical_key));
  KV_TRY(b.text(Col::kSynthesisEvidenceVersion, s->evidence_version));
  KV_TRY(b.blob(Col::kSynthesisGenerationHlc, s->generation_hlc));
  return b.text(Col::kSynthesisState, s->state);
}

// The first bind that fails ends the call, and both callers then pass the error on instead of
// running a half-bound row.
Status bind_row(RowBinder& b, const MemoryRow& row) {
  KV_TRY(b.text(Col::kRid, row.rid));
  KV_TRY(b.text(Col::kType, row.type));
  KV_TRY(b.text(Col::kText, row.text));
  KV_TRY(b.blob(Col::kEmbedding, row.embedding));
  KV_TRY(b.real(Col::kCreatedAt, row.created_at));
  KV_TRY(b.real(Col::kUpdatedAt, row.created_at));
  KV_TRY(b.real(Col::kLastAccess, row.created_at));
  KV_TRY(b.real(Col::kImportance, row.importance));
  KV_TRY(b.real(Col::kHalfLife, row.half_life));
  KV_TRY(b.real(Col::kValence, row.valence));
  KV_TRY(b.text(Col::kMetadata, row.metadata));
  KV_TRY(b.text(Col::kNamespace, row.namespace_));
  KV_TRY(b.real(Col::kCertainty, row.certainty));
  KV_TRY(b.text(Col::kDomain, row.domain));
  KV_TRY(b.text(Col::kSource, row.source));
  KV_TRY(b.text(Col::kEmotionalState, row.emotional_state));
  KV_TRY(b.integer(Col::kCreatedAtUnixMicros, row.created_at_unix_micros));
  KV_TRY(b.text(Col::kEmbeddingModel, row.embedding_model));
  // SQLite integers are signed, so the generation is stored exactly up to 2^63 - 1.
  KV_TRY(b.integer(Col::kEmbeddingGeneration, static_cast<std::int64_t>(row.embedding_generation)));
  KV_TRY(b.text(Col::kIdempotencyKey, row.idempotency_key));
  KV_TRY(b.text(Col::kOriginActor, row.origin_actor));
  KV_TRY(bind_synthesis(b, row.synthesis));
  KV_TRY(b.real(Col::kEventTimeMin, row.event_time_min));
  KV_TRY(b.real(Col::kEventTimeMax, row.event_time_max));
  KV_TRY(b.integer(Col::kSourceTurn, row.source_turn));
  return b.text(Col::kSessionId, row.session_id);
}

}  // namespace

Result<bool> insert_memory_row(db::Connection& conn, const MemoryRow& row) {
  KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare_cached(cached_sql(row.if_absent)));
  RowBinder b(st);
  KV_TRY(bind_row(b, row));
  KV_TRY(st.run());
  // SQLite's change count covers the INSERT itself and not what triggers wrote, so it is 1 for a
  // new row and 0 for an ignored one. It has to be read before another statement runs on this
  // connection.
  return conn.changes() == 1;
}

Status insert_memory_rows(db::Connection& conn, std::span<const MemoryRow> rows) {
  // `i` picks the row from `rows` and `at` is its place within the current statement; the two
  // differ once a call needs more than one statement. The row's if_absent is not consulted here,
  // because this SQL is the plain INSERT and a conflict is an error.
  return insert_many().run(conn, rows.size(), [&](db::Statement& st, std::size_t at,
                                                  std::size_t i) {
    RowBinder b(st, at);
    return bind_row(b, rows[i]);
  });
}

}  // namespace korvane
