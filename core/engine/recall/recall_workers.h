// A few engine-owned threads that split one recall's per-row work.
//
// A recall over a large store cuts its scans, scoring and checks into a
// handful of shares (recall_parallel.h). Starting a thread per share cost
// tens of microseconds each, several times per recall; these threads are
// started once, on the first recall that splits its work, and wait for the
// next one. One recall at a time uses them: a recall that finds them busy
// (another thread is recalling) splits its work the old way, with threads of
// its own.
//
// The threads run only the tasks a recall hands them: they never touch the
// interpreter, take no engine lock but the scoring cache's read lock (for a
// task's own short read) and a read connection (for one full-text
// statement), the recall holding neither while it waits for them, and never
// wait for the caller beyond the task itself. The engine stops and joins
// them at close, before the store is released.
//
// Thread safety: every method may be called from any thread. `run` returns
// only when every task it started is done; a task must be safe to run on
// several threads at once for different indices.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane {

// The most threads a recall's widest split (the compact first pass) uses
// besides the recalling one.
inline constexpr std::size_t kMaxRecallWorkers = 7;
// How many times a worker that finished a job looks for the next one
// (a pause apart, some tens of microseconds in all) before it sleeps: one
// recall hands out a few jobs back to back, and waking a sleeping thread
// costs the recalling one a system call.
inline constexpr int kWatchesBeforeSleep = 512;
// The weight of the newest led job in the running mean of how long its first
// task outlasts the others: one in eight.
inline constexpr std::int64_t kLeadLagWeight = 8;

class RecallWorkers {
 public:
  // Up to `threads` waiting threads besides the calling one.
  explicit RecallWorkers(std::size_t threads);
  // As many as this machine's other hardware threads, at most
  // `kMaxRecallWorkers`.
  static std::size_t for_this_machine();
  ~RecallWorkers();
  RecallWorkers(const RecallWorkers&) = delete;
  RecallWorkers& operator=(const RecallWorkers&) = delete;

  // Runs task(i) for every i in [0, count), on the calling thread and the
  // waiting ones, and returns true once all are done. Returns false without
  // running anything when another recall holds the threads, when the pool is
  // stopped or when no thread could be started; the caller then does the
  // work another way.
  template <typename Task>
  bool run(std::size_t count, Task& task) {
    return run_tasks(count, &call_task<Task>, &task);
  }

  // `run` for a job whose first task is long and whose other tasks are
  // shares of work meant to hide behind it (a recall's search beside its
  // scan). Waking a sleeping worker costs the waker a system call, about a
  // hundred microseconds for seven under a hypervisor. When the first task
  // outlasted the others in recent such jobs, the caller wakes one worker,
  // which wakes the rest, and starts on the first task at once; otherwise it
  // wakes them all itself, so that the shares start sooner.
  template <typename Task>
  bool run_led(std::size_t count, Task& task) {
    return run_tasks(count, &call_task<Task>, &task, true);
  }

  // Ends the threads once the running job (if any) is done; later calls to
  // `run` return false. Idempotent.
  void stop();

  std::size_t capacity() const { return capacity_; }

 private:
  using Call = void (*)(void*, std::size_t);
  template <typename Task>
  static void call_task(void* task, std::size_t i) {
    (*static_cast<Task*>(task))(i);
  }

  bool run_tasks(std::size_t count, Call call, void* task, bool led = false);
  // REQUIRES: mu_ held.
  bool start_locked();
  void work();
  // Claims and runs tasks of the current job until none is left; in a led
  // job (whose first task the caller runs itself), notes when the last of
  // the others ended.
  void drain(Call call, void* task, std::size_t count, bool led);

  const std::size_t capacity_;
  std::mutex job_mu_;  // held by the one recall that uses the threads
  std::mutex mu_;
  std::condition_variable wake_;   // a new job, or stop
  std::condition_variable leave_;  // a worker left a job
  std::vector<std::thread> threads_;  // Guarded by mu_
  bool started_ = false;              // Guarded by mu_
  bool stopping_ = false;             // Guarded by mu_
  std::uint64_t generation_ = 0;      // Guarded by mu_
  Call call_ = nullptr;               // Guarded by mu_
  void* task_ = nullptr;              // Guarded by mu_
  std::size_t count_ = 0;             // Guarded by mu_
  std::size_t active_ = 0;            // workers inside the job; Guarded by mu_
  std::size_t sleepers_ = 0;          // workers waiting on wake_; Guarded by mu_
  bool led_ = false;                  // the job is led; Guarded by mu_
  std::size_t relay_ = 0;             // sleepers the next worker up wakes; Guarded by mu_
  // How long, on average over the last led jobs, the first task ended after
  // the last of the others (negative: before). Guarded by job_mu_.
  std::int64_t lead_lag_ns_ = 0;
  // When the current led job's first task, and the last of the others,
  // ended (steady clock, nanoseconds).
  std::atomic<std::int64_t> lead_end_{0};
  std::atomic<std::int64_t> others_end_{0};
  // `generation_`, readable without the mutex by workers that watch for
  // the next job a short while before they sleep.
  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::size_t> next_{0};  // next unclaimed task of the job
};

// The workers the calling thread's recall splits its work on (none outside a
// recall), set for a scope.
RecallWorkers* current_recall_workers();

class UseRecallWorkers {
 public:
  explicit UseRecallWorkers(RecallWorkers* workers);
  ~UseRecallWorkers();
  UseRecallWorkers(const UseRecallWorkers&) = delete;
  UseRecallWorkers& operator=(const UseRecallWorkers&) = delete;

 private:
  RecallWorkers* previous_;
};

}  // namespace korvane
