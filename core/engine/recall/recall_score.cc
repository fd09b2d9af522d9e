/*
 * Turns a cached memory's similarity to the query, age, importance and valence into one score, its
 * breakdown and the reasons shown for it. The score is a product: weighted similarity, a lift of
 * at most 1.3 from freshness and gated importance, then an emotional factor steered by the query's
 * sentiment. A query's sentiment is worked out from its words and then passed into the scoring.
 * The lean path leaves the reasons pending; they are built from the stored scores when written or
 * shown, ahead of tags added meanwhile. No state is shared between calls.
 */
#include "engine/recall/recall_score.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "base/text_case.h"
#include "base/unicode_text.h"
#include "base/words.h"

namespace korvane {
namespace {

// Steepness of the importance gate around gate_tau.
constexpr double kGateSteepness = 12.0;
// Share of the lift exponent that freshness can earn.
constexpr double kFreshnessShare = 0.22;
// The lift's remaining share, which no signal earns; it only enters the
// normaliser, so the exponent stays below 1 for the default importance share.
constexpr double kResidualShare = 0.38;
// alpha_imp maps onto the importance share as alpha_imp / 0.8 × 0.4.
constexpr double kAlphaImpReference = 0.8;
constexpr double kImportanceShareAtReference = 0.4;
// ln 1.3: the lift factor is 1.3^b, between 1 and 1.3.
constexpr double kLnMaxLift = 0.2623642644674919;
// Emotional weight: 1 + 0.3·|valence|, then ±20 % by the query's sentiment.
constexpr double kValenceWeight = 0.3;
constexpr double kSentimentAlignment = 0.2;
// A valence closer to zero than this has no usable sign, so the query's sentiment leaves it alone.
constexpr double kValenceEpsilon = 1e-10;
// Keeps the freshness division finite when the decay and recency weights are both zero; freshness
// is then 0.
constexpr double kFreshDivisorFloor = 1e-9;

// Thresholds of the reason tags (strict comparisons).
constexpr double kWhySimilarity = 0.5;
constexpr double kWhyRecency = 0.5;
constexpr double kWhyDecay = 0.3;
constexpr double kWhyValence = 0.5;
// Room for the four reasons above plus the lane tags most candidates get.
constexpr std::size_t kMaxWhyReasons = 6;

// Explanatory weights of decay and recency in `contributions`.
constexpr double kContributionFreshnessScale = 0.25;

// Entries must be lowercase, because the text is lowercased before matching. A short entry also
// claims longer words that begin with it: "low" matches "lower".
constexpr std::array<std::string_view, 21> kNegativeWords = {
    "sad",     "frustrated", "angry",   "bad",     "worst",    "low",    "lows",
    "difficult", "hard",     "struggle", "pain",   "stress",   "anxious", "upset",
    "failed",  "failure",    "problem", "negative", "stressing", "worried", "tough"};
constexpr std::array<std::string_view, 14> kPositiveWords = {
    "happy", "joy",     "great",       "best",     "high",        "good", "wonderful",
    "excited", "proud", "success",     "achievement", "positive", "celebration", "love"};

// A word (or stem) at least this long matches list entries by prefix.
constexpr std::size_t kPrefixMatchMinBytes = 4;

double gate_of(double s, double gate_tau) {
  return 1.0 / (1.0 + std::exp(-kGateSteepness * (s - gate_tau)));
}

// NaN-tolerant clamp of the valence into [-1, 1] (NaN counts as 0).
double clamp_valence(double v) {
  // Tested first because `std::clamp` hands a NaN back unchanged.
  if (std::isnan(v)) return 0.0;
  return std::clamp(v, -1.0, 1.0);
}

// Computes max(budget, 1)^(weight × strength): budget 2 with weight 0.5 at full strength gives
// about 1.41. A budget of 1 or less, or a strength of 0, gives exactly 1.
double policy_lift(double budget, double weight, double strength) {
  return std::exp(std::log(std::max(budget, 1.0)) * weight * strength);
}

// "%.2f" of `v` between a prefix and a suffix. Every candidate of a recall
// gets these reasons, so the digits come from `std::to_chars`, which rounds
// exactly as printf does at the same precision and costs far less; a value
// too long for the buffer takes printf's own (truncated) form.
std::string format_fixed2(std::string_view prefix, double v, std::string_view suffix) {
  constexpr std::size_t kBuffer = 64;
  constexpr int kDecimals = 2;
  char buf[kBuffer];
  std::size_t len = 0;
  const std::to_chars_result done =
      std::to_chars(buf, buf + kBuffer - 1, v, std::chars_format::fixed, kDecimals);
  if (done.ec == std::errc()) {
    // `to_chars` writes no terminator, so the length comes from its end pointer.
    len = static_cast<std::size_t>(done.ptr - buf);
  } else {
    std::snprintf(buf, sizeof(buf), "%.2f", v);
    // On truncation `snprintf` returns the length it wanted, not the one it wrote, so the
    // terminated buffer is measured instead.
    len = std::strlen(buf);
  }
  std::string out;
  out.reserve(prefix.size() + len + suffix.size());
  out += prefix;
  out.append(buf, len);
  out += suffix;
  return out;
}

bool ends_with(std::string_view w, std::string_view suffix) {
  return w.size() >= suffix.size() && w.substr(w.size() - suffix.size()) == suffix;
}

// `w` is the word, `st` its stem, `e` a list entry. The prefix tests run in opposite directions:
// the word may extend the entry, or the entry may extend the stem, as "celebrating" gives
// "celebrat" and so finds "celebration". The length minimum keeps "pros", whose stem is "pro",
// from matching "proud" and "problem".
bool word_matches(std::string_view w, std::string_view st, std::string_view e) {
  return w == e || st == e || (w.size() >= kPrefixMatchMinBytes && w.starts_with(e)) ||
         (st.size() >= kPrefixMatchMinBytes && e.starts_with(st));
}

template <std::size_t N>
bool matches_any(std::string_view w, std::string_view st,
                 const std::array<std::string_view, N>& list) {
  return std::any_of(list.begin(), list.end(),
                     [&](std::string_view e) { return word_matches(w, st, e); });
}

}  // namespace

// Strong feeling of either sign raises the factor, and agreement with the query's sentiment `q`
// raises it further. Valence -0.5 gives 1.15; with `q` -1 that becomes 1.38, with `q` +1 it drops
// to 0.92.
double query_valence_boost(double valence, double q) {
  const double v = clamp_valence(valence);
  double m = 1.0 + kValenceWeight * std::fabs(v);
  if (q != 0.0 && std::fabs(v) >= kValenceEpsilon) {
    const double sign = v < 0.0 ? -1.0 : 1.0;
    m *= 1.0 + kSentimentAlignment * q * sign;
  }
  return m;
}

double adaptive_composite_score(const LearnedWeights& w, double s, double d, double r, double i,
                                double v, double q) {
  const double m = query_valence_boost(v, q);
  const double gate = gate_of(s, w.gate_tau);
  // Weighted mean of decay and recency; the clamp matters because decay scales with importance,
  // which may exceed 1.
  const double fresh = std::clamp(
      (d * w.w_decay + r * w.w_recency) / std::max(w.w_decay + w.w_recency, kFreshDivisorFloor),
      0.0, 1.0);
  const double iw =
      std::clamp(w.alpha_imp / kAlphaImpReference * kImportanceShareAtReference, 0.0, 1.0);
  // The gate lets importance lift a memory only when it is also similar to the query.
  const double imp = std::clamp(i, 0.0, 1.0) * gate;
  double b = kFreshnessShare * fresh + iw * imp;
  const double n = iw + kFreshnessShare + kResidualShare;
  // Needed once the importance share passes its reference. With `alpha_imp` 1.6 the share is 0.8
  // and `b` could reach 1.02, beyond the maximum lift; dividing by 1.4 caps it near 0.73.
  if (n > 1.0) b /= n;
  // Similarity multiplies everything else, so a similarity of 0 scores 0 however fresh or
  // important the memory is.
  return w.w_sim * s * std::exp(b * kLnMaxLift) * m;
}

double adaptive_graph_composite_score(const LearnedWeights& w, double s, double d, double r,
                                      double i, double v, double graph_proximity, double q,
                                      const Tuning& t) {
  return adaptive_composite_score(w, s, d, r, i, v, q) * graph_mult(graph_proximity, t);
}

// Proximity 0 gives exactly 1, which leaves the ungraphed score unchanged.
double graph_mult(double x, const Tuning& t) {
  return policy_lift(t.policy_budget, t.pw_graph * t.policy_weight_scale(),
                     std::clamp(x, 0.0, 1.0));
}

// Linear from 1 to 1 + `lane_lift_max`; `x` outside [0, 1] is clamped.
double lane_lift_mult(double x, const Tuning& t) {
  return 1.0 + std::clamp(x, 0.0, 1.0) * t.lane_lift_max;
}

std::vector<std::string> build_why(double similarity, double recency, double decay,
                                   double valence) {
  std::vector<std::string> why;
  why.reserve(kMaxWhyReasons);
  if (similarity > kWhySimilarity) {
    why.push_back(format_fixed2("semantically similar (", similarity, ")"));
  }
  if (recency > kWhyRecency) why.emplace_back("recent");
  if (decay > kWhyDecay) why.push_back(format_fixed2("important (decay=", decay, ")"));
  if (std::fabs(valence) > kWhyValence) {
    why.push_back(format_fixed2("emotionally weighted (", valence, ")"));
  }
  // Guarantees that the list is never empty.
  if (why.empty()) why.emplace_back("matched query");
  return why;
}

// Strips at most one suffix, longest group first, and leaves at least three bytes. The order
// matters: "happiest" must lose "iest" to give "happ", a prefix of "happy", where losing "est"
// would leave "happi". The result is a view into `w` and lives no longer than its storage.
std::string_view sentiment_stem(std::string_view w) {
  const std::size_t n = w.size();
  if (n >= 7) {
    for (std::string_view s : {"iest", "ness", "ment"}) {
      if (ends_with(w, s)) return w.substr(0, n - 4);
    }
  }
  if (n >= 6) {
    for (std::string_view s : {"ful", "est", "ing", "ous", "ive", "ity"}) {
      if (ends_with(w, s)) return w.substr(0, n - 3);
    }
  }
  if (n >= 5) {
    for (std::string_view s : {"ed", "er", "ly", "al", "es"}) {
      if (ends_with(w, s)) return w.substr(0, n - 2);
    }
  }
  if (n >= 4 && ends_with(w, "s")) return w.substr(0, n - 1);
  return w;
}

// Returns only the sign of the majority: -1, 0 or 1. A word counts at most once per list, and a
// tie such as "sad but happy" gives 0.
double detect_query_sentiment(std::string_view text) {
  const std::string lower = lowercase_full(text);
  const std::string_view view(lower);
  int neg = 0;
  int pos = 0;
  for_each_alnum_run(view, [&](std::string_view w) {
    const std::string_view st = sentiment_stem(w);
    if (matches_any(w, st, kNegativeWords)) ++neg;
    if (matches_any(w, st, kPositiveWords)) ++pos;
  });
  if (pos < neg) return -1.0;
  if (neg < pos) return 1.0;
  return 0.0;
}

RecallResult score_candidate(std::string rid, const ScoringRow& row, double similarity,
                             const LearnedWeights& w, double query_sentiment, double now) {
  RecallResult r = score_candidate_lean(std::move(rid), row, similarity, w, query_sentiment, now);
  write_pending_reasons(r);
  return r;
}

namespace {

// A scored result's leading reasons, from its scores, ahead of `tags`.
std::vector<std::string> leading_reasons_then(const RecallResult& r,
                                              std::vector<std::string> tags) {
  std::vector<std::string> why =
      build_why(r.scores.similarity, r.scores.recency, r.scores.decay, r.valence);
  // Taking `tags` by value lets one caller move its list in and the other keep its own.
  why.insert(why.end(), std::make_move_iterator(tags.begin()), std::make_move_iterator(tags.end()));
  return why;
}

}  // namespace

// Clearing the flag makes a second call a no-op, so the leading reasons are not added twice. The
// text reflects the scores as they stand at this call.
void write_pending_reasons(RecallResult& r) {
  if (!r.reasons_pending) return;
  r.reasons_pending = false;
  r.why_retrieved = leading_reasons_then(r, std::move(r.why_retrieved));
}

// Gives the list `write_pending_reasons` would store, but leaves the result untouched and still
// pending.
std::vector<std::string> shown_reasons(const RecallResult& r) {
  if (!r.reasons_pending) return r.why_retrieved;
  return leading_reasons_then(r, r.why_retrieved);
}

namespace {

// Decay and recency of a memory created at `created_at`, at `now`.
struct AgeTerms {
  double decay;
  double recency;
};

AgeTerms age_terms(double created_at, double importance, double now) {
  // A creation time in the future counts as age 0, and so does a NaN one, since `fmax` returns its
  // other argument.
  const double age = std::fmax(now - created_at, 0.0);
  const double x = age / -kScoreAgeHorizonSecs;
  // At an age of one horizon, importance 0.8 gives a decay of 0.4 and a recency of about 0.37.
  return {importance * std::exp2(x), std::exp(x)};
}

}  // namespace

// The score alone, without filling a result or copying strings. `score_candidate_lean` takes its
// score from here, so the two agree.
double candidate_score(double similarity, double created_at, double importance, double valence,
                       const LearnedWeights& w, double query_sentiment, double now) {
  const AgeTerms a = age_terms(created_at, importance, now);
  return adaptive_composite_score(w, similarity, a.decay, a.recency, importance, valence,
                                  query_sentiment);
}

RecallResult score_candidate_lean(std::string rid, const ScoringRow& row, double similarity,
                                  const LearnedWeights& w, double query_sentiment, double now) {
  const auto [decay, recency] = age_terms(row.created_at, row.importance, now);
  const double gate = gate_of(similarity, w.gate_tau);
  // NaN is tested explicitly because `std::min` would pass it through here.
  const double importance_for_contribution =
      std::isnan(row.importance) ? 1.0 : std::min(row.importance, 1.0);

  RecallResult r;
  r.rid = std::move(rid);
  r.type = row.type;
  r.created_at = row.created_at;
  r.importance = row.importance;
  r.valence = row.valence;
  r.score = candidate_score(similarity, row.created_at, row.importance, row.valence, w,
                            query_sentiment, now);
  r.scores.similarity = similarity;
  r.scores.decay = decay;
  r.scores.recency = recency;
  r.scores.importance = row.importance;
  r.scores.graph_proximity = 0.0;
  r.scores.valence_multiplier = query_valence_boost(row.valence, query_sentiment);
  r.scores.contributions.similarity = w.w_sim * similarity;
  r.scores.contributions.decay = kContributionFreshnessScale * w.w_decay * decay;
  r.scores.contributions.recency = kContributionFreshnessScale * w.w_recency * recency;
  r.scores.contributions.importance = importance_for_contribution * gate * w.alpha_imp;
  r.scores.contributions.graph_proximity = 0.0;
  // `why_retrieved` stays empty for now; tags may be appended to it before the reasons are
  // written.
  r.reasons_pending = true;
  r.metadata = nullptr;
  r.namespace_ = row.namespace_;
  r.certainty = row.certainty;
  r.domain = row.domain;
  r.source = row.source;
  r.emotional_state = row.emotional_state;
  return r;
}

}  // namespace korvane
