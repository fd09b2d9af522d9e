// The statistics report of the engine.
//
// A namespace narrows the memory-level figures. It is bound as a statement
// parameter rather than spliced into the SQL text, so any namespace text,
// quotes included, is matched exactly and cannot change the statement.

#include "engine/store/stats.h"

#include <limits>
#include <shared_mutex>

#include "engine/engine.h"
#include "engine/store/meta.h"
#include "engine/store/open_steps.h"
#include "engine/index/scoring_cache.h"
#include "knowledge/graph_index.h"

namespace korvane {

namespace {

// Live memories: anything not tombstoned (active and consolidated).
constexpr std::string_view kLive = "consolidation_status != 'tombstoned'";
// The provenance-verified flag of a row; 0 when the metadata is not JSON
// (sealed metadata, say) or lacks the key.
constexpr std::string_view kVerifiedFlag =
    "COALESCE(CASE WHEN json_valid(metadata) THEN json_extract(metadata, "
    "'$.provenance_verified') END, 0)";
constexpr std::string_view kSourceKey = "COALESCE(NULLIF(source, ''), 'unknown')";
constexpr std::string_view kMethodKey =
    "COALESCE(NULLIF(CASE WHEN json_valid(metadata) THEN CAST(json_extract(metadata, "
    "'$.provenance_method') AS TEXT) END, ''), 'unmarked')";

constexpr std::uint64_t kNoWindow = std::numeric_limits<std::uint64_t>::max();

// Builds and runs the narrowed queries: the namespace, when given, is
// parameter ?1 and the remaining parameters follow it.
class NarrowedQueries {
 public:
  NarrowedQueries(db::Connection& conn, const std::optional<std::string>& ns)
      : conn_(conn), ns_(ns) {}

  // " AND <column> = ?1" when a namespace is given.
  std::string clause(std::string_view column) const {
    return ns_ ? " AND " + std::string(column) + " = ?1" : std::string();
  }
  int next_param() const { return ns_ ? 2 : 1; }

  Result<db::Statement> prepare(const std::string& sql) {
    KV_ASSIGN_OR_RETURN(db::Statement stmt, conn_.prepare(sql));
    if (ns_) KV_TRY(stmt.bind_text(1, *ns_));
    return stmt;
  }

  Result<std::int64_t> count(std::string_view condition) {
    KV_ASSIGN_OR_RETURN(db::Statement stmt,
                        prepare("SELECT COUNT(*) FROM memories WHERE " + std::string(condition) +
                                clause("namespace")));
    KV_TRY(stmt.step_row());
    return stmt.column_int64(0);
  }

  Result<CountMap> grouped(std::string_view key, std::string_view extra) {
    KV_ASSIGN_OR_RETURN(db::Statement stmt,
                        prepare("SELECT " + std::string(key) + " AS k, COUNT(*) FROM memories "
                                "WHERE " + std::string(kLive) + std::string(extra) +
                                clause("namespace") + " GROUP BY k"));
    CountMap out;
    for (;;) {
      KV_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) return out;
      out[stmt.column_text(0)] = static_cast<std::uint64_t>(stmt.column_int64(1));
    }
  }

 private:
  db::Connection& conn_;
  const std::optional<std::string>& ns_;
};

Result<std::int64_t> count_whole(db::Connection& conn, std::string_view sql) {
  return conn.query_int64(sql);
}

// A count whose table may be missing on an older or foreign store.
std::uint64_t tolerant_count(db::Connection& conn, std::string_view sql) {
  auto n = conn.query_int64(sql);
  return n.ok() && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

}  // namespace

// The SQL part of the report, run under the write connection.
class StatsReport {
 public:
  StatsReport(KorvaneDB& db, const std::optional<std::string>& ns) : db_(db), ns_(ns) {}

  Result<Stats> run() {
    Stats s;
    {
      ConnGuard guard = db_.conn();
      KV_TRY(sql_counts(*guard, s));
    }
    read_in_memory(s);
    return s;
  }

 private:
  Status sql_counts(db::Connection& conn, Stats& s) {
    NarrowedQueries q(conn, ns_);
    KV_ASSIGN_OR_RETURN(s.active_memories, q.count("consolidation_status = 'active'"));
    KV_ASSIGN_OR_RETURN(s.consolidated_memories, q.count("consolidation_status = 'consolidated'"));
    KV_ASSIGN_OR_RETURN(s.tombstoned_memories, q.count("consolidation_status = 'tombstoned'"));
    KV_ASSIGN_OR_RETURN(s.archived_memories, q.count("storage_tier = 'cold'"));

    KV_ASSIGN_OR_RETURN(s.edges, count_whole(conn, "SELECT COUNT(*) FROM edges WHERE tombstoned = 0"));
    KV_ASSIGN_OR_RETURN(s.entities, count_whole(conn, "SELECT COUNT(*) FROM entities"));
    s.chunk_vectors = tolerant_count(conn, "SELECT COUNT(*) FROM memory_chunks");
    KV_ASSIGN_OR_RETURN(s.operations, count_whole(conn, "SELECT COUNT(*) FROM oplog"));
    KV_ASSIGN_OR_RETURN(s.open_conflicts,
                        count_whole(conn, "SELECT COUNT(*) FROM conflicts WHERE status = 'open'"));
    KV_ASSIGN_OR_RETURN(
        s.resolved_conflicts,
        count_whole(conn,
                    "SELECT COUNT(*) FROM conflicts WHERE status IN ('resolved', 'dismissed')"));
    KV_ASSIGN_OR_RETURN(
        s.pending_triggers,
        count_whole(conn, "SELECT COUNT(*) FROM trigger_log WHERE status = 'pending'"));
    KV_ASSIGN_OR_RETURN(s.active_patterns,
                        count_whole(conn, "SELECT COUNT(*) FROM patterns WHERE status = 'active'"));
    KV_ASSIGN_OR_RETURN(
        s.superseded_records,
        count_whole(conn,
                    "SELECT COUNT(DISTINCT target_rid) FROM record_links WHERE link_type = "
                    "'supersedes' AND status = 'active' AND selection_state = 'selected'"));
    s.apostrophe_entities =
        tolerant_count(conn, "SELECT COUNT(*) FROM entities WHERE instr(name, '''') > 0");
    s.possessive_aliases = tolerant_count(
        conn, "SELECT COUNT(*) FROM entity_aliases WHERE source = 'possessive_migration_v1'");

    KV_TRY(provenance_counts(q, s));
    copy_candidate_cap_tally(s);
    KV_ASSIGN_OR_RETURN(s.synthesis_fanout_cap, synthesis_fanout_cap_from_conn(conn));
    return fanout(q, s);
  }

  Status provenance_counts(NarrowedQueries& q, Stats& s) {
    const std::string live(kLive);
    const std::string flag(kVerifiedFlag);
    KV_ASSIGN_OR_RETURN(s.provenance_verified_records,
                        q.count(live + " AND json_valid(metadata) AND json_extract(metadata, "
                                       "'$.provenance_verified') = 1"));
    KV_ASSIGN_OR_RETURN(s.unverified_user_source_records,
                        q.count(live + " AND source = 'user' AND " + flag + " != 1"));
    KV_ASSIGN_OR_RETURN(s.provenance_source_counts, q.grouped(kSourceKey, ""));
    KV_ASSIGN_OR_RETURN(s.provenance_method_counts, q.grouped(kMethodKey, ""));
    KV_ASSIGN_OR_RETURN(s.unverified_source_counts, q.grouped(kSourceKey, " AND " + flag + " != 1"));
    return ok_status();
  }

  // REQUIRES: the write connection held (the tally's mutex nests inside it).
  void copy_candidate_cap_tally(Stats& s) {
    KorvaneDB::CandidateCapTally& tally = db_.candidate_cap_tally();
    std::lock_guard lock(tally.mu);
    for (const auto& [key, count] : tally.by_namespace) {
      if (ns_ && key != *ns_) continue;
      s.recall_candidate_cap_bound_by_namespace_since_boot[key] = count;
    }
    std::uint64_t sum = 0;
    for (const auto& [key, count] : s.recall_candidate_cap_bound_by_namespace_since_boot) {
      sum = count > std::numeric_limits<std::uint64_t>::max() - sum
                ? std::numeric_limits<std::uint64_t>::max()
                : sum + count;
    }
    s.recall_candidate_cap_bound_since_boot = sum;
    s.recall_candidate_cap_namespace_stats_truncated_since_boot = tally.truncated;
  }

  // How many verified, active syntheses each source backs, against the cap.
  Status fanout(NarrowedQueries& q, Stats& s) {
    // Built by appending: GCC 12 misreads "literal" + std::string as an
    // overlapping copy (-Wrestrict).
    std::string cap("?");
    cap += std::to_string(q.next_param());
    std::string sql =
        "WITH fan AS (SELECT d.source_rid, COUNT(DISTINCT d.synthesis_rid) AS n "
        "FROM synthesis_dependencies d JOIN memories s ON s.rid = d.synthesis_rid "
        "WHERE s.synthesis_state = 'verified' AND s.consolidation_status = 'active'";
    sql += q.clause("d.namespace");
    sql += " GROUP BY d.source_rid) SELECT COALESCE(MAX(n), 0), COALESCE(SUM(n = ";
    sql += cap;
    sql += "), 0), COALESCE(SUM(n > ";
    sql += cap;
    sql += "), 0) FROM fan";
    KV_ASSIGN_OR_RETURN(db::Statement stmt, q.prepare(sql));
    KV_TRY(stmt.bind_int64(q.next_param(), static_cast<std::int64_t>(s.synthesis_fanout_cap)));
    KV_TRY(stmt.step_row());
    s.synthesis_fanout_current_high_water = static_cast<std::uint64_t>(stmt.column_int64(0));
    s.synthesis_fanout_sources_at_cap = stmt.column_int64(1);
    s.synthesis_fanout_sources_over_cap = stmt.column_int64(2);
    return ok_status();
  }

  // After the write connection is released: index sizes, flags, counters.
  void read_in_memory(Stats& s) {
    s.scoring_cache_entries = db_.scoring_cache().size();
    std::shared_ptr<const SearchState> state = db_.search_state();
    s.vec_index_entries = delta_index_len(state.get());
    {
      std::shared_lock lock(db_.graph_index_mu_);
      if (const GraphIndex* graph = db_.graph_index_.get()) {
        s.graph_index_entities = graph->entity_count();
        s.graph_index_edges = graph->edge_count();
      }
    }
    const KorvaneDB::Counters& c = db_.counters();
    s.status_read_policy = db_.status_read_policy() ? "exclude_superseded" : "legacy";
    s.superseded_served_since_boot = c.superseded_served_since_boot.load();
    s.synthesis_fanout_refused_since_boot = c.synthesis_fanout_refused_since_boot.load();
    s.provenance_gate_mode = std::string(gate_mode_name(db_.provenance_gate_mode()));
    s.provenance_flagged_since_boot = c.provenance_flagged_since_boot.load();
    s.non_finite_vectors_skipped = c.non_finite_vectors_skipped.load();
    const std::uint64_t window = c.embedder_window_chars.load();
    if (window != 0 && window != kNoWindow) s.embedder_window_chars = window;
    s.embedder_truncated_writes = c.embedder_truncated_writes.load();
    s.embedder_chunked_writes = c.embedder_chunked_writes.load();
  }

  KorvaneDB& db_;
  const std::optional<std::string>& ns_;
};

Result<Stats> KorvaneDB::stats(const std::optional<std::string>& ns) {
  // The index and cache sizes come from the in-memory state: bring it up to
  // other connections' commits first, as recall does (a failure only leaves
  // those figures as they were).
  (void)catch_up_with_other_writers();
  return StatsReport(*this, ns).run();
}

}  // namespace korvane
