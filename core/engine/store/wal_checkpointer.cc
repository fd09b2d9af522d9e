#include "engine/store/wal_checkpointer.h"

#include <sqlite3.h>

#include <optional>
#include <string_view>

#include "base/fork.h"
#include "base/sqlite.h"

namespace korvane {

namespace {

// The helper reads like any reader connection: WAL, the same busy wait.
constexpr std::string_view kHelperPragmas =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;";
constexpr std::string_view kMainSchema = "main";

std::uint64_t pack(std::uint32_t epoch, int copied) {
  return (static_cast<std::uint64_t>(epoch) << 32) | static_cast<std::uint32_t>(copied);
}

}  // namespace

Status WalCheckpointer::install(sqlite3* write_db) {
  int threshold = 0;
  {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(write_db, "PRAGMA wal_autocheckpoint", -1, &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      return db::database_error(write_db);
    }
    if (sqlite3_step(st) == SQLITE_ROW) threshold = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
  }
  if (threshold <= 0) return ok_status();
  autocheckpoint_ = threshold;
  sqlite3_wal_hook(write_db, &WalCheckpointer::hook, this);
  return ok_status();
}

int WalCheckpointer::hook(void* self, sqlite3* db, const char* schema, int frames) {
  static_cast<WalCheckpointer*>(self)->after_commit(db, schema, frames);
  // Like SQLite's own hook: a failed checkpoint never fails the commit.
  return SQLITE_OK;
}

std::int64_t WalCheckpointer::copied_in_epoch(std::uint32_t epoch) const {
  const std::uint64_t packed = copied_.load();
  if (static_cast<std::uint32_t>(packed >> 32) != epoch) return 0;
  return static_cast<std::uint32_t>(packed);
}

void WalCheckpointer::note_copied(std::uint32_t epoch, int copied) {
  if (copied < 0) return;
  copied_.store(pack(epoch, copied));
}

bool WalCheckpointer::checkpoint(sqlite3* db, const char* schema, std::uint32_t epoch) {
  int frames = -1;
  int copied = -1;
  const int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
  if (rc != SQLITE_OK) return false;
  note_copied(epoch, copied);
  return true;
}

void WalCheckpointer::after_commit(sqlite3* db, const char* schema, int frames) {
  // The helper looks after the store file alone; a database the host
  // attached keeps SQLite's own rule.
  if (std::string_view(schema) != kMainSchema) {
    if (frames >= autocheckpoint_) {
      (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    return;
  }
  // Every commit adds at least one frame, so a log no longer than the last
  // one seen was started over (a test for a shorter one missed the restarts
  // of batches of equal size); the frames it held before this commit are
  // those of the current log only.
  const bool started_over = frames <= last_frames_;
  const int before = started_over ? 0 : last_frames_;
  if (started_over) epoch_.fetch_add(1);
  last_frames_ = frames;
  const std::uint32_t epoch = epoch_.load();
  const bool restart_was_due = before >= autocheckpoint_ * kRestartFactor;
  bool run_here = frames >= autocheckpoint_;
  if (helper_attached_.load()) {
    // This commit's own frames always go to the helper: the writer copies
    // only what earlier commits left waiting, once the helper fell behind
    // or the log was already due to start over.
    const std::int64_t copied = copied_in_epoch(epoch);
    const std::int64_t behind = before - copied;
    run_here = behind >= autocheckpoint_ || restart_was_due;
    // A log started over by a commit longer than the whole last log looks
    // grown. It can only have started over once every earlier frame was
    // copied, so then all its frames are counted as waiting.
    const std::int64_t waiting = behind <= 0 ? frames : frames - copied;
    if (!run_here && waiting >= autocheckpoint_ / kSignalDivisor) wake_helper();
  }
  if (!run_here) return;
  if (checkpoint(db, schema, epoch)) {
    writer_checkpoints_.fetch_add(1);
    return;
  }
  // Busy: the helper is copying. A log due to start over is not left to grow
  // with every commit while the helper's passes follow each other: wait for
  // this pass and finish the copy.
  if (restart_was_due) {
    wait_for_helper_pass();
    if (checkpoint(db, schema, epoch)) writer_checkpoints_.fetch_add(1);
  }
}

void WalCheckpointer::wait_for_helper_pass() {
  std::unique_lock lock(signal_mu_);
  idle_cv_.wait(lock, [this] { return !passing_; });
}

void WalCheckpointer::helper_pass(sqlite3* db) {
  {
    std::lock_guard lock(signal_mu_);
    passing_ = true;
  }
  // The epoch is read before the copy: a log started over during the copy
  // makes the count stale, and a stale count only makes the writer
  // checkpoint sooner.
  const std::uint32_t epoch = epoch_.load();
  if (checkpoint(db, kMainSchema.data(), epoch)) helper_checkpoints_.fetch_add(1);
  {
    std::lock_guard lock(signal_mu_);
    passing_ = false;
  }
  idle_cv_.notify_all();
}

bool WalCheckpointer::closed() {
  std::lock_guard lock(signal_mu_);
  return closed_;
}

void WalCheckpointer::end_serving() {
  {
    std::lock_guard lock(signal_mu_);
    serving_ = false;
  }
  idle_cv_.notify_all();
}

void WalCheckpointer::shut() {
  // The helper closes its connection as a unit of its own; a materializer or
  // the compactor that lets go of the last engine reference shuts it from
  // inside a unit, which a pending fork would otherwise wait for while the
  // helper waits for the fork.
  ForkQuietPause pause;
  std::unique_lock lock(signal_mu_);
  closed_ = true;
  signalled_ = true;
  signal_cv_.notify_one();
  idle_cv_.wait(lock, [this] { return !serving_; });
}

void WalCheckpointer::wake_helper() {
  {
    std::lock_guard lock(signal_mu_);
    signalled_ = true;
  }
  signal_cv_.notify_one();
}

bool WalCheckpointer::wait_for_signal() {
  std::unique_lock lock(signal_mu_);
  const bool woken = signal_cv_.wait_for(lock, kIdleWait, [this] { return signalled_; });
  signalled_ = false;
  return woken;
}

Status WalCheckpointer::serve(const std::string& path, const std::function<bool()>& stop) {
  if (autocheckpoint_ <= 0 || db::is_private_path(path)) {
    return ok_status();
  }
  {
    std::lock_guard lock(signal_mu_);
    if (closed_) return ok_status();
    serving_ = true;
  }
  // Each use of the helper's connection is a unit a fork waits for; the
  // waits between them are not.
  std::optional<ForkQuietScope> quiet(std::in_place);
  Result<db::Connection> opened = db::Connection::open(path);
  if (!opened.ok()) {
    end_serving();
    return std::move(opened).error();
  }
  db::Connection conn = std::move(opened).value();
  Status ready = conn.exec(kHelperPragmas);
  quiet.reset();
  if (ready.ok()) {
    helper_attached_.store(true);
    while (!stop() && !closed()) {
      if (!wait_for_signal() || closed()) continue;
      ForkQuietScope pass;
      helper_pass(conn.raw());
    }
    helper_attached_.store(false);
  }
  quiet.emplace();
  Status closed_conn = conn.close();
  end_serving();
  KV_TRY(ready);
  return closed_conn;
}

}  // namespace korvane
