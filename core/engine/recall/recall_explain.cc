// The explain report of a recall. See engine/recall/recall_explain.h.

#include "engine/recall/recall_explain.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/log_targets.h"
#include "engine/engine.h"
#include "engine/recall/recall_fusion.h"

namespace korvane {
namespace {

// These texts go into the report as they are and nothing here derives them from the ranking code,
// so a change to the comparator or the score formula must be carried over by hand.
constexpr std::string_view kComparator =
    "rank_cmp: score quantized at 1e-6 desc, rid asc (every recall-path selection)";
constexpr std::string_view kShortCircuitComparator = "rank_cmp: score quantized at 1e-6 desc, rid asc";
constexpr std::string_view kScoreAlgebra =
    "score = w_sim*similarity*freshness_mult(decay,recency) * importance_mult * "
    "valence_multiplier, plus additive lane boosts (keyword; graph is MULTIPLICATIVE via "
    "graph_mult since 2026-08-13) and reserve/claims lifts to cutoff+eps. Verified synthesis "
    "records may then receive match-only axis/granularity multipliers inferred from query text. "
    "scores.contributions are per-signal DIAGNOSTIC MAGNITUDES on these mixed terms and do NOT "
    "sum to score \u2014 do not derive arithmetic from them.";
constexpr std::string_view kShortCircuitScoreAlgebra =
    "empty index short-circuit \u2014 no scoring ran";

// Pool scores are shown as the comparator sees them: rounded to millionths,
// halfway cases away from zero.
constexpr double kMillionths = 1e6;

constexpr std::string_view kReasonNoKeywords = "no extractable keywords (or FTS unavailable)";
constexpr std::string_view kReasonNoQueryText = "no query_text";
constexpr std::string_view kReasonNoExpansion = "expand_entities=false";

// Compares whole entries, so a reason is found only if it was recorded with exactly the text of
// the constant.
bool has_reason(const RecallResult& r, std::string_view reason) {
  return std::find(r.why_retrieved.begin(), r.why_retrieved.end(), reason) !=
         r.why_retrieved.end();
}

// "ran" with the count, or "ran_empty" with 0.
ExplainLaneReport ran(std::uint64_t count, std::optional<std::string> reason = std::nullopt) {
  return {std::string(count > 0 ? kLaneRan : kLaneRanEmpty), count, std::move(reason)};
}

ExplainLaneReport never_ran(std::string reason) {
  return {std::string(kLaneNeverRan), 0, std::move(reason)};
}

// Gathers the lanes from three sources: evidence on the result or in the pool, reasons recorded in
// why_retrieved, and the rid sets noted while lanes added candidates. A row can name several
// lanes, listed in the order of the calls below.
std::vector<std::string> lanes_admitted(const RecallResult& r, const CandidatePool& pool,
                                        const ExplainInputs& in) {
  std::vector<std::string> lanes;
  auto admit = [&](bool yes, std::string_view lane) {
    if (yes) lanes.emplace_back(lane);
  };
  const LaneAdmissions* a = in.admitted;
  admit(has_vector_evidence(r, pool), kLaneVector);
  admit(has_lexical_evidence(r), kLaneFts);
  admit(has_claims_evidence(r), kLaneClaims);
  admit(has_graph_evidence(r), kLaneGraph);
  admit(has_reason(r, kReasonLexicalRescue), kLaneLexicalRescue);
  admit(has_reason(r, kReasonKeywordReserved), kLaneKeywordReserve);
  // Without recorded admissions, this lane and the next two are left out, even if they did supply
  // the row.
  admit(a && a->importance_fallback.contains(r.rid), kLaneImportanceFallback);
  admit(a && a->valence.contains(r.rid), kLaneValenceScan);
  admit(a && a->event_time.contains(r.rid), kLaneEventTimeUniverse);
  admit(r.pack.has_value(), kLanePack);
  return lanes;
}

// Positions of the pool ordered by similarity descending (total order), then
// rid ascending; returns each position's place in that order.
std::vector<std::uint64_t> pre_fusion_ranks(const std::vector<RecallResult>& results) {
  // Sorts positions instead of results, because the pool's own order is the post-fusion rank and
  // must survive. Similarities 0.4, 0.9, 0.7 give the order 1, 2, 0 and, turned around, the ranks
  // 2, 0, 1.
  std::vector<std::size_t> order(results.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // The arguments are swapped to sort downwards. A total order also gives NaN a definite place;
    // with a plain `<`, a NaN similarity would break the consistent ordering that the sort
    // requires.
    const std::strong_ordering by_sim =
        total_order(results[b].scores.similarity, results[a].scores.similarity);
    if (by_sim != 0) return by_sim < 0;
    return results[a].rid < results[b].rid;
  });
  std::vector<std::uint64_t> rank(results.size());
  for (std::size_t place = 0; place < order.size(); ++place) rank[order[place]] = place;
  return rank;
}

// Counts from the finished rows, so lanes_admitted must be filled for all of them before the lane
// reports are built.
std::uint64_t rows_admitted_by(const std::vector<ExplainPoolRow>& rows, std::string_view lane) {
  return static_cast<std::uint64_t>(std::count_if(rows.begin(), rows.end(), [&](const auto& row) {
    return std::find(row.lanes_admitted.begin(), row.lanes_admitted.end(), lane) !=
           row.lanes_admitted.end();
  }));
}

// Called only for sentiments inside the band, which keeps the number short enough for the buffer.
// The 0.5 in the text is fixed and does not follow kNeutralSentimentBand. Two decimals can round
// up to the edge: 0.499 reads 0.50.
std::string neutral_band_reason(double sentiment) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "query_sentiment %.2f inside neutral band (|s| <= 0.5)",
                sentiment);
  return buf;
}

std::map<std::string, ExplainLaneReport> lane_reports(const CandidatePool& pool,
                                                      const std::vector<ExplainPoolRow>& rows,
                                                      const ExplainInputs& in) {
  // The counts have different origins: the pool's own counter and maps, the finished rows, or the
  // admission sets. They therefore need not equal the number of rows that name the lane.
  std::map<std::string, ExplainLaneReport> lanes;
  const std::uint64_t vector_count = pool.vector_lane_count;
  // Does not go through ran(), so this lane reads as having run even with a count of 0.
  lanes[std::string(kLaneVector)] = {std::string(kLaneRan), vector_count, std::nullopt};

  if (in.fulltext_ran) {
    lanes[std::string(kLaneFts)] = ran(pool.lexical_strengths.size());
  } else {
    lanes[std::string(kLaneFts)] =
        never_ran(std::string(in.has_query_text ? kReasonNoKeywords : kReasonNoQueryText));
  }
  lanes[std::string(kLaneClaims)] = in.has_query_text
                                        ? ran(rows_admitted_by(rows, kLaneClaims))
                                        : never_ran(std::string(kReasonNoQueryText));
  lanes[std::string(kLaneGraph)] = in.expand_entities ? ran(rows_admitted_by(rows, kLaneGraph))
                                                      : never_ran(std::string(kReasonNoExpansion));

  const LaneAdmissions* a = in.admitted;
  // A sentiment exactly on the edge of the band is still neutral.
  if (std::fabs(in.query_sentiment) <= kNeutralSentimentBand) {
    lanes[std::string(kLaneValenceScan)] = never_ran(neutral_band_reason(in.query_sentiment));
  } else {
    lanes[std::string(kLaneValenceScan)] = ran(a ? a->valence.size() : 0);
  }
  lanes[std::string(kLaneImportanceFallback)] = ran(a ? a->importance_fallback.size() : 0);
  // The only lane whose entry depends on the arguments: without an event universe it is missing
  // from the map rather than marked as not run. With 40 eligible memories of which 3 were
  // admitted, the count is 3 and the reason says "eligible_universe=40".
  if (in.event_universe) {
    lanes[std::string(kLaneEventTimeUniverse)] =
        ran(a ? a->event_time.size() : 0,
            "eligible_universe=" + std::to_string(in.event_universe->size()));
  }
  lanes[std::string(kLanePack)] = ran(pool.pack_rids.size());
  return lanes;
}

// The share of lexical hits at or above the near-best strength: 3 of 4 give 0.75. With no hits
// there is no value, which also avoids dividing by zero.
std::optional<double> near_best_fraction(const CandidatePool& pool) {
  if (pool.lexical_strengths.empty()) return std::nullopt;
  std::size_t near = 0;
  for (const auto& [rid, strength] : pool.lexical_strengths) {
    if (strength >= kNearBestLexicalStrength) ++near;
  }
  return static_cast<double>(near) / static_cast<double>(pool.lexical_strengths.size());
}

std::string opt_field(const std::optional<std::string>& v) { return v ? *v : "None"; }
std::string opt_field(const std::optional<double>& v) { return v ? format_double(*v) : "None"; }

// A float as JSON: non-finite values become null.
nlohmann::json number(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); }
// Passes a present value on to the overload above, so an absent number and a non-finite one both
// become null.
nlohmann::json number(const std::optional<double>& v) {
  return v ? number(*v) : nlohmann::json();
}
nlohmann::json text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json();
}

}  // namespace

// Filled by position, so the order here must match the order in which the struct declares its
// fields.
RetrievalLimits RetrievalLimits::from_sizing(const CandidateSizing& s) {
  return {s.requested_top_k, s.requested_candidates, s.candidate_cap, s.fetch_k,
          s.index_len,       s.has_post_filters,     s.cap_bound};
}

// Expects the lane to have appended its candidates, with `from` being the pool's size beforehand:
// 10 before and 13 now notes rows 10, 11 and 12. If nothing was added, nothing is noted.
void note_admitted(RidSet* into, const CandidatePool& pool, std::size_t from) {
  if (!into) return;
  for (std::size_t i = from; i < pool.size(); ++i) into->emplace(pool.rid_of(i));
}

// Holds a single lane entry and no pool rows; sentiment and near-best share keep the report's
// initial values.
RecallExplain short_circuit_explain(const CandidateSizing& sizing) {
  RecallExplain report;
  report.retrieval_limits = RetrievalLimits::from_sizing(sizing);
  report.comparator = kShortCircuitComparator;
  report.score_algebra = kShortCircuitScoreAlgebra;
  report.lanes[std::string(kLaneVector)] = {std::string(kLaneRanEmpty), 0, std::nullopt};
  return report;
}

// Expects the pool in its final fused order, as each row's index becomes its post-fusion rank. It
// does not decide which rows are selected; mark_selected does that once the returned results are
// known.
RecallExplain build_explain(const CandidatePool& fused, const ExplainInputs& in) {
  RecallExplain report;
  const std::vector<std::uint64_t> pre = pre_fusion_ranks(fused.results);
  report.pool.reserve(fused.results.size());
  for (std::size_t i = 0; i < fused.results.size(); ++i) {
    const RecallResult& r = fused.results[i];
    ExplainPoolRow row;
    row.rid = r.rid;
    // 0.1234567 becomes 123456.7, rounds to 123457 and is shown as 0.123457. Two rows with the
    // same shown score were ordered by rid.
    row.score_q = std::round(r.score * kMillionths) / kMillionths;
    row.similarity = r.scores.similarity;
    // A row without a lexical strength keeps `lex` absent, which the JSON shows as null and not as
    // 0.
    if (auto it = fused.lexical_strengths.find(r.rid); it != fused.lexical_strengths.end()) {
      row.lex = it->second;
    }
    row.lanes_admitted = lanes_admitted(r, fused, in);
    // Both ranks start at 0 and cover the same rows, so they compare directly: 7 before and 2
    // after means that fusion lifted the row by five places.
    row.rank_pre_fusion = pre[i];
    row.rank_post_fusion = i;
    report.pool.push_back(std::move(row));
  }
  // Must follow the loop, because the claims and graph counts are taken from the rows it built.
  report.lanes = lane_reports(fused, report.pool, in);
  report.bm25_near_best_fraction = near_best_fraction(fused);
  report.comparator = kComparator;
  report.score_algebra = kScoreAlgebra;
  report.query_sentiment = in.query_sentiment;
  report.retrieval_limits = RetrievalLimits::from_sizing(in.sizing);
  return report;
}

// Sets the flag on every row, so a second call replaces the earlier marks. Rows are matched by rid
// alone, and a returned result that is not in the pool adds no row.
void mark_selected(RecallExplain& report, const std::vector<RecallResult>& returned) {
  RidSet rids;
  for (const RecallResult& r : returned) rids.insert(r.rid);
  for (ExplainPoolRow& row : report.pool) row.selected = rids.contains(row.rid);
}

nlohmann::json explain_to_json(const RecallExplain& report) {
  const RetrievalLimits& l = report.retrieval_limits;
  // nlohmann::json turns such a list into an object only while every element is a pair that starts
  // with a string. One bare value among them would make the whole list an array.
  nlohmann::json limits = {{"requested_top_k", l.requested_top_k},
                           {"requested_candidates", l.requested_candidates},
                           {"candidate_cap", l.candidate_cap},
                           {"fetch_k", l.fetch_k},
                           {"index_len", l.index_len},
                           {"has_post_filters", l.has_post_filters},
                           {"cap_bound", l.cap_bound}};
  // Created as an object, and the pool below as an array, so that an empty report gives {} and []
  // instead of null.
  nlohmann::json lanes = nlohmann::json::object();
  for (const auto& [name, lane] : report.lanes) {
    lanes[name] = {{"status", lane.status},
                   {"candidates", lane.candidates},
                   {"reason", text(lane.reason)}};
  }
  nlohmann::json pool = nlohmann::json::array();
  for (const ExplainPoolRow& row : report.pool) {
    pool.push_back({{"rid", row.rid},
                    {"score_q", number(row.score_q)},
                    {"similarity", number(row.similarity)},
                    {"lex", number(row.lex)},
                    {"lanes_admitted", row.lanes_admitted},
                    {"rank_pre_fusion", row.rank_pre_fusion},
                    {"rank_post_fusion", row.rank_post_fusion},
                    {"selected", row.selected}});
  }
  return {{"retrieval_limits", std::move(limits)},
          {"comparator", report.comparator},
          {"score_algebra", report.score_algebra},
          {"query_sentiment", number(report.query_sentiment)},
          {"bm25_near_best_fraction", number(report.bm25_near_best_fraction)},
          {"lanes", std::move(lanes)},
          {"pool", std::move(pool)}};
}

}  // namespace korvane

namespace korvane {

// Runs the same loop as a plain recall call would be given, but passes it the address of a local
// report to fill. If the loop fails, only the error is returned and the report is dropped.
Result<std::pair<std::vector<RecallResult>, RecallExplain>> KorvaneDB::recall_explained(
    const RecallArgs& args) {
  LogSpan span(LogLevel::kInfo, kLogRecall, "recall_explained",
               [&] { return recall_span_fields(args); });
  // Every completed attempt fills the report; an unfilled one stays the empty
  // report (zero limits, empty texts, no lanes, empty pool).
  RecallExplain report;
  KV_ASSIGN_OR_RETURN(std::vector<RecallResult> results,
                      run_recall_loop(*this, args, {&report, nullptr}));
  return std::pair{std::move(results), std::move(report)};
}

// The call's arguments, except the vector and the query text (a query never
// reaches a log at this level; only whether there was one).
std::vector<LogField> recall_span_fields(const RecallArgs& a) {
  // Both bounds are joined into one text field, so a missing window reads "None" like the other
  // absent options.
  const std::string window =
      a.time_window ? "(" + format_double(a.time_window->first) + ", " +
                          format_double(a.time_window->second) + ")"
                    : "None";
  return {{"time_window", window},
          {"memory_type", opt_field(a.memory_type)},
          {"include_consolidated", a.include_consolidated},
          {"has_query_text", a.query_text.has_value()},
          {"skip_reinforce", a.skip_reinforce},
          {"domain", opt_field(a.domain)},
          {"source", opt_field(a.source)},
          {"certainty_min", opt_field(a.certainty_min)},
          {"order", opt_field(a.order)},
          {"include_superseded", a.include_superseded},
          {"event_after", opt_field(a.event_after)},
          {"event_before", opt_field(a.event_before)},
          {"top_k", static_cast<unsigned long long>(a.top_k)},
          {"expand_entities", a.expand_entities},
          {"namespace", opt_field(a.namespace_)}};
}

}  // namespace korvane
