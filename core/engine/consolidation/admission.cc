// The evidence set of an explicit synthesis (see consolidate.h).
//
// A synthesis names exactly which memories, at which revision, it was built
// from. A synthesized source contributes itself and, one level down, its own
// dependency rows (they already list its whole evidence, so one lookup gives
// the transitive set). Every inherited source must still be what the
// synthesized source saw: active, in the same namespace, at the recorded
// revision. The digest over (rid, revision) pairs in rid order names the
// evidence set, so the same evidence gives the same write key whatever the
// order the caller named it in, and a correction of any source a new one.
#include <limits>
#include <map>

#include "base/digest.h"
#include "base/hex.h"
#include "base/strict_columns.h"
#include "engine/consolidation/consolidate.h"

namespace korvane::consolidate {
namespace {

constexpr std::string_view kVerified = "verified";
constexpr std::string_view kActive = "active";

Result<std::int64_t> current_revision(db::Connection& conn, std::string_view rid) {
  KV_ASSIGN_OR_RETURN(
      db::Statement st,
      conn.prepare_cached("SELECT COALESCE(MAX(revision_num), 0) FROM record_revisions WHERE rid = ?1"));
  KV_TRY(st.bind_text(1, rid));
  KV_TRY(st.step_row());
  return st.column_int64(0);
}

Result<std::optional<std::string>> synthesis_state(db::Connection& conn, std::string_view rid) {
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      conn.prepare_cached("SELECT synthesis_state FROM memories WHERE rid = ?1"));
  KV_TRY(st.bind_text(1, rid));
  KV_TRY(st.step_row());
  return db::strict_opt_text(st, 0);
}

struct StoredDependency {
  std::string rid;
  std::int64_t revision = 0;
  std::string ns;
};

Result<std::vector<StoredDependency>> own_dependencies(db::Connection& conn, std::string_view rid) {
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      conn.prepare_cached("SELECT source_rid, source_revision_num, namespace FROM "
                                          "synthesis_dependencies WHERE synthesis_rid = ?1 ORDER "
                                          "BY source_rid"));
  KV_TRY(st.bind_text(1, rid));
  std::vector<StoredDependency> out;
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    StoredDependency d;
    KV_ASSIGN_OR_RETURN(d.rid, db::strict_text(st, 0));
    KV_ASSIGN_OR_RETURN(d.revision, db::strict_int64(st, 1));
    KV_ASSIGN_OR_RETURN(d.ns, db::strict_text(st, 2));
    out.push_back(std::move(d));
  }
}

// The inherited entry for `d`, or the refusal when it went stale.
Result<SynthesisDependency> inherited(db::Connection& conn, const StoredDependency& d,
                                      std::string_view ns) {
  if (d.ns != ns) {
    return Error::invalid_input("record_synthesis: inherited source " + d.rid +
                                " crosses namespace boundary");
  }
  std::string status, source_ns;
  {
    KV_ASSIGN_OR_RETURN(
        db::Statement st,
        conn.prepare_cached("SELECT consolidation_status, namespace FROM memories WHERE rid = ?1"));
    KV_TRY(st.bind_text(1, d.rid));
    KV_TRY(st.step_row());
    KV_ASSIGN_OR_RETURN(status, db::strict_text(st, 0));
    KV_ASSIGN_OR_RETURN(source_ns, db::strict_text(st, 1));
  }
  KV_ASSIGN_OR_RETURN(std::int64_t revision, current_revision(conn, d.rid));
  if (status != kActive || source_ns != ns || revision != d.revision) {
    return Error::invalid_input("record_synthesis: inherited source " + d.rid +
                                " is no longer valid");
  }
  return SynthesisDependency{d.rid, d.revision, false};
}

}  // namespace

std::string evidence_version(const std::vector<SynthesisDependency>& dependencies) {
  Blake3Hasher h;
  h.update(kEvidenceDigestTag).update_byte(0);
  for (const SynthesisDependency& d : dependencies) {
    h.update(d.source_rid).update_byte(0).update_u64_le(static_cast<std::uint64_t>(d.source_revision_num));
  }
  const Digest32 digest = h.finalize();
  return hex_lower(ByteView(digest.data(), digest.size()));
}

Result<SynthesisAdmission> build_synthesis_admission(db::Connection& conn,
                                                     const std::vector<MemoryWithEmbedding>& direct,
                                                     std::string_view ns,
                                                     const ExplicitSynthesisOptions& options) {
  // Ordered by rid bytes, which is the dependency order of the digest.
  std::map<std::string, SynthesisDependency> deps;
  for (const MemoryWithEmbedding& d : direct) {
    KV_ASSIGN_OR_RETURN(std::optional<std::string> state, synthesis_state(conn, d.rid));
    if (state && *state != kVerified) {
      return Error::invalid_input("record_synthesis: direct source " + d.rid +
                                  " has synthesis_state Some(\"" + *state + "\")");
    }
    KV_ASSIGN_OR_RETURN(std::int64_t revision, current_revision(conn, d.rid));
    deps[d.rid] = SynthesisDependency{d.rid, revision, true};

    KV_ASSIGN_OR_RETURN(std::vector<StoredDependency> rows, own_dependencies(conn, d.rid));
    std::vector<SynthesisDependency> collected;
    for (const StoredDependency& row : rows) {
      KV_ASSIGN_OR_RETURN(SynthesisDependency dep, inherited(conn, row, ns));
      collected.push_back(std::move(dep));
    }
    if (state && collected.empty()) {
      return Error::invalid_input("record_synthesis: synthesized source " + d.rid +
                                  " has no authoritative dependencies");
    }
    for (SynthesisDependency& dep : collected) deps.try_emplace(dep.source_rid, std::move(dep));
  }
  SynthesisAdmission admission;
  admission.axis = options.axis;
  admission.granularity = options.granularity;
  admission.logical_key = options.idempotency_key;
  for (auto& [rid, dep] : deps) admission.dependencies.push_back(std::move(dep));
  admission.evidence_version = evidence_version(admission.dependencies);
  return admission;
}

Result<EvidenceSpan> evidence_span(KorvaneDB& db, const std::vector<SynthesisDependency>& deps) {
  EvidenceSpan span;
  span.first_mention_at = std::numeric_limits<double>::infinity();
  span.last_evidence_at = -std::numeric_limits<double>::infinity();
  ConnGuard guard = db.conn();
  for (const SynthesisDependency& d : deps) {
    KV_ASSIGN_OR_RETURN(
        db::Statement st,
        guard->prepare_cached("SELECT created_at, synthesis_state FROM memories WHERE rid = ?1"));
    KV_TRY(st.bind_text(1, d.source_rid));
    KV_TRY(st.step_row());
    KV_ASSIGN_OR_RETURN(double created_at, db::strict_f64(st, 0));
    KV_ASSIGN_OR_RETURN(std::optional<std::string> state, db::strict_opt_text(st, 1));
    if (!state) span.evidence_ids.push_back(d.source_rid);
    span.first_mention_at = std::min(span.first_mention_at, created_at);
    span.last_evidence_at = std::max(span.last_evidence_at, created_at);
  }
  return span;
}

}  // namespace korvane::consolidate
