// Recall as of a past time: what the store believed at `as_of`, ranked by
// today's scoring. One ordinary recall (widened, without reinforcement and
// with superseded records kept) supplies the candidates; this file drops the
// records created after as_of and those a supersession link created at or
// before as_of replaced (judged by the link's present state), and rolls a
// record corrected after as_of back to the values its first later revision
// saved. Scores and positions are not recomputed.

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/encryption.h"
#include "base/strict_columns.h"
#include "engine/engine.h"
#include "engine/recall/recall.h"
#include "engine/recall/recall_lanes.h"
#include "engine/views/views.h"

namespace korvane {
namespace {

constexpr std::size_t kWidenFactor = 4;
constexpr std::size_t kWidenFloor = 100;
// Rids per supersession statement, well inside SQLite's variable limit.
constexpr std::size_t kRidsPerStatement = 500;

// The rids among `results` that a supersession link created at or before
// as_of, selected now, replaced.
Result<RidSet> superseded_as_of(KorvaneDB& db, const std::vector<RecallResult>& results,
                                double as_of) {
  RidSet out;
  ConnGuard guard = db.read_conn();
  for (std::size_t start = 0; start < results.size(); start += kRidsPerStatement) {
    const std::size_t n = std::min(kRidsPerStatement, results.size() - start);
    KV_ASSIGN_OR_RETURN(
        db::Statement st,
        guard->prepare_cached(
            "SELECT DISTINCT target_rid FROM record_links WHERE link_type = 'supersedes' AND "
            "status = 'active' AND selection_state = 'selected' AND created_at <= ?" +
            std::to_string(n + 1) + " AND target_rid IN (" + db::numbered_placeholders(n) + ")"));
    for (std::size_t i = 0; i < n; ++i) {
      KV_TRY(st.bind_text(static_cast<int>(i + 1), results[start + i].rid));
    }
    KV_TRY(st.bind_double(static_cast<int>(n + 1), as_of));
    for (;;) {
      KV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      KV_ASSIGN_OR_RETURN(std::string rid, db::strict_text(st, 0));
      out.insert(std::move(rid));
    }
  }
  return out;
}

// Rolls each result corrected after as_of back to the prior values of its
// first later revision.
Status roll_back_corrections(KorvaneDB& db, std::vector<RecallResult>& results, double as_of) {
  const EncryptionProvider* enc = db.encryption();
  ConnGuard guard = db.read_conn();
  for (RecallResult& r : results) {
    KV_ASSIGN_OR_RETURN(
        db::Statement st,
        guard->prepare_cached("SELECT prior_text, prior_metadata, prior_importance, "
                              "prior_valence FROM record_revisions WHERE rid = ?1 AND "
                              "applied_at > ?2 ORDER BY revision_num ASC LIMIT 1"));
    KV_TRY(st.bind_text(1, r.rid));
    KV_TRY(st.bind_double(2, as_of));
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) continue;
    KV_ASSIGN_OR_RETURN(std::string text, db::strict_text(st, 0));
    KV_ASSIGN_OR_RETURN(std::string metadata, db::strict_text(st, 1));
    KV_ASSIGN_OR_RETURN(const double importance, db::strict_f64(st, 2));
    KV_ASSIGN_OR_RETURN(const double valence, db::strict_f64(st, 3));
    if (enc != nullptr) {
      KV_ASSIGN_OR_RETURN(text, enc->decrypt_string(text));
      KV_ASSIGN_OR_RETURN(metadata, enc->decrypt_string(metadata));
    }
    nlohmann::json parsed = nlohmann::json::parse(metadata, nullptr, false);
    r.text = std::move(text);
    r.metadata = parsed.is_discarded() ? nlohmann::json() : std::move(parsed);
    r.importance = importance;
    r.valence = valence;
    r.why_retrieved.emplace_back(kAsOfRollbackReason);
  }
  return ok_status();
}

}  // namespace

std::size_t as_of_widened_k(std::size_t top_k) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const std::size_t widened = top_k > kMax / kWidenFactor ? kMax : top_k * kWidenFactor;
  return std::min(widened, std::max(kWidenFloor, top_k));
}

Result<std::vector<RecallResult>> KorvaneDB::recall_as_of(
    std::span<const float> query_embedding, double as_of, std::size_t top_k,
    const std::optional<std::string>& ns, const std::optional<std::string>& memory_type) {
  // Every time compares false with NaN: the answer would be silently empty.
  if (std::isnan(as_of)) return Error::invalid_scalar("recall_as_of", "as_of", as_of);
  RecallArgs args;
  args.query_embedding = query_embedding;
  args.top_k = as_of_widened_k(top_k);
  args.memory_type = memory_type;
  args.namespace_ = ns;
  args.skip_reinforce = true;
  args.include_superseded = true;
  KV_ASSIGN_OR_RETURN(std::vector<RecallResult> results, recall(args));

  std::erase_if(results, [as_of](const RecallResult& r) { return !(r.created_at <= as_of); });
  if (!results.empty()) {
    KV_ASSIGN_OR_RETURN(RidSet superseded, superseded_as_of(*this, results, as_of));
    if (!superseded.empty()) drop_rids_in_set(results, superseded);
  }
  // Rolling back changes no rank, so only the results returned are looked up.
  if (results.size() > top_k) results.resize(top_k);
  KV_TRY(roll_back_corrections(*this, results, as_of));
  return results;
}

}  // namespace korvane
