// What a recall leaves behind, and the warnings it stamps on its results.
//
// A recall is not read-only. Once its results are final it re-checks that no
// correction ran during the attempt (else the attempt is retried with nothing
// written), then, unless the caller asked to skip reinforcement, logs one
// impression per result for weight learning and reinforces every returned
// memory (its half-life grows by 20 % up to a year, its access is counted);
// it always stamps open-conflict and trust warnings on the results, and
// records the query's demand. Impressions and demand are best effort (their
// errors are dropped) and a failed reinforcement is logged and skipped; a
// failed stamp fails the recall.
//
// The engine operations are declared in engine.h (recall family) and live in
// recall_effects.cc.
//
// Thread safety: the steps run one after another on the recalling thread and
// never hold two locks at once: the write connection per statement or pass,
// and the scoring cache's locks around a reinforcement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"
#include "base/op_types.h"
#include "engine/recall/recall.h"
#include "engine/recall/recall_hydrate.h"

namespace korvane {

class KorvaneDB;

// Reinforcement: growth per access, its ceiling, and the half-life given to
// a memory the scoring cache does not hold.
inline constexpr double kReinforceGrowth = 1.2;
inline constexpr double kReinforceMaxHalfLifeSecs = 31536000.0;
inline constexpr double kReinforceUncachedHalfLifeSecs = 604800.0;

// Trust stamps: a memory older than 90 days that was accessed fewer than
// twice is flagged for verification.
inline constexpr double kAgedThresholdDays = 90.0;
inline constexpr std::int64_t kRarelyConfirmedAccesses = 2;
inline constexpr double kSecsPerDay = 86400.0;

// The half-life after one more access of a memory whose cached half-life is
// `cached` (absent: not in the cache).
double reinforced_half_life(std::optional<double> cached);

// Lower-cased words of a query joined by single blanks (the demand key).
std::string normalize_demand_query(std::string_view query_text);

// The side-effect step of an attempt: the correction re-check (absent
// outcome: retry), then impressions, reinforcement, conflict and trust
// stamps and demand.
// `hydrated` (the rows the attempt's hydration fetched for these results)
// serves the aged stamp when nothing is reinforced in between; otherwise it
// reads the memories after their reinforcement.
RecallAttemptOutcome finish_recall_attempt(KorvaneDB& db, std::vector<RecallResult> results,
                                           const RecallArgs& args, std::uint64_t epoch,
                                           std::int64_t weight_generation,
                                           const TextMetadataMap* hydrated = nullptr);

}  // namespace korvane
