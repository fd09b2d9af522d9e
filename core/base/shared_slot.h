// A shared_ptr that many threads load while others replace it: the current
// search state of an engine, the folded index of a write delta.
//
// Why not std::atomic<std::shared_ptr>: the standard library we build with
// (libstdc++ 12) ends its load by releasing the pointer's internal lock with
// a relaxed decrement. The load's read of the pointer is then not ordered
// before the next writer's store, which is a data race by the memory model
// (ThreadSanitizer reports it), and a weakly ordered processor may let a load
// pair the new pointer with the old reference count. A mutex held only for
// the copy costs what that lock did (two atomic operations) and orders both.
//
// Thread safety: every member may be called from any number of threads at
// once. A value replaced by `store` or `compare_exchange` is released after
// the lock, in the calling thread, so a load never waits for a destructor.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace korvane {

template <typename T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}

  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }

  void store(std::shared_ptr<T> value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      value_.swap(value);
    }
    // `value` now holds the replaced pointer and is released here.
  }

  // Replaces the value with `desired` if it is still `expected` (the same
  // object and the same owner, as std::atomic compares them) and returns
  // true. Otherwise loads the current value into `expected` and returns false.
  bool compare_exchange(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::shared_ptr<T> current;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (value_ == expected && !value_.owner_before(expected) && !expected.owner_before(value_)) {
        value_.swap(desired);
        return true;  // `desired` holds the replaced pointer, released on return
      }
      current = value_;
    }
    // Assigned after the lock: the caller's stale copy may be the last owner.
    expected = std::move(current);
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;  // Guarded by mu_
};

}  // namespace korvane
