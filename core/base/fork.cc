#include "base/fork.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace korvane {
namespace {

constexpr auto kPoll = std::chrono::microseconds(200);

std::atomic<std::uint64_t> g_generation{1};
// Units in flight, and whether a fork is waiting for them. Plain atomics, not
// a mutex and a condition variable: the child inherits them as they stood,
// and a waiter list naming threads the child does not have would be no use.
std::atomic<int> g_units{0};
std::atomic<bool> g_forking{false};
thread_local int t_depth = 0;

// The mutexes fork() holds across the copy, in the order they came.
constexpr int kMaxHeldMutexes = 4;
std::atomic<std::mutex*> g_held[kMaxHeldMutexes] = {};
std::atomic<int> g_held_count{0};

void before_fork() {
  g_forking.store(true);
  const auto deadline = std::chrono::steady_clock::now() + kForkQuietWait;
  while (g_units.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
  }
  for (int i = 0; i < g_held_count.load(); ++i) {
    if (std::mutex* mu = g_held[i].load()) mu->lock();
  }
}

void let_go_of_held() {
  for (int i = g_held_count.load() - 1; i >= 0; --i) {
    if (std::mutex* mu = g_held[i].load()) mu->unlock();
  }
}

void after_fork_in_parent() {
  let_go_of_held();
  g_forking.store(false);
}

void after_fork_in_child() {
  // The forking thread took them, and it is the child's one thread.
  let_go_of_held();
  // The units of the parent's threads, if the wait gave up on them, are
  // not the child's: it has none of those threads.
  g_units.store(0);
  g_forking.store(false);
  g_generation.fetch_add(1);
}

// Registered on first use, before any handle or engine thread can exist: a
// fork that precedes it copies neither.
void hook() {
  static const bool hooked =
      ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
  (void)hooked;
}

}  // namespace

std::uint64_t fork_generation() {
  hook();
  return g_generation.load(std::memory_order_relaxed);
}

void hold_across_fork(std::mutex& mu) {
  hook();
  const int slot = g_held_count.load();
  if (slot >= kMaxHeldMutexes) std::abort();  // a fixed few, each registered once
  g_held[slot].store(&mu);
  g_held_count.store(slot + 1);
}

// Counts one unit in, once no fork is waiting.
void enter_unit() {
  while (true) {
    g_units.fetch_add(1);
    if (!g_forking.load()) return;
    // A fork is waiting for the units in flight: step back until it is done.
    g_units.fetch_sub(1);
    while (g_forking.load()) std::this_thread::sleep_for(kPoll);
  }
}

ForkQuietScope::ForkQuietScope() {
  if (t_depth++ > 0) return;
  hook();
  enter_unit();
}

ForkQuietScope::~ForkQuietScope() {
  if (--t_depth > 0) return;
  g_units.fetch_sub(1);
}

ForkQuietPause::ForkQuietPause() : depth_(t_depth) {
  if (depth_ == 0) return;
  t_depth = 0;
  g_units.fetch_sub(1);
}

ForkQuietPause::~ForkQuietPause() {
  if (depth_ == 0) return;
  enter_unit();
  t_depth = depth_;
}

}  // namespace korvane
