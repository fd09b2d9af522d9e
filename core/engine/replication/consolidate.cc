// The "consolidate" handler: a peer merged a group of memories into one
// semantic memory. Written here: the consolidated row (when the payload
// carries its text and it is not a synthesis, which travels as a record op
// of its own), one membership row per source, and, unless the merge is
// additive, each still-active source retired into it with its importance
// scaled down once. One that names its consolidated memory among its sources
// is refused.
//
// The statements commit one by one; every one is an INSERT OR IGNORE or a
// move guarded by the current status, so a re-delivery completes a partial
// apply without scaling anything twice. The consolidated row is handed back
// to the batch apply like a replicated record, which gives it a vector
// (engine embedder, else the host's), so vector passes never meet a
// consolidated row that fails them.

#include <algorithm>

#include "base/dates.h"
#include "base/unix_time.h"
#include "engine/engine.h"
#include "engine/index/scoring_cache.h"
#include "engine/replication/replication.h"
#include "engine/sessions/source_turns.h"
#include "engine/store/savepoint.h"

namespace korvane::replication {
namespace {

// Importance a source keeps once retired into a consolidation.
constexpr double kRetiredImportanceFactor = 0.3;
constexpr double kDefaultCertainty = 0.8;

constexpr std::string_view kInsertRow =
    "INSERT OR IGNORE INTO memories (rid, type, text, created_at, updated_at, importance, "
    "half_life, last_access, valence, metadata, namespace, event_time_min, event_time_max, "
    "source_turn) VALUES (?1, 'semantic', ?2, ?3, ?3, ?4, ?5, ?3, ?6, ?7, ?8, ?9, ?10, ?11)";

struct ConsolidatedRow {
  std::string rid;
  std::string text;
  double importance = 0.5;
  double valence = 0.0;
  double half_life = 604800.0;
  std::string metadata_text;
  std::string ns;
  std::optional<double> event_min;
  std::optional<double> event_max;
  std::optional<std::int64_t> source_turn;
};

ConsolidatedRow read_row(const nlohmann::json& p, std::string rid) {
  ConsolidatedRow r;
  r.rid = std::move(rid);
  r.text = read_text(p, "text", "");
  r.importance = read_number(p, "importance", r.importance);
  r.valence = read_number(p, "valence", r.valence);
  r.half_life = read_number(p, "half_life", r.half_life);
  r.metadata_text = read_json_text(p, "metadata", "{}");
  r.ns = read_text(p, "namespace", "default");
  const nlohmann::json& metadata = payload_value(p, "metadata");
  if (p.is_object() && p.contains("metadata")) {
    std::tie(r.event_min, r.event_max) = event_time_bounds(metadata);
    r.source_turn = extract_source_turn(metadata);
  }
  return r;
}

// Writes the row; true when it was inserted (false: it existed).
// REQUIRES: the caller holds the write connection `c`.
Result<bool> write_row(KorvaneDB& db, db::Connection& c, const ConsolidatedRow& r,
                       const std::string& origin_actor) {
  KV_ASSIGN_OR_RETURN(StoredTexts stored, stored_texts(db, r.text, r.metadata_text));
  KV_ASSIGN_OR_RETURN(MarkerSnapshot snap, marker_snapshot(c));
  bool inserted = false;
  {
    KV_ASSIGN_OR_RETURN(db::Statement s, c.prepare_cached(kInsertRow));
    KV_TRY(s.bind_text(1, r.rid));
    KV_TRY(s.bind_text(2, stored.text));
    KV_TRY(s.bind_double(3, now_secs()));
    KV_TRY(s.bind_double(4, r.importance));
    KV_TRY(s.bind_double(5, r.half_life));
    KV_TRY(s.bind_double(6, r.valence));
    KV_TRY(s.bind_text(7, stored.metadata));
    KV_TRY(s.bind_text(8, r.ns));
    KV_TRY(s.bind_double(9, r.event_min));
    KV_TRY(s.bind_double(10, r.event_max));
    KV_TRY(s.bind_int64(11, r.source_turn));
    KV_TRY(s.run());
    inserted = c.changes() > 0;
  }
  if (!inserted) KV_TRY(fill_missing_source_turn(c, r.rid, r.source_turn));
  KV_TRY(marker_restore(c, snap));
  note_applied(c, r.rid, "consolidate", origin_actor);
  return inserted;
}

// Writes membership rows and retires the still-active sources; the sources
// that moved are appended to `retired`.
Status write_members(db::Connection& c, const OplogEntry& entry, const std::string& rid,
                     const std::vector<std::string>& sources, bool additive,
                     std::vector<std::string>& retired) {
  for (const std::string& source : sources) {
    {
      KV_ASSIGN_OR_RETURN(db::Statement s,
                          c.prepare_cached("INSERT OR IGNORE INTO consolidation_members "
                                           "(consolidation_rid, source_rid, hlc, actor_id) "
                                           "VALUES (?1, ?2, ?3, ?4)"));
      KV_TRY(s.bind_text(1, rid));
      KV_TRY(s.bind_text(2, source));
      KV_TRY(s.bind_blob(3, entry.hlc));
      KV_TRY(s.bind_text(4, entry.origin_actor));
      KV_TRY(s.run());
    }
    if (additive) continue;
    KV_ASSIGN_OR_RETURN(
        db::Statement s,
        c.prepare_cached("UPDATE memories SET consolidation_status = 'consolidated', "
                         "consolidated_into = ?1, importance = importance * 0.3 WHERE rid = ?2 "
                         "AND consolidation_status = 'active'"));
    KV_TRY(s.bind_text(1, rid));
    KV_TRY(s.bind_text(2, source));
    KV_TRY(s.run());
    if (c.changes() > 0) retired.push_back(source);
  }
  return ok_status();
}

// Caches the consolidated memory this delivery inserted, from the payload
// and the stored synthesis columns.
Status cache_row(KorvaneDB& db, const ConsolidatedRow& r, double timestamp) {
  ScoringRow row;
  row.created_at = timestamp;
  row.last_access = timestamp;
  row.importance = r.importance;
  row.half_life = r.half_life;
  row.valence = r.valence;
  row.consolidation_status = "active";
  row.type = "semantic";
  row.namespace_ = r.ns;
  row.certainty = kDefaultCertainty;
  row.domain = "general";
  row.source = "user";
  return cache_with_stored_synthesis(db, r.rid, std::move(row));
}

}  // namespace

Status materialize_consolidate(KorvaneDB& db, const OplogEntry& entry,
                               std::optional<UnembeddedRecord>* created) {
  const nlohmann::json& p = entry.payload;
  const std::string rid = read_text(p, "consolidated_rid", "");
  const std::vector<std::string> sources = read_string_elements(p, "source_rids");
  const nlohmann::json& additive_value = payload_value(p, "additive");
  const bool additive = additive_value.is_boolean() && additive_value.get<bool>();
  const bool carries_row =
      !rid.empty() && !read_text(p, "text", "").empty() && payload_value(p, "synthesis").is_null();
  const ConsolidatedRow row = read_row(p, rid);
  // A memory retired into itself is gone from recall with nothing in its
  // place. No consolidation makes one: its summary is a memory it creates.
  if (!rid.empty() && std::find(sources.begin(), sources.end(), rid) != sources.end()) {
    return Error::invalid_input("consolidation into " + rid + " names that memory among its own "
                                "sources");
  }

  bool inserted = false;
  std::vector<std::string> retired;
  if (!rid.empty() && !sources.empty()) {
    ConnGuard guard = db.conn();
    db::Connection& c = *guard;
    // The retired sources leave the ranking cache at once.
    KV_TRY(refuse_inside_host_transaction(c.raw()));
    if (carries_row) {
      KV_ASSIGN_OR_RETURN(inserted, write_row(db, c, row, entry.origin_actor));
    }
    KV_TRY(write_members(c, entry, rid, sources, additive, retired));
  }
  if (carries_row) {
    KV_TRY(inserted ? cache_row(db, row, entry.timestamp) : cache_from_stored_row(db, rid));
  }
  // Only the sources this delivery moved are scaled in the cache: scaling
  // every named source would shrink a cached importance again at each
  // re-delivery while the stored one was scaled once.
  for (const std::string& source : retired) {
    db.scoring_cache().mark_consolidated(source, kRetiredImportanceFactor);
  }
  if (inserted && created != nullptr) *created = UnembeddedRecord{rid, row.text};
  return ok_status();
}

}  // namespace korvane::replication
