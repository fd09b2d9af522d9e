#include "engine/recall/recall_workers.h"

#include <algorithm>
#include <system_error>

namespace korvane {
namespace {

thread_local RecallWorkers* tl_workers = nullptr;

void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

RecallWorkers::RecallWorkers(std::size_t threads) : capacity_(threads) {}

RecallWorkers::~RecallWorkers() { stop(); }

std::size_t RecallWorkers::for_this_machine() {
  const unsigned hardware = std::thread::hardware_concurrency();  // 0 when unknown
  return hardware <= 1 ? 0 : std::min<std::size_t>(hardware - 1, kMaxRecallWorkers);
}

bool RecallWorkers::start_locked() {
  if (started_) return !threads_.empty();
  started_ = true;
  threads_.reserve(capacity_);
  for (std::size_t i = 0; i < capacity_; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // fewer threads: the others share the work
    }
  }
  return !threads_.empty();
}

bool RecallWorkers::run_tasks(std::size_t count, Call call, void* task) {
  if (count == 0) return true;
  std::unique_lock job(job_mu_, std::try_to_lock);
  if (!job.owns_lock()) return false;
  std::size_t to_wake = 0;
  std::size_t sleeping = 0;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || !start_locked()) return false;
    call_ = call;
    task_ = task;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    ++generation_;
    published_.store(generation_, std::memory_order_release);
    // Workers still watching take the job without a wake-up; the caller
    // takes one task itself.
    to_wake = std::min(count - 1, sleepers_);
    sleeping = sleepers_;
  }
  if (to_wake > 0 && to_wake == sleeping) {
    wake_.notify_all();  // one system call for all of them
  } else {
    for (std::size_t i = 0; i < to_wake; ++i) wake_.notify_one();
  }
  drain(call, task, count);
  // Every task is claimed; wait for the workers still running one. A worker
  // that wakes only now finds nothing left and leaves at once.
  std::unique_lock lock(mu_);
  leave_.wait(lock, [&] { return active_ == 0; });
  call_ = nullptr;
  task_ = nullptr;
  count_ = 0;
  return true;
}

void RecallWorkers::drain(Call call, void* task, std::size_t count) {
  for (;;) {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= count) return;
    call(task, i);
  }
}

void RecallWorkers::work() {
  std::uint64_t seen = 0;
  for (;;) {
    Call call = nullptr;
    void* task = nullptr;
    std::size_t count = 0;
    for (int watch = 0; watch < kWatchesBeforeSleep; ++watch) {
      if (published_.load(std::memory_order_acquire) != seen) break;
      pause_briefly();
    }
    {
      std::unique_lock lock(mu_);
      if (!stopping_ && generation_ == seen) {
        ++sleepers_;
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        --sleepers_;
      }
      if (stopping_) return;
      seen = generation_;
      if (call_ == nullptr) continue;  // that job is over already
      call = call_;
      task = task_;
      count = count_;
      ++active_;
    }
    drain(call, task, count);
    {
      std::lock_guard lock(mu_);
      --active_;
    }
    leave_.notify_all();
  }
}

void RecallWorkers::stop() {
  // Waits for a running job, and keeps later ones out while the threads end.
  std::lock_guard job(job_mu_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& t : threads) t.join();
}

RecallWorkers* current_recall_workers() { return tl_workers; }

UseRecallWorkers::UseRecallWorkers(RecallWorkers* workers) : previous_(tl_workers) {
  tl_workers = workers;
}

UseRecallWorkers::~UseRecallWorkers() { tl_workers = previous_; }

}  // namespace korvane
