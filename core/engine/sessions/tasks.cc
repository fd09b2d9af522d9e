// The per-namespace task list. See engine/sessions/tasks.h.

#include "engine/sessions/tasks.h"

#include "base/encryption.h"
#include "base/unicode_text.h"
#include "engine/engine.h"
#include "base/strict_columns.h"
#include "base/id.h"
#include "base/unix_time.h"

namespace korvane {
namespace {

constexpr std::string_view kDefaultNamespace = "default";
// `?6` is used twice, so both timestamps of a new task hold the same value. The status is fixed to
// 'open'.
constexpr std::string_view kInsertTask =
    "INSERT INTO tasks (id, namespace, title, status, priority, parent_id, created_at, "
    "updated_at) VALUES (?1, ?2, ?3, 'open', ?4, ?5, ?6, ?6)";
// `task_get` reads these eight columns by position, so a change of order here must be made there
// too.
constexpr std::string_view kSelectTask =
    "SELECT id, namespace, title, status, priority, parent_id, created_at, updated_at "
    "FROM tasks WHERE id = ?1";
// Appended to a finished WHERE clause, hence the leading space. 'low' and any unknown priority
// share rank 3, so among themselves only the creation time orders them.
constexpr std::string_view kListOrder =
    " ORDER BY CASE priority WHEN 'critical' THEN 0 WHEN 'high' THEN 1 WHEN 'medium' THEN 2 "
    "ELSE 3 END, created_at DESC";
// Leaves out the namespace, so from the title on each position is one lower than in `kSelectTask`.
// The text ends inside the WHERE clause so that a status filter can be appended.
constexpr std::string_view kListColumns =
    "SELECT id, title, status, priority, parent_id, created_at, updated_at FROM tasks "
    "WHERE namespace = ?1";

// The seven values of one row of the list statement, by position.
Result<Task> map_task_row(const db::Statement& stmt) {
  // `namespace_` stays empty and the title is still as stored, sealed on an encrypted store.
  // `task_list` completes both.
  Task t;
  KV_ASSIGN_OR_RETURN(t.id, db::strict_text(stmt, 0));
  KV_ASSIGN_OR_RETURN(t.title, db::strict_text(stmt, 1));
  KV_ASSIGN_OR_RETURN(t.status, db::strict_text(stmt, 2));
  KV_ASSIGN_OR_RETURN(t.priority, db::strict_text(stmt, 3));
  KV_ASSIGN_OR_RETURN(t.parent_id, db::strict_opt_text(stmt, 4));
  KV_ASSIGN_OR_RETURN(t.created_at, db::strict_f64(stmt, 5));
  KV_ASSIGN_OR_RETURN(t.updated_at, db::strict_f64(stmt, 6));
  return t;
}

// One UPDATE of a task column with the current time; whether a row matched.
Result<bool> update_task_column(db::Connection& conn, std::string_view sql, std::string_view id,
                                std::string_view value) {
  // The SQL passed in must take the new value as `?1`, the time as `?2` and the id as `?3`.
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare(sql));
  KV_TRY(stmt.bind_text(1, value));
  KV_TRY(stmt.bind_double(2, now_secs()));
  KV_TRY(stmt.bind_text(3, id));
  KV_TRY(stmt.run());
  // SQLite counts the rows an UPDATE matched, even when the new value equals the old one, so true
  // means that the id exists. The count belongs to the latest write on the connection, so it has
  // to be read before another one runs.
  return conn.changes() > 0;
}

}  // namespace

std::string effective_task_namespace(std::string_view ns) {
  if (is_blank(ns)) return std::string(kDefaultNamespace);
  return std::string(ns);
}

Result<std::string> KorvaneDB::task_add(std::string_view ns, std::string_view title,
                                        std::string_view priority,
                                        const std::optional<std::string>& parent_id) {
  const std::string effective = effective_task_namespace(ns);
  std::string id = new_id();
  std::string stored_title(title);
  // Sealing comes before the connection is taken and before anything is written, so a failure here
  // stores no task and does not hold up other users of the connection.
  if (encryption_ != nullptr) {
    KV_ASSIGN_OR_RETURN(stored_title, encryption_->encrypt_string(title));
  }
  const double now = now_secs();
  ConnGuard guard = conn();
  KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare(kInsertTask));
  KV_TRY(stmt.bind_text(1, id));
  KV_TRY(stmt.bind_text(2, effective));
  KV_TRY(stmt.bind_text(3, stored_title));
  KV_TRY(stmt.bind_text(4, priority));
  KV_TRY(stmt.bind_text(5, parent_id));
  KV_TRY(stmt.bind_double(6, now));
  KV_TRY(stmt.run());
  return id;
}

// Each given field is written by its own statement. If the priority write fails, the caller gets
// an error although a new status is already stored. With neither field given nothing is written,
// `updated_at` keeps its value and the result is false, even for an existing id.
Result<bool> KorvaneDB::task_update(std::string_view id, const std::optional<std::string>& status,
                                    const std::optional<std::string>& priority) {
  ConnGuard guard = conn();
  bool changed = false;
  if (status) {
    KV_ASSIGN_OR_RETURN(bool hit,
                        update_task_column(*guard,
                                           "UPDATE tasks SET status = ?1, updated_at = ?2 WHERE id = ?3",
                                           id, *status));
    changed = changed || hit;
  }
  if (priority) {
    KV_ASSIGN_OR_RETURN(
        bool hit, update_task_column(*guard,
                                     "UPDATE tasks SET priority = ?1, updated_at = ?2 WHERE id = ?3",
                                     id, *priority));
    changed = changed || hit;
  }
  return changed;
}

Result<std::optional<Task>> KorvaneDB::task_get(std::string_view id) {
  ConnGuard guard = conn();
  KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare(kSelectTask));
  KV_TRY(stmt.bind_text(1, id));
  KV_ASSIGN_OR_RETURN(bool found, stmt.step());
  // An unknown id is a successful result holding an empty optional; errors are kept for failed
  // reads and failed opening of the title.
  if (!found) return std::optional<Task>();
  Task t;
  KV_ASSIGN_OR_RETURN(t.id, db::strict_text(stmt, 0));
  KV_ASSIGN_OR_RETURN(t.namespace_, db::strict_text(stmt, 1));
  KV_ASSIGN_OR_RETURN(t.title, db::strict_text(stmt, 2));
  KV_ASSIGN_OR_RETURN(t.status, db::strict_text(stmt, 3));
  KV_ASSIGN_OR_RETURN(t.priority, db::strict_text(stmt, 4));
  KV_ASSIGN_OR_RETURN(t.parent_id, db::strict_opt_text(stmt, 5));
  KV_ASSIGN_OR_RETURN(t.created_at, db::strict_f64(stmt, 6));
  KV_ASSIGN_OR_RETURN(t.updated_at, db::strict_f64(stmt, 7));
  if (encryption_ != nullptr) {
    KV_ASSIGN_OR_RETURN(t.title, encryption_->decrypt_string(t.title));
  }
  return std::optional<Task>(std::move(t));
}

Result<std::vector<Task>> KorvaneDB::task_list(std::string_view ns,
                                               const std::optional<std::string>& status) {
  const std::string effective = effective_task_namespace(ns);
  std::string sql(kListColumns);
  // `?2` exists in the SQL only when a status is given, so the bind below must stay under the same
  // condition.
  if (status) sql += " AND status = ?2";
  sql += kListOrder;
  // Declared outside the block so that the rows outlive the connection guard. Inside it, the
  // statement is declared after the guard and so is destroyed before the guard lets go.
  std::vector<Task> tasks;
  {
    ConnGuard guard = conn();
    KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare(sql));
    KV_TRY(stmt.bind_text(1, effective));
    if (status) KV_TRY(stmt.bind_text(2, *status));
    while (true) {
      KV_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) break;
      KV_ASSIGN_OR_RETURN(Task t, map_task_row(stmt));
      tasks.push_back(std::move(t));
    }
  }
  // Titles are opened after the connection is free again.
  for (Task& t : tasks) {
    // The query does not return the namespace, but its filter matched exactly this value for every
    // row.
    t.namespace_ = effective;
    if (encryption_ != nullptr) {
      // One title that fails to open fails the whole list; no partial result is returned.
      KV_ASSIGN_OR_RETURN(t.title, encryption_->decrypt_string(t.title));
    }
  }
  return tasks;
}

Result<bool> KorvaneDB::task_delete(std::string_view id) {
  ConnGuard guard = conn();
  KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare("DELETE FROM tasks WHERE id = ?1"));
  KV_TRY(stmt.bind_text(1, id));
  KV_TRY(stmt.run());
  // False means that no task had this id. The count is read while the guard is still held, so
  // another thread's write cannot replace it.
  return guard->changes() > 0;
}

}  // namespace korvane
