#include "engine/recall/recall_workers.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "base/processors.h"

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
  const std::size_t usable = usable_processors();  // 0 when unknown
  return usable <= 1 ? 0 : std::min<std::size_t>(usable - 1, kMaxRecallWorkers);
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

bool RecallWorkers::run_tasks(std::size_t count, Call call, void* task, bool led) {
  if (count == 0) return true;
  std::unique_lock job(job_mu_, std::try_to_lock);
  if (!job.owns_lock()) return false;
  std::size_t to_wake = 0;
  bool wake_all = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || !start_locked()) return false;
    call_ = call;
    task_ = task;
    count_ = count;
    led_ = led;
    // The first task of a led job is the caller's own: a worker still
    // watching could otherwise claim it first, and the caller, done with
    // the shares long before, would then sleep until that worker woke it.
    next_.store(led ? 1 : 0, std::memory_order_relaxed);
    lead_end_.store(0, std::memory_order_relaxed);
    others_end_.store(0, std::memory_order_relaxed);
    ++generation_;
    published_.store(generation_, std::memory_order_release);
    // Workers still watching take the job without a wake-up; the caller
    // takes one task itself.
    to_wake = std::min(count - 1, sleepers_);
    wake_all = to_wake > 0 && to_wake == sleepers_;
    relay_ = 0;
    if (led && lead_lag_ns_ > 0 && to_wake > 1) {
      relay_ = to_wake - 1;
      to_wake = 1;
      wake_all = false;
    }
  }
  if (wake_all) {
    wake_.notify_all();  // one system call for all of them
  } else {
    for (std::size_t i = 0; i < to_wake; ++i) wake_.notify_one();
  }
  if (led) {
    call(task, 0);
    lead_end_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count(),
                    std::memory_order_relaxed);
  }
  drain(call, task, count, led);
  // Every task is claimed; wait for the workers still running one. A worker
  // that wakes only now finds nothing left and leaves at once.
  std::unique_lock lock(mu_);
  leave_.wait(lock, [&] { return active_ == 0; });
  call_ = nullptr;
  task_ = nullptr;
  count_ = 0;
  if (led && count > 1) {
    // A running mean, so that one job's jitter does not flip the choice.
    const std::int64_t gap =
        lead_end_.load(std::memory_order_relaxed) - others_end_.load(std::memory_order_relaxed);
    lead_lag_ns_ += (gap - lead_lag_ns_) / kLeadLagWeight;
  }
  return true;
}

void RecallWorkers::drain(Call call, void* task, std::size_t count, bool led) {
  for (;;) {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= count) return;
    call(task, i);
    if (!led) continue;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t seen = others_end_.load(std::memory_order_relaxed);
    while (seen < now &&
           !others_end_.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
  }
}

void RecallWorkers::work() {
  std::uint64_t seen = 0;
  for (;;) {
    Call call = nullptr;
    void* task = nullptr;
    std::size_t count = 0;
    bool led = false;
    std::size_t relay = 0;   // sleepers this worker is to wake
    std::size_t asleep = 0;  // sleepers when it woke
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
      led = led_;
      relay = std::exchange(relay_, 0);
      asleep = sleepers_;
      ++active_;
    }
    // The first worker up wakes the others the job asked for.
    if (relay > 0 && relay >= asleep) {
      wake_.notify_all();
    } else {
      for (std::size_t i = 0; i < relay; ++i) wake_.notify_one();
    }
    drain(call, task, count, led);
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
