// The "record" / "record_with_rid" handler: the peer's memory under the same
// rid, with its attributes, its source turn and, for a synthesis, its
// descriptor and dependency rows, in one transaction together with the
// re-examination of the syntheses that waited for it.
//
// The row is inserted with INSERT OR IGNORE: an existing row is kept (only a
// missing source turn is filled in), and the scoring cache then follows the
// kept row, not the payload. A replicated synthesis is 'verified'
// only when its evidence checks out against this store's rows right now;
// otherwise it waits as 'unverified' for the sources still to arrive.
//
// Replicated text is admitted like a local write: tool-call markup is cut
// and the provenance gate judges source and metadata under this store's
// mode. Text and metadata are sealed on a keyed store as local writes are.
// An idempotency key stamped with this store's own actor is dropped, so a
// peer cannot claim a key this store's own writers will use. A row that a
// key already held by another memory keeps out fails the op.

#include <limits>
#include <unordered_set>

#include "base/hlc.h"
#include "base/provenance.h"
#include "base/sanitize.h"
#include "base/types.h"
#include "base/unicode_text.h"
#include "base/unix_time.h"
#include "engine/engine.h"
#include "engine/index/fresh_scoring_row.h"
#include "engine/index/scoring_cache.h"
#include "engine/lifecycle/lifecycle_steps.h"
#include "engine/replication/replication.h"
#include "engine/sessions/source_turns.h"
#include "engine/write/record.h"

namespace korvane::replication {
namespace {

constexpr double kMicrosPerSec = 1e6;

constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO memories (rid, type, text, created_at, updated_at, importance, "
    "half_life, last_access, valence, metadata, namespace, certainty, domain, source, "
    "emotional_state, idempotency_key, origin_actor, synthesis_axis, synthesis_granularity, "
    "synthesis_logical_key, synthesis_evidence_version, synthesis_generation_hlc, "
    "synthesis_state, event_time_min, event_time_max, source_turn) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, "
    "?25, ?26)";

// The top-level source turn: null, or an integer 0 .. 2^63-1; anything else
// refuses the op rather than storing a column that differs from the origin's.
Result<std::optional<std::int64_t>> read_source_turn(const nlohmann::json& payload) {
  const nlohmann::json& v = payload_value(payload, "source_turn");
  if (v.is_null()) return std::optional<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::optional<std::int64_t>(static_cast<std::int64_t>(u));
    }
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return std::optional<std::int64_t>(v.get<std::int64_t>());
  }
  return Error::invalid_input("replicated payload carries a malformed canonical source_turn (" +
                              compact_json(v) +
                              "): must be JSON null or a nonnegative integer; rejecting the op "
                              "rather than certifying a divergent column");
}

bool shape_valid(const SynthesisAdmission& a) {
  if (is_blank(a.axis) || is_blank(a.logical_key) || is_blank(a.evidence_version)) return false;
  if (a.granularity != "atomic" && a.granularity != "rollup") return false;
  if (a.dependencies.empty()) return false;
  bool direct = false;
  std::unordered_set<std::string> seen;
  for (const SynthesisDependency& d : a.dependencies) {
    direct = direct || d.is_direct;
    if (!seen.insert(d.source_rid).second) return false;
  }
  return direct;
}

// Everything the payload says about the memory, read before any lock.
struct RecordRow {
  std::string rid;
  std::string type;
  std::string text;  // sanitised, opened
  double importance = 0.5;
  double valence = 0.0;
  double half_life = 604800.0;
  double created_at = 0.0;
  double updated_at = 0.0;
  nlohmann::json metadata = nlohmann::json::object();
  std::string metadata_text = "{}";
  std::optional<double> event_min;
  std::optional<double> event_max;
  std::optional<std::int64_t> source_turn;
  std::string ns;
  double certainty = 0.8;
  std::string domain;
  std::string source;
  std::optional<std::string> emotional_state;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> origin_actor;
  std::optional<SynthesisAdmission> admission;  // shape-valid only
  bool synthesis_present = false;
};

Result<RecordRow> read_row(KorvaneDB& db, const nlohmann::json& p) {
  RecordRow r;
  r.rid = read_text(p, "rid", "");
  r.type = read_text(p, "type", "episodic");
  r.text = read_text(p, "text", "");
  r.importance = read_number(p, "importance", 0.5);
  r.valence = read_number(p, "valence", 0.0);
  r.half_life = read_number(p, "half_life", 604800.0);
  if (auto c = read_opt_number(p, "created_at")) {
    r.created_at = *c;
  } else if (auto us = read_opt_number(p, "created_at_unix_micros")) {
    r.created_at = *us / kMicrosPerSec;
  }
  r.updated_at = read_number(p, "updated_at", r.created_at);
  const bool has_metadata = p.is_object() && p.contains("metadata");
  if (has_metadata) {
    r.metadata = p["metadata"];
    r.metadata_text = compact_json(r.metadata);
  }
  r.event_min = read_opt_number(r.metadata, "event_time_min");
  r.event_max = read_opt_number(r.metadata, "event_time_max");
  if (p.is_object() && p.contains("source_turn")) {
    KV_ASSIGN_OR_RETURN(r.source_turn, read_source_turn(p));
  } else if (has_metadata) {
    r.source_turn = extract_source_turn(r.metadata);
  }
  if (r.rid.empty()) return r;
  r.ns = read_text(p, "namespace", "default");
  r.certainty = read_number(p, "certainty", 0.8);
  r.domain = read_text(p, "domain", "general");
  r.source = read_text(p, "source", "user");
  r.emotional_state = read_opt_text(p, "emotional_state");
  r.idempotency_key = read_opt_text(p, "idempotency_key");
  r.origin_actor = read_opt_text(p, "origin_actor");
  if (r.origin_actor && *r.origin_actor == db.actor_id()) r.idempotency_key.reset();
  const nlohmann::json& syn = payload_value(p, "synthesis");
  if (!syn.is_null()) {
    r.synthesis_present = true;
    Result<SynthesisAdmission> a = SynthesisAdmission::from_json(syn);
    if (a.ok() && shape_valid(*a)) r.admission = std::move(a).value();
  }
  r.text = sanitize_tool_call_artifacts(std::move(r.text));
  Result<GateVerdict> verdict = db.gate_provenance(r.source, r.metadata);
  if (!verdict.ok()) return verdict.error();
  if (*verdict == GateVerdict::kFlagged) db.counters().provenance_flagged_since_boot.fetch_add(1);
  return r;
}

Status insert_dependencies(db::Connection& conn, const RecordRow& r) {
  KV_ASSIGN_OR_RETURN(db::Statement s,
                      conn.prepare_cached("INSERT INTO synthesis_dependencies (synthesis_rid, "
                                          "source_rid, source_revision_num, namespace, is_direct) "
                                          "VALUES (?1, ?2, ?3, ?4, ?5)"));
  for (const SynthesisDependency& d : r.admission->dependencies) {
    s.reset();
    KV_TRY(s.bind_text(1, r.rid));
    KV_TRY(s.bind_text(2, d.source_rid));
    KV_TRY(s.bind_int64(3, d.source_revision_num));
    KV_TRY(s.bind_text(4, r.ns));
    KV_TRY(s.bind_int64(5, d.is_direct ? 1 : 0));
    KV_TRY(s.run());
  }
  return ok_status();
}

// An insert that changed nothing is a re-delivery only when the row is
// there: OR IGNORE also skips a row that another memory's idempotency key
// (same origin actor and namespace) keeps out. Logged as applied, such a
// memory would never come back, since its redelivery is a skip; failing
// leaves it unlogged and reported.
// REQUIRES: the caller holds the write connection `conn`.
Status refused_unless_present(db::Connection& conn, const RecordRow& r) {
  {
    KV_ASSIGN_OR_RETURN(db::Statement s,
                        conn.prepare_cached("SELECT 1 FROM memories WHERE rid = ?1"));
    KV_TRY(s.bind_text(1, r.rid));
    KV_ASSIGN_OR_RETURN(bool present, s.step());
    if (present) return ok_status();
  }
  if (r.idempotency_key && r.origin_actor) {
    KV_ASSIGN_OR_RETURN(db::Statement s,
                        conn.prepare_cached("SELECT rid FROM memories WHERE origin_actor = ?1 AND "
                                            "namespace = ?2 AND idempotency_key = ?3"));
    KV_TRY(s.bind_text(1, *r.origin_actor));
    KV_TRY(s.bind_text(2, r.ns));
    KV_TRY(s.bind_text(3, *r.idempotency_key));
    KV_ASSIGN_OR_RETURN(bool held, s.step());
    if (held) {
      return Error::idempotency_conflict(
          r.ns, s.column_text(0),
          "replicated record " + r.rid + " carries idempotency key '" + *r.idempotency_key +
              "' of origin '" + *r.origin_actor + "', which that memory already holds");
    }
  }
  return Error::invalid_input("replicated record " + r.rid +
                              " was not stored: the memories table refused its row");
}

}  // namespace

Status materialize_record(KorvaneDB& db, const OplogEntry& entry,
                          std::optional<UnembeddedRecord>* created) {
  KV_ASSIGN_OR_RETURN(RecordRow r, read_row(db, entry.payload));
  if (r.rid.empty()) return ok_status();
  // The generations of a logical key are kept by their clocks compared as
  // bytes, so a generation dated by a value that is not a stamp (seventeen
  // 0xff bytes, say) could stay the kept one whatever came after it.
  if (r.admission && !Hlc::decode(entry.hlc)) {
    return Error::invalid_hlc("op " + entry.op_id + " (" + entry.op_type +
                              ") dates a synthesis generation by a clock of " +
                              std::to_string(entry.hlc.size()) + " bytes, not a 16-byte stamp");
  }
  KV_ASSIGN_OR_RETURN(StoredTexts stored, stored_texts(db, r.text, r.metadata_text));

  SynthesisStateChanges changes;
  bool inserted = false;
  {
    ConnGuard guard = db.conn();
    db::Connection& c = *guard;
    std::optional<std::string> state;
    if (r.synthesis_present) state = "unverified";
    if (r.admission) {
      std::vector<EvidenceDependency> deps;
      for (const SynthesisDependency& d : r.admission->dependencies) {
        deps.push_back(EvidenceDependency{d.source_rid, d.source_revision_num});
      }
      KV_ASSIGN_OR_RETURN(bool ok, evidence_checks_out(c, r.ns, std::move(deps),
                                                       r.admission->evidence_version));
      if (ok) state = "verified";
    }
    KV_ASSIGN_OR_RETURN(lifecycle::Tx tx, lifecycle::Tx::begin(c));
    KV_ASSIGN_OR_RETURN(MarkerSnapshot snap, marker_snapshot(c));
    {
      KV_ASSIGN_OR_RETURN(db::Statement s, c.prepare_cached(kInsert));
      const SynthesisAdmission* a = r.admission ? &*r.admission : nullptr;
      KV_TRY(s.bind_text(1, r.rid));
      KV_TRY(s.bind_text(2, r.type));
      KV_TRY(s.bind_text(3, stored.text));
      KV_TRY(s.bind_double(4, r.created_at));
      KV_TRY(s.bind_double(5, r.updated_at));
      KV_TRY(s.bind_double(6, r.importance));
      KV_TRY(s.bind_double(7, r.half_life));
      KV_TRY(s.bind_double(8, r.created_at));
      KV_TRY(s.bind_double(9, r.valence));
      KV_TRY(s.bind_text(10, stored.metadata));
      KV_TRY(s.bind_text(11, r.ns));
      KV_TRY(s.bind_double(12, r.certainty));
      KV_TRY(s.bind_text(13, r.domain));
      KV_TRY(s.bind_text(14, r.source));
      KV_TRY(s.bind_text(15, r.emotional_state));
      KV_TRY(s.bind_text(16, r.idempotency_key));
      KV_TRY(s.bind_text(17, r.origin_actor));
      if (a) {
        KV_TRY(s.bind_text(18, a->axis));
        KV_TRY(s.bind_text(19, a->granularity));
        KV_TRY(s.bind_text(20, a->logical_key));
        KV_TRY(s.bind_text(21, a->evidence_version));
        KV_TRY(s.bind_blob(22, entry.hlc));
      } else {
        for (int i = 18; i <= 22; ++i) KV_TRY(s.bind_null(i));
      }
      KV_TRY(s.bind_text(23, state));
      KV_TRY(s.bind_double(24, r.event_min));
      KV_TRY(s.bind_double(25, r.event_max));
      KV_TRY(s.bind_int64(26, r.source_turn));
      KV_TRY(s.run());
      inserted = c.changes() > 0;
    }
    if (!inserted) {
      KV_TRY(refused_unless_present(c, r));
      KV_TRY(fill_missing_source_turn(c, r.rid, r.source_turn));
    }
    KV_TRY(marker_restore(c, snap));
    if (inserted) {
      if (r.admission) KV_TRY(insert_dependencies(c, r));
      note_applied(c, r.rid, "record", entry.origin_actor);
      if (state == "verified") {
        KV_ASSIGN_OR_RETURN(RefoldOutcome fold, db.refold_synthesis_generations_in_tx(
                                                    c, r.ns, r.admission->logical_key));
        for (const std::string& sup : fold.superseded) {
          KV_ASSIGN_OR_RETURN(std::vector<std::string> inv,
                              db.invalidate_synthesis_dependents_in_tx(c, sup));
          for (std::string& x : inv) changes.invalidated.push_back(std::move(x));
        }
        for (const std::string& sup : fold.superseded) changes.superseded.push_back(sup);
        if (fold.kept && *fold.kept == r.rid) changes.verified.push_back(r.rid);
      }
    }
    KV_ASSIGN_OR_RETURN(SynthesisStateChanges walked,
                        reverify_synthesis_dependents_in_tx(db, c, r.rid));
    changes.merge(std::move(walked));
    KV_TRY(tx.commit());
  }

  if (inserted) {
    KV_TRY(cache_with_stored_synthesis(db, r.rid, fresh_scoring_row(r)));
  } else {
    KV_TRY(cache_from_stored_row(db, r.rid));
  }
  cache_synthesis_changes(db, changes);
  if (inserted && created != nullptr) *created = UnembeddedRecord{r.rid, r.text};
  return ok_status();
}

}  // namespace korvane::replication
