// Synthesis admission and the generation refold, inside the record
// transaction of a synthesis write (one that carries a SynthesisAdmission;
// no host-facing write does).
//
// A synthesis is a memory consolidation wrote from other memories, its
// evidence. Its dependencies are checked against the store as it is inside
// the write's transaction, so the checks and the insert are atomic with
// respect to every other writer: each source must still exist in the same
// namespace, be active, be a raw memory or a verified synthesis, and be at
// the revision the synthesis was built from; evidence that already backs too
// many live syntheses of other logical keys is refused. The refold then keeps
// exactly one live verified generation per (namespace, logical key): the
// newest by generation clock, ties broken by the larger rid.

#include <algorithm>

#include "engine/store/meta.h"
#include "engine/write/write_path.h"

namespace korvane {
namespace {

constexpr std::string_view kReadSource =
    "SELECT m.namespace, m.consolidation_status, m.synthesis_state, "
    "COALESCE((SELECT MAX(r.revision_num) FROM record_revisions r WHERE r.rid = m.rid), 0), "
    "(SELECT COUNT(DISTINCT d.synthesis_rid) FROM synthesis_dependencies d "
    "JOIN memories sm ON sm.rid = d.synthesis_rid WHERE d.namespace = m.namespace AND "
    "d.source_rid = m.rid AND sm.synthesis_state = 'verified' AND "
    "sm.consolidation_status = 'active' AND (sm.synthesis_logical_key IS NULL OR "
    "sm.synthesis_logical_key <> ?2)) FROM memories m WHERE m.rid = ?1";
constexpr std::string_view kInsertDependency =
    "INSERT INTO synthesis_dependencies (synthesis_rid, source_rid, source_revision_num, "
    "namespace, is_direct) VALUES (?1, ?2, ?3, ?4, ?5)";

struct SourceState {
  std::string ns;
  std::string status;
  std::optional<std::string> synthesis_state;
  std::int64_t revision = 0;
  std::int64_t live = 0;
};

Result<std::optional<SourceState>> read_source(db::Connection& conn, std::string_view source_rid,
                                               std::string_view logical_key) {
  KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare_cached(kReadSource));
  KV_TRY(st.bind_text(1, source_rid));
  KV_TRY(st.bind_text(2, logical_key));
  KV_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<SourceState>();
  return std::optional<SourceState>(SourceState{st.column_text(0), st.column_text(1),
                                                st.column_opt_text(2), st.column_int64(3),
                                                st.column_int64(4)});
}

Status insert_dependency(db::Connection& conn, std::string_view synthesis_rid,
                         std::string_view ns, const SynthesisDependency& dep) {
  KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare_cached(kInsertDependency));
  KV_TRY(st.bind_text(1, synthesis_rid));
  KV_TRY(st.bind_text(2, dep.source_rid));
  KV_TRY(st.bind_int64(3, dep.source_revision_num));
  KV_TRY(st.bind_text(4, ns));
  KV_TRY(st.bind_int64(5, dep.is_direct ? 1 : 0));
  return st.run();
}

}  // namespace

Status WritePath::admit_synthesis(KorvaneDB& /*db*/, db::Connection& conn, std::string_view rid,
                                  std::string_view ns, const SynthesisAdmission& admission) {
  const auto& deps = admission.dependencies;
  if (deps.empty()) {
    return Error::invalid_input("synthesis admission requires at least one dependency");
  }
  if (std::none_of(deps.begin(), deps.end(), [](const auto& d) { return d.is_direct; })) {
    return Error::invalid_input("synthesis admission requires at least one direct dependency");
  }
  KV_ASSIGN_OR_RETURN(std::uint64_t cap, synthesis_fanout_cap_from_conn(conn));
  bool any_raw_leaf = false;
  for (const SynthesisDependency& dep : deps) {
    KV_ASSIGN_OR_RETURN(std::optional<SourceState> src,
                        read_source(conn, dep.source_rid, admission.logical_key));
    if (!src) {
      return Error::invalid_input("synthesis dependency " + dep.source_rid + " no longer exists");
    }
    const bool state_ok = !src->synthesis_state || *src->synthesis_state == "verified";
    if (src->ns != ns || src->status != "active" || !state_ok ||
        src->revision != dep.source_revision_num) {
      return Error::invalid_input("synthesis dependency " + dep.source_rid +
                                  " changed before admission");
    }
    const auto live = static_cast<std::uint64_t>(std::max<std::int64_t>(src->live, 0));
    if (live >= cap) return Error::synthesis_admission_refused(dep.source_rid, live, cap);
    KV_TRY(insert_dependency(conn, rid, ns, dep));
    any_raw_leaf = any_raw_leaf || !src->synthesis_state;
  }
  if (!any_raw_leaf) {
    return Error::invalid_input("synthesis admission requires at least one raw leaf dependency");
  }
  return ok_status();
}

Result<std::vector<std::string>> WritePath::invalidate_dependents_in_tx(db::Connection& conn,
                                                                        std::string_view rid) {
  KV_ASSIGN_OR_RETURN(
      db::Statement st,
      conn.prepare_cached(
          "UPDATE memories SET synthesis_state = 'invalidated' WHERE synthesis_state = 'verified' "
          "AND rid IN ( SELECT synthesis_rid FROM synthesis_dependencies WHERE namespace = "
          "(SELECT namespace FROM memories WHERE rid = ?1) AND source_rid = ?1 ) RETURNING rid"));
  KV_TRY(st.bind_text(1, rid));
  std::vector<std::string> rids;
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    rids.push_back(st.column_text(0));
  }
  return rids;
}

Result<RefoldOutcome> KorvaneDB::refold_synthesis_generations_in_tx(db::Connection& conn,
                                                                    std::string_view ns,
                                                                    std::string_view logical_key) {
  std::vector<std::string> live;
  {
    KV_ASSIGN_OR_RETURN(
        db::Statement st,
        conn.prepare_cached(
            "SELECT rid FROM memories WHERE namespace = ?1 AND synthesis_logical_key = ?2 AND "
            "synthesis_state = 'verified' AND consolidation_status = 'active' "
            "ORDER BY synthesis_generation_hlc DESC, rid DESC"));
    KV_TRY(st.bind_text(1, ns));
    KV_TRY(st.bind_text(2, logical_key));
    while (true) {
      KV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      live.push_back(st.column_text(0));
    }
  }
  RefoldOutcome out;
  if (live.empty()) return out;
  out.kept = live.front();
  for (std::size_t i = 1; i < live.size(); ++i) {
    KV_ASSIGN_OR_RETURN(db::Statement st,
                        conn.prepare_cached("UPDATE memories SET synthesis_state = 'superseded' "
                                            "WHERE rid = ?1 AND synthesis_state = 'verified'"));
    KV_TRY(st.bind_text(1, live[i]));
    KV_TRY(st.run());
    out.superseded.push_back(live[i]);
  }
  return out;
}

}  // namespace korvane
