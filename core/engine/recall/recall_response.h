// Recall with a response envelope, and the refined follow-up recall.
//
// An agent that acts on recalled memories needs to know how far to trust
// them. `KorvaneDB::recall_with_response` runs an ordinary recall and wraps
// its results in an envelope: a confidence in [0, 1] with the reasons behind
// it, what was searched, the candidate sizing of the attempt, refinement
// hints when confidence is low (including hints that the question is of a
// kind recall cannot answer, such as a count or a "latest" question), and a
// coverage block that says whether anything matched and asks the caller to
// grade at most two served results (a label request, remembered per query
// so that a pair is never asked twice).
//
// Everything in the envelope is computed after the recall finished, from
// its results and the scoring cache and graph index as they stand then; the
// only write is the label request, which is best effort (its failure leaves
// the request list empty).
//
// `KorvaneDB::recall_refine` answers a follow-up: it recalls once, through
// the envelope and without reinforcement, with a normalised blend of the
// original and the refinement vectors (refinement weighted 0.6), then drops
// the rids the caller already saw; the rest of the envelope describes the
// unfiltered results.
//
// The pure rules (quantities, reasons, confidence, each hint) are free
// functions here so they can be checked without a store; the engine
// operations live in recall_response.cc.
//
// Thread safety: the operations run on the caller's thread and hold each lock
// for its own step only (the scoring cache's read lock, the graph index's
// read lock, the write connection), never two at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"
#include "engine/recall/recall_explain.h"

namespace korvane {

struct RetrievalSummary {
  std::vector<std::string> sources_used;
  double top_similarity = 0.0;
  double score_spread = 0.0;
  std::uint64_t candidate_count = 0;

  bool operator==(const RetrievalSummary&) const = default;
};

struct RefinementHint {
  std::string hint_type;
  std::string suggestion;
  std::vector<std::string> related_entities;  // only for the "entity" hint

  bool operator==(const RefinementHint&) const = default;
};

enum class CoverageOutcome : std::uint8_t { kMatched = 0, kBelowThreshold = 1, kNoMatchingRecord = 2 };

// "matched", "below_threshold", "no_matching_record".
std::string_view coverage_outcome_name(CoverageOutcome outcome);

struct SearchCoverage {
  std::optional<std::string> namespace_;  // the call's filters
  std::optional<std::string> memory_type;
  std::uint64_t candidate_count = 0;
  double threshold_tau = 0.0;  // the learned gate
  double top_similarity = 0.0;
  CoverageOutcome outcome = CoverageOutcome::kNoMatchingRecord;
  std::vector<std::string> label_request;  // at most two rids

  bool operator==(const SearchCoverage&) const = default;
};

struct RecallResponse {
  std::vector<RecallResult> results;
  double confidence = 0.0;
  std::vector<std::string> certainty_reasons;
  RetrievalSummary retrieval_summary;
  RetrievalLimits retrieval_limits;
  std::vector<RefinementHint> hints;  // empty unless confidence < kHintConfidence
  SearchCoverage coverage;
};

// Hints are offered only below this confidence.
inline constexpr double kHintConfidence = 0.6;
// Refinement blend: weight of the refinement vector (the original gets the
// rest), and the norm below which the blend is left unnormalised.
inline constexpr float kRefinementWeight = 0.6F;
inline constexpr float kOriginalWeight = 0.4F;
inline constexpr float kMinBlendNorm = 1e-9F;

// The figures the envelope's rules read from the served results.
struct ResponseQuantities {
  std::size_t n = 0;
  double top_similarity = 0.0;  // the first result's
  double score_spread = 0.0;    // first score - last score (n >= 2)
  double margin = 0.0;          // first score - third (or second) score
  double fill = 0.0;            // n / max(top_k, 1), at most 1
};
ResponseQuantities response_quantities(const std::vector<RecallResult>& results,
                                       std::size_t top_k);

// "hnsw" always, "fts5" with query text on an unencrypted store, "graph"
// with entity expansion, "valence" with query text of a clear sentiment.
std::vector<std::string> response_sources(bool has_query_text, bool encrypted,
                                          bool expand_entities, double query_sentiment);

// The certainty reasons, in their fixed order. `now` in Unix seconds.
std::vector<std::string> certainty_reasons(const std::vector<RecallResult>& results,
                                           const ResponseQuantities& q, std::size_t top_k,
                                           std::uint64_t candidate_count,
                                           const std::vector<std::string>& sources, double now);

// 0.35·top similarity + 0.25·margin + 0.05·sources + 0.2·fill, in [0, 1].
double response_confidence(const ResponseQuantities& q, std::size_t source_count);

// Hints, each for its own rule; `lowered` is the query text lower-cased.
std::optional<RefinementHint> structural_hint(std::string_view lowered);
std::optional<RefinementHint> specificity_hint(std::string_view query_text);
std::optional<RefinementHint> entity_hint(const std::vector<std::string>& missing_entities);
std::optional<RefinementHint> time_range_hint(const std::vector<RecallResult>& results);
std::optional<RefinementHint> keyword_hint(double top_similarity);
// `other_domains`: the store's other domains, "general" and the results'
// own already removed.
std::optional<RefinementHint> domain_hint(std::string_view results_domain,
                                          const std::vector<std::string>& other_domains);
// Whether the query asks how to do something (a procedural question).
bool asks_for_procedure(std::string_view lowered);
std::optional<RefinementHint> procedural_hint(std::uint64_t procedural_count);

// 0.6·refinement + 0.4·original over the shorter length, in 32-bit floats,
// normalised unless its norm is at most kMinBlendNorm.
std::vector<float> blend_refinement(std::span<const float> original,
                                    std::span<const float> refinement);

}  // namespace korvane
