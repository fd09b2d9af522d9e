// The agent's four personality traits (warmth, depth, energy,
// attentiveness), kept in `personality_traits`.
//
// Derivation reads a few store statistics, turns them into new values and
// blends each into the stored score (15% toward the new value, the first
// derivation replacing the seed), so a trait moves slowly; the confidence
// grows by 0.05 per derivation up to 1. The host can read the traits or set
// one score by hand. Scores are clamped with NaN mapped to the lower bound,
// so no NaN reaches the NOT NULL columns.
//
// Thread safety: each statistic takes the write connection for one
// statement; the blending holds it for all four traits. Callers must not
// hold it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvane {
class KorvaneDB;
}  // namespace korvane

namespace korvane::personality {

struct PersonalityTrait {
  std::string trait_name;
  double score = 0.5;
  double confidence = 0.0;
  std::int64_t sample_count = 0;
  double updated_at = 0.0;
};

struct PersonalityProfile {
  std::vector<PersonalityTrait> traits;
  double updated_at = 0.0;
};

// min(max(x, lo), hi) with NaN mapped to `lo`.
double clamp_unit(double x, double lo, double hi);

// Derives and blends the four traits; the blended profile in the order
// warmth, depth, energy, attentiveness.
Result<PersonalityProfile> derive_personality(KorvaneDB& db);
// The stored traits by name; `updated_at` the newest of theirs (0 for none).
Result<PersonalityProfile> get_personality(KorvaneDB& db);
// Sets one trait's score (clamped to [0, 1]) and time; false for a name
// without a row.
Result<bool> set_personality_trait(KorvaneDB& db, std::string_view name, double score);

}  // namespace korvane::personality
