// Candidate lanes of a recall attempt and the filters every lane applies.
//
// Each lane adds scored candidates (`RecallResult`) to the attempt's pool in
// a fixed order: the vector index, the important-memory fallback, the
// event-time window, the full-text runs and their merge, the claim ledger,
// the valence scan, the lexical rescue, graph expansion and mounted packs
// (recall_lanes.cc, recall_lanes_text.cc, recall_lanes_graph.cc). After them
// the superseded filter removes memories that a newer record replaced.
//
// The reasons of a result double as lane evidence for fusion and quotas
// ("keyword_match", "fts_sourced", "claims_match...", "graph-connected...",
// "lexical_rescue", "keyword_reserved"), so every lane writes its tag exactly.
//
// Lanes that compare stored vectors with the query read them through
// `fetch_lane_vectors`: from the in-memory vector index where it holds the
// memory (the same floats the store keeps), from the store for the rest, so
// a large store does not read thousands of vector blobs per recall.
//
// Thread safety: lanes run on the recalling thread. A lane holds the scoring
// cache's read lock only while it walks rows, never while SQL runs or stored
// vectors are read. Where a lane also needs the graph index, the graph's read
// lock comes first.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/types.h"
#include "engine/index/scoring_cache.h"
#include "vector/delta_index.h"
#include "vector/hit.h"

namespace korvane {

class KorvaneDB;
namespace db {
class Connection;
}
struct RecallArgs;
struct ScoringColumns;

// A set of rids that can be probed with a string_view.
using RidSet = std::unordered_set<std::string, RidHash, std::equal_to<>>;

// The caller's filter options, fixed for the whole recall. Texts are views
// into the recall's arguments.
struct RecallFilters {
  bool include_consolidated = false;
  std::optional<std::string_view> memory_type;
  std::optional<double> certainty_min;
  std::optional<std::pair<double, double>> time_window;
  std::optional<std::string_view> namespace_;
  std::optional<std::string_view> domain;
  std::optional<std::string_view> source;
  // Present only when the recall has an event-time bound; empty refuses all.
  const RidSet* event_universe = nullptr;

  static RecallFilters from_args(const RecallArgs& args, const RidSet* event_universe);
};

// May this memory appear in this recall at all? Tests, in order: event-time
// universe, synthesis state (absent or "verified"), status ("active", or
// "consolidated" too on request), type, time window, namespace, domain,
// source, minimum certainty.
bool passes_recall_filters(std::string_view rid, const ScoringRow& row, const RecallFilters& f);

// The vector lane's inline form: the same tests without the synthesis state
// (fusion drops unverified syntheses later).
bool passes_vector_lane_filters(std::string_view rid, const ScoringRow& row,
                                const RecallFilters& f);

// A result the fallback lane has ranked but not built: its row in the
// pool's `deferred.view`, its similarity and its score. Only the few that
// fusion keeps are ever built (`CandidatePool::settle`, fusion).
struct DeferredResult {
  std::uint32_t row = 0;
  double similarity = 0.0;
  double score = 0.0;
};

// What a deferred result is built from: the column view its row belongs
// to, the cache that view was taken from (whose read lock guards the view's
// row pointers) and the attempt's scoring inputs, which outlive the pool.
struct DeferredScoring {
  const ScoringCache* cache = nullptr;
  std::shared_ptr<const ScoringColumns> view;
  const LearnedWeights* weights = nullptr;
  double query_sentiment = 0.0;
  double now = 0.0;
};

// The importance-fallback lane's rows that fusion cannot keep, held back
// instead of entering the pool: on a store of 100,000 memories at default
// importance the lane admits thousands of rows, and fusion keeps about a
// hundred. Fusion ranks by rank key
// (`rank_key`) first; the pool holds every row of the lane whose key is at
// most `cut_key`, and at least `fused_head` of them are rows fusion keeps
// while the view is current (no flag drops them), so no row past the cut
// can rank among the head or among the first `top_k` of any ranking fusion
// makes. A held-back row is one of `admitted` not in `in_pool` whose key is
// above `cut_key`. They enter the pool as deferred results
// (`CandidatePool::restore_fallback_tail`) before anything reads the whole
// pool, or when the view changed, which gives the pool the lane would have
// made.
struct FallbackTail {
  std::vector<std::pair<std::uint32_t, double>> admitted;  // row and similarity, any order
  std::vector<double> scores;                              // of each admitted row
  std::vector<bool> in_pool;                               // by row, as the lane saw the pool
  std::uint64_t cut_key = 0;
  // Held-back rows that fusion would keep with a current view (not flagged
  // as unverified syntheses): they count in the fused list's length.
  std::size_t servable = 0;
};

// The pool of one attempt with the lane bookkeeping fusion needs.
struct CandidatePool {
  std::vector<RecallResult> results;
  // Every rid the vector search returned (before any filter), with the chunk
  // whose vector matched best (0: the memory's own vector). Read it through
  // `vector_hit_map`: the vector lane only keeps the hits in view
  // (`search_hits`), and the map is made from them when something first asks
  // (most recalls never do: a result carrying its row is checked against
  // `vector_hit_rows`).
  using VectorHitMap = std::unordered_map<std::string, std::uint32_t, RidHash, std::equal_to<>>;
  mutable VectorHitMap vector_hits;
  // The search's hits, which the attempt keeps until it ends.
  std::span<const IndexedHit> search_hits;
  mutable bool vector_hits_made = false;
  const VectorHitMap& vector_hit_map() const;
  // Lexical strength of each full-text hit.
  std::unordered_map<std::string, double, RidHash, std::equal_to<>> lexical_strengths;
  // Rids of candidates that came from mounted packs.
  RidSet pack_rids;
  // Size of the pool right after the vector lane (its results lead the
  // pool, built or not).
  std::size_t vector_lane_count = 0;
  // The column view the vector lane read its rows from, and the view's row
  // of each result it added (in `results` order): the fallback lane marks
  // them from this instead of looking their rids up again while the view is
  // still the cache's.
  std::shared_ptr<const ScoringColumns> vector_lane_view;
  std::vector<std::uint32_t> vector_lane_rows;
  // The view's row of every search hit it holds, filtered or not, sorted;
  // filled with `vector_lane_view`. A result that carries its row is a
  // search hit exactly when its row is listed, so fusion needs no rid lookup
  // for it (within one view, rows and rids name each other).
  std::vector<std::uint32_t> vector_hit_rows;
  // The same for the importance-fallback lane's results, which start at
  // `fallback_lane_begin`; set only when that lane read the same view.
  std::size_t fallback_lane_begin = 0;
  std::vector<std::uint32_t> fallback_lane_rows;
  // Cleared when a lane removes results, after which positions no longer
  // match the rows above.
  bool lane_rows_aligned = true;
  // Set by fusion: the carried row of each result in its final order
  // (kNoCarriedRow where none), or empty.
  std::vector<std::uint32_t> fused_rows;
  // Set by fusion: how many results the fused list holds, of which
  // `results` keeps the best ones the caller asked for.
  std::size_t fused_count = 0;
  // Whether the full-text stage ran a query at all (the query text had
  // keywords and the store is unencrypted), even one without hits; the
  // explain report tells "ran_empty" from "never_ran" by it.
  bool fulltext_ran = false;
  // The lexical rescue's statement, when the full-text stage ran it beside
  // its own runs (rid, unused rank); the rescue lane takes these hits, if it
  // runs at all, instead of running the statement again.
  std::optional<std::vector<std::pair<std::string, double>>> early_rescue_hits;
  // The vector and importance-fallback lanes' results while they are ranked
  // but not built (see `DeferredResult`), in lane order after `results`.
  // They wait only while no later lane reads or changes the pool, so they
  // carry no reason and no graph proximity: fusion then builds just the few
  // it keeps. `settle` builds them all; anything that reads the pool's
  // results or adds built ones after them settles first.
  std::vector<DeferredResult> deferred_at;
  DeferredScoring deferred;
  // The fallback lane's held-back rows (see `FallbackTail`), if any; the
  // lane's own deferred results end the pool while it is set.
  std::shared_ptr<const FallbackTail> fallback_tail;

  // Results in the pool, deferred ones included.
  std::size_t size() const { return results.size() + deferred_at.size(); }
  // The rid and the score of the i-th result, deferred ones following
  // `results`, read without building a deferred one.
  std::string_view rid_of(std::size_t i) const;
  double score_of(std::size_t i) const {
    return i < results.size() ? results[i].score : deferred_at[i - results.size()].score;
  }
  // Builds the deferred results and appends them to `results`. A result whose
  // memory left the cache since its row was ranked is left out (fusion would
  // drop it as unservable); then `lane_rows_aligned` is cleared.
  void settle();
  // Appends the fallback lane's held-back rows to the deferred results (and
  // their rows to the lane's), and lets go of the tail.
  void restore_fallback_tail();
  // Keeps the results at `order` (positions as `rid_of` counts them, all
  // distinct), in that order, building only the deferred ones kept; returns
  // for each kept position whether its result is in `results` now (false:
  // its memory left the cache, see `settle`).
  std::vector<bool> keep_in_order(const std::vector<std::uint32_t>& order);
};

// The rids of the pool's results.
RidSet rids_in_pool(const CandidatePool& pool);

// A result without a carried row.
inline constexpr std::uint32_t kNoCarriedRow = 0xffffffffu;
// The row of each result in `pool.vector_lane_view` where a lane carried it
// (see the pool's fields), else kNoCarriedRow; in `results` order.
std::vector<std::uint32_t> carried_rows(const CandidatePool& pool);

// Rows of a column view for a list of results, in the list's order
// (kNoCarriedRow where unknown).
struct CarriedRows {
  std::shared_ptr<const ScoringColumns> view;
  std::vector<std::uint32_t> rows;
};

class QuerySimilarity;
struct EarlyFallbackScan;
struct PreparedQuery;

// What every lane reads besides the pool.
struct LaneContext {
  KorvaneDB& db;
  const RecallArgs& args;
  std::span<const float> query;
  const RecallFilters& filters;
  const LearnedWeights& weights;
  double now = 0.0;
  double query_sentiment = 0.0;
  // The query as the attempt prepared it once, for every lane.
  const PreparedQuery& prepared;
  // The fallback lane's scan when it ran beside the index search; the lane
  // uses it (its rows and their scores) only if the cache's view is still
  // the one it read.
  EarlyFallbackScan* early_fallback = nullptr;
  // How many results of the fused list the attempt reads (0: all of them,
  // for a report of the whole pool), and the most results the lanes before
  // the fallback lane can add: with both, the fallback lane may hold back
  // the rows fusion cannot keep.
  std::size_t fused_head = 0;
  std::size_t pool_before_fallback = 0;

  const QuerySimilarity& similarity() const;
};

// The importance-fallback lane's scan of the whole cache, run before the
// pool exists (beside the index search, its shares on the recall workers),
// or by the lane itself when none ran and its rows may stay unbuilt: every
// row the lane's filters and floor admit, pool or not, in row order, each
// with the score the lane gives it. The lane then leaves out the rows
// already in the pool, which gives the rows, similarities and results the
// lane's row-by-row scan and scoring give.
//
// Thread safety: `take_view`, `prepare` and `finish` run on the recalling
// thread, in that order; between the last two, `run_share` may run on
// several threads at once for distinct shares (the scores come from the
// view's immutable columns, under no lock). The context given to `prepare`
// must outlive `finish`.
struct EarlyFallbackScan {
  std::shared_ptr<const ScoringColumns> view;
  std::vector<std::pair<std::uint32_t, double>> admitted;
  // The score of each admitted row as the lane scores it, in the same order:
  // computed from the view's columns by the threads that measured the rows,
  // so that the lane can rank them without building a result for each.
  std::vector<double> scores;
  // With a context that allows it (`LaneContext::fused_head`): a cut key
  // under which the pool can hold all the rows fusion may keep (see
  // `FallbackTail`; the largest key when there is no cut), the rows at or
  // under it with their scores, and how many rows above it are servable
  // (not flagged as unverified syntheses).
  std::uint64_t cut_key = std::numeric_limits<std::uint64_t>::max();
  std::vector<DeferredResult> held;
  std::size_t servable_above = 0;
  // Whether `admitted` (and `scores`) are in row order yet; with a cut
  // they may stay in the shares' order.
  bool in_row_order = true;
  bool done = false;
  // Work (rows × dimensions) per share and from which the first pass runs;
  // 0 keeps the scan's own thresholds (tests lower them).
  std::size_t parallel_work = 0;
  std::size_t compact_work = 0;

  EarlyFallbackScan();
  ~EarlyFallbackScan();
  EarlyFallbackScan(const EarlyFallbackScan&) = delete;
  EarlyFallbackScan& operator=(const EarlyFallbackScan&) = delete;

  // Takes the cache's current view, and says whether scanning it beside
  // the search pays (`scan_worth_a_worker`).
  bool take_view(const LaneContext& ctx);
  // Prepares the scan of the view taken; returns its number of shares.
  std::size_t prepare(const LaneContext& ctx);
  // Scans share `t` of the prepared scan.
  void run_share(std::size_t t);
  // Joins the shares; a failed scan leaves `done` false.
  void finish();
  // All three in turn on this thread's terms (the shares split as the
  // lane's own scan splits them).
  void run(const LaneContext& ctx);
  // Puts `admitted` and `scores` in row order, as the lane reads them
  // without a cut.
  void put_in_row_order();

 private:
  struct Job;
  // Sets the cut from the shares' candidates, with the job's `needed`
  // servable rows at or under the cut key (the head fusion keeps and the
  // rows the pool may hold); `sources` as `FloorScan::finish` gives them,
  // of which the first `from_shares` places are the shares'.
  void find_cut(const Job& job, const std::vector<std::uint32_t>& sources,
                std::size_t from_shares);
  std::unique_ptr<Job> job_;
};

// The rids whose event span overlaps [event_after, event_before] (either
// bound optional), narrowed to the recall's namespace. One pooled read.
Result<RidSet> read_event_time_universe(KorvaneDB& db, const std::optional<std::string>& ns,
                                        const std::optional<double>& event_after,
                                        const std::optional<double>& event_before);

// Importance a memory needs to enter the fallback lane, and the similarity
// floor it must reach, on small and large stores.
inline constexpr std::size_t kFallbackSmallStoreRows = 5000;
inline constexpr double kFallbackImportanceSmall = 0.7;
inline constexpr double kFallbackImportanceLarge = 0.5;
inline constexpr double kFallbackSimilaritySmall = 0.2;
inline constexpr double kFallbackSimilarityLarge = 0.15;

// Records the search hits for the pool's vector-hit map (`hits` must outlive
// the pool's use of it) and turns every hit that has a cache row and passes
// the filters into a candidate (similarity = max(1 - distance, 0)).
void run_vector_lane(const LaneContext& ctx, std::span<const IndexedHit> hits,
                     CandidatePool& pool);
// Adds important memories the vector search missed whose stored vector is
// close enough to the query.
Status run_importance_fallback_lane(const LaneContext& ctx, CandidatePool& pool);

// Vectors of a list of candidate memories, in the list's order: the index's
// copy where the published index holds the memory (the same floats the store
// keeps), else the stored one. Move-only, like the index view it holds.
class LaneVectors {
 public:
  // The vector of the i-th rid; absent when neither the index nor the store
  // has one.
  std::optional<std::span<const float>> at(std::size_t i) const { return spans_[i]; }
  std::size_t size() const { return spans_.size(); }
  // The norm of the i-th vector where the index keeps it (the vector was
  // read by slot), else a negative value.
  double norm_at(std::size_t i) const { return norms_.empty() ? -1.0 : norms_[i]; }

 private:
  friend Result<LaneVectors> fetch_lane_vectors(KorvaneDB& db,
                                                const std::vector<std::string>& rids,
                                                const CarriedRows* carried);
  std::shared_ptr<const HnswIndex> cold_;  // read by slot through carried rows
  IndexVectors indexed_;
  std::unordered_map<std::string, std::vector<float>> stored_;
  std::vector<std::optional<std::span<const float>>> spans_;
  std::vector<double> norms_;  // empty, or one per rid (negative: unknown)
};

// The vectors of `rids` (see LaneVectors). Only the rids the index does not
// hold are read from the store, in one call; a store error fails the lane.
// With `carried` (rows for at least the listed rids), a rid whose row has a
// slot in the cold index is read by that slot while the delta holds nothing
// that could override it, instead of being looked up by its rid.
Result<LaneVectors> fetch_lane_vectors(KorvaneDB& db, const std::vector<std::string>& rids,
                                       const CarriedRows* carried = nullptr);

// Cosine similarity of one query with many vectors, equal bit for bit to
// `cosine_similarity(query, v)`: the query's squared norm is summed once, and
// the dot product and the vector's squared norm are summed in one pass, each
// in the same order as there.
class QuerySimilarity {
 public:
  explicit QuerySimilarity(std::span<const float> query);
  double operator()(std::span<const float> v) const;
  // The similarity of every vector of the list, in its order; absent where
  // the list has no vector. Several vectors are summed side by side (each in
  // its own order), which is much faster than one at a time.
  std::vector<std::optional<double>> of_all(const LaneVectors& vectors) const;

  std::span<const float> vector() const { return query_; }
  // The query's norm, as every similarity divides by it.
  double norm() const { return query_norm_; }
  // The similarity for a dot product with a vector of norm `v_norm`
  // (the square root of its squared norm summed in element order, as the
  // vector index keeps it): the same division as above.
  double from_dot(double dot, double v_norm) const {
    if (query_sq_norm_ == 0.0 || v_norm == 0.0) return 0.0;
    return dot / (query_norm_ * v_norm);
  }

 private:
  std::span<const float> query_;
  double query_sq_norm_ = 0.0;
  double query_norm_ = 0.0;
};

// What an attempt derives from its query once, before any lane runs: the
// validated vector with its norm, the text lower-cased as a whole, and the
// text's entity tokens.
struct PreparedQuery {
  PreparedQuery(std::span<const float> vector, const std::optional<std::string>& text);

  QuerySimilarity similarity;
  std::optional<std::string> lowered;
  std::vector<std::string> tokens;  // empty without text
};

inline const QuerySimilarity& LaneContext::similarity() const { return prepared.similarity; }

// Tag of the memories the event-time window admits.
inline constexpr std::string_view kReasonEventTimeWindow = "event_time_window";
// Tag of the memories the valence scan admits.
inline constexpr std::string_view kReasonValenceMatch = "valence_match";

// Adds the memories of the event window that no earlier lane found, whatever
// their similarity (0 without a stored vector), tagged "event_time_window".
Status run_event_time_window_lane(const LaneContext& ctx, const RidSet& universe,
                                  CandidatePool& pool);
// Full-text runs over the query's keywords and their merge into the pool:
// keyword boosts for pool members, new candidates tagged "keyword_match" and
// "fts_sourced", and the lexical strengths. Only with query text on a store
// without encryption (its full-text index holds ciphertext otherwise).
Status run_fulltext_lanes(const LaneContext& ctx, CandidatePool& pool);
// Memories behind the claims that touch the entities the query names, one
// or two hops out ("claims_match: ...").
Status run_claims_lane(const LaneContext& ctx, CandidatePool& pool);
// Strongly felt, important memories of the query's sentiment ("valence_match").
Status run_valence_lane(const LaneContext& ctx, CandidatePool& pool);
// A broader keyword search when nothing so far scored 0.55 ("lexical_rescue").
Status run_lexical_rescue_lane(const LaneContext& ctx, CandidatePool& pool);
// Lifts pool members linked to the entities the query names (or the best
// results' entities) and their two-hop neighbourhood, and admits memories
// linked to them ("graph-connected via ...").
Status run_graph_expansion_lane(const LaneContext& ctx, CandidatePool& pool);
// Candidates from mounted knowledge packs; none while the engine's pack list
// is empty.
Status run_pack_candidates(const LaneContext& ctx, CandidatePool& pool);
// Appends pack candidates (already scored and trust-scaled) to the pool and
// notes their rids; no comparison with the pool's rids, no re-filtering.
void merge_pack_candidates(std::vector<RecallResult> candidates, CandidatePool& pool);

// Whether the store holds any active, selected "supersedes" link (one
// pooled read).
Result<bool> has_superseding_links(KorvaneDB& db);
// Whether the one-value EXISTS query `sql` holds on `conn` (a cached
// statement), for probes on a connection the caller holds.
Result<bool> exists_on(db::Connection& conn, std::string_view sql);
// The query behind `has_superseding_links`.
inline constexpr std::string_view kAnySupersedingLinkSql =
    "SELECT EXISTS (SELECT 1 FROM record_links WHERE link_type = 'supersedes' AND status = "
    "'active' AND selection_state = 'selected')";

// Removes from the pool every memory that an active, selected "supersedes"
// link replaced, unless the caller keeps them or the store's read policy is
// "legacy".
Status run_superseded_filter(const LaneContext& ctx, CandidatePool& pool);

// Removes the results whose rid is in `rids`; the others keep their order.
void drop_rids_in_set(std::vector<RecallResult>& results, const RidSet& rids);

}  // namespace korvane
