/*
 * Writes the results of one recall as rows that later labels and fits can refer to. The query
 * vector is hashed once, and all rows of the call share that hash, one new episode id and one
 * timestamp, while the rank comes from the position in the result list. The first failing bind or
 * insert ends the call with its error, and rows already inserted stay.
 */
#include "engine/learning/impressions.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>

#include "base/fnv.h"
#include "base/types.h"
#include "engine/engine.h"
#include "base/id.h"
#include "base/unix_time.h"

namespace korvane {

std::string query_hash(std::span<const float> query_embedding) {
  std::uint64_t h = kFnv64OffsetBasis;
  for (float f : query_embedding) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    // Shifting takes the lowest byte first whatever the byte order of the host, so stored hashes
    // stay comparable between machines.
    for (int shift = 0; shift < 32; shift += 8) {
      h ^= (bits >> shift) & 0xffu;
      h *= kFnv64Prime;
    }
  }
  // Sixteen digits and the terminator; the zero padding keeps every key the same length.
  char buf[17];
  std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(h));
  return std::string(buf, 16);
}

Result<std::string> KorvaneDB::log_recall_impressions(const std::vector<RecallResult>& results,
                                                      std::span<const float> query_embedding,
                                                      const std::optional<std::string>& ns,
                                                      std::int64_t weight_generation) {
  std::string episode_id = new_id();
  // An empty recall still gets a fresh id, but no row carries it.
  if (results.empty()) return episode_id;
  const double created_at = now_secs();
  const std::string qhash = query_hash(query_embedding);

  ConnGuard guard = conn();
  KV_ASSIGN_OR_RETURN(
      db::Statement stmt,
      guard->prepare_cached(
          "INSERT OR IGNORE INTO recall_impressions (episode_id, rid, rank, f_similarity, "
          "f_decay, f_recency, f_importance, f_valence, keyword_boosted, score, "
          "weight_generation, namespace, query_hash, created_at) VALUES (?1, ?2, ?3, ?4, ?5, "
          "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"));
  for (std::size_t i = 0; i < results.size(); ++i) {
    const RecallResult& r = results[i];
    const bool keyword = std::any_of(r.why_retrieved.begin(), r.why_retrieved.end(),
                                     [](const std::string& w) {
                                       return w == kImpressionKeywordReason ||
                                              w == kImpressionReservedReason;
                                     });
    // The statement is reused for each row, and SQLite refuses new bindings until the previous run
    // has been reset.
    stmt.reset();
    KV_TRY(stmt.bind_text(1, episode_id));
    KV_TRY(stmt.bind_text(2, r.rid));
    // Ranks start at 0 for the first result.
    KV_TRY(stmt.bind_int64(3, static_cast<std::int64_t>(i)));
    KV_TRY(stmt.bind_double(4, r.scores.similarity));
    KV_TRY(stmt.bind_double(5, r.scores.decay));
    KV_TRY(stmt.bind_double(6, r.scores.recency));
    KV_TRY(stmt.bind_double(7, r.scores.importance));
    KV_TRY(stmt.bind_double(8, r.valence));
    KV_TRY(stmt.bind_int64(9, keyword ? 1 : 0));
    KV_TRY(stmt.bind_double(10, r.score));
    KV_TRY(stmt.bind_int64(11, weight_generation));
    KV_TRY(stmt.bind_text(12, ns));
    KV_TRY(stmt.bind_text(13, qhash));
    KV_TRY(stmt.bind_double(14, created_at));
    KV_TRY(stmt.run());
  }
  return episode_id;
}

}  // namespace korvane
