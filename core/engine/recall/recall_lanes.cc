#include "engine/recall/recall_lanes.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/text_case.h"
#include "base/vector_bytes.h"
#include "base/log_targets.h"
#include "base/statuses.h"
#include "engine/index/durable_embeddings.h"
#include "knowledge/entity_text.h"
#include "engine/engine.h"
#include "engine/recall/recall.h"
#include "engine/recall/recall_fusion.h"
#include "engine/recall/recall_parallel.h"
#include "engine/recall/recall_scan.h"
#include "engine/recall/recall_score.h"
#include "engine/index/scoring_columns.h"
#include "engine/index/search_state.h"
#include "engine/pack/pack_recall.h"

namespace korvane {
namespace {

constexpr std::string_view kSynthesisVerified = "verified";
// Vectors whose similarities are summed side by side.
constexpr std::size_t kSimilarityGroup = 4;
// Rids per superseded-link statement.
constexpr std::size_t kSupersededRidsPerStatement = 500;
// A hit without a row in the scoring cache.
constexpr std::uint32_t kNoRow = ScoringColumns::kNoRow;
static_assert(kNoRow == kNoCarriedRow);

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Whether every lane after the vector and fallback lanes leaves the pool's
// results as they are: the event-time window, the full-text, claims,
// valence, rescue and graph lanes run only with an event bound, a query
// text (the sentiment comes from it) or entity expansion. The pack merge and
// the superseded filter settle the pool before they touch it.
bool later_lanes_leave_pool(const LaneContext& ctx) {
  return !ctx.filters.event_universe && !ctx.args.query_text && !ctx.args.expand_entities &&
         ctx.query_sentiment == 0.0;
}

// Runs `fn(prefetch, build)` under the cache's read lock, where
// `build(d, out)` appends the result of the deferred `d` to `out`, scored
// exactly as the lane scores a row, or returns false when its memory left
// the cache, and `prefetch(d)` starts reading what `build(d, ...)` reads.
// While the view is current its row pointers hold; after a change the rows
// are looked up by rid, as every lane does with a view the cache has
// replaced.
template <typename Fn>
void with_deferred_builder(const DeferredScoring& s, Fn&& fn) {
  s.cache->read_with_generation([&](const ScoringMap& map, std::uint64_t generation) {
    const ScoringColumns& view = *s.view;
    const bool current = view.generation == generation;
    // Starts the cache misses of the rows `fn` will build, before it waits
    // for the first.
    auto prefetch = [&](const DeferredResult& d) {
      if (current) __builtin_prefetch(view.rows[d.row]);
    };
    auto build = [&](const DeferredResult& d, std::vector<RecallResult>& out) {
      const std::string& rid = view.rids[d.row];
      const ScoringRow* row = current ? view.rows[d.row] : nullptr;
      if (!row) {
        auto it = map.find(rid);
        if (it == map.end()) return false;
        row = &it->second;
      }
      out.push_back(
          score_candidate_lean(rid, *row, d.similarity, *s.weights, s.query_sentiment, s.now));
      return true;
    };
    fn(prefetch, build);
    return 0;
  });
}

}  // namespace

const CandidatePool::VectorHitMap& CandidatePool::vector_hit_map() const {
  if (!vector_hits_made) {
    vector_hits_made = true;
    vector_hits.reserve(vector_hits.size() + search_hits.size());
    for (const IndexedHit& h : search_hits) vector_hits.emplace(h.rid, h.chunk);
  }
  return vector_hits;
}

std::string_view CandidatePool::rid_of(std::size_t i) const {
  if (i < results.size()) return results[i].rid;
  return deferred.view->rids[deferred_at[i - results.size()].row];
}

void CandidatePool::settle() {
  restore_fallback_tail();
  if (deferred_at.empty()) return;
  results.reserve(results.size() + deferred_at.size());
  with_deferred_builder(deferred, [&](const auto& prefetch, const auto& build) {
    for (const DeferredResult& d : deferred_at) prefetch(d);
    for (const DeferredResult& d : deferred_at) {
      if (!build(d, results)) lane_rows_aligned = false;
    }
  });
  deferred_at.clear();
  deferred = {};
}

std::vector<bool> CandidatePool::keep_in_order(const std::vector<std::uint32_t>& order) {
  std::vector<bool> present(order.size(), true);
  std::vector<RecallResult> kept;
  kept.reserve(order.size());
  auto take = [&](const auto& prefetch, const auto& build) {
    for (const std::uint32_t i : order) {
      if (i >= results.size()) prefetch(deferred_at[i - results.size()]);
    }
    for (std::size_t p = 0; p < order.size(); ++p) {
      const std::uint32_t i = order[p];
      if (i < results.size()) {
        kept.push_back(std::move(results[i]));
      } else if (!build(deferred_at[i - results.size()], kept)) {
        present[p] = false;
      }
    }
  };
  if (deferred_at.empty()) {
    take([](const DeferredResult&) {},
         [](const DeferredResult&, std::vector<RecallResult>&) { return false; });
  } else {
    with_deferred_builder(deferred, take);
  }
  results = std::move(kept);
  deferred_at.clear();
  deferred = {};
  fallback_tail.reset();  // every row it held ranks below the head
  return present;
}

void CandidatePool::restore_fallback_tail() {
  if (!fallback_tail) return;
  const FallbackTail& tail = *fallback_tail;
  for (std::size_t k = 0; k < tail.admitted.size(); ++k) {
    const auto [row, similarity] = tail.admitted[k];
    if (tail.in_pool[row] || rank_key(tail.scores[k]) <= tail.cut_key) continue;
    deferred_at.push_back({row, similarity, tail.scores[k]});
    fallback_lane_rows.push_back(row);
  }
  fallback_tail.reset();
}

RidSet rids_in_pool(const CandidatePool& pool) {
  RidSet rids;
  rids.reserve(pool.size());
  for (std::size_t i = 0; i < pool.size(); ++i) rids.emplace(pool.rid_of(i));
  return rids;
}

std::vector<std::uint32_t> carried_rows(const CandidatePool& pool) {
  std::vector<std::uint32_t> rows(pool.size(), kNoCarriedRow);
  if (!pool.vector_lane_view || !pool.lane_rows_aligned) return rows;
  auto carry = [&](std::size_t begin, const std::vector<std::uint32_t>& lane) {
    if (begin > rows.size() || lane.size() > rows.size() - begin) return;
    std::copy(lane.begin(), lane.end(), rows.begin() + static_cast<std::ptrdiff_t>(begin));
  };
  if (pool.vector_lane_rows.size() == pool.vector_lane_count) carry(0, pool.vector_lane_rows);
  carry(pool.fallback_lane_begin, pool.fallback_lane_rows);
  return rows;
}

RecallFilters RecallFilters::from_args(const RecallArgs& args, const RidSet* event_universe) {
  RecallFilters f;
  f.include_consolidated = args.include_consolidated;
  f.memory_type = view_of(args.memory_type);
  f.certainty_min = args.certainty_min;
  f.time_window = args.time_window;
  f.namespace_ = view_of(args.namespace_);
  f.domain = view_of(args.domain);
  f.source = view_of(args.source);
  f.event_universe = event_universe;
  return f;
}

bool passes_vector_lane_filters(std::string_view rid, const ScoringRow& row,
                                const RecallFilters& f) {
  if (f.event_universe && !f.event_universe->contains(rid)) return false;
  const std::string_view status = row.consolidation_status;
  if (status != kStatusActive && !(f.include_consolidated && status == kStatusConsolidated)) {
    return false;
  }
  if (f.memory_type && row.type != *f.memory_type) return false;
  if (f.time_window &&
      (f.time_window->first > row.created_at || row.created_at > f.time_window->second)) {
    return false;
  }
  if (f.namespace_ && row.namespace_ != *f.namespace_) return false;
  if (f.domain && row.domain != *f.domain) return false;
  if (f.source && row.source != *f.source) return false;
  if (f.certainty_min && *f.certainty_min > row.certainty) return false;
  return true;
}

bool passes_recall_filters(std::string_view rid, const ScoringRow& row, const RecallFilters& f) {
  if (f.event_universe && !f.event_universe->contains(rid)) return false;
  if (row.synthesis_state && *row.synthesis_state != kSynthesisVerified) return false;
  return passes_vector_lane_filters(rid, row, f);
}

void drop_rids_in_set(std::vector<RecallResult>& results, const RidSet& rids) {
  if (rids.empty()) return;
  std::erase_if(results, [&](const RecallResult& r) { return rids.contains(r.rid); });
}

Result<RidSet> read_event_time_universe(KorvaneDB& db, const std::optional<std::string>& ns,
                                        const std::optional<double>& event_after,
                                        const std::optional<double>& event_before) {
  std::string sql = "SELECT rid FROM memories WHERE event_time_min IS NOT NULL";
  int next = 1;
  auto add = [&](std::string_view condition) {
    sql += condition;
    sql += std::to_string(next++);
  };
  if (ns) add(" AND namespace = ?");
  if (event_after) add(" AND COALESCE(event_time_max, event_time_min) >= ?");
  if (event_before) add(" AND event_time_min <= ?");

  RidSet universe;
  ConnGuard guard = db.read_conn();
  KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare_cached(sql));
  int index = 1;
  if (ns) KV_TRY(stmt.bind_text(index++, *ns));
  if (event_after) KV_TRY(stmt.bind_double(index++, *event_after));
  if (event_before) KV_TRY(stmt.bind_double(index++, *event_before));
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) break;
    universe.insert(stmt.column_text(0));
  }
  return universe;
}

Result<std::unordered_map<std::string, std::vector<float>>> KorvaneDB::fetch_embeddings_by_rids(
    const std::vector<std::string>& rids) {
  KV_ASSIGN_OR_RETURN(EmbeddingsByRid stored,
                      DurableEmbeddingStore(*this).read_embeddings_for_rids(rids));
  std::unordered_map<std::string, std::vector<float>> out;
  out.reserve(stored.size());
  for (auto& [rid, e] : stored) out.emplace(rid, deserialize_f32(e.embedding));
  return out;
}

Result<bool> exists_on(db::Connection& conn, std::string_view sql) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare_cached(sql));
  KV_ASSIGN_OR_RETURN(bool row, stmt.step());
  return row && stmt.column_int64(0) != 0;
}

Result<bool> has_superseding_links(KorvaneDB& db) {
  ConnGuard guard = db.read_conn();
  return exists_on(*guard, kAnySupersedingLinkSql);
}

namespace {

// The rids among `rids` that an active, selected "supersedes" link targets,
// without the probe: the callers have already found that such links exist.
Result<std::unordered_set<std::string>> superseded_among_linked(KorvaneDB& db,
                                                                const std::vector<std::string>& rids) {
  std::unordered_set<std::string> superseded;
  // One statement of a fixed width from the cache: a short last chunk leaves
  // its remaining parameters unbound (NULL), which match no rid.
  static const std::string sql =
      "SELECT DISTINCT target_rid FROM record_links WHERE link_type = 'supersedes' AND status = "
      "'active' AND selection_state = 'selected' AND target_rid IN (" +
      db::numbered_placeholders(kSupersededRidsPerStatement) + ")";
  ConnGuard guard = db.read_conn();
  for (std::size_t start = 0; start < rids.size(); start += kSupersededRidsPerStatement) {
    const std::size_t n = std::min(kSupersededRidsPerStatement, rids.size() - start);
    KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare_cached(sql));
    for (std::size_t i = 0; i < n; ++i) {
      KV_TRY(stmt.bind_text(static_cast<int>(i + 1), rids[start + i]));
    }
    for (;;) {
      KV_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) break;
      superseded.insert(stmt.column_text(0));
    }
  }
  return superseded;
}

}  // namespace

Result<std::unordered_set<std::string>> KorvaneDB::superseded_rids_among(
    const std::vector<std::string>& rids) {
  if (rids.empty()) return std::unordered_set<std::string>{};
  // Most stores hold no such link at all; one probe of the links table then
  // saves a lookup per rid.
  KV_ASSIGN_OR_RETURN(bool any, has_superseding_links(*this));
  if (!any) return std::unordered_set<std::string>{};
  return superseded_among_linked(*this, rids);
}

void run_vector_lane(const LaneContext& ctx, std::span<const IndexedHit> hits,
                     CandidatePool& pool) {
  pool.search_hits = hits;
  pool.vector_hits_made = false;
  // Where no later lane reads or changes the pool, the hits are ranked but
  // not built, like the fallback lane's rows: fusion builds only the ones
  // it keeps.
  const bool defer = pool.size() == 0 && later_lanes_leave_pool(ctx);
  if (!defer) pool.results.reserve(pool.results.size() + hits.size());
  const ScoringCache& cache = ctx.db.scoring_cache();
  // The rows come from the column view (the cache's own rows, current under
  // the read lock), whose row numbers the fallback lane reuses.
  cache.read_with_columns(
      [&](const ScoringMap&, const std::shared_ptr<const ScoringColumns>& view) {
        pool.vector_lane_view = view;
        pool.vector_lane_rows.reserve(hits.size());
        // All lookups first, together: each misses the caches a few times,
        // and independent lookups overlap those misses where one
        // interleaved with scoring would wait for each in turn.
        std::vector<std::string_view> hit_rids(hits.size());
        for (std::size_t i = 0; i < hits.size(); ++i) hit_rids[i] = hits[i].rid;
        const std::vector<std::uint32_t> row_of_hit = view->rows_of(hit_rids);
        pool.vector_hit_rows.reserve(hits.size());
        for (const std::uint32_t row : row_of_hit) {
          if (row == kNoRow) continue;
          pool.vector_hit_rows.push_back(row);
          if (!defer) __builtin_prefetch(view->rows[row]);
        }
        std::sort(pool.vector_hit_rows.begin(), pool.vector_hit_rows.end());
        if (defer) {
          // The view is current under the lock, so its columns hold what the
          // rows hold: the hits are filtered and ranked without reading them.
          const ColumnFilter filter(*view, ctx.filters, ColumnFilter::Syntheses::kAny);
          for (std::size_t i = 0; i < hits.size(); ++i) {
            const std::uint32_t row = row_of_hit[i];
            if (row == kNoRow || !filter.passes(row)) continue;
            const double similarity = std::fmax(1.0 - hits[i].distance, 0.0);
            pool.deferred_at.push_back(
                {row, similarity,
                 candidate_score(similarity, view->created_at[row], view->importance[row],
                                 view->valence[row], ctx.weights, ctx.query_sentiment, ctx.now)});
            pool.vector_lane_rows.push_back(row);
          }
          pool.deferred = {&cache, view, &ctx.weights, ctx.query_sentiment, ctx.now};
          return 0;
        }
        for (std::size_t i = 0; i < hits.size(); ++i) {
          const IndexedHit& h = hits[i];
          const std::uint32_t row = row_of_hit[i];
          if (row == kNoRow) continue;
          const ScoringRow& entry = *view->rows[row];
          if (!passes_vector_lane_filters(h.rid, entry, ctx.filters)) continue;
          const double similarity = std::fmax(1.0 - h.distance, 0.0);
          pool.results.push_back(score_candidate_lean(h.rid, entry, similarity, ctx.weights,
                                                      ctx.query_sentiment, ctx.now));
          pool.vector_lane_rows.push_back(row);
        }
        return 0;
      });
  pool.vector_lane_count = pool.size();
}

namespace {

// Reads through `carried` what it can (see `fetch_lane_vectors`) and gives
// the positions left for the lookup by rid.
std::vector<std::size_t> read_carried_slots(const DeltaIndex& delta, const CarriedRows& carried,
                                            std::size_t count,
                                            std::shared_ptr<const HnswIndex>& cold,
                                            std::vector<std::optional<std::span<const float>>>& spans,
                                            std::vector<double>& norms) {
  std::vector<std::size_t> left;
  std::shared_ptr<const ScoringColumns::Slots> slots;
  // An empty delta overrides nothing; the overlay then copies no vector.
  if (carried.view && carried.rows.size() >= count && delta.delta_len() == 0) {
    DeltaIndex::Overlay overlay = delta.overlay();
    if (overlay.newest.empty() && overlay.cold) slots = carried.view->slots_made_in(overlay.cold);
    if (slots) cold = std::move(overlay.cold);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t row = slots ? carried.rows[i] : kNoCarriedRow;
    const std::uint32_t slot = row != kNoCarriedRow ? slots->slot[row] : ScoringColumns::kNoSlot;
    if (slot != ScoringColumns::kNoSlot && slot < cold->slot_count()) {
      if (norms.empty()) norms.assign(count, -1.0);
      spans[i] = cold->vector_at(slot);
      norms[i] = cold->norm_at(slot);
    } else {
      left.push_back(i);
    }
  }
  return left;
}

}  // namespace

Result<LaneVectors> fetch_lane_vectors(KorvaneDB& db, const std::vector<std::string>& rids,
                                       const CarriedRows* carried) {
  LaneVectors out;
  out.spans_.resize(rids.size());
  if (rids.empty()) return out;
  const std::shared_ptr<const SearchState> state = db.search_state();
  std::vector<std::string> misses;
  if (state && state->delta) {
    std::vector<std::size_t> left;
    if (carried) {
      left = read_carried_slots(*state->delta, *carried, rids.size(), out.cold_, out.spans_,
                                out.norms_);
    } else {
      left.resize(rids.size());
      for (std::size_t i = 0; i < rids.size(); ++i) left[i] = i;
    }
    if (!left.empty()) {
      std::vector<std::string> asked;
      if (left.size() < rids.size()) {
        asked.reserve(left.size());
        for (std::size_t i : left) asked.push_back(rids[i]);
      }
      out.indexed_ = state->delta->vectors_for(left.size() < rids.size() ? asked : rids);
      for (std::size_t j = 0; j < left.size(); ++j) {
        if (std::span<const float> v = out.indexed_.at(j); !v.empty()) {
          out.spans_[left[j]] = v;
        } else {
          misses.push_back(rids[left[j]]);
        }
      }
    }
  } else {
    misses = rids;
  }
  if (misses.empty()) return out;
  // Cold-tier memories and anything the index does not hold come from the
  // store.
  KV_ASSIGN_OR_RETURN(out.stored_, db.fetch_embeddings_by_rids(misses));
  for (std::size_t i = 0; i < rids.size(); ++i) {
    if (out.spans_[i]) continue;
    if (auto it = out.stored_.find(rids[i]); it != out.stored_.end()) out.spans_[i] = it->second;
  }
  return out;
}

QuerySimilarity::QuerySimilarity(std::span<const float> query) : query_(query) {
  for (float x : query_) query_sq_norm_ += static_cast<double>(x) * x;
  query_norm_ = std::sqrt(query_sq_norm_);
}

double QuerySimilarity::operator()(std::span<const float> v) const {
  const std::size_t n = std::min(query_.size(), v.size());
  double dot = 0.0;
  double sq_norm = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    dot += static_cast<double>(query_[i]) * v[i];
    sq_norm += static_cast<double>(v[i]) * v[i];
  }
  for (std::size_t i = n; i < v.size(); ++i) sq_norm += static_cast<double>(v[i]) * v[i];
  if (query_sq_norm_ == 0.0 || sq_norm == 0.0) return 0.0;
  return dot / (query_norm_ * std::sqrt(sq_norm));
}

PreparedQuery::PreparedQuery(std::span<const float> vector, const std::optional<std::string>& text)
    : similarity(vector) {
  if (!text) return;
  lowered = lowercase_full(*text);
  tokens = graph::tokenize(*text);
}

std::vector<std::optional<double>> QuerySimilarity::of_all(const LaneVectors& vectors) const {
  std::vector<std::optional<double>> out(vectors.size());
  const std::size_t n = query_.size();
  auto finish = [&](double dot, double sq_norm) -> double {
    if (query_sq_norm_ == 0.0 || sq_norm == 0.0) return 0.0;
    return dot / (query_norm_ * std::sqrt(sq_norm));
  };
  // Four vectors of the query's width at a time: eight independent sums,
  // each added in index order like the one-at-a-time form.
  std::size_t group[kSimilarityGroup];
  std::size_t filled = 0;
  auto flush_four = [&]() {
    const float* a = vectors.at(group[0])->data();
    const float* b = vectors.at(group[1])->data();
    const float* c = vectors.at(group[2])->data();
    const float* d = vectors.at(group[3])->data();
    double da = 0.0, db = 0.0, dc = 0.0, dd = 0.0;
    double sa = 0.0, sb = 0.0, sc = 0.0, sd = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double q = query_[i];
      const double xa = a[i], xb = b[i], xc = c[i], xd = d[i];
      da += q * xa;
      sa += xa * xa;
      db += q * xb;
      sb += xb * xb;
      dc += q * xc;
      sc += xc * xc;
      dd += q * xd;
      sd += xd * xd;
    }
    out[group[0]] = finish(da, sa);
    out[group[1]] = finish(db, sb);
    out[group[2]] = finish(dc, sc);
    out[group[3]] = finish(dd, sd);
    filled = 0;
  };
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const std::optional<std::span<const float>> v = vectors.at(i);
    if (!v) continue;
    if (v->size() != n) {
      out[i] = (*this)(*v);
      continue;
    }
    group[filled++] = i;
    if (filled == kSimilarityGroup) flush_four();
  }
  for (std::size_t j = 0; j < filled; ++j) out[group[j]] = (*this)(*vectors.at(group[j]));
  return out;
}

namespace {

double fallback_threshold(const ScoringColumns& view) {
  return view.size() <= kFallbackSmallStoreRows ? kFallbackImportanceSmall
                                                : kFallbackImportanceLarge;
}

double fallback_floor(const ScoringColumns& view) {
  return view.size() <= kFallbackSmallStoreRows ? kFallbackSimilaritySmall
                                                : kFallbackSimilarityLarge;
}

// The rows of `view` the fallback lane admits: importance, the recall's
// filters, and not `in_pool` when given.
class FallbackKeep {
 public:
  FallbackKeep(const LaneContext& ctx, const ScoringColumns& view,
               const std::vector<bool>* in_pool)
      : view_(view), threshold_(fallback_threshold(view)), filter_(view, ctx.filters),
        in_pool_(in_pool) {}
  bool operator()(std::uint32_t row) const {
    return view_.importance[row] >= threshold_ && !(in_pool_ && (*in_pool_)[row]) &&
           filter_.passes(row);
  }
  // The filter that decides alone, once the importance passed, when no
  // pool is left out and the recall filters on flags only; else null.
  const ColumnFilter* flags_only_filter() const {
    return in_pool_ == nullptr && filter_.reads_flags_only() ? &filter_ : nullptr;
  }

 private:
  const ScoringColumns& view_;
  const double threshold_;
  const ColumnFilter filter_;
  const std::vector<bool>* in_pool_;
};

// The rows the fallback lane admits (`FallbackKeep`, then the floor), with
// their similarities, in row order. Outside the cache's lock (the view's
// arrays are immutable), and in one pass: most rows of a large store miss
// the floor, and they need no second look.
Result<std::vector<std::pair<std::uint32_t, double>>> scan_for_fallback(
    const LaneContext& ctx, const ScoringColumns& view, const std::vector<bool>* in_pool) {
  const FallbackKeep keep(ctx, view, in_pool);
  return rows_reaching_floor(ctx.db, view, keep, ctx.similarity(), fallback_floor(view),
                             kParallelScanWork, kCompactScanWork, fallback_threshold(view));
}

}  // namespace

// The prepared early scan: its row test, the scan cut into shares and the
// results each share scored.
struct EarlyFallbackScan::Job {
  Job(const LaneContext& ctx, const ScoringColumns& view, std::size_t parallel_work,
      std::size_t compact_work)
      : ctx(ctx), view(view), keep(ctx, view, nullptr),
        scan(ctx.db, view, keep, ctx.similarity(), fallback_floor(view),
             parallel_work ? parallel_work : kParallelScanWork,
             compact_work ? compact_work : kCompactScanWork, fallback_threshold(view)) {
    if (const ColumnFilter* filter = keep.flags_only_filter()) scan.keep_by_flags(*filter);
  }

  // The lane's score of a row of `similarity` with these inputs.
  double score_of(double similarity, const ScoringColumns::Slots::ScoreInputs& in) const {
    return candidate_score(similarity, in.created_at, in.importance, in.valence, ctx.weights,
                           ctx.query_sentiment, ctx.now);
  }

  // The scores of `rows` (pairs of row and similarity), in their order, from
  // the view's columns: the inputs the lane reads from the rows themselves,
  // which are the same while the view is current.
  void score(const std::vector<std::pair<std::uint32_t, double>>& rows,
             std::vector<double>& out) const {
    out.clear();
    out.reserve(rows.size());
    for (const auto& [row, similarity] : rows) {
      out.push_back(
          score_of(similarity, {view.created_at[row], view.importance[row], view.valence[row]}));
    }
  }

  // The same for the rows share `t` admitted, from the copies of those
  // inputs kept beside their slots, which the share walked in order.
  void score_share(std::size_t t, std::vector<double>& out) const {
    const auto& rows = scan.share_admitted(t);
    out.clear();
    if (rows.empty()) return;
    const auto& slots = scan.share_admitted_slots(t);
    const auto& inputs = scan.slots()->score_inputs_of_slot;
    out.reserve(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
      out.push_back(score_of(rows[k].second, inputs[slots[k]]));
    }
  }

  bool servable(std::uint32_t row) const {
    return (view.flags[row] & ScoringColumns::kUnverifiedSynthesis) == 0;
  }

  // Share `t`'s rank keys and its count of servable rows, and as cut
  // candidates its `share_quota` rows of smallest key, ties included (all
  // its rows when it has no more), with the largest of their keys.
  void cut_share(std::size_t t, const std::vector<double>& scores) {
    const auto& rows = scan.share_admitted(t);
    std::vector<std::uint64_t>& keys = share_keys[t];
    keys.resize(scores.size());
    std::size_t servable_rows = 0;
    for (std::size_t k = 0; k < scores.size(); ++k) {
      keys[k] = rank_key(scores[k]);
      if (servable(rows[k].first)) ++servable_rows;
    }
    share_servable[t] = servable_rows;
    std::uint64_t at = std::numeric_limits<std::uint64_t>::max();
    if (keys.size() > share_quota) {
      std::vector<std::uint64_t> sorted(keys);
      const auto nth = sorted.begin() + static_cast<std::ptrdiff_t>(share_quota - 1);
      std::nth_element(sorted.begin(), nth, sorted.end());
      at = *nth;
    }
    share_threshold[t] = at;
    std::vector<CutCandidate>& out = share_candidates[t];
    for (std::size_t k = 0; k < scores.size(); ++k) {
      if (keys[k] <= at) out.push_back({{rows[k].first, rows[k].second, scores[k]}, keys[k]});
    }
  }

  const LaneContext& ctx;
  const ScoringColumns& view;
  const FallbackKeep keep;
  FloorScan scan;
  // The scores of each share's admitted rows, in its order.
  std::vector<std::vector<double>> share_scores;
  // With a cut to find (`needed` > 0): per share, what `cut_share` found.
  struct CutCandidate {
    DeferredResult row;
    std::uint64_t key;
  };
  std::size_t needed = 0;
  std::size_t share_quota = 0;
  std::vector<std::vector<std::uint64_t>> share_keys;
  std::vector<std::vector<CutCandidate>> share_candidates;
  std::vector<std::uint64_t> share_threshold;
  std::vector<std::size_t> share_servable;
};

EarlyFallbackScan::EarlyFallbackScan() = default;
EarlyFallbackScan::~EarlyFallbackScan() = default;

bool EarlyFallbackScan::take_view(const LaneContext& ctx) {
  view = ctx.db.scoring_cache().read_with_columns(
      [](const ScoringMap&, const std::shared_ptr<const ScoringColumns>& now) { return now; });
  return scan_worth_a_worker(view->size(), ctx.query.size());
}

std::size_t EarlyFallbackScan::prepare(const LaneContext& ctx) {
  done = false;
  admitted.clear();
  scores.clear();
  in_row_order = true;
  cut_key = std::numeric_limits<std::uint64_t>::max();
  held.clear();
  servable_above = 0;
  job_.reset();
  job_ = std::make_unique<Job>(ctx, *view, parallel_work, compact_work);
  if (job_->scan.shares() > 1) {
    const std::size_t finer =
        std::min(kEarlySharesPerWorker * ctx.db.recall_workers().capacity(),
                 view->size() / kMinEarlyShareSlots);
    if (finer > job_->scan.shares()) job_->scan.split_into(finer);
  }
  job_->share_scores.assign(job_->scan.shares(), {});
  if (ctx.fused_head > 0) {
    job_->needed = ctx.fused_head + ctx.pool_before_fallback;
    const std::size_t shares = job_->scan.shares();
    // Twice a share's part of the head, so that the shares' candidates
    // nearly always hold the cut; a share they miss is walked again.
    job_->share_quota = 2 * job_->needed / shares + kCutQuotaSlack;
    job_->share_keys.assign(shares, {});
    job_->share_candidates.assign(shares, {});
    job_->share_threshold.assign(shares, 0);
    job_->share_servable.assign(shares, 0);
  }
  return job_->scan.shares();
}

void EarlyFallbackScan::run_share(std::size_t t) {
  if (!job_ || t >= job_->share_scores.size()) return;
  job_->scan.run_share(t);
  // Scored into a list of its own, moved in after: the shares' lists sit
  // side by side, and writing them in place would share cache lines
  // between the threads.
  std::vector<double> scores;
  job_->score_share(t, scores);
  if (job_->needed > 0) job_->cut_share(t, scores);
  job_->share_scores[t] = std::move(scores);
}

void EarlyFallbackScan::finish() {
  if (!job_) return;
  const std::unique_ptr<Job> job = std::move(job_);
  std::vector<std::uint32_t> sources;
  // Putting the rows in row order costs more than the rest of the join:
  // where a cut may spare the lane all but a few of them, it waits for the
  // lane to ask (`put_in_row_order`).
  in_row_order = job->needed == 0;
  auto found = job->scan.finish(&sources, in_row_order);
  // A failed scan is left to the lane, which runs it again and reports.
  if (!found.ok()) return;
  admitted = std::move(*found);
  done = true;
  // The shares scored their rows; each joined row names its place among
  // them, and the rows measured after the shares (the delta's and the
  // store's) are scored here.
  std::vector<double> share_at;  // the shares' scores, in share order
  share_at.reserve(admitted.size());
  for (const std::vector<double>& share : job->share_scores) {
    share_at.insert(share_at.end(), share.begin(), share.end());
  }
  scores.resize(admitted.size());
  std::vector<std::pair<std::uint32_t, double>> rest;
  std::vector<std::size_t> rest_at;
  for (std::size_t k = 0; k < admitted.size(); ++k) {
    if (sources[k] < share_at.size()) {
      scores[k] = share_at[sources[k]];
    } else {
      rest.push_back(admitted[k]);
      rest_at.push_back(k);
    }
  }
  std::vector<double> rest_scores;
  job->score(rest, rest_scores);
  for (std::size_t j = 0; j < rest.size(); ++j) scores[rest_at[j]] = rest_scores[j];
  if (job->needed > 0) find_cut(*job, sources, share_at.size());
}

void EarlyFallbackScan::put_in_row_order() {
  if (in_row_order) return;
  std::vector<std::uint32_t> from;
  sort_by_row(admitted, &from);
  std::vector<double> sorted(scores.size());
  for (std::size_t k = 0; k < from.size(); ++k) sorted[k] = scores[from[k]];
  scores = std::move(sorted);
  in_row_order = true;
}

void EarlyFallbackScan::find_cut(const Job& job, const std::vector<std::uint32_t>& sources,
                                 std::size_t from_shares) {
  // The shares' candidates and the rows measured after the shares, which
  // all are candidates.
  std::vector<Job::CutCandidate> candidates;
  std::size_t servable = 0;
  for (std::size_t t = 0; t < job.share_candidates.size(); ++t) {
    candidates.insert(candidates.end(), job.share_candidates[t].begin(),
                      job.share_candidates[t].end());
    servable += job.share_servable[t];
  }
  for (std::size_t k = 0; k < admitted.size(); ++k) {
    if (sources[k] < from_shares) continue;
    const auto [row, similarity] = admitted[k];
    candidates.push_back({{row, similarity, scores[k]}, rank_key(scores[k])});
    if (job.servable(row)) ++servable;
  }
  // A few rows past the head are not worth the bookkeeping.
  const std::size_t needed = job.needed;
  if (servable <= 2 * needed) return;
  // Any key with `needed` servable rows at or under it will do: the one
  // of the candidates, which are rows of the scan.
  std::vector<std::uint64_t> servable_keys;
  for (const Job::CutCandidate& c : candidates) {
    if (job.servable(c.row.row)) servable_keys.push_back(c.key);
  }
  if (servable_keys.size() < needed) return;
  const auto nth = servable_keys.begin() + static_cast<std::ptrdiff_t>(needed - 1);
  std::nth_element(servable_keys.begin(), nth, servable_keys.end());
  cut_key = *nth;
  // A share whose candidates stop under the cut has more rows at or under
  // it: they are found in its keys.
  for (std::size_t t = 0; t < job.share_keys.size(); ++t) {
    if (job.share_threshold[t] >= cut_key) continue;
    const auto& rows = job.scan.share_admitted(t);
    const std::vector<std::uint64_t>& keys = job.share_keys[t];
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (keys[k] > job.share_threshold[t] && keys[k] <= cut_key) {
        candidates.push_back({{rows[k].first, rows[k].second, job.share_scores[t][k]}, keys[k]});
      }
    }
  }
  std::size_t servable_under = 0;
  for (const Job::CutCandidate& c : candidates) {
    if (c.key > cut_key) continue;
    held.push_back(c.row);
    if (job.servable(c.row.row)) ++servable_under;
  }
  servable_above = servable - servable_under;
}

void EarlyFallbackScan::run(const LaneContext& ctx) {
  const std::size_t shares = prepare(ctx);
  run_tasks(shares, [&](std::size_t t) { run_share(t); });
  finish();
}

namespace {

// Hands the rows of `scan` past its cut to the pool as its fallback tail.
// The rows already in the pool were left out of the lane; those of them
// past the cut and servable are no held-back rows.
void hold_back_tail(EarlyFallbackScan& scan, const ScoringColumns& columns,
                    std::vector<bool> in_pool, CandidatePool& pool) {
  auto tail = std::make_shared<FallbackTail>();
  tail->servable = scan.servable_above;
  for (std::size_t k = 0; k < scan.admitted.size(); ++k) {
    const std::uint32_t row = scan.admitted[k].first;
    if (!in_pool[row]) continue;
    const bool servable = (columns.flags[row] & ScoringColumns::kUnverifiedSynthesis) == 0;
    if (servable && rank_key(scan.scores[k]) > scan.cut_key) --tail->servable;
  }
  tail->admitted = std::move(scan.admitted);
  tail->scores = std::move(scan.scores);
  tail->in_pool = std::move(in_pool);
  tail->cut_key = scan.cut_key;
  pool.fallback_tail = std::move(tail);
}

}  // namespace

Status run_importance_fallback_lane(const LaneContext& ctx, CandidatePool& pool) {
  const ScoringCache& cache = ctx.db.scoring_cache();
  std::shared_ptr<const ScoringColumns> columns;
  std::vector<bool> in_pool;
  cache.read_with_columns(
      [&](const ScoringMap&, const std::shared_ptr<const ScoringColumns>& view) {
        columns = view;
        in_pool = rows_in_pool(*view, pool);
        return 0;
      });
  std::vector<std::pair<std::uint32_t, double>> admitted;
  EarlyFallbackScan* early = ctx.early_fallback;
  // Measured and ranked beside the search while the view (and so every
  // row's entry) was the one it still is.
  auto usable = [&] {
    return early && early->done && early->view == columns &&
           early->scores.size() == early->admitted.size();
  };
  // Without such a scan (a store too small to wake a worker for, or a view
  // replaced since), the lane runs the same scan now when its rows can stay
  // unbuilt: it measures the pool's rows too, but building each admitted
  // row, as the scan below does, costs far more than measuring one.
  EarlyFallbackScan own;
  if (!usable() && later_lanes_leave_pool(ctx)) {
    own.view = columns;
    own.run(ctx);
    early = &own;
  }
  const bool early_usable = usable();
  // Building a result costs far more than ranking one, and most do not
  // survive fusion: where no later lane reads or changes the pool, the rows
  // stay unbuilt (after the vector lane's, if it left its own unbuilt from
  // the same view), and fusion builds only the ones it keeps. Built results
  // go to `results`, so any unbuilt ones before them are built first.
  const bool defer = early_usable && later_lanes_leave_pool(ctx) &&
                     (pool.deferred_at.empty() || pool.deferred.view == columns);
  if (!defer) pool.settle();
  const std::size_t base = pool.size();
  // Where fusion keeps only a head of the list, the rows past the scan's
  // cut stay out of the pool (see `FallbackTail`): the pool's rows must be
  // carried from the lane's view, which fusion judges them by, and be no
  // more than the cut left room for.
  const bool hold_back = defer && early->cut_key != std::numeric_limits<std::uint64_t>::max() &&
                         columns == pool.vector_lane_view && pool.lane_rows_aligned &&
                         base <= ctx.pool_before_fallback;
  if (hold_back) {
    admitted.reserve(early->held.size());
    pool.deferred_at.reserve(pool.deferred_at.size() + early->held.size());
    for (const DeferredResult& d : early->held) {
      if (in_pool[d.row]) continue;
      admitted.emplace_back(d.row, d.similarity);
      pool.deferred_at.push_back(d);
    }
  } else if (early_usable) {
    early->put_in_row_order();
    admitted.reserve(early->admitted.size());
    if (defer) pool.deferred_at.reserve(early->admitted.size());
    for (std::size_t k = 0; k < early->admitted.size(); ++k) {
      const auto [row, similarity] = early->admitted[k];
      if (in_pool[row]) continue;
      admitted.push_back(early->admitted[k]);
      if (defer) pool.deferred_at.push_back({row, similarity, early->scores[k]});
    }
    if (!defer) score_rows(ctx, columns, admitted, std::nullopt, pool);
  } else {
    KV_ASSIGN_OR_RETURN(admitted, scan_for_fallback(ctx, *columns, &in_pool));
    score_rows(ctx, columns, admitted, std::nullopt, pool);
  }
  if (defer) pool.deferred = {&cache, columns, &ctx.weights, ctx.query_sentiment, ctx.now};
  // Every admitted row became a result, in order: they carry their rows.
  if (columns == pool.vector_lane_view && pool.size() - base == admitted.size()) {
    pool.fallback_lane_begin = base;
    pool.fallback_lane_rows.reserve(admitted.size());
    for (const auto& [row, similarity] : admitted) pool.fallback_lane_rows.push_back(row);
  }
  if (hold_back) {
    hold_back_tail(*early, *columns, std::move(in_pool), pool);
  }
  return ok_status();
}

Status run_event_time_window_lane(const LaneContext& ctx, const RidSet& universe,
                                  CandidatePool& pool) {
  const ScoringCache& cache = ctx.db.scoring_cache();
  const RidSet in_pool = rids_in_pool(pool);
  std::vector<std::string> collected = cache.read([&](const ScoringMap& rows) {
    std::vector<std::string> out;
    for (const std::string& rid : universe) {
      if (in_pool.contains(rid)) continue;
      auto row = rows.find(rid);
      if (row != rows.end() && passes_recall_filters(rid, row->second, ctx.filters)) {
        out.push_back(rid);
      }
    }
    return out;
  });
  if (collected.empty()) return ok_status();

  KV_ASSIGN_OR_RETURN(LaneVectors vectors, fetch_lane_vectors(ctx.db, collected));
  const QuerySimilarity& similarity_to = ctx.similarity();
  cache.read([&](const ScoringMap& rows) {
    for (std::size_t i = 0; i < collected.size(); ++i) {
      const std::string& rid = collected[i];
      auto row = rows.find(rid);
      if (row == rows.end()) continue;
      // No similarity floor: the window's memories come back even for an
      // unrelated query vector, ranked by their scores.
      std::optional<std::span<const float>> vec = vectors.at(i);
      const double similarity = vec ? similarity_to(*vec) : 0.0;
      RecallResult r =
          score_candidate(rid, row->second, similarity, ctx.weights, ctx.query_sentiment, ctx.now);
      r.why_retrieved.emplace_back(kReasonEventTimeWindow);
      pool.results.push_back(std::move(r));
    }
    return 0;
  });
  return ok_status();
}

namespace {

// Candidates of the mounted packs, each searched through its own index,
// under the recall's own filters.
Result<std::vector<RecallResult>> collect_pack_candidates(const LaneContext& ctx) {
  const RecallFilters& f = ctx.filters;
  auto owned = [](std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  };
  PackFilters filters{f.time_window,    f.certainty_min, owned(f.memory_type), owned(f.namespace_),
                      owned(f.domain), owned(f.source),  f.include_consolidated};
  return pack::collect_pack_candidates(ctx.db, ctx.query, ctx.args.top_k, ctx.now,
                                       ctx.query_sentiment, ctx.weights, filters);
}

}  // namespace

Status run_pack_candidates(const LaneContext& ctx, CandidatePool& pool) {
  if (!ctx.db.has_mounted_packs()) return ok_status();
  KV_ASSIGN_OR_RETURN(std::vector<RecallResult> found, collect_pack_candidates(ctx));
  merge_pack_candidates(std::move(found), pool);
  return ok_status();
}

void merge_pack_candidates(std::vector<RecallResult> candidates, CandidatePool& pool) {
  if (candidates.empty()) return;
  pool.settle();  // the pack results follow every earlier lane's
  KV_LOG(kDebug, kLogRecall, "merged pack candidates", {"count", candidates.size()});
  for (RecallResult& r : candidates) {
    pool.pack_rids.insert(r.rid);
    pool.results.push_back(std::move(r));
  }
}

Status run_superseded_filter(const LaneContext& ctx, CandidatePool& pool) {
  if (ctx.args.include_superseded || !ctx.db.status_read_policy() || pool.size() == 0) {
    return ok_status();
  }
  // Checked before the pool's rids are copied out for the lookup.
  KV_ASSIGN_OR_RETURN(bool any, has_superseding_links(ctx.db));
  if (!any) return ok_status();
  pool.settle();
  std::vector<std::string> rids;
  rids.reserve(pool.results.size());
  for (const RecallResult& r : pool.results) rids.push_back(r.rid);
  KV_ASSIGN_OR_RETURN(std::unordered_set<std::string> superseded,
                      superseded_among_linked(ctx.db, rids));
  if (superseded.empty()) return ok_status();
  RidSet drop(superseded.begin(), superseded.end());
  drop_rids_in_set(pool.results, drop);
  pool.lane_rows_aligned = false;
  return ok_status();
}

}  // namespace korvane
