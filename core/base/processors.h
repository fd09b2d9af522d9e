// How many processors this process may run on.
#pragma once

#include <cstddef>

namespace korvane {

// The processors in this process's CPU mask, which `taskset` or a
// container's cpuset can make fewer than the machine has; else the
// machine's hardware threads; 0 when neither is known. Read once: asking
// the system costs a file read, and helpers sized on it are started once.
std::size_t usable_processors();

}  // namespace korvane
