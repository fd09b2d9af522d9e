// Checkpoints of the write-ahead log, moved off the writer's commit.
//
// The workload: every record dirties some forty pages (the `memories` row
// with its many indexes, the full-text rows, two op-log rows), so the write
// connection's automatic checkpoint at 1,000 frames fires every few dozen
// records, and each time the committing writer copies the frames back into
// the store and waits for two fsyncs. Those waits were most of a writer's
// wall time.
//
// `WalCheckpointer` replaces SQLite's own automatic-checkpoint hook on the
// write connection with one that keeps its rule and adds a helper:
//   - Without a helper attached the hook does exactly what SQLite's does: a
//     PASSIVE checkpoint on the committing connection once the log holds
//     `autocheckpoint` frames or more.
//   - With a helper (the checkpointer worker, `serve`) attached, the writer
//     only signals it once a quarter of `autocheckpoint` frames are waiting
//     to be copied; the helper copies them on its own connection, so the
//     fsyncs happen beside the writer. A commit's own frames always go to
//     the helper, however many (a batch of thousands of records writes tens
//     of thousands): the writer still checkpoints itself when earlier
//     commits left the helper `autocheckpoint` frames behind (the designed
//     bound on frames not yet in the store, past the last commit's), and
//     when the log file had grown to `kRestartFactor` times `autocheckpoint`
//     frames before the commit: SQLite starts a log over only when every
//     frame is copied at the start of a write, which a writer that never
//     pauses never leaves to a helper, so the writer finishes the copy then
//     (after the helper's pass, when one is running) and the next
//     transaction restarts the log.
// Nothing about what is stored changes: a checkpoint copies committed pages
// from the log into the store file whoever runs it, a crash at any moment
// leaves SQLite's own recovery to replay the log, and closing the last
// connection checkpoints and removes the log as before.
//
// Thread safety: `after_commit` runs on the write connection's thread with
// the write connection held (it is SQLite's hook); `serve` runs on one worker
// thread with a connection of its own; the counters between them are
// atomics and the signal has its own mutex. The object must outlive the
// write connection it is installed on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"

struct sqlite3;

namespace korvane {

namespace db {
class Connection;
}

class WalCheckpointer {
 public:
  // The log length, in multiples of the automatic-checkpoint threshold, at
  // which the writer itself finishes the copy so the log starts over. Each
  // start-over costs the committing writer a wait for the helper's pass, a
  // copy with two syncs and a sync of the new log header; at 16 that is
  // once per some 16,000 frames (a log file of up to about 64 MB with 4 KiB
  // pages) rather than every few dozen records. The store file itself is
  // never further behind than the designed threshold: the helper keeps
  // copying beside the writer.
  static constexpr int kRestartFactor = 16;
  // The helper is woken once this fraction (1/n) of the threshold waits.
  static constexpr int kSignalDivisor = 4;
  // Longest sleep of the helper between looks at its stop request.
  static constexpr std::chrono::milliseconds kIdleWait{25};

  // Replaces the automatic-checkpoint hook of `write_db` with this object's,
  // keeping the connection's current threshold (`PRAGMA wal_autocheckpoint`,
  // read before replacing it). A threshold of 0 or less keeps SQLite's own
  // hook: automatic checkpoints are off and there is nothing to move.
  Status install(sqlite3* write_db);

  // The helper: opens its own connection on `path` and copies frames when
  // signalled, until `stop()` is true. Returns at once for an in-memory
  // store or when the hook was not installed; the writer then keeps every
  // checkpoint, as designed. Errors of single passes are ignored (the
  // writer's own checkpoint remains the bound); failing to open is returned.
  Status serve(const std::string& path, const std::function<bool()>& stop);

  // Ends the helper for good and waits until its connection is closed, so
  // the engine's own connections are the last on the file again: the last
  // one to close copies the whole log into the store and removes it, as a
  // store without a helper does. Called when the engine closes; a later
  // `serve` returns at once.
  void shut();

  // Checkpoints run by the writer itself and by the helper since install.
  std::uint64_t writer_checkpoints() const { return writer_checkpoints_.load(); }
  std::uint64_t helper_checkpoints() const { return helper_checkpoints_.load(); }
  bool helper_attached() const { return helper_attached_.load(); }

 private:
  static int hook(void* self, sqlite3* db, const char* schema, int frames);
  // REQUIRES: the write connection held (called from its commit).
  void after_commit(sqlite3* db, const char* schema, int frames);
  // Frames already copied in the current log, as last reported.
  std::int64_t copied_in_epoch(std::uint32_t epoch) const;
  void note_copied(std::uint32_t epoch, int copied);
  // One PASSIVE checkpoint on `db`; true when it ran (not busy).
  bool checkpoint(sqlite3* db, const char* schema, std::uint32_t epoch);
  void wake_helper();
  // Waits for a signal for at most kIdleWait; true when signalled.
  bool wait_for_signal();
  bool closed();
  // Waits until no helper pass is running.
  void wait_for_helper_pass();
  // The helper's pass, marked so the writer can wait for it to end.
  void helper_pass(sqlite3* db);
  void end_serving();

  int autocheckpoint_ = 0;  // frames; fixed by install
  // Bumped by the hook whenever the log was started over; a copy count
  // reported for an older epoch says nothing about the current log.
  std::atomic<std::uint32_t> epoch_{0};
  int last_frames_ = 0;  // Guarded by the write connection
  // (epoch << 32) | frames copied, as reported by the last checkpoint.
  std::atomic<std::uint64_t> copied_{0};
  std::atomic<bool> helper_attached_{false};
  std::atomic<std::uint64_t> writer_checkpoints_{0};
  std::atomic<std::uint64_t> helper_checkpoints_{0};

  std::mutex signal_mu_;
  std::condition_variable signal_cv_;  // the helper waits for work
  std::condition_variable idle_cv_;    // a pass or the helper itself ended
  bool signalled_ = false;  // Guarded by signal_mu_
  bool closed_ = false;     // Guarded by signal_mu_
  bool serving_ = false;    // Guarded by signal_mu_
  bool passing_ = false;    // Guarded by signal_mu_
};

}  // namespace korvane
