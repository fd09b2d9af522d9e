#include "engine/index/scoring_columns.h"

#include <limits>

#include "vector/hnsw.h"

namespace korvane {
namespace {

constexpr std::string_view kStatusActive = "active";
constexpr std::string_view kStatusConsolidated = "consolidated";
constexpr std::string_view kSynthesisVerified = "verified";

}  // namespace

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
  // Keyed by views into `rids`, which no longer grows.
  c.row_by_rid_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    c.row_by_rid_.emplace(c.rids[i], static_cast<std::uint32_t>(i));
  }
  return out;
}

std::optional<std::uint32_t> ScoringColumns::row_of(std::string_view rid) const {
  auto it = row_by_rid_.find(rid);
  if (it == row_by_rid_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> ScoringColumns::code_of(std::string_view value) const {
  auto it = codes_.find(value);
  if (it == codes_.end()) return std::nullopt;
  return it->second;
}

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
  for (std::size_t i = 0; i < rids.size(); ++i) {
    const std::optional<std::uint32_t> s = cold ? cold->slot_of(rids[i]) : std::nullopt;
    if (s && !cold->is_deleted(*s)) {
      out->slot[i] = *s;
      out->row_of_slot[*s] = static_cast<std::uint32_t>(i);
      out->importance_of_slot[*s] = importance[i];
    } else {
      out->unslotted.push_back(static_cast<std::uint32_t>(i));
    }
  }
  slots_ = out;
  return out;
}

std::shared_ptr<const ScoringColumns::Slots> ScoringColumns::slots_made_in(
    const std::shared_ptr<const HnswIndex>& cold) const {
  std::lock_guard lock(slots_mu_);
  return slots_ && slots_->cold == cold ? slots_ : nullptr;
}

std::shared_ptr<const CompactVectors> ScoringColumns::compact_in(
    const std::shared_ptr<const HnswIndex>& cold, std::size_t threads) const {
  std::lock_guard lock(compact_mu_);
  if (!compact_ || !compact_->made_from(cold)) {
    compact_ = CompactVectors::build(cold, threads, compact_);
  }
  return compact_;
}

void ScoringColumns::adopt_compact(const ScoringColumns& previous) const {
  std::shared_ptr<const CompactVectors> taken;
  {
    std::lock_guard lock(previous.compact_mu_);
    taken = previous.compact_;
  }
  std::lock_guard lock(compact_mu_);
  if (!compact_) compact_ = std::move(taken);
}

}  // namespace korvane
