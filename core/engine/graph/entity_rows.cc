/*
 * Runs the cached statements that link memories to entities and keep each entity's type, sightings
 * and mention count. Linking and counting are separate calls: the link reports whether its row is
 * new, and callers choose the upsert that fits how they count. Both upserts classify the type from
 * the name alone. No transaction is opened here, so grouping the writes is up to the caller.
 */
#include "engine/graph/entity_rows.h"

#include "base/text_case.h"
#include "engine/sessions/source_turns.h"
#include "knowledge/extraction.h"

namespace korvane {
namespace {

// A repeated link is ignored and changes no row, which is what link_memory_entity reads to tell
// new from existing.
constexpr std::string_view kLinkSql =
    "INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name, entity_name_norm) "
    "VALUES (?1, ?2, ?3)";

constexpr std::string_view kUpsertMentionsSql =
    "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
    "VALUES (?1, ?2, ?3, ?3, ?4) ON CONFLICT(name) DO UPDATE SET last_seen = ?3, "
    "mention_count = mention_count + ?4, entity_type = CASE WHEN entity_type = 'unknown' "
    "AND ?2 != 'unknown' THEN ?2 ELSE entity_type END";

// ?4 matters only on conflict: a count of 3 becomes 4 when it is set and stays 3 otherwise. A new
// row starts at 1 either way.
constexpr std::string_view kUpsertSeenSql =
    "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
    "VALUES (?1, ?2, ?3, ?3, 1) ON CONFLICT(name) DO UPDATE SET last_seen = ?3, "
    "mention_count = CASE WHEN ?4 THEN mention_count + 1 ELSE mention_count END, "
    "entity_type = CASE WHEN entity_type = 'unknown' AND ?2 != 'unknown' THEN ?2 ELSE "
    "entity_type END";

}  // namespace

Result<bool> link_memory_entity(db::Connection& conn, std::string_view rid,
                                std::string_view name) {
  {
    KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare_cached(kLinkSql));
    KV_TRY(st.bind_text(1, rid));
    KV_TRY(st.bind_text(2, name));
    KV_TRY(st.bind_text(3, lowercase_per_char(name)));
    KV_TRY(st.run());
  }
  // Read before the repair, whose own statements could replace the change count of the insert.
  const bool inserted = conn.changes() == 1;
  KV_TRY(repair_entity_norm(conn, rid, name));
  return inserted;
}

Status upsert_entity_mentions(db::Connection& conn, std::string_view name, double ts,
                              std::int64_t mentions) {
  KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare_cached(kUpsertMentionsSql));
  KV_TRY(st.bind_text(1, name));
  KV_TRY(st.bind_text(2, graph::classify_entity_type(name)));
  KV_TRY(st.bind_double(3, ts));
  KV_TRY(st.bind_int64(4, mentions));
  return st.run();
}

Status upsert_entity_seen(db::Connection& conn, std::string_view name, double ts,
                          bool was_new_row) {
  KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare_cached(kUpsertSeenSql));
  KV_TRY(st.bind_text(1, name));
  KV_TRY(st.bind_text(2, graph::classify_entity_type(name)));
  KV_TRY(st.bind_double(3, ts));
  KV_TRY(st.bind_int64(4, was_new_row ? 1 : 0));
  return st.run();
}

}  // namespace korvane
