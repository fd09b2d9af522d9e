// Retrieval tuning knobs: twenty process-wide numbers an operator can change
// through `KORVANEDB_*` environment variables without touching a store.
//
// The knobs steer recall's multiplicative score lifts (policy budget and the
// five policy weights), the similarity floors of three candidate lanes,
// diversity and novelty selection, a keyword-boost override and five lane
// quotas. They are read once per process, on first use, clamped into their
// bounds and never re-read: every store opened in the process shares them, and
// a change of the environment afterwards has no effect until restart. An
// unusable value (unset, unparsable, not finite) silently keeps its default;
// nothing here can fail.
//
// Thread safety: `tuning()` initialises the record under a once-only guard
// (a function-local static); afterwards it is an immutable value read without
// locking. `Tuning` itself is a plain value type.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

struct Tuning {
  double policy_budget = 1.3;       // base of every policy lift; at least 1
  double pw_freshness = 0.22;       // policy weights: each at least 0
  double pw_importance = 0.4;
  double pw_graph = 0.13;
  double pw_agreement = 0.13;
  double pw_usage = 0.12;
  double gate_tau = 0.25;           // 0 to 1
  double gate_k = 12.0;             // at least 0
  double lane_lift_max = 0.1;       // at least 0
  double fts_min_sim = 0.05;        // floors: unbounded, negatives allowed
  double cold_min_sim = 0.1;
  double valence_min_sim = 0.02;
  double mmr_lambda = 0.9;          // 0 to 1
  double keyword_boost = -1.0;      // negative: use the learned boost
  double quota_vector = 1.0;        // quotas: 0 to 1; 1 leaves a lane uncapped
  double quota_lexical = 1.0;
  double quota_claims = 1.0;
  double quota_graph = 1.0;
  double quota_exploration = 1.0;
  double novelty_weight = 0.0;      // 0 to 1; 0 turns novelty selection off

  // Reads the twenty variables from the process environment and clamps them.
  static Tuning from_env();

  // As from_env, but asks `lookup` for each variable's text (absent = unset).
  // Lets tests exercise parsing without touching the process environment.
  static Tuning from_lookup(
      const std::function<std::optional<std::string>(std::string_view name)>& lookup);

  // The common scale of the five policy weights: 1 / their sum when the sum
  // exceeds 1, else 1. Every consumer multiplies the weight it uses by it.
  double policy_weight_scale() const;

  // One line naming the tuning in force, e.g. with the defaults:
  // "budget=1.300 w=[f0.220,i0.400,g0.130,a0.130,u0.120] gate=(0.250,12.0)
  //  lane=0.100 floors=[fts0.050,cold0.100,val0.020] mmr=0.90 nov=0.000"
  // (one line). The policy weights are shown scaled; the keyword boost and the
  // quotas are not part of it.
  std::string fingerprint() const;
};

// Parses a knob's text as a decimal floating-point number: optional sign,
// digits with an optional fraction (".5" and "5." both parse), optional
// exponent. No surrounding white space is allowed. Infinite and NaN results
// (including overflow such as "1e999") are refused. Absent on refusal.
std::optional<double> parse_knob_f64(std::string_view text);

// The value of environment variable `name` through parse_knob_f64, or
// `fallback` when the variable is unset or unusable.
double env_f64(const char* name, double fallback);

// The process-wide tuning, read from the environment on the first call.
const Tuning& tuning();

}  // namespace korvane
