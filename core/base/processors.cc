/*
 * Asks the kernel for the affinity mask first and the C++ library second.
 */
#include "base/processors.h"

#include <sched.h>

#include <thread>

namespace korvane {
namespace {

std::size_t ask_the_system() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::thread::hardware_concurrency();  // 0 when unknown
}

}  // namespace

std::size_t usable_processors() {
  // Concurrent first callers wait for this one initialisation, so all of them see the same number.
  static const std::size_t n = ask_the_system();
  return n;
}

}  // namespace korvane
