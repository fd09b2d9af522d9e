// The explicit synthesis write; see synthesis_writer.h. Steps: check the
// arguments, load the named sources (active, one namespace), build the
// admission (dependencies, evidence digest, write key) and the evidence span
// under the write connection, probe for a replay, write through the
// idempotent write path (which re-checks every dependency in its
// transaction), then copy the sources' edges, write the membership rows and
// log "consolidate". Statements after the write commit one by one; a failure
// there leaves what was done before it.

#include "engine/views/synthesis_writer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_set>

#include "base/digest.h"
#include "base/encryption.h"
#include "base/hex.h"
#include "base/strict_columns.h"
#include "base/unicode_text.h"
#include "base/unix_time.h"
#include "base/validate.h"
#include "base/vector_bytes.h"
#include "engine/engine.h"
#include "engine/graph/graph_ops.h"
#include "engine/write/record.h"

namespace korvane::consolidate {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxAxisBytes = 64;
constexpr double kImportanceLift = 1.1;
constexpr double kHalfLifeLift = 1.5;
constexpr double kSynthesisCertainty = 0.8;
constexpr std::size_t kPreviewBytes = 200;
constexpr std::string_view kInferenceSource = "inference";
constexpr std::string_view kOpConsolidate = "consolidate";

// Compares bytes, so an uppercase or non-ASCII letter fails. The length limit is in bytes too,
// which equals characters for the allowed set.
bool valid_axis(std::string_view axis) {
  if (axis.empty() || axis.size() > kMaxAxisBytes) return false;
  return std::all_of(axis.begin(), axis.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Runs before the first read of a memory, so a bad argument is refused with nothing loaded or
// written. Later steps rely on it: members.front() and the mean valence need at least one source.
Status check_arguments(KorvaneDB& db, const std::vector<std::string>& rids, std::string_view text,
                       const std::optional<std::vector<float>>& embedding, std::string_view axis,
                       std::string_view granularity, const json& metadata) {
  if (rids.empty()) return Error::invalid_input("record_synthesis: source_rids is empty");
  if (is_blank(text)) return Error::invalid_input("record_synthesis: text is empty");
  if (!valid_axis(axis)) {
    return Error::invalid_input(
        "record_synthesis: axis must be 1-64 lowercase ASCII letters, digits, '_' or '-'");
  }
  if (granularity != "atomic" && granularity != "rollup") {
    return Error::invalid_input("record_synthesis: granularity must be 'atomic' or 'rollup'");
  }
  if (!metadata.is_object() && !metadata.is_null()) {
    return Error::invalid_input("record_synthesis: metadata must be an object or null");
  }
  // The dimension is checked only for a vector the caller supplies; without one the text is
  // embedded later.
  if (embedding) KV_TRY(validate_embedding("record_synthesis", *embedding, db.embedding_dim()));
  return ok_status();
}

// The fields of a source that the synthesis derives its own values from. The source's text is not
// loaded, since the caller supplies the synthesis text.
struct Member {
  std::string rid;
  std::string ns;
  double created_at = 0.0;
  double importance = 0.0;
  double valence = 0.0;
  double half_life = 0.0;
};

// The named memories, each active and in the first one's namespace.
Result<std::vector<Member>> load_members(KorvaneDB& db, const std::vector<std::string>& rids) {
  std::vector<Member> out;
  for (const std::string& rid : rids) {
    Member m;
    std::string status;
    {
      // The guard lives inside the loop body, so the connection is given back between sources. A
      // source may therefore change after it was read here, which is why the write checks the
      // dependencies again.
      ConnGuard guard = db.conn();
      KV_ASSIGN_OR_RETURN(db::Statement st,
                          guard->prepare_cached("SELECT created_at, importance, valence, "
                                                "half_life, namespace, consolidation_status "
                                                "FROM memories WHERE rid = ?1"));
      KV_TRY(st.bind_text(1, rid));
      KV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) return Error::not_found("consolidate_cluster: memory " + rid + " not found");
      KV_ASSIGN_OR_RETURN(m.created_at, db::strict_f64(st, 0));
      KV_ASSIGN_OR_RETURN(m.importance, db::strict_f64(st, 1));
      KV_ASSIGN_OR_RETURN(m.valence, db::strict_f64(st, 2));
      KV_ASSIGN_OR_RETURN(m.half_life, db::strict_f64(st, 3));
      KV_ASSIGN_OR_RETURN(m.ns, db::strict_text(st, 4));
      KV_ASSIGN_OR_RETURN(status, db::strict_text(st, 5));
    }
    // A source that is already consolidated is refused here, before the admission is built, so the
    // caller gets the rid and its status in the message.
    if (status != "active") {
      return Error::invalid_input("consolidate_cluster: memory " + rid + " is '" + status +
                                  "', not active — consolidating it again would orphan the "
                                  "first consolidation's members");
    }
    // Comparing with the first member is enough to prove that they share one namespace. Since the
    // rids arrive sorted, the namespace named first in the message is that of the lowest rid.
    if (!out.empty() && m.ns != out.front().ns) {
      return Error::invalid_input("consolidate_cluster: members span namespaces ('" +
                                  out.front().ns + "' vs '" + m.ns + "' at " + rid +
                                  ") — a cluster must be consolidated within one namespace");
    }
    m.rid = rid;
    out.push_back(std::move(m));
  }
  return out;
}

// A memory without revision rows has revision 0, so the number can be compared and hashed without
// a special case.
Result<std::int64_t> current_revision(db::Connection& conn, std::string_view rid) {
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      conn.prepare_cached("SELECT COALESCE(MAX(revision_num), 0) FROM "
                                          "record_revisions WHERE rid = ?1"));
  KV_TRY(st.bind_text(1, rid));
  KV_TRY(st.step_row());
  return db::strict_int64(st, 0);
}

// The evidence a synthesized source `d` hands down, each still valid.
Result<std::vector<SynthesisDependency>> inherited_of(db::Connection& conn, std::string_view d,
                                                      std::string_view ns) {
  // Filled completely before the lookups below, so the dependency cursor is closed by then. A
  // plain source has no such rows and hands down an empty list.
  std::vector<std::pair<std::string, std::int64_t>> rows;
  {
    KV_ASSIGN_OR_RETURN(db::Statement st,
                        conn.prepare_cached("SELECT source_rid, source_revision_num, namespace "
                                            "FROM synthesis_dependencies WHERE synthesis_rid = "
                                            "?1 ORDER BY source_rid"));
    KV_TRY(st.bind_text(1, d));
    for (;;) {
      KV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      KV_ASSIGN_OR_RETURN(std::string s, db::strict_text(st, 0));
      KV_ASSIGN_OR_RETURN(std::int64_t rev, db::strict_int64(st, 1));
      KV_ASSIGN_OR_RETURN(std::string row_ns, db::strict_text(st, 2));
      // Tests the namespace stored with the dependency row; the source's present namespace is
      // tested again below.
      if (row_ns != ns) {
        return Error::invalid_input("record_synthesis: inherited source " + s +
                                    " crosses namespace boundary");
      }
      rows.emplace_back(std::move(s), rev);
    }
  }
  std::vector<SynthesisDependency> out;
  for (auto& [s, rev] : rows) {
    KV_ASSIGN_OR_RETURN(db::Statement st,
                        conn.prepare_cached("SELECT consolidation_status, namespace FROM "
                                            "memories WHERE rid = ?1"));
    KV_TRY(st.bind_text(1, s));
    KV_TRY(st.step_row());
    const std::optional<std::string> status = st.column_opt_text(0);
    const std::string s_ns = st.column_text(1);
    KV_ASSIGN_OR_RETURN(const std::int64_t now_rev, current_revision(conn, s));
    // The recorded revision has to equal the current one. If the synthesis was built on revision 2
    // of a source that is now at 3, its text rests on evidence that has changed, and it cannot be
    // used as a source. A NULL status also counts as not active.
    if (status != "active" || s_ns != ns || now_rev != rev) {
      return Error::invalid_input("record_synthesis: inherited source " + s +
                                  " is no longer valid");
    }
    // The false marks the dependency as inherited and not named by the caller. The revision kept
    // is the recorded one, just shown to be current.
    out.push_back(SynthesisDependency{std::move(s), rev, false});
  }
  return out;
}

// The dependency list in ascending rid order, a named rid always direct.
Result<std::vector<SynthesisDependency>> build_dependencies(db::Connection& conn,
                                                            const std::vector<Member>& members,
                                                            std::string_view ns) {
  // Keyed by rid, which removes duplicates and gives the ascending order. evidence_version hashes
  // the list in that order, so an unordered container here would give the same evidence different
  // digests.
  std::map<std::string, SynthesisDependency> deps;
  for (const Member& d : members) {
    KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare_cached(
                                              "SELECT synthesis_state FROM memories WHERE rid = ?1"));
    KV_TRY(st.bind_text(1, d.rid));
    KV_TRY(st.step_row());
    const std::optional<std::string> state = st.column_opt_text(0);
    // No state means a plain memory, which needs no further check; a synthesis must be verified
    // before others may build on it.
    if (state && *state != "verified") {
      return Error::invalid_input("record_synthesis: direct source " + d.rid +
                                  " has synthesis_state Some(\"" + *state + "\")");
    }
    KV_ASSIGN_OR_RETURN(const std::int64_t rev, current_revision(conn, d.rid));
    // A plain assignment, so it overwrites an entry that an earlier member handed down. If B
    // inherits C and both are named, C comes in first as inherited and becomes direct when its own
    // turn comes.
    deps[d.rid] = SynthesisDependency{d.rid, rev, true};
    KV_ASSIGN_OR_RETURN(std::vector<SynthesisDependency> inherited, inherited_of(conn, d.rid, ns));
    // Without dependency rows there is nothing to check the synthesis against, so it cannot vouch
    // for its content.
    if (state && inherited.empty()) {
      return Error::invalid_input("record_synthesis: synthesized source " + d.rid +
                                  " has no authoritative dependencies");
    }
    // try_emplace leaves an existing entry alone, so an inherited rid does not demote one already
    // marked direct. With A and B named and B resting on A and C, the result is A direct, B
    // direct, C inherited.
    for (SynthesisDependency& s : inherited) deps.try_emplace(s.source_rid, std::move(s));
  }
  std::vector<SynthesisDependency> out;
  out.reserve(deps.size());
  for (auto& [rid, dep] : deps) out.push_back(std::move(dep));
  return out;
}

struct EvidenceSpan {
  std::vector<std::string> plain;  // rids of the plain dependencies
  // The opposite infinities make the first time read replace both ends. If they were left in
  // place, finite_or_null would turn them into null in the metadata.
  double first = std::numeric_limits<double>::infinity();
  double last = -std::numeric_limits<double>::infinity();
};

// The span covers direct and inherited dependencies, but a synthesized one is left out of `plain`.
// For a source B built on A and C, the evidence rids are A and C, while B's own time still counts
// towards the span.
Result<EvidenceSpan> evidence_span(db::Connection& conn,
                                   const std::vector<SynthesisDependency>& deps) {
  EvidenceSpan span;
  for (const SynthesisDependency& d : deps) {
    KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare_cached("SELECT created_at, synthesis_state "
                                                              "FROM memories WHERE rid = ?1"));
    KV_TRY(st.bind_text(1, d.source_rid));
    KV_TRY(st.step_row());
    KV_ASSIGN_OR_RETURN(const double at, db::strict_f64(st, 0));
    if (st.column_is_null(1)) span.plain.push_back(d.source_rid);
    span.first = std::min(span.first, at);
    span.last = std::max(span.last, at);
  }
  return span;
}

// JSON has no form for infinity or NaN, so these become an explicit null.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(); }

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  // Steps back while the first byte cut off is a UTF-8 continuation byte. If a two-byte character
  // lies at bytes 199 and 200 and `max` is 200, byte 200 is a continuation, so the prefix ends at
  // 199 and drops the character whole. Reading text[end] is in range because the text is longer
  // than `max`.
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Looks for a memory this actor has already written in the namespace under the same write key. It
// has to run before the write, since afterwards the row would be found in either case.
Result<std::optional<std::string>> replay_probe(KorvaneDB& db, std::string_view ns,
                                                std::string_view write_key) {
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      guard->prepare_cached("SELECT rid FROM memories WHERE origin_actor = ?1 AND "
                                            "namespace = ?2 AND idempotency_key = ?3 LIMIT 1"));
  KV_TRY(st.bind_text(1, db.actor_id()));
  KV_TRY(st.bind_text(2, ns));
  KV_TRY(st.bind_text(3, write_key));
  KV_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st.column_text(0));
}

// Re-points the sources' edges at the synthesis; the distinct endpoints seen.
Result<std::size_t> copy_edges(KorvaneDB& db, const std::vector<Member>& members,
                               const std::string& synthesis_rid) {
  // A set, so an endpoint shared by several edges counts once. The sources' own rids are among the
  // endpoints: a single edge from a source M to X gives 2.
  std::unordered_set<std::string> endpoints;
  for (const Member& m : members) {
    KV_ASSIGN_OR_RETURN(std::vector<Edge> edges, get_edges(db, m.rid));
    for (const Edge& e : edges) {
      endpoints.insert(e.src);
      endpoints.insert(e.dst);
      // The source's end of the edge is replaced by the synthesis, while direction, type and
      // weight stay the same. The loop adds edges and removes none, so the sources keep theirs.
      if (e.src == m.rid) {
        KV_TRY(relate(db, synthesis_rid, e.dst, e.rel_type, e.weight));
      } else if (e.dst == m.rid) {
        KV_TRY(relate(db, e.src, synthesis_rid, e.rel_type, e.weight));
      }
    }
  }
  return endpoints.size();
}

Status write_memberships(KorvaneDB& db, const std::vector<Member>& members,
                         const std::string& synthesis_rid) {
  ConnGuard guard = db.conn();
  // One clock tick for the whole group, so the membership rows of a synthesis share the same
  // stamp.
  const HlcBytes hlc = db.hlc().tick_hlc().encode();
  for (const Member& m : members) {
    // OR IGNORE leaves an existing membership row as it is instead of failing the loop.
    KV_ASSIGN_OR_RETURN(db::Statement st,
                        guard->prepare_cached("INSERT OR IGNORE INTO consolidation_members "
                                              "(consolidation_rid, source_rid, hlc, actor_id) "
                                              "VALUES (?1, ?2, ?3, ?4)"));
    KV_TRY(st.bind_text(1, synthesis_rid));
    KV_TRY(st.bind_text(2, m.rid));
    KV_TRY(st.bind_blob(3, hlc.data(), hlc.size()));
    KV_TRY(st.bind_text(4, db.actor_id()));
    KV_TRY(st.run());
  }
  return ok_status();
}

// The synthesis's metadata: the caller's object (when it is one) with the
// engine's keys set over it.
json synthesis_metadata(const json& caller, const std::vector<Member>& members,
                        const EvidenceSpan& span, const SynthesisAdmission& admission) {
  json meta = caller.is_object() ? caller : json::object();
  json member_rids = json::array();
  for (const Member& m : members) member_rids.push_back(m.rid);
  // Holds the rids the caller named, whereas evidence_ids holds the plain memories underneath,
  // inherited ones included. The two differ as soon as a source is itself a synthesis.
  meta["consolidated_from"] = member_rids;
  meta["evidence_ids"] = span.plain;
  meta["cluster_size"] = members.size();
  meta["first_mention_at"] = finite_or_null(span.first);
  meta["evidence_span_end_at"] = finite_or_null(span.last);
  meta["synthesis_kind"] = "multi_axis_item";
  meta["synthesis_axis"] = admission.axis;
  meta["granularity"] = admission.granularity;
  meta["synthesis_version"] = 1;
  // Takes the time of the newest evidence and not that of the run, the same value as
  // evidence_span_end_at.
  meta["synthesis_available_at"] = finite_or_null(span.last);
  meta["synthesis_logical_key"] = admission.logical_key;
  meta["synthesis_evidence_version"] = admission.evidence_version;
  return meta;
}

// The write itself: a semantic memory whose scalars derive from the members.
RecordRequest synthesis_request(const std::vector<Member>& members, std::string_view text,
                                json metadata, const EvidenceSpan& span, std::string write_key) {
  // The maxima start at 0.0, so they do not go below it. Members with importance 0.5 and 0.8 and
  // valence -0.2 and 0.6 give an importance of 1.1 * 0.8 = 0.88 and a valence of 0.2.
  double max_importance = 0.0, max_half_life = 0.0, valence_sum = 0.0;
  for (const Member& m : members) {
    if (m.importance > max_importance) max_importance = m.importance;
    if (m.half_life > max_half_life) max_half_life = m.half_life;
    valence_sum += m.valence;
  }
  RecordRequest req;
  req.text = std::string(text);
  req.memory_type = "semantic";
  // The lift can pass the top of the scale, 0.95 becoming 1.045, so the result is capped at 1.0.
  // The half-life below gets its lift without a cap.
  req.importance = std::min(1.0, kImportanceLift * max_importance);
  req.valence = valence_sum / static_cast<double>(members.size());
  req.half_life = kHalfLifeLift * max_half_life;
  req.certainty = kSynthesisCertainty;
  req.metadata = std::move(metadata);
  req.namespace_ = members.front().ns;
  req.domain = "general";
  req.source = std::string(kInferenceSource);
  req.idempotency_key = std::move(write_key);
  // Dates the synthesis by its newest evidence, so it takes its place in time-ordered reads beside
  // its sources and not at the moment of the write.
  if (std::isfinite(span.last)) req.created_at = span.last;
  return req;
}

// The replicated "consolidate" row, with the digest of the synthesis vector
// (the caller's, else the text embedded now, else none).
Status log_consolidate(KorvaneDB& db, const std::string& rid, const RecordRequest& req,
                       const std::optional<std::vector<float>>& embedding,
                       const SynthesisAdmission& admission) {
  std::vector<float> vector;
  // A failed embedding is no error here, because the synthesis is already stored. The vector then
  // stays empty and the digest is that of zero bytes.
  if (embedding) {
    vector = *embedding;
  } else if (Result<std::vector<float>> v = db.embed(req.text); v.ok()) {
    vector = std::move(v).value();
  }
  const Bytes vector_bytes = serialize_f32(vector);
  const Digest32 hash = blake3_256(ByteView(vector_bytes.data(), vector_bytes.size()));
  // Built from the request that was written, so the log row carries the same text, scalars and
  // metadata as the memory. idempotency_key is dereferenced without a test because
  // synthesis_request sets it.
  const json payload = {{"consolidated_rid", rid},
                        {"source_rids", req.metadata["consolidated_from"]},
                        {"cluster_size", req.metadata["cluster_size"]},
                        {"text", req.text},
                        {"importance", req.importance},
                        {"valence", req.valence},
                        {"half_life", req.half_life},
                        {"metadata", req.metadata},
                        {"idempotency_key", *req.idempotency_key},
                        {"synthesis", json::parse(admission.to_json().dump())},
                        {"additive", true},
                        {"record_source", req.source},
                        {"summary_preview", utf8_prefix(req.text, kPreviewBytes)}};
  KV_TRY(db.log_op(kOpConsolidate, rid, payload, hash));
  return ok_status();
}

}  // namespace

// Same rids at the same revisions in the same order give the same 64 hex digits; one revised
// source changes them. The list must come sorted, as build_dependencies returns it. The direct
// flag is not hashed.
std::string evidence_version(const std::vector<SynthesisDependency>& deps) {
  Blake3Hasher h;
  h.update(kEvidenceDigestTag).update_byte(0);
  for (const SynthesisDependency& d : deps) {
    // The zero byte ends the rid and the revision has a fixed width of eight bytes, so
    // neighbouring fields cannot run together and two different lists cannot feed the hash the
    // same bytes by shifting a boundary.
    h.update(d.source_rid).update_byte(0);
    h.update_u64_le(static_cast<std::uint64_t>(d.source_revision_num));
  }
  const Digest32 digest = h.finalize();
  return hex_lower(ByteView(digest.data(), digest.size()));
}

Result<json> record_synthesis(KorvaneDB& db, const std::vector<std::string>& source_rids,
                              std::string_view text,
                              const std::optional<std::vector<float>>& embedding,
                              std::string_view axis, std::string_view granularity,
                              const json& metadata, std::string_view idempotency_key) {
  KV_TRY(check_arguments(db, source_rids, text, embedding, axis, granularity, metadata));
  // The caller's order and repeats do not matter: b, a, b becomes a, b, with a cluster size of 2.
  // Without this a repeated source would weigh twice in the mean valence.
  std::vector<std::string> rids = source_rids;
  std::sort(rids.begin(), rids.end());
  rids.erase(std::unique(rids.begin(), rids.end()), rids.end());
  KV_ASSIGN_OR_RETURN(std::vector<Member> members, load_members(db, rids));
  // A reference into `members`, which therefore must not be moved from or resized below.
  const std::string& ns = members.front().ns;

  // The evidence version starts out empty and the dependencies are filled in first, because the
  // version is computed from them.
  SynthesisAdmission admission{std::string(axis), std::string(granularity),
                               std::string(idempotency_key), "", {}};
  {
    // The scope ends the guard before evidence_span and replay_probe take the connection for
    // themselves.
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(admission.dependencies, build_dependencies(*guard, members, ns));
  }
  admission.evidence_version = evidence_version(admission.dependencies);
  // The caller's key joined to the evidence digest. A repeat over unchanged evidence gives the
  // same key and is a replay, while the same logical key over a revised source gives a new key and
  // so a new synthesis.
  std::string write_key =
      std::string(idempotency_key) + ":evidence-v1:" + admission.evidence_version;
  EvidenceSpan span;
  {
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(span, evidence_span(*guard, admission.dependencies));
  }
  // The answer does not skip the write, which handles the repeated key itself. It decides what is
  // reported and whether the steps after the write run.
  KV_ASSIGN_OR_RETURN(std::optional<std::string> replay, replay_probe(db, ns, write_key));

  RecordRequest req = synthesis_request(
      members, text, synthesis_metadata(metadata, members, span, admission), span, write_key);
  // A vector from the caller goes through the write that takes one, otherwise the text variant is
  // used. The lambda captures by reference, so the embedding it sets stays in `req`.
  Result<std::string> written = [&]() {
    if (!embedding) return db.record_text_with_idempotency_routed(req, false, admission);
    req.embedding = *embedding;
    return db.record_with_idempotency_routed(req, false, admission);
  }();
  if (!written.ok()) return std::move(written).error();
  const std::string rid = std::move(written).value();

  json report = {{"consolidated_rid", rid},
                 {"source_rids", req.metadata["consolidated_from"]},
                 {"evidence_ids", span.plain},
                 {"cluster_size", members.size()},
                 {"summary", text},
                 {"importance", req.importance},
                 {"embedded_from_text", !embedding.has_value()},
                 {"first_mention_at", finite_or_null(span.first)},
                 {"evidence_span_end_at", finite_or_null(span.last)},
                 {"idempotent_replay", replay.has_value()}};
  // A replay stops here, so it adds no edges and no second "consolidate" entry to the log. Its
  // report carries the logical key and evidence version in place of entities_linked.
  if (replay) {
    report["synthesis_logical_key"] = idempotency_key;
    report["synthesis_evidence_version"] = admission.evidence_version;
    return report;
  }
  // These steps need the rid returned by the write, so they cannot be moved before it. The log
  // entry comes last and is written only when the edges and memberships have succeeded.
  KV_ASSIGN_OR_RETURN(const std::size_t linked, copy_edges(db, members, rid));
  KV_TRY(write_memberships(db, members, rid));
  KV_TRY(log_consolidate(db, rid, req, embedding, admission));
  report["entities_linked"] = linked;
  return report;
}

}  // namespace korvane::consolidate
