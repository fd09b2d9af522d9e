#include "engine/recall/recall_fusion.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>

#include "base/text_case.h"
#include "base/unicode_text.h"
#include "base/words.h"
#include "engine/index/scoring_columns.h"
#include "engine/recall/recall_parallel.h"

namespace korvane {
namespace {

constexpr double kScoreQuantum = 1e6;

// Inline here: fusion quantizes every score in the pool, thousands per recall.
double quantized(double score) { return std::round(score * kScoreQuantum); }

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

double quantize_score(double score) { return quantized(score); }

std::uint64_t rank_key(double score) {
  const auto bits = std::bit_cast<std::uint64_t>(quantized(score));
  constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
  const std::uint64_t ascending = (bits & kSign) != 0 ? ~bits : bits | kSign;
  return ~ascending;
}

bool rank_cmp(const RecallResult& a, const RecallResult& b) {
  const std::strong_ordering o = total_order(quantize_score(a.score), quantize_score(b.score));
  if (o != std::strong_ordering::equal) return o == std::strong_ordering::greater;
  return a.rid < b.rid;
}

namespace {

// One result in a ranking: its rank key, the key it had in the ranking
// before (equal to `key` in a first ranking) and its position in the pool.
struct Ranked {
  std::uint64_t key;
  std::uint64_t earlier;
  std::uint32_t index;
};

// A pool's results by position, deferred ones included, as ranking reads
// them: a score and a rid.
struct PoolEntries {
  const CandidatePool& pool;
};

double score_at(const std::vector<RecallResult>& results, std::size_t i) {
  return results[i].score;
}
double score_at(const PoolEntries& entries, std::size_t i) { return entries.pool.score_of(i); }
std::string_view rid_at(const std::vector<RecallResult>& results, std::size_t i) {
  return results[i].rid;
}
std::string_view rid_at(const PoolEntries& entries, std::size_t i) {
  return entries.pool.rid_of(i);
}

// The ranking entries of the results at `which`, keyed by their scores now;
// `earlier` holds each one's key of an earlier ranking, if any. `Results`
// gives a result by position (a vector, or `PoolEntries`).
template <typename Results>
std::vector<Ranked> ranked_entries(const Results& results, const std::vector<std::uint32_t>& which,
                                   const std::vector<std::uint64_t>* earlier = nullptr) {
  std::vector<Ranked> ranked(which.size());
  for (std::size_t p = 0; p < which.size(); ++p) {
    const std::uint64_t key = rank_key(score_at(results, which[p]));
    ranked[p] = {key, earlier ? (*earlier)[which[p]] : key, which[p]};
  }
  return ranked;
}

// The rank order: `rank_cmp` (key, then rid), and for equal keys and rids
// the order of an earlier ranking, then the pool's order. This is the order
// a stable sort by `rank_cmp` gives a list that an earlier stable sort by
// `rank_cmp` ordered, with nothing allocated or compared twice per result.
template <typename Results>
struct RankedBefore {
  const Results& results;
  bool operator()(const Ranked& a, const Ranked& b) const {
    if (a.key != b.key) return a.key < b.key;
    if (const int c = rid_at(results, a.index).compare(rid_at(results, b.index)); c != 0) {
      return c < 0;
    }
    if (a.earlier != b.earlier) return a.earlier < b.earlier;
    return a.index < b.index;
  }
};

// The ranking entries that can be among the first `head` of the rank order
// of the pool's results at `which`, keyed by their scores now, with
// `earlier` their keys of the first ranking. The rank order compares keys
// first, so no result whose key is above the head'th smallest can be in
// the head: one pass over the keys finds that key, with a heap of `head`,
// and only the results at or below it are kept for the full comparison.
// Deferred results keep their first keys: no lift reaches an unbuilt one.
std::vector<Ranked> head_entries(const CandidatePool& pool, const std::vector<std::uint32_t>& which,
                                 const std::vector<std::uint64_t>& earlier, std::size_t head) {
  const std::size_t built = pool.results.size();
  auto key_of = [&](std::uint32_t i) {
    return i < built ? rank_key(pool.results[i].score) : earlier[i];
  };
  std::vector<std::uint64_t> keys(which.size());
  for (std::size_t p = 0; p < which.size(); ++p) keys[p] = key_of(which[p]);
  // Against a short list the pass saves too little: every entry is kept.
  std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  if (head > 0 && head * 4 < which.size()) {
    std::vector<std::uint64_t> smallest(keys.begin(),
                                        keys.begin() + static_cast<std::ptrdiff_t>(head));
    std::make_heap(smallest.begin(), smallest.end());
    for (std::size_t p = head; p < keys.size(); ++p) {
      if (keys[p] >= smallest.front()) continue;
      std::pop_heap(smallest.begin(), smallest.end());
      smallest.back() = keys[p];
      std::push_heap(smallest.begin(), smallest.end());
    }
    last = smallest.front();
  }
  std::vector<Ranked> ranked;
  ranked.reserve(last == std::numeric_limits<std::uint64_t>::max() ? which.size() : head * 2);
  for (std::size_t p = 0; p < which.size(); ++p) {
    if (keys[p] <= last) ranked.push_back({keys[p], earlier[which[p]], which[p]});
  }
  return ranked;
}

// Puts the first `head` entries of the rank order, in order, at the front of
// `ranked` (the rest follow in no particular order).
template <typename Before>
void rank_head(std::vector<Ranked>& ranked, std::size_t head, const Before& before) {
  if (head >= ranked.size()) {
    if (!std::is_sorted(ranked.begin(), ranked.end(), before)) {
      std::sort(ranked.begin(), ranked.end(), before);
    }
    return;
  }
  const auto mid = ranked.begin() + static_cast<std::ptrdiff_t>(head);
  std::nth_element(ranked.begin(), mid, ranked.end(), before);
  std::sort(ranked.begin(), mid, before);
}

// Sorts the positions in `order` (all distinct) stably by `rank_cmp`.
void stable_sort_by_rank(std::vector<std::uint32_t>& order,
                         const std::vector<RecallResult>& results) {
  // Positions in `order` break ties as a stable sort keeps them.
  std::vector<std::uint64_t> place(results.size());
  for (std::size_t p = 0; p < order.size(); ++p) place[order[p]] = p;
  std::vector<Ranked> ranked = ranked_entries(results, order);
  for (Ranked& r : ranked) r.earlier = place[r.index];
  rank_head(ranked, ranked.size(), RankedBefore<std::vector<RecallResult>>{results});
  for (std::size_t p = 0; p < ranked.size(); ++p) order[p] = ranked[p].index;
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

// `keep_in_order` where `order` may keep far fewer results than the pool
// holds: then only the kept ones move, into a list of their own, instead of
// every result along the permutation's cycles.
void keep_few_in_order(std::vector<RecallResult>& results,
                       const std::vector<std::uint32_t>& order) {
  if (order.size() * 2 >= results.size()) {
    keep_in_order(results, order);
    return;
  }
  std::vector<RecallResult> kept;
  kept.reserve(order.size());
  for (const std::uint32_t i : order) kept.push_back(std::move(results[i]));
  results = std::move(kept);
}

// The pool's results at `order` (positions as `CandidatePool::rid_of`
// counts them, all distinct), in that order, as its settled results:
// deferred ones are built only if kept. A deferred result whose memory left
// the cache meanwhile is left out, and its position too.
void keep_pool_in_order(CandidatePool& pool, std::vector<std::uint32_t>& order) {
  if (pool.deferred_at.empty()) {
    keep_few_in_order(pool.results, order);
    return;
  }
  const std::vector<bool> present = pool.keep_in_order(order);
  std::size_t p = 0;
  std::erase_if(order, [&](std::uint32_t) { return !present[p++]; });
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
// The keyword reserve once the cut-off is known: the result at `cutoff_at`
// (absent: the pool is empty) and the pool's keyword and claims results in
// rank order, among `in_rank_order` (which may list others too).
void reserve_below_cutoff(CandidatePool& pool, std::optional<std::uint32_t> cutoff_at,
                          const std::vector<std::uint32_t>& in_rank_order);
// Whether a result is a keyword or claims hit, which the reserve may lift.
bool may_be_reserved(const RecallResult& r);

// Whether each result of the pool has no place in a recall (see
// `drop_unservable`). A result with a carried row in `view` (non-null only
// while it is current) is judged by the view's flags, without a lookup.
std::vector<char> unservable_flags(const CandidatePool& pool, const ScoringMap& rows,
                                   const ScoringColumns* view = nullptr,
                                   const std::vector<std::uint32_t>& carried = {});

// Lane agreement where the first `known_hits` results are known to be
// search hits; `carried` (rows in `results` order, or null) lets a result
// with a row be checked against the pool's hit rows instead of by its rid.
void lane_agreement(CandidatePool& pool, const Tuning& t, std::size_t known_hits,
                    const std::vector<std::uint32_t>* carried);

}  // namespace

void sort_by_rank(std::vector<RecallResult>& results) {
  if (results.size() < 2) return;
  std::vector<std::uint32_t> order = identity_order(results.size());
  stable_sort_by_rank(order, results);
  keep_in_order(results, order);
}

bool has_vector_evidence(const RecallResult& r, const CandidatePool& pool) {
  return pool.vector_hit_map().contains(r.rid);
}

bool has_lexical_evidence(const RecallResult& r) {
  return has_reason(r, kReasonFtsSourced) || has_reason(r, kReasonKeywordMatch);
}

bool has_claims_evidence(const RecallResult& r) { return has_reason_prefix(r, kReasonClaimsPrefix); }

bool has_graph_evidence(const RecallResult& r) {
  return r.scores.graph_proximity > 0.0 || has_reason_prefix(r, kReasonGraphPrefix);
}

void apply_lane_agreement(CandidatePool& pool, const Tuning& t) {
  pool.settle();
  lane_agreement(pool, t, 0, nullptr);
}

namespace {

void lane_agreement(CandidatePool& pool, const Tuning& t, std::size_t known_hits,
                    const std::vector<std::uint32_t>* carried) {
  const double weight = t.pw_agreement * t.policy_weight_scale();
  const double log_budget = std::log(std::max(t.policy_budget, 1.0));
  if (!pool.vector_lane_view) carried = nullptr;  // no hit rows to look in
  const std::vector<std::uint32_t>& hit_rows = pool.vector_hit_rows;
  auto is_hit = [&](std::size_t i, const RecallResult& r) {
    if (i < known_hits) return true;
    if (carried && (*carried)[i] != kNoCarriedRow) {
      return std::binary_search(hit_rows.begin(), hit_rows.end(), (*carried)[i]);
    }
    return has_vector_evidence(r, pool);
  };
  for (std::size_t i = 0; i < pool.results.size(); ++i) {
    RecallResult& r = pool.results[i];
    const int others = static_cast<int>(has_lexical_evidence(r)) +
                       static_cast<int>(has_claims_evidence(r)) +
                       static_cast<int>(has_graph_evidence(r));
    if (others == 0) continue;  // one lane at most: no lookup needed
    const int n = static_cast<int>(is_hit(i, r)) + others;
    if (n < 2) continue;
    const double steps = static_cast<double>(std::min(n - 1, kMaxAgreementExtraLanes));
    r.score *= std::exp(log_budget * weight * steps * kAgreementStepShare);
    r.why_retrieved.push_back(fmt_agreement(n));
  }
}

}  // namespace

void apply_keyword_reserve(CandidatePool& pool, std::size_t top_k) {
  pool.settle();
  sort_by_rank(pool.results);
  reserve_keywords_in_order(pool, identity_order(pool.results.size()), top_k);
}

namespace {

void reserve_keywords_in_order(CandidatePool& pool, const std::vector<std::uint32_t>& order,
                               std::size_t top_k) {
  std::size_t i = std::min(order.size(), top_k);
  if (i > 0) --i;
  reserve_below_cutoff(pool, i < order.size() ? std::optional(order[i]) : std::nullopt, order);
}

bool may_be_reserved(const RecallResult& r) {
  return has_reason(r, kReasonKeywordMatch) || has_claims_evidence(r);
}

void reserve_below_cutoff(CandidatePool& pool, std::optional<std::uint32_t> cutoff_at,
                          const std::vector<std::uint32_t>& order) {
  const double cutoff = cutoff_at ? pool.score_of(*cutoff_at) : 0.0;
  const double cutoff_q = quantize_score(cutoff);

  struct Candidate {
    std::size_t index;  // into the pool
    double weight;
  };
  // Found in rank order, which breaks the ties of the sort below. Deferred
  // results carry no reason, so every candidate is a built one.
  std::vector<Candidate> candidates;
  for (const std::uint32_t k : order) {
    if (k >= pool.results.size()) continue;
    const RecallResult& r = pool.results[k];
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
    const double sa = pool.results[a.index].scores.similarity;
    const double sb = pool.results[b.index].scores.similarity;
    if (auto o = total_order(sa, sb); o != std::strong_ordering::equal) {
      return o == std::strong_ordering::greater;
    }
    return pool.results[a.index].rid < pool.results[b.index].rid;
  });
  for (std::size_t k = 0; k < candidates.size() && k < kReserveLifts.size(); ++k) {
    RecallResult& r = pool.results[candidates[k].index];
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
  const PoolEntries results{pool};
  const bool packs = !pool.pack_rids.empty();
  std::vector<char> drop(pool.size());
  // Pack results and carried rows of the current view (the cache's row for
  // their rid) are judged here; the rest need a lookup by rid. A pack may
  // hold a row under the rid of one of the host's own memories (sealed from
  // this store or a replica of it): only the pack's result is exempt, not
  // the host's.
  std::vector<std::uint32_t> looked_up;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    if (packs && i < pool.results.size() && pool.results[i].pack) continue;
    if (view && carried[i] != kNoCarriedRow) {
      drop[i] = (view->flags[carried[i]] & ScoringColumns::kUnverifiedSynthesis) != 0;
      continue;
    }
    looked_up.push_back(static_cast<std::uint32_t>(i));
  }
  auto unservable = [&](std::size_t i) {
    auto it = rows.find(rid_at(results, i));
    if (it == rows.end()) return true;
    const std::optional<std::string>& state = it->second.synthesis_state;
    return state.has_value() && *state != kSynthesisVerified;
  };
  // Many lookups miss the caches one after another; a few threads overlap
  // them.
  for_each_share(looked_up.size(), kChecksPerThread, kMaxCheckThreads,
                 [&](std::size_t begin, std::size_t end) {
                   for (std::size_t j = begin; j < end; ++j) {
                     drop[looked_up[j]] = unservable(looked_up[j]);
                   }
                 });
  return drop;
}

}  // namespace

void drop_unservable(CandidatePool& pool, const ScoringMap& rows) {
  pool.settle();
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

namespace {

std::array<double, 5> lane_quotas(const Tuning& t) {
  return {t.quota_lexical, t.quota_vector, t.quota_claims, t.quota_graph, t.quota_exploration};
}

bool any_lane_capped(const Tuning& t) {
  const std::array<double, 5> quotas = lane_quotas(t);
  return std::any_of(quotas.begin(), quotas.end(), [](double q) { return q < 1.0; });
}

}  // namespace

void apply_lane_quotas(CandidatePool& pool, std::size_t top_k, const Tuning& t) {
  if (!any_lane_capped(t)) return;
  pool.settle();
  if (pool.results.empty()) return;
  const std::array<double, 5> quotas = lane_quotas(t);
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

namespace {

// The keyword reserve inside fusion, on the ranking keys `key` the results
// have after lane agreement: the cut-off comes from a partial ranking, and
// only the keyword and claims results are put in rank order.
void reserve_in_fusion(CandidatePool& pool, const std::vector<std::uint64_t>& key,
                       std::size_t top_k) {
  // Deferred results carry no reason: none of them is a keyword or claims
  // hit.
  std::vector<std::uint32_t> tagged;
  for (std::size_t i = 0; i < pool.results.size(); ++i) {
    if (may_be_reserved(pool.results[i])) tagged.push_back(static_cast<std::uint32_t>(i));
  }
  if (tagged.empty()) return;  // nothing to lift
  const PoolEntries results{pool};
  const RankedBefore<PoolEntries> before{results};
  std::vector<Ranked> all(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    all[i] = {key[i], key[i], static_cast<std::uint32_t>(i)};  // a first ranking
  }
  const std::size_t at = std::min(all.size(), top_k) - (top_k > 0 ? 1 : 0);
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(at), all.end(), before);
  std::vector<Ranked> ranked = ranked_entries(results, tagged, &key);
  std::sort(ranked.begin(), ranked.end(), before);
  for (std::size_t p = 0; p < ranked.size(); ++p) tagged[p] = ranked[p].index;
  reserve_below_cutoff(pool, all[at].index, tagged);
}

}  // namespace

void fuse_pool(CandidatePool& pool, const ScoringCache& cache, std::size_t top_k,
               const std::optional<std::string>& query_text, std::size_t keep,
               const Tuning& t) {
  // Quotas decide by walking the whole list, so with a capped lane every
  // result moves; otherwise only the ones the caller reads. The lifts by
  // representation need a query text, with which no result is deferred.
  const bool capped = any_lane_capped(t);
  if (capped || query_text || keep >= pool.size()) pool.settle();
  std::vector<std::uint32_t> carried = carried_rows(pool);
  // The vector lane's results lead the pool until a lane removes results,
  // and every one of them is a search hit. The deferred results have no
  // other lane's evidence, so agreement never lifts them.
  lane_agreement(pool, t, pool.lane_rows_aligned ? pool.vector_lane_count : 0, &carried);
  // Fusion ranks twice: before the keyword reserve and after the lifts, the
  // second ranking breaking ties of score and rid by the first. Both are
  // computed on integer keys, and only as far as they are read: the reserve
  // needs the cut-off and the order of its own candidates, the caller the
  // head of the final list. The results then move once, into that order.
  const PoolEntries entries{pool};
  std::vector<std::uint64_t> first_key(pool.size());
  for (std::size_t i = 0; i < pool.size(); ++i) first_key[i] = rank_key(pool.score_of(i));
  reserve_in_fusion(pool, first_key, top_k);
  std::vector<std::uint32_t> order = identity_order(pool.size());
  // Rows of the fallback lane held back past its cut (see `FallbackTail`):
  // while the view is current they cannot reach the head, and only their
  // number counts; else the flags they were judged by may no longer hold,
  // and they join the pool. None of them ranks among the first `top_k`,
  // so the keyword reserve above stands either way.
  std::size_t held_back = 0;
  cache.read_with_generation([&](const ScoringMap& rows, std::uint64_t generation) {
    const ScoringColumns* view = pool.vector_lane_view.get();
    if (view && view->generation != generation) view = nullptr;  // its row pointers are stale
    if (pool.fallback_tail && view) {
      held_back = pool.fallback_tail->servable;
    } else if (pool.fallback_tail) {
      const std::size_t before = pool.size();
      pool.restore_fallback_tail();
      carried = carried_rows(pool);
      for (std::size_t i = before; i < pool.size(); ++i) {
        first_key.push_back(rank_key(pool.score_of(i)));
        order.push_back(static_cast<std::uint32_t>(i));
      }
    }
    const std::vector<char> drop = unservable_flags(pool, rows, view, carried);
    std::erase_if(order, [&](std::uint32_t i) { return drop[i] != 0; });
    // Only the kept results are lifted: the same as lifting after the drop.
    apply_synthesis_representation_preference(pool.results, order, rows, query_text);
    return 0;
  });
  std::size_t moved = capped ? order.size() : std::min(keep, order.size());
  std::vector<Ranked> ranked = head_entries(pool, order, first_key, moved);
  rank_head(ranked, moved, RankedBefore<PoolEntries>{entries});
  pool.fused_count = order.size() + held_back;
  pool.fallback_tail.reset();
  order.resize(moved);
  for (std::size_t p = 0; p < moved; ++p) order[p] = ranked[p].index;
  keep_pool_in_order(pool, order);
  pool.fused_count -= moved - order.size();  // left the cache meanwhile
  moved = order.size();
  // The carried rows follow their results, for selection's vector reads.
  pool.fused_rows.resize(moved);
  for (std::size_t p = 0; p < moved; ++p) pool.fused_rows[p] = carried[order[p]];
  if (!capped) return;
  apply_lane_quotas(pool, top_k, t);
  if (pool.results.size() != moved) pool.fused_rows.clear();  // positions moved
  pool.fused_count = pool.results.size();
  if (pool.results.size() > keep) {
    pool.results.resize(keep);
    if (!pool.fused_rows.empty()) pool.fused_rows.resize(keep);
  }
}

}  // namespace korvane
