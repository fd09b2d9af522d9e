#include "vector/search_workers.h"

#include <algorithm>

namespace korvane {
namespace {

// Past this many helpers a fold's window of searches has too little work per
// thread, and the other writers' threads need the cores.
constexpr std::size_t kMostHelpers = 4;

}  // namespace

SearchWorkers::SearchWorkers(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { helper_loop(); });
}

SearchWorkers::~SearchWorkers() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

std::size_t SearchWorkers::default_threads(std::size_t cores) {
  if (cores <= 2) return 0;
  return std::min(kMostHelpers, cores / 2);
}

void SearchWorkers::drain(const std::function<void(std::size_t)>& task, std::size_t job) {
  std::unique_lock<std::mutex> lock(mu_);
  // A helper that woke late may find the job finished and the next one
  // started: it takes tasks only of the job it was woken for.
  while (generation_ == job && next_ < count_) {
    const std::size_t i = next_++;
    lock.unlock();
    task(i);
    lock.lock();
    if (--unfinished_ == 0) done_.notify_all();
  }
}

void SearchWorkers::run(std::size_t count, const std::function<void(std::size_t)>& task) {
  start(count, task);
  finish();
}

void SearchWorkers::start(std::size_t count, const std::function<void(std::size_t)>& task) {
  started_ = &task;
  started_count_ = count;
  // Without helpers, or for one task, the caller runs everything in `finish`.
  if (threads_.empty() || count <= 1) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    task_ = &task;
    count_ = count;
    next_ = 0;
    unfinished_ = count;
    started_job_ = ++generation_;
  }
  wake_.notify_all();
}

void SearchWorkers::finish() {
  const std::function<void(std::size_t)>* task = started_;
  const std::size_t count = started_count_;
  started_ = nullptr;
  started_count_ = 0;
  if (task == nullptr || count == 0) return;
  if (threads_.empty() || count == 1) {
    for (std::size_t i = 0; i < count; ++i) (*task)(i);
    return;
  }
  drain(*task, started_job_);
  std::unique_lock<std::mutex> lock(mu_);
  done_.wait(lock, [&] { return unfinished_ == 0; });
  task_ = nullptr;
}

void SearchWorkers::helper_loop() {
  std::size_t seen = 0;
  for (;;) {
    const std::function<void(std::size_t)>* task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || (generation_ != seen && task_ != nullptr); });
      if (stopping_) return;
      seen = generation_;
      task = task_;
    }
    drain(*task, seen);
  }
}

}  // namespace korvane
