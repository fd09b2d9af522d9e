/*
 * Turns a query vector, with optional text and filters, into ranked memories by repeating whole
 * attempts until one completes with no correction in between. The loop waits for an even
 * correction counter and passes that value to the attempt, which compares it again at its end and
 * reports a retry as an absent result. Inside an attempt the lanes add to one shared candidate
 * pool through a common context; fusion ranks the pool, selection cuts it, and only then are texts
 * fetched. Capture and explain hooks read the pool between those steps, so their places in the
 * sequence matter.
 */
#include "engine/recall/recall.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/debug_quoted.h"
#include "base/log.h"
#include "engine/engine.h"
#include "engine/store/meta.h"
#include "engine/pack/pack_recall.h"
#include "engine/recall/recall_capture.h"
#include "engine/recall/recall_effects.h"
#include "engine/recall/recall_explain.h"
#include "engine/recall/recall_fusion.h"
#include "engine/recall/recall_hydrate.h"
#include "engine/recall/recall_lanes.h"
#include "engine/recall/recall_lanes_text.h"
#include "engine/recall/recall_score.h"
#include "engine/recall/recall_select.h"
#include "engine/recall/recall_workers.h"
#include "engine/index/search_state.h"
#include "engine/store/stats.h"
#include "base/unix_time.h"
#include "base/log_targets.h"
#include "vector/delta_index.h"

namespace korvane {
namespace {

// Tally keys that stand for no single namespace: the first counts recalls without a namespace, the
// second those whose namespace came after the tally was full.
constexpr std::string_view kAllNamespacesKey = "*";
constexpr std::string_view kOtherNamespacesKey = "<other>";

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  // Eases the spin without giving up the thread; other processors fall back to a yield.
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

Status validate_filter_bounds(const RecallArgs& args) {
  if (args.event_after && !std::isfinite(*args.event_after)) {
    return Error::invalid_scalar("recall", "event_after", *args.event_after);
  }
  if (args.event_before && !std::isfinite(*args.event_before)) {
    return Error::invalid_scalar("recall", "event_before", *args.event_before);
  }
  // A NaN bound passes every comparison of the host's filters and fails the
  // packs' ones: one recall would filter its two sources differently.
  KV_TRY(refuse_nan_filter_bounds("recall", args.time_window, args.certainty_min));
  // Both bounds are known to be finite here. A NaN would make this comparison false and slip
  // through, hence the earlier checks. Equal bounds pass.
  if (args.event_after && args.event_before && *args.event_after > *args.event_before) {
    return Error::invalid_input("event_after (" + format_double(*args.event_after) +
                                ") must be <= event_before (" +
                                format_double(*args.event_before) + ")");
  }
  return ok_status();
}

Status validate_query_vector(std::span<const float> query, std::size_t dim) {
  if (query.size() != dim) {
    return Error::invalid_embedding("recall", "dimension mismatch: expected " +
                                                  std::to_string(dim) + ", got " +
                                                  std::to_string(query.size()));
  }
  for (std::size_t i = 0; i < query.size(); ++i) {
    // One NaN or infinity would carry into any distance summed over the elements, so the first
    // such element is refused and its index reported.
    if (!std::isfinite(query[i])) {
      return Error::invalid_embedding("recall",
                                      "non-finite element " + format_double(query[i]) +
                                          " at index " + std::to_string(i),
                                      i);
    }
  }
  return ok_status();
}

void note_cap_bound(KorvaneDB& db, const RecallArgs& args, const CandidateSizing& sizing,
                    bool first_attempt) {
  // A retried recall comes through here once per attempt, so the tally counts the first one alone,
  // while the log line is written each time.
  if (first_attempt) db.note_recall_candidate_cap_bound(args.namespace_);
  KV_LOG(kDebug, kLogRecallCap, "recall candidate cap bound",
         {"requested_top_k", sizing.requested_top_k},
         {"requested_candidates", sizing.requested_candidates}, {"fetch_k", sizing.fetch_k},
         {"candidate_cap", sizing.candidate_cap}, {"index_len", sizing.index_len},
         {"has_post_filters", sizing.has_post_filters}, {"counted_since_boot", first_attempt});
}

// ---- capture payloads ----

void capture_hits(const KorvaneDB& db, const std::vector<IndexedHit>& hits) {
  nlohmann::json data = nlohmann::json::array();
  for (const IndexedHit& h : hits) data.push_back({h.rid, capture::bits_text(h.distance)});
  capture::emit(&db, "hnsw_pool", std::move(data));
}

void capture_pre_fusion(const KorvaneDB& db, const CandidatePool& pool) {
  std::vector<std::pair<std::string, std::string>> lex;
  for (const auto& [rid, strength] : pool.lexical_strengths) {
    lex.emplace_back(rid, capture::bits_text(strength));
  }
  // Sorting by rid makes the captured list independent of the order in which the container
  // iterates.
  std::sort(lex.begin(), lex.end());
  nlohmann::json lex_data = nlohmann::json::array();
  for (auto& [rid, bits] : lex) lex_data.push_back({rid, bits});
  capture::emit(&db, "lex_by_rid", std::move(lex_data));

  nlohmann::json scored = nlohmann::json::array();
  for (const RecallResult& r : pool.results) {
    std::string reasons;
    // Asks shown_reasons for the texts because write_pending_reasons runs later, after selection.
    // Two reasons "a" and "b" are joined as "a|b".
    const std::vector<std::string> why = shown_reasons(r);
    for (std::size_t i = 0; i < why.size(); ++i) {
      if (i > 0) reasons += "|";
      reasons += why[i];
    }
    scored.push_back({r.rid, capture::bits_text(r.score), reasons});
  }
  capture::emit(&db, "scored_pre_reserve", std::move(scored));
}

void capture_scores(const KorvaneDB& db, std::string_view stage,
                    const std::vector<RecallResult>& results) {
  nlohmann::json data = nlohmann::json::array();
  for (const RecallResult& r : results) data.push_back({r.rid, capture::bits_text(r.score)});
  capture::emit(&db, stage, std::move(data));
}

std::vector<std::string> rids_of(const std::vector<RecallResult>& results) {
  std::vector<std::string> rids;
  rids.reserve(results.size());
  for (const RecallResult& r : results) rids.push_back(r.rid);
  return rids;
}

// The window spans are measured against: the embedder's when known and
// finite, else the default.
std::size_t span_window(const KorvaneDB& db) {
  const std::uint64_t w = db.counters().embedder_window_chars.load();
  if (w == 0 || w == std::numeric_limits<std::uint64_t>::max()) return kDefaultSpanWindow;
  return static_cast<std::size_t>(w);
}

// Hydration, the first-mention order, the "final" capture and best spans.
// `rows` receives what hydration fetched.
Status hydrate_and_span(KorvaneDB& db, std::vector<RecallResult>& results, RecallOrder order,
                        const CandidatePool& pool, const RecallArgs& args, TextMetadataMap& rows) {
  if (!results.empty()) {
    {
      // The inner block ends the span right after the fetch, so it does not time the hydration
      // itself.
      KV_SPAN(span, kDebug, kLogRecall, "hydrate", {"count", results.size()});
      KV_ASSIGN_OR_RETURN(rows, db.fetch_text_metadata_by_rids(rids_of(results)));
    }
    hydrate_results(results, rows);
  }
  if (order == RecallOrder::kFirstMention) apply_first_mention_order(results);
  // Placed after the first-mention ordering so that the capture shows that order.
  if (capture::enabled()) capture_scores(db, "final", results);

  const std::size_t w = span_window(db);
  // Compares the hydrated texts, so it must follow hydrate_results. When no text exceeds the
  // window, the store is not asked about chunks and chunk_hits stays empty.
  const bool any_long = std::any_of(results.begin(), results.end(),
                                    [&](const RecallResult& r) { return r.text.size() > w; });
  std::unordered_map<std::string, std::uint32_t> chunk_hits;
  if (any_long) {
    const std::unordered_set<std::string> chunked = db.rids_with_chunks(rids_of(results));
    for (const auto& [rid, chunk] : pool.vector_hit_map()) {
      if (chunked.contains(rid)) chunk_hits.emplace(rid, chunk);
    }
  }
  snippet::stamp_best_spans(results, chunk_hits, args.query_text, w);
  return ok_status();
}

// Every lane in its fixed order, then the superseded filter. `admitted`
// (only for an explain report) records what the reason-less lanes appended.
// With `vector_lane_ran`, the vector lane, first of all, already ran on
// `hits` into the empty pool.
Status gather_candidates(const LaneContext& ctx, const std::vector<IndexedHit>& hits,
                         const RidSet* universe, CandidatePool& pool, LaneAdmissions* admitted,
                         bool vector_lane_ran) {
  if (vector_lane_ran) {
    pool.search_hits = hits;  // the list it read moved here since
  } else {
    run_vector_lane(ctx, hits, pool);
  }
  // Remembers the pool's size before a lane runs, so the entries from this index on are the ones
  // that lane appended. It must be taken again before each lane that is noted.
  std::size_t mark = pool.size();
  KV_TRY(run_importance_fallback_lane(ctx, pool));
  note_admitted(admitted ? &admitted->importance_fallback : nullptr, pool, mark);
  if (universe) {
    mark = pool.size();
    KV_TRY(run_event_time_window_lane(ctx, *universe, pool));
    note_admitted(admitted ? &admitted->event_time : nullptr, pool, mark);
  }
  // An encrypted store skips the full-text lanes even when a query text is given.
  if (!ctx.db.is_encrypted() && ctx.args.query_text) KV_TRY(run_fulltext_lanes(ctx, pool));
  KV_TRY(run_claims_lane(ctx, pool));
  // A sentiment of exactly 0.0, which is also the value without a query text, leaves the valence
  // lane out.
  if (ctx.query_sentiment != 0.0) {
    mark = pool.size();
    KV_TRY(run_valence_lane(ctx, pool));
    note_admitted(admitted ? &admitted->valence : nullptr, pool, mark);
  }
  KV_TRY(run_lexical_rescue_lane(ctx, pool));
  if (ctx.args.expand_entities) KV_TRY(run_graph_expansion_lane(ctx, pool));
  // With an event bound given, packs add no candidates.
  if (!universe) KV_TRY(run_pack_candidates(ctx, pool));
  // Runs last so that it sees the candidates of all the lanes, those from packs included.
  return run_superseded_filter(ctx, pool);
}

}  // namespace

Result<RecallOrder> parse_recall_order(const std::optional<std::string>& order) {
  if (!order || *order == "relevance") return RecallOrder::kRelevance;
  if (*order == "certainty") return RecallOrder::kCertainty;
  if (*order == "recency") return RecallOrder::kRecency;
  if (*order == "first_mention" || *order == "chronological") return RecallOrder::kFirstMention;
  return Error::invalid_input(
      "recall: invalid `order` value " + debug_quoted(*order) +
      "; expected one of \"relevance\" (default) | \"certainty\" | \"recency\" | "
      "\"first_mention\" | \"chronological\"");
}

bool has_post_filters(const RecallArgs& args) {
  // Tests whether each filter is present, not its value: a certainty_min of 0.0 still counts.
  return args.time_window || args.memory_type || args.domain || args.source || args.certainty_min;
}

CandidateSizing compute_candidate_sizing(std::size_t top_k, std::size_t index_len,
                                         bool post_filters) {
  CandidateSizing s;
  s.requested_top_k = top_k;
  s.index_len = index_len;
  s.has_post_filters = post_filters;
  // Raising the cap to top_k keeps it from holding the search below the number of results wanted.
  s.candidate_cap = std::max(static_cast<std::size_t>(kRecallCandidateCap), top_k);
  // Leaves fetch_k at 0, which makes recall_attempt skip the vector search.
  if (top_k == 0) return s;
  s.requested_candidates = saturating_mul(kCandidatesPerResult, top_k);
  // Post-filters drop hits after the search, so a small request could leave too few. With top_k 10
  // and an index of 5000 the request grows from 200 to 5000; with an index of 150 it stays 200 and
  // fetch_k comes down to 150.
  if (post_filters && index_len > s.requested_candidates) s.requested_candidates = index_len;
  s.fetch_k = std::min({s.requested_candidates, index_len, s.candidate_cap});
  // Strictly less: a cap equal to the smaller of request and index cuts nothing off and is not
  // reported.
  s.cap_bound = s.candidate_cap < std::min(s.requested_candidates, index_len);
  return s;
}

RecallAttemptOutcome recall_attempt(KorvaneDB& db, const RecallArgs& args, bool first_attempt,
                                    std::uint64_t epoch, const RecallAttemptExtras& extras) {
  // Held in a named object so that it lasts for the whole attempt; a temporary would be gone at
  // the end of the statement.
  const UseRecallWorkers workers(&db.recall_workers());
  KV_ASSIGN_OR_RETURN(RecallOrder order, parse_recall_order(args.order));
  KV_TRY(validate_filter_bounds(args));
  // Absent means that no event bound was given. A present set, even an empty one, turns on the
  // event-time lane, turns off the packs and prevents the early empty answer below.
  std::optional<RidSet> universe;
  if (args.event_after || args.event_before) {
    KV_ASSIGN_OR_RETURN(universe, read_event_time_universe(db, args.namespace_, args.event_after,
                                                           args.event_before));
  }
  // Read once, so all stages given this context measure age against the same instant.
  const double now = now_secs();
  KV_ASSIGN_OR_RETURN(LearnedWeights weights, db.load_learned_weights());
  const double sentiment = args.query_text ? detect_query_sentiment(*args.query_text) : 0.0;

  // The shared pointer keeps this search state alive for the whole attempt; the raw `index`
  // pointer below depends on it if a writer installs a new state meanwhile. Without a state or
  // delta the index counts as empty and no vector search runs.
  const std::shared_ptr<const SearchState> state = db.search_state();
  const DeltaIndex* index = state && state->delta ? state->delta.get() : nullptr;
  const CandidateSizing sizing =
      compute_candidate_sizing(args.top_k, index ? index->len() : 0, has_post_filters(args));
  if (sizing.cap_bound) note_cap_bound(db, args, sizing, first_attempt);
  // Checked against the dimension of the state held above, since that is the index searched; the
  // engine's own dimension serves only when there is no state.
  KV_TRY(validate_query_vector(args.query_embedding,
                               state ? state->provenance.dim : db.embedding_dim()));

  const RecallFilters filters = RecallFilters::from_args(args, universe ? &*universe : nullptr);
  const PreparedQuery prepared(args.query_embedding, args.query_text);
  EarlyFallbackScan early;
  // The report and the capture show the whole fused list; selection reads
  // only its head.
  const bool whole_pool = extras.explain || capture::enabled();
  const LaneContext ctx{db,     args, args.query_embedding, filters, weights, now, sentiment,
                        prepared, &early, whole_pool ? 0 : selection_reads(args.top_k),
                        sizing.fetch_k};

  std::vector<IndexedHit> hits;
  CandidatePool pool;
  bool vector_lane_ran = false;
  if (index && sizing.fetch_k > 0) {
    KV_SPAN(span, kDebug, kLogRecall, "hnsw_search", {"fetch_k", sizing.fetch_k});
    // Empty until the search has run, possibly on another thread. It is read after the search has
    // ended.
    std::optional<Result<std::vector<IndexedHit>>> found;
    auto search = [&] {
      found.emplace(index->search_with_windows(args.query_embedding, sizing.fetch_k));
    };
    // Neither needs the other: the fallback scan's shares run on the recall
    // workers while one thread searches, so that the scan hides behind the
    // search. The thread that ends the last share joins them, which then
    // hides behind the search too.
    const std::size_t shares = early.take_view(ctx) ? early.prepare(ctx) : 0;
    // Counts the shares still running, so that the last thread to end one can tell that it must
    // join them.
    std::atomic<std::size_t> shares_left{shares};
    auto beside = [&](std::size_t task) {
      // Task 0 is the search and task n is share n - 1, so shares + 1 tasks are handed out. The
      // pool is touched here by task 0 alone, which is why it needs no lock.
      if (task == 0) {
        search();
        // The vector lane reads only the hits and the cache: run on this
        // thread as soon as the hits are in, it takes the time the caller
        // would otherwise spend waiting for the scan's last shares. (A
        // capture records the hits before any lane runs.)
        if (found->ok() && !(*found)->empty() && !capture::enabled()) {
          run_vector_lane(ctx, **found, pool);
          vector_lane_ran = true;
        }
      } else {
        early.run_share(task - 1);
        // fetch_sub returns the value before the decrement: three shares see 3, 2 and 1, and the
        // one that sees 1 finishes. The acquire-release order makes the other shares' writes
        // visible to it.
        if (shares_left.fetch_sub(1, std::memory_order_acq_rel) == 1) early.finish();
      }
    };
    // With no shares the search runs directly on this thread and vector_lane_ran stays false,
    // which leaves the vector lane to gather_candidates. A false from run_led leads to a direct
    // search too.
    if (shares == 0 || !db.recall_workers().run_led(shares + 1, beside)) search();
    KV_ASSIGN_OR_RETURN(hits, std::move(*found));
  }
  if (capture::enabled()) capture_hits(db, hits);
  if (hits.empty() && !db.has_mounted_packs() && !universe) {
    // This early return bypasses finish_recall_attempt, so it must compare the counter itself. An
    // absent optional asks for a retry, while the present but empty vector below is a completed
    // recall with no results.
    if (db.counters().correction_epoch.load() != epoch) {
      return std::optional<std::vector<RecallResult>>();
    }
    if (extras.explain) *extras.explain = short_circuit_explain(sizing);
    if (extras.sizing) *extras.sizing = sizing;
    return std::optional<std::vector<RecallResult>>(std::vector<RecallResult>());
  }

  std::optional<LaneAdmissions> admitted;
  if (extras.explain) admitted.emplace();
  KV_TRY(gather_candidates(ctx, hits, universe ? &*universe : nullptr, pool,
                           admitted ? &*admitted : nullptr, vector_lane_ran));
  if (capture::enabled()) {
    pool.settle();
    capture_pre_fusion(db, pool);
  }
  fuse_pool(pool, db.scoring_cache(), args.top_k, args.query_text,
            whole_pool ? pool.size() : selection_reads(args.top_k));
  if (capture::enabled()) capture_scores(db, "pool_post_reserve_sorted", pool.results);
  std::optional<RecallExplain> report;
  // Must be built before pool.results is moved out below, since it describes the whole fused list.
  if (extras.explain) {
    const bool fulltext_ran = pool.fulltext_ran || !pool.lexical_strengths.empty();
    report = build_explain(pool, {sizing, sentiment, args.query_text.has_value(),
                                  args.expand_entities, fulltext_ran,
                                  universe ? &*universe : nullptr, &*admitted});
  }

  std::vector<RecallResult> results = std::move(pool.results);
  const CarriedRows carried{pool.vector_lane_view, std::move(pool.fused_rows)};
  // The carried rows are passed on only when there are as many of them as results; otherwise
  // selection gets null.
  KV_TRY(select_results(db, results, pool.fused_count, args.top_k, order,
                        {hits.size(), sizing.fetch_k},
                        carried.rows.size() == results.size() ? &carried : nullptr));
  // Only the selected candidates get their reason texts.
  for (RecallResult& r : results) write_pending_reasons(r);
  TextMetadataMap hydrated;
  KV_TRY(hydrate_and_span(db, results, order, pool, args, hydrated));
  RecallAttemptOutcome outcome =
      finish_recall_attempt(db, std::move(results), args, epoch, weights.generation, &hydrated);
  // An absent outcome is a retry, so the report is dropped and the caller's places stay untouched.
  // Marking the selected entries needs the final results and so waits until here.
  if (outcome.ok() && outcome->has_value()) {
    if (report) {
      mark_selected(*report, **outcome);
      *extras.explain = std::move(*report);
    }
    if (extras.sizing) *extras.sizing = sizing;
  }
  return outcome;
}

Result<std::vector<RecallResult>> run_recall_loop(KorvaneDB& db, const RecallArgs& args,
                                                  const RecallAttemptExtras& extras) {
  // The keyword, claims, graph, snippet and demand stages all read the query
  // text; past its full-text window it gives them nothing the window does not
  // (the query vector stands for the whole text), so an enormous text costs
  // a recall no more than the window.
  if (args.query_text && args.query_text->size() > kMaxFulltextQueryBytes) {
    // The recursion ends only if fulltext_query_window returns at most kMaxFulltextQueryBytes;
    // keep those two in agreement. The copy borrows the same query vector and replaces just the
    // text.
    RecallArgs windowed = args;
    windowed.query_text = std::string(fulltext_query_window(*args.query_text));
    return run_recall_loop(db, windowed, extras);
  }
  // Another handle's commits are followed before the in-memory state is
  // read; a failure only leaves this recall as stale as it was, unless the
  // store has since been given a key this handle lacks: then it has nothing
  // it can read.
  if (Status caught_up = db.catch_up_with_other_writers(); !caught_up.ok()) {
    if (caught_up.error().kind() == ErrorKind::kEncryption) return std::move(caught_up).error();
    KV_LOG(kWarn, kLogRecall, "catch-up with other connections failed",
           {"error", caught_up.error().message()});
  }
  std::uint32_t attempts = 0;
  for (;;) {
    std::uint64_t epoch = db.counters().correction_epoch.load();
    std::uint64_t spins = 0;
    // An odd value means a correction is under way. The spin count starts afresh for each attempt;
    // every 1024th spin yields, so a wait of the full 1,048,576 spins yields 1024 times.
    while (epoch & 1) {
      ++spins;
      if (spins % kSpinsPerYield == 0) {
        std::this_thread::yield();
      } else {
        cpu_relax();
      }
      epoch = db.counters().correction_epoch.load();
      // Tests the fresh value, so a counter that turns even on the last allowed spin still goes on
      // to an attempt. The error carries the attempts already made, 0 if the first wait ran out.
      if ((epoch & 1) && spins >= kMaxCorrectionSpins) return Error::recall_contended(attempts);
    }
    RecallAttemptOutcome outcome = recall_attempt(db, args, attempts == 0, epoch, extras);
    // An error ends the loop at once; only an absent result leads to another attempt.
    if (!outcome.ok()) return std::move(outcome).error();
    if (outcome->has_value()) return std::move(**outcome);
    ++attempts;
    // Counted after the attempt, so the eighth interrupted one returns the error without waiting
    // on the counter again.
    if (attempts == kMaxRecallAttempts) return Error::recall_contended(attempts);
  }
}

Result<std::vector<RecallResult>> KorvaneDB::recall(const RecallArgs& args) {
  LogSpan span(LogLevel::kInfo, kLogRecall, "recall", [&] { return recall_span_fields(args); });
  return run_recall_loop(*this, args);
}

Result<std::vector<RecallResult>> KorvaneDB::query(RecallQuery q) {
  // The event bounds are left unset, so this form runs no event-time lane. `q` is held by value
  // until recall returns, which keeps what the arguments borrow from it alive.
  RecallArgs args;
  args.query_embedding = q.query_embedding;
  args.top_k = q.top_k;
  args.time_window = q.time_window;
  args.memory_type = std::move(q.memory_type_filter);
  args.include_consolidated = q.include_consolidated;
  args.expand_entities = q.expand_entities_enabled;
  args.query_text = std::move(q.query_text);
  args.skip_reinforce = q.skip_reinforce;
  args.namespace_ = std::move(q.namespace_filter);
  args.domain = std::move(q.domain_filter);
  args.source = std::move(q.source_filter);
  args.certainty_min = q.certainty_min;
  args.order = std::move(q.order);
  args.include_superseded = q.include_superseded;
  return recall(args);
}

void KorvaneDB::note_recall_candidate_cap_bound(const std::optional<std::string>& ns) {
  std::lock_guard lock(candidate_cap_tally_.mu);
  auto& counts = candidate_cap_tally_.by_namespace;
  std::string key = ns ? *ns : std::string(kAllNamespacesKey);
  auto bump = [](std::uint64_t& n) {
    // Stops at the maximum instead of wrapping to 0.
    if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
  };
  // A namespace already in the tally keeps its own count even after the tally is full.
  if (auto it = counts.find(key); it != counts.end()) {
    bump(it->second);
    return;
  }
  const auto named = static_cast<std::uint64_t>(std::count_if(
      counts.begin(), counts.end(), [](const auto& kv) {
        return kv.first != kAllNamespacesKey && kv.first != kOtherNamespacesKey;
      }));
  // Recalls without a namespace are exempt from the limit and get their own key even when the
  // named ones are used up.
  if (ns && named >= kRecallCandidateCapNamespaceCapacity) {
    candidate_cap_tally_.truncated = true;
    key = std::string(kOtherNamespacesKey);
  }
  bump(counts[key]);
}

bool KorvaneDB::has_mounted_packs() const {
  // The lock covers just this look; packs may be mounted or removed as soon as it returns.
  std::shared_lock lock(packs_mu_);
  return !packs_.empty();
}

}  // namespace korvane
