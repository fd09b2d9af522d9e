/*
 * Builds the candidates of a recall and removes the ones it must not return. The recall's
 * arguments become one set of filters, which decides for each cached scoring row whether its
 * memory may enter the shared pool. The vector lane scores the index's hits into that pool first,
 * the importance fallback then adds memories the pool does not hold yet, and the superseded filter
 * takes out what newer records replace. That last step sees just what is in the pool when it runs,
 * so a candidate added after it goes unchecked. Scoring rows come from the cache, while vectors,
 * event times and links are read from the store.
 */
#include "engine/recall_lanes.h"

#include <algorithm>

#include "base/vector_bytes.h"
#include "cognition/similarity.h"
#include "engine/durable_embeddings.h"
#include "engine/engine.h"
#include "engine/recall.h"
#include "engine/recall_score.h"

namespace korvane {
namespace {

constexpr std::string_view kStatusActive = "active";
constexpr std::string_view kStatusConsolidated = "consolidated";
constexpr std::string_view kSynthesisVerified = "verified";
// Rids per superseded-link statement.
constexpr std::size_t kSupersededRidsPerStatement = 500;

// The view points into the caller's string, which must outlive it; an absent value stays absent
// and so sets no filter.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

RidSet pool_rids(const CandidatePool& pool) {
  RidSet rids;
  rids.reserve(pool.results.size());
  for (const RecallResult& r : pool.results) rids.insert(r.rid);
  return rids;
}

// Numbers start at 1 to match the bind positions: n = 3 gives "?1,?2,?3", and n = 0 gives an empty
// string.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i > 1) out += ',';
    out += '?';
    out += std::to_string(i);
  }
  return out;
}

}  // namespace

// The text filters are views into `args` and the universe is kept as a pointer, so both must
// outlive the filters. A temporary `args` would leave them dangling.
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

// A filter that is not set lets every row through. A null universe is no limit, but an empty one
// refuses every memory.
bool passes_vector_lane_filters(std::string_view rid, const ScoringRow& row,
                                const RecallFilters& f) {
  if (f.event_universe && !f.event_universe->contains(rid)) return false;
  const std::string_view status = row.consolidation_status;
  // Consolidated memories pass only on request; a row of any status other than these two is
  // refused whatever the arguments say.
  if (status != kStatusActive && !(f.include_consolidated && status == kStatusConsolidated)) {
    return false;
  }
  if (f.memory_type && row.type != *f.memory_type) return false;
  // Both ends count as inside: a window of 10 to 20 keeps rows created at exactly 10 and at
  // exactly 20.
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
  // This is the one rule added to the vector lane's: a row with a synthesis state must be
  // verified, and a row without one is not held back by it.
  if (row.synthesis_state && *row.synthesis_state != kSynthesisVerified) return false;
  return passes_vector_lane_filters(rid, row, f);
}

void drop_rids_in_set(std::vector<RecallResult>& results, const RidSet& rids) {
  if (rids.empty()) return;
  std::erase_if(results, [&](const RecallResult& r) { return rids.contains(r.rid); });
}

// Finds the memories whose event span overlaps the asked window, ends included. A span of 5 to 12
// meets a window of 10 to 20 because 12 >= 10 and 5 <= 20. A memory with no end time counts as a
// point at its start, and one with no start time is left out.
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
  KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare(sql));
  // Values must be bound in the order the conditions were added, since an absent one takes no
  // number: without a namespace, `event_after` is ?1 and `event_before` is ?2.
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
  // A rid for which the store returned no vector has no entry here, so callers must check each
  // lookup.
  for (auto& [rid, e] : stored) out.emplace(rid, deserialize_f32(e.embedding));
  return out;
}

// Returns those of `rids` that are the target of an active, selected supersedes link. The list is
// cut up to bound the parameters of one statement: 1200 rids run as 500, 500 and 200. The set also
// merges a rid found in more than one batch.
Result<std::unordered_set<std::string>> KorvaneDB::superseded_rids_among(
    const std::vector<std::string>& rids) {
  std::unordered_set<std::string> superseded;
  if (rids.empty()) return superseded;
  ConnGuard guard = read_conn();
  for (std::size_t start = 0; start < rids.size(); start += kSupersededRidsPerStatement) {
    const std::size_t n = std::min(kSupersededRidsPerStatement, rids.size() - start);
    KV_ASSIGN_OR_RETURN(
        db::Statement stmt,
        guard->prepare("SELECT DISTINCT target_rid FROM record_links WHERE link_type = "
                       "'supersedes' AND status = 'active' AND selection_state = 'selected' "
                       "AND target_rid IN (" + placeholders(n) + ")"));
    // Positions restart at 1 in each batch, so `rids[500]` is bound to ?1 of the second statement.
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

void run_vector_lane(const LaneContext& ctx, std::span<const IndexedHit> hits,
                     CandidatePool& pool) {
  // Hits are noted before any filtering, so `vector_hits` can name memories that never become
  // candidates.
  for (const IndexedHit& h : hits) pool.vector_hits.emplace(h.rid, h.chunk);
  ctx.db.scoring_cache().read([&](const ScoringMap& rows) {
    for (const IndexedHit& h : hits) {
      auto it = rows.find(h.rid);
      // The index can name a memory the cache has no row for; without a row it can be neither
      // filtered nor scored.
      if (it == rows.end()) continue;
      if (!passes_vector_lane_filters(h.rid, it->second, ctx.filters)) continue;
      // A distance of 0.3 gives 0.7, and one of 1.4 gives 0 rather than a negative score. `fmax`
      // also turns a NaN distance into 0.
      const double similarity = std::fmax(1.0 - h.distance, 0.0);
      pool.results.push_back(score_candidate(h.rid, it->second, similarity, ctx.weights,
                                             ctx.query_sentiment, ctx.now));
    }
    return 0;
  });
  // This is the size of the whole pool, so it counts this lane's candidates alone only if the pool
  // was empty before.
  pool.vector_lane_count = pool.results.size();
}

// Works in three steps: pick rids under the cache's read, fetch their vectors from the store
// outside it, then score under a second read. The cache is thus not held during the store read,
// but rows may change or go in between. Thresholds for importance and similarity both depend on
// the store's size.
Status run_importance_fallback_lane(const LaneContext& ctx, CandidatePool& pool) {
  const ScoringCache& cache = ctx.db.scoring_cache();
  const bool small = cache.size() <= kFallbackSmallStoreRows;
  const double threshold = small ? kFallbackImportanceSmall : kFallbackImportanceLarge;
  const double floor = small ? kFallbackSimilaritySmall : kFallbackSimilarityLarge;

  const RidSet in_pool = pool_rids(pool);
  std::vector<std::string> collected = cache.read([&](const ScoringMap& rows) {
    std::vector<std::string> out;
    for (const auto& [rid, row] : rows) {
      // Written as a negated >= so that a NaN importance is refused too. Skipping rids already in
      // the pool keeps a memory from being scored into it twice.
      if (!(row.importance >= threshold) || in_pool.contains(rid)) continue;
      if (passes_recall_filters(rid, row, ctx.filters)) out.push_back(rid);
    }
    return out;
  });
  if (collected.empty()) return ok_status();

  KV_ASSIGN_OR_RETURN(auto vectors, ctx.db.fetch_embeddings_by_rids(collected));
  cache.read([&](const ScoringMap& rows) {
    for (const std::string& rid : collected) {
      auto row = rows.find(rid);
      auto vec = vectors.find(rid);
      // The row is looked up again because it may have left the cache since the first read; a
      // memory without a stored vector has no similarity to score.
      if (row == rows.end() || vec == vectors.end()) continue;
      const double similarity = cosine_similarity(ctx.query, vec->second);
      // A similarity equal to the floor is kept.
      if (similarity < floor) continue;
      pool.results.push_back(
          score_candidate(rid, row->second, similarity, ctx.weights, ctx.query_sentiment, ctx.now));
    }
    return 0;
  });
  return ok_status();
}

// The memories of the event window that no earlier lane found join with
// the tag "event_time_window" once stored event spans are searchable here.
Status run_event_time_window_lane(const LaneContext&, const RidSet&, CandidatePool&) {
  return ok_status();
}

// Full-text runs over the query's keywords and their merge into the pool
// ("fts_sourced", "keyword_match"); only with query text on a store without
// encryption.
Status run_fulltext_lanes(const LaneContext&, CandidatePool&) { return ok_status(); }

// Memories that back claims matching the query ("claims_match...").
Status run_claims_lane(const LaneContext&, CandidatePool&) { return ok_status(); }

// Emotionally weighted memories of the query's sentiment; only when the
// query has a sentiment.
Status run_valence_lane(const LaneContext&, CandidatePool&) { return ok_status(); }

// Memories that share rare query words when the best candidate scores low
// ("lexical_rescue").
Status run_lexical_rescue_lane(const LaneContext&, CandidatePool&) { return ok_status(); }

// Memories linked to entities the query names ("graph-connected...");
// only with expand_entities.
Status run_graph_expansion_lane(const LaneContext&, CandidatePool&) { return ok_status(); }

// Candidates from mounted knowledge packs, scaled by the pack's trust.
Status run_pack_candidates(const LaneContext&, CandidatePool&) { return ok_status(); }

// Does nothing when the caller asked for superseded memories, when the store's status policy is
// off or when the pool is empty. If the link query fails, the error is returned and the pool stays
// as it was.
Status run_superseded_filter(const LaneContext& ctx, CandidatePool& pool) {
  if (ctx.args.include_superseded || !ctx.db.status_read_policy() || pool.results.empty()) {
    return ok_status();
  }
  std::vector<std::string> rids;
  rids.reserve(pool.results.size());
  for (const RecallResult& r : pool.results) rids.push_back(r.rid);
  KV_ASSIGN_OR_RETURN(std::unordered_set<std::string> superseded,
                      ctx.db.superseded_rids_among(rids));
  if (superseded.empty()) return ok_status();
  RidSet drop(superseded.begin(), superseded.end());
  drop_rids_in_set(pool.results, drop);
  return ok_status();
}

}  // namespace korvane
