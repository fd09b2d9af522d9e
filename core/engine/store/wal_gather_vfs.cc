/*
 * Puts a SQLite file layer in front of the default one and buffers log writes. `register_vfs`
 * fills one static VFS whose `pAppData` is the default VFS; `gw_open` then opens the default
 * layer's handle behind ours and attaches a `Gathered` buffer only to files opened as a log.
 * `gw_write` appends contiguous writes to that buffer, and `flush` empties it when a commit
 * frame's page arrives, when the size bound is reached, when a write lands elsewhere, or ahead of
 * calls such as a read or a sync.
 */
#include "engine/store/wal_gather_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace korvane {

namespace {

constexpr const char* kVfsName = "korvanedb-gathered-wal";
// A log frame starts with a header of this size; bytes 4..7 hold the store's
// size in pages after the transaction on a commit frame and 0 on any other.
constexpr int kFrameHeaderSize = 24;
constexpr int kCommitSizeOffset = 4;
constexpr int kIoMethodsVersions = 3;
// The default layer writes at most 128 KiB less one byte per call (it masks
// longer lengths), so gathered bytes go out in parts of this size: a
// record's commit of about 170 KiB is two calls.
constexpr std::size_t kWritePart = std::size_t{120} << 10;

// The log bytes not yet written: one run starting at `start`.
struct Gathered {
  std::vector<unsigned char> bytes;
  sqlite3_int64 start = 0;
  // Where a gathered commit frame's header starts; -1 when none is.
  sqlite3_int64 commit_header_at = -1;
};

// Our handle; the default layer's handle follows it in the same allocation.
struct GatherFile {
  // Must stay the first member: SQLite passes a `sqlite3_file*`, and `as_gather` casts that same
  // address to the whole struct.
  sqlite3_file base;
  sqlite3_file* real;
  Gathered* gathered;  // only on a log file
};

// The struct's size rounded up to the strictest alignment, so the default layer's handle is
// properly aligned behind ours: with 24 bytes and an alignment of 16, (24 + 15) / 16 * 16 = 32.
constexpr int kRealOffset =
    static_cast<int>((sizeof(GatherFile) + alignof(std::max_align_t) - 1) /
                     alignof(std::max_align_t) * alignof(std::max_align_t));

GatherFile* as_gather(sqlite3_file* f) { return reinterpret_cast<GatherFile*>(f); }
sqlite3_file* real_of(sqlite3_file* f) { return as_gather(f)->real; }
const sqlite3_io_methods* real_methods(sqlite3_file* f) { return real_of(f)->pMethods; }
sqlite3_vfs* real_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// The log format stores its integers big-endian whatever the host, so the value is built byte by
// byte: 00 00 01 2C gives 300.
std::uint32_t read_big_endian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Writes out what is gathered. The bytes are dropped whatever the outcome:
// a failed write fails the transaction, as a failed direct write would.
int flush(sqlite3_file* f) {
  Gathered* g = as_gather(f)->gathered;
  if (g == nullptr || g->bytes.empty()) return SQLITE_OK;
  int rc = SQLITE_OK;
  // 300 KiB go out as 120, 120 and 60 KiB, each at `start` plus what is done. The first failing
  // part ends the loop, and its code is returned.
  for (std::size_t done = 0; done < g->bytes.size() && rc == SQLITE_OK; done += kWritePart) {
    const std::size_t part = std::min(kWritePart, g->bytes.size() - done);
    rc = real_methods(f)->xWrite(real_of(f), g->bytes.data() + done, static_cast<int>(part),
                                 g->start + static_cast<sqlite3_int64>(done));
  }
  g->bytes.clear();
  // The header has left the buffer with the rest, so a later write at that offset plus 24 must not
  // be taken for the commit frame's page.
  g->commit_header_at = -1;
  return rc;
}

// Appends to the gathered run; false when memory ran out (nothing appended).
bool gather(Gathered* g, const void* data, int amount, sqlite3_int64 offset) {
  // `start` has meaning only while bytes are held, so the first append after a flush sets it anew.
  if (g->bytes.empty()) g->start = offset;
  const auto* p = static_cast<const unsigned char*>(data);
  // The caller above is SQLite's C code, which an exception must not pass through, so running out
  // of memory becomes a return value.
  try {
    g->bytes.insert(g->bytes.end(), p, p + amount);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Handles one write of the log. A commit frame at offset 32 arrives as a 24-byte header, which
// sets `commit_header_at` to 32, and then as a page at 56 = 32 + 24, which completes the commit
// and flushes both.
int gw_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  Gathered* g = as_gather(f)->gathered;
  if (g == nullptr) return real_methods(f)->xWrite(real_of(f), data, amount, offset);
  // Only an append to the gathered run joins it.
  if (!g->bytes.empty() &&
      offset != g->start + static_cast<sqlite3_int64>(g->bytes.size())) {
    // The buffer keeps a single start offset, so it has to be empty before a run at another offset
    // can begin.
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  }
  if (!gather(g, data, amount, offset)) {
    // Out of memory: the older bytes are written first, so the file still receives the writes in
    // SQLite's order, and then this one goes out directly.
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    return real_methods(f)->xWrite(real_of(f), data, amount, offset);
  }
  const auto* p = static_cast<const unsigned char*>(data);
  bool commit_complete = false;
  // The length tells a frame header apart: the log's own header is 32 bytes and a page is at least
  // 512.
  if (amount == kFrameHeaderSize && read_big_endian32(p + kCommitSizeOffset) != 0) {
    g->commit_header_at = offset;
  } else if (g->commit_header_at >= 0 && offset == g->commit_header_at + kFrameHeaderSize) {
    commit_complete = true;  // the commit frame's page
  }
  if (commit_complete || g->bytes.size() >= kMaxGathered) return flush(f);
  return SQLITE_OK;
}

// The underlying handle is closed even when the flush failed, and the flush error takes precedence
// over the close result.
int gw_close(sqlite3_file* f) {
  GatherFile* gf = as_gather(f);
  const int flushed = flush(f);
  const int rc = real_methods(f)->xClose(real_of(f));
  // SQLite releases the handle as raw memory without running destructors, so the buffer must be
  // freed here.
  delete gf->gathered;
  gf->gathered = nullptr;
  return flushed != SQLITE_OK ? flushed : rc;
}

int gw_read(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
  if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_methods(f)->xRead(real_of(f), data, amount, offset);
}

// Bytes flushed after the truncation instead would make the file grow again.
int gw_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_methods(f)->xTruncate(real_of(f), size);
}

int gw_sync(sqlite3_file* f, int flags) {
  if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_methods(f)->xSync(real_of(f), flags);
}

// The underlying file does not count bytes still in the buffer, so they are written before it is
// asked.
int gw_file_size(sqlite3_file* f, sqlite3_int64* size) {
  if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_methods(f)->xFileSize(real_of(f), size);
}

// Locks concern no file contents, so these calls leave the buffer alone.
int gw_lock(sqlite3_file* f, int level) { return real_methods(f)->xLock(real_of(f), level); }
int gw_unlock(sqlite3_file* f, int level) { return real_methods(f)->xUnlock(real_of(f), level); }
int gw_check_reserved(sqlite3_file* f, int* out) {
  return real_methods(f)->xCheckReservedLock(real_of(f), out);
}

int gw_file_control(sqlite3_file* f, int op, void* arg) {
  if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_methods(f)->xFileControl(real_of(f), op, arg);
}

int gw_sector_size(sqlite3_file* f) { return real_methods(f)->xSectorSize(real_of(f)); }
int gw_device_characteristics(sqlite3_file* f) {
  return real_methods(f)->xDeviceCharacteristics(real_of(f));
}

int gw_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_methods(f)->xShmMap(real_of(f), region, size, extend, out);
}
int gw_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_methods(f)->xShmLock(real_of(f), offset, n, flags);
}
void gw_shm_barrier(sqlite3_file* f) { real_methods(f)->xShmBarrier(real_of(f)); }
int gw_shm_unmap(sqlite3_file* f, int delete_flag) {
  return real_methods(f)->xShmUnmap(real_of(f), delete_flag);
}

int gw_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_methods(f)->xFetch(real_of(f), offset, amount, out);
}
int gw_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  return real_methods(f)->xUnfetch(real_of(f), offset, p);
}

// One method table per version the default layer may report, so a handle
// never claims calls its underlying handle lacks.
constexpr sqlite3_io_methods methods_of_version(int version) {
  // Shared-memory calls came with version 2 and memory-mapped fetches with version 3; the entries
  // a version lacks stay null.
  return sqlite3_io_methods{version,
                            gw_close,
                            gw_read,
                            gw_write,
                            gw_truncate,
                            gw_sync,
                            gw_file_size,
                            gw_lock,
                            gw_unlock,
                            gw_check_reserved,
                            gw_file_control,
                            gw_sector_size,
                            gw_device_characteristics,
                            version >= 2 ? gw_shm_map : nullptr,
                            version >= 2 ? gw_shm_lock : nullptr,
                            version >= 2 ? gw_shm_barrier : nullptr,
                            version >= 2 ? gw_shm_unmap : nullptr,
                            version >= 3 ? gw_fetch : nullptr,
                            version >= 3 ? gw_unfetch : nullptr};
}

constexpr sqlite3_io_methods kMethods[kIoMethodsVersions] = {
    methods_of_version(1), methods_of_version(2), methods_of_version(3)};

int gw_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  GatherFile* gf = as_gather(f);
  // SQLite allocates `szOsFile` bytes per handle, which covers our struct and the default layer's
  // handle behind it.
  gf->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kRealOffset);
  gf->gathered = nullptr;
  // Cleared before the open, so that a non-null value afterwards shows that the default layer
  // wants its handle closed.
  gf->real->pMethods = nullptr;
  sqlite3_vfs* real = real_vfs(vfs);
  const int rc = real->xOpen(real, name, gf->real, flags, out_flags);
  // SQLite closes a handle whose open failed only when it has methods.
  if (gf->real->pMethods == nullptr) {
    f->pMethods = nullptr;
    return rc;
  }
  // A failed open that left methods set gets no buffer, but it still gets our methods below, so
  // SQLite's close reaches the underlying handle.
  if (rc == SQLITE_OK && (flags & SQLITE_OPEN_WAL) != 0) {
    gf->gathered = new (std::nothrow) Gathered();  // none: writes go straight
  }
  // Clamped to the tables we have: a reported 4 uses version 3 at index 2, and 0 uses version 1 at
  // index 0.
  int version = gf->real->pMethods->iVersion;
  if (version < 1) version = 1;
  if (version > kIoMethodsVersions) version = kIoMethodsVersions;
  f->pMethods = &kMethods[version - 1];
  return rc;
}

// This and the calls below pass the default VFS as the first argument instead of ours, because it
// expects its own object there.
int gw_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return real_vfs(vfs)->xDelete(real_vfs(vfs), name, sync_dir);
}
int gw_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return real_vfs(vfs)->xAccess(real_vfs(vfs), name, flags, out);
}
int gw_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return real_vfs(vfs)->xFullPathname(real_vfs(vfs), name, n, out);
}
void* gw_dl_open(sqlite3_vfs* vfs, const char* name) {
  return real_vfs(vfs)->xDlOpen(real_vfs(vfs), name);
}
void gw_dl_error(sqlite3_vfs* vfs, int n, char* out) {
  real_vfs(vfs)->xDlError(real_vfs(vfs), n, out);
}
void (*gw_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return real_vfs(vfs)->xDlSym(real_vfs(vfs), handle, symbol);
}
void gw_dl_close(sqlite3_vfs* vfs, void* handle) { real_vfs(vfs)->xDlClose(real_vfs(vfs), handle); }
int gw_randomness(sqlite3_vfs* vfs, int n, char* out) {
  return real_vfs(vfs)->xRandomness(real_vfs(vfs), n, out);
}
int gw_sleep(sqlite3_vfs* vfs, int micros) { return real_vfs(vfs)->xSleep(real_vfs(vfs), micros); }
int gw_current_time(sqlite3_vfs* vfs, double* out) {
  return real_vfs(vfs)->xCurrentTime(real_vfs(vfs), out);
}
int gw_get_last_error(sqlite3_vfs* vfs, int n, char* out) {
  return real_vfs(vfs)->xGetLastError(real_vfs(vfs), n, out);
}
int gw_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return real_vfs(vfs)->xCurrentTimeInt64(real_vfs(vfs), out);
}
int gw_set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  return real_vfs(vfs)->xSetSystemCall(real_vfs(vfs), name, call);
}
sqlite3_syscall_ptr gw_get_system_call(sqlite3_vfs* vfs, const char* name) {
  return real_vfs(vfs)->xGetSystemCall(real_vfs(vfs), name);
}
const char* gw_next_system_call(sqlite3_vfs* vfs, const char* name) {
  return real_vfs(vfs)->xNextSystemCall(real_vfs(vfs), name);
}

// SQLite keeps the pointer it is given at registration, so the object has static storage.
sqlite3_vfs g_vfs;
// Starts as an error, so an early return from `register_vfs` is reported as a failure.
int g_register_rc = SQLITE_ERROR;

void register_vfs() {
  if (sqlite3_initialize() != SQLITE_OK) return;
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  if (real == nullptr) return;
  g_vfs = sqlite3_vfs{};
  // Capped at 3, the newest version filled in here; an older default layer lowers it, and the
  // optional calls below are then left null.
  g_vfs.iVersion = real->iVersion < 3 ? real->iVersion : 3;
  // Room for both handles: our rounded-up part, then what the default layer asks for itself.
  g_vfs.szOsFile = kRealOffset + real->szOsFile;
  g_vfs.mxPathname = real->mxPathname;
  g_vfs.zName = kVfsName;
  g_vfs.pAppData = real;
  g_vfs.xOpen = gw_open;
  g_vfs.xDelete = gw_delete;
  g_vfs.xAccess = gw_access;
  g_vfs.xFullPathname = gw_full_pathname;
  g_vfs.xDlOpen = gw_dl_open;
  g_vfs.xDlError = gw_dl_error;
  g_vfs.xDlSym = gw_dl_sym;
  g_vfs.xDlClose = gw_dl_close;
  g_vfs.xRandomness = gw_randomness;
  g_vfs.xSleep = gw_sleep;
  g_vfs.xCurrentTime = gw_current_time;
  g_vfs.xGetLastError = gw_get_last_error;
  if (g_vfs.iVersion >= 2) g_vfs.xCurrentTimeInt64 = gw_current_time_int64;
  if (g_vfs.iVersion >= 3) {
    g_vfs.xSetSystemCall = gw_set_system_call;
    g_vfs.xGetSystemCall = gw_get_system_call;
    g_vfs.xNextSystemCall = gw_next_system_call;
  }
  g_register_rc = sqlite3_vfs_register(&g_vfs, 0);
}

}  // namespace

// The outcome of the first call is kept for the life of the process, so a failed registration is
// not tried again. `call_once` also makes the stored code visible to every caller's thread.
Result<const char*> gathered_wal_vfs() {
  static std::once_flag once;
  std::call_once(once, register_vfs);
  if (g_register_rc != SQLITE_OK) {
    return Error::database(std::string("cannot register the log file layer: ") +
                           sqlite3_errstr(g_register_rc));
  }
  return kVfsName;
}

}  // namespace korvane
