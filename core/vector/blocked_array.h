// A growable array of fixed-width rows kept in blocks that copies of the
// array share until one of them writes.
//
// The vector index is copied at every compaction, and a fold changes a few
// hundred nodes of an index that may hold a hundred thousand. Copying every
// vector and list would make each fold cost as much as the whole index; here
// a copy takes only the list of block pointers, and the first write to a
// shared block gives the writer its own copy of that block alone. Rows of one
// block sit next to one another, so a row is found with one shift, one mask
// and one pointer load, and appending never moves rows already written (a
// span to a row stays valid until that row's block is written).
//
// Thread safety: none of its own. Any number of threads may read one array,
// and read arrays that share blocks with an array another thread writes: a
// write never changes a block that another array still holds. Two threads
// must not copy or write one array at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "vector/block_arena.h"

namespace korvane {

template <typename T, std::size_t Shift = 6>
class BlockedArray {
 public:
  // Rows per block (a power of two): small enough that a fold copies little
  // beyond the rows it writes, large enough that the pointer list stays short.
  static constexpr std::size_t kBlockShift = Shift;
  static constexpr std::size_t kBlockRows = std::size_t{1} << kBlockShift;

  // `stride` elements per row, each new row filled with `fill`.
  explicit BlockedArray(std::size_t stride = 1, T fill = T()) : stride_(stride), fill_(fill) {}

  std::size_t size() const { return rows_; }
  std::size_t stride() const { return stride_; }

  const T* row(std::size_t r) const {
    return bases_[r >> kBlockShift] + (r & (kBlockRows - 1)) * stride_;
  }
  const T& operator[](std::size_t r) const { return *row(r); }

  // The row for writing; copies its block first when another array holds it.
  T* mutable_row(std::size_t r) {
    const std::size_t b = r >> kBlockShift;
    std::shared_ptr<T[]>& block = blocks_[b];
    // While frozen, a block copied or added since `freeze` is this array's
    // alone (nothing copies an array in the middle of a span) and is written
    // in place, and any other block is copied, as a view may read it,
    // unless the row was appended since `freeze` (past every view's end).
    // Otherwise a block is copied when another array holds it: its count,
    // which lies in memory the write does not touch, is read only then.
    bool copy;
    if (frozen_ && fresh_[b] != 0) {
      copy = false;
    } else if (frozen_ && r < frozen_rows_) {
      copy = true;
    } else {
      copy = block.use_count() > 1;
      // The count may have just dropped to one as another array (read by
      // another thread) let the block go: order its reads before our write.
      if (!copy) std::atomic_thread_fence(std::memory_order_acquire);
    }
    if (copy) {
      std::shared_ptr<T[]> fresh = copy_of(block.get());
      if (frozen_) {
        retired_.push_back(std::move(block));
        fresh_[b] = 1;
        moved_.push_back(b);
      } else {
        moved_unfrozen_.add();
      }
      block = std::move(fresh);
      bases_[b] = block.get();
    }
    return block.get() + (r & (kBlockRows - 1)) * stride_;
  }
  T& at_mut(std::size_t r) { return *mutable_row(r); }

  // Gives this array its own copy of every block another array still
  // holds, so that rows may be written through `row_in_own_block` from
  // several threads at once (each row by one) until the array is copied.
  void unshare_all() {
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      if (blocks_[b].use_count() > 1) {
        blocks_[b] = copy_of(blocks_[b].get());
        bases_[b] = blocks_[b].get();
        moved_unfrozen_.add();
      }
    }
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  // The row for writing, in a block `unshare_all` left this array alone.
  T* row_in_own_block(std::size_t r) {
    return bases_[r >> kBlockShift] + (r & (kBlockRows - 1)) * stride_;
  }

  // Appends a row filled with `fill` and returns it for writing.
  T* push_row() {
    if ((rows_ & (kBlockRows - 1)) == 0) {
      blocks_.push_back(allocate());
      bases_.push_back(blocks_.back().get());
      if (frozen_) {
        fresh_.resize(blocks_.size(), 0);
        fresh_.back() = 1;
        moved_.push_back(blocks_.size() - 1);
      }
    }
    return mutable_row(rows_++);
  }

  // Until `thaw`, the first write to each block copies it, even a block
  // this array holds alone, and the old block is kept alive: readers of a
  // view taken at `freeze` (`look_at`) keep reading the rows as they were
  // while this array is written on another thread. Rows appended meanwhile
  // lie past the view's end. `thaw` lets the old blocks go; the caller
  // makes sure no reader of the view is left by then.
  void freeze() {
    frozen_ = true;
    frozen_rows_ = rows_;
    // Only the blocks the last frozen span copied or added are marked.
    for (std::size_t b : moved_) fresh_[b] = 0;
    fresh_.resize(blocks_.size(), 0);
    moved_.clear();
    ++freezes_;
  }
  // The blocks a span replaced that no other array holds are kept as
  // spares, the next copies' targets: a writer working in rounds then
  // neither allocates nor frees a block per copy. `drop_spares` lets them
  // go.
  void thaw() {
    frozen_ = false;
    for (std::shared_ptr<T[]>& block : retired_) {
      if (block.use_count() == 1) spares_.blocks.push_back(std::move(block));
    }
    retired_.clear();
    // A count may have just dropped to one as an array read by another
    // thread let the block go: order its reads before our writes.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  void drop_spares() { spares_.blocks.clear(); }
  // Makes this array a view of `other`'s rows as they stand: it reads
  // them through `other`'s row pointers and owns nothing, so it stays valid
  // only while those blocks are neither written nor freed, as between
  // `other.freeze()` and `other.thaw()`. A view is only read.
  //
  // A view that looked at `other` just before its last `freeze` catches up
  // with the blocks that span copied or added alone, so that a writer
  // which freezes, writes and thaws in rounds, showing each round's start
  // to the same view, pays per round for what the round wrote rather than
  // for the length of the pointer list.
  void look_at(const BlockedArray& other) {
    const bool one_span_since = source_ == &other && !other.frozen_ &&
                                other.freezes_ == freezes_seen_ + 1 &&
                                other.moved_unfrozen_.get() == moved_unfrozen_seen_;
    if (one_span_since) {
      // Blocks added since (frozen or not), then those the span copied.
      bases_.insert(bases_.end(), other.bases_.begin() + static_cast<std::ptrdiff_t>(bases_.size()),
                    other.bases_.end());
      for (std::size_t b : other.moved_) bases_[b] = other.bases_[b];
    } else {
      bases_.assign(other.bases_.begin(), other.bases_.end());
    }
    rows_ = other.rows_;
    stride_ = other.stride_;
    blocks_.clear();
    source_ = &other;
    freezes_seen_ = other.freezes_;
    moved_unfrozen_seen_ = other.moved_unfrozen_.get();
  }

  // Makes room for `rows` rows in the pointer list.
  void reserve(std::size_t rows) {
    blocks_.reserve((rows + kBlockRows - 1) >> kBlockShift);
    bases_.reserve((rows + kBlockRows - 1) >> kBlockShift);
  }

  // Number of blocks this array holds alone; for tests of the sharing.
  std::size_t unshared_blocks() const {
    return static_cast<std::size_t>(std::count_if(
        blocks_.begin(), blocks_.end(), [](const auto& b) { return b.use_count() == 1; }));
  }

 private:
  // A copy of the block at `from`, written into a spare when there is one.
  // Only while frozen: a span is written by one thread, whereas the repair
  // with helpers copies distinct blocks of one array on several at once.
  std::shared_ptr<T[]> copy_of(const T* from) {
    if (!frozen_ || spares_.blocks.empty()) return allocate(from);
    std::shared_ptr<T[]> block = std::move(spares_.blocks.back());
    spares_.blocks.pop_back();
    const std::size_t n = kBlockRows * stride_;
    if constexpr (std::is_trivially_copyable_v<T>) {
      std::memcpy(block.get(), from, n * sizeof(T));
    } else {
      std::copy(from, from + n, block.get());
    }
    return block;
  }

  // A new block with every row filled with `fill_`, or, given `from`, a
  // copy of that block's rows. A fold copies thousands of link blocks, so a
  // copy is written once rather than filled first and overwritten.
  std::shared_ptr<T[]> allocate(const T* from = nullptr) const {
    const std::size_t n = kBlockRows * stride_;
    if constexpr (std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>) {
      // Plain rows (vectors, link rows, counts) come from the huge-page
      // arena: searches jump between them at random.
      const std::size_t bytes = n * sizeof(T);
      T* rows = static_cast<T*>(block_arena::allocate(bytes));
      if (from != nullptr) {
        std::memcpy(rows, from, bytes);
      } else {
        std::uninitialized_fill_n(rows, n, fill_);
      }
      return std::shared_ptr<T[]>(rows, [bytes](T* p) { block_arena::release(p, bytes); });
    } else {
      std::shared_ptr<T[]> block(new T[n]);
      if (from != nullptr) {
        std::copy(from, from + n, block.get());
      } else {
        std::fill(block.get(), block.get() + n, fill_);
      }
      return block;
    }
  }

  std::size_t stride_;
  T fill_;
  std::size_t rows_ = 0;
  std::vector<std::shared_ptr<T[]>> blocks_;
  // blocks_[b].get() for every b: reads find a row through this list of
  // plain pointers, half the size of the owning list, so that more of it
  // stays in cache while a search jumps between random rows.
  std::vector<T*> bases_;
  // While frozen: by block, whether it was copied (or added) since
  // `freeze`, so that writes go to it in place; and the blocks replaced
  // meanwhile, which a view may still read.
  bool frozen_ = false;
  std::size_t frozen_rows_ = 0;
  std::vector<std::uint8_t> fresh_;
  std::vector<std::shared_ptr<T[]>> retired_;
  // Blocks this array alone holds and no row is in (see `thaw`). A copy of
  // the array starts without any: two arrays must never write one block.
  struct Spares {
    Spares() = default;
    Spares(const Spares&) {}
    Spares& operator=(const Spares&) {
      blocks.clear();
      return *this;
    }
    Spares(Spares&&) noexcept = default;
    Spares& operator=(Spares&&) noexcept = default;
    std::vector<std::shared_ptr<T[]>> blocks;
  };
  Spares spares_;
  // The blocks whose pointer changed during the current or last frozen
  // span, how many spans there were, and how many pointers changed outside
  // any span: what a view needs to tell whether it can catch up from
  // `moved_` alone.
  std::vector<std::size_t> moved_;
  std::uint64_t freezes_ = 0;
  // Counted atomically, as the repair with helpers copies distinct blocks
  // of one array on several threads at once.
  struct MoveCount {
    MoveCount() = default;
    MoveCount(const MoveCount& o) : n(o.get()) {}
    MoveCount& operator=(const MoveCount& o) {
      n.store(o.get(), std::memory_order_relaxed);
      return *this;
    }
    void add() { n.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t get() const { return n.load(std::memory_order_relaxed); }
    std::atomic<std::uint64_t> n{0};
  };
  MoveCount moved_unfrozen_;
  // A view's record of what it last looked at (never dereferenced).
  const BlockedArray* source_ = nullptr;
  std::uint64_t freezes_seen_ = 0;
  std::uint64_t moved_unfrozen_seen_ = 0;
};

}  // namespace korvane
