// Knowledge gaps: the queries of one demand bucket that are asked often and
// answered poorly. Recall records the demand (recall_effects.cc); this file
// reads it. Nothing is recorded on an encrypted store, so its list is empty.

#include <algorithm>
#include <cmath>

#include "base/calibration.h"
#include "base/strict_columns.h"
#include "base/unicode_text.h"
#include "engine/engine.h"
#include "engine/views/views.h"

namespace korvane {

std::string demand_bucket(const std::optional<std::string>& ns) {
  if (!ns) return "";
  return is_blank(*ns) ? std::string(kDefaultNamespace) : *ns;
}

Result<std::vector<KnowledgeGap>> KorvaneDB::knowledge_gaps(const std::optional<std::string>& ns,
                                                            std::int64_t min_count,
                                                            double max_avg_top_score,
                                                            std::int64_t limit) {
  // NaN would bind as NULL and match no row: "no gaps", not an answer.
  if (std::isnan(max_avg_top_score)) {
    return Error::invalid_scalar("knowledge_gaps", "max_avg_top_score", max_avg_top_score);
  }
  std::vector<KnowledgeGap> out;
  ConnGuard guard = read_conn();
  KV_ASSIGN_OR_RETURN(
      db::Statement st,
      guard->prepare_cached(
          "SELECT sample_text, count, sum_top_score, sum_results, last_seen FROM recall_demand "
          "WHERE namespace = ?1 AND count >= ?2 AND (sum_top_score / count) <= ?3 ORDER BY "
          "count DESC, (sum_top_score / count) ASC LIMIT ?4"));
  KV_TRY(st.bind_text(1, demand_bucket(ns)));
  KV_TRY(st.bind_int64(2, min_count));
  KV_TRY(st.bind_double(3, max_avg_top_score));
  KV_TRY(st.bind_int64(4, limit));
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    KnowledgeGap g;
    KV_ASSIGN_OR_RETURN(g.query, db::strict_text(st, 0));
    KV_ASSIGN_OR_RETURN(const std::int64_t count, db::strict_int64(st, 1));
    KV_ASSIGN_OR_RETURN(const double sum_top, db::strict_f64(st, 2));
    KV_ASSIGN_OR_RETURN(const std::int64_t sum_results, db::strict_int64(st, 3));
    KV_ASSIGN_OR_RETURN(g.last_seen, db::strict_f64(st, 4));
    g.count = count < 0 ? 0 : static_cast<std::uint64_t>(count);
    const double divisor = static_cast<double>(std::max<std::int64_t>(count, 1));
    g.avg_top_score = sum_top / divisor;
    g.avg_results = static_cast<double>(sum_results) / divisor;
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace korvane
