// The explain report of a recall: why a recall returned what it returned.
//
// A caller that asks for it (`KorvaneDB::recall_explained`) receives, beside
// the results, a report of the attempt that produced them: the candidate
// sizing in force, the comparator and the score algebra as fixed texts, the
// query sentiment, how close the full-text hits came to the best one, one
// status line per candidate lane, and a snapshot of the fused pool (score,
// similarity, lexical strength, admitting lanes, ranks before and after
// fusion, whether it was returned).
//
// The report is built only on request: an ordinary recall keeps no lane
// admission records and pays nothing. It is built right after fusion from
// values the attempt already holds, completed after selection, and handed
// to the caller only by an attempt that completes; a retried or failed
// attempt's report is dropped, so the caller only ever sees the report of the
// attempt whose results it receives.
//
// Lanes are recognised as fusion recognises them: the vector-hit map and the
// reason texts of each result, plus the admission records of the lanes that
// leave no reason of their own (importance fallback, valence scan,
// event-time window, packs).
//
// The JSON form has its keys in byte order (nested objects and the lane map
// too); absent values and non-finite floats are null.
//
// The engine operation `KorvaneDB::recall_explained` (recall_explain.cc) runs
// the recall's retry loop with a place for the report.
//
// Thread safety: the report's functions are pure and run on the recalling
// thread; they take no lock and read no table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/log.h"
#include "base/types.h"
#include "engine/recall/recall.h"
#include "engine/recall/recall_lanes.h"

namespace korvane {

// The candidate sizing of one attempt as the caller sees it.
struct RetrievalLimits {
  std::uint64_t requested_top_k = 0;
  std::uint64_t requested_candidates = 0;
  std::uint64_t candidate_cap = 0;
  std::uint64_t fetch_k = 0;
  std::uint64_t index_len = 0;
  bool has_post_filters = false;
  bool cap_bound = false;

  static RetrievalLimits from_sizing(const CandidateSizing& sizing);
  bool operator==(const RetrievalLimits&) const = default;
};

struct ExplainLaneReport {
  std::string status;  // kLaneRan, kLaneRanEmpty or kLaneNeverRan
  std::uint64_t candidates = 0;
  std::optional<std::string> reason;

  bool operator==(const ExplainLaneReport&) const = default;
};

struct ExplainPoolRow {
  std::string rid;
  double score_q = 0.0;  // the score rounded to millionths
  double similarity = 0.0;
  std::optional<double> lex;  // the rid's lexical strength, if any
  std::vector<std::string> lanes_admitted;
  std::uint64_t rank_pre_fusion = 0;
  std::uint64_t rank_post_fusion = 0;
  bool selected = false;

  bool operator==(const ExplainPoolRow&) const = default;
};

struct RecallExplain {
  RetrievalLimits retrieval_limits;
  std::string comparator;
  std::string score_algebra;
  double query_sentiment = 0.0;
  std::optional<double> bm25_near_best_fraction;
  std::map<std::string, ExplainLaneReport> lanes;  // by lane name
  std::vector<ExplainPoolRow> pool;                // in fused order

  bool operator==(const RecallExplain&) const = default;
};

// Lane names of the report.
inline constexpr std::string_view kLaneVector = "vector";
inline constexpr std::string_view kLaneFts = "fts";
inline constexpr std::string_view kLaneClaims = "claims";
inline constexpr std::string_view kLaneGraph = "graph";
inline constexpr std::string_view kLaneValenceScan = "valence_scan";
inline constexpr std::string_view kLaneImportanceFallback = "importance_fallback";
inline constexpr std::string_view kLaneEventTimeUniverse = "event_time_universe";
inline constexpr std::string_view kLanePack = "pack";
// Admission marks that only pool rows carry.
inline constexpr std::string_view kLaneLexicalRescue = "lexical_rescue";
inline constexpr std::string_view kLaneKeywordReserve = "keyword_reserve";

inline constexpr std::string_view kLaneRan = "ran";
inline constexpr std::string_view kLaneRanEmpty = "ran_empty";
inline constexpr std::string_view kLaneNeverRan = "never_ran";

// A full-text hit at least this strong counts as near the best one.
inline constexpr double kNearBestLexicalStrength = 0.9;
// The valence scan runs only for a query sentiment outside this band.
inline constexpr double kNeutralSentimentBand = 0.5;

// The rids each reason-less lane appended to the pool, kept only while a
// report is being built.
struct LaneAdmissions {
  RidSet importance_fallback;
  RidSet valence;
  RidSet event_time;
};

// Adds the rids of the pool's results from position `from` on to `into`;
// nothing when `into` is null (no report requested).
void note_admitted(RidSet* into, const CandidatePool& pool, std::size_t from);

// What the full report reads besides the fused pool.
struct ExplainInputs {
  CandidateSizing sizing;
  double query_sentiment = 0.0;
  bool has_query_text = false;
  bool expand_entities = false;
  // Whether a full-text query was run at all (keywords on an unencrypted
  // store); a run without hits still counts.
  bool fulltext_ran = false;
  const RidSet* event_universe = nullptr;  // null: no event-time bound
  const LaneAdmissions* admitted = nullptr;
};

// The report of an attempt that returned at once on an empty index.
RecallExplain short_circuit_explain(const CandidateSizing& sizing);

// The full report over the fused pool (every row unselected).
RecallExplain build_explain(const CandidatePool& fused, const ExplainInputs& in);

// Marks the rows whose rid is among the returned results.
void mark_selected(RecallExplain& report, const std::vector<RecallResult>& returned);

// The report's JSON object (keys in byte order).
nlohmann::json explain_to_json(const RecallExplain& report);

// The fields of the "recall" and "recall_explained" spans: the arguments
// without the vector, and only whether a query text was given.
std::vector<LogField> recall_span_fields(const RecallArgs& args);

}  // namespace korvane
