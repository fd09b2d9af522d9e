// Splitting one recall's per-row work across a few threads.
//
// A recall over a large store scores and checks thousands of candidates,
// each independently; on the recalling thread alone that is milliseconds.
// `for_each_share` cuts [0, n) into at most `max_threads` contiguous shares
// of at least `min_share` items and runs `fn(begin, end)` on each. Each share
// writes only its own positions, so the answer never depends on the split
// nor on which thread runs which share. The shares run on the engine's
// recall workers (recall_workers.h) when the recall has them to itself, else
// on short-lived threads with the calling thread taking the first share; a
// thread that cannot be started leaves its share to the calling thread.
//
// Thread safety: the worker threads never touch the interpreter; `fn` must
// be safe to run on several threads at once over disjoint ranges, and the
// caller keeps whatever lock guards the data until the call returns (it
// returns only after every share is done).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include "base/processors.h"
#include "engine/recall/recall_workers.h"

namespace korvane {

// The processors this process may run on (at least 1).
inline std::size_t hardware_threads() { return std::max<std::size_t>(usable_processors(), 1); }

// How many shares `for_each_share` cuts [0, n) into.
inline std::size_t share_count(std::size_t n, std::size_t min_share, std::size_t max_threads) {
  const std::size_t hardware = hardware_threads();
  const std::size_t by_size = n / std::max<std::size_t>(min_share, 1);
  return std::max<std::size_t>(std::min({max_threads, hardware, by_size}), 1);
}

// Runs task(t) for every t in [0, count) and returns when all are done: on
// the recall's workers when it has them, else on threads of its own with
// the calling thread running task(0).
template <typename Task>
void run_tasks(std::size_t count, Task&& task) {
  if (count == 0) return;
  if (count == 1) {
    task(std::size_t{0});
    return;
  }
  if (RecallWorkers* workers = current_recall_workers(); workers && workers->run(count, task)) {
    return;
  }
  std::vector<std::jthread> threads;
  threads.reserve(count - 1);
  for (std::size_t t = 1; t < count; ++t) {
    try {
      threads.emplace_back([&task, t] { task(t); });
    } catch (const std::system_error&) {
      task(t);  // no thread to be had: this one does the share
    }
  }
  task(std::size_t{0});
}

template <typename Fn>
void for_each_share(std::size_t n, std::size_t min_share, std::size_t max_threads, Fn&& fn) {
  const std::size_t threads = share_count(n, min_share, max_threads);
  if (threads <= 1) {
    if (n > 0) fn(std::size_t{0}, n);
    return;
  }
  const std::size_t share = (n + threads - 1) / threads;
  run_tasks(threads, [&](std::size_t t) {
    const std::size_t begin = std::min(n, t * share);
    const std::size_t end = std::min(n, begin + share);
    if (begin < end) fn(begin, end);
  });
}

// The rows of [0, n) for which `keep(row)` holds, in row order, tested in
// shares as `for_each_share` cuts them (at most `kMaxRowShares`): each share
// collects its own rows and the shares are joined in order.
inline constexpr std::size_t kMaxRowShares = 4;

template <typename Keep>
std::vector<std::uint32_t> rows_in_shares(std::size_t n, std::size_t min_share, Keep&& keep) {
  const std::size_t threads = share_count(n, min_share, kMaxRowShares);
  const std::size_t share = threads <= 1 ? std::max<std::size_t>(n, 1) : (n + threads - 1) / threads;
  std::vector<std::vector<std::uint32_t>> parts(threads);
  for_each_share(n, min_share, kMaxRowShares, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint32_t>& part = parts[begin / share];
    for (std::size_t row = begin; row < end; ++row) {
      if (keep(static_cast<std::uint32_t>(row))) part.push_back(static_cast<std::uint32_t>(row));
    }
  });
  if (threads == 1) return std::move(parts.front());
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  std::vector<std::uint32_t> out;
  out.reserve(total);
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace korvane
