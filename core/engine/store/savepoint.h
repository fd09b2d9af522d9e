// A named SQLite savepoint on the write connection, undone unless released.
//
// Inside a transaction, opening a guard runs "SAVEPOINT <name>"; `release`
// runs "RELEASE <name>". A guard that goes away unreleased (an early return
// on error, say) runs "ROLLBACK TO <name>; RELEASE <name>", undoing every
// change made since it was opened while leaving the enclosing transaction
// open for its owner. A failed release rolls back the same way before it
// returns the error.
//
// Outside a transaction, the guard does not let SQLite start a deferred one:
// it begins the transaction IMMEDIATE, and its release commits it and its
// rollback rolls it back. (A deferred transaction that reads and then
// writes while another connection writes gets SQLITE_BUSY at once, without
// the busy handler; an immediate one queues for the write lock for the
// connection's busy timeout, as writers expect.) No savepoint is opened
// inside that transaction: undoing the transaction undoes the same changes,
// and an open savepoint makes every later statement of the transaction pay
// for the changes of all those before it (see savepoint.cc).
//
// Names are fixed identifiers chosen by the calling code ("batch_record",
// "weight_swap", ...); anything else is refused before it reaches SQL.
//
// Thread safety: a guard belongs to the thread holding the write connection.
// It must not outlive the connection.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;

namespace korvane {

class KorvaneDB;

// Fails, as "BEGIN" fails there, while a transaction is open on the
// connection. The engine never holds one across holds of the connection, so
// one seen under a fresh hold is the host's, opened through the SQL
// pass-through. A write whose effects reach past its rows (an index, a
// cache, a setting or map the handle keeps, a file) calls this under the
// hold it writes in: joined to the host's transaction, the host's rollback
// would take its rows back and leave the rest in place.
Status refuse_inside_host_transaction(sqlite3* db);
// The same, for a write that takes the connection more than once: looked at
// under a hold of its own, before the write's first effect.
Status refuse_inside_host_transaction(KorvaneDB& db);

class SavepointGuard {
 public:
  // Opens the savepoint; a failing statement is `Database`.
  static Result<SavepointGuard> open(sqlite3* db, std::string_view name);

  SavepointGuard(SavepointGuard&& other) noexcept;
  SavepointGuard& operator=(SavepointGuard&& other) noexcept;
  SavepointGuard(const SavepointGuard&) = delete;
  SavepointGuard& operator=(const SavepointGuard&) = delete;
  ~SavepointGuard();

  // Keeps the changes (folds them into the enclosing transaction, or commits
  // when the savepoint started one). Released or not, the guard is finished
  // afterwards; on failure the changes have been rolled back.
  Status release();

  const std::string& name() const { return name_; }

 private:
  SavepointGuard(sqlite3* db, std::string name, bool owns_transaction)
      : db_(db), name_(std::move(name)), owns_transaction_(owns_transaction) {}
  void rollback_and_forget();

  sqlite3* db_;  // null once released, rolled back or moved from
  std::string name_;
  bool owns_transaction_ = false;  // began the enclosing transaction itself
};

}  // namespace korvane
