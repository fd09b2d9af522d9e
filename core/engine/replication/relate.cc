// The "relate" handler: a peer's graph relation becomes a claim here, merged
// by last writer wins on the clock, so that every store converges on the
// value of the latest relate whatever the order of arrival.
//
// Entity mention counts are the one value that grows with every delivery:
// a relate applied twice (effect committed, log row lost) counts its two
// mentions twice. The graph index follows the claim only when the claim
// row changed; conflict detection runs on every delivery and files only
// what is new. Memory-entity links for the two names are made once per
// batch by the apply, not here.

#include "base/id.h"
#include "base/log.h"
#include "base/log_targets.h"
#include "engine/conflicts/conflict_scan.h"
#include "engine/engine.h"
#include "engine/graph/graph_ops.h"
#include "engine/replication/replication.h"
#include "engine/store/savepoint.h"
#include "knowledge/graph_index.h"
#include "knowledge/relations.h"

namespace korvane::replication {
namespace {

constexpr std::string_view kTarget = kLogReplication;

// Stored claims written without a clock (local writers that do not
// replicate) lose to a strictly later creation time instead.
constexpr std::string_view kClaimUpsert =
    "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at, hlc) VALUES (?1, ?2, "
    "?3, ?4, ?5, ?6, ?7) ON CONFLICT(src, dst, rel_type, extractor, polarity, namespace) DO "
    "UPDATE SET weight = excluded.weight, created_at = excluded.created_at, claim_id = "
    "excluded.claim_id, hlc = excluded.hlc WHERE (claims.hlc IS NOT NULL AND excluded.hlc > "
    "claims.hlc) OR (claims.hlc IS NULL AND excluded.created_at > claims.created_at)";

// A new entity takes the type the relation implies, as a local relate
// gives it; a known one keeps its type.
constexpr std::string_view kEntityUpsert =
    "INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES (?1, ?2, ?3, ?3) ON "
    "CONFLICT(name) DO UPDATE SET last_seen = MAX(last_seen, ?3), mention_count = mention_count "
    "+ 1";

Status upsert_entity(db::Connection& conn, const std::string& name, const std::string& type,
                     double seen) {
  KV_ASSIGN_OR_RETURN(db::Statement s, conn.prepare_cached(kEntityUpsert));
  KV_TRY(s.bind_text(1, name));
  KV_TRY(s.bind_text(2, type));
  KV_TRY(s.bind_double(3, seen));
  return s.run();
}

}  // namespace

Status materialize_relate(KorvaneDB& db, const OplogEntry& entry) {
  const nlohmann::json& p = entry.payload;
  const std::string src = read_text(p, "src", "");
  const std::string dst = read_text(p, "dst", "");
  if (src.empty() || dst.empty()) return ok_status();
  // Without an id of its own the claim takes a fresh one: an empty id would
  // collide on the primary key with the next id-less relate of another
  // relation, and that op could then never apply.
  std::string edge_id = read_text(p, "edge_id", "");
  if (edge_id.empty()) edge_id = new_id();
  const std::string rel_type = read_text(p, "rel_type", "");
  const double weight = read_number(p, "weight", 1.0);
  const double created_at = read_number(p, "created_at", 0.0);
  const Bytes hlc = read_clock_hex(p, "edge_hlc_hex", entry.hlc);
  const auto types = graph::classify_with_relationship(src, dst, rel_type);

  bool changed = false;
  {
    ConnGuard guard = db.conn();
    db::Connection& c = *guard;
    KV_TRY(refuse_inside_host_transaction(c.raw()));  // the graph index follows
    KV_ASSIGN_OR_RETURN(db::Statement s, c.prepare_cached(kClaimUpsert));
    KV_TRY(s.bind_text(1, edge_id));
    KV_TRY(s.bind_text(2, src));
    KV_TRY(s.bind_text(3, dst));
    KV_TRY(s.bind_text(4, rel_type));
    KV_TRY(s.bind_double(5, weight));
    KV_TRY(s.bind_double(6, created_at));
    KV_TRY(s.bind_blob(7, hlc));
    KV_TRY(s.run());
    changed = c.changes() > 0;
    KV_TRY(upsert_entity(c, src, types.first, created_at));
    KV_TRY(upsert_entity(c, dst, types.second, created_at));
  }
  if (changed) {
    GraphOps::write(db, [&](GraphIndex& g) {
      g.add_entity(src, types.first);
      g.add_entity(dst, types.second);
      g.add_edge(src, dst, GraphIndex::link_weight(weight));
    });
  }
  Result<std::vector<Conflict>> filed =
      detect_edge_conflicts(db, src, dst, rel_type, entry.target_rid);
  if (!filed.ok()) {
    KV_LOG(kWarn, kTarget, "edge conflict check of a replicated relate failed",
           {"error", filed.error().message()});
  }
  return ok_status();
}

}  // namespace korvane::replication
