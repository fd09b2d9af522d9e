#include "engine/store/savepoint.h"

#include <sqlite3.h>

#include <utility>

#include "engine/engine.h"

namespace korvane {
namespace {

bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_';
    if (!ok) return false;
  }
  return !(name[0] >= '0' && name[0] <= '9');
}

Status exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return ok_status();
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return Error::database(text);
}

}  // namespace

Status refuse_inside_host_transaction(sqlite3* db) {
  if (db == nullptr || sqlite3_get_autocommit(db) != 0) return ok_status();
  return Error::database("cannot start a transaction within a transaction");
}

Status refuse_inside_host_transaction(KorvaneDB& db) {
  ConnGuard guard = db.conn();
  return refuse_inside_host_transaction(guard->raw());
}

Result<SavepointGuard> SavepointGuard::open(sqlite3* db, std::string_view name) {
  if (!is_identifier(name)) {
    return Error::database("invalid savepoint name: " + std::string(name));
  }
  // A closed connection has no handle; the engine may close it while a
  // worker's pass still runs, and SQLite must never see the null handle.
  if (db == nullptr) return Error::database("connection is closed");
  std::string owned(name);
  // A guard that begins the transaction undoes its changes with the
  // transaction, so it opens no savepoint inside it: an open savepoint makes
  // SQLite copy each page the transaction changes into the in-memory
  // sub-journal, and truncate that journal, from its first chunk, after
  // every statement, which made a large batch quadratic in its rows.
  if (sqlite3_get_autocommit(db) != 0) {
    KV_TRY(exec(db, "BEGIN IMMEDIATE"));
    return SavepointGuard(db, std::move(owned), /*owns_transaction=*/true);
  }
  KV_TRY(exec(db, "SAVEPOINT " + owned));
  return SavepointGuard(db, std::move(owned), /*owns_transaction=*/false);
}

SavepointGuard::SavepointGuard(SavepointGuard&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      name_(std::move(other.name_)),
      owns_transaction_(other.owns_transaction_) {}

SavepointGuard& SavepointGuard::operator=(SavepointGuard&& other) noexcept {
  if (this != &other) {
    rollback_and_forget();
    db_ = std::exchange(other.db_, nullptr);
    name_ = std::move(other.name_);
    owns_transaction_ = other.owns_transaction_;
  }
  return *this;
}

SavepointGuard::~SavepointGuard() { rollback_and_forget(); }

Status SavepointGuard::release() {
  if (db_ == nullptr) return Error::database("savepoint " + name_ + " is no longer open");
  Status st = exec(db_, owns_transaction_ ? std::string("COMMIT") : "RELEASE " + name_);
  if (st.ok()) {
    db_ = nullptr;
    return st;
  }
  rollback_and_forget();
  return st;
}

void SavepointGuard::rollback_and_forget() {
  if (db_ == nullptr) return;
  // A failing rollback is ignored: the enclosing transaction, if any, is
  // left to its owner.
  if (owns_transaction_) {
    if (sqlite3_get_autocommit(db_) == 0) (void)exec(db_, "ROLLBACK");
  } else {
    (void)exec(db_, "ROLLBACK TO " + name_ + "; RELEASE " + name_);
  }
  db_ = nullptr;
}

}  // namespace korvane
