// Ranking labels and label requests: what callers do with served results,
// turned into weighted evidence for the learned ranker.
//
// A label never stands alone: it binds to the newest impression (a served
// result, engine/learning/impressions.h) of its rid within the last 7 days, so the
// weight fitting sees the features the result had when it was served. A
// signal about a rid that was never served, or not lately, binds nothing and
// is dropped. One impression carries at most one label per source:
//
//   source            weight  polarity  recorded by
//   explicit          1.0     -1 / +1   recall feedback ("irrelevant" is -1)
//   rejected_refine   0.5     -1        reject_recalled, once per rid
//   caller_used       0.3     +1        get, a committed correction, a new link
//
// Label requests ask the caller to grade at most two served rids of a recall
// whose similarity lies nearest the ranker's gate; a (query, rid) pair is
// asked at most once ever, and never when it already has a label under the
// same query.
//
// Labels, impressions and requests are local to one store: never replicated,
// never deleted. All statements run on the write connection; `record_label`
// takes it twice (lookup, insert), so another writer may run in between.
//
// Thread safety: the operations (methods of `KorvaneDB`, ranking_labels.cc)
// may run on any thread; the caller must not hold the write connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

inline constexpr std::string_view kLabelExplicit = "explicit";
inline constexpr std::string_view kLabelRejectedRefine = "rejected_refine";
inline constexpr std::string_view kLabelCallerUsed = "caller_used";

inline constexpr double kExplicitLabelWeight = 1.0;
inline constexpr double kRejectedRefineWeight = 0.5;
inline constexpr double kCallerUsedWeight = 0.3;
inline constexpr std::int32_t kPositive = 1;
inline constexpr std::int32_t kNegative = -1;

// How old an impression may be for a label to bind to it: 7 days.
inline constexpr double kLabelHorizonSecs = 604800.0;
// Most label requests one response carries.
inline constexpr std::size_t kMaxLabelRequests = 2;

// (rid, similarity) candidates ordered for label requests: distance from
// `gate_tau` ascending by the IEEE total order (NaN last), ties by rid in
// byte order. Stable.
std::vector<std::string> label_request_order(std::vector<std::pair<std::string, double>> candidates,
                                             double gate_tau);

}  // namespace korvane
