// Procedural memories: how a task was done and how well it worked, kept so
// that an agent can find the approaches that proved effective for a kind of
// task and strengthen or weaken them as they succeed or fail.
//
// A procedural memory is an ordinary memory of type "procedural", written
// through the single write (every check, the gate, calibration and the
// op-log rows apply), whose importance and certainty both carry the
// procedure's effectiveness. Each outcome pulls both toward the outcome with
// weight 0.3, so a run of outcomes converges geometrically on the recent
// level; only active procedural memories are reinforced or counted.
//
// Lock order: `reinforce_procedural` holds the write connection for its read
// and update only (one transaction), then the scoring cache alone; the op-log
// writer takes the write connection again by itself. Two outcomes for one rid,
// from this process or another, therefore run one after the other, each
// reading what the other stored.

#include <algorithm>
#include <cmath>

#include "base/types.h"
#include "engine/engine.h"
#include "engine/write/write_variants.h"
#include "engine/recall/recall.h"
#include "engine/index/scoring_cache.h"
#include "engine/store/savepoint.h"
#include "base/unix_time.h"

namespace korvane {
namespace {

constexpr double kStandingWeight = 1.0 - kProceduralOutcomeWeight;

// Clamped to [0, 1]; NaN stays NaN, so the write refuses it as a scalar.
double clamp_unit(double v) {
  if (std::isnan(v)) return v;
  return std::min(std::max(v, 0.0), 1.0);
}

constexpr std::string_view kSelectActiveProcedural =
    "SELECT importance FROM memories WHERE rid = ?1 AND type = 'procedural' AND "
    "consolidation_status = 'active'";
constexpr std::string_view kUpdateStanding =
    "UPDATE memories SET importance = ?1, certainty = ?2, last_access = ?3 WHERE rid = ?4";
constexpr std::string_view kStatsAll =
    "SELECT domain, COUNT(*), AVG(importance) FROM memories WHERE type = 'procedural' AND "
    "consolidation_status = 'active' GROUP BY domain ORDER BY COUNT(*) DESC";
constexpr std::string_view kStatsInNamespace =
    "SELECT domain, COUNT(*), AVG(importance) FROM memories WHERE type = 'procedural' AND "
    "consolidation_status = 'active' AND namespace = ?1 GROUP BY domain ORDER BY COUNT(*) DESC";

}  // namespace

Result<std::string> KorvaneDB::record_procedural(std::string_view text,
                                                 std::vector<float> embedding,
                                                 double effectiveness, std::string_view domain,
                                                 std::string_view task_context,
                                                 std::string_view ns) {
  const double e = clamp_unit(effectiveness);
  RecordRequest request;
  request.text = std::string(text);
  request.embedding = std::move(embedding);
  request.memory_type = std::string(kProceduralType);
  request.importance = e;
  request.valence = 0.0;
  request.half_life = kProceduralHalfLifeSecs;
  request.certainty = e;
  request.namespace_ = std::string(ns);
  request.domain = std::string(domain);
  request.source = std::string(kProceduralSource);
  // The caller's effectiveness as given; JSON has no infinity, so an
  // infinite one (recorded clamped) is kept as null.
  request.metadata = {
      {"task_context", task_context},
      {"effectiveness", std::isfinite(effectiveness) ? nlohmann::json(effectiveness)
                                                     : nlohmann::json(nullptr)},
      {"source_type", kProceduralType},
  };
  return record(request);
}

Result<std::vector<RecallResult>> KorvaneDB::surface_procedural(
    std::span<const float> query_embedding, const std::optional<std::string>& query_text,
    const std::optional<std::string>& domain, std::size_t top_k,
    const std::optional<std::string>& ns) {
  RecallArgs args;
  args.query_embedding = query_embedding;
  args.top_k = top_k;
  args.memory_type = std::string(kProceduralType);
  args.query_text = query_text;
  args.expand_entities = query_text.has_value();
  args.namespace_ = ns;
  args.domain = domain;
  args.skip_reinforce = true;
  return recall(args);
}

Result<bool> KorvaneDB::reinforce_procedural(std::string_view rid, double outcome) {
  // A NaN outcome would poison importance and certainty for good.
  if (std::isnan(outcome)) return Error::invalid_scalar("reinforce_procedural", "outcome", outcome);
  const double now = now_secs();
  double old_importance = 0.0;
  double updated = 0.0;
  {
    ConnGuard guard = conn();
    KV_TRY(refuse_inside_host_transaction(guard->raw()));  // the ranking cache follows
    // Read and update in one transaction: another process's change to the
    // standing, committed between them, would otherwise be overwritten by a
    // value derived from the one it replaced.
    KV_ASSIGN_OR_RETURN(SavepointGuard savepoint,
                        SavepointGuard::open(guard->raw(), "procedural_outcome"));
    {
      KV_ASSIGN_OR_RETURN(db::Statement st, guard->prepare_cached(kSelectActiveProcedural));
      KV_TRY(st.bind_text(1, rid));
      KV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) return false;
      old_importance = st.column_double(0);
    }
    updated = clamp_unit(kStandingWeight * old_importance + kProceduralOutcomeWeight * outcome);
    KV_ASSIGN_OR_RETURN(db::Statement st, guard->prepare_cached(kUpdateStanding));
    KV_TRY(st.bind_double(1, updated));
    KV_TRY(st.bind_double(2, updated));
    KV_TRY(st.bind_double(3, now));
    KV_TRY(st.bind_text(4, rid));
    KV_TRY(st.run());
    KV_TRY(savepoint.release());
  }
  scoring_cache_->write([&](ScoringMap& map) {
    auto it = map.find(rid);
    if (it == map.end()) return;
    it->second.importance = updated;
    it->second.certainty = updated;
    it->second.last_access = now;
  });
  const nlohmann::json payload = {{"new_importance", updated},
                                  {"old_importance", old_importance},
                                  {"outcome", outcome},
                                  {"rid", rid}};
  KV_TRY(log_op(kOpReinforceProcedural, std::string(rid), payload, std::nullopt));
  return true;
}

Result<std::vector<ProceduralStat>> KorvaneDB::procedural_stats(
    const std::optional<std::string>& ns) {
  ConnGuard guard = conn();
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      guard->prepare_cached(ns ? kStatsInNamespace : kStatsAll));
  if (ns) KV_TRY(st.bind_text(1, *ns));
  std::vector<ProceduralStat> out;
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out.push_back(ProceduralStat{st.column_text(0), st.column_int64(1), st.column_double(2)});
  }
  return out;
}

}  // namespace korvane
