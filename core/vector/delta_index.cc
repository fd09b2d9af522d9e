/*
 * Keeps recent vector writes in a list, the delta, in front of a shared read-only HNSW index, the
 * cold index, and answers reads from both. An appended entry stays out of reads until it is
 * published; compaction then folds published entries into a copy of the cold index, swaps the copy
 * in and only afterwards retires the entries. `entries_mu_` guards the list, while the cold index
 * is replaced as a whole through an atomic pointer, so a reader can go on using the one it loaded.
 * When the delta is full, appends fail, and callers can wait until entries are removed or handed
 * to a compaction.
 */
#include "vector/delta_index.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/processors.h"
#include "vector/chunk.h"
#include "vector/kernels.h"

namespace korvane {
namespace {

constexpr std::uint64_t kPercent = 100;
constexpr std::size_t kHashMixConstant = 0x9e3779b97f4a7c15ULL;
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// The queue-full error takes signed counts; without the clamp a huge capacity would turn negative.
std::int64_t saturate_i64(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(v, kMax));
}

// max_entries · 80 / 100 without overflowing for any capacity.
std::uint64_t signal_threshold(std::uint64_t max_entries) {
  // Dividing first keeps the products small, and the second term restores what the division
  // dropped: 250 gives 2 · 80 + 50 · 80 / 100 = 200.
  return max_entries / kPercent * DeltaIndex::kSignalPercent +
         max_entries % kPercent * DeltaIndex::kSignalPercent / kPercent;
}

}  // namespace

// Mixes the seq into shifted copies of the id's hash, so that one id at many seqs, or many ids at
// one seq, spread over the table.
std::size_t IdSeqHash::operator()(const std::pair<std::string, std::uint64_t>& p) const {
  std::size_t h = std::hash<std::string>{}(p.first);
  return h ^ (std::hash<std::uint64_t>{}(p.second) + kHashMixConstant + (h << 6) + (h >> 2));
}

std::shared_ptr<DeltaIndex> DeltaIndex::from_cold_with_age(HnswIndex cold,
                                                           std::uint64_t max_entries,
                                                           std::chrono::nanoseconds max_dirty_age) {
  return std::make_shared<DeltaIndex>(std::make_shared<const HnswIndex>(std::move(cold)),
                                      max_entries, max_dirty_age);
}

std::chrono::nanoseconds DeltaIndex::dirty_age_from_secs(std::uint64_t secs) {
  // Converting seconds to nanoseconds multiplies by a billion and would overflow a 64-bit count
  // above 9,223,372,036 seconds. Larger values become the maximum duration, which in practice
  // means that age alone does not start a compaction.
  constexpr auto kMaxSecs =
      static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count()) / kNanosPerSecond;
  if (secs > kMaxSecs) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// `cold` must not be null, since its dimension is read here. `dim_` must also stay declared before
// `cold_` in the class: members are initialized in declaration order, and `cold` is moved from at
// the end.
DeltaIndex::DeltaIndex(std::shared_ptr<const HnswIndex> cold, std::uint64_t max_entries,
                       std::chrono::nanoseconds max_dirty_age)
    : dim_(cold->dim()),
      max_entries_(max_entries),
      max_dirty_age_(max_dirty_age),
      cold_(std::move(cold)) {
  // The cap keeps a very large capacity from allocating its whole list up front.
  entries_.reserve(static_cast<std::size_t>(std::min(max_entries, kMaxReserved)));
}

// ---- writers ---------------------------------------------------------------

Result<bool> DeltaIndex::append_inner(std::string_view id, std::span<const float> vector,
                                      std::uint64_t seq, bool published) {
  if (vector.size() != dim_) {
    return Error::invalid_input("embedding dimension mismatch: expected " + std::to_string(dim_) +
                                ", got " + std::to_string(vector.size()));
  }
  // The copy and the norm are made before the lock is taken, so that readers are not held up by
  // them.
  DeltaEntry entry{std::string(id), std::vector<float>(vector.begin(), vector.end()),
                   vector_norm(vector), seq, false, published};
  std::size_t before;
  {
    std::unique_lock lock(entries_mu_);
    for (const DeltaEntry& e : entries_) {
      // A repeated id and seq returns false before the capacity test, so retrying an append that
      // already went in does not fail on a full delta.
      if (e.seq == seq && e.id == id) return false;
    }
    before = entries_.size();
    const std::size_t live = live_locked();
    if (live >= max_entries_) {
      return Error::ingest_queue_full(saturate_i64(live), saturate_i64(max_entries_),
                                      kRetryAfterMs);
    }
    entries_.push_back(std::move(entry));
  }
  // The first entry in an empty delta starts the age clock that `should_compact` reads.
  if (before == 0) mark_dirty_now();
  signal_if_filling(before + 1);
  return true;
}

// Matches only an unpublished entry, so publishing the same pair a second time returns false.
bool DeltaIndex::publish(std::string_view id, std::uint64_t seq) {
  {
    std::unique_lock lock(entries_mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const DeltaEntry& e) {
      return e.seq == seq && !e.published && e.id == id;
    });
    if (it == entries_.end()) return false;
    it->published = true;
  }
  std::lock_guard<std::mutex> lock(dirty_mu_);
  // The clock may be unset although entries are held: `retire_compacted` clears it when only
  // unpublished ones remain. A clock already running is kept, so that steady publishing cannot put
  // a compaction off.
  if (!dirty_since_) dirty_since_ = Clock::now();
  return true;
}

// Turns an older published entry into the tombstone if there is one and returns true; otherwise
// adds a tombstone to hide a possible cold vector and returns false. Capacity is not tested, so a
// delete is accepted even when the delta is full.
bool DeltaIndex::tombstone(std::string_view id, std::uint64_t seq) {
  std::size_t before;
  {
    std::unique_lock lock(entries_mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const DeltaEntry& e) {
      return e.published && !e.tombstoned && e.seq <= seq && e.id == id;
    });
    if (it != entries_.end()) {
      it->tombstoned = true;
      // Taking the later seq makes the tombstone win over the id's older entries. It also changes
      // the pair, so a compaction that copied the entry under its lower seq will not retire the
      // tombstone with it.
      it->seq = seq;
      it->vector.clear();
      it->vector.shrink_to_fit();
      it->norm = 0.0;
      return true;
    }
    before = entries_.size();
    entries_.push_back(DeltaEntry{std::string(id), {}, 0.0, seq, true, true});
  }
  if (before == 0) mark_dirty_now();
  signal_if_filling(before + 1);
  return false;
}

// Takes the entry out whether or not it has been published, and wakes writers waiting for room.
bool DeltaIndex::remove_appended(std::string_view id, std::uint64_t seq) {
  {
    std::unique_lock lock(entries_mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const DeltaEntry& e) { return e.seq == seq && e.id == id; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
  }
  notify_room();
  return true;
}

// Adds the whole batch or nothing: each check comes before the insert, and any failure returns
// with the list untouched. Unlike a single append, a pair that is already held is an error here.
// The entries go in unpublished, for `publish_pairs` to reveal.
Status DeltaIndex::append_unit(std::span<const Append> entries) {
  if (entries.empty()) return ok_status();
  std::vector<DeltaEntry> fresh;
  fresh.reserve(entries.size());
  FoldedPairs keys;
  keys.reserve(entries.size());
  for (const Append& a : entries) {
    if (a.vector.size() != dim_) {
      return Error::invalid_input("embedding dimension mismatch: expected " +
                                  std::to_string(dim_) + ", got " +
                                  std::to_string(a.vector.size()));
    }
    if (!keys.emplace(std::string(a.id), a.seq).second) {
      return Error::invalid_input("batch names " + std::string(a.id) + " at seq " +
                                  std::to_string(a.seq) + " twice");
    }
    fresh.push_back(DeltaEntry{std::string(a.id), std::vector<float>(a.vector.begin(), a.vector.end()),
                               vector_norm(a.vector), a.seq, false, false});
  }
  // Only entries within the batch's sequence range can repeat one of its
  // pairs; the range test spares a key copy per entry already held.
  const auto [lowest, highest] = std::minmax_element(
      entries.begin(), entries.end(), [](const Append& a, const Append& b) { return a.seq < b.seq; });
  std::size_t before;
  {
    std::unique_lock lock(entries_mu_);
    for (const DeltaEntry& e : entries_) {
      if (e.seq < lowest->seq || e.seq > highest->seq) continue;
      if (keys.contains({e.id, e.seq})) {
        return Error::invalid_input("delta already holds " + e.id + " at seq " +
                                    std::to_string(e.seq));
      }
    }
    before = entries_.size();
    const std::size_t live = live_locked();
    if (live >= max_entries_) {
      return Error::ingest_queue_full(saturate_i64(live), saturate_i64(max_entries_),
                                      kRetryAfterMs);
    }
    entries_.insert(entries_.end(), std::make_move_iterator(fresh.begin()),
                    std::make_move_iterator(fresh.end()));
  }
  if (before == 0) mark_dirty_now();
  signal_if_filling(before + entries.size());
  return ok_status();
}

// All flags are set under one exclusive lock, so a reader holding the shared lock sees the whole
// set published or none of it. Pairs that are missing or already published are not counted.
std::size_t DeltaIndex::publish_pairs(const FoldedPairs& pairs) {
  std::size_t found = 0;
  {
    std::unique_lock lock(entries_mu_);
    for (DeltaEntry& e : entries_) {
      if (e.published || !pairs.contains({e.id, e.seq})) continue;
      e.published = true;
      ++found;
    }
  }
  if (found > 0) {
    std::lock_guard<std::mutex> lock(dirty_mu_);
    if (!dirty_since_) dirty_since_ = Clock::now();
  }
  return found;
}

std::size_t DeltaIndex::remove_pairs(const FoldedPairs& pairs) {
  std::size_t removed;
  {
    std::unique_lock lock(entries_mu_);
    removed = std::erase_if(entries_,
                            [&](const DeltaEntry& e) { return pairs.contains({e.id, e.seq}); });
  }
  if (removed > 0) notify_room();
  return removed;
}

// Readers that loaded the previous index keep it alive through their own pointer. A compaction
// that started from it notices the change at its final exchange and discards its copy.
void DeltaIndex::install_cold(HnswIndex index) {
  cold_.store(std::make_shared<const HnswIndex>(std::move(index)));
}

void DeltaIndex::mark_dirty_now() {
  std::lock_guard<std::mutex> lock(dirty_mu_);
  dirty_since_ = Clock::now();
}

void DeltaIndex::signal_if_filling(std::size_t entry_count) {
  if (entry_count >= signal_threshold(max_entries_)) compaction_signal_.notify_one();
}

// Taking and releasing the mutex closes a gap: a waiter that has just found the delta full, but is
// not yet asleep, still holds it, so the notification cannot slip in between. Call this without
// `entries_mu_` held, because a waiter takes that lock while holding `room_mu_`.
void DeltaIndex::notify_room() {
  { std::lock_guard<std::mutex> lock(room_mu_); }
  room_cv_.notify_all();
}

// Returns true once there is room and false if the delta is still full at the timeout. Room is not
// reserved, so another writer may take it before the caller's append.
bool DeltaIndex::wait_for_room(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(room_mu_);
  return room_cv_.wait_for(lock, timeout, [this] { return !full(); });
}

// ---- readers -----------------------------------------------------------------

Result<std::vector<IndexedHit>> DeltaIndex::search_with_windows(std::span<const float> query,
                                                                std::size_t k) const {
  if (query.size() != dim_) {
    return Error::invalid_input("query dimension mismatch: expected " + std::to_string(dim_) +
                                ", got " + std::to_string(query.size()));
  }
  const double q_norm = vector_norm(query);
  const std::shared_ptr<const HnswIndex> cold = cold_.load();
  // Held until the search returns, because the maps and the shadowed set hold views of ids stored
  // in the entries, which a writer could move or erase.
  std::shared_lock lock(entries_mu_);

  // Each id is represented by its published entry with the highest seq.
  std::unordered_map<std::string_view, std::size_t> newest;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const DeltaEntry& e = entries_[i];
    if (!e.published) continue;
    auto [it, added] = newest.emplace(e.id, i);
    // With seqs 4 and 7 published for one id, the entry at 7 answers; on equal seqs the earlier
    // position stays.
    if (!added && e.seq > entries_[it->second].seq) it->second = i;
  }
  chunk::ShadowedIds shadowed;
  std::vector<Hit> delta_hits;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const DeltaEntry& e = entries_[i];
    auto it = newest.find(e.id);
    if (it == newest.end() || it->second != i) continue;
    // Tombstones shadow too: the cold hit is dropped and no delta hit takes its place, which is
    // what hides a deleted id.
    shadowed.insert(e.id);
    if (!e.tombstoned) delta_hits.push_back({e.id, cosine_distance(query, q_norm, e.vector, e.norm)});
  }
  return chunk::windowed_search(
      k, [&](std::size_t fetch) { return cold->search_views(query, fetch); }, delta_hits,
      shadowed);
}

Result<std::vector<Hit>> DeltaIndex::search(std::span<const float> query, std::size_t k) const {
  KV_ASSIGN_OR_RETURN(std::vector<IndexedHit> indexed, search_with_windows(query, k));
  std::vector<Hit> out;
  out.reserve(indexed.size());
  for (IndexedHit& h : indexed) out.push_back({std::move(h.rid), h.distance});
  return out;
}

// The caller must hold `entries_mu_` and keep it while using the result, whose keys are views into
// the entries and whose values are positions in the list.
std::unordered_map<std::string_view, std::size_t> DeltaIndex::newest_published_locked() const {
  std::unordered_map<std::string_view, std::size_t> newest;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const DeltaEntry& e = entries_[i];
    if (!e.published) continue;
    auto [it, added] = newest.emplace(e.id, i);
    if (!added && e.seq > entries_[it->second].seq) it->second = i;
  }
  return newest;
}

// The result runs parallel to `ids`. A vector from the delta is copied, since its entry may be
// retired once the lock is gone; a cold one is only pointed at, and the result holds the index to
// keep it alive. A tombstoned id keeps an empty span rather than falling back to its cold vector.
IndexVectors DeltaIndex::vectors_for(std::span<const std::string> ids) const {
  IndexVectors out;
  out.spans_.resize(ids.size());
  // Position of each id's delta copy, or the marks below.
  constexpr std::size_t kFromCold = static_cast<std::size_t>(-1);
  constexpr std::size_t kHidden = static_cast<std::size_t>(-2);
  std::vector<std::size_t> source(ids.size(), kFromCold);
  {
    std::shared_lock lock(entries_mu_);
    // Loaded under the lock: a compaction swaps its cold index in before it
    // retires the entries it folded, so this pair never misses a newer vector.
    out.cold_ = cold_.load();
    const std::unordered_map<std::string_view, std::size_t> newest = newest_published_locked();
    if (!newest.empty()) {
      for (std::size_t i = 0; i < ids.size(); ++i) {
        auto it = newest.find(ids[i]);
        if (it == newest.end()) continue;
        const DeltaEntry& e = entries_[it->second];
        if (e.tombstoned) {
          source[i] = kHidden;
        } else {
          source[i] = out.delta_copies_.size();
          out.delta_copies_.push_back(e.vector);
        }
      }
    }
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Runs after the lock is released: the cold index is read-only and the delta vectors are
    // already copies.
    if (source[i] == kFromCold) {
      out.spans_[i] = out.cold_->vector_of_id(ids[i]);
    } else if (source[i] != kHidden) {
      out.spans_[i] = out.delta_copies_[source[i]];
    }
  }
  return out;
}

DeltaIndex::Overlay DeltaIndex::overlay() const {
  Overlay out;
  std::shared_lock lock(entries_mu_);
  // Loaded under the lock, as in `vectors_for`.
  out.cold = cold_.load();
  const std::unordered_map<std::string_view, std::size_t> newest = newest_published_locked();
  out.newest.reserve(newest.size());
  for (const auto& [id, i] : newest) {
    // A tombstone is kept as an empty optional, so that a deleted id can be told from one the
    // delta does not mention, which is to be looked up in the cold index.
    const DeltaEntry& e = entries_[i];
    out.newest.emplace(e.id, e.tombstoned ? std::nullopt
                                          : std::optional<std::vector<float>>(e.vector));
  }
  return out;
}

// Adds up entries, not distinct ids: an id held in both places counts twice, and a tombstone
// counts as one.
std::size_t DeltaIndex::len() const { return cold_.load()->live_count() + delta_len(); }

bool DeltaIndex::full() const {
  std::shared_lock lock(entries_mu_);
  return live_locked() >= max_entries_;
}

// Entries being folded do not count against the capacity: 100 held with 60 in compaction leaves 40
// live. Removals during a fold can bring the list below the compacting count, and the test then
// yields 0 instead of wrapping around. The caller must hold `entries_mu_`.
std::size_t DeltaIndex::live_locked() const {
  const std::size_t held = entries_.size();
  const std::size_t compacting = compacting_.load();
  return held > compacting ? held - compacting : 0;
}

std::size_t DeltaIndex::delta_len() const {
  std::shared_lock lock(entries_mu_);
  return entries_.size();
}

// ---- compaction ----------------------------------------------------------------

bool DeltaIndex::should_compact() const {
  if (folds_abandoned_.load()) return false;
  const std::size_t n = delta_len();
  // Half the capacity is enough, whatever the age; below that, the entries must have waited for
  // `max_dirty_age_`.
  if (n >= max_entries_ / 2) return true;
  std::optional<Clock::time_point> since;
  {
    std::lock_guard<std::mutex> lock(dirty_mu_);
    since = dirty_since_;
  }
  if (!since || n == 0) return false;
  return Clock::now() - *since >= max_dirty_age_;
}

std::vector<DeltaEntry> DeltaIndex::snapshot_published_for_compaction() {
  std::vector<DeltaEntry> snapshot;
  {
    std::shared_lock lock(entries_mu_);
    for (const DeltaEntry& e : entries_) {
      if (e.published) snapshot.push_back(e);
    }
    // Stored while the lock still keeps writers out, so the count matches the list it was taken
    // from. Writers gain this room at once, before the fold is done, hence the notification below.
    compacting_.store(snapshot.size());
  }
  if (!snapshot.empty()) notify_room();
  return snapshot;
}

// Erases by id and seq, so whatever was added or given a new seq during the fold stays. The erase
// and the reset of the compacting count share one exclusive lock, or writers could see a wrong
// live count in between. `dirty_mu_` is taken inside `entries_mu_` here, so no code may take them
// the other way round.
void DeltaIndex::retire_compacted(const FoldedPairs& folded) {
  {
    std::unique_lock lock(entries_mu_);
    std::erase_if(entries_, [&](const DeltaEntry& e) { return folded.contains({e.id, e.seq}); });
    compacting_.store(0);
    bool any_published = std::any_of(entries_.begin(), entries_.end(),
                                     [](const DeltaEntry& e) { return e.published; });
    std::lock_guard<std::mutex> dirty_lock(dirty_mu_);
    if (any_published) {
      dirty_since_ = Clock::now();
    } else {
      dirty_since_.reset();
    }
  }
  notify_room();
}

// Returns how many ids were folded; 0 means that there was nothing to fold, that folds were
// abandoned, or that another index was installed meanwhile. Until the exchange succeeds the
// entries remain in the delta and the work goes into a private copy, so giving up early loses no
// data.
Result<std::size_t> DeltaIndex::compact(std::size_t* rescued) {
  std::lock_guard<std::mutex> one_at_a_time(compact_mu_);
  if (rescued) *rescued = 0;
  if (folds_abandoned_.load()) return std::size_t{0};
  std::vector<DeltaEntry> snapshot = snapshot_published_for_compaction();
  if (snapshot.empty()) return std::size_t{0};

  // Copy and relink outside every lock: writers and readers carry on. The
  // copy shares the cold index's storage and copies only what the fold
  // writes, and the repair looks only around the nodes the fold changed.
  std::shared_ptr<const HnswIndex> base = cold_.load();
  auto copy = std::make_shared<HnswIndex>(*base);

  // One entry per id: the highest seq, the first of equal ones; applied in
  // seq order so that the copy ends with the newest state of every id.
  std::unordered_map<std::string_view, std::size_t> newest;
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    auto [it, added] = newest.emplace(snapshot[i].id, i);
    if (!added && snapshot[i].seq > snapshot[it->second].seq) it->second = i;
  }
  std::vector<std::size_t> picked;
  picked.reserve(newest.size());
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    if (newest[snapshot[i].id] == i) picked.push_back(i);
  }
  std::stable_sort(picked.begin(), picked.end(),
                   [&](std::size_t a, std::size_t b) { return snapshot[a].seq < snapshot[b].seq; });

  copy->reserve(picked.size());
  // Removing first brings an id already in the index back into its own
  // slot, relinked at its old level with the new vector.
  std::vector<HnswIndex::Change> changes;
  changes.reserve(picked.size());
  for (std::size_t i : picked) {
    const DeltaEntry& e = snapshot[i];
    changes.push_back({e.id, e.vector, true, e.tombstoned});
  }
  SearchWorkers* workers = fold_workers(picked.size(), base->slot_count());
  // The flag is passed in so that a long fold can stop midway; it is tested again below, before
  // the copy could be installed.
  Status st = copy->apply_changes(changes, workers, nullptr, &folds_abandoned_);
  if (!st.ok()) {
    // The entries stay in the delta, so they must count against the capacity again.
    compacting_.store(0);
    return std::move(st).error();
  }
  if (folds_abandoned_.load()) {
    // The copy holds part of the fold; the entries stay where they were.
    compacting_.store(0);
    return std::size_t{0};
  }
  // Has to happen before the exchange, since the index is shared and read-only from then on.
  std::size_t reconnected = copy->ensure_all_reachable(workers);
  if (rescued) *rescued = reconnected;

  // A rebuild installed while this compaction ran holds newer stored data
  // than `base`: keep it, and fold the same entries into it next time.
  std::shared_ptr<const HnswIndex> expected = base;
  if (!cold_.compare_exchange(expected, std::shared_ptr<const HnswIndex>(std::move(copy)))) {
    compacting_.store(0);
    return std::size_t{0};
  }

  // Holds every entry of the snapshot, not only those picked. If an id had seqs 3 and 7 and only 7
  // were retired, the entry at 3 would become the newest in the delta and hide the vector just
  // folded.
  FoldedPairs folded;
  for (DeltaEntry& e : snapshot) folded.emplace(std::move(e.id), e.seq);
  retire_compacted(folded);
  // Writers have their room back before the old index is let go. As the new
  // one shares its storage, freeing the old one frees only the blocks this
  // fold replaced, but at 100,000 nodes that is still milliseconds: it is
  // parked for another thread, and only one parked before and never taken
  // is freed here.
  expected.reset();
  // Declared outside the block so that an index parked earlier is freed after `replaced_mu_` is
  // released.
  std::shared_ptr<const HnswIndex> untaken;
  {
    std::lock_guard<std::mutex> lock(replaced_mu_);
    untaken = std::exchange(replaced_, std::move(base));
  }
  return picked.size();
}

// Returns null when the fold or the index is too small, or no helper threads are available, and
// the fold then gets no workers. The pool is created on first need and kept for later folds;
// `compact` calls this under `compact_mu_`, which keeps two threads from creating it at once.
SearchWorkers* DeltaIndex::fold_workers(std::size_t entries, std::size_t nodes) {
  if (entries < kParallelFoldEntries || nodes < kParallelFoldNodes) return nullptr;
  if (fold_workers_ == nullptr) {
    const std::size_t helpers = SearchWorkers::default_threads(usable_processors());
    if (helpers == 0) return nullptr;
    fold_workers_ = std::make_unique<SearchWorkers>(helpers);
  }
  return fold_workers_.get();
}

// Lets a thread of the caller's choice pay for freeing the index that the last compaction
// replaced. If a search still holds that index, the memory goes when the last holder lets go.
// Returns false when nothing was parked.
bool DeltaIndex::release_replaced() {
  std::shared_ptr<const HnswIndex> replaced;
  {
    std::lock_guard<std::mutex> lock(replaced_mu_);
    replaced = std::move(replaced_);
    replaced_.reset();
  }
  return replaced != nullptr;  // freed here, outside the lock
}

// Stops a running fold at its next look at the flag and makes later calls to `compact` return 0.
// The entries stay in the delta and can still be searched. A fold already past its last test of
// the flag completes.
void DeltaIndex::abandon_folds() { folds_abandoned_.store(true); }

// The signal is not stored: one sent while nobody waits is gone, and a spurious wakeup also
// returns true. Treat the result as a hint and let `should_compact` decide.
bool DeltaIndex::wait_for_compaction_signal(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(signal_mu_);
  return compaction_signal_.wait_for(lock, timeout) == std::cv_status::no_timeout;
}

}  // namespace korvane
