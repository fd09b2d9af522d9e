// Splitting one recall's per-row work across a few short-lived threads.
//
// A recall over a large store scores and checks thousands of candidates,
// each independently; on the recalling thread alone that is milliseconds.
// `for_each_share` cuts [0, n) into at most `max_threads` contiguous shares
// of at least `min_share` items and runs `fn(begin, end)` on each, the
// calling thread taking the first share. Each share writes only its own
// positions, so the answer never depends on the split. A thread that cannot
// be started leaves its share to the calling thread.
//
// Thread safety: the worker threads never touch the interpreter; `fn` must
// be safe to run on several threads at once over disjoint ranges, and the
// caller keeps whatever lock guards the data until the call returns (it
// returns only after every share is done).
#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace korvane {

template <typename Fn>
void for_each_share(std::size_t n, std::size_t min_share, std::size_t max_threads, Fn&& fn) {
  const std::size_t hardware = std::max<unsigned>(std::thread::hardware_concurrency(), 1);
  const std::size_t by_size = n / std::max<std::size_t>(min_share, 1);
  const std::size_t threads = std::max<std::size_t>(std::min({max_threads, hardware, by_size}), 1);
  if (threads <= 1) {
    if (n > 0) fn(std::size_t{0}, n);
    return;
  }
  const std::size_t share = (n + threads - 1) / threads;
  std::vector<std::jthread> workers;
  workers.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) {
    const std::size_t begin = std::min(n, t * share);
    const std::size_t end = std::min(n, begin + share);
    if (begin == end) break;
    try {
      workers.emplace_back([&fn, begin, end] { fn(begin, end); });
    } catch (const std::system_error&) {
      fn(begin, end);  // no thread to be had: this one does the share
    }
  }
  fn(std::size_t{0}, std::min(n, share));
}

}  // namespace korvane
