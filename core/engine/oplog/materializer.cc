#include "engine/oplog/materializer.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "base/fork.h"
#include "base/log.h"
#include "base/log_targets.h"
#include "base/processors.h"
#include "engine/engine.h"
#include "engine/index/search_state.h"
#include "engine/store/wal_checkpointer.h"
#include "vector/delta_index.h"

namespace korvane {

namespace {

constexpr std::size_t kMinWorkers = 2;
constexpr std::size_t kMaxWorkers = 16;
// Linux limits a thread's own name to 15 bytes; longer names are cut there.
constexpr std::size_t kMaxOsThreadName = 15;
// How often the compactor looks at its stop request while it waits for the
// delta's signal.
constexpr std::chrono::milliseconds kCompactorStopCheck{10};

// Named by the spawner, so the name is in place before spawning returns.
void name_thread(std::thread& thread, const std::string& name) {
  (void)pthread_setname_np(thread.native_handle(), name.substr(0, kMaxOsThreadName).c_str());
}

void materializer_loop(std::weak_ptr<KorvaneDB> weak, std::shared_ptr<StopSignal> stop,
                       std::size_t worker_id) {
  const unsigned long long id = worker_id;
  KV_LOG(kDebug, kLogMaterializer, "materializer worker started", {"worker_id", id});
  while (!stop->requested()) {
    Result<std::uint64_t> applied = std::uint64_t{0};
    {
      // The pass is one unit a fork waits for; so is letting go of the
      // engine, which closes the store when this was its last holder. It is
      // let go before sleeping, so the engine can close in between passes.
      ForkQuietScope quiet;
      std::shared_ptr<KorvaneDB> db = weak.lock();
      if (!db) {
        KV_LOG(kDebug, kLogMaterializer, "engine dropped \u2014 materializer exiting",
               {"worker_id", id});
        break;
      }
      applied = db->apply_pending_ops_once(kMaterializerBatch);
      // The compactor parks the index each fold replaced; freeing it here
      // keeps that cost off the compactor, which writers wait on when it
      // falls behind.
      if (std::shared_ptr<const SearchState> state = db->search_state(); state && state->delta) {
        state->delta->release_replaced();
      }
    }
    if (applied.ok() && *applied > 0) {
      KV_LOG(kTrace, kLogMaterializer, "drained batch", {"worker_id", id},
             {"applied", static_cast<unsigned long long>(*applied)});
      continue;  // a busy store is drained without pauses
    }
    if (!applied.ok()) {
      KV_LOG(kWarn, kLogMaterializer, "drain failed; backing off", {"worker_id", id},
             {"error", applied.error().message()});
    }
    stop->sleep_for(kMaterializerIdleSleep);
  }
  KV_LOG(kDebug, kLogMaterializer, "materializer worker exited", {"worker_id", id});
}

// One compaction of `delta` when it is due; failures are logged and retried
// at the next tick. True when entries were folded.
bool compact_if_due(DeltaIndex& delta) {
  if (!delta.should_compact()) return false;
  std::size_t rescued = 0;
  Result<std::size_t> folded = delta.compact(&rescued);
  if (rescued > 0) {
    KV_LOG(kWarn, DeltaIndex::kLogTarget, DeltaIndex::kRescuedMessage,
           {"rescued", static_cast<unsigned long long>(rescued)});
  }
  if (!folded.ok()) {
    KV_LOG(kWarn, kLogMaterializer, "compaction failed; retrying next tick",
           {"error", folded.error().message()});
  } else if (*folded > 0) {
    KV_LOG(kDebug, kLogMaterializer, "compaction drained delta into cold",
           {"applied", static_cast<unsigned long long>(*folded)});
  }
  return folded.ok() && *folded > 0;
}

// Waits up to kCompactorWait for the delta's signal, in short slices so a
// stop request is seen promptly.
void wait_for_signal_or_stop(DeltaIndex& delta, const StopSignal& stop) {
  auto remaining = kCompactorWait;
  while (remaining.count() > 0 && !stop.requested()) {
    const auto slice = std::min(remaining, kCompactorStopCheck);
    if (delta.wait_for_compaction_signal(slice)) return;
    remaining -= slice;
  }
}

void compactor_loop(std::weak_ptr<KorvaneDB> weak, std::shared_ptr<StopSignal> stop) {
  KV_LOG(kDebug, kLogMaterializer, "compactor started");
  while (!stop->requested()) {
    std::shared_ptr<DeltaIndex> delta;
    {
      // Letting go of the engine closes the store when this was its last
      // holder: a unit a fork waits for.
      ForkQuietScope quiet;
      std::shared_ptr<KorvaneDB> db = weak.lock();
      if (!db) {
        KV_LOG(kDebug, kLogMaterializer, "engine dropped \u2014 compactor exiting");
        break;
      }
      // Whichever delta is published now: after an embedder swap or a
      // re-embedding the next iteration compacts the new one.
      if (std::shared_ptr<const SearchState> state = db->search_state()) delta = state->delta;
    }
    if (!delta) {
      stop->sleep_for(kCompactorWait);
      continue;
    }
    // A delta that filled up during the fold is folded again at once: the
    // writers' signal was sent while nobody waited for it. The fold is no
    // unit a fork waits for: it reads and writes the index alone, never
    // SQLite.
    if (compact_if_due(*delta) && delta->should_compact()) continue;
    wait_for_signal_or_stop(*delta, *stop);
  }
  KV_LOG(kDebug, kLogMaterializer, "compactor exited");
}

void checkpointer_loop(std::weak_ptr<KorvaneDB> weak, std::shared_ptr<StopSignal> stop) {
  std::shared_ptr<WalCheckpointer> checkpointer;
  std::string path;
  {
    std::shared_ptr<KorvaneDB> db = weak.lock();
    if (!db) return;
    checkpointer = db->wal_checkpointer();
    path = db->db_path();
  }
  KV_LOG(kDebug, kLogMaterializer, "checkpointer started");
  Status served = checkpointer->serve(path, [&] { return stop->requested() || weak.expired(); });
  if (!served.ok()) {
    KV_LOG(kWarn, kLogMaterializer, "checkpointer stopped; the writer checkpoints alone",
           {"error", served.error().message()});
  }
  KV_LOG(kDebug, kLogMaterializer, "checkpointer exited");
}

}  // namespace

void StopSignal::request() {
  {
    std::lock_guard lock(mu_);
    stop_.store(true);
  }
  cv_.notify_all();
}

bool StopSignal::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return stop_.load(); });
}

void WorkerGuard::stop_and_join() {
  if (stop_) stop_->request();
  if (thread_.joinable()) thread_.join();
}

void AllWorkerGuards::stop_all() {
  for (MaterializerGuard& guard : materializers) guard.stop_and_join();
  if (compactor) compactor->stop_and_join();
  if (checkpointer) checkpointer->stop_and_join();
}

std::size_t worker_count_for(std::optional<std::size_t> parallelism) {
  if (!parallelism || *parallelism == 0) return kMinWorkers;
  return std::clamp(*parallelism / 2, kMinWorkers, kMaxWorkers);
}

std::size_t recommended_worker_count() {
  const std::size_t n = usable_processors();  // 0 when unknown
  return worker_count_for(n == 0 ? std::nullopt : std::optional<std::size_t>(n));
}

std::vector<MaterializerGuard> spawn_materializers(const std::shared_ptr<KorvaneDB>& db,
                                                   std::size_t n) {
  std::vector<MaterializerGuard> guards;
  guards.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto stop = std::make_shared<StopSignal>();
    std::weak_ptr<KorvaneDB> weak = db;
    std::string name = std::string(kMaterializerThreadPrefix) + std::to_string(i);
    try {
      std::thread thread([weak, stop, i]() mutable {
        materializer_loop(std::move(weak), std::move(stop), i);
      });
      name_thread(thread, name);
      guards.emplace_back(std::move(stop), std::move(thread));
    } catch (const std::system_error& e) {
      KV_LOG(kError, kLogMaterializer, "spawn materializer thread failed", {"error", e.what()},
             {"started", static_cast<unsigned long long>(i)});
      break;
    }
  }
  return guards;
}

std::optional<CompactorGuard> spawn_compactor(const std::shared_ptr<KorvaneDB>& db) {
  auto stop = std::make_shared<StopSignal>();
  std::weak_ptr<KorvaneDB> weak = db;
  try {
    std::thread thread([weak, stop]() mutable { compactor_loop(std::move(weak), std::move(stop)); });
    name_thread(thread, std::string(kCompactorThreadName));
    return CompactorGuard(std::move(stop), std::move(thread));
  } catch (const std::system_error& e) {
    KV_LOG(kError, kLogMaterializer, "spawn compactor thread failed", {"error", e.what()});
    return std::nullopt;
  }
}

std::optional<CheckpointerGuard> spawn_checkpointer(const std::shared_ptr<KorvaneDB>& db) {
  auto stop = std::make_shared<StopSignal>();
  std::weak_ptr<KorvaneDB> weak = db;
  try {
    std::thread thread(
        [weak, stop]() mutable { checkpointer_loop(std::move(weak), std::move(stop)); });
    name_thread(thread, std::string(kCheckpointerThreadName));
    return CheckpointerGuard(std::move(stop), std::move(thread));
  } catch (const std::system_error& e) {
    KV_LOG(kError, kLogMaterializer, "spawn checkpointer thread failed", {"error", e.what()});
    return std::nullopt;
  }
}

AllWorkerGuards spawn_all_workers(const std::shared_ptr<KorvaneDB>& db, std::size_t n) {
  AllWorkerGuards all;
  all.materializers = spawn_materializers(db, n);
  if (std::optional<CompactorGuard> compactor = spawn_compactor(db)) {
    all.compactor.emplace(std::move(*compactor));
  }
  if (std::optional<CheckpointerGuard> checkpointer = spawn_checkpointer(db)) {
    all.checkpointer.emplace(std::move(*checkpointer));
  }
  return all;
}

}  // namespace korvane
