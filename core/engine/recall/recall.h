// Recall: a query vector (and optional query text) in, ranked memories out.
//
// One recall is a loop of attempts (`KorvaneDB::recall`, recall.cc). Each
// attempt runs under a snapshot of the engine's correction counter, which is
// odd exactly while a correction of a memory is in progress: recall waits
// while it is odd, and an attempt during which it moved is thrown away and
// run again (at most 8 attempts), so a result never mixes a memory's old and
// new state. Readers never block corrections; nothing is written to the
// store before the attempt's last check of the counter.
//
// Stages of one attempt, in order (each in the file named):
//   order and event-bound checks, event-time universe      recall.cc, recall_lanes.cc
//   learned weights, query sentiment, candidate sizing     learned_weights.cc, recall_score.cc
//   vector search, vector lane, importance fallback        recall_lanes.cc
//   event-time window, packs, superseded filter            recall_lanes.cc
//   full-text runs, keyword boost, lexical rescue          recall_lanes_fulltext.cc
//   claims, valence, graph expansion                       recall_lanes_graph.cc
//   fusion: agreement, keyword reserve, unservable drop,
//   representation preference, sort, lane quotas           recall_fusion.cc
//   explain report (only when the caller asked for one)    recall_explain.cc
//   selection (novelty, diversity or truncation), orders   recall_select.cc
//   reason texts of the selected results                   recall_score.cc
//   hydration, first-mention order, best spans             recall_hydrate.cc
//   correction re-check, side effects                      recall_effects.cc
//
// Thread safety: recall runs on the caller's thread and may run alongside
// writes, corrections and other recalls. Each stage takes the locks it needs
// for its own duration only (the scoring cache's read lock, a pooled read
// connection, the write connection for the learned weights and the side
// effects); no lock is held across stages or attempts. Per-row work of a
// large store is split across the engine's recall workers
// (recall_workers.h), which run only the shares handed to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/types.h"

namespace korvane {

class KorvaneDB;

// The arguments of one recall. The defaults are those of the host's method;
// the query vector is borrowed for the duration of the call.
struct RecallArgs {
  std::span<const float> query_embedding;
  std::size_t top_k = 10;
  std::optional<std::pair<double, double>> time_window;  // (start, end), inclusive
  std::optional<std::string> memory_type;
  bool include_consolidated = false;
  bool expand_entities = false;
  std::optional<std::string> query_text;
  bool skip_reinforce = false;
  std::optional<std::string> namespace_;
  std::optional<std::string> domain;
  std::optional<std::string> source;
  std::optional<double> certainty_min;
  std::optional<std::string> order;
  bool include_superseded = false;
  std::optional<double> event_after;
  std::optional<double> event_before;
};

// The order of the returned results.
enum class RecallOrder : std::uint8_t { kRelevance, kCertainty, kRecency, kFirstMention };

// Absent or "relevance" -> relevance; "certainty"; "recency"; "first_mention"
// and "chronological" -> first mention. Exact match; anything else is
// InvalidInput naming the accepted values.
Result<RecallOrder> parse_recall_order(const std::optional<std::string>& order);

// Candidates asked of the index per wanted result, without post-filters.
inline constexpr std::size_t kCandidatesPerResult = 20;
// Attempts before a recall gives up on corrections that keep interleaving.
inline constexpr std::uint32_t kMaxRecallAttempts = 8;
// Spins on an odd correction counter before giving up, and how often a spin
// yields the thread instead of pausing the processor.
inline constexpr std::uint64_t kMaxCorrectionSpins = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kSpinsPerYield = 1024;

// How many candidates the vector search is asked for.
struct CandidateSizing {
  std::size_t requested_top_k = 0;
  std::size_t index_len = 0;
  bool has_post_filters = false;  // filters the index cannot apply
  std::size_t requested_candidates = 0;
  std::size_t candidate_cap = 0;
  std::size_t fetch_k = 0;
  bool cap_bound = false;  // the cap, not the request or the index, bounded fetch_k

  bool operator==(const CandidateSizing&) const = default;
};

// 20 × top_k (the whole index when post-filters are present), never more
// than the index or max(kRecallCandidateCap, top_k) (engine/store/stats.h). With top_k 0 everything is 0 except
// the cap.
CandidateSizing compute_candidate_sizing(std::size_t top_k, std::size_t index_len,
                                         bool has_post_filters);

// True when any of time_window, memory_type, domain, source or certainty_min
// is given (namespace, the status flag and the event bounds do not count).
bool has_post_filters(const RecallArgs& args);

// The outcome of one attempt: the results, or absent for "retry" (the
// correction counter moved; nothing was written), or an error.
using RecallAttemptOutcome = Result<std::optional<std::vector<RecallResult>>>;

struct RecallExplain;  // engine/recall/recall_explain.h

// What an attempt hands back beside its results, only when it completes
// (neither an error nor a retry). An absent place costs nothing: without
// `explain` no report is built and no lane admission is recorded.
struct RecallAttemptExtras {
  RecallExplain* explain = nullptr;   // the attempt's explain report
  CandidateSizing* sizing = nullptr;  // the attempt's candidate sizing
};

// One recall attempt under the correction-counter value `epoch` (even).
// `first_attempt` decides whether a capped recall is counted.
RecallAttemptOutcome recall_attempt(KorvaneDB& db, const RecallArgs& args, bool first_attempt,
                                    std::uint64_t epoch, const RecallAttemptExtras& extras = {});

// The retry loop of every recall form: waits while a correction is in
// progress and repeats an interrupted attempt, at most kMaxRecallAttempts
// times (RecallContended after that). `extras` receive the values of the
// attempt whose results are returned.
Result<std::vector<RecallResult>> run_recall_loop(KorvaneDB& db, const RecallArgs& args,
                                                  const RecallAttemptExtras& extras = {});

}  // namespace korvane
