#include "engine/recall/recall_fusion.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "base/text_case.h"
#include "base/unicode_text.h"
#include "base/words.h"
#include "engine/index/scoring_columns.h"
#include "engine/recall/recall_parallel.h"

namespace korvane {
namespace {

constexpr double kScoreQuantum = 1e6;
// Lane agreement counts at most this many extra lanes, each worth half the
// agreement weight.
constexpr int kMaxAgreementExtraLanes = 2;
constexpr double kAgreementStepShare = 0.5;

// Keyword reserve: at most three lifts, each a little above the cut-off.
constexpr std::array<double, 3> kReserveLifts = {0.003, 0.002, 0.001};
constexpr double kClaimsFirstHopWeight = 1.0;
constexpr double kClaimsSecondHopWeight = 0.9;
constexpr std::string_view kClaimsSecondHopMarker = "(path via ";
constexpr double kReserveMinStrength = 0.5;
constexpr double kReserveMinSimilarity = 0.25;

constexpr double kGranularityLift = 1.06;
constexpr double kAxisLift = 1.04;
constexpr std::string_view kSynthesisVerified = "verified";

// Pool members one thread checks at least before the unservable check
// splits, and the most threads it uses: a check is one cache-missing map
// lookup, a started thread costs tens of microseconds.
constexpr std::size_t kChecksPerThread = 512;
constexpr std::size_t kMaxCheckThreads = 4;

bool has_reason(const RecallResult& r, std::string_view reason) {
  return std::find(r.why_retrieved.begin(), r.why_retrieved.end(), reason) !=
         r.why_retrieved.end();
}

bool has_reason_prefix(const RecallResult& r, std::string_view prefix) {
  return std::any_of(r.why_retrieved.begin(), r.why_retrieved.end(),
                     [&](const std::string& w) { return w.starts_with(prefix); });
}

std::string fmt_agreement(int lanes) {
  return "multi-lane agreement (" + std::to_string(lanes) + " lanes)";
}

// The query split into lower-cased runs of letters and digits.
std::vector<std::string> intent_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  for_each_alnum_word(text, 1, [&](std::string word) { tokens.push_back(std::move(word)); });
  return tokens;
}

// True when `seq` occurs as consecutive tokens.
bool has_run(const std::vector<std::string>& tokens, std::initializer_list<std::string_view> seq) {
  if (seq.size() == 0 || tokens.size() < seq.size()) return false;
  for (std::size_t i = 0; i + seq.size() <= tokens.size(); ++i) {
    bool all = true;
    std::size_t j = 0;
    for (std::string_view s : seq) {
      if (tokens[i + j++] != s) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

bool has_any_token(const std::vector<std::string>& tokens,
                   std::initializer_list<std::string_view> words) {
  return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) {
    return std::find(words.begin(), words.end(), t) != words.end();
  });
}

std::optional<std::string_view> intent_axis(const std::vector<std::string>& t) {
  if (has_run(t, {"who", "said"}) || has_run(t, {"who", "told"}) ||
      has_run(t, {"who", "mentioned"}) || has_run(t, {"who", "shared"})) {
    return "who_said";
  }
  constexpr std::size_t kLongAskForm = 3;
  if (has_run(t, {"i", "asked"}) || has_run(t, {"i", "ask"}) ||
      (t.size() >= kLongAskForm &&
       (has_run(t, {"did", "i", "ask"}) || has_run(t, {"what", "i", "asked"}) ||
        has_run(t, {"questions", "i", "asked"}))) ||
      has_run(t, {"my", "questions"})) {
    return "asked";
  }
  if (has_run(t, {"i", "brought", "up"}) || has_run(t, {"i", "raised"}) ||
      has_run(t, {"i", "mentioned"}) || has_run(t, {"i", "shared"}) || has_run(t, {"i", "told"}) ||
      has_run(t, {"my", "contributions"}) || has_run(t, {"my", "ideas"}) ||
      has_run(t, {"my", "input"}) || has_any_token(t, {"contributions"})) {
    return "contributed";
  }
  return std::nullopt;
}

// Which single lane a result counts against in the quotas.
enum class QuotaLane : std::uint8_t { kLexical, kVector, kClaims, kGraph, kExploration };

std::optional<std::size_t> quota_cap(double quota, std::size_t top_k) {
  if (quota >= 1.0) return std::nullopt;
  const double c = std::floor(quota * static_cast<double>(top_k));
  std::size_t cap = c > 0.0 ? static_cast<std::size_t>(c) : 0;
  if (quota > 0.0 && cap == 0) cap = 1;
  return cap;
}

}  // namespace

std::strong_ordering total_order(double a, double b) {
  auto key = [](double x) {
    auto bits = std::bit_cast<std::int64_t>(x);
    bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
    return bits;
  };
  return key(a) <=> key(b);
}

double quantize_score(double score) { return std::round(score * kScoreQuantum); }

bool rank_cmp(const RecallResult& a, const RecallResult& b) {
  const std::strong_ordering o = total_order(quantize_score(a.score), quantize_score(b.score));
  if (o != std::strong_ordering::equal) return o == std::strong_ordering::greater;
  return a.rid < b.rid;
}

namespace {

// The ranking keys of `results`, each score quantized once.
std::vector<double> rank_keys(const std::vector<RecallResult>& results) {
  std::vector<double> key(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) key[i] = quantize_score(results[i].score);
  return key;
}

// Sorts the positions in `order` stably by `rank_cmp` of the results they
// name, keys as `rank_keys` gives them.
void stable_sort_by_rank(std::vector<std::uint32_t>& order, const std::vector<RecallResult>& results,
                         const std::vector<double>& key) {
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const std::strong_ordering o = total_order(key[a], key[b]);
    if (o != std::strong_ordering::equal) return o == std::strong_ordering::greater;
    return results[a].rid < results[b].rid;
  });
}

// Rearranges `results` so that position p holds what position order[p]
// held, keeping only the first order.size() positions; `order` lists
// distinct positions. Each result moves at most once more than the cycle it
// is on needs, and nothing is allocated for them: a pool can hold thousands
// of large results.
void keep_in_order(std::vector<RecallResult>& results, const std::vector<std::uint32_t>& order) {
  const std::size_t n = results.size();
  const std::size_t kept = order.size();
  bool identity = true;
  for (std::size_t p = 0; p < kept && identity; ++p) identity = order[p] == p;
  if (identity) {
    results.resize(kept);
    return;
  }
  // The positions left out go after the kept ones, so the whole is one
  // permutation of [0, n).
  std::vector<std::uint32_t> source(order);
  if (kept < n) {
    std::vector<bool> taken(n, false);
    for (std::uint32_t i : order) taken[i] = true;
    for (std::size_t i = 0; i < n; ++i) {
      if (!taken[i]) source.push_back(static_cast<std::uint32_t>(i));
    }
  }
  std::vector<bool> placed(n, false);
  for (std::size_t start = 0; start < n; ++start) {
    if (placed[start]) continue;
    placed[start] = true;
    if (source[start] == start) continue;
    RecallResult held = std::move(results[start]);
    std::size_t at = start;
    for (;;) {
      const std::size_t from = source[at];
      if (from == start) {
        results[at] = std::move(held);
        break;
      }
      results[at] = std::move(results[from]);
      placed[from] = true;
      at = from;
    }
  }
  results.resize(kept);
}

std::vector<std::uint32_t> identity_order(std::size_t n) {
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  return order;
}

// Keyword reserve over the results in rank order `order` (positions into
// `pool.results`), which it does not change.
void reserve_keywords_in_order(CandidatePool& pool, const std::vector<std::uint32_t>& order,
                               std::size_t top_k);

// Whether each result of the pool has no place in a recall (see
// `drop_unservable`). A result with a carried row in `view` (non-null only
// while it is current) is judged by the view's flags, without a lookup.
std::vector<char> unservable_flags(const CandidatePool& pool, const ScoringMap& rows,
                                   const ScoringColumns* view = nullptr,
                                   const std::vector<std::uint32_t>& carried = {});

// Lane agreement where the first `known_hits` results are known to be
// search hits.
void lane_agreement(CandidatePool& pool, const Tuning& t, std::size_t known_hits);

}  // namespace

void sort_by_rank(std::vector<RecallResult>& results) {
  if (results.size() < 2) return;
  std::vector<std::uint32_t> order = identity_order(results.size());
  stable_sort_by_rank(order, results, rank_keys(results));
  keep_in_order(results, order);
}

bool has_vector_evidence(const RecallResult& r, const CandidatePool& pool) {
  return pool.vector_hits.contains(r.rid);
}

bool has_lexical_evidence(const RecallResult& r) {
  return has_reason(r, kReasonFtsSourced) || has_reason(r, kReasonKeywordMatch);
}

bool has_claims_evidence(const RecallResult& r) { return has_reason_prefix(r, kReasonClaimsPrefix); }

bool has_graph_evidence(const RecallResult& r) {
  return r.scores.graph_proximity > 0.0 || has_reason_prefix(r, kReasonGraphPrefix);
}

void apply_lane_agreement(CandidatePool& pool, const Tuning& t) { lane_agreement(pool, t, 0); }

namespace {

void lane_agreement(CandidatePool& pool, const Tuning& t, std::size_t known_hits) {
  const double weight = t.pw_agreement * t.policy_weight_scale();
  const double log_budget = std::log(std::max(t.policy_budget, 1.0));
  for (std::size_t i = 0; i < pool.results.size(); ++i) {
    RecallResult& r = pool.results[i];
    const bool vector = i < known_hits || has_vector_evidence(r, pool);
    const int n = static_cast<int>(vector) +
                  static_cast<int>(has_lexical_evidence(r)) +
                  static_cast<int>(has_claims_evidence(r)) + static_cast<int>(has_graph_evidence(r));
    if (n < 2) continue;
    const double steps = static_cast<double>(std::min(n - 1, kMaxAgreementExtraLanes));
    r.score *= std::exp(log_budget * weight * steps * kAgreementStepShare);
    r.why_retrieved.push_back(fmt_agreement(n));
  }
}

}  // namespace

void apply_keyword_reserve(CandidatePool& pool, std::size_t top_k) {
  sort_by_rank(pool.results);
  reserve_keywords_in_order(pool, identity_order(pool.results.size()), top_k);
}

namespace {

void reserve_keywords_in_order(CandidatePool& pool, const std::vector<std::uint32_t>& order,
                               std::size_t top_k) {
  std::vector<RecallResult>& results = pool.results;
  std::size_t i = std::min(order.size(), top_k);
  if (i > 0) --i;
  const double cutoff = i < order.size() ? results[order[i]].score : 0.0;
  const double cutoff_q = quantize_score(cutoff);

  struct Candidate {
    std::size_t index;  // into `results`
    double weight;
  };
  // Found in rank order, which breaks the ties of the sort below.
  std::vector<Candidate> candidates;
  for (const std::uint32_t k : order) {
    const RecallResult& r = results[k];
    const bool keyword = has_reason(r, kReasonKeywordMatch);
    auto claims = std::find_if(r.why_retrieved.begin(), r.why_retrieved.end(),
                               [](const std::string& w) { return w.starts_with(kReasonClaimsPrefix); });
    const bool is_claims = claims != r.why_retrieved.end();
    if (!keyword && !is_claims) continue;
    if (total_order(quantize_score(r.score), cutoff_q) != std::strong_ordering::less) continue;
    if (is_claims) {
      const bool second_hop = claims->find(kClaimsSecondHopMarker) != std::string::npos;
      candidates.push_back({k, second_hop ? kClaimsSecondHopWeight : kClaimsFirstHopWeight});
      continue;
    }
    auto strength_it = pool.lexical_strengths.find(r.rid);
    const double strength = strength_it == pool.lexical_strengths.end() ? 0.0 : strength_it->second;
    if (strength >= kReserveMinStrength || r.scores.similarity >= kReserveMinSimilarity) {
      candidates.push_back({k, strength});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
    if (auto o = total_order(a.weight, b.weight); o != std::strong_ordering::equal) {
      return o == std::strong_ordering::greater;
    }
    const double sa = results[a.index].scores.similarity;
    const double sb = results[b.index].scores.similarity;
    if (auto o = total_order(sa, sb); o != std::strong_ordering::equal) {
      return o == std::strong_ordering::greater;
    }
    return results[a.index].rid < results[b.index].rid;
  });
  for (std::size_t k = 0; k < candidates.size() && k < kReserveLifts.size(); ++k) {
    RecallResult& r = results[candidates[k].index];
    r.score = cutoff + kReserveLifts[k];
    r.why_retrieved.emplace_back(kReasonKeywordReserved);
  }
}

}  // namespace

RepresentationIntent synthesis_representation_intent(std::string_view query_text) {
  const std::vector<std::string> t = intent_tokens(query_text);
  const bool detail = has_any_token(t, {"list", "order", "items", "stages", "ordered", "aspects",
                                        "sequence", "timeline"}) ||
                      has_run(t, {"walk", "me", "through"});
  const bool summary = has_any_token(t, {"recap", "theme", "themes", "summary", "pattern",
                                         "overall", "broadly", "overview", "patterns", "summarize",
                                         "summarise"});
  RepresentationIntent intent;
  if (detail && !summary) intent.granularity = "atomic";
  if (summary && !detail) intent.granularity = "rollup";
  intent.axis = intent_axis(t);
  return intent;
}

namespace {

std::vector<char> unservable_flags(const CandidatePool& pool, const ScoringMap& rows,
                                   const ScoringColumns* view,
                                   const std::vector<std::uint32_t>& carried) {
  const std::vector<RecallResult>& results = pool.results;
  auto unservable = [&](std::size_t i) {
    const RecallResult& r = results[i];
    if (pool.pack_rids.contains(r.rid)) return false;
    // A carried row of the current view is the cache's row for this rid.
    if (view && carried[i] != kNoCarriedRow) {
      return (view->flags[carried[i]] & ScoringColumns::kUnverifiedSynthesis) != 0;
    }
    auto it = rows.find(r.rid);
    if (it == rows.end()) return true;
    const std::optional<std::string>& state = it->second.synthesis_state;
    return state.has_value() && *state != kSynthesisVerified;
  };
  // A large pool's lookups miss the caches one after another; a few threads
  // overlap them.
  std::vector<char> drop(results.size());
  for_each_share(results.size(), kChecksPerThread, kMaxCheckThreads,
                 [&](std::size_t begin, std::size_t end) {
                   for (std::size_t i = begin; i < end; ++i) drop[i] = unservable(i);
                 });
  return drop;
}

}  // namespace

void drop_unservable(CandidatePool& pool, const ScoringMap& rows) {
  const std::vector<char> drop = unservable_flags(pool, rows);
  std::vector<std::uint32_t> kept;
  kept.reserve(drop.size());
  for (std::size_t i = 0; i < drop.size(); ++i) {
    if (!drop[i]) kept.push_back(static_cast<std::uint32_t>(i));
  }
  keep_in_order(pool.results, kept);
}

void apply_synthesis_representation_preference(std::vector<RecallResult>& results,
                                               const ScoringMap& rows,
                                               const std::optional<std::string>& query_text) {
  apply_synthesis_representation_preference(results, identity_order(results.size()), rows,
                                            query_text);
}

void apply_synthesis_representation_preference(std::vector<RecallResult>& results,
                                               const std::vector<std::uint32_t>& which,
                                               const ScoringMap& rows,
                                               const std::optional<std::string>& query_text) {
  if (!query_text || which.empty() || rows.empty()) return;
  const RepresentationIntent intent = synthesis_representation_intent(*query_text);
  if (!intent.granularity && !intent.axis) return;
  for (const std::uint32_t i : which) {
    RecallResult& r = results[i];
    auto it = rows.find(r.rid);
    if (it == rows.end()) continue;
    const ScoringRow& row = it->second;
    if (row.synthesis_state != kSynthesisVerified) continue;
    if (intent.granularity && row.synthesis_granularity == *intent.granularity) {
      r.score *= kGranularityLift;
      r.why_retrieved.push_back("representation_match:granularity=" +
                                std::string(*intent.granularity));
    }
    if (intent.axis && row.synthesis_axis == *intent.axis) {
      r.score *= kAxisLift;
      r.why_retrieved.push_back("representation_match:axis=" + std::string(*intent.axis));
    }
  }
}

void apply_lane_quotas(CandidatePool& pool, std::size_t top_k, const Tuning& t) {
  const std::array<double, 5> quotas = {t.quota_lexical, t.quota_vector, t.quota_claims,
                                        t.quota_graph, t.quota_exploration};
  if (std::all_of(quotas.begin(), quotas.end(), [](double q) { return q >= 1.0; })) return;
  if (pool.results.empty()) return;
  std::array<std::optional<std::size_t>, 5> caps;
  for (std::size_t i = 0; i < quotas.size(); ++i) caps[i] = quota_cap(quotas[i], top_k);
  std::array<std::size_t, 5> counts{};
  auto lane_of = [&](const RecallResult& r) {
    if (has_lexical_evidence(r)) return QuotaLane::kLexical;
    if (has_vector_evidence(r, pool)) return QuotaLane::kVector;
    if (has_claims_evidence(r)) return QuotaLane::kClaims;
    if (has_graph_evidence(r)) return QuotaLane::kGraph;
    return QuotaLane::kExploration;
  };
  std::vector<RecallResult> kept;
  kept.reserve(pool.results.size());
  for (RecallResult& r : pool.results) {
    const auto lane = static_cast<std::size_t>(lane_of(r));
    if (caps[lane] && counts[lane] >= *caps[lane]) continue;
    ++counts[lane];
    kept.push_back(std::move(r));
  }
  pool.results = std::move(kept);
}

void fuse_pool(CandidatePool& pool, const ScoringCache& cache, std::size_t top_k,
               const std::optional<std::string>& query_text) {
  // The vector lane's results lead the pool until a lane removes results,
  // and every one of them is a search hit.
  lane_agreement(pool, tuning(), pool.lane_rows_aligned ? pool.vector_lane_count : 0);
  const std::vector<std::uint32_t> carried = carried_rows(pool);
  // The two rank sorts (before the keyword reserve and after the lifts) run
  // on positions, and the results move once, into the final order: the
  // second sort is stable, so it breaks ties by the first one's order.
  std::vector<std::uint32_t> order = identity_order(pool.results.size());
  stable_sort_by_rank(order, pool.results, rank_keys(pool.results));
  reserve_keywords_in_order(pool, order, top_k);
  cache.read_with_generation([&](const ScoringMap& rows, std::uint64_t generation) {
    const ScoringColumns* view = pool.vector_lane_view.get();
    if (view && view->generation != generation) view = nullptr;  // its row pointers are stale
    const std::vector<char> drop = unservable_flags(pool, rows, view, carried);
    std::erase_if(order, [&](std::uint32_t i) { return drop[i] != 0; });
    // Only the kept results are lifted: the same as lifting after the drop.
    apply_synthesis_representation_preference(pool.results, order, rows, query_text);
    return 0;
  });
  stable_sort_by_rank(order, pool.results, rank_keys(pool.results));
  keep_in_order(pool.results, order);
  // The carried rows follow their results, for selection's vector reads.
  pool.fused_rows.resize(order.size());
  for (std::size_t p = 0; p < order.size(); ++p) pool.fused_rows[p] = carried[order[p]];
  const std::size_t fused = pool.results.size();
  apply_lane_quotas(pool, top_k);
  if (pool.results.size() != fused) pool.fused_rows.clear();  // positions moved
}

}  // namespace korvane
