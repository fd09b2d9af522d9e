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

// Slots go through the first pass in blocks of this many, so that its
// kernel works on several rows per call and the bound's arithmetic runs
// over a block at once.
constexpr std::size_t kFirstPassBlock = 64;

// Measures the query against cold slots handed to it one at a time, four
// at a time through the kernel. `sink(slot, tag, similarity)` receives
// every exact answer, in the order the slots were added.
//
// Slots the first pass left are scattered through the vectors: `add`
// starts their reads (each vector with its norm), and they are measured
// only at the next block's `end_block`, so the reads arrive while the scan
// screens that block instead of holding up the kernel one after another.
// Without a first pass the slots come in order, which the hardware follows
// on its own, and are measured at once.
template <typename Sink>
class SlotMeasurer {
 public:
  // `cold` may be null only if no slot is ever added.
  SlotMeasurer(const HnswIndex* cold, const QuerySimilarity& query, bool scattered, Sink sink)
      : cold_(cold), query_(query), scattered_(scattered), sink_(std::move(sink)) {}

  // At most kFirstPassBlock slots between two calls of `end_block`.
  void add(std::uint32_t slot, std::uint32_t tag) {
    if (!scattered_) {
      measure(slot, tag);
      return;
    }
    cold_->prefetch_at(slot);
    added_[added_count_] = slot;
    added_tags_[added_count_++] = tag;
  }

  // Measures the slots added before the last call; those added since wait
  // for the next.
  void end_block() {
    for (std::size_t j = 0; j < waiting_count_; ++j) measure(waiting_[j], waiting_tags_[j]);
    std::copy_n(added_, added_count_, waiting_);
    std::copy_n(added_tags_, added_count_, waiting_tags_);
    waiting_count_ = added_count_;
    added_count_ = 0;
  }

  // Measures whatever is still held.
  void finish() {
    end_block();
    end_block();
    flush();
  }

 private:
  void measure(std::uint32_t slot, std::uint32_t tag) {
    slots_[filled_] = slot;
    tags_[filled_] = tag;
    vectors_[filled_] = cold_->vector_at(slot).data();
    if (++filled_ == kDotBatch) flush();
  }

  void flush() {
    const std::span<const float> q = query_.vector();
    if (filled_ == kDotBatch) {
      dot_f64_many(q.data(), vectors_, q.size(), dots_);
    } else {
      for (std::size_t j = 0; j < filled_; ++j) dots_[j] = dot_f64(q, cold_->vector_at(slots_[j]));
    }
    for (std::size_t j = 0; j < filled_; ++j) {
      sink_(slots_[j], tags_[j], query_.from_dot(dots_[j], cold_->norm_at(slots_[j])));
    }
    filled_ = 0;
  }

  const HnswIndex* cold_;
  const QuerySimilarity& query_;
  const bool scattered_;
  Sink sink_;
  std::uint32_t added_[kFirstPassBlock];
  std::uint32_t added_tags_[kFirstPassBlock];
  std::size_t added_count_ = 0;
  std::uint32_t waiting_[kFirstPassBlock];
  std::uint32_t waiting_tags_[kFirstPassBlock];
  std::size_t waiting_count_ = 0;
  std::uint32_t slots_[kDotBatch];
  std::uint32_t tags_[kDotBatch];
  const float* vectors_[kDotBatch];
  double dots_[kDotBatch];
  std::size_t filled_ = 0;
};

// The compact copy a scan of `rows` cold rows with a floor passes its slots
// through first, kept alive through `compact`, with the query prepared for
// it in `compact_query`. Null (every slot is measured exactly) below
// `compact_work` rows × dimensions, for a query unfit for the bound, or
// when the copy does not cover the cold index.
const CompactVectors* first_pass_for(const ScoringColumns& columns,
                                     const std::shared_ptr<const HnswIndex>& cold,
                                     const QuerySimilarity& query, std::size_t rows,
                                     std::size_t compact_work,
                                     std::shared_ptr<const CompactVectors>& compact,
                                     std::optional<CompactQuery>& compact_query) {
  const std::size_t dim = std::max<std::size_t>(query.vector().size(), 1);
  if (!cold || rows * dim < compact_work) return nullptr;
  compact_query.emplace(query.vector(), query.norm());
  if (!compact_query->usable()) return nullptr;
  compact = columns.compact_in(cold, kMaxScanThreads);
  if (compact->slot_count() != cold->slot_count()) return nullptr;
  return compact.get();
}

}  // namespace

ColumnFilter::ColumnFilter(const ScoringColumns& columns, const RecallFilters& filters,
                           Syntheses syntheses)
    : c_(columns), f_(filters),
      refused_flags_(syntheses == Syntheses::kAny ? 0 : ScoringColumns::kUnverifiedSynthesis) {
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

bool ColumnFilter::reads_flags_only() const {
  return !impossible_ && in_universe_.empty() && !type_ && !f_.time_window && !namespace_ &&
         !domain_ && !source_ && !f_.certainty_min;
}

bool ColumnFilter::passes(std::uint32_t row) const {
  if (impossible_) return false;
  if (!in_universe_.empty() && !in_universe_[row]) return false;
  if (!passes_flags(c_.flags[row])) return false;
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
      pool.vector_lane_count <= pool.size()) {
    for (std::uint32_t row : pool.vector_lane_rows) marked[row] = true;
    first_unknown = pool.vector_lane_count;
  }
  for (std::size_t i = first_unknown; i < pool.results.size(); ++i) {
    if (auto row = columns.row_of(pool.results[i].rid)) marked[*row] = true;
  }
  return marked;
}

bool scan_worth_a_worker(std::size_t rows, std::size_t dim) {
  return rows * std::max<std::size_t>(dim, 1) >= kEarlyScanWork;
}

FloorScan::FloorScan(KorvaneDB& db, const ScoringColumns& columns, RowTest keep,
                     const QuerySimilarity& query, double floor, std::size_t parallel_work,
                     std::size_t compact_work, double min_importance)
    : db_(db), columns_(columns), keep_(keep), query_(query), floor_(floor),
      min_importance_(min_importance) {
  const std::size_t n = columns.size();
  if (n == 0) {
    // One share with nothing in it: callers walk shares() and read each.
    split_into(1);
    return;
  }
  const std::shared_ptr<const SearchState> state = db.search_state();
  const bool indexed = state && state->delta;
  if (indexed) overlay_ = state->delta->overlay();
  // Without an index every row is measured from the store.
  slots_ = columns.slots_in(indexed ? overlay_.cold : nullptr);
  first_compact_ =
      first_pass_for(columns, overlay_.cold, query, n, compact_work, compact_, compact_query_);
  // Shares of the cold slots, walked front to back so that the codes and
  // vectors stream from memory; as many as the cold scan would use.
  slot_count_ = slots_->row_of_slot.size();
  // The delta holds few rows: marking their slots once spares every other
  // slot a lookup of its rid.
  if (!overlay_.newest.empty()) {
    in_delta_.assign(slot_count_, false);
    for (const auto& [rid, vector] : overlay_.newest) {
      const std::optional<std::uint32_t> row = columns.row_of(rid);
      if (row && slots_->slot[*row] != ScoringColumns::kNoSlot) in_delta_[slots_->slot[*row]] = true;
    }
  }
  const std::size_t dim = std::max<std::size_t>(query.vector().size(), 1);
  const std::size_t min_share = std::max<std::size_t>(parallel_work / dim, 1);
  const std::size_t max_threads = first_compact_ ? kMaxCompactScanThreads : kMaxScanThreads;
  split_into(share_count(slot_count_, min_share, max_threads));
}

void FloorScan::split_into(std::size_t shares) {
  shares_ = std::max<std::size_t>(shares, 1);
  share_ = (slot_count_ + shares_ - 1) / shares_;
  admitted_of_.assign(shares_, {});
  admitted_slots_of_.assign(shares_, {});
  elsewhere_of_.assign(shares_, {});
}

bool FloorScan::from_delta(std::uint32_t row, Admitted& admitted,
                           std::vector<std::uint32_t>& elsewhere) {
  if (overlay_.newest.empty()) return false;
  auto it = overlay_.newest.find(columns_.rids[row]);
  if (it == overlay_.newest.end()) return false;
  if (!it->second) {
    elsewhere.push_back(row);
  } else if (const double similarity = query_(*it->second); similarity >= floor_) {
    admitted.emplace_back(row, similarity);
  }
  return true;
}

void FloorScan::run_share(std::size_t t) {
  if (!slots_ || t >= shares_) return;
  const std::size_t begin = std::min(slot_count_, t * share_);
  const std::size_t end = std::min(slot_count_, begin + share_);
  if (begin >= end) return;
  // Filled here and moved in at the end: the shares' lists sit side by
  // side, and growing them in place would have the threads write one
  // another's cache lines with every row.
  Admitted admitted;
  std::vector<std::uint32_t> admitted_slots;
  std::vector<std::uint32_t> elsewhere;
  const double floor = floor_;
  const std::vector<std::uint8_t>& flags = slots_->flags_of_slot;
  const ScoringColumns::Slots::ScoreInputs* inputs = slots_->score_inputs_of_slot.data();
  const ColumnFilter* by_flags = by_flags_;
  auto keeps = [&](std::uint32_t slot, std::uint32_t row) {
    return by_flags ? by_flags->passes_flags(flags[slot]) : keep_(row);
  };
  SlotMeasurer measurer(overlay_.cold.get(), query_, first_compact_ != nullptr,
                        [&](std::uint32_t slot, std::uint32_t row, double similarity) {
                          if (similarity >= floor) {
                            // A caller scoring the share reads these next, a
                            // scattered line each: fetched now, they arrive
                            // while the scan goes on.
                            __builtin_prefetch(inputs + slot);
                            admitted.emplace_back(row, similarity);
                            admitted_slots.push_back(slot);
                          }
                        });
  const std::vector<std::uint32_t>& row_of_slot = slots_->row_of_slot;
  const std::vector<double>& importance_of_slot = slots_->importance_of_slot;
  // Blocks of slots go through the first pass, which streams their codes;
  // only the slots it cannot rule out have their columns read (scattered
  // reads, and most slots are ruled out). The delta's rows are measured
  // from its copies, whatever the index's codes say.
  std::uint32_t block[kFirstPassBlock];
  bool below[kFirstPassBlock] = {};
  for (std::size_t first = begin; first < end; first += kFirstPassBlock) {
    const std::size_t m = std::min(kFirstPassBlock, end - first);
    if (first_compact_) {
      for (std::size_t j = 0; j < m; ++j) block[j] = static_cast<std::uint32_t>(first + j);
      compact_query_->rule_out(*first_compact_, block, m, floor, below);
    }
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t s = first + j;
      const bool delta = !in_delta_.empty() && in_delta_[s];
      if (below[j] && !delta) continue;
      const std::uint32_t row = row_of_slot[s];
      if (row == ScoringColumns::kNoSlot || importance_of_slot[s] < min_importance_) continue;
      const auto slot = static_cast<std::uint32_t>(s);
      if (delta) {
        // Measured from the delta's copy; the row and so its fields are the
        // slot's still.
        if (keep_(row) && from_delta(row, admitted, elsewhere)) {
          admitted_slots.resize(admitted.size(), slot);
        }
      } else if (keeps(slot, row)) {
        measurer.add(slot, row);
      }
    }
    measurer.end_block();
  }
  measurer.finish();
  admitted_of_[t] = std::move(admitted);
  admitted_slots_of_[t] = std::move(admitted_slots);
  elsewhere_of_[t] = std::move(elsewhere);
}

namespace {

// Bits of a row number each pass of `sort_by_row` orders by.
constexpr unsigned kRowDigitBits = 11;

}  // namespace

// A few thousand rows of a view of at most a few million: a radix sort on
// the row alone (two passes for up to four million rows) is several times
// faster than a comparison sort.
void sort_by_row(FloorScan::Admitted& admitted, std::vector<std::uint32_t>* sources) {
  const std::size_t n = admitted.size();
  std::vector<std::uint32_t> order(n);
  std::vector<std::uint32_t> next(n);
  std::uint32_t max_row = 0;
  for (std::size_t i = 0; i < n; ++i) {
    order[i] = static_cast<std::uint32_t>(i);
    max_row = std::max(max_row, admitted[i].first);
  }
  constexpr std::uint32_t kDigits = 1u << kRowDigitBits;
  for (unsigned shift = 0; shift < 32 && (max_row >> shift) != 0; shift += kRowDigitBits) {
    std::vector<std::uint32_t> start(kDigits + 1, 0);
    for (const std::uint32_t i : order) ++start[((admitted[i].first >> shift) & (kDigits - 1)) + 1];
    for (std::uint32_t d = 0; d < kDigits; ++d) start[d + 1] += start[d];
    for (const std::uint32_t i : order) {
      next[start[(admitted[i].first >> shift) & (kDigits - 1)]++] = i;
    }
    order.swap(next);
  }
  FloorScan::Admitted sorted(n);
  for (std::size_t k = 0; k < n; ++k) sorted[k] = admitted[order[k]];
  admitted = std::move(sorted);
  if (sources) *sources = std::move(order);
}

Result<FloorScan::Admitted> FloorScan::finish(std::vector<std::uint32_t>* sources,
                                              bool in_row_order) {
  Admitted admitted;
  if (!slots_) return admitted;
  std::vector<std::uint32_t> elsewhere;
  for (std::size_t t = 0; t < shares_; ++t) {
    admitted.insert(admitted.end(), admitted_of_[t].begin(), admitted_of_[t].end());
    elsewhere.insert(elsewhere.end(), elsewhere_of_[t].begin(), elsewhere_of_[t].end());
  }
  // Rows the cold index does not hold: few, unless there is no index.
  for (std::uint32_t row : slots_->unslotted) {
    if (admits(row) && !from_delta(row, admitted, elsewhere)) elsewhere.push_back(row);
  }
  if (!elsewhere.empty()) {
    std::vector<std::string> rids;
    rids.reserve(elsewhere.size());
    for (std::uint32_t row : elsewhere) rids.push_back(columns_.rids[row]);
    KV_ASSIGN_OR_RETURN(auto stored, db_.fetch_embeddings_by_rids(rids));
    for (std::size_t j = 0; j < elsewhere.size(); ++j) {
      auto it = stored.find(rids[j]);
      if (it == stored.end()) continue;
      const double similarity = query_(it->second);
      if (similarity >= floor_) admitted.emplace_back(elsewhere[j], similarity);
    }
  }
  // In row order, as the rows were filtered (rows are distinct), when
  // asked.
  if (in_row_order) {
    sort_by_row(admitted, sources);
  } else if (sources) {
    sources->resize(admitted.size());
    for (std::size_t k = 0; k < admitted.size(); ++k) (*sources)[k] = static_cast<std::uint32_t>(k);
  }
  return admitted;
}

Result<std::vector<std::pair<std::uint32_t, double>>> rows_reaching_floor(
    KorvaneDB& db, const ScoringColumns& columns, RowTest keep, const QuerySimilarity& query,
    double floor, std::size_t parallel_work, std::size_t compact_work, double min_importance) {
  FloorScan scan(db, columns, keep, query, floor, parallel_work, compact_work, min_importance);
  run_tasks(scan.shares(), [&](std::size_t t) { scan.run_share(t); });
  return scan.finish();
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
