// Loading the learned ranking weights.
//
// Recall ranks with six weights that the learning pass fits from recall
// impressions and labels and keeps in the single row (id 1) of the table
// `learned_weights`. Every recall attempt loads them afresh
// (`KorvaneDB::load_learned_weights`, one uncached statement on the write
// connection, so a newly swapped generation is seen by the next attempt) and
// clamps each into a safe range, so a damaged or hand-edited row can never
// push ranking out of bounds. The clamped values are never written back.
//
// Thread safety: `clamp_learned_weights` is pure; the load holds the write
// connection for one statement.
#pragma once

#include <optional>

#include "base/sqlite.h"
#include "base/types.h"

namespace korvane {

// Bounds of each weight on load: a finite value outside is moved to the
// nearer bound; an infinite or NaN value becomes the weight's default.
inline constexpr double kWSimMin = 0.05;
inline constexpr double kWSimMax = 1.0;
inline constexpr double kWDecayMax = 1.0;
inline constexpr double kWRecencyMax = 1.0;
inline constexpr double kGateTauMin = 0.05;
inline constexpr double kGateTauMax = 0.9;
inline constexpr double kAlphaImpMax = 1.5;
inline constexpr double kKeywordBoostMax = 1.0;

// The stored weights made safe; `generation` is kept as stored.
LearnedWeights clamp_learned_weights(const LearnedWeights& stored);

// The live row as `load_learned_weights` returns it; none when the row is
// missing. REQUIRES: the caller holds the write connection `conn`.
Result<std::optional<LearnedWeights>> read_learned_weights(db::Connection& conn);

}  // namespace korvane
