/*
 * Turns the cache's map into parallel arrays with a rid lookup table, then answers lookups by rid,
 * by text value and by position in a cold vector index. `build` fills everything that depends on
 * the map alone, and the lookups read it without a lock. What depends on a cold index is computed
 * on first request and kept for the latest index asked about, with one mutex for the slots and
 * another for the compact vectors.
 */
#include "engine/index/scoring_columns.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "vector/hnsw.h"

namespace korvane {
namespace {

constexpr std::string_view kStatusActive = "active";
constexpr std::string_view kStatusConsolidated = "consolidated";
constexpr std::string_view kSynthesisVerified = "verified";
// Slots of the smallest rid table (an empty view's too, so that a probe
// always finds an empty slot).
constexpr std::size_t kMinRidSlots = 16;

}  // namespace

// Index i means the same memory in every per-row array, so all of them must be filled in the one
// loop over the map. The map must not change during the call.
std::shared_ptr<const ScoringColumns> ScoringColumns::build(const ScoringMap& map,
                                                            std::uint64_t generation) {
  auto out = std::make_shared<ScoringColumns>();
  ScoringColumns& c = *out;
  c.generation = generation;
  const std::size_t n = map.size();
  c.rids.reserve(n);
  c.rows.reserve(n);
  c.importance.reserve(n);
  c.created_at.reserve(n);
  c.certainty.reserve(n);
  c.valence.reserve(n);
  c.flags.reserve(n);
  c.type.reserve(n);
  c.namespace_.reserve(n);
  c.domain.reserve(n);
  c.source.reserve(n);
  // Codes are handed out in order of first appearance, from one table shared by four fields. If
  // the first row has type "episodic", namespace "ns", domain "general" and source "user", they
  // get 0, 1, 2 and 3, and a later domain "user" gets 3 again. Codes can be compared for equality
  // within one view, but not between views.
  auto code = [&](const std::string& value) {
    auto it = c.codes_.find(value);
    if (it != c.codes_.end()) return it->second;
    const auto next = static_cast<std::uint32_t>(c.codes_.size());
    c.codes_.emplace(value, next);
    return next;
  };
  for (const auto& [rid, row] : map) {
    c.rids.push_back(rid);
    c.rows.push_back(&row);
    c.importance.push_back(row.importance);
    c.created_at.push_back(row.created_at);
    c.certainty.push_back(row.certainty);
    c.valence.push_back(row.valence);
    // A status other than the two tested sets neither bit. An absent synthesis state leaves its
    // bit clear, so ordinary memories do not count as unverified.
    std::uint8_t f = 0;
    if (row.consolidation_status == kStatusActive) f |= kActive;
    if (row.consolidation_status == kStatusConsolidated) f |= kConsolidated;
    if (row.synthesis_state && *row.synthesis_state != kSynthesisVerified) {
      f |= kUnverifiedSynthesis;
    }
    c.flags.push_back(f);
    c.type.push_back(code(row.type));
    c.namespace_.push_back(code(row.namespace_));
    c.domain.push_back(code(row.domain));
    c.source.push_back(code(row.source));
  }
  // At most half full, so that probes stay short.
  c.rid_table_.assign(std::bit_ceil(std::max<std::size_t>(2 * n, kMinRidSlots)), RidSlot{});
  // The table has its final size before the first insert, because `first_slot` masks with that
  // size: 9 rows ask for 18 slots and get 32. Rids are unique as map keys, so inserting only needs
  // a free slot and compares nothing.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t hash = Hash{}(c.rids[i]);
    std::size_t at = c.first_slot(hash);
    while (c.rid_table_[at].row_plus_one != 0) at = (at + 1) & (c.rid_table_.size() - 1);
    // Storing the row plus one keeps 0 free as the empty mark; row 0 is stored as 1.
    c.rid_table_[at] = {tag_of(hash), static_cast<std::uint32_t>(i + 1)};
  }
  return out;
}

// Needs a built table. The loop ends because at least half the slots are empty, and the mask wraps
// it round: with 16 slots, 15 is followed by 0.
std::optional<std::uint32_t> ScoringColumns::probe(std::string_view rid,
                                                   std::uint64_t hash) const {
  const std::size_t mask = rid_table_.size() - 1;
  const std::uint32_t tag = tag_of(hash);
  for (std::size_t at = first_slot(hash);; at = (at + 1) & mask) {
    const RidSlot& slot = rid_table_[at];
    // Nothing is removed after the build, so an empty slot proves the rid absent: its insert would
    // have stopped here.
    if (slot.row_plus_one == 0) return std::nullopt;
    // Equal tags can belong to different rids, so the full comparison decides.
    if (slot.tag == tag && rids[slot.row_plus_one - 1] == rid) return slot.row_plus_one - 1;
  }
}

std::optional<std::uint32_t> ScoringColumns::row_of(std::string_view rid) const {
  if (rid_table_.empty()) return std::nullopt;  // not built
  return probe(rid, Hash{}(rid));
}

std::vector<std::uint32_t> ScoringColumns::rows_of(
    const std::vector<std::string_view>& wanted) const {
  // Three passes, each starting every lookup's next cache miss before
  // waiting for any: the table slots, the rids they name, then the probes.
  if (rid_table_.empty()) return std::vector<std::uint32_t>(wanted.size(), kNoRow);
  std::vector<std::uint64_t> hashes(wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    hashes[i] = Hash{}(wanted[i]);
    __builtin_prefetch(&rid_table_[first_slot(hashes[i])]);
  }
  // Only a hint for the first slot; a rid displaced by a collision is still found by `probe`.
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const RidSlot& slot = rid_table_[first_slot(hashes[i])];
    if (slot.row_plus_one != 0) __builtin_prefetch(rids[slot.row_plus_one - 1].data());
  }
  std::vector<std::uint32_t> out(wanted.size(), kNoRow);
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (const std::optional<std::uint32_t> row = probe(wanted[i], hashes[i])) out[i] = *row;
  }
  return out;
}

// The code does not tell which field holds the value: one seen only as a source also has a code
// when looked up as a type.
std::optional<std::uint32_t> ScoringColumns::code_of(std::string_view value) const {
  auto it = codes_.find(value);
  if (it == codes_.end()) return std::nullopt;
  return it->second;
}

// The lock is held for the whole computation, so concurrent callers wait and share one result. A
// different index replaces the kept result, while earlier callers keep theirs through the shared
// pointer. With a null `cold` every row ends up unslotted.
std::shared_ptr<const ScoringColumns::Slots> ScoringColumns::slots_in(
    const std::shared_ptr<const HnswIndex>& cold) const {
  std::lock_guard lock(slots_mu_);
  if (slots_ && slots_->cold == cold) return slots_;
  auto out = std::make_shared<Slots>();
  out->cold = cold;
  out->slot.assign(rids.size(), kNoSlot);
  out->row_of_slot.assign(cold ? cold->slot_count() : 0, kNoSlot);
  out->importance_of_slot.assign(out->row_of_slot.size(),
                                 -std::numeric_limits<double>::infinity());
  out->flags_of_slot.assign(out->row_of_slot.size(), 0);
  out->score_inputs_of_slot.assign(out->row_of_slot.size(), Slots::ScoreInputs{});
  for (std::size_t i = 0; i < rids.size(); ++i) {
    const std::optional<std::uint32_t> s = cold ? cold->slot_of(rids[i]) : std::nullopt;
    // A deleted node counts as no slot, so its row goes to `unslotted` and the slot keeps its
    // filler values. For a live one, row 2 in slot 5 gives slot[2] = 5 and row_of_slot[5] = 2.
    if (s && !cold->is_deleted(*s)) {
      out->slot[i] = *s;
      out->row_of_slot[*s] = static_cast<std::uint32_t>(i);
      out->importance_of_slot[*s] = importance[i];
      out->flags_of_slot[*s] = flags[i];
      out->score_inputs_of_slot[*s] = {created_at[i], importance[i], valence[i]};
    } else {
      out->unslotted.push_back(static_cast<std::uint32_t>(i));
    }
  }
  slots_ = out;
  return out;
}

// Never computes, but can still wait while `slots_in` holds the mutex.
std::shared_ptr<const ScoringColumns::Slots> ScoringColumns::slots_made_in(
    const std::shared_ptr<const HnswIndex>& cold) const {
  std::lock_guard lock(slots_mu_);
  return slots_ && slots_->cold == cold ? slots_ : nullptr;
}

std::shared_ptr<const CompactVectors> ScoringColumns::compact_in(
    const std::shared_ptr<const HnswIndex>& cold, std::size_t threads) const {
  std::lock_guard lock(compact_mu_);
  if (!compact_ || !compact_->made_from(cold)) {
    // The old copy is passed in so that the build can draw on it, and is replaced only once the
    // new one is returned.
    compact_ = CompactVectors::build(cold, threads, compact_);
  }
  return compact_;
}

// The two mutexes are taken one after the other, never together, so views adopting from each other
// cannot deadlock.
void ScoringColumns::adopt_compact(const ScoringColumns& previous) const {
  std::shared_ptr<const CompactVectors> taken;
  {
    std::lock_guard lock(previous.compact_mu_);
    taken = previous.compact_;
  }
  std::lock_guard lock(compact_mu_);
  // A copy this view already has wins. An adopted one may belong to another index, which
  // `compact_in` checks before using it.
  if (!compact_) compact_ = std::move(taken);
}

}  // namespace korvane
