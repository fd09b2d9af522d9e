// The reachability repair of the HNSW index: reverse level-0 links, then a
// link to the nearest reachable node for every live node that the entry
// point cannot reach.
//
// The repair runs after every build and after every compaction. A whole
// walk costs time in proportion to the index, while a compaction changes the
// lists of a few thousand nodes at most, so after its first run the repair
// looks only at what changed since it last ran, and leaves exactly what a
// whole walk would leave:
//   - Reverse links. The last repair left every level-0 link with its
//     reverse. A link j->t that now lacks its reverse has either a changed
//     list at j (a new link) or a changed list at t (t dropped j); in the
//     second case j's list, if unchanged, held t at the last repair, so j is
//     in t's list as it was then. Looking at the links of changed nodes and
//     at the old neighbours of changed nodes finds every missing reverse; they
//     are added in the order of a whole walk.
//   - Reach. With every link two-way, reach is connectivity. The last repair
//     left every live node connected to the entry point. Nodes stay
//     connected when every link the changes took away is bridged by another
//     path, and a node that was not connected then (a new slot, or a deleted
//     node that comes back) is connected when a path leads from it to one
//     that was. Short bounded searches prove these; when one fails, the
//     repair falls back to the whole walk, which then decides.
//
// Thread safety: as `HnswIndex`: only on an index nobody else uses.
#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>

#include "vector/hnsw.h"
#include "vector/kernels.h"
#include "vector/search_workers.h"

namespace korvane {
namespace {

// Nodes one proof may visit before the repair gives up and walks it all.
constexpr std::size_t kProofBudget = 4096;
// Changed lists per helper below which the look for missing reverse links
// stays on the calling thread.
constexpr std::size_t kParallelRepairLists = 512;
// Slots per range when adding the missing links is shared out: a whole
// number of storage blocks of every list array.
constexpr std::uint32_t kOwnedSlots = 64;

bool contains(std::span<const std::uint32_t> list, std::uint32_t slot) {
  return std::find(list.begin(), list.end(), slot) != list.end();
}

// Bits of the packed key each pass of `sort_links` orders by.
constexpr unsigned kLinkDigitBits = 11;
// Links below which a comparison sort is as quick.
constexpr std::size_t kRadixSortLinks = 4096;

// Sorts `links` (keys of `HnswIndex::missing_link`, both halves below
// `slots`) ascending. A fold's repair finds up to a million of them: the
// two halves packed side by side span about 34 bits at 100,000 nodes, and
// three passes of a radix sort over those bits are several times faster
// than a comparison sort. Equal keys are equal links, so the result is the
// one of any sort.
void sort_links(std::vector<std::uint64_t>& links, std::uint32_t slots) {
  if (links.size() < kRadixSortLinks) {
    std::sort(links.begin(), links.end());
    return;
  }
  const unsigned half = static_cast<unsigned>(std::bit_width(slots));
  const std::uint64_t low = (std::uint64_t{1} << half) - 1;
  auto packed = [&](std::uint64_t link) { return ((link >> 32) << half) | (link & low); };
  std::vector<std::uint64_t> next(links.size());
  constexpr std::size_t kDigits = std::size_t{1} << kLinkDigitBits;
  for (unsigned shift = 0; shift < 2 * half; shift += kLinkDigitBits) {
    std::vector<std::size_t> start(kDigits + 1, 0);
    for (const std::uint64_t l : links) ++start[((packed(l) >> shift) & (kDigits - 1)) + 1];
    for (std::size_t d = 0; d < kDigits; ++d) start[d + 1] += start[d];
    for (const std::uint64_t l : links) next[start[(packed(l) >> shift) & (kDigits - 1)]++] = l;
    links.swap(next);
  }
}

}  // namespace

// A level-0 link from->to whose reverse is missing, as one key that sorts
// by `to`, then by `from`. Only that order matters: reverses into one list
// are added in the order of a walk over every slot (ascending `from`), and
// lists do not depend on one another.
std::uint64_t HnswIndex::missing_link(std::uint32_t from, std::uint32_t to) {
  return (static_cast<std::uint64_t>(to) << 32) | from;
}

// The lists the repair itself changes are not noted for the next repair:
// it only adds links, which take no path away, and it ends by starting the
// notes afresh. Noting them would copy each such list for nothing.
std::size_t HnswIndex::ensure_all_reachable(SearchWorkers* workers) {
  if (!entry_point_) return 0;
  if (!repaired_once_) return ensure_all_reachable_by_full_walk();
  repairing_ = true;
  add_missing_reverse_links_near_changes(workers);
  std::vector<std::uint32_t> still_unreached;
  if (changes_kept_everything_reachable(still_unreached, workers)) {
    finish_repair(std::move(still_unreached));
    return 0;
  }
  return reconnect_unreached();
}

std::size_t HnswIndex::ensure_all_reachable_by_full_walk() {
  if (!entry_point_) return 0;
  repairing_ = true;
  add_missing_reverse_links();
  return reconnect_unreached();
}

void HnswIndex::add_reverse_links(std::vector<std::uint64_t>& missing) {
  sort_links(missing, static_cast<std::uint32_t>(slot_count()));
  add_sorted_reverse_links(missing, /*shared_counts=*/false);
}

void HnswIndex::add_sorted_reverse_links(const std::vector<std::uint64_t>& missing,
                                         bool shared_counts) {
  // A fold's prunes drop tens of thousands of links whose reverses come
  // back here, a few dozen into each pruned list: each list takes its run
  // of reverses in one append. A list that names a node twice yields two
  // links with one reverse; only the first adds it.
  std::vector<std::uint32_t> run;
  for (std::size_t k = 0; k < missing.size();) {
    const auto to = static_cast<std::uint32_t>(missing[k] >> 32);
    run.clear();
    for (; k < missing.size() && static_cast<std::uint32_t>(missing[k] >> 32) == to; ++k) {
      if (k > 0 && missing[k] == missing[k - 1]) continue;
      const auto from = static_cast<std::uint32_t>(missing[k]);
      run.push_back(from);
      if (shared_counts) {
        std::atomic_ref<std::uint32_t>(*level0_in_degree_.row_in_own_block(from))
            .fetch_add(1, std::memory_order_relaxed);
      } else {
        ++level0_in_degree_.at_mut(from);
      }
    }
    append_level0(to, run);
  }
}

// Notes every level-0 link j->t whose reverse t->j is missing, then adds the
// reverses. Lists may grow past their limit here; nothing is pruned.
//
// Rather than searching t's list once for every link j->t, the links are
// first grouped by target (in the order of the walk over j), then each t's
// own list is marked once and every link into t is checked against the
// marks: linear in the number of links.
void HnswIndex::add_missing_reverse_links() {
  const std::uint32_t slots = static_cast<std::uint32_t>(slot_count());
  std::vector<std::size_t> first_in(static_cast<std::size_t>(slots) + 1, 0);
  for (std::uint32_t j = 0; j < slots; ++j) {
    for (std::uint32_t t : level0(j)) {
      if (t < slots) ++first_in[t + 1];
    }
  }
  for (std::uint32_t t = 0; t < slots; ++t) first_in[t + 1] += first_in[t];
  // The source of every link, grouped by target.
  std::vector<std::uint32_t> in_links(first_in[slots]);
  std::vector<std::size_t> fill(first_in.begin(), first_in.end() - 1);
  for (std::uint32_t j = 0; j < slots; ++j) {
    for (std::uint32_t t : level0(j)) {
      if (t < slots) in_links[fill[t]++] = j;
    }
  }

  // marked_by[s] == t + 1 while t's list is being checked and names s.
  std::vector<std::uint32_t> marked_by(slots, 0);
  std::vector<std::uint64_t> missing;
  for (std::uint32_t t = 0; t < slots; ++t) {
    if (first_in[t] == first_in[t + 1]) continue;
    for (std::uint32_t s : level0(t)) {
      if (s < slots) marked_by[s] = t + 1;
    }
    for (std::size_t k = first_in[t]; k < first_in[t + 1]; ++k) {
      const std::uint32_t j = in_links[k];
      if (marked_by[j] != t + 1) missing.push_back(missing_link(j, t));
    }
  }
  add_reverse_links(missing);
}

void HnswIndex::add_missing_reverse_links_near_changes(SearchWorkers* workers) {
  const std::uint32_t slots = static_cast<std::uint32_t>(slot_count());
  std::vector<std::uint8_t> changed(slots, 0);
  for (std::uint32_t s : changed_since_repair_) changed[s] = 1;
  // The look reads a few random lists for every link of every changed list
  // and waits on memory for most of them: a fold of 128 at 100,000 nodes
  // changes some 3,000 lists. The changed lists are split between the
  // helpers; what they find is sorted before it is added, so the split does
  // not change the outcome.
  const std::size_t count = changed_since_repair_.size();
  std::size_t parts = 1;
  if (workers != nullptr && count >= kParallelRepairLists) {
    parts = std::min(workers->threads() + 1, count / kParallelRepairLists);
  }
  if (parts == 1) {
    std::vector<std::uint64_t> missing;
    find_missing_reverse_links(0, count, changed, missing);
    add_reverse_links(missing);
    return;
  }
  // A fold of 256 at 100,000 nodes finds about a million missing links, so
  // sorting and adding them is shared out too: each part hands what it
  // finds to the part that owns the target's range of slots, and each owner
  // sorts its share and adds it. Every link into one list is in one share,
  // so each list takes the same run of reverses in the same order as from
  // one sort of them all. The ranges are whole runs of kOwnedSlots slots,
  // so no storage block (which a write may copy) is written by two parts;
  // the in-degree counts, which any part may raise, are counted atomically
  // in blocks this index holds alone.
  static_assert(Level0Rows::kBlockRows <= kOwnedSlots && LongLists::kBlockRows <= kOwnedSlots);
  const std::size_t runs = (static_cast<std::size_t>(slots) + kOwnedSlots - 1) / kOwnedSlots;
  std::vector<std::size_t> range_end(parts);
  for (std::size_t q = 0; q < parts; ++q) range_end[q] = runs * (q + 1) / parts * kOwnedSlots;
  // shares[p][q]: what part p found for the lists of part q. Each part
  // fills lists of its own and moves them in: the parts' lists sit side by
  // side, and growing them in place would have the parts write one
  // another's cache lines with every link.
  std::vector<std::vector<std::vector<std::uint64_t>>> shares(parts);
  workers->run(parts, [&](std::size_t p) {
    std::vector<std::uint64_t> found;
    find_missing_reverse_links(count * p / parts, count * (p + 1) / parts, changed, found);
    std::vector<std::vector<std::uint64_t>> by_owner(parts);
    for (std::uint64_t link : found) {
      const std::size_t to = link >> 32;
      const auto q = static_cast<std::size_t>(
          std::upper_bound(range_end.begin(), range_end.end(), to) - range_end.begin());
      by_owner[q].push_back(link);
    }
    shares[p] = std::move(by_owner);
  });
  level0_in_degree_.unshare_all();
  workers->run(parts, [&](std::size_t q) {
    std::vector<std::uint64_t> mine;
    std::size_t total = 0;
    for (std::size_t p = 0; p < parts; ++p) total += shares[p][q].size();
    mine.reserve(total);
    for (std::size_t p = 0; p < parts; ++p) {
      mine.insert(mine.end(), shares[p][q].begin(), shares[p][q].end());
    }
    sort_links(mine, slots);
    add_sorted_reverse_links(mine, /*shared_counts=*/true);
  });
}

void HnswIndex::find_missing_reverse_links(std::size_t begin, std::size_t end,
                                           const std::vector<std::uint8_t>& changed,
                                           std::vector<std::uint64_t>& missing) const {
  const std::uint32_t slots = static_cast<std::uint32_t>(slot_count());
  // in_old[s] == j + 1 while j's list at the last repair is looked at and
  // names s; in_now[s] == t + 1 while t's list is looked at and names s.
  std::vector<std::uint32_t> in_old(slots, 0);
  std::vector<std::uint32_t> in_now(slots, 0);
  auto mark = [&](std::vector<std::uint32_t>& marks, std::uint32_t x,
                  std::span<const std::uint32_t> list) {
    for (std::uint32_t s : list) {
      if (s < slots) marks[s] = x + 1;
    }
  };

  // Links out of a changed list. One it held at the last repair, to a node
  // whose list has not changed since, still has its reverse; any other
  // link is checked.
  for (std::size_t c = begin; c < end; ++c) {
    const std::uint32_t j = changed_since_repair_[c];
    mark(in_old, j, level0_at_repair_[c]);
    for (std::uint32_t t : level0(j)) {
      if (t >= slots || (in_old[t] == j + 1 && !changed[t])) continue;
      if (!contains(level0(t), j)) missing.push_back(missing_link(j, t));
    }
  }
  // Links into a changed list from unchanged ones: those came from the
  // changed node's old neighbours, and only one it has dropped can lack its
  // reverse. Such a neighbour's list is the one of the last repair, which
  // gave every link its reverse, so it still names this node: the link is
  // known to be there without reading that list.
  for (std::size_t c = begin; c < end; ++c) {
    const std::uint32_t t = changed_since_repair_[c];
    bool marked = false;
    for (std::uint32_t j : level0_at_repair_[c]) {
      if (j >= slots || changed[j]) continue;
      if (!marked) mark(in_now, t, level0(t)), marked = true;
      if (in_now[j] != t + 1) missing.push_back(missing_link(j, t));
    }
  }
}

// True when every live node is still connected to the entry point; fills
// `still_unreached` with the nodes not proven connected (deleted ones only).
bool HnswIndex::changes_kept_everything_reachable(std::vector<std::uint32_t>& still_unreached,
                                                   SearchWorkers* workers) {
  const std::uint32_t slots = static_cast<std::uint32_t>(slot_count());
  if (slots_at_repair_ == 0) return false;
  // Outsiders: nodes not connected at the last repair, or new since.
  std::vector<std::uint8_t> outsider(slots, 0);
  std::vector<std::uint32_t> outsiders;
  for (std::uint32_t u : unreached_at_repair_) {
    if (u < slots) outsider[u] = 1, outsiders.push_back(u);
  }
  for (std::uint32_t u = static_cast<std::uint32_t>(slots_at_repair_); u < slots; ++u) {
    outsider[u] = 1;
    outsiders.push_back(u);
  }

  // Every link the changes took away must be bridged by another path. Every
  // link is two-way by now, so a walk from a that meets b or any node of b's
  // list has found one: marking b's neighbours as goals saves the walk a
  // whole step, which a budget of a few thousand nodes often lacks.
  // The walks only read the graph, and the outcome is whether all of them
  // succeed, so they are shared out with the helpers when there are many.
  const std::size_t count = changed_since_repair_.size();
  std::size_t parts = 1;
  if (workers != nullptr && count >= kParallelRepairLists) {
    parts = std::min(workers->threads() + 1, count / kParallelRepairLists);
  }
  std::atomic<bool> broken{false};
  auto prove = [&](std::size_t part) {
    auto scratch = scratch_pool_.acquire();
    // in_now[s] == c + 1 while the c-th changed list is looked at and names s.
    std::vector<std::uint32_t> goal_marks(slots, 0);
    std::vector<std::uint32_t> in_now(slots, 0);
    std::uint32_t stamp = 0;
    for (std::size_t c = count * part / parts; c < count * (part + 1) / parts; ++c) {
      if (broken.load(std::memory_order_relaxed)) break;
      const std::uint32_t a = changed_since_repair_[c];
      const auto mark = static_cast<std::uint32_t>(c + 1);
      for (std::uint32_t b : level0(a)) {
        if (b < slots) in_now[b] = mark;
      }
      for (std::uint32_t b : level0_at_repair_[c]) {
        if (b >= slots || in_now[b] == mark) continue;
        ++stamp;
        goal_marks[b] = stamp;
        for (std::uint32_t x : level0(b)) {
          if (x < slots) goal_marks[x] = stamp;
        }
        if (!joined_within(a, outsider, &goal_marks, stamp, *scratch)) {
          broken.store(true, std::memory_order_relaxed);
          break;
        }
      }
    }
    scratch_pool_.release(std::move(scratch));
  };
  if (parts == 1) {
    prove(0);
  } else {
    workers->run(parts, prove);
  }
  bool kept = !broken.load();
  auto scratch = scratch_pool_.acquire();
  // Every live outsider, and the entry point, must reach a connected node.
  for (std::uint32_t u : outsiders) {
    if (!kept) break;
    if (deleted_at(u) && u != *entry_point_) {
      still_unreached.push_back(u);
      continue;
    }
    kept = joined_within(u, outsider, nullptr, 0, *scratch);
  }
  scratch_pool_.release(std::move(scratch));
  std::sort(still_unreached.begin(), still_unreached.end());
  return kept;
}

// Whether a bounded walk from `from` meets a node whose goal mark is
// `stamp` or, without goal marks, any node that is not an outsider.
bool HnswIndex::joined_within(std::uint32_t from, const std::vector<std::uint8_t>& outsider,
                              const std::vector<std::uint32_t>* goal_marks, std::uint32_t stamp,
                              SearchScratch& scratch) const {
  const std::uint32_t slots = static_cast<std::uint32_t>(slot_count());
  auto reached = [&](std::uint32_t s) {
    return goal_marks == nullptr ? outsider[s] == 0 : (*goal_marks)[s] == stamp;
  };
  scratch.begin(slots);
  auto& queue = scratch.stack;
  queue.assign(1, from);
  scratch.visit(from);
  for (std::size_t head = 0; head < queue.size() && queue.size() <= kProofBudget; ++head) {
    for (std::uint32_t t : level0(queue[head])) {
      if (t >= slots || !scratch.visit(t)) continue;
      if (reached(t)) return true;
      queue.push_back(t);
    }
  }
  return false;
}

std::size_t HnswIndex::reconnect_unreached() {
  const std::uint32_t slots = static_cast<std::uint32_t>(slot_count());
  std::vector<bool> marked(slots, false);
  mark_reachable(*entry_point_, marked);

  std::size_t reconnected = 0;
  for (std::uint32_t u = 0; u < slots; ++u) {
    if (marked[u] || deleted_at(u)) continue;
    std::uint32_t m = nearest_marked(u, marked);
    push_level0(m, u);
    ++level0_in_degree_.at_mut(u);
    push_level0(u, m);
    ++level0_in_degree_.at_mut(m);
    mark_reachable(u, marked);
    ++reconnected;
  }
  std::vector<std::uint32_t> unreached;
  for (std::uint32_t u = 0; u < slots; ++u) {
    if (!marked[u]) unreached.push_back(u);
  }
  finish_repair(std::move(unreached));
  return reconnected;
}

void HnswIndex::finish_repair(std::vector<std::uint32_t> unreached) {
  repaired_once_ = true;
  repairing_ = false;
  slots_at_repair_ = slot_count();
  unreached_at_repair_ = std::move(unreached);
  level0_at_repair_.clear();
  changed_since_repair_.clear();
  change_of_slot_.clear();
}

// Depth-first over level-0 lists; deleted nodes are walked through.
void HnswIndex::mark_reachable(std::uint32_t from, std::vector<bool>& marked) const {
  const std::uint32_t slots = static_cast<std::uint32_t>(slot_count());
  std::vector<std::uint32_t> stack{from};
  marked[from] = true;
  while (!stack.empty()) {
    std::uint32_t s = stack.back();
    stack.pop_back();
    for (std::uint32_t t : level0(s)) {
      if (t < slots && !marked[t]) {
        marked[t] = true;
        stack.push_back(t);
      }
    }
  }
}

// The marked node nearest to `slot`; among equals the lowest slot.
std::uint32_t HnswIndex::nearest_marked(std::uint32_t slot, const std::vector<bool>& marked) const {
  auto scratch = scratch_pool_.acquire();
  Query q;
  prepare_query(vector_of(slot), norm_of(slot), *scratch, q);
  std::optional<Candidate> best;
  for (std::uint32_t m = 0; m < marked.size(); ++m) {
    if (!marked[m]) continue;
    double d = distance_to(q, m);
    if (!best || distance_less(d, best->distance)) best = Candidate{m, d};
  }
  scratch_pool_.release(std::move(scratch));
  return best->slot;  // the entry point is always marked
}

}  // namespace korvane
