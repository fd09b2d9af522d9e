/*
 * Applies the store's schema SQL to small SQLite databases and checks what comes out: the object
 * inventory, seed rows, trigger effects, index use, refused writes and the version record. Tests
 * built on the fixture start after one successful schema run, while the failure, inspect and stamp
 * tests open a bare database and create only the table they need. Most expectations are compared
 * as text, with SQL NULL shown as the string "NULL". The inventories and counts are exact, so
 * adding or dropping a schema object means updating the literals here too.
 */
#include "engine/store/schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

#include "engine/store/migration_fixtures_test.h"

namespace korvane {
namespace {

using fixtures::TestDb;

// Compared for equality with the live schema, so an extra table fails the test just as a missing
// one does. The grouping is only for reading, since the set sorts its names.
const std::set<std::string> kExpectedTables = {
    // records and the write path
    "memories", "memories_fts", "idempotency_claims", "memory_chunks", "memory_entities",
    "namespace_importance_stats", "synthesis_dependencies",
    // engine
    "meta", "oplog", "reembed_events", "replication_apply_log", "sync_peers", "pack_mounts",
    "trusted_publishers",
    // knowledge graph
    "propositions", "claims", "entities", "entity_aliases", "relation_policies",
    "learned_relation_patterns", "learned_relation_pattern_support", "token_case_stats",
    "mobility_state", "contest_state",
    // links, sessions, conversations, tasks, revisions
    "sessions", "record_links", "record_link_removals", "conversation_turns", "tasks",
    "record_revisions", "skill_outcomes",
    // learning
    "recall_feedback", "learned_weights", "learned_weights_history", "recall_impressions",
    "ranking_labels", "label_requests", "rollup_impressions", "rollup_impression_children",
    "rollup_impression_outcomes", "rollup_impression_additions",
    // conflicts, triggers, patterns, traits, demand
    "conflicts", "substitution_categories", "substitution_members", "trigger_log",
    "trigger_source_rids", "patterns", "pattern_evidence", "pattern_entities",
    "consolidation_members", "personality_traits", "recall_demand",
    // reasoning substrate, moves, cognitive state graph
    "variables", "state_assertions", "rule_edges", "scenario_specs", "move_events",
    "move_input_edge", "move_output_edge", "move_side_effect_edge", "move_correction_event",
    "move_adversarial_instance", "move_type_registry", "inference_basis_registry",
    "move_composition_rule", "move_type_profile", "actor_profile", "compression_artifact",
    "cognitive_nodes", "cognitive_edges", "cognitive_node_hwm",
};

// The first five react to writes on memories, keeping the text index and the source turn marker
// current. The two trg_ triggers keep an impression's returned children and its additions
// disjoint. Their effects are tested below; this list only pins that they exist and that there are
// no others.
const std::set<std::string> kExpectedTriggers = {
    "memories_fts_insert",
    "memories_fts_delete",
    "memories_fts_update",
    "memories_source_turn_marker_insert",
    "memories_source_turn_marker_update",
    "trg_rollup_addition_not_returned",
    "trg_rollup_returned_not_addition",
};

// Collects the first column of each row. Using a set makes the comparison independent of the order
// in which sqlite_master returns its rows.
std::set<std::string> names(const TestDb& db, const std::string& sql) {
  std::set<std::string> out;
  for (const auto& row : db.rows(sql)) out.insert(row[0]);
  return out;
}

class SchemaTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with a
  // half-built schema.
  void SetUp() override { ASSERT_TRUE(run_schema_sql(db_.get()).ok()); }

  // A memory with only the required columns; the rest take their defaults.
  void insert_memory(const std::string& rid, const std::string& text,
                     const std::string& metadata = "{}") {
    // The arguments are spliced between single quotes, so they must not contain one themselves.
    // JSON with double quotes passes through unchanged.
    db_.exec("INSERT INTO memories (rid, text, created_at, updated_at, last_access, metadata) "
             "VALUES ('" + rid + "', '" + text + "', 1.0, 1.0, 1.0, '" + metadata + "')");
  }
  // Counts matching rows, not occurrences. The word is parsed as an FTS5 query, so pass a plain
  // word without operators or quotes.
  std::int64_t fts_hits(const std::string& word) {
    return db_.integer("SELECT COUNT(*) FROM memories_fts WHERE memories_fts MATCH '" + word + "'");
  }

  // GoogleTest constructs a new fixture object for each test, so each one gets its own TestDb.
  TestDb db_;
};

// The pattern 'memories_fts_%' needs at least one character after "memories_fts", because the
// underscore in LIKE matches exactly one. That drops the shadow tables but keeps memories_fts
// itself in the result.
TEST_F(SchemaTest, NewStoreHasTheWholeInventory) {
  // FTS5 shadow tables and SQLite's own tables are not part of the schema.
  EXPECT_EQ(names(db_, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                       "'sqlite_%' AND name NOT LIKE 'memories_fts_%'"),
            kExpectedTables);
  // A set silently merges a name listed twice, so the size confirms that the list really holds 71
  // distinct tables.
  EXPECT_EQ(kExpectedTables.size(), 71u);
  EXPECT_EQ(names(db_, "SELECT name FROM sqlite_master WHERE type = 'view'"),
            std::set<std::string>{"edges"});
  // SQLite creates the sqlite_autoindex_ entries itself for PRIMARY KEY and UNIQUE constraints, so
  // only indexes declared by name are counted. The number has to move with each index added or
  // dropped.
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' "
                        "AND name NOT LIKE 'sqlite_autoindex_%'"),
            122);
  EXPECT_EQ(names(db_, "SELECT name FROM sqlite_master WHERE type = 'trigger'"), kExpectedTriggers);
}

TEST_F(SchemaTest, SeedRows) {
  // This is the whole content of meta, so it also shows that the schema run writes no
  // schema_version. That key comes from stamp_schema_version, and the source turn keys first
  // appear when a memory is written.
  EXPECT_EQ(db_.rows("SELECT key, value FROM meta"),
            (std::vector<std::vector<std::string>>{{"ranking_feature_epoch", "0"}}));
  // The single permitted row has id 1; the constraint cases below show that id 2 is refused.
  // updated_at stays NULL here, unlike the 0.0 used for the traits.
  EXPECT_EQ(db_.rows("SELECT id, w_sim, w_decay, w_recency, gate_tau, alpha_imp, keyword_boost, "
                     "updated_at, feedback_count, generation FROM learned_weights"),
            (std::vector<std::vector<std::string>>{
                {"1", "0.5", "0.2", "0.3", "0.25", "0.8", "0.31", "NULL", "0", "0"}}));
  // The rows are compared as an ordered vector, so the ORDER BY is needed for a stable result.
  EXPECT_EQ(db_.rows("SELECT trait_name, score, confidence, sample_count, updated_at "
                     "FROM personality_traits ORDER BY trait_name"),
            (std::vector<std::vector<std::string>>{{"attentiveness", "0.5", "0.0", "0", "0.0"},
                                                   {"depth", "0.5", "0.0", "0", "0.0"},
                                                   {"energy", "0.5", "0.0", "0", "0.0"},
                                                   {"warmth", "0.5", "0.0", "0", "0.0"}}));
  // Migration-only rows never reach a new store.
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM relation_policies"), 0);
}

// A store that already holds data must survive another schema run, so seeding may fill in missing
// rows but must not overwrite present ones.
TEST_F(SchemaTest, RunningTheSchemaAgainChangesNothing) {
  insert_memory("r1", "alpha beta");
  // Each edit moves a seeded value away from its default, for example the depth score from 0.5 to
  // 0.9. A seed statement that replaced the row would put 0.5 back and show up in the row dump.
  db_.exec("UPDATE personality_traits SET score = 0.9, sample_count = 4 WHERE trait_name = 'depth';"
           "UPDATE meta SET value = '1700000000' WHERE key = 'ranking_feature_epoch';"
           "UPDATE learned_weights SET w_sim = 0.7, generation = 3;");
  // Both snapshots are taken after the edits, so the comparison is against the changed store and
  // not against the seeds.
  const auto inventory = fixtures::read_inventory(db_);
  const auto rows = fixtures::dump_rows(db_);
  ASSERT_TRUE(run_schema_sql(db_.get()).ok());
  EXPECT_EQ(fixtures::read_inventory(db_).objects, inventory.objects);
  EXPECT_EQ(fixtures::read_inventory(db_).columns, inventory.columns);
  EXPECT_EQ(fixtures::dump_rows(db_), rows);
  EXPECT_EQ(fts_hits("alpha"), 1);
}

// Follows one row through insert, update and delete, with r2 as a bystander whose entry must
// survive. The closing integrity-check passes rank 1, which makes FTS5 compare the index with the
// content rows as well as checking its own structure.
TEST_F(SchemaTest, FullTextIndexFollowsTheRows) {
  insert_memory("r1", "alpha beta");
  insert_memory("r2", "gamma");
  EXPECT_EQ(fts_hits("alpha"), 1);

  // An update that leaves the text alone must neither lose nor double the index entry.
  db_.exec("UPDATE memories SET importance = 0.9 WHERE rid = 'r1'");
  EXPECT_EQ(fts_hits("alpha"), 1);

  // Both halves matter: the old word has to leave the index and the new one has to enter it. With
  // a content table, FTS5 needs the old text to remove the old tokens, so inserting the new text
  // alone would leave "alpha" findable.
  db_.exec("UPDATE memories SET text = 'delta' WHERE rid = 'r1'");
  EXPECT_EQ(fts_hits("alpha"), 0);
  EXPECT_EQ(fts_hits("delta"), 1);

  db_.exec("DELETE FROM memories WHERE rid = 'r1'");
  EXPECT_EQ(fts_hits("delta"), 0);
  EXPECT_EQ(fts_hits("gamma"), 1);
  // The index is consistent with its content table.
  db_.exec("INSERT INTO memories_fts(memories_fts, rank) VALUES ('integrity-check', 1)");
}

// An insert, or an update of metadata or source_turn, sets the complete flag to '0' and raises the
// epoch by one. Updates of other columns leave both alone. The epoch runs 1, 2, 2, 3, 4 through
// the steps below.
TEST_F(SchemaTest, SourceTurnMarkerTriggers) {
  // Reads both keys again on each call, so every check sees the state after the statement just
  // before it.
  auto marker = [&] {
    return std::make_pair(db_.text("SELECT value FROM meta WHERE key = "
                                   "'source_turn_backfill_complete'"),
                          db_.text("SELECT value FROM meta WHERE key = "
                                   "'source_turn_invalidation_epoch'"));
  };
  // No epoch key yet: the first insert stores '1'.
  insert_memory("r1", "one");
  EXPECT_EQ(marker(), std::make_pair(std::optional<std::string>("0"),
                                     std::optional<std::string>("1")));
  insert_memory("r2", "two");
  EXPECT_EQ(marker().second, "2");

  // The flag is already '0' here, so it is set to '1' by hand; otherwise a reset could not be told
  // from no change.
  db_.exec("UPDATE meta SET value = '1' WHERE key = 'source_turn_backfill_complete'");
  // Neither importance nor text is watched, so the flag stays '1' and the epoch stays '2'.
  db_.exec("UPDATE memories SET importance = 0.1, text = 'changed' WHERE rid = 'r1'");
  EXPECT_EQ(marker(), std::make_pair(std::optional<std::string>("1"),
                                     std::optional<std::string>("2")));

  db_.exec("UPDATE memories SET metadata = '{\"turn_id\": 3}' WHERE rid = 'r1'");
  EXPECT_EQ(marker(), std::make_pair(std::optional<std::string>("0"),
                                     std::optional<std::string>("3")));

  // Raises the flag again, so that the source_turn update is seen to clear it independently of the
  // metadata update before.
  db_.exec("UPDATE meta SET value = '1' WHERE key = 'source_turn_backfill_complete'");
  db_.exec("UPDATE memories SET source_turn = 3 WHERE rid = 'r1'");
  EXPECT_EQ(marker(), std::make_pair(std::optional<std::string>("0"),
                                     std::optional<std::string>("4")));
}

// kind and drive_id are derived from metadata. SQLite's JSON functions raise an error on malformed
// JSON, so the column expressions have to cope with text that is not JSON: r2 is stored normally
// and reads NULL in both columns.
TEST_F(SchemaTest, GeneratedColumnsTolerateSealedMetadata) {
  insert_memory("r1", "a", R"({"kind": "note", "drive_id": "d1"})");
  insert_memory("r2", "b", "c2VhbGVkIGJ5dGVz");
  EXPECT_EQ(db_.rows("SELECT rid, kind, drive_id FROM memories ORDER BY rid"),
            (std::vector<std::vector<std::string>>{{"r1", "note", "d1"}, {"r2", "NULL", "NULL"}}));
  // INDEXED BY makes SQLite report an error when the named index cannot serve the query, so this
  // also proves that the index exists and fits a lookup by kind.
  EXPECT_EQ(db_.text("SELECT rid FROM memories INDEXED BY idx_memories_kind WHERE kind = 'note'"),
            "r1");
}

// INDEXED BY ties the query to the named index and fails if it cannot be used for applied = 0. Row
// b is inserted as applied and never shows up; row a leaves the result as soon as its flag becomes
// 1.
TEST_F(SchemaTest, PendingRowsLiveInTheDrainIndex) {
  db_.exec("INSERT INTO oplog (op_id, op_type, timestamp, hlc, applied) VALUES "
           "('a', 'record', 1.0, x'01', 0), ('b', 'record', 1.0, x'02', 1)");
  const std::string drain =
      "SELECT op_id FROM oplog INDEXED BY idx_oplog_pending_ordered WHERE applied = 0 "
      "ORDER BY hlc, op_id";
  EXPECT_EQ(db_.rows(drain), (std::vector<std::vector<std::string>>{{"a"}}));
  db_.exec("UPDATE oplog SET applied = 1 WHERE op_id = 'a'");
  EXPECT_TRUE(db_.rows(drain).empty());
}

// The view presents claim_id as edge_id. c1 and c2 agree in src, dst and rel_type but differ in
// polarity, 1 by default and -1 here, and both are accepted. The "same claim twice" case below,
// with equal polarity, is refused.
TEST_F(SchemaTest, EdgesViewIsTheLegacyShapeOfClaims) {
  // The proposition has to exist before c1 names it, because claims.proposition_id is a foreign
  // key. The first INSERT has no column list, so its values depend on the column order of the
  // table.
  db_.exec("INSERT INTO propositions VALUES ('p1', 'alice', 'works_at', 'acme', 'default', 1.0);"
           "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, proposition_id) "
           "VALUES ('c1', 'alice', 'acme', 'works_at', 1.0, 'p1');"
           // Its negation from the same extractor coexists.
           "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, polarity) "
           "VALUES ('c2', 'alice', 'acme', 'works_at', 2.0, -1);");
  EXPECT_EQ(db_.rows("SELECT edge_id, polarity FROM edges ORDER BY edge_id"),
            (std::vector<std::vector<std::string>>{{"c1", "1"}, {"c2", "-1"}}));
  std::set<std::string> columns;
  for (const auto& row : db_.rows("PRAGMA table_info(edges)")) columns.insert(row[1]);
  // Pins the width of the view, so a column added to claims cannot slip into it unnoticed.
  // proposition_id, set on c1 above, stays hidden.
  EXPECT_EQ(columns.size(), 18u);
  EXPECT_TRUE(columns.count("edge_id"));
  EXPECT_FALSE(columns.count("proposition_id"));
  EXPECT_FALSE(columns.count("hlc"));
}

// One write that the schema must reject. setup holds SQL that is expected to succeed and may be
// empty; name also becomes part of the test's name.
struct RefusedWrite {
  const char* name;
  const char* setup;
  // May hold several statements, where the earlier ones prepare rows for the last one, which is
  // meant to fail.
  const char* statement;
  // Matched as a substring, so the table, column or expression that SQLite appends does not
  // matter.
  const char* error;  // a part of SQLite's message
};

// Inherits the schema run from SchemaTest, so each case starts from a new store and cases cannot
// collide over ids such as 'm'.
class SchemaConstraintTest : public SchemaTest,
                             public ::testing::WithParamInterface<RefusedWrite> {};

TEST_P(SchemaConstraintTest, IsRefused) {
  const RefusedWrite& c = GetParam();
  // Setup runs outside the checked call, so an error raised there cannot pass for the expected
  // refusal.
  db_.exec(c.setup);
  const std::string error = db_.exec_error(c.statement);
  EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": got '" << error << "'";
}

// Setup for the idempotency case. Its UPDATE has no WHERE and relies on m1 being the only memory;
// m2 then repeats the pair ('a', 'k') and collides.
constexpr const char* kMemory =
    "INSERT INTO memories (rid, text, created_at, updated_at, last_access) "
    "VALUES ('m1', 't', 1, 1, 1);";

// SQLite enforces foreign keys only when the connection enables them, so the FOREIGN KEY cases
// depend on that setting too. The rollup case uses INSERT OR IGNORE because that clause does not
// absorb foreign key failures. The repeated claim has a different created_at, 1 and then 2, which
// shows that time does not make a claim distinct. The literal 9e999 exceeds the range of a double
// and becomes infinity, which the CHECK on the child score refuses.
INSTANTIATE_TEST_SUITE_P(
    Writes, SchemaConstraintTest,
    ::testing::Values(
        RefusedWrite{"synthesis_state", "",
                     "INSERT INTO memories (rid, text, created_at, updated_at, last_access, "
                     "synthesis_state) VALUES ('m', 't', 1, 1, 1, 'stale')",
                     "CHECK constraint failed"},
        RefusedWrite{"synthesis_granularity", "",
                     "INSERT INTO memories (rid, text, created_at, updated_at, last_access, "
                     "synthesis_granularity) VALUES ('m', 't', 1, 1, 1, 'big')",
                     "CHECK constraint failed"},
        RefusedWrite{"idempotency key twice", kMemory,
                     "UPDATE memories SET origin_actor = 'a', idempotency_key = 'k';"
                     "INSERT INTO memories (rid, text, created_at, updated_at, last_access, "
                     "origin_actor, idempotency_key) VALUES ('m2', 't', 1, 1, 1, 'a', 'k')",
                     "UNIQUE constraint failed"},
        RefusedWrite{"second weights row", "", "INSERT INTO learned_weights (id) VALUES (2)",
                     "CHECK constraint failed"},
        RefusedWrite{"label polarity 0", "",
                     "INSERT INTO ranking_labels VALUES ('l', 'e', 'r', 'explicit', 0, 1.0, 1.0)",
                     "CHECK constraint failed"},
        RefusedWrite{"label source served", "",
                     "INSERT INTO ranking_labels VALUES ('l', 'e', 'r', 'served', 1, 1.0, 1.0)",
                     "CHECK constraint failed"},
        RefusedWrite{"rule edge type", "",
                     "INSERT INTO variables (variable_id, name, value_space, scope, created_at) "
                     "VALUES ('v', 'x', '{}', 'generic', 1);"
                     "INSERT INTO rule_edges (rule_id, parent_variable_id, child_variable_id, "
                     "edge_type, direction_confidence, persistence, scope, source, namespace, "
                     "created_at) VALUES ('r', 'v', 'v', 'causes', 'low', 'transient', 'generic', "
                     "'s', 'n', 1)",
                     "CHECK constraint failed"},
        RefusedWrite{"adversarial instance of an unknown move", "",
                     "INSERT INTO move_adversarial_instance (instance_id, move_id, status, "
                     "discovered_via, discovered_at, created_at) VALUES ('i', 'nope', "
                     "'candidate', 'contradiction', 1, 1)",
                     "FOREIGN KEY constraint failed"},
        RefusedWrite{"claim of an unknown proposition", "",
                     "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, "
                     "proposition_id) VALUES ('c', 'a', 'b', 'r', 1, 'nope')",
                     "FOREIGN KEY constraint failed"},
        RefusedWrite{"same claim twice",
                     "INSERT INTO claims (claim_id, src, dst, rel_type, created_at) "
                     "VALUES ('c1', 'a', 'b', 'r', 1)",
                     "INSERT INTO claims (claim_id, src, dst, rel_type, created_at) "
                     "VALUES ('c2', 'a', 'b', 'r', 2)",
                     "UNIQUE constraint failed"},
        RefusedWrite{"mobility status", "",
                     "INSERT INTO propositions VALUES ('p', 'a', 'r', 'b', 'default', 1);"
                     "INSERT INTO mobility_state (proposition_id, snapshot_ts, state_status) "
                     "VALUES ('p', 1, 'unknown')",
                     "CHECK constraint failed"},
        RefusedWrite{"member confidence", "",
                     "INSERT INTO substitution_categories VALUES ('c', 'dbs', 'exclusive', "
                     "'active', 1, 1, x'00', 'seed');"
                     "INSERT INTO substitution_members (id, category_id, token_normalized, "
                     "token_display, confidence, source, created_at, updated_at, hlc, "
                     "origin_actor) VALUES ('m', 'c', 'pg', 'PG', 1.5, 'seed', 1, 1, x'00', 's')",
                     "CHECK constraint failed"},
        RefusedWrite{"second active session", "",
                     "INSERT INTO sessions (session_id, client_id, started_at) VALUES "
                     "('s1', 'c', 1), ('s2', 'c', 2)",
                     "UNIQUE constraint failed"},
        RefusedWrite{"rollup of an unknown memory", "",
                     "INSERT OR IGNORE INTO rollup_impressions (impression_id, rollup_rid, "
                     "query_hash, namespace, rank, score, created_at) VALUES "
                     "('i', 'nope', 'q', 'n', 0, 0.5, 1)",
                     "FOREIGN KEY constraint failed"},
        RefusedWrite{"infinite child score",
                     "INSERT INTO memories (rid, text, created_at, updated_at, last_access) "
                     "VALUES ('m1', 't', 1, 1, 1);"
                     "INSERT INTO rollup_impressions (impression_id, rollup_rid, query_hash, "
                     "namespace, rank, score, created_at) VALUES ('i', 'm1', 'q', 'n', 0, 0.5, 1)",
                     "INSERT INTO rollup_impression_children VALUES ('i', 'c', 0, 9e999)",
                     "CHECK constraint failed"}),
    [](const ::testing::TestParamInfo<RefusedWrite>& info) {
      // GoogleTest accepts only letters, digits and underscores here, so "label polarity 0"
      // becomes "label_polarity_0". Names must still differ from each other after the replacement.
      std::string name = info.param.name;
      for (char& ch : name) {
        // isalnum is undefined for negative values, which a plain char can hold, hence the cast.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// Within one impression a child is either returned or recorded as an omission, never both. c1
// plays the returned child and c2 the omitted one, and each is then tried in the opposite role.
TEST_F(SchemaTest, RollupGuardsAndCascade) {
  insert_memory("m1", "rollup");
  // Puts one row into each of the four rollup tables, so the zero counts at the end show real
  // deletions.
  db_.exec("INSERT INTO rollup_impressions (impression_id, rollup_rid, query_hash, namespace, "
           "rank, score, created_at) VALUES ('i1', 'm1', 'q', 'n', 0, 0.5, 1);"
           "INSERT INTO rollup_impression_children VALUES ('i1', 'c1', 0, 0.4);"
           "INSERT INTO rollup_impression_additions VALUES ('i1', 'c2', "
           "'caller_false_negative', 1);"
           "INSERT INTO rollup_impression_outcomes VALUES ('o1', 'i1', 'c1', 'selected', 1);");

  // Also under INSERT OR IGNORE: RAISE(ABORT) is not a conflict the clause absorbs.
  EXPECT_NE(db_.exec_error("INSERT OR IGNORE INTO rollup_impression_additions VALUES "
                           "('i1', 'c1', 'caller_false_negative', 2)")
                .find("rollup omission was already returned"),
            std::string::npos);
  // The same rule from the other side: c2 is already an addition, so it cannot become a returned
  // child later.
  EXPECT_NE(db_.exec_error("INSERT INTO rollup_impression_children VALUES ('i1', 'c2', 1, 0.1)")
                .find("rollup child was already labeled as omitted"),
            std::string::npos);

  // The guarded outcome form stores nothing for a child that was not returned.
  db_.exec("INSERT OR IGNORE INTO rollup_impression_outcomes (outcome_id, impression_id, "
           "child_rid, source, created_at) SELECT 'o2', 'i1', 'c9', 'selected', 1 WHERE EXISTS "
           "(SELECT 1 FROM rollup_impression_children WHERE impression_id = 'i1' "
           "AND child_rid = 'c9')");
  // Only o1 from the setup remains. c9 is no child of i1, so EXISTS is false, the SELECT yields no
  // row and the INSERT succeeds without storing anything.
  EXPECT_EQ(db_.integer("SELECT COUNT(*) FROM rollup_impression_outcomes"), 1);

  // Removing the memory removes its impression and, with it, the children, outcomes and additions.
  // This too works only with foreign keys enabled.
  db_.exec("DELETE FROM memories WHERE rid = 'm1'");
  for (const char* table : {"rollup_impressions", "rollup_impression_children",
                            "rollup_impression_outcomes", "rollup_impression_additions"}) {
    EXPECT_EQ(db_.integer(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
}

// The schema tolerates tables that already exist, so the one-column memories table is kept and the
// error arises at a later statement that needs a missing column.
TEST(SchemaFailureTest, SchemaTextFailureIsLabelled) {
  TestDb db;
  // A table of the same name without the indexed columns.
  db.exec("CREATE TABLE memories (rid TEXT PRIMARY KEY)");
  Status status = run_schema_sql(db.get());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::kDatabaseAt);
  EXPECT_EQ(status.error().label(), "schema_sql");
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves
  // SQLite's own text after the colon free to vary.
  EXPECT_EQ(status.error().message().rfind("database error at schema_sql: ", 0), 0u);
}

// With readable false, version 0 means that no number was found, not that the store has version
// zero. Callers have to look at readable first.
TEST(InspectStoreTest, NewFileIsFreshAndUnversioned) {
  TestDb db;
  Result<StoreVersion> v = inspect_store(db.get());
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v->readable);
  EXPECT_EQ(v->version, 0);
  EXPECT_TRUE(v->fresh);
}

// An existing meta table is enough for a store not to count as fresh, even though it carries no
// version.
TEST(InspectStoreTest, MetaWithoutVersionIsNeitherFreshNorVersioned) {
  TestDb db;
  db.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  Result<StoreVersion> v = inspect_store(db.get());
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v->readable);
  EXPECT_FALSE(v->fresh);
}

// Covers what may stand in meta.schema_version: text is parsed strictly and bad text is an error,
// while a blob gives a successful result with readable false.
TEST(InspectStoreTest, StoredVersions) {
  struct Case {
    // Goes into the INSERT without added quotes, so a case also picks the storage type: '52' is
    // stored as text, and x'3532' stays a blob even in a TEXT column.
    const char* value;  // SQL literal
    bool ok;
    bool readable;
    std::int32_t version;
  };
  // Valid text is an optional sign followed by digits and nothing else, within 32 bits: 2147483647
  // passes and 2147483648 is refused. Empty text, a leading space, a decimal point and a lone sign
  // are refused as well.
  for (const Case& c : {Case{"'52'", true, true, 52}, Case{"'+45'", true, true, 45},
                        Case{"'-3'", true, true, -3}, Case{"'2147483647'", true, true, 2147483647},
                        Case{"x'3532'", true, false, 0}, Case{"'abc'", false, false, 0},
                        Case{"''", false, false, 0}, Case{"' 52'", false, false, 0},
                        Case{"'5.2'", false, false, 0}, Case{"'+'", false, false, 0},
                        Case{"'2147483648'", false, false, 0}}) {
    TestDb db;
    db.exec(std::string("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                        "INSERT INTO meta VALUES ('schema_version', ") +
            c.value + ")");
    Result<StoreVersion> v = inspect_store(db.get());
    // Fatal, because the lines below read either the error or the value according to c.ok, which
    // is valid only if the result agrees with it.
    ASSERT_EQ(v.ok(), c.ok) << c.value;
    if (!c.ok) {
      EXPECT_EQ(v.error().kind(), ErrorKind::kInvalidInput) << c.value;
      EXPECT_NE(v.error().message().find("meta.schema_version"), std::string::npos);
      continue;
    }
    EXPECT_EQ(v->readable, c.readable) << c.value;
    EXPECT_EQ(v->version, c.version) << c.value;
    EXPECT_FALSE(v->fresh);
  }
}

// Stores the higher of the earlier version and the current one: 52 becomes 53, 60 stays 60, and -4
// becomes 53. The earlier version is taken from the argument, since meta is empty here and 60 is
// still written, so callers must pass what they actually read.
TEST(StampTest, NeverLowersTheVersion) {
  struct Case {
    StoreVersion before;
    const char* stamped;
  };
  // The braces fill readable, version and fresh in that order.
  for (const Case& c : {Case{{false, 0, true}, "53"}, Case{{true, 52, false}, "53"},
                        Case{{true, 60, false}, "60"}, Case{{true, -4, false}, "53"}}) {
    TestDb db;
    db.exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    ASSERT_TRUE(stamp_schema_version(db.get(), c.before).ok());
    EXPECT_EQ(db.text("SELECT value FROM meta WHERE key = 'schema_version'"), c.stamped);
  }
  // Stamping does not create meta, so it has to run after the schema. Without the table it fails
  // under its own label, which tells it apart from a schema_sql failure.
  TestDb no_meta;
  Status status = stamp_schema_version(no_meta.get(), StoreVersion{});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().label(), "version_stamp");
}

TEST(LabelTest, MigrationLabel) {
  // The argument is the version a migration starts from; the label adds the next one as its
  // target.
  EXPECT_EQ(migration_label(40), "migration v40->v41");
  // Pins the current version. When it is raised, the "53" literals in StampTest have to follow.
  EXPECT_EQ(kSchemaVersion, 53);
}

}  // namespace
}  // namespace korvane
