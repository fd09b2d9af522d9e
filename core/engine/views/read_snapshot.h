// One read transaction on a pooled read connection, so a view's several
// statements see one committed state of the store without holding the write
// connection. Ends (COMMIT of a read-only transaction) when destroyed.
//
// Thread safety: owns its connection guard; used by one thread.
#pragma once

#include "engine/engine.h"

namespace korvane {

class ReadSnapshot {
 public:
  // Takes a read connection and opens a deferred transaction on it.
  static Result<ReadSnapshot> begin(KorvaneDB& db);

  ReadSnapshot(ReadSnapshot&& other) noexcept : guard_(std::move(other.guard_)), open_(other.open_) {
    other.open_ = false;
  }
  ReadSnapshot& operator=(ReadSnapshot&&) = delete;
  ~ReadSnapshot();

  db::Connection& conn() const { return *guard_; }

 private:
  explicit ReadSnapshot(ConnGuard guard) : guard_(std::move(guard)) {}
  ConnGuard guard_;
  bool open_ = false;
};

}  // namespace korvane
