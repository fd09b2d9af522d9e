// Recall with a response envelope, and the refined follow-up recall. See
// engine/recall/recall_response.h.

#include "engine/recall/recall_response.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <unordered_set>

#include "base/text_case.h"
#include "base/unicode_text.h"
#include "engine/engine.h"
#include "engine/graph/graph_ops.h"
#include "engine/recall/recall.h"
#include "engine/recall/recall_score.h"
#include "engine/index/scoring_cache.h"
#include "knowledge/entity_text.h"
#include "base/unix_time.h"
#include "base/words.h"
#include "base/statuses.h"

namespace korvane {
namespace {

// Similarity bands of the first certainty reason.
constexpr double kStrongMatch = 0.7;
// Tested with >= after kStrongMatch, so 0.7 itself is strong, 0.4 up to 0.7 is moderate, and
// anything lower but above zero is weak.
constexpr double kModerateMatch = 0.4;
// Fill below which results are called sparse.
constexpr double kSparseFill = 0.5;
// Margins that mark a clear winner or an ambiguous ranking.
constexpr double kClearWinnerMargin = 0.3;
// A margin from 0.05 through 0.3 falls between the two marks and adds no reason at all.
constexpr double kAmbiguousMargin = 0.05;
// A result older than this (30 days) counts as stale.
constexpr double kStaleAgeSecs = 2592000.0;
// Results below this certainty are flagged.
constexpr double kLowCertainty = 0.5;
// Confidence weights: top similarity, margin, sources (each source counts a
// quarter), fill.
constexpr double kConfidenceSimilarity = 0.35;
// The four weights sum to 1.0, so a term that reaches 1 adds exactly its own weight to the
// confidence. Changing one weight means rebalancing the others.
constexpr double kConfidenceMargin = 0.25;
constexpr double kConfidenceSources = 0.2;
// Four sources bring the sources term to 1.0, and four is the most that response_sources can list.
constexpr double kPerSource = 0.25;
constexpr double kConfidenceFill = 0.2;
// A sentiment beyond this makes the valence scan a source of the recall.
constexpr double kValenceSourceSentiment = 0.01;

// Hint thresholds.
constexpr std::size_t kMaxVagueWords = 3;
constexpr std::size_t kMaxHintEntities = 5;
constexpr double kWideRangeDays = 30.0;
constexpr double kSecsPerDay = 86400.0;
constexpr double kKeywordHintSimilarity = 0.25;
constexpr std::size_t kMaxOtherDomains = 5;
// The domain hint needs more than two results from one domain.
constexpr std::size_t kMinResultsForDomainHint = 3;
constexpr std::string_view kGeneralDomain = "general";
constexpr std::string_view kProceduralType = "procedural";

// Rounds to a whole number for display only. A similarity of 0.698 prints as "70" yet is still
// worded as moderate, because the bands compare the unrounded value.
std::string percent(double fraction) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.0f", fraction * 100.0);
  return buf;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view p) { return contains(text, p); });
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  for_each_piece(text, is_unicode_whitespace, [&](std::string_view) { ++words; });
  return words;
}

// Leaves the last field empty; entity_hint sets related_entities itself after calling this.
RefinementHint hint(std::string_view type, std::string suggestion) {
  return {std::string(type), std::move(suggestion), {}};
}

// ---- engine-side inputs of the envelope ----

// Rows that could have matched the call's filters (the time window aside).
std::uint64_t count_candidates(const KorvaneDB& db, const RecallArgs& args) {
  // Walks the whole scoring cache under its read call, so the cost grows with the store and is
  // paid once per response. A filter that is not set lets each row through.
  return db.scoring_cache().read([&](const ScoringMap& rows) {
    std::uint64_t n = 0;
    for (const auto& [rid, row] : rows) {
      // Active rows pass, and consolidated ones only when the call asks for them. A row with any
      // other status is never counted.
      const bool status_ok =
          row.consolidation_status == kStatusActive ||
          (args.include_consolidated && row.consolidation_status == kStatusConsolidated);
      if (!status_ok) continue;
      if (args.memory_type && row.type != *args.memory_type) continue;
      if (args.namespace_ && row.namespace_ != *args.namespace_) continue;
      if (args.domain && row.domain != *args.domain) continue;
      if (args.source && row.source != *args.source) continue;
      ++n;
    }
    return n;
  });
}

// Entities the query names whose memories are not among the results.
std::vector<std::string> missing_entities(KorvaneDB& db, std::string_view query_text,
                                          const std::vector<RecallResult>& results) {
  // Matches the query's tokens against the graph index, then looks up each matched entity's
  // memories and keeps the names that have none among the results.
  const std::vector<std::string> tokens = graph::tokenize(query_text);
  std::unordered_set<std::string> served;
  for (const RecallResult& r : results) served.insert(r.rid);
  std::vector<std::string> names;
  GraphOps::read(db, [&](const GraphIndex& g) {
    for (const GraphIndex::EntityMatch& m : g.entity_matches_query(tokens)) {
      // Checked before the memory lookup, so once five names are collected no further entity costs
      // a lookup.
      if (names.size() >= kMaxHintEntities) break;
      bool linked_served = false;
      // With no results nothing can have been served, so the lookup is skipped and each matched
      // entity counts as missing.
      if (!results.empty()) {
        // One shared rid is enough to treat the entity as covered; the scan stops there.
        for (const std::string& rid : g.memories_for_entities({m.name})) {
          if (served.contains(rid)) {
            linked_served = true;
            break;
          }
        }
      }
      if (!linked_served) names.push_back(m.name);
    }
  });
  return names;
}

// The store's domains other than `own` and "general", at most five.
std::vector<std::string> other_domains(const KorvaneDB& db, std::string_view own) {
  // The ordered set removes duplicates and sorts the names, so the five that are kept do not
  // depend on the cache's iteration order. The names are copied into the set, so nothing refers to
  // cache rows once the read has ended.
  const std::set<std::string> all = db.scoring_cache().read([](const ScoringMap& rows) {
    std::set<std::string> domains;
    for (const auto& [rid, row] : rows) domains.insert(row.domain);
    return domains;
  });
  std::vector<std::string> out;
  for (const std::string& d : all) {
    if (out.size() >= kMaxOtherDomains) break;
    if (d != own && d != kGeneralDomain) out.push_back(d);
  }
  return out;
}

// Counts over the whole cache with none of the call's filters applied, so the number can be larger
// than the response's candidate count.
std::uint64_t count_procedural(const KorvaneDB& db) {
  return db.scoring_cache().read([](const ScoringMap& rows) {
    return static_cast<std::uint64_t>(std::count_if(
        rows.begin(), rows.end(), [](const auto& kv) { return kv.second.type == kProceduralType; }));
  });
}

// The hints of a low-confidence response, in their fixed order.
std::vector<RefinementHint> refinement_hints(KorvaneDB& db, const RecallArgs& args,
                                             const std::vector<RecallResult>& results,
                                             double top_similarity) {
  std::vector<RefinementHint> hints;
  // Each hint builder returns nothing when its case does not apply; this drops those, so the calls
  // below alone fix the order of the hints.
  auto add = [&](std::optional<RefinementHint> h) {
    if (h) hints.push_back(std::move(*h));
  };
  // Stays empty when the call has no query text. The later use in asks_for_procedure is guarded by
  // the same query_text test.
  std::string lowered;
  if (args.query_text) {
    lowered = lowercase_full(*args.query_text);
    // structural_hint searches for lowercase phrases and so needs the lowered copy; the two hints
    // after it take the text as the caller wrote it.
    add(structural_hint(lowered));
    add(specificity_hint(*args.query_text));
    add(entity_hint(missing_entities(db, *args.query_text, results)));
  }
  add(time_range_hint(results));
  add(keyword_hint(top_similarity));
  // The size test also makes the front() call below valid, since it rules out an empty list.
  if (results.size() >= kMinResultsForDomainHint) {
    const std::string& domain = results.front().domain;
    const bool one_domain = std::all_of(results.begin(), results.end(),
                                        [&](const RecallResult& r) { return r.domain == domain; });
    if (one_domain) add(domain_hint(domain, other_domains(db, domain)));
  }
  if (args.query_text && asks_for_procedure(lowered)) {
    const bool has_procedural = std::any_of(results.begin(), results.end(), [](const auto& r) {
      return r.type == kProceduralType;
    });
    // The store is scanned for procedural rows only after the query has asked for a procedure and
    // no result is one.
    if (!has_procedural) add(procedural_hint(count_procedural(db)));
  }
  return hints;
}

// The order of the tests matters: a filter that leaves no candidates is reported as such, even
// though n is then likely zero as well. With candidates but no results the outcome is below
// threshold. A top similarity equal to gate_tau counts as matched.
CoverageOutcome coverage_outcome(std::uint64_t candidate_count, std::size_t n,
                                 double top_similarity, double gate_tau) {
  if (candidate_count == 0) return CoverageOutcome::kNoMatchingRecord;
  if (n == 0 || top_similarity < gate_tau) return CoverageOutcome::kBelowThreshold;
  return CoverageOutcome::kMatched;
}

// Wraps the finished recall's results in their envelope.
Result<RecallResponse> build_response(KorvaneDB& db, const RecallArgs& args,
                                      std::vector<RecallResult> results,
                                      const CandidateSizing& sizing) {
  RecallResponse resp;
  // Computed while the results are still in place. The reasons, the confidence, the hints and the
  // coverage all work from these same numbers.
  const ResponseQuantities q = response_quantities(results, args.top_k);
  // A call with only an embedding gets a neutral 0.0, which keeps valence out of the sources.
  const double sentiment = args.query_text ? detect_query_sentiment(*args.query_text) : 0.0;
  std::vector<std::string> sources = response_sources(
      args.query_text.has_value(), db.is_encrypted(), args.expand_entities, sentiment);
  // Counted once and reused in the reasons, the coverage and the summary, so the three cannot
  // disagree if the store changes in between.
  const std::uint64_t candidates = count_candidates(db, args);

  resp.certainty_reasons =
      certainty_reasons(results, q, args.top_k, candidates, sources, now_secs());
  resp.confidence = response_confidence(q, sources.size());
  // The hints need graph and cache lookups, so they are gathered only when confidence falls below
  // kHintConfidence; otherwise the list is left untouched.
  if (resp.confidence < kHintConfidence) {
    resp.hints = refinement_hints(db, args, results, q.top_similarity);
  }

  // A failure to load the weights fails the whole response, unlike the label proposal below. The
  // outcome cannot be decided without gate_tau.
  KV_ASSIGN_OR_RETURN(LearnedWeights weights, db.load_learned_weights());
  SearchCoverage& cov = resp.coverage;
  cov.namespace_ = args.namespace_;
  cov.memory_type = args.memory_type;
  cov.candidate_count = candidates;
  cov.threshold_tau = weights.gate_tau;
  cov.top_similarity = q.top_similarity;
  cov.outcome = coverage_outcome(candidates, q.n, q.top_similarity, weights.gate_tau);
  if (!results.empty()) {
    // Best effort: a failed proposal leaves the request list empty.
    auto proposed = db.propose_label_requests(results, args.query_embedding, weights.gate_tau);
    if (proposed.ok()) cov.label_request = std::move(*proposed);
  }

  // sources is moved here, after certainty_reasons and response_confidence have read it. A new
  // reader of the list belongs above this line.
  resp.retrieval_summary = {std::move(sources), q.top_similarity, q.score_spread, candidates};
  resp.retrieval_limits = RetrievalLimits::from_sizing(sizing);
  // Moved last because the steps above, the label proposal among them, still read the results.
  resp.results = std::move(results);
  return resp;
}

}  // namespace

std::string_view coverage_outcome_name(CoverageOutcome outcome) {
  switch (outcome) {
    case CoverageOutcome::kMatched:
      return "matched";
    case CoverageOutcome::kBelowThreshold:
      return "below_threshold";
    case CoverageOutcome::kNoMatchingRecord:
      return "no_matching_record";
  }
  // Reached only if the value is none of the listed enumerators, for example after a cast from an
  // integer.
  return "no_matching_record";
}

// Relies on the results being ordered best first: the front stands for the top and the back for
// the lowest score. Similarity and score are separate values, so top_similarity is the front
// result's similarity and not necessarily the largest in the list.
ResponseQuantities response_quantities(const std::vector<RecallResult>& results,
                                       std::size_t top_k) {
  ResponseQuantities q;
  q.n = results.size();
  if (q.n > 0) q.top_similarity = results.front().scores.similarity;
  // With fewer than two results there is nothing to compare, so spread and margin keep their
  // initial values.
  if (q.n >= 2) {
    q.score_spread = results.front().score - results.back().score;
    // Measures the top score against the third, or against the second when there are only two.
    // Scores 0.9, 0.8, 0.7, 0.6, 0.5 give a margin of 0.2 and a spread of 0.4.
    q.margin = results.front().score - results[std::min<std::size_t>(q.n, 3) - 1].score;
  }
  // Raising top_k to at least 1 avoids a division by zero, and the cap holds fill at 1.0 if there
  // are more results than slots. Three results for a top_k of 10 give 0.3.
  q.fill = std::min(static_cast<double>(q.n) / static_cast<double>(std::max<std::size_t>(top_k, 1)),
                    1.0);
  return q;
}

// Derives the list from the call's settings and the query's sentiment, without looking at the
// results. The order is fixed and "hnsw" is always present, so the confidence counts at least one
// source.
std::vector<std::string> response_sources(bool has_query_text, bool encrypted,
                                          bool expand_entities, double query_sentiment) {
  std::vector<std::string> sources{"hnsw"};
  if (has_query_text && !encrypted) sources.emplace_back("fts5");
  if (expand_entities) sources.emplace_back("graph");
  // The absolute value lets a negative mood count like a positive one; a sentiment of exactly 0.01
  // is not enough.
  if (has_query_text && std::fabs(query_sentiment) > kValenceSourceSentiment) {
    sources.emplace_back("valence");
  }
  return sources;
}

std::vector<std::string> certainty_reasons(const std::vector<RecallResult>& results,
                                           const ResponseQuantities& q, std::size_t top_k,
                                           std::uint64_t candidate_count,
                                           const std::vector<std::string>& sources, double now) {
  std::vector<std::string> reasons;
  const double top = q.top_similarity;
  if (top >= kStrongMatch) {
    reasons.push_back("Strong semantic match (top similarity: " + percent(top) + "%)");
  } else if (top >= kModerateMatch) {
    reasons.push_back("Moderate semantic match (top similarity: " + percent(top) + "%)");
  } else if (top > 0.0) {
    reasons.push_back("Weak semantic match (top similarity: " + percent(top) +
                      "%) \u2014 query may be outside stored knowledge");
  } else {
    reasons.emplace_back("No matching memories found");
  }

  const std::size_t n = q.n;
  // Zero results also means zero fill, so this case comes first to keep the sparse message from
  // being used for an empty list.
  if (n == 0) {
    reasons.push_back("No results from " + std::to_string(candidate_count) + " candidates");
  } else if (q.fill < kSparseFill) {
    // With a top_k of 10, four results are reported as sparse and five are not, because the
    // comparison is strict.
    reasons.push_back("Sparse results: only " + std::to_string(n) + "/" + std::to_string(top_k) +
                      " slots filled");
  }

  if (q.margin > kClearWinnerMargin) {
    // A single result has no rival, so the n >= 2 test keeps its small margin from being called
    // ambiguous.
    reasons.emplace_back("Clear winner: top result stands out from the rest");
  } else if (q.margin < kAmbiguousMargin && n >= 2) {
    reasons.emplace_back(
        "Ambiguous: multiple results scored similarly \u2014 consider refining query");
  }

  // Matches the literal that response_sources adds for entity expansion; renaming it there without
  // changing it here would silently drop this reason.
  if (std::find(sources.begin(), sources.end(), "graph") != sources.end()) {
    reasons.emplace_back("Graph expansion contributed entity-linked memories");
  }

  // Ages are in seconds, so now must use the same unit and epoch as created_at. A NaN time
  // compares false and is not counted as stale.
  const auto stale = static_cast<std::size_t>(std::count_if(
      results.begin(), results.end(),
      [&](const RecallResult& r) { return now - r.created_at > kStaleAgeSecs; }));
  // Integer division makes this a strict majority: 3 of 5 or 3 of 4 triggers the note, 2 of 4 does
  // not. With no results it is 0 > 0, so no "0/0" is ever printed.
  if (stale > n / 2) {
    reasons.push_back("Note: " + std::to_string(stale) + "/" + std::to_string(n) +
                      " results are older than 30 days \u2014 information may be outdated");
  }
  const auto low = static_cast<std::size_t>(
      std::count_if(results.begin(), results.end(),
                    [](const RecallResult& r) { return r.certainty < kLowCertainty; }));
  // Unlike staleness, a single uncertain result is enough to add the warning.
  if (low > 0) {
    reasons.push_back(std::to_string(low) + "/" + std::to_string(n) +
                      " results have low memory certainty (<50%) \u2014 treat with caution");
  }
  return reasons;
}

// A similarity of 0.8, a margin of 0.2, two sources and full fill give 0.28 + 0.05 + 0.10 + 0.20 =
// 0.63.
double response_confidence(const ResponseQuantities& q, std::size_t source_count) {
  double c = kConfidenceSimilarity * q.top_similarity;
  c += kConfidenceMargin * q.margin;
  c += kConfidenceSources * (kPerSource * static_cast<double>(source_count));
  c += kConfidenceFill * q.fill;
  // Similarity can be negative and the margin is not capped before this point, so the sum may
  // leave the 0 to 1 range without the clamp.
  return std::clamp(c, 0.0, 1.0);
}

// Expects text that is already lowercase. The first matching group wins, so "how many of the
// latest notes" gets the count hint and not the recency one. "count " must open the query, which
// keeps "account " from matching.
std::optional<RefinementHint> structural_hint(std::string_view lowered) {
  if (contains(lowered, "how many") || lowered.starts_with("count ") ||
      contains(lowered, "number of")) {
    return hint("structural",
                "This looks like a count. recall returns a ranked sample, not a total \u2014 "
                "enumerate with list_records(...) and count.");
  }
  if (contains_any(lowered, {"most recent", "latest", "last entry", "newest", "chain head"})) {
    return hint("structural",
                "This looks like a recency question. recall ranks by similarity, not time "
                "\u2014 for the exact latest entry use chain_head(namespace) or "
                "list_records(order=\"desc\", limit=1).");
  }
  if (contains_any(lowered,
                   {"list all", "all records", "all memories", "enumerate", "every record"})) {
    return hint("structural",
                "This looks like an enumeration. recall returns a ranked top-k, not the full "
                "set \u2014 use list_records(kind/namespace/..., order, since_rid) to page all "
                "matching records exactly.");
  }
  return std::nullopt;
}

// Three words or fewer count as vague, an empty text included; a fourth word is enough to drop the
// hint.
std::optional<RefinementHint> specificity_hint(std::string_view query_text) {
  if (count_words(query_text) > kMaxVagueWords) return std::nullopt;
  return hint("specificity", "Try adding more context \u2014 who, when, or where?");
}

// The names go into the sentence for a reader and into related_entities for code, so callers need
// not parse the text.
std::optional<RefinementHint> entity_hint(const std::vector<std::string>& missing_entities) {
  if (missing_entities.empty()) return std::nullopt;
  RefinementHint h = hint("entity", "Related entities found but not in results: " +
                                        join(missing_entities, ", ") + ". Try mentioning them.");
  h.related_entities = missing_entities;
  return h;
}

std::optional<RefinementHint> time_range_hint(const std::vector<RecallResult>& results) {
  if (results.size() < 2) return std::nullopt;
  double earliest = std::numeric_limits<double>::infinity();
  double latest = -std::numeric_limits<double>::infinity();
  for (const RecallResult& r : results) {
    // NaN times are skipped so that they cannot disturb the range. If all are NaN, the bounds keep
    // their infinite starting values and the difference is negative infinity, which gives no hint.
    if (std::isnan(r.created_at)) continue;
    earliest = std::min(earliest, r.created_at);
    latest = std::max(latest, r.created_at);
  }
  // Written as a negated "greater than" so that a NaN difference also gives no hint. Times 31 days
  // apart give the hint, exactly 30 days do not.
  if (!((latest - earliest) / kSecsPerDay > kWideRangeDays)) return std::nullopt;
  return hint("time_range", "Results span a wide time range. Try specifying a time period.");
}

// The negated comparison gives no hint for NaN, nor for a similarity of exactly 0.25.
std::optional<RefinementHint> keyword_hint(double top_similarity) {
  if (!(top_similarity < kKeywordHintSimilarity)) return std::nullopt;
  return hint("keyword",
              "The query may use different words than the stored memories. Try rephrasing "
              "with synonyms or related terms.");
}

// A store whose only other domain is "general" gives no hint, because other_domains leaves that
// name out.
std::optional<RefinementHint> domain_hint(std::string_view results_domain,
                                          const std::vector<std::string>& other_domains) {
  if (other_domains.empty()) return std::nullopt;
  return hint("domain", "Results only from '" + std::string(results_domain) +
                            "' domain. Other domains available: " + join(other_domains, ", ") +
                            ". Consider cross-domain search if relevant.");
}

// Expects lowercase text. "how " counts only at the start, which admits forms such as "how can i";
// the other phrases may stand anywhere.
bool asks_for_procedure(std::string_view lowered) {
  return lowered.starts_with("how ") ||
         contains_any(lowered, {"how do", "how to", "best way", "approach", "strategy"});
}

// With no procedural rows in the store, the suggested filter could not find anything, so nothing
// is offered.
std::optional<RefinementHint> procedural_hint(std::uint64_t procedural_count) {
  if (procedural_count == 0) return std::nullopt;
  return hint("memory_type", std::to_string(procedural_count) +
                                 " procedural memories exist but weren't retrieved. Try "
                                 "filtering by memory_type='procedural'.");
}

// Adds the two vectors with fixed weights and scales the sum to unit length. A weighted sum of {3,
// 4} has norm 5 and becomes {0.6, 0.8}.
std::vector<float> blend_refinement(std::span<const float> original,
                                    std::span<const float> refinement) {
  // Stops at the shorter input, so neither span is read past its end. recall_refine has already
  // checked that both lengths are equal.
  const std::size_t n = std::min(original.size(), refinement.size());
  std::vector<float> b(n);
  float sum_sq = 0.0F;
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = kRefinementWeight * refinement[i] + kOriginalWeight * original[i];
    sum_sq += b[i] * b[i];
  }
  const float norm = std::sqrt(sum_sq);
  // Vectors pointing in opposite directions can nearly cancel out. Dividing by such a tiny norm
  // would magnify rounding noise or yield NaN, so the blend is then returned unscaled.
  if (norm > kMinBlendNorm) {
    for (float& x : b) x /= norm;
  }
  return b;
}

// args is taken by value, so the resets below change only this call's copy. The recall and the
// envelope then both work from the same adjusted arguments.
Result<RecallResponse> KorvaneDB::recall_with_response(RecallArgs args) {
  // The envelope's recall has no certainty floor, no order, no event-time
  // window and never serves superseded records.
  args.certainty_min.reset();
  args.order.reset();
  args.include_superseded = false;
  args.event_after.reset();
  args.event_before.reset();
  // Handed to run_recall_loop by pointer, then read by build_response for the retrieval limits, so
  // the recall has to finish first.
  CandidateSizing sizing;
  KV_ASSIGN_OR_RETURN(std::vector<RecallResult> results,
                      run_recall_loop(*this, args, {nullptr, &sizing}));
  return build_response(*this, args, std::move(results), sizing);
}

Result<RecallResponse> KorvaneDB::recall_refine(std::span<const float> original_query_embedding,
                                                std::span<const float> refinement_embedding,
                                                const std::vector<std::string>& original_rids,
                                                std::size_t top_k,
                                                const std::optional<std::string>& ns,
                                                const std::optional<std::string>& domain,
                                                const std::optional<std::string>& source) {
  // The blend runs over the shorter length, so a vector of another width
  // would be compared silently over part of the space: refuse it first.
  for (const std::span<const float> v : {original_query_embedding, refinement_embedding}) {
    // Both vectors are checked against the engine's own dimension, not just against each other,
    // since two equally wrong lengths would blend without complaint.
    if (v.size() != embedding_dim_) {
      return Error::invalid_embedding("recall_refine", "dimension mismatch: expected " +
                                                           std::to_string(embedding_dim_) +
                                                           ", got " + std::to_string(v.size()));
    }
  }
  const std::vector<float> blend = blend_refinement(original_query_embedding, refinement_embedding);
  // query_text is left unset, so the response lists neither "fts5" nor "valence" as a source, and
  // the hints that read the query's words do not arise.
  RecallArgs args;
  args.query_embedding = blend;
  args.top_k = top_k;
  args.skip_reinforce = true;
  args.namespace_ = ns;
  args.domain = domain;
  args.source = source;
  KV_ASSIGN_OR_RETURN(RecallResponse resp, recall_with_response(std::move(args)));
  // Rows the caller has already seen are removed after the envelope is built, so its confidence,
  // reasons and coverage describe the list before removal. No replacements are fetched: a top_k of
  // 5 with two seen rows among the results leaves at most three.
  if (!original_rids.empty()) {
    const std::unordered_set<std::string> seen(original_rids.begin(), original_rids.end());
    std::erase_if(resp.results, [&](const RecallResult& r) { return seen.contains(r.rid); });
  }
  return resp;
}

}  // namespace korvane
