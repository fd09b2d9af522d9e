// Living beside fork(). A child of fork() gets a copy of every thread's
// memory but only the thread that forked, so a lock another thread held at
// the fork stays held in the child for good: SQLite's allocator and file-lock
// mutexes among them, which the child's own stores would wait on forever.
//
// Two measures follow. A store handle notes the fork generation it was
// opened in and refuses to work in another one: its connection, locks and
// worker threads are the parent's. And the engine's own threads do their
// SQLite work in units (a drain pass, a checkpoint, letting go of the
// engine) under a `ForkQuietScope`: fork() waits for the units in flight to
// end, and holds new ones back until it returns, so none of those threads is
// inside SQLite when the process is copied. Work that never calls SQLite (a
// fold of the vector index) needs no unit, and is not waited for.
//
// Threads the host runs itself are its own to quiet; CPython warns of a fork
// in a process with threads for this reason.
//
// A process-wide mutex that work outside any unit takes (the vector index's
// block arena, which a fold takes blocks from) is held by fork() itself once
// the units are quiet, and let go on both sides after it: the child, which
// needs it for its own stores, never finds it held by a thread it lacks.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace korvane {

// Starts at 1 and moves on in the child of every fork() that follows the
// first call. Cheap: one atomic load after the first call.
std::uint64_t fork_generation();

// Longest wait of fork() for the units in flight. A unit that outlasts it
// (one that waits on the forking thread would) lets the fork go on
// unquieted rather than hang the parent.
inline constexpr std::chrono::seconds kForkQuietWait{30};

// Makes fork() hold `mu` across the copy, as said above. `mu` must live
// for the rest of the process, and be held only briefly by a thread that
// neither forks nor waits for a unit meanwhile. At most a few are kept.
void hold_across_fork(std::mutex& mu);

// One unit of work of an engine thread that a fork must not cut. Scopes
// nest on one thread; only the outermost one counts.
class ForkQuietScope {
 public:
  ForkQuietScope();
  ~ForkQuietScope();
  ForkQuietScope(const ForkQuietScope&) = delete;
  ForkQuietScope& operator=(const ForkQuietScope&) = delete;
};

// Inside a unit, lets a fork go on while the calling thread waits for
// another engine thread to finish: that thread may need a unit of its own
// to do so, which a fork waiting for this unit would never let it start.
// The wait must hold nothing a child could inherit locked (a condition
// variable's wait does not). The unit is taken up again, as a new one is,
// when the pause ends. Outside a unit it does nothing.
class ForkQuietPause {
 public:
  ForkQuietPause();
  ~ForkQuietPause();
  ForkQuietPause(const ForkQuietPause&) = delete;
  ForkQuietPause& operator=(const ForkQuietPause&) = delete;

 private:
  int depth_;  // the unit's nesting depth when paused; 0 outside a unit
};

}  // namespace korvane
