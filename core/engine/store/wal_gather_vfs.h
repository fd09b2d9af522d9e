// The write connection's file layer: each commit reaches the log in a few large writes.
//
// The workload: a record dirties some forty pages, and SQLite appends each
// of them to the write-ahead log as a 24-byte frame header and a page, two
// writes at offsets that straddle file pages. A commit is therefore some
// eighty write calls, and the kernel's per-call and per-page work for them
// was the largest single cost of a record: a store of 100,000 memories spent
// well over a third of the writer's time in those writes.
//
// `gathered_wal_vfs` registers (once per process) a file layer over SQLite's
// default one that changes nothing but how the log is written: appends to a
// `-wal` file are gathered in memory and written in a few large calls when
// the frame that commits a transaction is complete. Everything else, and
// every other file (the store, its shared-memory index, journals), goes
// straight to the default layer. What reaches the file is byte for byte what
// SQLite wrote, and it reaches it before the write call that finishes the
// commit returns:
//   - SQLite publishes a commit to other connections (the shared-memory
//     index header) only after it has written the commit frame, so no other
//     connection, the checkpointer included, can look for a frame that is
//     still gathered;
//   - an error of the gathered write is the error of that last write call,
//     so SQLite fails the commit as it would have;
//   - any other call on the log (a read, a sync, a size, a truncation, a
//     file control, a write elsewhere than the end, closing) writes out what
//     is gathered first, so the connection itself never reads stale bytes;
//   - gathered bytes are bounded (`kMaxGathered`): a large transaction's
//     frames go out in parts as they come, as before.
// With `synchronous=NORMAL` a commit does not sync the log, so durability is
// unchanged: the frames are in the operating system's hands when the commit
// returns, as they were.
//
// Thread safety: registration is safe from any thread. A file handle is
// used by one connection, which the engine uses from one thread at a time.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace korvane {

// Largest number of log bytes gathered before they are written.
inline constexpr std::size_t kMaxGathered = std::size_t{1} << 20;

// The name of the file layer, registered on the first call (not as the
// default: only connections that name it use it).
Result<const char*> gathered_wal_vfs();

}  // namespace korvane
