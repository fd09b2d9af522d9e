/*
 * Builds in-memory SQLite stores at older schema versions by taking the current schema back one
 * step at a time, and reads a store's schema and rows back out as strings. build_store_at_version
 * copies a template kept for the life of the process; each template is a copy of the one a version
 * above with reverse_delta applied, starting from schema_sql(). read_inventory and dump_rows turn
 * a store into keyed collections that can be compared with those of another store. A new schema
 * version needs its own reverse_delta case.
 */
#include "engine/store/migration_fixtures_test.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <cctype>
#include <memory>

#include "engine/store/schema.h"

namespace korvane::fixtures {
namespace {

// Case 17 puts this view back after it rebuilds claims. It lists the columns by name, so claims
// columns of later versions do not enter it.
constexpr std::string_view kEdgesView = R"sql(
CREATE VIEW edges AS
    SELECT claim_id AS edge_id, src, dst, rel_type, weight, created_at, tombstoned,
           polarity, modality, valid_from, valid_to, extractor, extractor_version,
           confidence_band, source_memory_rid, span_start, span_end, namespace
    FROM claims;
)sql";

// What step `from` -> `from + 1` changed, undone: the store goes from version
// from + 1 back to `from`. For 38, 39 and 43, which have no migration, the
// additions the schema text made at the next version are undone.
std::string reverse_delta(int from) {
  // template_at_version applies these cases from the newest down, so each finds the schema as the
  // case above left it and may name what a higher case put back: 37 recreates idx_oplog_pending,
  // which 23 drops.
  switch (from) {
    case 52:
      return "DROP TABLE record_link_removals;";
    case 51:
      return "DROP TABLE token_case_stats;";
    case 50:
      return "DROP TABLE learned_relation_pattern_support; DROP TABLE learned_relation_patterns;";
    case 49:
      // SQLite refuses to drop a column that an index, trigger or view still uses, so those go
      // first; the same order holds in the cases below.
      return "DROP TRIGGER memories_source_turn_marker_insert;"
             "DROP TRIGGER memories_source_turn_marker_update;"
             "DROP INDEX idx_memories_source_turn;"
             "ALTER TABLE memories DROP COLUMN source_turn;";
    case 48:
      return "DROP INDEX idx_memory_entities_norm;"
             "ALTER TABLE memory_entities DROP COLUMN entity_name_norm;";
    case 47:
      return "DROP INDEX idx_memories_event_time;"
             "ALTER TABLE memories DROP COLUMN event_time_max;"
             "ALTER TABLE memories DROP COLUMN event_time_min;";
    case 46:
      return "ALTER TABLE claims DROP COLUMN hlc;";
    case 45:
      // ALTER TABLE rereads the whole schema, and a trigger left naming a dropped table would make
      // it fail, so the triggers go before the table and the columns.
      return "DROP TRIGGER trg_rollup_addition_not_returned;"
             "DROP TRIGGER trg_rollup_returned_not_addition;"
             "DROP TABLE rollup_impression_additions;"
             "ALTER TABLE rollup_impression_children DROP COLUMN score;"
             "ALTER TABLE rollup_impressions DROP COLUMN query_shape;"
             "ALTER TABLE rollup_impressions DROP COLUMN requested_count;";
    case 44:
      return "ALTER TABLE rollup_impressions DROP COLUMN outcome_finalized_at;"
             "ALTER TABLE rollup_impressions DROP COLUMN outcome_payload_hash;";
    case 43:
      return "DROP TABLE rollup_impression_outcomes; DROP TABLE rollup_impression_children;"
             "DROP TABLE rollup_impressions;";
    case 42:
      return "ALTER TABLE memories DROP COLUMN synthesis_generation_hlc;";
    case 41:
      return "DROP TABLE synthesis_dependencies;"
             "ALTER TABLE memories DROP COLUMN synthesis_state;"
             "ALTER TABLE memories DROP COLUMN synthesis_evidence_version;"
             "ALTER TABLE memories DROP COLUMN synthesis_logical_key;"
             "ALTER TABLE memories DROP COLUMN synthesis_granularity;"
             "ALTER TABLE memories DROP COLUMN synthesis_axis;";
    case 40:
      // This step changes no table, only a meta row.
      return "DELETE FROM meta WHERE key = 'ranking_feature_epoch';";
    case 39:
      return "DROP TABLE memory_chunks;";
    case 38:
      return "DROP TABLE pack_mounts; DROP TABLE trusted_publishers;";
    case 37:
      return "DROP INDEX idx_oplog_pending_ordered;"
             "CREATE INDEX idx_oplog_pending ON oplog(applied) WHERE applied = 0;";
    case 36:
      return "DROP INDEX idx_memories_idempotency; DROP TABLE idempotency_claims;"
             "ALTER TABLE memories DROP COLUMN origin_actor;"
             "ALTER TABLE memories DROP COLUMN idempotency_key;"
             "ALTER TABLE memories DROP COLUMN confidence_basis;";
    case 35:
      return "ALTER TABLE record_revisions DROP COLUMN prior_embedding_hash;"
             "ALTER TABLE record_revisions DROP COLUMN prior_embedding_model;";
    case 34:
      return "DROP TABLE label_requests; DROP TABLE learned_weights_history;"
             "DROP TABLE ranking_labels; DROP TABLE recall_impressions;";
    case 33:
      return "DROP INDEX idx_record_links_target_sel;"
             "ALTER TABLE record_links DROP COLUMN selection_state;";
    // SQLite cannot change a primary key in place, so the table is dropped and made anew with
    // query_norm alone as its key; its rows are not carried over.
    case 32:
      // The demand table before it was scoped by namespace.
      return "DROP TABLE recall_demand;"
             "CREATE TABLE recall_demand (query_norm TEXT PRIMARY KEY, sample_text TEXT NOT NULL,"
             " count INTEGER NOT NULL, sum_top_score REAL NOT NULL, sum_results INTEGER NOT NULL,"
             " last_seen REAL NOT NULL);"
             "CREATE INDEX idx_recall_demand_count ON recall_demand(count);";
    case 31:
      return "DROP INDEX idx_memories_kind; DROP INDEX idx_memories_drive_id;"
             "ALTER TABLE memories DROP COLUMN drive_id;"
             "ALTER TABLE memories DROP COLUMN kind;";
    case 30:
      return "DROP TABLE record_links;";
    case 29:
      return "DROP TABLE record_revisions;";
    case 28:
      return "DROP TABLE replication_apply_log;";
    case 27:
      return "DROP INDEX idx_memories_embedding_generation;"
             "ALTER TABLE memories DROP COLUMN embedding_generation;"
             "DELETE FROM meta WHERE key = 'active_generation';";
    case 26:
      return "DROP INDEX idx_oplog_applied_generation; DROP TABLE reembed_events;"
             "ALTER TABLE oplog DROP COLUMN applied_generation;"
             "ALTER TABLE oplog DROP COLUMN embedding_model;"
             "ALTER TABLE memories DROP COLUMN embedding_new_model;"
             "ALTER TABLE memories DROP COLUMN embedding_new;";
    case 25:
      return "DROP INDEX idx_memories_prior_rid; DROP INDEX idx_memories_resolution_kind;"
             "ALTER TABLE memories DROP COLUMN confidence_at_write;"
             "ALTER TABLE memories DROP COLUMN dismissal_reason;"
             "ALTER TABLE memories DROP COLUMN resolution_kind;"
             "ALTER TABLE memories DROP COLUMN prior_rid;";
    case 24:
      return "DROP INDEX idx_memories_created_at_micros; DROP INDEX idx_memories_embedding_model;"
             "ALTER TABLE memories DROP COLUMN embedding_model;"
             "ALTER TABLE memories DROP COLUMN created_at_unix_micros;"
             "ALTER TABLE memories DROP COLUMN tombstone_reason;";
    case 23:
      return "DROP INDEX idx_oplog_pending; ALTER TABLE oplog DROP COLUMN embedding;";
    case 22:
      return "DROP TABLE move_input_edge; DROP TABLE move_output_edge;"
             "DROP TABLE move_side_effect_edge; DROP TABLE move_correction_event;"
             "DROP TABLE move_adversarial_instance; DROP TABLE move_type_registry;"
             "DROP TABLE inference_basis_registry; DROP TABLE move_composition_rule;"
             "DROP TABLE move_type_profile; DROP TABLE move_events;";
    case 21:
      return "DROP TABLE contest_state;";
    case 20:
      return "DROP INDEX idx_mobility_status;"
             "ALTER TABLE mobility_state DROP COLUMN computed_at;"
             "ALTER TABLE mobility_state DROP COLUMN state_status;"
             "ALTER TABLE mobility_state DROP COLUMN live_claim_count;"
             "ALTER TABLE mobility_state DROP COLUMN content_hash;"
             "ALTER TABLE mobility_state DROP COLUMN formula_version;";
    case 19:
      return "DROP TABLE mobility_state; DROP TABLE actor_profile; DROP TABLE compression_artifact;"
             "ALTER TABLE claims DROP COLUMN modality_signal;"
             "ALTER TABLE claims DROP COLUMN source_lineage;"
             "ALTER TABLE claims DROP COLUMN self_generated;"
             "ALTER TABLE claims DROP COLUMN regime_tag;";
    case 18:
      return "DROP INDEX idx_claims_proposition; ALTER TABLE claims DROP COLUMN proposition_id;"
             "DROP TABLE scenario_specs; DROP TABLE rule_edges; DROP TABLE state_assertions;"
             "DROP TABLE variables; DROP TABLE propositions;";
    // A uniqueness key cannot be dropped in place, so claims is rebuilt without it. The copy goes
    // by position: higher cases must already have dropped hlc, proposition_id and the four columns
    // of case 19, leaving the 18 that claims_old declares, in the same order. The view is dropped
    // first because renaming the table fails while a view names a claims that does not exist. DROP
    // TABLE takes the old indexes along, so the three that case 16 drops by name are made again.
    case 17:
      // The ledger before its uniqueness key.
      return std::string(
                 "DROP VIEW edges;"
                 "CREATE TABLE claims_old (claim_id TEXT PRIMARY KEY, src TEXT NOT NULL,"
                 " dst TEXT NOT NULL, rel_type TEXT NOT NULL, weight REAL NOT NULL DEFAULT 1.0,"
                 " created_at REAL NOT NULL, tombstoned INTEGER NOT NULL DEFAULT 0,"
                 " polarity INTEGER NOT NULL DEFAULT 1, modality TEXT NOT NULL DEFAULT 'asserted',"
                 " valid_from REAL, valid_to REAL, extractor TEXT NOT NULL DEFAULT 'manual',"
                 " extractor_version TEXT, confidence_band TEXT NOT NULL DEFAULT 'medium',"
                 " source_memory_rid TEXT, span_start INTEGER, span_end INTEGER,"
                 " namespace TEXT NOT NULL DEFAULT 'default');"
                 "INSERT INTO claims_old SELECT * FROM claims; DROP TABLE claims;"
                 "ALTER TABLE claims_old RENAME TO claims;"
                 "CREATE INDEX idx_claims_src ON claims(src);"
                 "CREATE INDEX idx_claims_dst ON claims(dst);"
                 "CREATE INDEX idx_claims_rel ON claims(rel_type);") +
             std::string(kEdgesView);
    case 16:
      // The view has to go before the table can take the name edges. Renaming a table keeps the
      // names of its indexes, so they are dropped and made again under the older names.
      return "DROP VIEW edges; DROP INDEX idx_claims_src; DROP INDEX idx_claims_dst;"
             "DROP INDEX idx_claims_rel;"
             "ALTER TABLE claims RENAME COLUMN claim_id TO edge_id;"
             "ALTER TABLE claims RENAME TO edges;"
             "CREATE INDEX idx_edges_src ON edges(src); CREATE INDEX idx_edges_dst ON edges(dst);"
             "CREATE INDEX idx_edges_rel ON edges(rel_type);";
    case 15:
      return "DROP TABLE relation_policies;";
    case 14: {
      std::string sql = "DROP TABLE entity_aliases;";
      // DROP COLUMN takes one column per statement, so the loop writes eleven of them. They name
      // edges because case 16 has renamed claims by then, and they leave edge_id, src, dst,
      // rel_type, weight, created_at and tombstoned.
      for (const char* column : {"namespace", "span_end", "span_start", "source_memory_rid",
                                 "confidence_band", "extractor_version", "extractor", "valid_to",
                                 "valid_from", "modality", "polarity"}) {
        sql += std::string("ALTER TABLE edges DROP COLUMN ") + column + ";";
      }
      return sql;
    }
    case 13:
      return "DROP TABLE substitution_members; DROP TABLE substitution_categories;";
    case 12:
      return "DROP TABLE sessions; DROP INDEX idx_memories_session; DROP INDEX idx_memories_due_at;"
             "DROP INDEX idx_memories_last_access;"
             "ALTER TABLE memories DROP COLUMN temporal_kind;"
             "ALTER TABLE memories DROP COLUMN due_at;"
             "ALTER TABLE memories DROP COLUMN session_id;";
    case 11:
      return "DROP TABLE cognitive_nodes; DROP TABLE cognitive_edges; DROP TABLE cognitive_node_hwm;";
    case 10:
      return "DROP TABLE personality_traits;";
    case 9:
      return "DROP TABLE recall_feedback; DROP TABLE learned_weights;"
             "DROP INDEX idx_memories_domain; DROP INDEX idx_memories_source;"
             "DROP INDEX idx_memories_emotional_state;"
             "ALTER TABLE memories DROP COLUMN emotional_state;"
             "ALTER TABLE memories DROP COLUMN source;"
             "ALTER TABLE memories DROP COLUMN domain;"
             "ALTER TABLE memories DROP COLUMN certainty;";
    case 8:
      return "DROP INDEX idx_memories_access_count; ALTER TABLE memories DROP COLUMN access_count;";
    case 7:
      return "DROP INDEX idx_memories_namespace; ALTER TABLE memories DROP COLUMN namespace;";
    case 6:
      // Triggers cannot belong to a virtual table, so these sit on an ordinary one and would
      // outlive memories_fts; dropping that takes its shadow tables with it.
      return "DROP TRIGGER memories_fts_insert; DROP TRIGGER memories_fts_delete;"
             "DROP TRIGGER memories_fts_update; DROP TABLE memories_fts;"
             "DROP TABLE trigger_source_rids; DROP TABLE pattern_evidence;"
             "DROP TABLE pattern_entities;";
    case 5:
      return "DROP INDEX idx_memories_storage_tier; ALTER TABLE memories DROP COLUMN storage_tier;";
    case 4:
      return "DROP TABLE memory_entities;";
    case 3:
      return "DROP TABLE trigger_log; DROP TABLE patterns;";
    case 2:
      return "DROP TABLE conflicts;";
    case 1:
      return "DROP TABLE sync_peers; DROP TABLE consolidation_members;"
             "DROP INDEX idx_oplog_hlc; DROP INDEX idx_oplog_actor;"
             "ALTER TABLE oplog DROP COLUMN applied; ALTER TABLE oplog DROP COLUMN origin_actor;"
             "ALTER TABLE oplog DROP COLUMN embedding_hash; ALTER TABLE oplog DROP COLUMN hlc;";
    default:
      // Also reached when kSchemaVersion rises without a new case: at 54, building version 53
      // would ask for step 53. The empty SQL runs without error, so the recorded failure is the
      // only sign.
      ADD_FAILURE() << "no reverse delta for version " << from;
      return "";
  }
}

// A blank is held back until another character follows, so runs shrink to one and both ends are
// trimmed: "  a   b " becomes "a b".
std::string collapse_whitespace(std::string_view sql) {
  std::string out;
  bool in_space = false;
  for (char c : sql) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      in_space = true;
      continue;
    }
    if (in_space && !out.empty()) out.push_back(' ');
    in_space = false;
    out.push_back(c);
  }
  return out;
}

std::string column_text(sqlite3_stmt* stmt, int col) {
  if (sqlite3_column_type(stmt, col) == SQLITE_NULL) return "NULL";
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  // The length is asked for after the text, because sqlite3_column_text may convert the value and
  // sqlite3_column_bytes then gives the converted size. Using it keeps zero bytes inside a value.
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
}

// FTS5 keeps its index in shadow tables named after the virtual table; they
// are SQLite's business, not the schema's.
bool is_fts_shadow(const std::string& name) { return name.rfind("memories_fts_", 0) == 0; }

}  // namespace

TestDb::TestDb() {
  if (sqlite3_open(":memory:", &db_) != SQLITE_OK) ADD_FAILURE() << "cannot open :memory:";
  // As the engine's write connection is set up.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  // Foreign key enforcement is a setting of the connection, not of the stored data, so
  // copy_database would not bring it over.
  exec("PRAGMA foreign_keys=ON;");
}

TestDb::~TestDb() { sqlite3_close(db_); }

void TestDb::exec(std::string_view sql) const {
  const std::string error = exec_error(sql);
  EXPECT_EQ(error, "") << "while running: " << sql;
}

// Returns an empty string for success. sqlite3_exec stops at the first failing statement, and
// outside a transaction what ran before it stays done.
std::string TestDb::exec_error(std::string_view sql) const {
  char* message = nullptr;
  const std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return "";
  std::string error = message != nullptr ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return error;
}

std::vector<std::vector<std::string>> TestDb::rows(std::string_view sql) const {
  std::vector<std::vector<std::string>> out;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, std::string(sql).c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db_) << " in: " << sql;
    return out;
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) row.push_back(column_text(stmt, c));
    out.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  return out;
}

std::optional<std::string> TestDb::text(std::string_view sql) const {
  auto all = rows(sql);
  // Nothing for no row, for NULL and for the text 'NULL', since column_text writes NULL as that
  // word.
  if (all.empty() || all[0].empty() || all[0][0] == "NULL") return std::nullopt;
  return all[0][0];
}

std::int64_t TestDb::integer(std::string_view sql) const {
  // No row or NULL reads as 0; text that does not start as a number makes std::stoll throw.
  return std::stoll(text(sql).value_or("0"));
}

namespace {

void copy_database(const TestDb& from, const TestDb& to) {
  sqlite3_backup* backup = sqlite3_backup_init(to.get(), "main", from.get(), "main");
  ASSERT_NE(backup, nullptr) << sqlite3_errmsg(to.get());
  EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
  EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);
}

// Taking the schema back costs a whole-schema check per dropped column, so
// each version is built once per process, from the one above it, and copied.
const TestDb& template_at_version(int version) {
  // Holds the templates by version. References handed out stay valid, as entries are never removed
  // and each TestDb has its own allocation. There is no lock, so one thread at a time may call
  // this.
  static std::map<int, std::unique_ptr<TestDb>> templates;
  auto found = templates.find(version);
  if (found != templates.end()) return *found->second;
  auto db = std::make_unique<TestDb>();
  if (version == kSchemaVersion) {
    db->exec(schema_sql());
  } else {
    // The recursion climbs to the nearest version already built: a first request for 50 builds the
    // newest, then each version down to 50, and a later one for 49 adds one step.
    copy_database(template_at_version(version + 1), *db);
    const std::string error = db->exec_error(reverse_delta(version));
    EXPECT_EQ(error, "") << "taking the schema back to version " << version;
  }
  // The copy brought the version number of the template above, so it is overwritten. This works
  // down to version 1 because no reverse step drops meta.
  db->exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('schema_version', '" +
           std::to_string(version) + "')");
  return *templates.emplace(version, std::move(db)).first->second;
}

}  // namespace

void build_store_at_version(const TestDb& db, int version) {
  ASSERT_GE(version, 1);
  // The upper bound has to be checked here: above kSchemaVersion the recursion would climb without
  // meeting its end.
  ASSERT_LE(version, kSchemaVersion);
  copy_database(template_at_version(version), db);
}

SchemaInventory read_inventory(const TestDb& db) {
  SchemaInventory inv;
  for (const auto& row : db.rows("SELECT type, name, tbl_name, sql FROM sqlite_master")) {
    const std::string& type = row[0];
    const std::string& name = row[1];
    if (name.rfind("sqlite_", 0) == 0 || is_fts_shadow(name)) continue;
    // Plain tables are recorded by column and foreign key, not by text, since ALTER TABLE edits
    // the stored CREATE text and tables of equal shape can differ in it. Indexes, triggers, views
    // and memories_fts are recorded by their text.
    const bool plain_table = type == "table" && name != "memories_fts";
    inv.objects[type + ":" + name] = plain_table ? "" : collapse_whitespace(row[3]);
    if (!plain_table) continue;
    // Unlike table_info, table_xinfo lists hidden and generated columns too. The position col[0]
    // is left out, so column order does not count.
    for (const auto& col : db.rows("PRAGMA table_xinfo(" + name + ")")) {
      // cid, name, type, notnull, dflt_value, pk, hidden
      inv.columns[name].insert(col[1] + " " + col[2] + " notnull=" + col[3] + " pk=" + col[5] +
                               " hidden=" + col[6] + " default=" + col[4]);
    }
    // A first key from rid to memories(rid) with ON DELETE CASCADE is entered as
    // "0:rid->memories(rid) CASCADE". The update action and match type are left out.
    for (const auto& fk : db.rows("PRAGMA foreign_key_list(" + name + ")")) {
      // id, seq, table, from, to, on_update, on_delete, match
      inv.foreign_keys[name].insert(fk[0] + ":" + fk[3] + "->" + fk[2] + "(" + fk[4] + ") " +
                                    fk[6]);
    }
  }
  return inv;
}

std::map<std::string, std::vector<std::vector<std::string>>> dump_rows(const TestDb& db) {
  std::map<std::string, std::vector<std::vector<std::string>>> out;
  for (const auto& row : db.rows("SELECT name FROM sqlite_master WHERE type = 'table' "
                                 "AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'memories_fts%'")) {
    // Ordering by the first two columns makes dumps comparable whatever order the rows were stored
    // in, as long as those two tell rows apart. It needs a table with at least two columns.
    out[row[0]] = db.rows("SELECT * FROM " + row[0] + " ORDER BY 1, 2");
  }
  return out;
}

}  // namespace korvane::fixtures
