// Committing one synthesis (see consolidate.h).
//
// The synthesis is written through the ordinary write path, never queued.
// Its membership rows, the retirement of its members and its "consolidate"
// op-log row run inside the write's own transaction (an `InTxStep`), so a
// failure anywhere leaves nothing behind, and a member that another commit
// retired meanwhile fails the whole write instead of being consolidated a
// second time. Copying the members' graph edges onto the synthesis comes
// after the commit: it goes through `relate`, which takes the write
// connection itself; a failure there is logged and leaves the committed
// synthesis as it is.
//
// Lock order inside the transaction: write connection, then the clock (a
// leaf). The scoring cache is updated after the commit.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "base/digest.h"
#include "base/encryption.h"
#include "base/log.h"
#include "base/strict_columns.h"
#include "base/unix_time.h"
#include "base/vector_bytes.h"
#include "engine/consolidation/consolidate.h"
#include "engine/graph/graph_ops.h"
#include "engine/index/scoring_cache.h"
#include "engine/oplog/oplog.h"
#include "engine/write/idempotency.h"
#include "engine/write/record.h"
#include "engine/write/write_path.h"

namespace korvane::consolidate {
namespace {

constexpr std::string_view kTarget = "korvanedb::consolidate";
constexpr std::string_view kOpConsolidate = "consolidate";
constexpr double kImportanceBoost = 1.1;
constexpr double kHalfLifeBoost = 1.5;
constexpr double kSynthesisCertainty = 0.8;
constexpr std::string_view kSynthesisType = "semantic";
constexpr std::string_view kSynthesisDomain = "general";
constexpr std::string_view kSourceInference = "inference";
constexpr std::string_view kSourceUser = "user";
constexpr std::string_view kSynthesisKind = "multi_axis_item";
constexpr int kSynthesisVersion = 1;

constexpr double kInf = std::numeric_limits<double>::infinity();

nlohmann::json number_or_null(double v) {
  return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
}

// A finite JSON number under `key` of an object, else `fallback`.
double finite_number_or(const nlohmann::json& metadata, std::string_view key, double fallback) {
  if (!metadata.is_object()) return fallback;
  auto it = metadata.find(key);
  if (it == metadata.end() || !it->is_number()) return fallback;
  const double v = it->get<double>();
  return std::isfinite(v) ? v : fallback;
}

// Everything the commit derives before it writes.
struct Derived {
  std::vector<std::string> rids;
  double importance = 0.0;
  double valence = 0.0;
  double half_life = 0.0;
  std::string ns;
  std::string_view source;
  std::optional<SynthesisAdmission> admission;
  std::optional<std::string> write_key;
  std::vector<std::string> evidence_ids;
  double first_mention_at = kInf;
  double span_end_at = -kInf;
  double latest_at = -kInf;
  nlohmann::json metadata;
};

void derive_attributes(const std::vector<MemoryWithEmbedding>& members, Derived& d) {
  double max_importance = 0.0;
  double max_half_life = 0.0;
  double valence_sum = 0.0;
  for (const MemoryWithEmbedding& m : members) {
    d.rids.push_back(m.rid);
    // NaN never wins a max: the comparisons are false.
    if (m.importance > max_importance) max_importance = m.importance;
    if (m.half_life > max_half_life) max_half_life = m.half_life;
    valence_sum += m.valence;
  }
  const double n = static_cast<double>(members.size());
  d.importance = std::min(1.0, kImportanceBoost * max_importance);
  d.valence = valence_sum / n;
  // The write path accepts any finite attribute, so members near the largest
  // double can overflow the sum or the boost. An infinite attribute would be
  // refused by the synthesis's own write, and the pass would pick the same
  // cluster and fail again on every run; ordinary values keep the plain sum.
  if (!std::isfinite(d.valence)) {
    d.valence = 0.0;
    for (const MemoryWithEmbedding& m : members) d.valence += m.valence / n;
    // The mean of finite values is finite; the rounding of the shares'
    // sum can still carry it just past the largest double.
    if (std::isinf(d.valence)) {
      d.valence = std::copysign(std::numeric_limits<double>::max(), d.valence);
    }
  }
  d.half_life = kHalfLifeBoost * max_half_life;
  if (std::isinf(d.half_life)) d.half_life = std::numeric_limits<double>::max();
  d.ns = members.front().namespace_;
}

void derive_plain_evidence(const std::vector<MemoryWithEmbedding>& members, Derived& d) {
  std::set<std::string> unique(d.rids.begin(), d.rids.end());
  d.evidence_ids.assign(unique.begin(), unique.end());
  for (const MemoryWithEmbedding& m : members) {
    d.first_mention_at =
        std::min(d.first_mention_at, finite_number_or(m.metadata, "first_mention_at", m.created_at));
    d.span_end_at =
        std::max(d.span_end_at, finite_number_or(m.metadata, "evidence_span_end_at", m.created_at));
    d.latest_at = std::max(d.latest_at, m.created_at);
  }
}

Status derive_admitted_evidence(KorvaneDB& db, const std::vector<MemoryWithEmbedding>& members,
                                const ExplicitSynthesisOptions& options, Derived& d) {
  {
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(d.admission, build_synthesis_admission(*guard, members, d.ns, options));
  }
  d.write_key = options.idempotency_key + ":evidence-v1:" + d.admission->evidence_version;
  KV_ASSIGN_OR_RETURN(EvidenceSpan span, evidence_span(db, d.admission->dependencies));
  d.evidence_ids = std::move(span.evidence_ids);
  d.first_mention_at = span.first_mention_at;
  d.span_end_at = span.last_evidence_at;
  d.latest_at = span.last_evidence_at;
  return ok_status();
}

void build_metadata(const std::optional<ExplicitSynthesisOptions>& options, double now, Derived& d) {
  d.metadata = options && options->metadata.is_object() ? options->metadata
                                                        : nlohmann::json::object();
  nlohmann::json& m = d.metadata;
  m["consolidated_from"] = d.rids;
  m["evidence_ids"] = d.evidence_ids;
  m["cluster_size"] = d.rids.size();
  m["first_mention_at"] = number_or_null(d.first_mention_at);
  m["evidence_span_end_at"] = number_or_null(d.span_end_at);
  if (!options) {
    m["consolidation_time"] = now;
    return;
  }
  m["synthesis_kind"] = kSynthesisKind;
  m["synthesis_axis"] = options->axis;
  m["granularity"] = options->granularity;
  m["synthesis_version"] = kSynthesisVersion;
  m["synthesis_available_at"] = number_or_null(d.latest_at);
  m["synthesis_logical_key"] = options->idempotency_key;
  m["synthesis_evidence_version"] = d.admission->evidence_version;
}

nlohmann::json op_payload(const Derived& d, const std::string& rid, std::string_view text,
                          bool additive) {
  nlohmann::json p = nlohmann::json::object();
  p["consolidated_rid"] = rid;
  p["source_rids"] = d.rids;
  p["cluster_size"] = d.rids.size();
  p["text"] = text;
  p["importance"] = d.importance;
  p["valence"] = d.valence;
  p["half_life"] = d.half_life;
  p["metadata"] = d.metadata;
  p["idempotency_key"] = d.write_key ? nlohmann::json(*d.write_key) : nlohmann::json(nullptr);
  p["synthesis"] = d.admission ? nlohmann::json(d.admission->to_json()) : nlohmann::json(nullptr);
  p["additive"] = additive;
  p["record_source"] = d.source;
  p["summary_preview"] = utf8_prefix(text, kSummaryPreviewBytes);
  return p;
}

Status insert_membership(db::Connection& conn, const std::string& synthesis, const std::string& source,
                         const HlcBytes& stamp, const std::string& actor) {
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      conn.prepare_cached("INSERT OR IGNORE INTO consolidation_members "
                                          "(consolidation_rid, source_rid, hlc, actor_id) VALUES "
                                          "(?1, ?2, ?3, ?4)"));
  KV_TRY(st.bind_text(1, synthesis));
  KV_TRY(st.bind_text(2, source));
  KV_TRY(st.bind_blob(3, stamp.data(), stamp.size()));
  KV_TRY(st.bind_text(4, actor));
  return st.run();
}

// Retires an active member; a member that is no longer active refuses the
// whole commit, so no memory is ever consolidated twice.
Status retire_member(db::Connection& conn, const std::string& synthesis, const std::string& rid,
                     double now) {
  {
    KV_ASSIGN_OR_RETURN(
        db::Statement st,
        conn.prepare_cached("UPDATE memories SET consolidation_status = 'consolidated', "
                            "consolidated_into = ?1, updated_at = ?2, importance = importance * "
                            "0.3 WHERE rid = ?3 AND consolidation_status = 'active'"));
    KV_TRY(st.bind_text(1, synthesis));
    KV_TRY(st.bind_double(2, now));
    KV_TRY(st.bind_text(3, rid));
    KV_TRY(st.run());
  }
  if (conn.changes() == 1) return ok_status();
  KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare_cached(
                                            "SELECT consolidation_status FROM memories WHERE rid = ?1"));
  KV_TRY(st.bind_text(1, rid));
  KV_ASSIGN_OR_RETURN(bool found, st.step());
  if (!found) return Error::not_found("consolidate_cluster: memory " + rid + " not found");
  return Error::invalid_input("consolidate_cluster: memory " + rid + " is '" + st.column_text(0) +
                              "', not active — consolidating it again would orphan the first "
                              "consolidation's members");
}

// Whether `m`'s stored text is still the one it was read with: a correction
// since would leave the synthesis quoting the text it replaced.
Result<bool> text_unchanged(const KorvaneDB& db, db::Connection& conn,
                            const MemoryWithEmbedding& m) {
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      conn.prepare_cached("SELECT text FROM memories WHERE rid = ?1"));
  KV_TRY(st.bind_text(1, m.rid));
  KV_ASSIGN_OR_RETURN(bool found, st.step());
  if (!found) return false;
  KV_ASSIGN_OR_RETURN(std::string stored, db::strict_text(st, 0));
  KV_ASSIGN_OR_RETURN(stored, WritePath::opened_text(db, stored));
  return stored == m.text;
}

// Copies every live edge of each member onto the synthesis; the number of
// distinct endpoints seen. All members' edges are read before the first copy:
// reading them member by member would find the copies already made through
// an earlier member (an edge between two members) and copy those again, as
// a loop from the synthesis to itself. A failure ends the copy with the
// edges copied so far.
std::size_t copy_edges(KorvaneDB& db, const std::vector<std::string>& rids, const std::string& synthesis) {
  auto stopped = [&synthesis](const Error& e) {
    KV_LOG(kWarn, kTarget, "edge copy onto a synthesis stopped", {"rid", synthesis},
           {"error", e.message()});
  };
  std::vector<std::pair<const std::string*, std::vector<Edge>>> found;
  for (const std::string& rid : rids) {
    Result<std::vector<Edge>> edges = get_edges(db, rid);
    if (!edges.ok()) {
      stopped(edges.error());
      return 0;
    }
    found.emplace_back(&rid, std::move(edges).value());
  }
  std::set<std::string> endpoints;
  for (const auto& [rid, edges] : found) {
    for (const Edge& e : edges) {
      endpoints.insert(e.src);
      endpoints.insert(e.dst);
      Result<std::string> copied = e.src == *rid   ? relate(db, synthesis, e.dst, e.rel_type, e.weight)
                                   : e.dst == *rid ? relate(db, e.src, synthesis, e.rel_type, e.weight)
                                                   : Result<std::string>(std::string());
      if (!copied.ok()) {
        stopped(copied.error());
        return endpoints.size();
      }
    }
  }
  return endpoints.size();
}

nlohmann::json report(const Derived& d, const std::string& rid, std::string_view text,
                      bool embedded_from_text) {
  return {{"consolidated_rid", rid},
          {"source_rids", d.rids},
          {"evidence_ids", d.evidence_ids},
          {"cluster_size", d.rids.size()},
          {"summary", text},
          {"importance", d.importance},
          {"embedded_from_text", embedded_from_text},
          {"first_mention_at", number_or_null(d.first_mention_at)},
          {"evidence_span_end_at", number_or_null(d.span_end_at)}};
}

// The synthesis an earlier call wrote under `request`'s key (which carries
// the evidence version) when it holds the same text, metadata and vector;
// nothing otherwise, and the write decides. The importance and half-life
// derived from the sources move with recall's reinforcement, so the write
// would take an honest retry over unchanged evidence for another payload.
// The vector is the caller's, or the text's embedding: a retry with another
// vector is another payload, which the write refuses, not a replay that
// would drop it. An empty `vector` (the text could not be embedded) or a
// stored vector that cannot be read leaves the text and metadata to decide.
Result<std::optional<std::string>> same_synthesis(KorvaneDB& db, const RecordRequest& request,
                                                  const std::vector<float>& vector) {
  const PreparedWrite w = WritePath::prepare(request, GateVerdict::kClean, {});
  KV_ASSIGN_OR_RETURN(std::string metadata, WritePath::metadata_text(w.metadata));
  std::optional<std::string> rid;
  std::string stored_text;
  std::string stored_metadata;
  {
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(rid, committed_claim_rid(*guard, db.actor_id(), w.namespace_,
                                                 *request.idempotency_key));
    if (!rid) return rid;
    KV_ASSIGN_OR_RETURN(db::Statement s,
                        guard->prepare_cached("SELECT text, metadata FROM memories WHERE rid = ?1"));
    KV_TRY(s.bind_text(1, *rid));
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row || s.column_type(0) != db::ColumnType::kText ||
        s.column_type(1) != db::ColumnType::kText) {
      return std::optional<std::string>();
    }
    stored_text = s.column_text(0);
    stored_metadata = s.column_text(1);
  }
  KV_ASSIGN_OR_RETURN(std::string opened_text, WritePath::opened_text(db, stored_text));
  KV_ASSIGN_OR_RETURN(std::string opened_metadata, WritePath::opened_text(db, stored_metadata));
  if (opened_text != w.text || opened_metadata != metadata) return std::optional<std::string>();
  if (vector.empty()) return rid;
  KV_ASSIGN_OR_RETURN(auto stored, db.fetch_embeddings_by_rids({*rid}));
  const auto it = stored.find(*rid);
  if (it == stored.end()) return rid;
  // Bit for bit, as the write's payload digest compares them.
  if (serialize_f32(it->second) != serialize_f32(vector)) return std::optional<std::string>();
  return rid;
}

// A keyed synthesis whose evidence already has one: the first write's
// synthesis stands and nothing else runs.
nlohmann::json replay_report(const Derived& d, const std::string& rid, std::string_view text,
                             bool embedded_from_text, const ExplicitSynthesisOptions& options) {
  nlohmann::json out = report(d, rid, text, embedded_from_text);
  out["synthesis_logical_key"] = options.idempotency_key;
  out["synthesis_evidence_version"] = d.admission->evidence_version;
  out["idempotent_replay"] = true;
  return out;
}

}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes (10xxxxxx) to a character start.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

Result<nlohmann::json> commit_consolidation(KorvaneDB& db, const std::vector<MemoryWithEmbedding>& members,
                                            std::string_view text,
                                            std::optional<std::vector<float>> embedding,
                                            bool additive,
                                            const std::optional<ExplicitSynthesisOptions>& options,
                                            ScannedMembers* scanned) {
  if (members.empty()) return Error::invalid_input("consolidate_cluster: no members to consolidate");
  const double now = now_secs();
  Derived d;
  derive_attributes(members, d);
  d.source = options ? kSourceInference : kSourceUser;
  if (options) {
    KV_TRY(derive_admitted_evidence(db, members, *options, d));
  } else {
    derive_plain_evidence(members, d);
  }
  build_metadata(options, now, d);

  // The op-log hash names the synthesis vector; without the caller's vector
  // it is that of the text's embedding, and of nothing when that fails (the
  // write then reports the embedder's error itself).
  const bool embedded_from_text = !embedding.has_value();
  std::vector<float> logged;
  if (embedding) {
    logged = *embedding;
  } else if (Result<std::vector<float>> v = db.embed(text); v.ok()) {
    logged = std::move(v).value();
  }
  const Digest32 hash = blake3_256(serialize_f32(logged));

  RecordRequest request;
  request.text = std::string(text);
  request.memory_type = kSynthesisType;
  request.importance = d.importance;
  request.valence = d.valence;
  request.half_life = d.half_life;
  request.certainty = kSynthesisCertainty;
  if (std::isfinite(d.latest_at)) request.created_at = d.latest_at;
  request.metadata = d.metadata;
  request.namespace_ = d.ns;
  request.domain = kSynthesisDomain;
  request.source = d.source;
  request.idempotency_key = d.write_key;
  bool fresh = false;
  request.in_tx = [&](KorvaneDB& engine, db::Connection& conn, const std::string& rid) -> Status {
    if (scanned != nullptr) {
      for (const MemoryWithEmbedding& m : members) {
        KV_ASSIGN_OR_RETURN(bool same, text_unchanged(engine, conn, m));
        if (same) continue;
        scanned->changed = true;
        return Error::invalid_input("consolidate: memory " + m.rid +
                                    " changed since the pass read it");
      }
    }
    KV_ASSIGN_OR_RETURN(const Hlc ticked, engine.tick_hlc_on(conn));
    const HlcBytes stamp = ticked.encode();
    std::set<std::string> retired;
    for (const std::string& member : d.rids) {
      KV_TRY(insert_membership(conn, rid, member, stamp, engine.actor_id()));
      if (additive || !retired.insert(member).second) continue;
      Status st = retire_member(conn, rid, member, now);
      if (!st.ok() && scanned != nullptr) {
        const ErrorKind kind = st.error().kind();
        scanned->changed = kind == ErrorKind::kNotFound || kind == ErrorKind::kInvalidInput;
      }
      KV_TRY(std::move(st));
    }
    const nlohmann::json payload = op_payload(d, rid, text, additive);
    OplogAppend row;
    row.op_type = kOpConsolidate;
    row.target_rid = rid;
    row.payload = &payload;
    row.embedding_hash = hash;
    KV_TRY(engine.log_op_in_tx(conn, row));
    fresh = true;
    return ok_status();
  };

  if (options) {
    KV_ASSIGN_OR_RETURN(std::optional<std::string> existing, same_synthesis(db, request, logged));
    if (existing) return replay_report(d, *existing, text, embedded_from_text, *options);
  }
  if (embedding) request.embedding = std::move(*embedding);
  Result<std::string> written =
      embedded_from_text
          ? db.record_text_with_idempotency_routed(request, /*allow_queue=*/false, d.admission)
          : db.record_with_idempotency_routed(request, /*allow_queue=*/false, d.admission);
  if (!written.ok()) return std::move(written).error();
  const std::string& rid = *written;

  nlohmann::json out = report(d, rid, text, embedded_from_text);
  if (!fresh && !options) {
    return Error::invalid_input("consolidate: the synthesis was written without its membership");
  }
  if (!fresh) return replay_report(d, rid, text, embedded_from_text, *options);
  if (!additive) {
    for (const std::string& member : std::set<std::string>(d.rids.begin(), d.rids.end())) {
      db.scoring_cache().mark_consolidated(member, kRetiredImportanceFactor);
    }
  }
  out["entities_linked"] = copy_edges(db, d.rids, rid);
  out["idempotent_replay"] = false;
  return out;
}

}  // namespace korvane::consolidate
