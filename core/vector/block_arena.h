// Storage for the vector index's node blocks, carved from 2 MB regions that
// the kernel is asked to back with huge pages.
//
// A search at a hundred thousand nodes jumps between random vector rows and
// link rows spread over tens of megabytes; with 4 KB pages nearly every such
// jump also misses the address translation cache, and under a hypervisor a
// page walk costs several memory round trips of its own. Carving the blocks
// from huge-page regions cuts those walks to a few hundred translations for
// the whole index. Blocks of one byte size share regions; a released block
// goes back to its region's free list for the next block of that size, and a
// region that no block uses any more is returned to the system (one spare
// region per size is kept, so a fold that frees and takes blocks does not map
// and unmap regions each time).
//
// Blocks too large to share a region with others, and systems without
// `mmap`, fall back to the ordinary allocator; so does a failed mapping.
//
// Thread safety: `allocate` and `release` may be called from any thread; one
// mutex guards the regions (an index takes and frees blocks only when it
// grows or when a copy writes a shared block, never while it searches).
#pragma once

#include <cstddef>

namespace korvane::block_arena {

// Start of every block: blocks are aligned to cache lines.
inline constexpr std::size_t kBlockAlignment = 64;

// Room for `bytes` bytes, aligned to kBlockAlignment. Never null: on
// exhaustion it throws std::bad_alloc as the ordinary allocator does.
void* allocate(std::size_t bytes);

// Gives back a block from `allocate` of the same `bytes`.
void release(void* block, std::size_t bytes) noexcept;

// Regions currently mapped, for tests.
std::size_t mapped_regions();

}  // namespace korvane::block_arena
