// Tiering and audit methods of KorvaneDB: moving memories between the hot
// and cold tiers, and the two read-only audits of the store.
#include "engine/store/audit.h"
#include "engine/engine.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"
#include "py_types.h"

namespace korvane::py {
namespace {

const Signature kEvict("KorvaneDB", "evict", {{"max_active"}});
const Signature kArchive("KorvaneDB", "archive", {{"rid"}});
const Signature kHydrate("KorvaneDB", "hydrate", {{"rid"}});
const Signature kAuditLeakCandidates("KorvaneDB", "audit_leak_candidates", {{"max_rids", "100"}});
const Signature kAuditSynthesisEvidence("KorvaneDB", "audit_synthesis_evidence",
                                        {{"namespace", "None"}, {"max_issues", "100"}});

KV_PY_METHOD(PyKorvaneDB, py_evict, kEvict, Borrow::kShared)
static PyObject* py_evict_impl(PyKorvaneDB* self, const Args& args) {
  std::uint64_t max_active = 0;
  if (!args.get(0, max_active)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto archived = db->evict(max_active);
  if (!archived.ok()) return raise_error(archived.error());
  return from_string_vec(*archived);
}

KV_PY_METHOD(PyKorvaneDB, py_archive, kArchive, Borrow::kShared)
static PyObject* py_archive_impl(PyKorvaneDB* self, const Args& args) {
  std::string rid;
  if (!args.get(0, rid)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto moved = db->archive(rid);
  if (!moved.ok()) return raise_error(moved.error());
  return PyBool_FromLong(*moved);
}

KV_PY_METHOD(PyKorvaneDB, py_hydrate, kHydrate, Borrow::kShared)
static PyObject* py_hydrate_impl(PyKorvaneDB* self, const Args& args) {
  std::string rid;
  if (!args.get(0, rid)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto moved = db->hydrate(rid);
  if (!moved.ok()) return raise_error(moved.error());
  return PyBool_FromLong(*moved);
}

KV_PY_METHOD(PyKorvaneDB, py_audit_leak_candidates, kAuditLeakCandidates, Borrow::kShared)
static PyObject* py_audit_leak_candidates_impl(PyKorvaneDB* self, const Args& args) {
  std::uint64_t max_rids = 0;
  if (!args.get(0, max_rids)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto report = db->audit_leak_candidates(max_rids);
  if (!report.ok()) return raise_error(report.error());
  return DictBuilder()
      .opt_f64("window_floor", report->window_floor)
      .u64("candidate_count", report->candidate_count)
      .set("candidate_rids", from_string_vec(report->candidate_rids))
      .done();
}

PyObject* issue_to_dict(const SynthesisEvidenceAuditIssue& issue) {
  return DictBuilder()
      .str("synthesis_rid", issue.synthesis_rid)
      .set("reasons", from_string_vec(issue.reasons))
      .done();
}

KV_PY_METHOD(PyKorvaneDB, py_audit_synthesis_evidence, kAuditSynthesisEvidence, Borrow::kShared)
static PyObject* py_audit_synthesis_evidence_impl(PyKorvaneDB* self, const Args& args) {
  std::optional<std::string> ns;
  std::uint64_t max_issues = 0;
  if (!args.get(0, ns) || !args.get(1, max_issues)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto report = db->audit_synthesis_evidence(ns, max_issues);
  if (!report.ok()) return raise_error(report.error());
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
}

}  // namespace

std::vector<MethodEntry> tiering_methods() {
  return {
      {&kEvict, py_evict,
       "Move the lowest-valued active hot memories to the cold tier until at most `max_active` "
       "remain; returns the rids moved, in order. Value weighs importance with its decay, "
       "recency and use."},
      {&kArchive, py_archive,
       "Move an active hot memory to the cold tier (compressed vectors, out of the vector "
       "index); False when there is no such memory."},
      {&kHydrate, py_hydrate,
       "Move a cold memory back to the hot tier; its vectors become searchable again unless it "
       "was forgotten. False when there is no cold memory with this rid."},
      {&kAuditLeakCandidates, py_audit_leak_candidates,
       "Memories created since the oldest operation-log entry that no logged write names and "
       "replication did not bring: window_floor, candidate_count and up to `max_rids` rids, "
       "newest first. Reads only."},
      {&kAuditSynthesisEvidence, py_audit_synthesis_evidence,
       "Checks the evidence behind every verified active synthesis: six counts and up to "
       "`max_issues` issues with their reasons. Reads only."},
  };
}

}  // namespace korvane::py
