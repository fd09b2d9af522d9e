// Tiering and audit methods of KorvaneDB: moving memories between the hot
// and cold tiers, and the two read-only audits of the store.
#include "engine/store/audit.h"
#include "engine/engine.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"
#include "py_types.h"

namespace korvane::py {
namespace {

// Moves memories between the hot and cold tiers and reports on two kinds of store audit. The
// handlers convert their arguments, let the engine do the work under with_engine and shape the
// answer: rids as a list, a single move as a bool, an audit as a dict. The choice of memories, the
// limits and the order of results are left to the engine. Archive and hydrate are opposite moves
// for one rid, whereas evict picks its own rids.
const Signature kEvict("KorvaneDB", "evict", {{"max_active"}},
                       "Move the lowest-valued active hot memories to the cold tier until at most "
                       "`max_active` remain; returns the rids moved, in order. Value weighs "
                       "importance with its decay, recency and use.");
const Signature kArchive("KorvaneDB", "archive", {{"rid"}},
                         "Move an active hot memory to the cold tier (compressed vectors, out of "
                         "the vector index); False when there is no such memory.");
const Signature kHydrate("KorvaneDB", "hydrate", {{"rid"}},
                         "Move a cold memory back to the hot tier; its vectors become searchable "
                         "again unless it was forgotten. False when there is no cold memory with "
                         "this rid.");
// The limit bounds the listed rids, so a caller that wants the number of candidates should read
// candidate_count and not the length of the list.
const Signature kAuditLeakCandidates("KorvaneDB", "audit_leak_candidates", {{"max_rids", "100"}},
                                     "Memories created since the oldest operation-log entry that "
                                     "no logged write names and replication did not bring: "
                                     "window_floor, candidate_count and up to `max_rids` rids, "
                                     "newest first. Reads only.");
const Signature kAuditSynthesisEvidence("KorvaneDB", "audit_synthesis_evidence",
                                        {{"namespace", "None"}, {"max_issues", "100"}},
                                        "Checks the evidence behind every verified active "
                                        "synthesis: six counts and up to `max_issues` issues with "
                                        "their reasons. Reads only.");

// The argument is the number to keep, not the number to move: with five active hot memories, a
// max_active of 3 calls for two moves. It has no default, so a caller cannot empty the hot tier by
// leaving it out.
PyObject* py_evict(PyKorvaneDB* self, const Args& args) {
  std::uint64_t max_active = 0;
  return with_engine(self, args.get("max_active", max_active), [&](KorvaneDB* db) -> PyObject* {
    auto archived = db->evict(max_active);
    if (!archived.ok()) return raise_error(archived.error());
    // The list is empty when nothing had to move, which is a normal result and not an error.
    return from_string_vec(*archived);
  });
}

// Separates two kinds of "did not happen": an engine failure raises, while a rid with no active
// hot memory returns False.
PyObject* py_archive(PyKorvaneDB* self, const Args& args) {
  std::string rid;
  return with_engine(self, args.get("rid", rid), [&](KorvaneDB* db) -> PyObject* {
    auto moved = db->archive(rid);
    if (!moved.ok()) return raise_error(moved.error());
    // Reads the bool inside the Result. Testing the Result alone would report success for a rid
    // that was not found.
    return PyBool_FromLong(*moved);
  });
}

// Mirrors archive in its result, but the False case concerns the cold tier: a rid that is already
// hot is no cold memory and so does not count as moved.
PyObject* py_hydrate(PyKorvaneDB* self, const Args& args) {
  std::string rid;
  return with_engine(self, args.get("rid", rid), [&](KorvaneDB* db) -> PyObject* {
    auto moved = db->hydrate(rid);
    if (!moved.ok()) return raise_error(moved.error());
    return PyBool_FromLong(*moved);
  });
}

PyObject* py_audit_leak_candidates(PyKorvaneDB* self, const Args& args) {
  std::uint64_t max_rids = 0;
  return with_engine(self, args.get("max_rids", max_rids), [&](KorvaneDB* db) -> PyObject* {
    auto report = db->audit_leak_candidates(max_rids);
    if (!report.ok()) return raise_error(report.error());
    // window_floor is optional and so uses the opt_ writer; the other two entries are present even
    // when there are no candidates, as 0 and an empty list.
    return DictBuilder()
        .opt_f64("window_floor", report->window_floor)
        .u64("candidate_count", report->candidate_count)
        .set("candidate_rids", from_string_vec(report->candidate_rids))
        .done();
  });
}

// Reasons form a list because one synthesis can fail several checks, so an issue stands for a
// synthesis and not for a single fault.
PyObject* issue_to_dict(const SynthesisEvidenceAuditIssue& issue) {
  return DictBuilder()
      .str("synthesis_rid", issue.synthesis_rid)
      .set("reasons", from_string_vec(issue.reasons))
      .done();
}

// An absent namespace is passed as an empty optional, which sets no namespace limit on the audit.
// max_issues limits the detail list and is separate from the six counts.
PyObject* py_audit_synthesis_evidence(PyKorvaneDB* self, const Args& args) {
  std::optional<std::string> ns;
  std::uint64_t max_issues = 0;
  const bool converted = args.get("namespace", ns) && args.get("max_issues", max_issues);
  return with_engine(self, converted, [&](KorvaneDB* db) -> PyObject* {
    auto report = db->audit_synthesis_evidence(ns, max_issues);
    if (!report.ok()) return raise_error(report.error());
    // Built before the dict so that a failed conversion can return at once, with no half-filled
    // dict to deal with.
    PyObject* issues = to_py_list(report->issues, issue_to_dict);
    if (!issues) return nullptr;
    return DictBuilder()
        .u64("verified_active_count", report->verified_active_count)
        .u64("candidate_count", report->candidate_count)
        .u64("orphan_dependency_count", report->orphan_dependency_count)
        .u64("sources_over_fanout_cap", report->sources_over_fanout_cap)
        .u64("dependency_cycle_count", report->dependency_cycle_count)
        .u64("duplicate_logical_key_group_count", report->duplicate_logical_key_group_count)
        .set("issues", issues)
        .done();
  });
}

}  // namespace

// Handlers are bound here by name, so issue_to_dict stays internal: it has a different parameter
// list and serves only as the element converter of the evidence audit.
std::vector<MethodEntry> tiering_methods() {
  return {
      method<kEvict, py_evict>(),
      method<kArchive, py_archive>(),
      method<kHydrate, py_hydrate>(),
      method<kAuditLeakCandidates, py_audit_leak_candidates>(),
      method<kAuditSynthesisEvidence, py_audit_synthesis_evidence>(),
  };
}

}  // namespace korvane::py
