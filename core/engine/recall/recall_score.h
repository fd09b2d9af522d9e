// Recall scoring: the one formula every candidate lane uses to turn a
// memory's cached ranking inputs and its similarity to the query into a
// relevance score, the explanatory score parts shown to the caller, and the
// human-readable reasons it was retrieved.
//
// The score is similarity-led: w_sim × similarity, lifted by at most 30 % for
// freshness and (gated) importance, and scaled by the memory's emotional
// weight. The gate keeps importance from lifting memories that do not match
// the query at all. Age is measured from creation with a fixed seven-day
// horizon (not the memory's own half-life): a week-old memory keeps half its
// importance as decay and e^-1 as recency.
//
// Also here: the query's sentiment (a word-list heuristic that feeds the
// valence terms) and the two policy multipliers individual lanes use.
//
// Thread safety: all functions are pure. The ones that read knobs take a
// `Tuning` argument defaulting to the process-wide `tuning()`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/tuning.h"
#include "base/types.h"
#include "engine/index/scoring_cache.h"

namespace korvane {

// Age at which decay halves and recency falls to 1/e: seven days.
inline constexpr double kScoreAgeHorizonSecs = 604800.0;

// The composite relevance score (s similarity, d decay, r recency, i
// importance, v valence, q query sentiment in {-1, 0, 1}).
double adaptive_composite_score(const LearnedWeights& w, double s, double d, double r, double i,
                                double v, double q);

// The composite lifted by policy_budget^(pw_graph·scale·proximity), for the
// graph expansion lane.
double adaptive_graph_composite_score(const LearnedWeights& w, double s, double d, double r,
                                      double i, double v, double graph_proximity, double q,
                                      const Tuning& t = tuning());

// The valence factor of the score: 1 + 0.3·|v|, times 1.2 (or 0.8) when the
// query's sentiment has the valence's sign (or the opposite one).
double query_valence_boost(double valence, double q);

// The reason tags of a scored candidate; never empty.
std::vector<std::string> build_why(double similarity, double recency, double decay,
                                   double valence);

// policy_budget^(pw_graph·scale·clamp(x, 0, 1)).
double graph_mult(double x, const Tuning& t = tuning());
// 1 + clamp(x, 0, 1)·lane_lift_max.
double lane_lift_mult(double x, const Tuning& t = tuning());

// -1.0, 0.0 or +1.0 from the counts of negative and positive words.
double detect_query_sentiment(std::string_view text);
// The word with at most one common suffix removed (a prefix of `word`).
std::string_view sentiment_stem(std::string_view word);

// A lane candidate for `rid` scored from its cached row: attributes from the
// row, score, score parts and reasons as above, text empty and metadata null.
// `now` is the attempt's reference time in Unix seconds.
RecallResult score_candidate(std::string rid, const ScoringRow& row, double similarity,
                             const LearnedWeights& w, double query_sentiment, double now);
// The same candidate with its leading reasons left pending
// (`RecallResult::reasons_pending`): for the lanes whose candidates mostly
// do not survive selection, so only the returned ones pay for the strings.
RecallResult score_candidate_lean(std::string rid, const ScoringRow& row, double similarity,
                                  const LearnedWeights& w, double query_sentiment, double now);
// The score those two give a row with these ranking inputs, without building
// the result: for scans that rank many rows and keep few of them.
double candidate_score(double similarity, double created_at, double importance, double valence,
                       const LearnedWeights& w, double query_sentiment, double now);
// Writes a result's pending leading reasons ahead of its other reasons and
// clears the mark; a result without pending reasons is left as it is.
void write_pending_reasons(RecallResult& r);
// The reasons a result shows, pending ones included, without changing it.
std::vector<std::string> shown_reasons(const RecallResult& r);

}  // namespace korvane
