// A small pool of threads that runs the independent parts of one index
// change at once: the candidate searches of a window of inserts, which only
// read the graph, while the caller itself takes a share of them too.
//
// The pool exists for the compactor and the index build. Both change a
// private index on one thread; a fold of 128 inserts at 100,000 nodes spends
// about half its time in searches that read a graph nobody writes while they
// run, so those can run side by side. The threads are the engine's own: they
// never touch the interpreter, and the owner joins them when it is destroyed.
//
// Thread safety: `run` may be called from one thread at a time (the owner's
// compactor or builder); the tasks it runs may be called on any of the pool's
// threads and on the caller's, each index once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane {

class SearchWorkers {
 public:
  // `threads` helpers besides the caller; 0 makes `run` run every task on
  // the caller's thread.
  explicit SearchWorkers(std::size_t threads);
  ~SearchWorkers();
  SearchWorkers(const SearchWorkers&) = delete;
  SearchWorkers& operator=(const SearchWorkers&) = delete;

  // Calls task(i) once for every i < count, spread over the helpers and the
  // calling thread, and returns when every call has returned. Tasks must not
  // throw and must not call `run`.
  void run(std::size_t count, const std::function<void(std::size_t)>& task);

  // `run` in two halves, so that the caller can do other work while the
  // helpers take the tasks: `start` hands them the job and returns at once;
  // `finish` takes the tasks left on the caller's thread and returns when
  // every call has returned. `task` must live until `finish` returns, and
  // every `start` must be followed by its `finish` before the next job.
  void start(std::size_t count, const std::function<void(std::size_t)>& task);
  void finish();

  // Helpers besides the caller.
  std::size_t threads() const { return threads_.size(); }

  // Helpers for a machine with `cores` hardware threads: the compactor keeps
  // one core and the engine's other workers the rest of the share.
  static std::size_t default_threads(std::size_t cores);

 private:
  void helper_loop();
  // Takes tasks of the current job until none is left.
  void drain(const std::function<void(std::size_t)>& task, std::size_t job);

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(std::size_t)>* task_ = nullptr;  // Guarded by mu_
  std::size_t count_ = 0;                                    // Guarded by mu_
  std::size_t next_ = 0;                                     // Guarded by mu_
  std::size_t unfinished_ = 0;    // tasks taken or waiting; Guarded by mu_
  std::size_t generation_ = 0;    // bumped per job; Guarded by mu_
  // The job `start` began and `finish` has not ended: only the caller's
  // thread reads or writes these.
  const std::function<void(std::size_t)>* started_ = nullptr;
  std::size_t started_count_ = 0;
  std::size_t started_job_ = 0;
  bool stopping_ = false;         // Guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace korvane
