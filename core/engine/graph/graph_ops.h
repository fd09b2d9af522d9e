// The knowledge graph's engine operations: the claim ledger (claims.cc),
// entities and memory-entity links, extraction-time claim ingestion, learned
// relation templates, co-occurrence and attribute claims (graph_ops.cc), and
// the re-extraction passes (reextract.cc).
//
// Every operation takes the engine handle and returns its value or an engine
// error. None takes a lock that its caller may hold: each takes the write
// connection itself, so callers must not hold it. Lock order, where both are
// needed: the write connection before the graph index; most operations
// release the connection before they take the graph index's write lock and
// never hold both.
//
// Replication: "claim" and "relate" write op-log rows; memory-entity links,
// templates, co-occurrence claims and the lexicon are derived local state and
// are never logged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/log_targets.h"
#include "engine/engine.h"
#include "knowledge/cooccurrence.h"
#include "knowledge/graph_index.h"

namespace korvane {
namespace graph {
struct RelationTemplate;  // knowledge/templates.h
}  // namespace graph

inline constexpr std::string_view kExtractorManual = "manual";
inline constexpr std::string_view kExtractorHeuristic = "heuristic_v1";
inline constexpr std::string_view kExtractorLearned = "learned_v1";
inline constexpr std::string_view kExtractorStated = "agent_stated";
inline constexpr std::string_view kExtractorAttrValue = "attr_value_v1";

// The handle's graph index, under its reader-writer lock. The callbacks run
// only when an index is loaded.
class GraphOps {
 public:
  template <typename Fn>
  static void write(KorvaneDB& db, Fn&& fn) {
    std::unique_lock lock(db.graph_index_mu_);
    if (db.graph_index_) fn(*db.graph_index_);
  }
  template <typename Fn>
  static void read(KorvaneDB& db, Fn&& fn) {
    std::shared_lock lock(db.graph_index_mu_);
    if (db.graph_index_) fn(static_cast<const GraphIndex&>(*db.graph_index_));
  }
};

// ------------------------------------------------------------ claim ledger

// One claim write, the arguments of `ingest_claim` in their order.
struct ClaimInput {
  std::string src;
  std::string rel_type;
  std::string dst;
  std::string ns = "default";
  std::int32_t polarity = 1;
  std::string modality = "asserted";
  std::optional<double> valid_from;
  std::optional<double> valid_to;
  std::string extractor = std::string(kExtractorManual);
  std::optional<std::string> extractor_version;
  std::string confidence_band = "medium";
  std::optional<std::string> source_memory_rid;
  std::optional<std::int32_t> span_start;
  std::optional<std::int32_t> span_end;
  double weight = 1.0;
};

struct Edge {
  std::string edge_id;
  std::string src;
  std::string dst;
  std::string rel_type;
  double weight = 0.0;
  bool operator==(const Edge&) const = default;
};

// Writes one claim under its canonical proposition (ends alias-resolved),
// upserts the admitted ends as entities, recomputes the proposition's
// summaries, updates the graph index, links memories that mention either end
// and logs "claim". Returns the id generated for this call (an upsert onto an
// existing row keeps that row's earlier id). Arguments are not validated.
Result<std::string> ingest_claim(KorvaneDB& db, const ClaimInput& claim);
// The host's manual edge: a positive "manual" claim in "default", without
// alias resolution or proposition; logs "relate" with the edge's clock value.
Result<std::string> relate(KorvaneDB& db, std::string_view src, std::string_view dst,
                           std::string_view rel_type, double weight);
// The canonical name of `name` in `ns`, else in "default", else `name`.
std::string resolve_alias(KorvaneDB& db, std::string_view name, std::string_view ns);
// REQUIRES: the caller holds the write connection `conn`.
Result<std::string> ensure_proposition(db::Connection& conn, std::string_view src,
                                       std::string_view rel_type, std::string_view dst,
                                       std::string_view ns, double created_at);

// Live claims touching the entity (either end), newest first, each with its
// status suggestion; keys sorted.
Result<nlohmann::json> get_claims(KorvaneDB& db, std::string_view entity,
                                  const std::optional<std::string>& ns);
Result<std::vector<Edge>> get_edges(KorvaneDB& db, std::string_view entity);

// ------------------------------------------------------ stated claims

inline constexpr std::size_t kAttachClaimsCap = 32;

struct StatedClaim {
  std::optional<double> valid_from;
  std::optional<double> valid_to;
  std::string src;
  std::string rel_type;
  std::string dst;
  std::int32_t polarity = 1;
};

struct AcceptedClaim {
  std::string claim_id;
  std::string src;
  std::string rel_type;
  std::string dst;
  std::int32_t polarity = 1;
};

struct RejectedClaim {
  std::string src;
  std::string rel_type;
  std::string dst;
  std::string reason;
};

struct AttachClaimsReport {
  std::string memory_rid;
  std::vector<AcceptedClaim> accepted;
  std::vector<RejectedClaim> rejected;
  nlohmann::json to_json() const;
};

// Validates up to 32 claims stated about one active memory, stores each that
// is grounded in its text as a high-confidence "agent_stated" claim, links its
// ends to the memory and mines its phrasing as a relation template.
Result<AttachClaimsReport> attach_claims(KorvaneDB& db, std::string_view memory_rid,
                                         const std::vector<StatedClaim>& claims);

// ------------------------------------------------- entities and links

struct Entity {
  std::string name;
  std::string entity_type;
  double first_seen = 0.0;
  double last_seen = 0.0;
  std::int64_t mention_count = 0;
  bool operator==(const Entity&) const = default;
};

// Entities known to the graph index, newest `last_seen` first.
Result<std::vector<Entity>> search_entities(KorvaneDB& db, const std::optional<std::string>& pattern,
                                            const std::optional<std::string>& entity_type,
                                            std::uint64_t limit);
Status link_memory_entity(KorvaneDB& db, std::string_view memory_rid, std::string_view entity_name);
// Links every active memory to every entity its text names; the number of
// matches (already linked ones included).
Result<std::uint64_t> backfill_memory_entities(KorvaneDB& db);
// The same for the two ends of one claim, over memories not yet linked.
Status backfill_memory_entities_for(KorvaneDB& db, std::string_view src, std::string_view dst);
std::optional<double> memory_event_time_min(KorvaneDB& db, std::string_view rid);

// ------------------------------------------------- extraction

// Called by the pending-operation drain for every materialized record.
bool graph_extraction_available();
// Entity names of `text` (code stripped), judged with the store's lexicon
// under the write connection. Never fails.
std::vector<std::string> extract_entities_for(KorvaneDB& db, std::string_view text);
// The same on the write connection its caller already holds.
std::vector<std::string> extract_entities_on(db::Connection& conn, std::string_view text);
// Heuristic and learned relations of a memory written as claims; returns the
// number written and never fails.
std::uint64_t ingest_extracted_claims_counted(KorvaneDB& db, std::string_view rid,
                                              std::string_view text, std::string_view ns,
                                              const std::vector<std::string>& names);
// The drain's form, which has no use for the count.
void ingest_extracted_claims(KorvaneDB& db, std::string_view rid, std::string_view text,
                             std::string_view ns, const std::vector<std::string>& extracted);
// Whether `ingest_extracted_claims` of the same arguments could write a
// claim: false only when no candidate survives the checks that need no store
// read, so a false answer means the ingestion would write nothing. Reads the
// namespace's learned templates on the write connection `conn`.
// REQUIRES: the caller holds the write connection `conn`.
bool extraction_may_claim(db::Connection& conn, std::string_view text, std::string_view ns,
                          const std::vector<std::string>& names);
// The namespace's active learned templates, most supported first.
// REQUIRES: the caller holds the write connection `conn`.
std::vector<graph::RelationTemplate> active_relation_templates_on(db::Connection& conn,
                                                                  std::string_view ns);

// ------------------------------------------------- learned templates

struct LearnedRelationPattern {
  std::string ns;
  std::string rel_type;
  std::string phrase;
  std::int64_t pair_count = 0;
  bool active = false;
  double first_seen = 0.0;
  double last_seen = 0.0;
  nlohmann::json to_json() const;
};

inline constexpr std::size_t kTemplateCap = 256;

Status mine_relation_template(KorvaneDB& db, std::string_view text, std::string_view src,
                              std::string_view rel_type, std::string_view dst, std::string_view ns);
Result<std::vector<LearnedRelationPattern>> learned_relation_patterns(KorvaneDB& db,
                                                                      std::string_view ns);
Result<std::uint64_t> forget_learned_relation_patterns(KorvaneDB& db, std::string_view ns);

// ------------------------------------------------- upkeep passes

// Co-occurrence claims from shared memory links; rebuilds the graph index.
Result<AutoRelateReport> auto_relate(KorvaneDB& db, bool dry_run, std::uint64_t max_edges);
// "is" claims from copular sentences of the 500 newest active memories.
Result<std::uint64_t> ingest_attribute_claims(KorvaneDB& db);

using NamedCounts = std::map<std::string, std::int64_t>;

struct ReextractReport {
  std::optional<std::string> ns;
  bool dry_run = false;
  std::uint64_t memories_scanned = 0;
  std::uint64_t claims_removed = 0;
  std::uint64_t claims_written = 0;
  NamedCounts before_by_rel;
  NamedCounts after_by_rel;
  nlohmann::json to_json() const;
};

struct EntityAdmissionReport {
  bool dry_run = false;
  std::uint64_t entities_scanned = 0;
  std::uint64_t inadmissible = 0;
  std::uint64_t kept_by_claims = 0;
  std::uint64_t lexicon_memories = 0;
  std::uint64_t entities_removed = 0;
  std::uint64_t links_removed = 0;
  std::uint64_t claims_removed = 0;
  NamedCounts before_classes;
  NamedCounts after_classes;
  nlohmann::json to_json() const;
};

Result<ReextractReport> reextract_claims(KorvaneDB& db, const std::optional<std::string>& ns,
                                         bool dry_run);
Result<EntityAdmissionReport> reextract_entities(KorvaneDB& db, bool dry_run);
Result<NamedCounts> extracted_claims_by_rel(KorvaneDB& db, const std::optional<std::string>& ns);
Result<NamedCounts> entity_classes(KorvaneDB& db);
// REQUIRES: the caller holds the write connection `conn`.
Result<std::uint64_t> rebuild_token_case_stats(KorvaneDB& db, db::Connection& conn);

}  // namespace korvane
