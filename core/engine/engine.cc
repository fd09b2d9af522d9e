// Construction, close and connection access of the engine handle.

#include "engine/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/log_targets.h"
#include "embedder/downloaded.h"
#include "engine/store/open_steps.h"
#include "engine/store/wal_checkpointer.h"
#include "engine/index/scoring_cache.h"
#include "engine/index/search_state.h"
#include "engine/recall/recall_workers.h"
#include "vector/delta_index.h"

namespace korvane {

namespace {

constexpr std::size_t kFallbackDim = 64;
// How long a thread waiting for the write connection spins while its holder
// declared a brief hold: a drain row's hold is tens of microseconds, and a
// sleeping waiter is woken tens of microseconds after the mutex is free.
constexpr std::chrono::microseconds kBriefHoldSpin{300};
// How long it goes on spinning once the brief hold has ended, for the
// mutex to be let go.
constexpr std::chrono::microseconds kBriefHoldGrace{5};

// One step of a spin: tells the processor the loop waits on memory.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}
constexpr std::size_t kBytesPerFloat = 4;
constexpr std::string_view kDefaultModelName = "potion-base-8M";

// The width of the first stored hot vector, when there is one of a non-zero
// width. A cold row's vector is a compressed frame whose length says nothing
// of its width. A query error counts as not found.
std::optional<std::size_t> detect_existing_dim(db::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT length(embedding) FROM memories WHERE embedding IS NOT NULL AND "
      "storage_tier IS NOT 'cold' LIMIT 1");
  if (!stmt.ok()) return std::nullopt;
  auto row = stmt->step();
  if (!row.ok() || !*row) return std::nullopt;
  std::int64_t bytes = stmt->column_int64(0);
  if (bytes <= 0) return std::nullopt;
  std::size_t dim = static_cast<std::size_t>(bytes) / kBytesPerFloat;
  if (dim == 0) return std::nullopt;
  return dim;
}

// The dimension an existing file says it has, or nothing when it cannot be
// inspected or says nothing.
std::optional<std::size_t> inspect_existing_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  auto conn = db::Connection::open_read_only(path);
  if (!conn.ok()) return std::nullopt;
  std::optional<std::size_t> measured = detect_existing_dim(*conn);
  std::optional<EmbedderIdentity> identity;
  if (auto read = read_embedder_identity(*conn); read.ok()) identity = *read;
  std::optional<std::uint64_t> recorded;
  if (identity && identity->dim != 0) recorded = identity->dim;
  if (measured) {
    if (recorded && *recorded != *measured) {
      KV_LOG(kWarn, kLogEmbedder,
             "database records an embedder dim that disagrees with its own vectors; opening at "
             "the measured width. The recorded identity is not describing the vectors in this "
             "file — check how they were produced before relying on provenance checks or "
             "mounting packs against it.",
             {"measured_dim", static_cast<unsigned long long>(*measured)},
             {"recorded_dim", static_cast<unsigned long long>(*recorded)});
    }
    return measured;
  }
  if (recorded) return static_cast<std::size_t>(*recorded);
  return std::nullopt;
}

// The catalogue default's dimension, or 64 with a warning when it cannot be
// had.
std::size_t default_dim_for() {
  auto fetched = DownloadedEmbedder::fetch(kDefaultModelName);
  if (fetched.ok()) return (*fetched)->dim();
  KV_LOG(kWarn, kLogEmbedder,
         "could not obtain the default embedder (offline?); creating this store with the "
         "bundled potion-base-2M at 64 dims instead. Retrieval on large stores is measurably "
         "worse — to switch later you must re-embed, since dimension is fixed at creation.",
         {"error", fetched.error().message()}, {"default_model", kDefaultModelName});
  return kFallbackDim;
}

}  // namespace

KorvaneDB::KorvaneDB()
    : wal_checkpointer_(std::make_shared<WalCheckpointer>()),
      scoring_cache_(std::make_unique<ScoringCache>()),
      recall_workers_(std::make_unique<RecallWorkers>(RecallWorkers::for_this_machine())) {}

KorvaneDB::~KorvaneDB() {
  abandon_folds();
  recall_workers_->stop();
  // The checkpointer's connection closes first, so the engine's own last
  // connection is the last on the file and empties the log as it closes.
  wal_checkpointer_->shut();
}

Result<std::unique_ptr<KorvaneDB>> KorvaneDB::create(const std::string& path,
                                                     std::size_t embedding_dim) {
  KV_ASSIGN_OR_RETURN(auto db, open(path, embedding_dim, std::nullopt));
  db->finish_construction();
  return db;
}

Result<std::unique_ptr<KorvaneDB>> KorvaneDB::create_encrypted(const std::string& path,
                                                               std::size_t embedding_dim,
                                                               const MasterKey& key) {
  KV_ASSIGN_OR_RETURN(auto db, open(path, embedding_dim, key));
  db->finish_construction();
  return db;
}

Result<std::unique_ptr<KorvaneDB>> KorvaneDB::with_default(const std::string& path) {
  std::size_t dim = kFallbackDim;
  if (!path.empty() && path.front() != ':') {
    std::optional<std::size_t> found = inspect_existing_file(path);
    dim = found ? *found : default_dim_for();
  }
  return create(path, dim);
}

void KorvaneDB::finish_construction() {
  attach_default_embedder(*this);
  remount_installed(*this);
  if (encryption_ != nullptr) migrate_oplog_payload_encryption(*this);
}

void KorvaneDB::abandon_folds() {
  // The compactor holds the delta, not the engine, while it folds: a fold
  // that carried on would outlive the store for nothing, and whoever joins
  // the compactor (the Python object's release) would wait for it.
  if (std::shared_ptr<const SearchState> state = search_state(); state && state->delta) {
    state->delta->abandon_folds();
  }
}

Status KorvaneDB::close() {
  abandon_folds();
  recall_workers_->stop();
  wal_checkpointer_->shut();
  std::lock_guard lock(write_conn_.mu);
  // db::Connection::close flushes the statement cache first and drops the
  // handle even when SQLite refuses to close it.
  return write_conn_.conn.close();
}

ConnGuard KorvaneDB::conn() {
  std::unique_lock lock(write_conn_.mu, std::try_to_lock);
  if (lock.owns_lock()) return ConnGuard(std::move(lock), &write_conn_.conn);
  write_conn_waiters_.fetch_add(1, std::memory_order_relaxed);
  // Spin while the holder's hold is brief, and a moment past its end: the
  // flag drops just before the mutex is let go.
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline = Clock::now() + kBriefHoldSpin;
  bool brief_seen_over = false;
  while (!lock.try_lock()) {
    const Clock::time_point now = Clock::now();
    if (!brief_seen_over && !write_conn_brief_.load(std::memory_order_relaxed)) {
      brief_seen_over = true;
      deadline = std::min(deadline, now + kBriefHoldGrace);
    }
    if (now >= deadline) {
      lock.lock();
      break;
    }
    spin_pause();
  }
  write_conn_waiters_.fetch_sub(1, std::memory_order_relaxed);
  write_conn_handovers_.fetch_add(1);
  write_conn_handovers_.notify_all();
  return ConnGuard(std::move(lock), &write_conn_.conn);
}

ConnGuard KorvaneDB::read_conn() {
  const std::size_t n = read_pool_.size();
  if (n == 0) return conn();
  const std::size_t start = read_cursor_.fetch_add(1) % n;
  for (std::size_t i = 0; i < n; ++i) {
    LockedConnection& slot = *read_pool_[(start + i) % n];
    std::unique_lock lock(slot.mu, std::try_to_lock);
    if (lock.owns_lock()) return ConnGuard(std::move(lock), &slot.conn);
  }
  LockedConnection& slot = *read_pool_[start];
  return ConnGuard(std::unique_lock(slot.mu), &slot.conn);
}

}  // namespace korvane
