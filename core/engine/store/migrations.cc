#include "engine/store/migrations.h"

#include <sqlite3.h>

#include <array>
#include <optional>

#include "base/log.h"
#include "base/log_targets.h"

namespace korvane {
namespace {

// Error texts that show a statement was applied by an earlier, interrupted
// open: a repeated ADD COLUMN, a repeated CREATE without IF NOT EXISTS, an
// ALTER on `edges` once it is a view, a rename onto a name already taken, a
// step whose table or column was already renamed or dropped.
constexpr std::array<std::string_view, 6> kAlreadyAppliedPhrases = {
    "duplicate column name",
    "already exists",
    "Cannot add a column to a view",
    "there is already another table or index with this name",
    "no such column",
    "no such table",
};

// How much of a failing statement its error label quotes.
constexpr std::size_t kLabelStatementChars = 200;

constexpr std::string_view kWhitespace = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(kWhitespace);
  return s.substr(first, last - first + 1);
}

// Lines split at "\n" (a preceding "\r" dropped), each cut at its first "--",
// joined again with "\n". The migration texts hold no "--" inside a string.
std::string strip_line_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t comment = line.find("--");
    if (comment != std::string_view::npos) line = line.substr(0, comment);
    out.append(line);
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
  return out;
}

bool is_complete_statement(const std::string& candidate) {
  // SQLite cannot be handed a text with a NUL in it; such a candidate is not
  // a split point.
  if (candidate.find('\0') != std::string::npos) return false;
  return sqlite3_complete(candidate.c_str()) != 0;
}

bool is_already_applied(std::string_view error_text) {
  for (std::string_view phrase : kAlreadyAppliedPhrases) {
    if (error_text.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

// The first `n` characters (UTF-8 code points) of `s`.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if ((byte & 0xC0) != 0x80) {
      if (chars == n) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

// Runs one statement; nothing on success, SQLite's message on failure.
std::optional<std::string> exec_statement(sqlite3* db, const std::string& statement) {
  char* message = nullptr;
  if (sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message) == SQLITE_OK) {
    return std::nullopt;
  }
  std::string text = message != nullptr ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return text;
}

}  // namespace

std::vector<std::string> split_migration_statements(std::string_view text) {
  const std::string joined = strip_line_comments(text);
  std::vector<std::string> statements;
  auto keep = [&statements](std::string_view piece) {
    std::string_view trimmed = trim(piece);
    if (!trimmed.empty()) statements.emplace_back(trimmed);
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    if (joined[i] != ';') continue;
    std::string candidate = joined.substr(start, i + 1 - start);
    if (is_complete_statement(candidate)) {
      keep(candidate);
      start = i + 1;
    }
  }
  keep(std::string_view(joined).substr(start));
  return statements;
}

Status run_migration_idempotent(sqlite3* db, std::string_view text) {
  for (const std::string& statement : split_migration_statements(text)) {
    std::optional<std::string> failure = exec_statement(db, statement);
    if (!failure.has_value()) continue;
    if (is_already_applied(*failure)) {
      KV_LOG(kDebug, kLogEngine,
             "migration: skipping already-applied statement (idempotent replay)",
             {"statement", statement}, {"error", *failure});
      continue;
    }
    std::string label = "migration statement `";
    label.append(first_chars(statement, kLabelStatementChars));
    label.push_back('`');
    return Error::database_at(label, *failure);
  }
  return ok_status();
}

Status run_migrations(sqlite3* db, const StoreVersion& store) {
  if (!store.readable) return ok_status();
  for (const Migration& migration : migrations()) {
    if (migration.from_version < store.version) continue;
    // Every failure the runner reports already carries its statement label,
    // so it passes through unchanged.
    KV_TRY(run_migration_idempotent(db, migration.sql));
  }
  return ok_status();
}

}  // namespace korvane
