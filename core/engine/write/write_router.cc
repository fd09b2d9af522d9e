/*
 * Counts synchronous writers under one mutex: entering raises the count and hands out a guard that
 * keeps the router alive, and destroying that guard lowers it.
 */
#include "engine/write/write_router.h"

#include "engine/store/open_steps.h"

namespace korvane {

// A moved-from guard has an empty router_, so each entry is counted down once.
SyncWriteGuard::~SyncWriteGuard() {
  if (router_) router_->leave();
}

std::optional<SyncWriteGuard> WriteRouter::try_enter_sync_writer() {
  {
    std::lock_guard lock(mu_);
    if (cutover_) return std::nullopt;
    ++sync_writers_;
  }
  return SyncWriteGuard(shared_from_this());
}

void WriteRouter::leave() {
  std::lock_guard lock(mu_);
  --sync_writers_;
  if (sync_writers_ == 0) drained_.notify_all();
}

std::uint64_t WriteRouter::sync_writers() const {
  std::lock_guard lock(mu_);
  return sync_writers_;
}

bool WriteRouter::cutover() const {
  std::lock_guard lock(mu_);
  return cutover_;
}

std::shared_ptr<WriteRouter> make_write_router() { return std::make_shared<WriteRouter>(); }

}  // namespace korvane
