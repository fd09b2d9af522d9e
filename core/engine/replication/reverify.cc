// Re-verifying synthesis dependents, and the evidence check a replicated
// synthesis shares with it.
//
// A synthesis can reach this store before its sources or before the source
// revision it names; it then waits as 'unverified'. Each replicated record
// lets the unverified syntheses that depend on it be examined again: one
// whose evidence now checks out becomes 'verified', takes its place as its
// logical key's one verified generation, and its own dependents are examined
// in turn (breadth first; each source walked once, which also ends cycles).
//
// Candidates are looked up by (namespace, source rid), the dependency index's
// order: a synthesis in another namespace than its source can never verify
// (the evidence rule wants them equal), so leaving it out changes nothing and
// spares a scan of every memory per replicated record.

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "engine/consolidation/consolidate.h"
#include "engine/engine.h"
#include "engine/index/scoring_cache.h"
#include "engine/replication/replication.h"
#include "engine/write/record.h"

namespace korvane::replication {
namespace {

constexpr std::string_view kSourceRow =
    "SELECT m.namespace, m.consolidation_status, m.synthesis_state, COALESCE((SELECT "
    "MAX(r.revision_num) FROM record_revisions r WHERE r.rid = m.rid), 0) FROM memories m WHERE "
    "m.rid = ?1";

// Whether a source in this status still backs a synthesis. Consolidating a
// source leaves the syntheses already built on it verified on the store that
// did both, so a consolidation that reaches this store before the synthesis
// must not keep it unverified: the stores would never agree. Forgetting a
// source invalidates the syntheses on it, so a forgotten one backs none.
bool status_backs_evidence(std::string_view status) {
  return status == "active" || status == "consolidated";
}

// One source as the evidence rule wants it: present, in `ns`, active or
// consolidated, raw or verified, at `revision`. `raw` tells whether it is a
// plain memory.
Result<bool> source_holds(db::Connection& conn, std::string_view ns,
                          const EvidenceDependency& d, bool& raw) {
  KV_ASSIGN_OR_RETURN(db::Statement s, conn.prepare_cached(kSourceRow));
  KV_TRY(s.bind_text(1, d.source_rid));
  KV_ASSIGN_OR_RETURN(bool row, s.step());
  if (!row) return false;
  const bool ok = s.column_text_view(0) == ns && s.column_type(1) == db::ColumnType::kText &&
                  status_backs_evidence(s.column_text_view(1)) &&
                  (s.column_is_null(2) || s.column_text_view(2) == "verified") &&
                  s.column_int64(3) == d.revision;
  raw = s.column_is_null(2);
  s.reset();
  return ok;
}

}  // namespace

Result<bool> evidence_checks_out(db::Connection& conn, std::string_view ns,
                                 std::vector<EvidenceDependency> deps,
                                 std::string_view evidence_version) {
  std::sort(deps.begin(), deps.end(), [](const EvidenceDependency& a, const EvidenceDependency& b) {
    return a.source_rid < b.source_rid;
  });
  std::vector<SynthesisDependency> digest_input;
  digest_input.reserve(deps.size());
  for (const EvidenceDependency& d : deps) digest_input.push_back({d.source_rid, d.revision, false});
  if (consolidate::evidence_version(digest_input) != evidence_version) return false;
  bool any_raw = false;
  for (const EvidenceDependency& d : deps) {
    bool raw = false;
    KV_ASSIGN_OR_RETURN(bool holds, source_holds(conn, ns, d, raw));
    if (!holds) return false;
    any_raw = any_raw || raw;
  }
  return any_raw;
}

Result<SynthesisStateChanges> reverify_synthesis_dependents_in_tx(KorvaneDB& db,
                                                                  db::Connection& conn,
                                                                  std::string_view rid) {
  struct Candidate {
    std::string rid, ns, evidence, logical_key;
  };
  SynthesisStateChanges changes;
  std::deque<std::pair<std::string, std::string>> queue;  // (rid, namespace)
  {
    KV_ASSIGN_OR_RETURN(db::Statement s,
                        conn.prepare_cached("SELECT namespace FROM memories WHERE rid = ?1"));
    KV_TRY(s.bind_text(1, rid));
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) return changes;
    queue.emplace_back(std::string(rid), s.column_text(0));
    s.reset();
  }
  std::unordered_set<std::string> walked;
  while (!queue.empty()) {
    auto [source, source_ns] = std::move(queue.front());
    queue.pop_front();
    if (!walked.insert(source).second) continue;

    std::vector<Candidate> candidates;
    {
      KV_ASSIGN_OR_RETURN(
          db::Statement s,
          conn.prepare_cached("SELECT DISTINCT m.rid, m.namespace, m.synthesis_evidence_version, "
                              "m.synthesis_logical_key FROM synthesis_dependencies d JOIN "
                              "memories m ON m.rid = d.synthesis_rid WHERE d.namespace = ?2 AND "
                              "d.source_rid = ?1 AND m.synthesis_state = 'unverified' ORDER BY "
                              "m.rid"));
      KV_TRY(s.bind_text(1, source));
      KV_TRY(s.bind_text(2, source_ns));
      while (true) {
        KV_ASSIGN_OR_RETURN(bool row, s.step());
        if (!row) break;
        for (int col = 0; col < 4; ++col) {
          if (s.column_is_null(col)) {
            s.reset();
            return Error::database("unverified synthesis with a NULL descriptor column");
          }
        }
        candidates.push_back(
            {s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3)});
      }
    }
    for (const Candidate& cand : candidates) {
      std::vector<EvidenceDependency> deps;
      bool direct = false;
      {
        KV_ASSIGN_OR_RETURN(
            db::Statement s,
            conn.prepare_cached("SELECT source_rid, source_revision_num, is_direct FROM "
                                "synthesis_dependencies WHERE synthesis_rid = ?1 ORDER BY "
                                "source_rid"));
        KV_TRY(s.bind_text(1, cand.rid));
        while (true) {
          KV_ASSIGN_OR_RETURN(bool row, s.step());
          if (!row) break;
          deps.push_back({s.column_text(0), s.column_int64(1)});
          direct = direct || s.column_int64(2) != 0;
        }
      }
      if (deps.empty() || !direct) continue;
      KV_ASSIGN_OR_RETURN(bool holds, evidence_checks_out(conn, cand.ns, std::move(deps),
                                                          cand.evidence));
      if (!holds) continue;
      {
        KV_ASSIGN_OR_RETURN(db::Statement s,
                            conn.prepare_cached("UPDATE memories SET synthesis_state = 'verified' "
                                                "WHERE rid = ?1 AND synthesis_state = "
                                                "'unverified'"));
        KV_TRY(s.bind_text(1, cand.rid));
        KV_TRY(s.run());
        if (conn.changes() == 0) continue;
      }
      KV_ASSIGN_OR_RETURN(RefoldOutcome fold,
                          db.refold_synthesis_generations_in_tx(conn, cand.ns, cand.logical_key));
      for (const std::string& sup : fold.superseded) {
        KV_ASSIGN_OR_RETURN(std::vector<std::string> inv,
                            db.invalidate_synthesis_dependents_in_tx(conn, sup));
        for (std::string& x : inv) changes.invalidated.push_back(std::move(x));
      }
      for (const std::string& sup : fold.superseded) changes.superseded.push_back(sup);
      if (fold.kept && *fold.kept == cand.rid) {
        queue.emplace_back(cand.rid, cand.ns);
        changes.verified.push_back(cand.rid);
      }
    }
  }
  return changes;
}

void cache_synthesis_changes(KorvaneDB& db, const SynthesisStateChanges& changes) {
  db.scoring_cache().verify_syntheses(changes.verified);
  db.scoring_cache().supersede_syntheses(changes.superseded);
  db.scoring_cache().invalidate_syntheses(changes.invalidated);
}

}  // namespace korvane::replication
