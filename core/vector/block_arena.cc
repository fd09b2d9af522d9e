#include "vector/block_arena.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/fork.h"

#if defined(__linux__)
#include <sys/mman.h>
#define KORVANE_BLOCK_ARENA_MMAP 1
#endif

namespace korvane::block_arena {
namespace {

// The size of a huge page on x86-64 and arm64 with 4 KB base pages.
constexpr std::size_t kRegionBytes = std::size_t{2} << 20;
// A block larger than this goes to the ordinary allocator: a region should
// hold enough blocks that the tail it cannot use stays small.
constexpr std::size_t kLargestPooled = kRegionBytes / 8;

struct Pool;

// The head of a region, in its first cache line; the blocks follow.
struct Region {
  Pool* pool;
  std::size_t capacity;  // blocks that fit
  std::size_t carved;    // blocks handed out at least once
  std::size_t live;      // blocks handed out and not given back
  void* free_head;       // blocks given back, linked through their first word
};
static_assert(sizeof(Region) <= kBlockAlignment);

struct Pool {
  std::size_t block_bytes = 0;
  std::vector<Region*> with_room;  // regions that can hand out a block
};

struct Arena {
  std::mutex mu;
  std::unordered_map<std::size_t, Pool> pools;  // by block size; guarded by mu
  std::unordered_set<Region*> mapped;            // guarded by mu
};

// Never destroyed: blocks may be given back while static objects are torn
// down at exit. A fold takes blocks outside any of the engine's fork-quiet
// units, so fork() holds the mutex across the copy: a child that found it
// held by a folding thread it does not have would hang on its first index.
Arena& arena() {
  static Arena* a = [] {
    auto* made = new Arena();
    hold_across_fork(made->mu);
    return made;
  }();
  return *a;
}

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

#if KORVANE_BLOCK_ARENA_MMAP
// A fresh region aligned to its own size, so that a block finds its head by
// masking its address, and so that the kernel can back it with one huge page.
Region* map_region() {
  void* raw = mmap(nullptr, 2 * kRegionBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = round_up(start, kRegionBytes);
  // Trim the unaligned head and the tail beyond one region.
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t end = start + 2 * kRegionBytes;
  if (end > aligned + kRegionBytes) {
    munmap(reinterpret_cast<void*>(aligned + kRegionBytes), end - (aligned + kRegionBytes));
  }
  void* region = reinterpret_cast<void*>(aligned);
  // Only advice: without huge pages the region works as ordinary memory.
  (void)madvise(region, kRegionBytes, MADV_HUGEPAGE);
  return static_cast<Region*>(region);
}

void unmap_region(Region* r) { munmap(r, kRegionBytes); }

Region* region_of(void* block) {
  return reinterpret_cast<Region*>(reinterpret_cast<std::uintptr_t>(block) & ~(kRegionBytes - 1));
}

char* first_block(Region* r) { return reinterpret_cast<char*>(r) + kBlockAlignment; }
#endif

bool pooled(std::size_t bytes) {
#if KORVANE_BLOCK_ARENA_MMAP
  return bytes > 0 && round_up(bytes, kBlockAlignment) <= kLargestPooled;
#else
  (void)bytes;
  return false;
#endif
}

}  // namespace

void* allocate(std::size_t bytes) {
  if (!pooled(bytes)) return ::operator new(bytes, std::align_val_t{kBlockAlignment});
#if KORVANE_BLOCK_ARENA_MMAP
  const std::size_t stride = round_up(bytes, kBlockAlignment);
  Arena& a = arena();
  std::lock_guard<std::mutex> lock(a.mu);
  Pool& pool = a.pools[stride];
  pool.block_bytes = stride;
  if (pool.with_room.empty()) {
    Region* r = map_region();
    if (r == nullptr) return ::operator new(bytes, std::align_val_t{kBlockAlignment});
    *r = Region{&pool, (kRegionBytes - kBlockAlignment) / stride, 0, 0, nullptr};
    pool.with_room.push_back(r);
    a.mapped.insert(r);
  }
  Region* r = pool.with_room.back();
  void* block;
  if (r->free_head != nullptr) {
    block = r->free_head;
    r->free_head = *static_cast<void**>(block);
  } else {
    block = first_block(r) + r->carved * stride;
    ++r->carved;
  }
  ++r->live;
  if (r->live == r->capacity) pool.with_room.pop_back();
  return block;
#endif
}

void release(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
#if KORVANE_BLOCK_ARENA_MMAP
  if (pooled(bytes)) {
    Arena& a = arena();
    std::lock_guard<std::mutex> lock(a.mu);
    Region* r = region_of(block);
    // A pooled size whose region could not be mapped came from the ordinary
    // allocator; only addresses inside a region this arena mapped are ours.
    if (a.mapped.contains(r)) {
      Pool& pool = *r->pool;
      const bool was_full = r->live == r->capacity;
      *static_cast<void**>(block) = r->free_head;
      r->free_head = block;
      --r->live;
      if (was_full) pool.with_room.push_back(r);
      if (r->live == 0 && pool.with_room.size() > 1) {
        // Keep one region with room per size; give the others back.
        std::erase(pool.with_room, r);
        a.mapped.erase(r);
        unmap_region(r);
      }
      return;
    }
  }
#endif
  ::operator delete(block, std::align_val_t{kBlockAlignment});
}

std::size_t mapped_regions() {
  Arena& a = arena();
  std::lock_guard<std::mutex> lock(a.mu);
  return a.mapped.size();
}

}  // namespace korvane::block_arena
