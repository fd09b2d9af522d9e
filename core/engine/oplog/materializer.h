// The engine's background workers: materializer threads that drain the
// pending rows of the operation log, one compactor thread that folds the
// write delta of the vector index into a new cold index, and one
// checkpointer thread that copies the write-ahead log back into the store
// file beside the writers (engine/store/wal_checkpointer.h).
//
// The open sequence starts no thread. The host that shares an engine starts
// a set of workers for it (`spawn_all_workers`) and keeps the returned
// guards; dropping a guard stops its thread and joins it. A worker holds
// only a weak reference to the engine, so it never keeps a closed or dropped
// engine alive: it ends by itself at the first iteration that finds the
// engine gone.
//
// A worker upgrades its weak reference only for as long as it needs the
// engine: a materializer for one drain pass, the compactor only to load the
// published delta index. The compactor then compacts and waits on the delta
// alone, so the engine can be closed while it waits. Sleeps and waits end
// early when the guard asks the thread to stop, so dropping a set of guards
// costs a few milliseconds per thread rather than a full idle period.
//
// Thread safety: the spawn functions may be called from any thread; a guard
// belongs to one owner. Workers never touch Python objects.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvane {

class KorvaneDB;

// The stop request shared by a guard and its thread, with a sleep the
// request interrupts.
class StopSignal {
 public:
  void request();
  bool requested() const { return stop_.load(); }
  // Sleeps for `d` or until a stop is requested; true when stopped.
  bool sleep_for(std::chrono::milliseconds d);

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

// The stop signal and join handle of one worker thread. Destroying it (or
// `stop_and_join`) requests the stop and waits for the thread to end.
class WorkerGuard {
 public:
  WorkerGuard(std::shared_ptr<StopSignal> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  WorkerGuard(WorkerGuard&&) noexcept = default;
  WorkerGuard& operator=(WorkerGuard&&) = delete;
  WorkerGuard(const WorkerGuard&) = delete;
  WorkerGuard& operator=(const WorkerGuard&) = delete;
  ~WorkerGuard() { stop_and_join(); }

  void stop_and_join();
  bool joined() const { return !thread_.joinable(); }

 private:
  std::shared_ptr<StopSignal> stop_;
  std::thread thread_;
};

using MaterializerGuard = WorkerGuard;
using CompactorGuard = WorkerGuard;
using CheckpointerGuard = WorkerGuard;

// Every worker of one engine. Destruction stops and joins the materializers
// one after the other in start order, then the compactor, then the
// checkpointer.
struct AllWorkerGuards {
  std::vector<MaterializerGuard> materializers;
  std::optional<CompactorGuard> compactor;
  std::optional<CheckpointerGuard> checkpointer;

  AllWorkerGuards() = default;
  AllWorkerGuards(AllWorkerGuards&&) noexcept = default;
  AllWorkerGuards& operator=(AllWorkerGuards&&) = delete;
  ~AllWorkerGuards() { stop_all(); }
  void stop_all();
};

// Rows one drain pass applies at most.
inline constexpr std::size_t kMaterializerBatch = 64;
// Sleep of a materializer whose pass applied nothing or failed.
inline constexpr std::chrono::milliseconds kMaterializerIdleSleep{100};
// Longest wait of the compactor for the delta's signal.
inline constexpr std::chrono::milliseconds kCompactorWait{250};
inline constexpr std::string_view kMaterializerThreadPrefix = "korvanedb-materializer-";
inline constexpr std::string_view kCompactorThreadName = "korvanedb-compactor";
inline constexpr std::string_view kCheckpointerThreadName = "korvanedb-checkpointer";

// Half the available parallelism, clamped to 2..16; 2 when unknown.
std::size_t recommended_worker_count();
// The same rule for a given processor count (none: unknown).
std::size_t worker_count_for(std::optional<std::size_t> parallelism);

// Starts `n` materializers (names with suffixes 0 .. n-1). A thread the
// platform refuses to create is logged as an error and ends the spawning;
// the threads already started keep running.
std::vector<MaterializerGuard> spawn_materializers(const std::shared_ptr<KorvaneDB>& db,
                                                   std::size_t n);
// Starts the compactor; nothing when the platform refuses the thread.
std::optional<CompactorGuard> spawn_compactor(const std::shared_ptr<KorvaneDB>& db);
// Starts the checkpointer: it serves the write connection's checkpoint hook
// until stopped or the engine is dropped. Nothing when the platform refuses
// the thread; the writer then runs every checkpoint itself.
std::optional<CheckpointerGuard> spawn_checkpointer(const std::shared_ptr<KorvaneDB>& db);
// `spawn_materializers` with `n`, then `spawn_compactor`, then
// `spawn_checkpointer`.
AllWorkerGuards spawn_all_workers(const std::shared_ptr<KorvaneDB>& db, std::size_t n);

}  // namespace korvane
