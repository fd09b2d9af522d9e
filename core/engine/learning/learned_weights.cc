/*
 * Reads the stored ranking weights and brings them into range before anyone uses them. The reading
 * function works on a connection the caller already holds, so the learning cycle can call it
 * inside a savepoint, while the loading method takes the connection itself and falls back to
 * defaults when there is no row. A column that cannot be read is returned as an error, not
 * replaced by a default.
 */
#include "engine/learning/learned_weights.h"

#include <algorithm>
#include <cmath>

#include "engine/engine.h"
#include "base/strict_columns.h"

namespace korvane {
namespace {

double safe(double stored, double lo, double hi, double fallback) {
  // Must come before the clamp, which would pass NaN through and turn an infinity into a bound
  // instead of the default.
  if (!std::isfinite(stored)) return fallback;
  return std::clamp(stored, lo, hi);
}

}  // namespace

LearnedWeights clamp_learned_weights(const LearnedWeights& stored) {
  const LearnedWeights d;
  LearnedWeights w;
  w.w_sim = safe(stored.w_sim, kWSimMin, kWSimMax, d.w_sim);
  w.w_decay = safe(stored.w_decay, 0.0, kWDecayMax, d.w_decay);
  w.w_recency = safe(stored.w_recency, 0.0, kWRecencyMax, d.w_recency);
  w.gate_tau = safe(stored.gate_tau, kGateTauMin, kGateTauMax, d.gate_tau);
  w.alpha_imp = safe(stored.alpha_imp, 0.0, kAlphaImpMax, d.alpha_imp);
  w.keyword_boost = safe(stored.keyword_boost, 0.0, kKeywordBoostMax, d.keyword_boost);
  w.generation = stored.generation;
  return w;
}

Result<std::optional<LearnedWeights>> read_learned_weights(db::Connection& conn) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn.prepare_cached("SELECT w_sim, w_decay, w_recency, gate_tau, alpha_imp, "
                                          "keyword_boost, generation FROM learned_weights "
                                          "WHERE id = 1"));
  KV_ASSIGN_OR_RETURN(bool row, stmt.step());
  // A missing row stays distinct from default weights: champion_is_live treats it as no longer
  // live.
  if (!row) return std::optional<LearnedWeights>();
  LearnedWeights stored;
  KV_ASSIGN_OR_RETURN(stored.w_sim, db::strict_f64(stmt, 0));
  KV_ASSIGN_OR_RETURN(stored.w_decay, db::strict_f64(stmt, 1));
  KV_ASSIGN_OR_RETURN(stored.w_recency, db::strict_f64(stmt, 2));
  KV_ASSIGN_OR_RETURN(stored.gate_tau, db::strict_f64(stmt, 3));
  KV_ASSIGN_OR_RETURN(stored.alpha_imp, db::strict_f64(stmt, 4));
  KV_ASSIGN_OR_RETURN(stored.keyword_boost, db::strict_f64(stmt, 5));
  KV_ASSIGN_OR_RETURN(stored.generation, db::strict_int64(stmt, 6));
  // Clamping here means champion_is_live compares clamped values on both sides, so an out-of-range
  // row still matches the champion loaded from it.
  return std::optional<LearnedWeights>(clamp_learned_weights(stored));
}

Result<LearnedWeights> KorvaneDB::load_learned_weights() {
  ConnGuard guard = conn();
  KV_ASSIGN_OR_RETURN(std::optional<LearnedWeights> live, read_learned_weights(*guard));
  return live.value_or(LearnedWeights{});
}

}  // namespace korvane
