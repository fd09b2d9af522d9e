#include "vector/hnsw.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "vector/kernels.h"

namespace korvane {
namespace {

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

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t slot) {
  return std::find(list.begin(), list.end(), slot) != list.end();
}

}  // namespace

// ---- scratch space -------------------------------------------------------

void HnswIndex::SearchScratch::begin(std::size_t slots) {
  if (visited_epoch.size() < slots) visited_epoch.resize(slots, 0);
  if (++epoch == 0) {
    // The tag wrapped: old marks could now look current, so clear them once.
    std::fill(visited_epoch.begin(), visited_epoch.end(), 0);
    epoch = 1;
  }
  candidates.clear();
  results.clear();
}

bool HnswIndex::SearchScratch::visit(std::uint32_t slot) {
  if (visited_epoch[slot] == epoch) return false;
  visited_epoch[slot] = epoch;
  return true;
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

HnswIndex::HnswIndex(std::size_t dim) : dim_(dim), rng_(seed_generator(kGeneratorSeed)) {}

std::optional<std::uint32_t> HnswIndex::slot_of(std::string_view id) const {
  auto it = id_to_slot_.find(id);
  if (it == id_to_slot_.end()) return std::nullopt;
  return it->second;
}

std::uint32_t HnswIndex::level_of_slot(std::uint32_t slot) const {
  return static_cast<std::uint32_t>(links_[slot].size() - 1);
}

std::span<const std::uint32_t> HnswIndex::links(std::uint32_t slot, std::uint32_t level) const {
  if (slot >= links_.size() || level >= links_[slot].size()) return {};
  return links_[slot][level];
}

std::span<const float> HnswIndex::vector_of(std::uint32_t slot) const {
  return {vectors_.data() + static_cast<std::size_t>(slot) * dim_, dim_};
}

std::span<const float> HnswIndex::vector_of_id(std::string_view id) const {
  auto it = id_to_slot_.find(id);
  if (it == id_to_slot_.end()) return {};
  const std::uint32_t slot = it->second;
  // A stale mapping (the slot went to another id) or a removed node holds
  // no vector for this id.
  if (ids_[slot] != id || deleted_[slot] != 0) return {};
  return vector_of(slot);
}

double HnswIndex::distance_to(std::span<const float> q, double q_norm, std::uint32_t slot) const {
  return cosine_distance(q, q_norm, vector_of(slot), norms_[slot]);
}

void HnswIndex::distances_to(std::span<const float> q, double q_norm, const std::uint32_t* slots,
                             std::size_t count, double* out) const {
  if (count <= 1) {
    if (count == 1) out[0] = distance_to(q, q_norm, slots[0]);
    return;
  }
  // A short batch repeats its last vector: two or three sums still cost
  // less in one pass than one after another.
  const float* stored[kDotBatch];
  for (std::size_t k = 0; k < kDotBatch; ++k) {
    stored[k] = vector_of(slots[std::min(k, count - 1)]).data();
  }
  double dots[kDotBatch];
  dot_f64_many(q.data(), stored, std::min(q.size(), dim_), dots);
  for (std::size_t k = 0; k < count; ++k) {
    out[k] = cosine_distance_from_dot(dots[k], q_norm, norms_[slots[k]]);
  }
}

void HnswIndex::lower_in_degree(std::uint32_t slot) {
  if (slot < level0_in_degree_.size() && level0_in_degree_[slot] > 0) --level0_in_degree_[slot];
}

std::uint32_t HnswIndex::draw_level() {
  double u = static_cast<double>(next_draw(rng_) >> kUniformShift) * kUnitScale;
  double level = std::floor(-std::log(u) * kLevelMultiplier);
  // u = 0 gives +inf; anything at or past the cap is the cap.
  if (!(level < static_cast<double>(kLevelCap))) return kLevelCap;
  return static_cast<std::uint32_t>(level);
}

// ---- insert and remove ---------------------------------------------------

Status HnswIndex::insert(std::string_view id, std::span<const float> vector) {
  if (vector.size() != dim_) {
    return Error::invalid_input("hnsw insert: embedding dimension mismatch: expected " +
                                std::to_string(dim_) + ", got " + std::to_string(vector.size()));
  }
  auto it = id_to_slot_.find(id);
  if (it != id_to_slot_.end() && ids_[it->second] != id) {
    id_to_slot_.erase(it);  // stale: the slot went to another id
    it = id_to_slot_.end();
  }
  if (it != id_to_slot_.end()) {
    std::uint32_t s = it->second;
    std::copy(vector.begin(), vector.end(), vectors_.begin() + static_cast<std::ptrdiff_t>(s * dim_));
    norms_[s] = vector_norm(vector);
    if (deleted_[s]) {
      deleted_[s] = 0;
      ++live_count_;
      std::erase(free_slots_, s);
      connect_node(s, level_of_slot(s));
    }
    return ok_status();
  }

  std::uint32_t level = draw_level();
  std::uint32_t s = place_new_node(id, vector, level);
  if (entry_point_) {
    connect_node(s, level);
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
    std::copy(vector.begin(), vector.end(), vectors_.begin() + static_cast<std::ptrdiff_t>(s * dim_));
    auto old = id_to_slot_.find(std::string_view(ids_[s]));
    if (old != id_to_slot_.end() && old->second == s) id_to_slot_.erase(old);
    ids_[s] = std::string(id);
    // The in-degree count stays: links that named the old node now lead here.
  } else {
    s = static_cast<std::uint32_t>(ids_.size());
    vectors_.insert(vectors_.end(), vector.begin(), vector.end());
    norms_.push_back(0.0);
    deleted_.push_back(0);
    links_.emplace_back();
    ids_.emplace_back(id);
    level0_in_degree_.push_back(0);
  }
  norms_[s] = vector_norm(vector);
  deleted_[s] = 0;
  links_[s].assign(level + 1, {});
  id_to_slot_.emplace(std::string(id), s);
  ++live_count_;
  return s;
}

bool HnswIndex::remove(std::string_view id) {
  auto it = id_to_slot_.find(id);
  if (it == id_to_slot_.end()) return false;
  std::uint32_t s = it->second;
  if (ids_[s] != id) {
    id_to_slot_.erase(it);
    return false;
  }
  if (deleted_[s]) return false;
  deleted_[s] = 1;
  --live_count_;
  free_slots_.push_back(s);
  return true;
}

// ---- linking ---------------------------------------------------------------

void HnswIndex::connect_node(std::uint32_t s, std::uint32_t level) {
  if (!entry_point_) return;
  std::span<const float> q = vector_of(s);  // vectors_ does not move while linking
  double q_norm = norms_[s];
  std::uint32_t cur = *entry_point_;
  for (std::uint32_t l = top_level_; l > level; --l) cur = greedy_closest(q, q_norm, cur, l).slot;

  auto scratch = scratch_pool_.acquire();
  std::vector<std::uint32_t> entry_slots{cur};
  for (std::uint32_t lc = std::min(top_level_, level) + 1; lc-- > 0;) {
    std::size_t limit = lc == 0 ? kMaxLinksLevel0 : kMaxLinks;
    auto found = search_layer(q, q_norm, entry_slots, kEfConstruction, lc, s, *scratch);
    std::vector<std::uint32_t> chosen;
    chosen.reserve(std::min(limit, found.size()));
    for (std::size_t i = 0; i < found.size() && i < limit; ++i) chosen.push_back(found[i].slot);

    if (lc == 0) {
      for (std::uint32_t t : links_[s][0]) lower_in_degree(t);
      for (std::uint32_t c : chosen) ++level0_in_degree_[c];
    }
    links_[s][lc] = chosen;
    for (std::uint32_t n : chosen) {
      if (links_[n].size() <= lc) continue;  // a node without this level gets no back-link
      links_[n][lc].push_back(s);
      if (lc == 0) ++level0_in_degree_[s];
      if (links_[n][lc].size() > limit) prune_neighbors(n, lc, limit);
    }
    entry_slots = chosen.empty() ? std::vector<std::uint32_t>{cur} : std::move(chosen);
  }
  scratch_pool_.release(std::move(scratch));
}

void HnswIndex::prune_neighbors(std::uint32_t n, std::uint32_t lc, std::size_t limit) {
  auto& list = links_[n][lc];
  const std::uint32_t slots = static_cast<std::uint32_t>(ids_.size());
  if (lc == 0) {
    for (std::uint32_t t : list) {
      if (t < slots && deleted_[t]) lower_in_degree(t);
    }
  }
  std::vector<Candidate> scored;
  scored.reserve(list.size());
  std::span<const float> v = vector_of(n);
  BatchedDistances batch(
      [&](const std::uint32_t* s, std::size_t count, double* out) {
        distances_to(v, norms_[n], s, count, out);
      },
      [&](std::uint32_t t, double d) { scored.push_back({t, d}); });
  for (std::uint32_t t : list) {
    if (t < slots && !deleted_[t]) batch.add(t);
  }
  batch.flush();
  std::stable_sort(scored.begin(), scored.end(), [](const Candidate& a, const Candidate& b) {
    return distance_less(a.distance, b.distance);
  });

  list.clear();
  for (std::size_t i = 0; i < scored.size(); ++i) {
    std::uint32_t t = scored[i].slot;
    if (i < limit) {
      list.push_back(t);
    } else if (lc == 0 && level0_in_degree_[t] <= 1) {
      list.push_back(t);  // never take a node's last incoming level-0 link
    } else if (lc == 0) {
      --level0_in_degree_[t];
    }
  }
}

// ---- searching -------------------------------------------------------------

HnswIndex::Candidate HnswIndex::greedy_closest(std::span<const float> q, double q_norm,
                                               std::uint32_t start, std::uint32_t level) const {
  Candidate best{start, distance_to(q, q_norm, start)};
  const std::uint32_t slots = static_cast<std::uint32_t>(ids_.size());
  auto measure = [&](const std::uint32_t* s, std::size_t count, double* out) {
    distances_to(q, q_norm, s, count, out);
  };
  for (;;) {
    const auto& levels = links_[best.slot];
    if (levels.size() <= level || levels[level].empty()) return best;
    std::uint32_t scanned = best.slot;
    BatchedDistances batch(measure, [&](std::uint32_t t, double d) {
      if (distance_less(d, best.distance)) best = {t, d};
    });
    for (std::uint32_t t : links_[scanned][level]) {
      if (t < slots && !deleted_[t]) batch.add(t);
    }
    batch.flush();
    if (best.slot == scanned) return best;
  }
}

std::vector<HnswIndex::Candidate> HnswIndex::search_layer(
    std::span<const float> q, double q_norm, std::span<const std::uint32_t> entry_slots,
    std::size_t ef, std::uint32_t level, std::optional<std::uint32_t> exclude,
    SearchScratch& scratch) const {
  // candidates: nearest on top; results: farthest on top.
  auto nearer_on_top = [](const Candidate& a, const Candidate& b) {
    return distance_less(b.distance, a.distance);
  };
  auto farther_on_top = [](const Candidate& a, const Candidate& b) {
    return distance_less(a.distance, b.distance);
  };
  const std::uint32_t slots = static_cast<std::uint32_t>(ids_.size());
  scratch.begin(slots);
  auto& candidates = scratch.candidates;
  auto& results = scratch.results;
  auto returnable = [&](std::uint32_t slot) { return slot != exclude && !deleted_[slot]; };
  auto measure = [&](const std::uint32_t* s, std::size_t count, double* out) {
    distances_to(q, q_norm, s, count, out);
  };

  for (std::uint32_t e : entry_slots) {
    if (e >= slots || !scratch.visit(e)) continue;
    Candidate c{e, distance_to(q, q_norm, e)};
    candidates.push_back(c);
    std::push_heap(candidates.begin(), candidates.end(), nearer_on_top);
    if (returnable(e)) {
      results.push_back(c);
      std::push_heap(results.begin(), results.end(), farther_on_top);
    }
  }
  auto worst = [&] {
    return results.empty() ? std::numeric_limits<double>::max() : results.front().distance;
  };

  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), nearer_on_top);
    Candidate c = candidates.back();
    candidates.pop_back();
    if (distance_less(worst(), c.distance) && results.size() >= ef) break;
    if (links_[c.slot].size() <= level) continue;
    // Neighbours are measured in batches, then weighed one by one in list
    // order: the visited marks and the distances do not depend on the
    // weighing, so the outcome is the one of measuring each in turn.
    auto weigh = [&](std::uint32_t t, double d) {
      if (!(distance_less(d, worst()) || results.size() < ef)) return;
      candidates.push_back({t, d});
      std::push_heap(candidates.begin(), candidates.end(), nearer_on_top);
      if (!returnable(t)) return;
      results.push_back({t, d});
      std::push_heap(results.begin(), results.end(), farther_on_top);
      if (results.size() > ef) {
        std::pop_heap(results.begin(), results.end(), farther_on_top);
        results.pop_back();
      }
    };
    BatchedDistances batch(measure, weigh);
    const auto& neighbours = links_[c.slot][level];
    for (std::size_t i = 0; i < neighbours.size(); ++i) {
      std::uint32_t t = neighbours[i];
      if (i + 1 < neighbours.size() && neighbours[i + 1] < slots) {
        __builtin_prefetch(vectors_.data() + static_cast<std::size_t>(neighbours[i + 1]) * dim_);
      }
      if (t < slots && scratch.visit(t)) batch.add(t);
    }
    batch.flush();
  }

  std::vector<Candidate> out(results.begin(), results.end());
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    return distance_less(a.distance, b.distance);
  });
  return out;
}

std::vector<Hit> HnswIndex::search(std::span<const float> query, std::size_t k) const {
  if (live_count_ == 0 || !entry_point_ || k == 0) return {};
  double q_norm = vector_norm(query);
  std::uint32_t cur = *entry_point_;
  for (std::uint32_t l = top_level_; l >= 1; --l) cur = greedy_closest(query, q_norm, cur, l).slot;

  std::size_t ef = std::max(kEfSearch, k > std::numeric_limits<std::size_t>::max() / 2
                                           ? std::numeric_limits<std::size_t>::max()
                                           : 2 * k);
  auto scratch = scratch_pool_.acquire();
  std::uint32_t entry[] = {cur};
  auto found = search_layer(query, q_norm, entry, ef, 0, std::nullopt, *scratch);
  scratch_pool_.release(std::move(scratch));

  std::vector<Hit> out;
  out.reserve(std::min(k, found.size()));
  for (const Candidate& c : found) {
    if (out.size() >= k) break;
    if (deleted_[c.slot]) continue;
    out.push_back({ids_[c.slot], c.distance});
  }
  return out;
}

// ---- repair --------------------------------------------------------------

std::size_t HnswIndex::ensure_all_reachable() {
  if (!entry_point_) return 0;
  add_missing_reverse_links();

  const std::uint32_t slots = static_cast<std::uint32_t>(ids_.size());
  std::vector<bool> marked(slots, false);
  mark_reachable(*entry_point_, marked);

  std::size_t reconnected = 0;
  for (std::uint32_t u = 0; u < slots; ++u) {
    if (marked[u] || deleted_[u]) continue;
    std::uint32_t m = nearest_marked(u, marked);
    links_[m][0].push_back(u);
    ++level0_in_degree_[u];
    links_[u][0].push_back(m);
    ++level0_in_degree_[m];
    mark_reachable(u, marked);
    ++reconnected;
  }
  return reconnected;
}

// Notes every level-0 link j→t whose reverse t→j is missing, then adds the
// reverses. Lists may grow past their limit here; nothing is pruned.
//
// Rather than searching t's list once for every link j→t, the links are
// first grouped by target (each keeping its position in the walk over j and
// its list), then each t's own list is marked once and every link into t is
// checked against the marks: linear in the number of links. Sorting the
// missing links by position restores the order of that walk.
void HnswIndex::add_missing_reverse_links() {
  const std::uint32_t slots = static_cast<std::uint32_t>(ids_.size());
  std::vector<std::size_t> first_in(static_cast<std::size_t>(slots) + 1, 0);
  for (std::uint32_t j = 0; j < slots; ++j) {
    for (std::uint32_t t : links_[j][0]) {
      if (t < slots) ++first_in[t + 1];
    }
  }
  for (std::uint32_t t = 0; t < slots; ++t) first_in[t + 1] += first_in[t];
  struct InLink {
    std::uint32_t from;
    std::size_t position;  // in the walk over every j and its list
  };
  std::vector<InLink> in_links(first_in[slots]);
  std::vector<std::size_t> fill(first_in.begin(), first_in.end() - 1);
  std::size_t position = 0;
  for (std::uint32_t j = 0; j < slots; ++j) {
    for (std::uint32_t t : links_[j][0]) {
      if (t < slots) in_links[fill[t]++] = {j, position};
      ++position;
    }
  }

  // marked_by[s] == t + 1 while t's list is being checked and names s.
  std::vector<std::uint32_t> marked_by(slots, 0);
  std::vector<std::pair<std::size_t, std::pair<std::uint32_t, std::uint32_t>>> found;
  for (std::uint32_t t = 0; t < slots; ++t) {
    if (first_in[t] == first_in[t + 1]) continue;
    for (std::uint32_t s : links_[t][0]) {
      if (s < slots) marked_by[s] = t + 1;
    }
    for (std::size_t k = first_in[t]; k < first_in[t + 1]; ++k) {
      const InLink& in = in_links[k];
      if (marked_by[in.from] != t + 1) found.push_back({in.position, {t, in.from}});
    }
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& entry : found) {
    const auto [t, j] = entry.second;
    if (contains(links_[t][0], j)) continue;
    links_[t][0].push_back(j);
    ++level0_in_degree_[j];
  }
}

// Depth-first over level-0 lists; deleted nodes are walked through.
void HnswIndex::mark_reachable(std::uint32_t from, std::vector<bool>& marked) const {
  const std::uint32_t slots = static_cast<std::uint32_t>(ids_.size());
  std::vector<std::uint32_t> stack{from};
  marked[from] = true;
  while (!stack.empty()) {
    std::uint32_t s = stack.back();
    stack.pop_back();
    for (std::uint32_t t : links_[s][0]) {
      if (t < slots && !marked[t]) {
        marked[t] = true;
        stack.push_back(t);
      }
    }
  }
}

// The marked node nearest to `slot`; among equals the lowest slot.
std::uint32_t HnswIndex::nearest_marked(std::uint32_t slot, const std::vector<bool>& marked) const {
  std::span<const float> q = vector_of(slot);
  std::optional<Candidate> best;
  for (std::uint32_t m = 0; m < marked.size(); ++m) {
    if (!marked[m]) continue;
    double d = distance_to(q, norms_[slot], m);
    if (!best || distance_less(d, best->distance)) best = Candidate{m, d};
  }
  return best->slot;  // the entry point is always marked
}

}  // namespace korvane
