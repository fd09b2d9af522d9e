#include "engine/recall/recall_scan.h"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <thread>

#include "engine/engine.h"
#include "engine/index/search_state.h"
#include "engine/recall/recall_parallel.h"
#include "engine/recall/recall_score.h"
#include "vector/delta_index.h"
#include "vector/kernels.h"

namespace korvane {
namespace {

constexpr std::uint32_t kNone = 0xffffffffu;

// The first pass of a scan with a floor: the compact copy of the cold
// index and the query prepared for it. Absent, every slot is measured
// exactly.
struct FirstPass {
  const CompactVectors* compact = nullptr;
  const CompactQuery* query = nullptr;
  double floor = 0.0;

  bool rules_out(std::uint32_t slot) const {
    return compact && query->certainly_below(*compact, slot, floor);
  }
};

// Dot products of the query with the vectors of the cold slots in
// [begin, end) that carry a candidate, turned into similarities written at
// the candidates' positions. Slots are walked in order, four at a time.
// Slots the first pass rules out are left absent.
void similarities_for_slots(const HnswIndex& cold, const QuerySimilarity& query,
                            const std::vector<std::uint32_t>& candidate_of_slot,
                            std::size_t begin, std::size_t end, const FirstPass& first,
                            std::vector<std::optional<double>>& out) {
  const std::span<const float> q = query.vector();
  const std::size_t dim = q.size();
  std::uint32_t slots[kDotBatch];
  const float* vectors[kDotBatch];
  double dots[kDotBatch];
  std::size_t filled = 0;
  auto flush = [&] {
    if (filled == kDotBatch) {
      dot_f64_many(q.data(), vectors, dim, dots);
    } else {
      for (std::size_t j = 0; j < filled; ++j) dots[j] = dot_f64(q, cold.vector_at(slots[j]));
    }
    for (std::size_t j = 0; j < filled; ++j) {
      out[candidate_of_slot[slots[j]]] = query.from_dot(dots[j], cold.norm_at(slots[j]));
    }
    filled = 0;
  };
  for (std::size_t s = begin; s < end; ++s) {
    if (candidate_of_slot[s] == kNone) continue;
    if (first.rules_out(static_cast<std::uint32_t>(s))) continue;
    slots[filled] = static_cast<std::uint32_t>(s);
    vectors[filled] = cold.vector_at(slots[filled]).data();
    if (++filled == kDotBatch) flush();
  }
  flush();
}

// The cold-index part of `row_similarities`, split across threads when the
// work is large enough to pay for starting them.
void cold_similarities(const HnswIndex& cold, const QuerySimilarity& query,
                       const std::vector<std::uint32_t>& candidate_of_slot, std::size_t count,
                       std::size_t parallel_work, const FirstPass& first,
                       std::vector<std::optional<double>>& out) {
  const std::size_t slots = candidate_of_slot.size();
  const std::size_t work = count * std::max<std::size_t>(query.vector().size(), 1);
  const std::size_t hardware = hardware_threads();
  const std::size_t threads =
      std::min({first.compact ? kMaxCompactScanThreads : kMaxScanThreads, hardware,
                std::max<std::size_t>(work / std::max<std::size_t>(parallel_work, 1), 1)});
  if (threads <= 1) {
    similarities_for_slots(cold, query, candidate_of_slot, 0, slots, first, out);
    return;
  }
  // Equal shares of the candidates, not of the slots: filters may leave
  // them unevenly spread.
  std::vector<std::size_t> bounds{0};
  const std::size_t share = (count + threads - 1) / threads;
  std::size_t seen = 0;
  for (std::size_t s = 0; s < slots && bounds.size() < threads; ++s) {
    if (candidate_of_slot[s] == kNone) continue;
    if (++seen == share) {
      bounds.push_back(s + 1);
      seen = 0;
    }
  }
  bounds.push_back(slots);
  run_tasks(bounds.size() - 1, [&](std::size_t t) {
    similarities_for_slots(cold, query, candidate_of_slot, bounds[t], bounds[t + 1], first, out);
  });
}

}  // namespace

ColumnFilter::ColumnFilter(const ScoringColumns& columns, const RecallFilters& filters)
    : c_(columns), f_(filters) {
  auto code = [&](const std::optional<std::string_view>& value, std::optional<std::uint32_t>& out) {
    if (!value) return;
    out = c_.code_of(*value);
    if (!out) impossible_ = true;
  };
  code(f_.memory_type, type_);
  code(f_.namespace_, namespace_);
  code(f_.domain, domain_);
  code(f_.source, source_);
  if (f_.event_universe) {
    in_universe_.assign(c_.size(), false);
    for (const std::string& rid : *f_.event_universe) {
      if (auto row = c_.row_of(rid)) in_universe_[*row] = true;
    }
  }
}

bool ColumnFilter::passes(std::uint32_t row) const {
  if (impossible_) return false;
  if (!in_universe_.empty() && !in_universe_[row]) return false;
  const std::uint8_t flags = c_.flags[row];
  if (flags & ScoringColumns::kUnverifiedSynthesis) return false;
  if (!(flags & ScoringColumns::kActive) &&
      !(f_.include_consolidated && (flags & ScoringColumns::kConsolidated))) {
    return false;
  }
  if (type_ && c_.type[row] != *type_) return false;
  if (f_.time_window) {
    const double t = c_.created_at[row];
    if (f_.time_window->first > t || t > f_.time_window->second) return false;
  }
  if (namespace_ && c_.namespace_[row] != *namespace_) return false;
  if (domain_ && c_.domain[row] != *domain_) return false;
  if (source_ && c_.source[row] != *source_) return false;
  if (f_.certainty_min && *f_.certainty_min > c_.certainty[row]) return false;
  return true;
}

std::vector<bool> rows_in_pool(const ScoringColumns& columns, const CandidatePool& pool) {
  std::vector<bool> marked(columns.size(), false);
  std::size_t first_unknown = 0;
  // The vector lane's results carry their rows while the view is unchanged.
  if (pool.vector_lane_view.get() == &columns &&
      pool.vector_lane_rows.size() == pool.vector_lane_count &&
      pool.vector_lane_count <= pool.results.size()) {
    for (std::uint32_t row : pool.vector_lane_rows) marked[row] = true;
    first_unknown = pool.vector_lane_count;
  }
  for (std::size_t i = first_unknown; i < pool.results.size(); ++i) {
    if (auto row = columns.row_of(pool.results[i].rid)) marked[*row] = true;
  }
  return marked;
}

Result<std::vector<std::optional<double>>> row_similarities(
    KorvaneDB& db, const ScoringColumns& columns, const std::vector<std::uint32_t>& rows,
    const QuerySimilarity& query, std::optional<double> floor, std::size_t parallel_work,
    std::size_t compact_work) {
  std::vector<std::optional<double>> out(rows.size());
  if (rows.empty()) return out;
  const std::shared_ptr<const SearchState> state = db.search_state();
  std::vector<std::size_t> others;  // positions measured from a delta copy or the store
  if (state && state->delta) {
    const DeltaIndex::Overlay overlay = state->delta->overlay();
    const std::shared_ptr<const ScoringColumns::Slots> slots = columns.slots_in(overlay.cold);
    std::vector<std::uint32_t> candidate_of_slot(overlay.cold ? overlay.cold->slot_count() : 0,
                                                 kNone);
    // Rows hold distinct slots, so the shares write disjoint positions; each
    // share keeps its own list of the rows measured elsewhere and its count.
    const std::size_t shares = share_count(rows.size(), kFilterRowsPerThread, kMaxRowShares);
    const std::size_t share = (rows.size() + shares - 1) / shares;
    std::vector<std::vector<std::size_t>> others_of(shares);
    std::vector<std::size_t> in_cold_of(shares, 0);
    for_each_share(rows.size(), kFilterRowsPerThread, kMaxRowShares,
                   [&](std::size_t begin, std::size_t end) {
      std::vector<std::size_t>& elsewhere = others_of[begin / share];
      std::size_t& cold_count = in_cold_of[begin / share];
      for (std::size_t i = begin; i < end; ++i) {
        const std::uint32_t row = rows[i];
        if (!overlay.newest.empty()) {
          auto it = overlay.newest.find(columns.rids[row]);
          if (it != overlay.newest.end()) {
            if (it->second) {
              out[i] = query(*it->second);
            } else {
              elsewhere.push_back(i);  // hidden from the index: the store decides
            }
            continue;
          }
        }
        const std::uint32_t slot = slots->slot[row];
        if (slot == ScoringColumns::kNoSlot) {
          elsewhere.push_back(i);
        } else {
          candidate_of_slot[slot] = static_cast<std::uint32_t>(i);
          ++cold_count;
        }
      }
    });
    std::size_t in_cold = 0;
    for (std::size_t t = 0; t < shares; ++t) {
      in_cold += in_cold_of[t];
      others.insert(others.end(), others_of[t].begin(), others_of[t].end());
    }
    if (in_cold > 0) {
      const std::size_t dim = std::max<std::size_t>(query.vector().size(), 1);
      std::shared_ptr<const CompactVectors> compact;
      std::optional<CompactQuery> compact_query;
      FirstPass first;
      if (floor && in_cold * dim >= compact_work) {
        compact_query.emplace(query.vector(), query.norm());
        if (compact_query->usable()) {
          compact = columns.compact_in(overlay.cold, kMaxScanThreads);
          if (compact->slot_count() == overlay.cold->slot_count()) {
            first = {compact.get(), &*compact_query, *floor};
          }
        }
      }
      cold_similarities(*overlay.cold, query, candidate_of_slot, in_cold, parallel_work, first,
                        out);
    }
  } else {
    others.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) others[i] = i;
  }
  if (others.empty()) return out;
  std::vector<std::string> rids;
  rids.reserve(others.size());
  for (std::size_t i : others) rids.push_back(columns.rids[rows[i]]);
  KV_ASSIGN_OR_RETURN(auto stored, db.fetch_embeddings_by_rids(rids));
  for (std::size_t j = 0; j < others.size(); ++j) {
    auto it = stored.find(rids[j]);
    if (it != stored.end()) out[others[j]] = query(it->second);
  }
  return out;
}

void score_rows(const LaneContext& ctx, const std::shared_ptr<const ScoringColumns>& columns,
                const std::vector<std::pair<std::uint32_t, double>>& admitted,
                std::optional<std::string_view> tag, CandidatePool& pool) {
  if (admitted.empty()) return;
  auto score = [&](std::uint32_t row, const ScoringRow& entry, double similarity) {
    RecallResult r = score_candidate_lean(columns->rids[row], entry, similarity, ctx.weights,
                                          ctx.query_sentiment, ctx.now);
    if (tag) r.why_retrieved.emplace_back(*tag);
    return r;
  };
  ctx.db.scoring_cache().read_with_columns(
      [&](const ScoringMap& map, const std::shared_ptr<const ScoringColumns>& now) {
        // The view's row pointers hold only while nothing changed since it
        // was taken (the read lock keeps it so until this returns);
        // otherwise each rid is looked up again.
        if (now == columns) {
          // Scored in place at the pool's end.
          const std::size_t base = pool.results.size();
          pool.results.resize(base + admitted.size());
          RecallResult* out = pool.results.data() + base;
          for_each_share(admitted.size(), kScoreRowsPerThread, kMaxScanThreads,
                         [&](std::size_t begin, std::size_t end) {
                           for (std::size_t i = begin; i < end; ++i) {
                             const auto& [row, similarity] = admitted[i];
                             out[i] = score(row, *columns->rows[row], similarity);
                           }
                         });
          return 0;
        }
        for (const auto& [row, similarity] : admitted) {
          auto it = map.find(columns->rids[row]);
          if (it != map.end()) pool.results.push_back(score(row, it->second, similarity));
        }
        return 0;
      });
}

}  // namespace korvane
