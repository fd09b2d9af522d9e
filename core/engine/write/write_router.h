// The write router: the registry of synchronous writers.
//
// Host-facing operations that write memories or their vectors register here
// before they take the write connection (lock order: router, then write
// connection, then delta index) and stay registered until they are done. The
// router carries the switch a re-embedding cutover would use to send new
// writes to the operation-log queue instead; no operation of this engine
// turns it on, so every writer is admitted and the count only says how many
// are inside at the moment. Background work (the drain, the compactor) does
// not register.
//
// Thread safety: every method may be called from any thread; the router's
// mutex is held only for the few instructions of enter and release and is
// never taken while holding the write connection.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace korvane {

class WriteRouter;

// One registered synchronous writer; unregisters when destroyed, on every
// exit path of the writer.
class SyncWriteGuard {
 public:
  explicit SyncWriteGuard(std::shared_ptr<WriteRouter> router) : router_(std::move(router)) {}
  SyncWriteGuard(SyncWriteGuard&&) noexcept = default;
  SyncWriteGuard& operator=(SyncWriteGuard&&) = delete;
  SyncWriteGuard(const SyncWriteGuard&) = delete;
  SyncWriteGuard& operator=(const SyncWriteGuard&) = delete;
  ~SyncWriteGuard();

 private:
  std::shared_ptr<WriteRouter> router_;  // empty once moved from
};

class WriteRouter : public std::enable_shared_from_this<WriteRouter> {
 public:
  // Registers a synchronous writer, or nothing while a cutover routes writes
  // to the queue.
  std::optional<SyncWriteGuard> try_enter_sync_writer();

  std::uint64_t sync_writers() const;
  bool cutover() const;

 private:
  friend class SyncWriteGuard;
  void leave();

  mutable std::mutex mu_;
  std::uint64_t sync_writers_ = 0;  // Guarded by mu_
  bool cutover_ = false;            // Guarded by mu_
  std::condition_variable drained_;  // notified when sync_writers_ drops to 0
};

}  // namespace korvane
