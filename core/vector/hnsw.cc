#include "vector/hnsw.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "vector/distance_sort.h"
#include "vector/kernels.h"
#include "vector/search_workers.h"

namespace korvane {
namespace {

// Cache line size, and the most lines of a vector prefetched ahead.
constexpr std::size_t kLine = 64;
constexpr std::size_t kPrefetchLines = 8;
// Vectors of the next likely step's neighbours asked for ahead, and the
// locality hint that brings them into the second-level cache only (the
// first level's hint is for what the next kernel call reads). Nearly every
// unvisited neighbour of a list: at 64 dimensions a query ran 2-3% faster
// than with half as many, and no slower at 384.
constexpr std::size_t kSpeculativeVectors = 64;
constexpr int kToSecondLevel = 2;
// Candidates whose link rows a query step asks for: the nearest and the two
// behind it.
constexpr std::size_t kLinksAhead = 3;
constexpr int kToFirstLevel = 3;
// Links of a list being pruned whose vectors are asked for ahead.
constexpr std::size_t kPruneAhead = 8;
// Lines of a level-0 row: its count and up to kLevel0Inline links.
constexpr std::size_t kLinkRowLines = 4;

// Asks for every line of `bytes` bytes from `p`, which need not start on a
// line, with the given locality hint.
template <int kLocality>
inline void prefetch_bytes(const char* p, std::size_t bytes) {
  const char* end = p + bytes - 1;
  for (; p < end; p += kLine) __builtin_prefetch(p, 0, kLocality);
  __builtin_prefetch(end, 0, kLocality);
}

// Asks for the lines of a vector row ahead of the kernel; the hardware
// brings the rest of a long vector in behind them. A short row is asked for
// whole, up to its norm and flag, which are read right after the sum.
class KernelPrefetch {
 public:
  KernelPrefetch(std::size_t dim, std::size_t row_bytes)
      : row_bytes_(row_bytes),
        lines_(std::min<std::size_t>((dim * sizeof(float) + kLine - 1) / kLine, kPrefetchLines)),
        whole_row_(row_bytes <= kPrefetchLines * kLine) {}

  void operator()(const float* row) const {
    const char* p = reinterpret_cast<const char*>(row);
    if (whole_row_) {
      prefetch_bytes<kToFirstLevel>(p, row_bytes_);
      return;
    }
    for (std::size_t k = 0; k < lines_; ++k) __builtin_prefetch(p + k * kLine);
  }

 private:
  std::size_t row_bytes_;
  std::size_t lines_;
  bool whole_row_;
};

// Measures `count` listed slots `kBatch` at a time and weighs them one by
// one in list order, the next batch's vectors on their way while one batch
// is measured. `measure(slots, n, out)` fills n values (distances or their
// keys), `weigh(slot, value)` takes each.
template <std::size_t kBatch, typename Value, typename Prefetch, typename Measure, typename Weigh>
inline void measure_listed(const std::uint32_t* listed, std::size_t count, Prefetch&& prefetch,
                           Measure&& measure, Weigh&& weigh) {
  for (std::size_t i = 0; i < count; i += kBatch) {
    const std::size_t n = std::min(kBatch, count - i);
    for (std::size_t k = i + kBatch; k < std::min(count, i + 2 * kBatch); ++k) prefetch(listed[k]);
    Value values[kBatch];
    measure(listed + i, n, values);
    for (std::size_t k = 0; k < n; ++k) weigh(listed[i + k], values[k]);
  }
}

// PCG32 constants used to stretch the 64-bit seed into the generator's four
// words, and the XSH-RR output shifts.
constexpr std::uint64_t kPcgMultiplier = 0x5851f42d4c957f2dULL;
constexpr std::uint64_t kPcgIncrement = 0xa17654e46fbe17f3ULL;
constexpr int kPcgXorShift = 18;
constexpr int kPcgOutputShift = 27;
constexpr int kPcgRotateShift = 59;
constexpr int kSeedOutputs = 8;
// 2^-53: turns the top 53 bits of a draw into a double in [0, 1).
constexpr double kUnitScale = 1.0 / 9007199254740992.0;
constexpr int kUniformShift = 11;

std::array<std::uint64_t, 4> seed_generator(std::uint64_t seed) {
  std::array<std::uint32_t, kSeedOutputs> out{};
  std::uint64_t x = seed;
  for (auto& o : out) {
    x = x * kPcgMultiplier + kPcgIncrement;
    auto xorshifted = static_cast<std::uint32_t>((x ^ (x >> kPcgXorShift)) >> kPcgOutputShift);
    auto rot = static_cast<int>(x >> kPcgRotateShift);
    o = std::rotr(xorshifted, rot);
  }
  std::array<std::uint64_t, 4> s{};
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<std::uint64_t>(out[2 * i]) | (static_cast<std::uint64_t>(out[2 * i + 1]) << 32);
  }
  return s;
}

// xoshiro256++.
std::uint64_t next_draw(std::array<std::uint64_t, 4>& s) {
  std::uint64_t r = std::rotl(s[0] + s[3], 23) + s[0];
  std::uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = std::rotl(s[3], 45);
  return r;
}

// Takes slots one at a time and hands each on with its distance, in the
// order they came, measuring them kDotBatch at a time. `measure` fills the
// distances of up to kDotBatch slots; `take` receives (slot, distance).
template <typename Measure, typename Take>
class BatchedDistances {
 public:
  BatchedDistances(Measure measure, Take take) : measure_(measure), take_(take) {}

  void add(std::uint32_t slot) {
    pending_[waiting_++] = slot;
    if (waiting_ == kDotBatch) flush();
  }

  // Hands on whatever is still waiting; call after the last `add`.
  void flush() {
    measure_(pending_, waiting_, found_);
    for (std::size_t k = 0; k < waiting_; ++k) take_(pending_[k], found_[k]);
    waiting_ = 0;
  }

 private:
  Measure measure_;
  Take take_;
  std::uint32_t pending_[kDotBatch];
  double found_[kDotBatch];
  std::size_t waiting_ = 0;
};

// The order of nearness of every search, descent and pruning: by distance
// and, among nodes at exactly one distance, the higher slot first. Ties
// are rare on real embeddings, and then only this order decides them; but
// rows that share one vector tie everywhere. Had ties gone by the order
// nodes were met, every insert would choose the same oldest few as
// neighbours, and the one that must keep the new node's last incoming
// link would gain a link per insert: a list, and the work of every search
// and pruning through it, as long as the index. Preferring the later slot
// links each such node to the ones placed just before it instead, as a
// chain with skips on the upper levels, and every list stays within its
// limit and the reverse links the repair adds.
inline bool nearer(std::int64_t key_a, std::uint32_t slot_a, std::int64_t key_b,
                   std::uint32_t slot_b) {
  return key_a < key_b || (key_a == key_b && slot_a > slot_b);
}

template <typename T>
bool nearer(const T& a, const T& b) {
  return nearer(distance_key(a.distance), a.slot, distance_key(b.distance), b.slot);
}

// Sorts `v` nearest first in the order of `nearer`: stably by distance,
// then each run of one distance by slot (equal slots there are equal
// entries).
template <typename T>
void sort_nearest_first(std::vector<T>& v, std::vector<T>& buffer) {
  stable_sort_by_distance(v, buffer);
  for (std::size_t i = 0; i < v.size();) {
    const std::int64_t key = distance_key(v[i].distance);
    std::size_t j = i + 1;
    while (j < v.size() && distance_key(v[j].distance) == key) ++j;
    if (j - i > 1) {
      std::sort(v.begin() + static_cast<std::ptrdiff_t>(i), v.begin() + static_cast<std::ptrdiff_t>(j),
                [](const T& a, const T& b) { return a.slot > b.slot; });
    }
    i = j;
  }
}

}  // namespace

// ---- scratch space -------------------------------------------------------

void HnswIndex::SearchScratch::begin(std::size_t slots) {
  const std::size_t words = (slots + 63) / 64;
  // Clearing word by word costs a store per mark; past about one mark per
  // eight words a plain fill of the whole set is cheaper.
  constexpr std::size_t kWordsPerMark = 8;
  if (marked_count * kWordsPerMark >= visited_bits.size()) {
    std::fill(visited_bits.begin(), visited_bits.end(), 0);
  } else {
    for (std::size_t i = 0; i < marked_count; ++i) visited_bits[marked[i] >> 6] = 0;
  }
  marked_count = 0;
  if (visited_bits.size() < words) visited_bits.resize(words, 0);
  candidates.clear();
  results.clear();
}

std::unique_ptr<HnswIndex::SearchScratch> HnswIndex::ScratchPool::acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      auto s = std::move(free_.back());
      free_.pop_back();
      return s;
    }
  }
  return std::make_unique<SearchScratch>();
}

void HnswIndex::ScratchPool::release(std::unique_ptr<SearchScratch> scratch) {
  std::lock_guard<std::mutex> lock(mu_);
  free_.push_back(std::move(scratch));
}

// ---- construction and inspection ----------------------------------------

namespace {

// Floats from the start of a vector row to its norm: past the vector, on an
// 8-byte boundary (rows start on one, as their length is even).
std::size_t norm_offset_for(std::size_t dim) { return dim + (dim % 2); }

}  // namespace

HnswIndex::HnswIndex(std::size_t dim)
    : dim_(dim),
      norm_offset_(norm_offset_for(dim)),
      flag_offset_(norm_offset_ + sizeof(double) / sizeof(float)),
      // The flag and a float of padding keep every row 8-byte aligned.
      vectors_(flag_offset_ + 2),
      level0_(1 + kLevel0Inline),
      rng_(seed_generator(kGeneratorSeed)) {}

std::optional<std::uint32_t> HnswIndex::slot_of(std::string_view id) const {
  const std::uint32_t* slot = id_to_slot_.find(id);
  if (slot == nullptr) return std::nullopt;
  return *slot;
}

std::uint32_t HnswIndex::level_of_slot(std::uint32_t slot) const {
  return static_cast<std::uint32_t>(upper_[slot].size());
}

std::span<const std::uint32_t> HnswIndex::links(std::uint32_t slot, std::uint32_t level) const {
  if (slot >= slot_count()) return {};
  // Every node has level 0; asking for its height would cost a miss.
  if (level == 0) return level0(slot);
  if (level > level_of_slot(slot)) return {};
  return upper_[slot][level - 1];
}

std::size_t HnswIndex::unshared_blocks() const {
  return vectors_.unshared_blocks() +
         level0_.unshared_blocks() + long_level0_.unshared_blocks() + upper_.unshared_blocks() + ids_.unshared_blocks() +
         level0_in_degree_.unshared_blocks();
}

void HnswIndex::reserve(std::size_t extra) {
  const std::size_t rows = slot_count() + extra;
  vectors_.reserve(rows);
  level0_.reserve(rows);
  long_level0_.reserve(rows);
  upper_.reserve(rows);
  ids_.reserve(rows);
  level0_in_degree_.reserve(rows);
}

void HnswIndex::note_level0_change(std::uint32_t slot) {
  mark_written(slot, WriteMarks::kLevel0);
  if (!repaired_once_ || repairing_) return;
  if (change_of_slot_.size() <= slot) change_of_slot_.resize(slot_count(), 0);
  if (change_of_slot_[slot] != 0) return;
  changed_since_repair_.push_back(slot);
  change_of_slot_[slot] = static_cast<std::uint32_t>(changed_since_repair_.size());
  // A slot placed since the repair had no list then.
  level0_at_repair_.add(slot < slots_at_repair_ ? level0(slot) : std::span<const std::uint32_t>());
}

void HnswIndex::set_level0(std::uint32_t slot, std::span<const std::uint32_t> list) {
  note_level0_change(slot);
  const bool was_long = level0_.row(slot)[0] > kLevel0Inline;
  if (list.size() > kLevel0Inline) {
    // Copied before the row changes: `list` may be the inline row itself.
    long_level0_.at_mut(slot).assign(list.begin(), list.end());
    level0_.mutable_row(slot)[0] = static_cast<std::uint32_t>(list.size());
    return;
  }
  std::uint32_t* row = level0_.mutable_row(slot);
  std::copy(list.begin(), list.end(), row + 1);
  row[0] = static_cast<std::uint32_t>(list.size());
  if (was_long) long_level0_.at_mut(slot) = {};
}

void HnswIndex::push_level0(std::uint32_t slot, std::uint32_t target) {
  append_level0(slot, std::span<const std::uint32_t>(&target, 1));
}

void HnswIndex::append_level0(std::uint32_t slot, std::span<const std::uint32_t> targets) {
  if (targets.empty()) return;
  const std::uint32_t count = level0_.row(slot)[0];
  const std::size_t total = count + targets.size();
  if (total <= kLevel0Inline) {
    note_level0_change(slot);
    std::uint32_t* row = level0_.mutable_row(slot);
    std::copy(targets.begin(), targets.end(), row + 1 + count);
    row[0] = static_cast<std::uint32_t>(total);
    return;
  }
  if (count > kLevel0Inline) {
    note_level0_change(slot);
    std::vector<std::uint32_t>& list = long_level0_.at_mut(slot);
    list.insert(list.end(), targets.begin(), targets.end());
    level0_.mutable_row(slot)[0] = static_cast<std::uint32_t>(total);
    return;
  }
  // The row overflows: the list moves whole into its own vector, built in
  // place rather than through a copy.
  note_level0_change(slot);
  const std::uint32_t* row = level0_.row(slot);
  std::vector<std::uint32_t>& longer = long_level0_.at_mut(slot);
  longer.reserve(total);
  longer.assign(row + 1, row + 1 + count);
  longer.insert(longer.end(), targets.begin(), targets.end());
  level0_.mutable_row(slot)[0] = static_cast<std::uint32_t>(total);
}

void HnswIndex::set_vector(std::uint32_t slot, std::span<const float> vector) {
  mark_written(slot, WriteMarks::kRow);
  float* row = vectors_.mutable_row(slot);
  std::copy(vector.begin(), vector.end(), row);
  const double norm = vector_norm(vector);
  std::memcpy(row + norm_offset_, &norm, sizeof norm);
}

std::span<const float> HnswIndex::vector_of_id(std::string_view id) const {
  const std::uint32_t* found = id_to_slot_.find(id);
  if (found == nullptr) return {};
  const std::uint32_t slot = *found;
  // A stale mapping (the slot went to another id) or a removed node holds
  // no vector for this id.
  if (ids_[slot] != id || deleted_at(slot)) return {};
  return vector_of(slot);
}

void HnswIndex::prepare_query(std::span<const float> q, double q_norm, SearchScratch& scratch,
                              Query& out) const {
  prepare_query(q, q_norm, scratch.query, out);
}

void HnswIndex::prepare_query(std::span<const float> q, double q_norm, std::vector<double>& room,
                              Query& out) const {
  const std::size_t width = std::min(q.size(), dim_);
  room.resize(width);
  for (std::size_t i = 0; i < width; ++i) room[i] = static_cast<double>(q[i]);
  out = Query{q, room.data(), width, q_norm};
}

// The one place distances are computed, so that a distance measured ahead
// on a helper is the same double the sequential code would get.
template <typename RowOf>
void HnswIndex::distances_of_rows(const Query& q, std::size_t count, RowOf row_of,
                                  double* out) const {
  if (count <= 1) {
    if (count == 0) return;
    const auto [row, v_norm] = row_of(0);
    if (q.norm <= 0.0 || v_norm <= 0.0) {
      out[0] = cosine_distance_from_dot(0.0, q.norm, v_norm);
    } else {
      out[0] = cosine_distance_from_dot(dot_f64_widened(q.widened, row, q.width), q.norm, v_norm);
    }
    return;
  }
  // A short batch repeats its last vector: two or three sums still cost
  // less in one pass than one after another.
  const float* stored[kDotBatch];
  double norms[kDotBatch];
  for (std::size_t k = 0; k < kDotBatch; ++k) {
    const auto [row, v_norm] = row_of(std::min(k, count - 1));
    stored[k] = row;
    norms[k] = v_norm;
  }
  double dots[kDotBatch];
  dot_f64_many_widened(q.widened, stored, q.width, dots);
  for (std::size_t k = 0; k < count; ++k) {
    out[k] = cosine_distance_from_dot(dots[k], q.norm, norms[k]);
  }
}

double HnswIndex::distance_to(const Query& q, std::uint32_t slot) const {
  double out;
  distances_of_rows(q, 1, [&](std::size_t) { return std::pair(vectors_.row(slot), norm_of(slot)); },
                    &out);
  return out;
}

void HnswIndex::distances_to(const Query& q, const std::uint32_t* slots, std::size_t count,
                             double* out) const {
  distances_of_rows(
      q, count, [&](std::size_t k) { return std::pair(vectors_.row(slots[k]), norm_of(slots[k])); },
      out);
}

void HnswIndex::search_distances(const Query& q, const std::uint32_t* slots, std::size_t count,
                                 double* out, SearchScratch& scratch) const {
  if (scratch.known == nullptr) {
    distances_to(q, slots, count, out);
  } else {
    // The ones not known are measured together, in their order: a sum does
    // not depend on what shares its pass.
    std::uint32_t missing[kDotBatch];
    std::size_t at[kDotBatch];
    std::size_t m = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (scratch.known->has(slots[k])) {
        out[k] = scratch.known->distance[slots[k]];
      } else {
        missing[m] = slots[k];
        at[m++] = k;
      }
    }
    double found[kDotBatch];
    distances_to(q, missing, m, found);
    for (std::size_t k = 0; k < m; ++k) out[at[k]] = found[k];
  }
  if (scratch.trace != nullptr) {
    for (std::size_t k = 0; k < count; ++k) scratch.trace->measured.push_back({slots[k], out[k]});
  }
}

void HnswIndex::lower_in_degree(std::uint32_t slot) {
  if (slot < level0_in_degree_.size() && level0_in_degree_[slot] > 0) {
    --level0_in_degree_.at_mut(slot);
  }
}

std::uint32_t HnswIndex::draw_level() { return level_from(next_draw(rng_)); }

std::uint32_t HnswIndex::level_from(std::uint64_t draw) {
  double u = static_cast<double>(draw >> kUniformShift) * kUnitScale;
  double level = std::floor(-std::log(u) * kLevelMultiplier);
  // u = 0 gives +inf; anything at or past the cap is the cap.
  if (!(level < static_cast<double>(kLevelCap))) return kLevelCap;
  return static_cast<std::uint32_t>(level);
}

// ---- insert and remove ---------------------------------------------------

Status HnswIndex::insert(std::string_view id, std::span<const float> vector) {
  return insert_with(id, vector, nullptr);
}

Status HnswIndex::insert_with(std::string_view id, std::span<const float> vector,
                              LinkPlan* ahead) {
  if (vector.size() != dim_) {
    return Error::invalid_input("hnsw insert: embedding dimension mismatch: expected " +
                                std::to_string(dim_) + ", got " + std::to_string(vector.size()));
  }
  const std::uint32_t* found = id_to_slot_.find(id);
  if (found != nullptr && ids_[*found] != id) {
    id_to_slot_.erase(id);  // stale: the slot went to another id
    found = nullptr;
  }
  if (found != nullptr) {
    const std::uint32_t s = *found;
    set_vector(s, vector);
    if (deleted_at(s)) {
      set_deleted(s, false);
      ++live_count_;
      std::erase(free_slots_, s);
      link_node(s, level_of_slot(s), true, ahead);
    }
    return ok_status();
  }

  std::uint32_t level = draw_level();
  std::uint32_t s = place_new_node(id, vector, level);
  if (entry_point_) {
    link_node(s, level, false, ahead);
    if (level > top_level_) {
      entry_point_ = s;
      top_level_ = level;
    }
  } else {
    entry_point_ = s;
    top_level_ = level;
  }
  return ok_status();
}

// Puts a fresh node for a new id into a freed slot, or a new one at the end,
// and returns the slot. The node is not linked yet.
std::uint32_t HnswIndex::place_new_node(std::string_view id, std::span<const float> vector,
                                        std::uint32_t level) {
  std::uint32_t s;
  if (!free_slots_.empty()) {
    s = free_slots_.back();
    free_slots_.pop_back();
    const std::string& old_id = ids_[s];
    const std::uint32_t* old = id_to_slot_.find(old_id);
    if (old != nullptr && *old == s) id_to_slot_.erase(old_id);
    ids_.at_mut(s) = std::string(id);
    // The in-degree count stays: links that named the old node now lead here.
  } else {
    s = static_cast<std::uint32_t>(ids_.size());
    vectors_.push_row();
    level0_.push_row();
    long_level0_.push_row();
    upper_.push_row();
    *ids_.push_row() = std::string(id);
    level0_in_degree_.push_row();
  }
  set_vector(s, vector);
  set_deleted(s, false);
  set_level0(s, {});
  mark_written(s, WriteMarks::kUpper | WriteMarks::kRow);
  upper_.at_mut(s).assign(level, {});
  id_to_slot_.set(id, s);
  ++live_count_;
  return s;
}

bool HnswIndex::remove(std::string_view id) {
  const std::uint32_t* found = id_to_slot_.find(id);
  if (found == nullptr) return false;
  const std::uint32_t s = *found;
  if (ids_[s] != id) {
    id_to_slot_.erase(id);
    return false;
  }
  if (deleted_at(s)) return false;
  set_deleted(s, true);
  --live_count_;
  free_slots_.push_back(s);
  return true;
}

// ---- batches -----------------------------------------------------------------

namespace {

// Inserts whose searches run ahead per thread in one round. A round's later
// searches see more of its writes and are refused more often, but a refused
// search runs again with the distances it measured, so it costs far less
// than a round: each round waits for its slowest search and for helpers
// that wake late, and two searches per thread even those out. At 100,000
// nodes two per thread were fastest (against one and three), with 90-96% of
// the searches used.
constexpr std::size_t kSearchesPerThread = 2;

}  // namespace

void HnswIndex::apply_change(const Change& change, LinkPlan* ahead, Status& status) {
  if (change.remove_first) remove(change.id);
  if (!change.remove_only) status = insert_with(change.id, change.vector, ahead);
}

Status HnswIndex::apply_changes(std::span<const Change> changes, SearchWorkers* workers,
                                BatchStats* stats, const std::atomic<bool>* abandon) {
  Status status = ok_status();
  auto abandoned = [abandon] { return abandon != nullptr && abandon->load(); };
  if (workers == nullptr || workers->threads() == 0) {
    for (const Change& change : changes) {
      if (abandoned()) return status;
      apply_change(change, nullptr, status);
      if (!status.ok()) return status;
    }
    return status;
  }
  const std::size_t window = (workers->threads() + 1) * kSearchesPerThread;
  // The rounds' spare blocks go when the batch ends, however it ends.
  struct DropSpares {
    HnswIndex& index;
    ~DropSpares() { index.drop_spares(); }
  } drop_spares_at_end{*this};
  WriteMarks marks;
  marks.bits.assign(slot_count() + changes.size(), 0);
  KnownDistances known;
  // Two sets of plans: one round's are applied while the next round's are
  // searched.
  std::vector<LinkPlan> plans(2 * window);
  const std::size_t no_plan = 2 * window;
  std::vector<std::size_t> plan_of(changes.size(), no_plan);
  std::array<std::vector<SearchAhead>, 2> jobs;
  std::array<const HnswIndex*, 2> searched_on{this, this};
  HnswIndex view(dim_);
  std::array<std::function<void(std::size_t)>, 2> tasks;
  for (std::size_t set = 0; set < 2; ++set) {
    tasks[set] = [&, set](std::size_t j) {
      const HnswIndex& on = *searched_on[set];
      const SearchAhead& job = jobs[set][j];
      LinkPlan& plan = plans[set * window + j];
      auto scratch = on.scratch_pool_.acquire();
      Query q;
      on.prepare_query(job.vector, vector_norm(job.vector), *scratch, q);
      scratch->trace = &plan.reads;
      on.plan_links(q, job.level, job.exclude, plan, *scratch);
      scratch->trace = nullptr;
      on.measure_prunes_ahead(plan, job.vector, *scratch);
      on.scratch_pool_.release(std::move(scratch));
    };
  }

  std::size_t i = 0;
  while (i < changes.size() && !abandoned()) {
    if (!entry_point_) {
      apply_change(changes[i++], nullptr, status);
      if (!status.ok()) return status;
      continue;
    }
    // The first round is searched on the graph as it stands. From then on,
    // while one round's changes are applied, the next round's searches run
    // on the helpers over a view of the graph as it was before them: the
    // helpers no longer wait for the writes, and the writes no longer wait
    // for the searches. Each plan is checked against the writes of its own
    // round and of the round before, and searched again when they touched
    // anything it read, so the graph is the one the single calls build.
    auto draws = rng_;
    std::size_t set = 0;
    std::size_t end = guess_round(changes, i, window, jobs[set], plan_of, 0, draws);
    searched_on[set] = this;
    workers->run(jobs[set].size(), tasks[set]);
    if (stats != nullptr) stats->searched_ahead += jobs[set].size();
    while (i < end) {
      // No search runs between two rounds, so the batch can stop here.
      if (abandoned()) return status;
      const std::size_t next = 1 - set;
      std::size_t next_end = end;
      bool searching = false;
      if (end < changes.size()) {
        next_end = guess_round(changes, end, window, jobs[next], plan_of, next * window, draws);
        if (!jobs[next].empty()) {
          view.look_at(*this);
          freeze_searched();
          searched_on[next] = &view;
          workers->start(jobs[next].size(), tasks[next]);
          if (stats != nullptr) stats->searched_ahead += jobs[next].size();
          searching = true;
        }
      }
      marks.next_round();
      marks_ = &marks;
      known_ = &known;
      for (; i < end && status.ok(); ++i) {
        LinkPlan* ahead = plan_of[i] < no_plan ? &plans[plan_of[i]] : nullptr;
        apply_change(changes[i], ahead, status);
        if (ahead == nullptr) continue;
        if (stats != nullptr && ahead->used) ++stats->used;
        ahead->ready = false;
      }
      marks_ = nullptr;
      known_ = nullptr;
      // The helpers may still read the view: its blocks go only after them.
      if (searching) {
        workers->finish();
        thaw_searched();
      }
      if (!status.ok()) return status;
      set = next;
      end = next_end;
    }
  }
  return status;
}

void HnswIndex::look_at(const HnswIndex& other) {
  vectors_.look_at(other.vectors_);
  level0_.look_at(other.level0_);
  long_level0_.look_at(other.long_level0_);
  upper_.look_at(other.upper_);
  ids_.look_at(other.ids_);  // its size only: searches read no id
  entry_point_ = other.entry_point_;
  top_level_ = other.top_level_;
  live_count_ = other.live_count_;
}

void HnswIndex::freeze_searched() {
  vectors_.freeze();
  level0_.freeze();
  long_level0_.freeze();
  upper_.freeze();
}

void HnswIndex::thaw_searched() {
  vectors_.thaw();
  level0_.thaw();
  long_level0_.thaw();
  upper_.thaw();
}

void HnswIndex::drop_spares() {
  vectors_.drop_spares();
  level0_.drop_spares();
  long_level0_.drop_spares();
  upper_.drop_spares();
}

// Guesses what each of the changes from `from` on will do, as the single
// calls would, from the graph as it stands: which inserts link a node, at
// which level (drawn from a copy of the generator) and excluding which
// slot, until `window` searches are listed. A wrong guess only costs its
// search: the check before linking refuses it. Returns the end of the round.
std::size_t HnswIndex::guess_round(std::span<const Change> changes, std::size_t from,
                                   std::size_t window, std::vector<SearchAhead>& jobs,
                                   std::vector<std::size_t>& plan_of, std::size_t first_plan,
                                   std::array<std::uint64_t, 4>& draws) const {
  jobs.clear();
  std::size_t end = from;
  for (; end < changes.size() && jobs.size() < window; ++end) {
    const Change& c = changes[end];
    if (c.remove_only || c.vector.size() != dim_) continue;
    const std::uint32_t* found = id_to_slot_.find(c.id);
    if (found != nullptr && ids_[*found] == c.id) {
      if (!c.remove_first && !deleted_at(*found)) continue;  // a vector replaced in place
      jobs.push_back({c.vector, level_of_slot(*found), *found});
    } else {
      jobs.push_back({c.vector, level_from(next_draw(draws)), std::nullopt});
    }
    plan_of[end] = first_plan + jobs.size() - 1;
  }
  return end;
}

// ---- linking ---------------------------------------------------------------

void HnswIndex::connect_node(std::uint32_t s, std::uint32_t level, const LinkPlan* refused) {
  if (!entry_point_) return;
  auto scratch = scratch_pool_.acquire();
  // Rows do not move while linking: a written block is copied, but the
  // query is read from the widened copy.
  Query q;
  prepare_query(vector_of(s), norm_of(s), *scratch, q);
  // A refused plan was searched for this node's own vector: its distances
  // to rows nobody wrote since are the ones this search would measure.
  const bool reuse = refused != nullptr && known_ != nullptr && marks_ != nullptr;
  if (reuse) {
    KnownDistances& known = *known_;
    if (++known.current == 0) {
      std::fill(known.stamp.begin(), known.stamp.end(), 0);
      known.current = 1;
    }
    if (known.stamp.size() < slot_count()) {
      known.stamp.resize(slot_count(), 0);
      known.distance.resize(slot_count());
    }
    for (const Candidate& c : refused->reads.measured) {
      if (c.slot >= known.stamp.size() || marks_->any(c.slot, WriteMarks::kRow)) continue;
      known.stamp[c.slot] = known.current;
      known.distance[c.slot] = c.distance;
    }
    scratch->known = &known;
  }
  plan_links(q, level, s, scratch->plan, *scratch);
  scratch->known = nullptr;
  if (reuse) adopt_prunes(scratch->plan, *refused);
  apply_links(s, scratch->plan, *scratch);
  scratch_pool_.release(std::move(scratch));
}

void HnswIndex::adopt_prunes(LinkPlan& plan, const LinkPlan& from) {
  if (from.chosen.empty() || plan.chosen.empty()) return;
  const std::vector<std::uint32_t>& before = from.chosen[0];
  for (std::uint32_t n : plan.chosen[0]) {
    LinkPlan::Prune& pr = plan.prunes.emplace_back();
    const auto it = std::find(before.begin(), before.end(), n);
    if (it == before.end()) continue;
    const std::size_t k = static_cast<std::size_t>(it - before.begin());
    if (k >= from.prunes.size()) continue;
    const LinkPlan::Prune& old = from.prunes[k];
    if (old.list_end == old.list_begin) continue;
    auto take = [](auto& into, const auto& source, std::size_t begin, std::size_t end,
                   std::size_t& new_begin, std::size_t& new_end) {
      new_begin = into.size();
      into.insert(into.end(), source.begin() + static_cast<std::ptrdiff_t>(begin),
                  source.begin() + static_cast<std::ptrdiff_t>(end));
      new_end = into.size();
    };
    take(plan.prune_lists, from.prune_lists, old.list_begin, old.list_end, pr.list_begin,
         pr.list_end);
    take(plan.prune_scored, from.prune_scored, old.scored_begin, old.scored_end, pr.scored_begin,
         pr.scored_end);
    take(plan.prune_deleted, from.prune_deleted, old.deleted_begin, old.deleted_end,
         pr.deleted_begin, pr.deleted_end);
  }
}

// The searches of every level come before any write. This is the order of
// the interleaved form too: a level's writes touch lists of that level only
// (and in-degree counts, which no search reads), so the next level down
// reads what it would have read after them.
void HnswIndex::plan_links(const Query& q, std::uint32_t level,
                           std::optional<std::uint32_t> exclude, LinkPlan& plan,
                           SearchScratch& scratch) const {
  plan.level = level;
  plan.exclude = exclude;
  plan.entry = *entry_point_;
  plan.top = top_level_;
  plan.ready = true;
  plan.used = false;
  plan.prunes.clear();
  plan.prune_lists.clear();
  plan.prune_scored.clear();
  plan.prune_deleted.clear();
  ReadTrace* trace = scratch.trace;
  if (trace != nullptr) trace->clear();
  std::uint32_t cur = *entry_point_;
  for (std::uint32_t l = top_level_; l > level; --l) cur = greedy_closest(q, cur, l, trace).slot;
  plan.descended_to = cur;

  const std::uint32_t lowest_searched = std::min(top_level_, level);
  if (plan.chosen.size() < lowest_searched + 1) plan.chosen.resize(lowest_searched + 1);
  std::vector<std::uint32_t> entry_slots{cur};
  for (std::uint32_t lc = lowest_searched + 1; lc-- > 0;) {
    const std::size_t limit = lc == 0 ? kMaxLinksLevel0 : kMaxLinks;
    auto found = search_layer(q, entry_slots, kEfConstruction, lc, exclude, limit, scratch);
    std::vector<std::uint32_t>& chosen = plan.chosen[lc];
    chosen.clear();
    for (std::size_t i = 0; i < found.size() && i < limit; ++i) chosen.push_back(found[i].slot);
    if (!chosen.empty()) entry_slots = chosen;
    else entry_slots.assign(1, cur);
  }
}

void HnswIndex::apply_links(std::uint32_t s, const LinkPlan& plan, SearchScratch& scratch) {
  for (std::uint32_t lc = std::min(plan.top, plan.level) + 1; lc-- > 0;) {
    const std::size_t limit = lc == 0 ? kMaxLinksLevel0 : kMaxLinks;
    const std::vector<std::uint32_t>& chosen = plan.chosen[lc];
    if (lc == 0) {
      for (std::uint32_t t : level0(s)) lower_in_degree(t);
      for (std::uint32_t c : chosen) ++level0_in_degree_.at_mut(c);
      set_level0(s, chosen);
    } else {
      mark_written(s, WriteMarks::kUpper);
      upper_.at_mut(s)[lc - 1] = chosen;
    }
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      const std::uint32_t n = chosen[k];
      // A node without this level gets no back-link; every node has level 0.
      if (lc > 0 && level_of_slot(n) < lc) continue;
      std::size_t length;
      if (lc == 0) {
        push_level0(n, s);
        ++level0_in_degree_.at_mut(s);
        length = level0(n).size();
      } else {
        mark_written(n, WriteMarks::kUpper);
        auto& list = upper_.at_mut(n)[lc - 1];
        list.push_back(s);
        length = list.size();
      }
      if (length <= limit) continue;
      const bool measured = lc == 0 && prune_ahead_holds(plan, k, n, s);
      prune_neighbors(n, lc, limit, scratch, measured ? &plan : nullptr, k);
    }
  }
}

void HnswIndex::measure_prunes_ahead(LinkPlan& plan, std::span<const float> vector,
                                     SearchScratch& scratch) const {
  const std::uint32_t slots = static_cast<std::uint32_t>(slot_count());
  const double new_norm = vector_norm(vector);
  auto row_of = [&](std::uint32_t t) {
    return t == kNewNode ? std::pair(vector.data(), new_norm)
                         : std::pair(vectors_.row(t), norm_of(t));
  };
  for (std::uint32_t n : plan.chosen[0]) {
    LinkPlan::Prune& pr = plan.prunes.emplace_back();
    const auto list = level0(n);
    // The back-link makes the list one longer; a list still within the
    // limit is not pruned.
    if (list.size() + 1 <= kMaxLinksLevel0) continue;
    pr.list_begin = plan.prune_lists.size();
    plan.prune_lists.insert(plan.prune_lists.end(), list.begin(), list.end());
    plan.prune_lists.push_back(kNewNode);
    pr.list_end = plan.prune_lists.size();
    pr.deleted_begin = plan.prune_deleted.size();
    pr.scored_begin = plan.prune_scored.size();
    Query q;
    prepare_query(vector_of(n), norm_of(n), scratch.prune_query, q);
    BatchedDistances batch(
        [&](const std::uint32_t* ts, std::size_t count, double* out) {
          distances_of_rows(q, count, [&](std::size_t k) { return row_of(ts[k]); }, out);
        },
        [&](std::uint32_t t, double d) { plan.prune_scored.push_back({t, d}); });
    const std::size_t count = list.size();
    for (std::size_t i = 0; i < std::min(count, kPruneAhead); ++i) prefetch_row(list[i], slots);
    for (std::size_t i = 0; i < count; ++i) {
      if (i + kPruneAhead < count) prefetch_row(list[i + kPruneAhead], slots);
      const std::uint32_t t = list[i];
      if (t >= slots) continue;
      if (deleted_at(t)) {
        plan.prune_deleted.push_back(t);
      } else {
        batch.add(t);
      }
    }
    batch.add(kNewNode);
    batch.flush();
    pr.deleted_end = plan.prune_deleted.size();
    pr.scored_end = plan.prune_scored.size();
    // Sorted here too: the order depends on the distances alone, but for
    // a tie with the new node, whose slot is not known yet (see
    // `prune_neighbors`).
    scratch.prune_scored.assign(
        plan.prune_scored.begin() + static_cast<std::ptrdiff_t>(pr.scored_begin),
        plan.prune_scored.end());
    sort_nearest_first(scratch.prune_scored, scratch.sort_buffer);
    std::copy(scratch.prune_scored.begin(), scratch.prune_scored.end(),
              plan.prune_scored.begin() + static_cast<std::ptrdiff_t>(pr.scored_begin));
  }
}

bool HnswIndex::prune_ahead_holds(const LinkPlan& plan, std::size_t chosen_index, std::uint32_t n,
                                  std::uint32_t slot) const {
  if (marks_ == nullptr || chosen_index >= plan.prunes.size()) return false;
  const LinkPlan::Prune& pr = plan.prunes[chosen_index];
  if (pr.list_end == pr.list_begin) return false;
  const auto list = level0(n);
  const std::size_t length = pr.list_end - pr.list_begin;
  if (list.size() != length || list[length - 1] != slot || marks_->any(n, WriteMarks::kRow)) {
    return false;
  }
  const std::uint32_t* measured = plan.prune_lists.data() + pr.list_begin;
  for (std::size_t i = 0; i + 1 < length; ++i) {
    if (list[i] != measured[i] || marks_->any(list[i], WriteMarks::kRow)) return false;
  }
  return true;
}

bool HnswIndex::plan_still_holds(const LinkPlan& plan, std::uint32_t level,
                                 std::optional<std::uint32_t> exclude) const {
  if (!plan.ready || plan.level != level || plan.exclude != exclude) return false;
  if (!entry_point_ || plan.entry != *entry_point_ || plan.top != top_level_) return false;
  if (marks_ == nullptr) return false;
  for (std::uint32_t t : plan.reads.rows) {
    if (marks_->any(t, WriteMarks::kRow)) return false;
  }
  for (std::uint32_t t : plan.reads.level0_lists) {
    if (marks_->any(t, WriteMarks::kLevel0)) return false;
  }
  for (std::uint32_t t : plan.reads.upper_lists) {
    if (marks_->any(t, WriteMarks::kUpper)) return false;
  }
  return true;
}

void HnswIndex::link_node(std::uint32_t s, std::uint32_t level, bool reinserted,
                          LinkPlan* ahead) {
  if (!entry_point_) return;
  // A search run ahead for a new node did not know its slot: it excluded
  // nothing. If it read the slot at all, the slot's row is marked written
  // (placing the node wrote it) and the plan fails the check.
  const std::optional<std::uint32_t> exclude =
      reinserted ? std::optional<std::uint32_t>(s) : std::nullopt;
  if (ahead != nullptr && plan_still_holds(*ahead, level, exclude)) {
    ahead->used = true;
    auto scratch = scratch_pool_.acquire();
    apply_links(s, *ahead, *scratch);
    scratch_pool_.release(std::move(scratch));
    return;
  }
  connect_node(s, level, ahead != nullptr && ahead->ready ? ahead : nullptr);
}

void HnswIndex::prefetch_row(std::uint32_t slot, std::uint32_t slots) const {
  if (slot >= slots) return;
  const char* p = reinterpret_cast<const char*>(vectors_.row(slot));
  const std::size_t row_bytes = (flag_offset_ + 1) * sizeof(float);
  if (row_bytes <= kPrefetchLines * kLine) {
    prefetch_bytes<kToFirstLevel>(p, row_bytes);
    return;
  }
  // A long row: its first lines, which the kernel reads first (the hardware
  // follows with the rest), and the line of its deleted flag, read first.
  for (std::size_t k = 0; k < kPrefetchLines; ++k) __builtin_prefetch(p + k * kLine);
  __builtin_prefetch(p + row_bytes - 1);
}

void HnswIndex::prune_neighbors(std::uint32_t n, std::uint32_t lc, std::size_t limit,
                                SearchScratch& scratch, const LinkPlan* ahead,
                                std::size_t chosen_index) {
  std::vector<Candidate>& scored = scratch.prune_scored;
  std::vector<std::uint32_t>& list = scratch.prune_list;
  if (ahead != nullptr) {
    const LinkPlan::Prune& pr = ahead->prunes[chosen_index];
    for (std::size_t i = pr.deleted_begin; i < pr.deleted_end; ++i) {
      lower_in_degree(ahead->prune_deleted[i]);
    }
    scored.assign(ahead->prune_scored.begin() + static_cast<std::ptrdiff_t>(pr.scored_begin),
                  ahead->prune_scored.begin() + static_cast<std::ptrdiff_t>(pr.scored_end));
    // The new node was measured before it had a slot: the back-link just
    // pushed names it.
    // It was sorted as if it had the highest slot: among links at its very
    // distance, its place comes from its slot.
    const std::uint32_t placed = level0(n).back();
    bool tied = false;
    for (std::size_t i = 0; i < scored.size(); ++i) {
      if (scored[i].slot != kNewNode) continue;
      scored[i].slot = placed;
      const std::int64_t key = distance_key(scored[i].distance);
      tied = (i > 0 && distance_key(scored[i - 1].distance) == key) ||
             (i + 1 < scored.size() && distance_key(scored[i + 1].distance) == key);
    }
    keep_nearest_links(n, lc, limit, scratch, /*sorted=*/!tied);
    return;
  }
  const std::uint32_t slots = static_cast<std::uint32_t>(slot_count());
  // Pruning runs for most links an insert adds, so it works in the
  // linking search's scratch rather than asking the allocator each time.
  {
    auto current = links(n, lc);
    list.assign(current.begin(), current.end());
  }
  if (lc == 0) {
    for (std::uint32_t t : list) {
      if (t < slots && deleted_at(t)) lower_in_degree(t);
    }
  }
  scored.clear();
  Query q;
  prepare_query(vector_of(n), norm_of(n), scratch.prune_query, q);
  BatchedDistances batch(
      [&](const std::uint32_t* s, std::size_t count, double* out) {
        distances_to(q, s, count, out);
      },
      [&](std::uint32_t t, double d) { scored.push_back({t, d}); });
  // The list's vectors lie anywhere in the index: ask for them a few links
  // ahead, so that the measuring does not wait on one memory round trip
  // after another.
  const std::size_t count = list.size();
  for (std::size_t i = 0; i < std::min(count, kPruneAhead); ++i) prefetch_row(list[i], slots);
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kPruneAhead < count) prefetch_row(list[i + kPruneAhead], slots);
    const std::uint32_t t = list[i];
    if (t < slots && !deleted_at(t)) batch.add(t);
  }
  batch.flush();
  keep_nearest_links(n, lc, limit, scratch, /*sorted=*/false);
}

// Sorts the scored links of a list being pruned and keeps the nearest, and
// at level 0 also any link that is the last one into its target.
void HnswIndex::keep_nearest_links(std::uint32_t n, std::uint32_t lc, std::size_t limit,
                                   SearchScratch& scratch, bool sorted) {
  std::vector<Candidate>& scored = scratch.prune_scored;
  std::vector<std::uint32_t>& list = scratch.prune_list;
  if (!sorted) sort_nearest_first(scored, scratch.sort_buffer);

  list.clear();
  for (std::size_t i = 0; i < scored.size(); ++i) {
    std::uint32_t t = scored[i].slot;
    if (i < limit) {
      list.push_back(t);
    } else if (lc == 0 && level0_in_degree_[t] <= 1) {
      list.push_back(t);  // never take a node's last incoming level-0 link
    } else if (lc == 0) {
      --level0_in_degree_.at_mut(t);
    }
  }
  if (lc == 0) {
    set_level0(n, list);
  } else {
    mark_written(n, WriteMarks::kUpper);
    upper_.at_mut(n)[lc - 1].assign(list.begin(), list.end());
  }
}

// ---- searching -------------------------------------------------------------

HnswIndex::Candidate HnswIndex::greedy_closest(const Query& q, std::uint32_t start,
                                               std::uint32_t level, ReadTrace* trace) const {
  Candidate best{start, distance_to(q, start)};
  if (trace != nullptr) trace->rows.push_back(start);
  const std::uint32_t slots = static_cast<std::uint32_t>(slot_count());
  auto measure = [&](const std::uint32_t* s, std::size_t count, double* out) {
    distances_to(q, s, count, out);
  };
  for (;;) {
    auto list = links(best.slot, level);
    if (list.empty()) return best;
    std::uint32_t scanned = best.slot;
    if (trace != nullptr) {
      trace->upper_lists.push_back(scanned);
      trace->rows.insert(trace->rows.end(), list.begin(), list.end());
    }
    BatchedDistances batch(measure, [&](std::uint32_t t, double d) {
      if (nearer(Candidate{t, d}, best)) best = {t, d};
    });
    for (std::uint32_t t : list) {
      if (t < slots && !deleted_at(t)) batch.add(t);
    }
    batch.flush();
    if (best.slot == scanned) return best;
  }
}

void HnswIndex::list_ahead(std::uint32_t node, std::uint32_t slots, std::size_t row_bytes,
                           SearchScratch& scratch) const {
  auto& ahead = scratch.ahead;
  ahead.clear();
  for (std::uint32_t t : level0(node)) {
    if (t >= slots || scratch.visited(t)) continue;
    ahead.push_back(t);
    if (ahead.size() > kSpeculativeVectors) continue;
    prefetch_bytes<kToSecondLevel>(reinterpret_cast<const char*>(vectors_.row(t)), row_bytes);
  }
}

std::vector<HnswIndex::Candidate> HnswIndex::search_layer(
    const Query& q, std::span<const std::uint32_t> entry_slots, std::size_t ef,
    std::uint32_t level, std::optional<std::uint32_t> exclude, std::size_t keep,
    SearchScratch& scratch) const {
  // candidates: nearest on top; results: farthest on top. Both hold packed
  // ranks, which order as `nearer` does, and give the distances back bit
  // for bit.
  auto nearer_on_top = [](const Ranked& a, const Ranked& b) { return b < a; };
  auto farther_on_top = [](const Ranked& a, const Ranked& b) { return a < b; };
  const std::uint32_t slots = static_cast<std::uint32_t>(slot_count());
  scratch.begin(slots);
  auto& candidates = scratch.candidates;
  auto& results = scratch.results;
  const std::uint32_t excluded = exclude.value_or(slots);
  auto returnable = [&](std::uint32_t slot) { return slot != excluded && !deleted_at(slot); };

  for (std::uint32_t e : entry_slots) {
    if (e >= slots || !scratch.visit(e)) continue;
    double d;
    search_distances(q, &e, 1, &d, scratch);
    const Ranked c = Ranked::of(distance_key(d), e);
    candidates.push_back(c);
    std::push_heap(candidates.begin(), candidates.end(), nearer_on_top);
    if (returnable(e)) {
      results.push_back(c);
      std::push_heap(results.begin(), results.end(), farther_on_top);
    }
  }
  const std::size_t row_bytes = (flag_offset_ + 1) * sizeof(float);
  const KernelPrefetch kernel_prefetch(dim_, row_bytes);
  auto prefetch_vector = [&](std::uint32_t slot) { kernel_prefetch(vectors_.row(slot)); };
  auto prefetch_links = [&](std::uint32_t slot) {
    const char* p = reinterpret_cast<const char*>(level0_.row(slot));
    for (std::size_t k = 0; k < kLinkRowLines; ++k) __builtin_prefetch(p + k * kLine);
  };
  auto weigh = [&](std::uint32_t t, double d) {
    const Ranked r = Ranked::of(distance_key(d), t);
    if (results.size() >= ef && !(r < results.front())) return;
    candidates.push_back(r);
    std::push_heap(candidates.begin(), candidates.end(), nearer_on_top);
    // A candidate is likely to be expanded a few steps later: start its
    // link row on its way now, so that expanding it finds the row in cache
    // instead of waiting a full memory round trip per step.
    if (level == 0) prefetch_links(t);
    if (!returnable(t)) return;
    results.push_back(r);
    std::push_heap(results.begin(), results.end(), farther_on_top);
    if (results.size() > ef) {
      std::pop_heap(results.begin(), results.end(), farther_on_top);
      results.pop_back();
    }
  };
  auto& todo = scratch.todo;

  constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();
  // The node whose unvisited neighbours `ahead` lists, as of the last step.
  std::uint32_t ahead_of = kNoSlot;
  auto& ahead = scratch.ahead;
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), nearer_on_top);
    const std::uint32_t c = candidates.back().slot();
    const bool beyond = results.size() >= ef && results.front() < candidates.back();
    candidates.pop_back();
    if (beyond) break;
    // The nearest candidate left is most likely the next one expanded: start
    // its link list on its way while this one is worked through.
    if (level == 0 && !candidates.empty()) prefetch_links(candidates.front().slot());
    std::span<const std::uint32_t> neighbours;
    if (level == 0) {
      neighbours = level0(c);
      if (scratch.trace != nullptr) scratch.trace->level0_lists.push_back(c);
    } else {
      if (level_of_slot(c) < level) continue;
      neighbours = upper_[c][level - 1];
      if (scratch.trace != nullptr) scratch.trace->upper_lists.push_back(c);
    }
    // Every unvisited neighbour is marked first and measured after, in
    // batches, then weighed one by one in list order: the marks and the
    // distances do not depend on the weighing, so the outcome is the one of
    // measuring and weighing each in turn. The next batch's vectors are on
    // their way while one batch is measured.
    // When the last step already listed this node's unvisited neighbours,
    // and nothing was marked since, marking them is all that is left.
    const std::size_t pending =
        scratch.mark_new(level == 0 && c == ahead_of ? std::span<const std::uint32_t>(ahead)
                                                     : neighbours,
                         slots);
    ahead_of = kNoSlot;
    for (std::size_t k = 0; k < std::min(pending, kDotBatch); ++k) prefetch_vector(todo[k]);
    // Whatever this step finds, the nearest candidate left is nearly always
    // the next one expanded (on clustered data, 196 steps of 201): its row
    // was asked for when it was pushed, so its unvisited neighbours'
    // vectors can be on their way a whole step early. They are asked into
    // the second-level cache, whole: asking the first level for that many
    // lines at once fills its miss queue and delays this step's own loads.
    // Only a guess: nothing is marked, and a wrong guess costs bandwidth.
    // The list of those neighbours is kept: if the guess holds, the next
    // step marks them without reading the node's links again.
    if (level == 0 && !candidates.empty()) {
      ahead_of = candidates.front().slot();
      list_ahead(ahead_of, slots, row_bytes, scratch);
    }
    measure_listed<kDotBatch, double>(
        todo.data(), pending, prefetch_vector,
        [&](const std::uint32_t* s, std::size_t count, double* d) {
          search_distances(q, s, count, d, scratch);
        },
        weigh);
  }

  // Every node this search measured was marked visited first.
  if (scratch.trace != nullptr) {
    auto& rows = scratch.trace->rows;
    rows.insert(rows.end(), scratch.marked.begin(),
                scratch.marked.begin() + static_cast<std::ptrdiff_t>(scratch.marked_count));
  }
  return nearest_first(results, keep, scratch.sort_buffer);
}

std::vector<HnswIndex::Candidate> HnswIndex::search_level0(const Query& q, std::uint32_t entry,
                                                           std::size_t ef, std::size_t keep,
                                                           SearchScratch& scratch) const {
  // candidates: nearest on top; results: farthest on top.
  auto nearer_on_top = [](const Ranked& a, const Ranked& b) { return b < a; };
  auto farther_on_top = [](const Ranked& a, const Ranked& b) { return a < b; };
  const std::uint32_t slots = static_cast<std::uint32_t>(slot_count());
  scratch.begin(slots);
  auto& candidates = scratch.candidates;
  auto& results = scratch.results;
  scratch.visit(entry);
  const Ranked first = Ranked::of(distance_key(distance_to(q, entry)), entry);
  candidates.push_back(first);
  if (!deleted_at(entry)) results.push_back(first);

  const std::size_t row_bytes = (flag_offset_ + 1) * sizeof(float);
  const KernelPrefetch kernel_prefetch(dim_, row_bytes);
  auto prefetch_vector = [&](std::uint32_t slot) { kernel_prefetch(vectors_.row(slot)); };
  // The whole link row: lists here hold about 70 links, past the first
  // four lines of the row.
  auto prefetch_links = [&](std::uint32_t slot) {
    prefetch_bytes<kToFirstLevel>(reinterpret_cast<const char*>(level0_.row(slot)),
                                  (kLevel0Inline + 1) * sizeof(std::uint32_t));
  };
  auto weigh = [&](std::uint32_t t, std::int64_t key) {
    const Ranked r = Ranked::of(key, t);
    if (results.size() >= ef && !(r < results.front())) return;
    candidates.push_back(r);
    std::push_heap(candidates.begin(), candidates.end(), nearer_on_top);
    // A candidate is likely to be expanded a few steps later: start its
    // link row on its way now, so that expanding it finds the row in cache
    // instead of waiting a full memory round trip per step.
    prefetch_links(t);
    if (deleted_at(t)) return;
    results.push_back(r);
    std::push_heap(results.begin(), results.end(), farther_on_top);
    if (results.size() > ef) {
      std::pop_heap(results.begin(), results.end(), farther_on_top);
      results.pop_back();
    }
  };
  // Up to kDotWideBatch distances in one pass of the kernel; the sums are
  // the single-row kernel's, bit for bit, whatever shares the pass.
  auto measure = [&](const std::uint32_t* s, std::size_t count, std::int64_t* keys) {
    if (count == 1) {
      keys[0] = distance_key(distance_to(q, s[0]));
      return;
    }
    const float* stored[kDotWideBatch];
    for (std::size_t k = 0; k < count; ++k) stored[k] = vectors_.row(s[k]);
    double dots[kDotWideBatch];
    dot_f64_rows_widened(q.widened, stored, count, q.width, dots);
    for (std::size_t k = 0; k < count; ++k) {
      keys[k] = distance_key(cosine_distance_from_dot(dots[k], q.norm, norm_of(s[k])));
    }
  };
  const std::vector<std::uint32_t>& todo = scratch.todo;
  // The node whose unvisited neighbours `scratch.ahead` lists, as of the
  // last step; none at first.
  std::uint32_t ahead_of = slots;
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), nearer_on_top);
    const Ranked c = candidates.back();
    candidates.pop_back();
    if (results.size() >= ef && results.front() < c) break;
    // The nearest candidate left is most likely the next one expanded: start
    // its link list on its way while this one is worked through.
    // A list too long for its row (a hub's, and searches pass through hubs
    // often) sits behind two more loads, its header and its links: the
    // header was asked for a step earlier (below), so the links can be.
    if (!candidates.empty()) {
      const std::uint32_t next = candidates.front().slot();
      prefetch_links(next);
      if (level0_.row(next)[0] > kLevel0Inline) {
        const std::vector<std::uint32_t>& list = long_level0_[next];
        prefetch_bytes<kToFirstLevel>(reinterpret_cast<const char*>(list.data()),
                                      list.size() * sizeof(std::uint32_t));
      }
    }
    // And the two next behind it, which are expanded soon after, or right
    // after it when this step finds nothing nearer; for a long list, its
    // header.
    for (std::size_t j = 1; j < std::min<std::size_t>(candidates.size(), kLinksAhead); ++j) {
      const std::uint32_t later = candidates[j].slot();
      prefetch_links(later);
      if (level0_.row(later)[0] > kLevel0Inline) __builtin_prefetch(&long_level0_[later]);
    }
    // Every unvisited neighbour is marked first and measured after, in
    // batches, then weighed one by one in list order: the marks and the
    // distances do not depend on the weighing, so the outcome is the one of
    // measuring and weighing each in turn. The next batch's vectors are on
    // their way while one batch is measured.
    // When the last step already listed this node's unvisited neighbours,
    // and nothing was marked since, marking them is all that is left.
    const std::size_t pending = scratch.mark_new(
        c.slot() == ahead_of ? std::span<const std::uint32_t>(scratch.ahead) : level0(c.slot()), slots);
    ahead_of = slots;
    for (std::size_t k = 0; k < std::min(pending, kDotWideBatch); ++k) prefetch_vector(todo[k]);
    // Whatever this step finds, the nearest candidate left is nearly always
    // the next one expanded (on clustered data, 196 steps of 201): its row
    // was asked for when it was pushed, so its unvisited neighbours'
    // vectors can be on their way a whole step early. They are asked into
    // the second-level cache, whole: asking the first level for that many
    // lines at once fills its miss queue and delays this step's own loads.
    // Only a guess: nothing is marked, and a wrong guess costs bandwidth.
    // The list of those neighbours is kept: if the guess holds, the next
    // step marks them without reading the node's links again.
    if (!candidates.empty()) {
      ahead_of = candidates.front().slot();
      list_ahead(ahead_of, slots, row_bytes, scratch);
    }
    measure_listed<kDotWideBatch, std::int64_t>(todo.data(), pending, prefetch_vector, measure,
                                                weigh);
  }

  return nearest_first(results, keep, scratch.sort_buffer);
}

std::vector<HnswIndex::Candidate> HnswIndex::nearest_first(std::vector<Ranked>& ranks,
                                                           std::size_t keep,
                                                           std::vector<Candidate>& sort_buffer) {
  // Only the `keep` nearest are asked for: they are found first (the packed
  // ranks order as `nearer` does, so they are the ones a sort of all would
  // put first), and only they are sorted.
  if (keep < ranks.size()) {
    std::nth_element(ranks.begin(), ranks.begin() + static_cast<std::ptrdiff_t>(keep),
                     ranks.end());
    ranks.resize(keep);
  }
  std::vector<Candidate> out(ranks.size());
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    out[i] = {ranks[i].slot(), distance_of_key(ranks[i].key())};
  }
  sort_nearest_first(out, sort_buffer);
  return out;
}

std::vector<Hit> HnswIndex::search(std::span<const float> query, std::size_t k) const {
  const std::vector<HitView> views = search_views(query, k);
  std::vector<Hit> out;
  out.reserve(views.size());
  for (const HitView& h : views) out.push_back({std::string(h.id), h.distance});
  return out;
}

std::vector<HitView> HnswIndex::search_views(std::span<const float> query, std::size_t k) const {
  if (live_count_ == 0 || !entry_point_ || k == 0) return {};
  auto scratch = scratch_pool_.acquire();
  Query q;
  prepare_query(query, vector_norm(query), *scratch, q);
  std::uint32_t cur = *entry_point_;
  for (std::uint32_t l = top_level_; l >= 1; --l) cur = greedy_closest(q, cur, l).slot;

  std::size_t ef = std::max(kEfSearch, k > std::numeric_limits<std::size_t>::max() / 2
                                           ? std::numeric_limits<std::size_t>::max()
                                           : 2 * k);
  auto found = search_level0(q, cur, ef, k, *scratch);
  scratch_pool_.release(std::move(scratch));

  // The ids lie scattered through memory, their characters behind one more
  // load each, and the caller reads every one of them: all the strings are
  // asked for before the first is read, and all the characters as the
  // views are made, so that the misses overlap instead of coming in turn.
  const std::size_t wanted = std::min(k, found.size());
  for (std::size_t i = 0; i < wanted; ++i) __builtin_prefetch(&ids_[found[i].slot]);
  std::vector<HitView> out;
  out.reserve(wanted);
  for (const Candidate& c : found) {
    if (out.size() >= k) break;
    if (deleted_at(c.slot)) continue;
    const std::string& id = ids_[c.slot];
    __builtin_prefetch(id.data());
    out.push_back({id, c.distance});
  }
  return out;
}

}  // namespace korvane
