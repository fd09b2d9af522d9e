// The consolidation pass: one page of candidates per call, from a scan
// offset that rotates through the candidate order and lives in meta.
//
// Candidates are the active, hot, episodic and semantic memories that have a
// stored vector, in (namespace, created_at, rid) order. A memory without a
// vector (replicated or consolidated rows) cannot be clustered; the page and
// the count leave it out, so it never fails a pass and the offset always
// moves on. A stored vector of another width is read but never clustered,
// for the same reason. Each page also re-reads up to 25 candidates before its
// start, so a cluster across a page boundary can still form. The offset is
// local state: it is never logged and never replicated.
//
// Some active candidates are never clustered either, because retiring them
// would break what other records say about them: a member of an open
// conflict (resolving it needs both sides active, and a synthesis would
// serve both values as one undisputed memory), a memory an active, selected
// "supersedes" link replaced (a synthesis would serve the retracted value
// again, where recall hides it) and a source of a verified, active
// synthesis (its evidence must stay active, or the synthesis is served on
// evidence its own audit rejects). They keep their positions in the page,
// as syntheses do, so the paging of every other candidate is unchanged.
#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <map>

#include "base/encryption.h"
#include "base/strict_columns.h"
#include "engine/consolidation/consolidate.h"
#include "engine/store/meta.h"
#include "engine/store/storage.h"

namespace korvane::consolidate {
namespace {

constexpr std::uint64_t kPageFactor = 20;
constexpr std::uint64_t kMinPage = 100;
constexpr std::uint64_t kMaxPage = 500;
// Rids per entity or hold-back statement, well under SQLite's parameter limit.
constexpr std::size_t kRidsPerStatement = 500;
constexpr std::string_view kConsolidatedFromKey = "consolidated_from";

constexpr std::string_view kCountCandidates =
    "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active' AND storage_tier = "
    "'hot' AND type IN ('episodic', 'semantic') AND embedding IS NOT NULL";
constexpr std::string_view kSelectPage =
    "SELECT rid, type, text, embedding, created_at, importance, valence, half_life, "
    "last_access, metadata, namespace, storage_tier FROM memories WHERE consolidation_status = "
    "'active' AND "
    "storage_tier = 'hot' AND type IN ('episodic', 'semantic') AND embedding IS NOT NULL "
    "ORDER BY namespace ASC, created_at ASC, rid ASC LIMIT ?1 OFFSET ?2";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                          : a + b;
}

// SQLite binds signed values; a count beyond INT64_MAX means "no limit" (-1).
std::int64_t as_sql_count(std::uint64_t n) {
  return n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? -1
             : static_cast<std::int64_t>(n);
}

// The rids of `n` page memories (bound as ?1..?n) that the pass leaves
// alone; see the head of this file.
std::string held_back_sql(std::size_t n) {
  return "SELECT m.rid FROM memories m WHERE m.rid IN (" + db::numbered_placeholders(n) +
         ") AND (EXISTS (SELECT 1 FROM conflicts c WHERE c.status = 'open' AND c.memory_a = "
         "m.rid) OR EXISTS (SELECT 1 FROM conflicts c WHERE c.status = 'open' AND c.memory_b = "
         "m.rid) OR EXISTS (SELECT 1 FROM record_links l WHERE l.target_rid = m.rid AND "
         "l.link_type = 'supersedes' AND l.selection_state = 'selected' AND l.status = "
         "'active') OR EXISTS (SELECT 1 FROM synthesis_dependencies d JOIN memories s ON s.rid = "
         "d.synthesis_rid WHERE d.namespace = m.namespace AND d.source_rid = m.rid AND "
         "s.synthesis_state = 'verified' AND s.consolidation_status = 'active'))";
}

bool carries_consolidated_from(const nlohmann::json& metadata) {
  return metadata.is_object() && metadata.contains(kConsolidatedFromKey);
}

nlohmann::json preview(const Cluster& cluster) {
  nlohmann::json rids = nlohmann::json::array();
  nlohmann::json texts = nlohmann::json::array();
  for (const MemoryWithEmbedding& m : cluster) {
    rids.push_back(m.rid);
    texts.push_back(m.text);
  }
  return {{"cluster_size", cluster.size()},
          {"preview_summary", extractive_summary(cluster)},
          {"source_rids", std::move(rids)},
          {"texts", std::move(texts)}};
}

// Runs the statement `sql_for(n)` (whose parameters are n rids, numbered
// from 1) over the rids of `mems` in parts under SQLite's variable limit,
// handing each row to `take`.
template <typename SqlFor, typename Fn>
Status for_rows_about(KorvaneDB& db, const std::vector<MemoryWithEmbedding>& mems,
                      SqlFor&& sql_for, Fn&& take) {
  ConnGuard guard = db.conn();
  for (std::size_t start = 0; start < mems.size(); start += kRidsPerStatement) {
    const std::size_t n = std::min(kRidsPerStatement, mems.size() - start);
    KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare(sql_for(n)));
    for (std::size_t i = 0; i < n; ++i) {
      KV_TRY(stmt.bind_text(static_cast<int>(i + 1), mems[start + i].rid));
    }
    for (;;) {
      KV_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) break;
      KV_TRY(take(stmt));
    }
  }
  return ok_status();
}

Result<EntityMap> load_entity_map(KorvaneDB& db, const std::vector<MemoryWithEmbedding>& mems) {
  EntityMap map;
  KV_TRY(for_rows_about(
      db, mems,
      [](std::size_t n) {
        return "SELECT memory_rid, entity_name FROM memory_entities WHERE memory_rid IN (" +
               db::numbered_placeholders(n) + ")";
      },
      [&](const db::Statement& stmt) -> Status {
        KV_ASSIGN_OR_RETURN(std::string rid, db::strict_text(stmt, 0));
        KV_ASSIGN_OR_RETURN(std::string name, db::strict_text(stmt, 1));
        map[std::move(rid)].insert(std::move(name));
        return ok_status();
      }));
  return map;
}

Result<std::unordered_set<std::string>> load_held_back(KorvaneDB& db,
                                                       const std::vector<MemoryWithEmbedding>& mems) {
  std::unordered_set<std::string> held;
  KV_TRY(for_rows_about(db, mems, held_back_sql, [&](const db::Statement& stmt) -> Status {
    KV_ASSIGN_OR_RETURN(std::string rid, db::strict_text(stmt, 0));
    held.insert(std::move(rid));
    return ok_status();
  }));
  return held;
}

bool first_member_less(const Cluster& a, const Cluster& b) {
  const MemoryWithEmbedding& x = a.front();
  const MemoryWithEmbedding& y = b.front();
  if (x.namespace_ != y.namespace_) return x.namespace_ < y.namespace_;
  const std::strong_ordering t = std::strong_order(x.created_at, y.created_at);
  if (t != 0) return t < 0;
  return x.rid < y.rid;
}

struct PassStart {
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
};

Result<PassStart> read_pass_start(KorvaneDB& db) {
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(std::optional<std::string> stored, get_meta(*guard, kScanOffsetKey));
  KV_ASSIGN_OR_RETURN(std::int64_t count, guard->query_int64(kCountCandidates));
  PassStart start;
  start.count = static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0));
  start.offset = std::min(stored ? parse_scan_offset(*stored) : 0, start.count);
  return start;
}

}  // namespace

std::uint64_t page_size_for_limit(std::uint64_t limit) {
  const std::uint64_t product = limit > std::numeric_limits<std::uint64_t>::max() / kPageFactor
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : limit * kPageFactor;
  return std::min(std::max(product, kMinPage), kMaxPage);
}

std::uint64_t parse_scan_offset(std::string_view text) {
  return parse_unsigned_decimal(text).value_or(0);
}

Result<std::vector<CandidateRow>> read_candidate_rows(db::Statement& stmt) {
  std::vector<CandidateRow> rows;
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool more, stmt.step());
    if (!more) return rows;
    CandidateRow r;
    KV_ASSIGN_OR_RETURN(r.rid, db::strict_text(stmt, 0));
    KV_ASSIGN_OR_RETURN(r.type, db::strict_text(stmt, 1));
    KV_ASSIGN_OR_RETURN(r.text, db::strict_text(stmt, 2));
    KV_ASSIGN_OR_RETURN(r.embedding, db::strict_blob(stmt, 3));
    KV_ASSIGN_OR_RETURN(r.created_at, db::strict_f64(stmt, 4));
    KV_ASSIGN_OR_RETURN(r.importance, db::strict_f64(stmt, 5));
    KV_ASSIGN_OR_RETURN(r.valence, db::strict_f64(stmt, 6));
    KV_ASSIGN_OR_RETURN(r.half_life, db::strict_f64(stmt, 7));
    KV_ASSIGN_OR_RETURN(r.last_access, db::strict_f64(stmt, 8));
    KV_ASSIGN_OR_RETURN(r.metadata, db::strict_text(stmt, 9));
    KV_ASSIGN_OR_RETURN(r.namespace_, db::strict_text(stmt, 10));
    KV_ASSIGN_OR_RETURN(r.storage_tier, db::strict_text(stmt, 11));
    rows.push_back(std::move(r));
  }
}

namespace {

// The row's vector as floats, decoded by its tier (a cold row holds a
// compressed frame); a frame that does not decode gives no vector, which
// never joins a cluster. A seal that does not open fails as any field does.
Result<std::vector<float>> clusterable_vector(const CandidateRow& r,
                                              const EncryptionProvider* enc) {
  Result<std::vector<float>> floats = open_tier_vector(ByteView(r.embedding), r.storage_tier, enc);
  if (floats.ok()) return floats;
  if (floats.error().kind() == ErrorKind::kEncryption) return std::move(floats).error();
  return std::vector<float>();
}

}  // namespace

Result<std::vector<MemoryWithEmbedding>> rows_to_memories(const KorvaneDB& db,
                                                          std::vector<CandidateRow> rows) {
  const EncryptionProvider* enc = db.encryption();
  std::vector<MemoryWithEmbedding> out;
  out.reserve(rows.size());
  for (CandidateRow& r : rows) {
    if (enc != nullptr) {
      KV_ASSIGN_OR_RETURN(r.text, enc->decrypt_string(r.text));
      KV_ASSIGN_OR_RETURN(r.metadata, enc->decrypt_string(r.metadata));
    }
    MemoryWithEmbedding m;
    KV_ASSIGN_OR_RETURN(m.embedding, clusterable_vector(r, enc));
    m.rid = std::move(r.rid);
    m.type = std::move(r.type);
    m.text = std::move(r.text);
    m.created_at = r.created_at;
    m.importance = r.importance;
    m.valence = r.valence;
    m.half_life = r.half_life;
    m.last_access = r.last_access;
    m.metadata = nlohmann::json::parse(r.metadata, nullptr, /*allow_exceptions=*/false);
    if (m.metadata.is_discarded()) m.metadata = nlohmann::json::object();
    m.namespace_ = std::move(r.namespace_);
    out.push_back(std::move(m));
  }
  return out;
}

Status check_time_window(std::string_view op, std::string_view field, double days) {
  // A NaN window passes the clustering's "too far apart" test for every
  // pair, so memories years apart would be merged and retired.
  if (std::isnan(days)) return Error::invalid_scalar(op, field, days);
  return ok_status();
}

Result<std::vector<Cluster>> find_consolidation_candidates_page(
    KorvaneDB& db, std::uint64_t min_cluster_size, std::uint64_t page_size, std::uint64_t offset,
    bool require_entity_overlap, double sim_threshold, double time_window_days) {
  std::vector<Cluster> clusters;
  if (page_size == 0) return clusters;
  const std::uint64_t back = std::min(offset, kBackOverlap);
  std::vector<CandidateRow> rows;
  {
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare_cached(kSelectPage));
    KV_TRY(stmt.bind_int64(1, as_sql_count(saturating_add(page_size, back))));
    KV_TRY(stmt.bind_int64(2, as_sql_count(offset - back)));
    KV_ASSIGN_OR_RETURN(rows, read_candidate_rows(stmt));
  }
  KV_ASSIGN_OR_RETURN(std::vector<MemoryWithEmbedding> mems, rows_to_memories(db, std::move(rows)));
  // A vector of another width (an empty one included) cannot be compared
  // with the others, and a cluster seeded by one would give a synthesis
  // vector the write refuses, failing every pass over this page.
  const std::size_t dim = db.embedding_dim();
  std::erase_if(mems, [dim](const MemoryWithEmbedding& m) {
    return carries_consolidated_from(m.metadata) || m.embedding.size() != dim;
  });
  if (!mems.empty()) {
    KV_ASSIGN_OR_RETURN(std::unordered_set<std::string> held, load_held_back(db, mems));
    std::erase_if(mems, [&held](const MemoryWithEmbedding& m) { return held.contains(m.rid); });
  }

  std::optional<EntityMap> entities;
  if (require_entity_overlap && !mems.empty()) {
    KV_ASSIGN_OR_RETURN(entities, load_entity_map(db, mems));
  }
  // Byte order of namespaces; clusters are sorted afterwards anyway.
  std::map<std::string, std::vector<MemoryWithEmbedding>> groups;
  for (MemoryWithEmbedding& m : mems) groups[m.namespace_].push_back(std::move(m));
  for (const auto& [ns, group] : groups) {
    for (const std::vector<std::size_t>& positions :
         find_clusters(group, entities ? &*entities : nullptr, min_cluster_size, kMaxClusterSize,
                       sim_threshold, time_window_days)) {
      Cluster cluster;
      cluster.reserve(positions.size());
      for (std::size_t p : positions) cluster.push_back(group[p]);
      clusters.push_back(std::move(cluster));
    }
  }
  std::stable_sort(clusters.begin(), clusters.end(), first_member_less);
  return clusters;
}

Result<std::vector<Cluster>> find_consolidation_candidates(KorvaneDB& db,
                                                           std::uint64_t min_cluster_size,
                                                           std::uint64_t limit,
                                                           bool require_entity_overlap,
                                                           double sim_threshold,
                                                           double time_window_days) {
  KV_TRY(check_time_window("find_consolidation_candidates", "time_window_days",
                           time_window_days));
  return find_consolidation_candidates_page(db, min_cluster_size, limit, 0, require_entity_overlap,
                                            sim_threshold, time_window_days);
}

Result<std::vector<nlohmann::json>> consolidate(KorvaneDB& db, std::uint64_t min_cluster_size,
                                                std::uint64_t limit, bool require_entity_overlap,
                                                bool dry_run, double sim_threshold,
                                                double time_window_days) {
  KV_TRY(check_time_window("consolidate", "time_window_days", time_window_days));
  std::vector<nlohmann::json> out;
  if (limit == 0) return out;
  const std::uint64_t page = page_size_for_limit(limit);
  KV_ASSIGN_OR_RETURN(PassStart start, read_pass_start(db));
  KV_ASSIGN_OR_RETURN(std::vector<Cluster> clusters,
                      find_consolidation_candidates_page(db, min_cluster_size, page, start.offset,
                                                         require_entity_overlap, sim_threshold,
                                                         time_window_days));
  if (clusters.size() > limit) clusters.resize(limit);
  if (dry_run) {
    for (const Cluster& c : clusters) out.push_back(preview(c));
    return out;
  }
  for (const Cluster& c : clusters) {
    ScannedMembers scanned;
    Result<nlohmann::json> report =
        commit_consolidation(db, c, extractive_summary(c), mean_embedding(c),
                             /*additive=*/false, std::nullopt, &scanned);
    // Another handle forgot, consolidated or corrected a member since the
    // scan: the cluster is no longer what was read, and the pass goes on
    // without it.
    if (!report.ok() && scanned.changed) continue;
    if (!report.ok()) return std::move(report).error();
    out.push_back(std::move(report).value());
  }
  const std::uint64_t next = saturating_add(start.offset, page);
  const std::uint64_t stored = next < start.count ? next : 0;
  ConnGuard guard = db.conn();
  KV_TRY(put_meta(*guard, kScanOffsetKey, std::to_string(stored)));
  return out;
}

}  // namespace korvane::consolidate
