/*
 * Exercises the SQLite schema migrations at three levels: cutting migration text into statements,
 * running those statements so that a replay is tolerated, and upgrading stores built at earlier
 * versions. The upgrade tests share one path: a fixture builds a store at an old version, rows go
 * in through SQL, bring_schema_current upgrades it, and the schema or the rows are compared with
 * what is expected. bring_schema_current reports the version it found and leaves the stored number
 * alone; stamp_schema_version writes the new number as a separate, later step. Schema checks
 * compare against a store made fresh from the schema text, adjusted for known differences.
 */
#include "engine/store/migrations.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>
#include <set>

#include "engine/store/migration_fixtures_test.h"
#include "engine/store/schema.h"

namespace korvane {
namespace {

using fixtures::TestDb;
using Rows = std::vector<std::vector<std::string>>;

// The inventory a store migrated from `version` must have: that of a new
// store, except for the definition differences the migrations leave behind.
fixtures::SchemaInventory expected_after_migrating_from(int version) {
  // Built on the first call and then shared, so the many parameterised runs don't create a fresh
  // database each time. It is const, and the per-version edits below go into a copy.
  static const fixtures::SchemaInventory kNewStore = [] {
    TestDb fresh;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this lambda
    // has to return an inventory.
    EXPECT_TRUE(run_schema_sql(fresh.get()).ok());
    return fixtures::read_inventory(fresh);
  }();
  fixtures::SchemaInventory inv = kNewStore;
  // The bound is inclusive: the step from version N runs for a store that is at N. A store at 14
  // therefore gets the migration's table, while one at 15 already has its own.
  if (version <= 14) {
    // entity_aliases made by migration 14 -> 15 keeps created_at DEFAULT 0.0.
    auto& cols = inv.columns["entity_aliases"];
    // The inventory holds each column as one string, so this text must match the fixture's format
    // character for character. Erasing a string that isn't there does nothing, and the comparison
    // would then fail with both definitions in the expected set.
    cols.erase("created_at REAL notnull=1 pk=0 hidden=0 default=NULL");
    cols.insert("created_at REAL notnull=1 pk=0 hidden=0 default=0.0");
  }
  // Removes the whole entry for claims, so a migrated claims table with any foreign key would
  // count as a difference.
  if (version <= 18) {
    // claims.proposition_id added by ALTER TABLE carries no REFERENCES clause.
    inv.foreign_keys.erase("claims");
  }
  return inv;
}

// The three checks are non-fatal, so one run reports differences in objects, columns and foreign
// keys together, and the calling test carries on afterwards.
void expect_same_inventory(const fixtures::SchemaInventory& got,
                           const fixtures::SchemaInventory& want) {
  EXPECT_EQ(got.objects, want.objects);
  EXPECT_EQ(got.columns, want.columns);
  EXPECT_EQ(got.foreign_keys, want.foreign_keys);
}

// A memory written through the columns every version has.
std::string memory_sql(const std::string& rid, const std::string& text, double created_at,
                       const std::string& metadata = "{}") {
  // The strings are spliced in unescaped, so arguments must not contain a single quote; JSON with
  // double quotes is fine. std::to_string prints six decimals, so 1700000000.25 is written as
  // 1700000000.250000 and keeps its fraction. The closing semicolon lets callers join several of
  // these with +.
  return "INSERT INTO memories (rid, text, created_at, updated_at, last_access, metadata) "
         "VALUES ('" + rid + "', '" + text + "', " + std::to_string(created_at) + ", 1, 1, '" +
         metadata + "');";
}

// Whole seconds, so compare it with stored times only after casting those to integers.
std::int64_t now_secs() { return static_cast<std::int64_t>(std::time(nullptr)); }

// ------------------------------------------------------------- the table

TEST(MigrationTableTest, FortyNineStepsWithTheGapsAt38_39_43) {
  std::vector<std::int32_t> expected;
  // 52 candidate versions less the three gaps leave 49 steps. A new migration must raise this
  // bound as well as the count constant checked at the end.
  for (int v = 1; v <= 52; ++v) {
    if (v != 38 && v != 39 && v != 43) expected.push_back(v);
  }
  std::vector<std::int32_t> got;
  for (const Migration& m : migrations()) {
    got.push_back(m.from_version);
    EXPECT_FALSE(m.description.empty()) << m.from_version;
    // A step whose text holds nothing but comments would split to an empty list and fail here.
    EXPECT_FALSE(split_migration_statements(m.sql).empty()) << m.from_version;
  }
  // Comparing vectors checks the order too: steps must be listed by ascending from_version,
  // without duplicates.
  EXPECT_EQ(got, expected);
  EXPECT_EQ(migrations().size(), kMigrationCount);
}

// ------------------------------------------------------------- splitting

TEST(SplitStatementsTest, Cases) {
  // The text is a C string and ends at its first NUL, which is why input containing a NUL has its
  // own test below.
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> statements;
  };
  // Together the cases fix the output format: a statement keeps its own semicolon and inner line
  // breaks, comments and blanks between statements are dropped, and a last statement without a
  // semicolon is returned trimmed, with none added.
  const Case cases[] = {
      {"plain", "CREATE TABLE a (x);\nCREATE TABLE b (y);",
       {"CREATE TABLE a (x);", "CREATE TABLE b (y);"}},
      {"trigger body stays whole",
       "CREATE TRIGGER t AFTER INSERT ON a BEGIN\n  SELECT 1;\n  SELECT 2;\nEND;\nSELECT 3;",
       {"CREATE TRIGGER t AFTER INSERT ON a BEGIN\n  SELECT 1;\n  SELECT 2;\nEND;", "SELECT 3;"}},
      {"comment holding a semicolon", "SELECT 1; -- then; DROP TABLE a;\nSELECT 2;",
       {"SELECT 1;", "SELECT 2;"}},
      {"semicolon in a string", "INSERT INTO a VALUES ('x;y');", {"INSERT INTO a VALUES ('x;y');"}},
      {"crlf lines", "SELECT 1; -- c\r\nSELECT 2;\r\n", {"SELECT 1;", "SELECT 2;"}},
      {"last statement without a semicolon", "SELECT 1;\n  SELECT 2  \n", {"SELECT 1;", "SELECT 2"}},
      {"only comments and blanks", "-- nothing;\n\n   \n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_migration_statements(c.text), c.statements) << c.name;
  }
}

TEST(SplitStatementsTest, TextWithNulIsNotSplitThere) {
  // The explicit length 11 counts the NUL and the closing quote and semicolon after it. Without it
  // the string would stop at the NUL and hold just the eight characters before it.
  const std::string text = std::string("SELECT '\0';", 11) + " SELECT 2;";
  // The candidate holding the NUL is never complete, so everything up to the
  // next complete candidate (none) stays together as the trailing statement.
  const auto statements = split_migration_statements(text);
  ASSERT_EQ(statements.size(), 1u);
  // std::string equality compares by length, so this also proves that the NUL and the text behind
  // it came through.
  EXPECT_EQ(statements[0], text);
}

// ------------------------------------------------------------- the runner

TEST(RunnerTest, AlreadyAppliedStatementsAreSkipped) {
  // The table named meta exists so that renaming a to meta has something to collide with.
  TestDb db;
  db.exec("CREATE TABLE a (x); CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);");
  // The first three statements succeed once and fail on replay, while the next four fail on both
  // runs. The first run thus passes over four errors and the second over seven. The final insert
  // shows that execution reached the end each time.
  const char* text =
      "ALTER TABLE a ADD COLUMN y TEXT;\n"           // duplicate column name on replay
      "CREATE TABLE b (z);\n"                        // already exists on replay
      "CREATE VIEW v AS SELECT x FROM a;\n"          // already exists on replay
      "ALTER TABLE v ADD COLUMN w TEXT;\n"           // Cannot add a column to a view
      "ALTER TABLE a RENAME TO meta;\n"              // there is already another table ...
      "ALTER TABLE a RENAME COLUMN gone TO there;\n"  // no such column
      "INSERT INTO missing VALUES (1);\n"            // no such table
      "INSERT INTO b VALUES (1);";
  ASSERT_TRUE(run_migration_idempotent(db.get(), text).ok());
  ASSERT_TRUE(run_migration_idempotent(db.get(), text).ok());
  // One row per run. Tolerating replays does not make a plain INSERT idempotent, so a migration
  // that inserts must guard against duplicates itself.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM b"), 2);
}

TEST(RunnerTest, OtherFailuresStopWithTheStatementLabel) {
  TestDb db;
  db.exec("CREATE TABLE a (x NOT NULL)");
  // Makes the failing statement 333 characters long, well past the 200 that the label keeps.
  const std::string long_tail(300, 'y');
  // The filler is a comment inside the statement, before its semicolon, so the splitter keeps it
  // as part of the statement text.
  const std::string failing = "INSERT INTO a VALUES (NULL) /*" + long_tail + "*/;";
  const std::string text = "INSERT INTO a VALUES (1);\n" + failing + "\nINSERT INTO a VALUES (2);";
  Status status = run_migration_idempotent(db.get(), text);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::kDatabaseAt);
  // The label quotes the first 200 characters of the statement: 30 up to and including the comment
  // opener, then 170 of the filler.
  EXPECT_EQ(status.error().label(), "migration statement `" + failing.substr(0, 200) + "`");
  EXPECT_NE(status.error().message().find("NOT NULL constraint failed: a.x"), std::string::npos);
  // Statements before the failure stay applied; later ones never ran.
  EXPECT_EQ(db.rows("SELECT x FROM a"), (Rows{{"1"}}));
}

TEST(RunnerTest, UnversionedAndCurrentStoresRunNothing) {
  // A meta table without the version row: treated as having no version.
  TestDb unversioned;
  // A store at 52 lacks just the table record_link_removals, which the last step creates. Its
  // absence after run_migrations is the sign that no step ran.
  fixtures::build_store_at_version(unversioned, 52);
  unversioned.exec("DELETE FROM meta WHERE key = 'schema_version'");
  // Inspection must succeed without a version row; the missing version is carried in the result
  // and not reported as an error.
  Result<StoreVersion> v = inspect_store(unversioned.get());
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(run_migrations(unversioned.get(), *v).ok());
  EXPECT_FALSE(
      unversioned.text("SELECT name FROM sqlite_master WHERE name = 'record_link_removals'"));

  // One value equals the current version and the other lies beyond it, as if a newer program had
  // written the store.
  for (const char* stamped : {"53", "60"}) {
    TestDb db;
    fixtures::build_store_at_version(db, 52);
    // Changes the number and leaves the version 52 schema in place, so a step that wrongly ran
    // would show up as the new table.
    db.exec(std::string("UPDATE meta SET value = '") + stamped + "' WHERE key = 'schema_version'");
    Result<StoreVersion> current = inspect_store(db.get());
    ASSERT_TRUE(current.ok());
    ASSERT_TRUE(run_migrations(db.get(), *current).ok());
    EXPECT_FALSE(db.text("SELECT name FROM sqlite_master WHERE name = 'record_link_removals'"))
        << stamped;
    // Stamping must not lower a higher number: 60 stays 60 and does not become 53.
    ASSERT_TRUE(stamp_schema_version(db.get(), *current).ok());
    EXPECT_EQ(db.text("SELECT value FROM meta WHERE key = 'schema_version'"), stamped);
  }
}

// ------------------------------------------------------------- every version

class MigrateFromVersionTest : public ::testing::TestWithParam<int> {};

TEST_P(MigrateFromVersionTest, ReachesTheCurrentSchema) {
  const int version = GetParam();
  TestDb db;
  fixtures::build_store_at_version(db, version);
  Result<StoreVersion> before = bring_schema_current(db.get());
  ASSERT_TRUE(before.ok()) << before.error().message();
  EXPECT_TRUE(before->readable);
  // The result describes the store as it was before the upgrade. Stamping needs that value, and so
  // does the replay further down.
  EXPECT_EQ(before->version, version);
  ASSERT_TRUE(stamp_schema_version(db.get(), *before).ok());
  EXPECT_EQ(db.text("SELECT value FROM meta WHERE key = 'schema_version'"), "53");
  expect_same_inventory(fixtures::read_inventory(db), expected_after_migrating_from(version));
  // Nothing is left over from a rebuild or a replaced index.
  EXPECT_FALSE(db.text("SELECT name FROM sqlite_master WHERE name IN ('claims_new', "
                       "'idx_oplog_pending', 'idx_edges_src')"));

  // An open that failed after the migrations (nothing stamped) replays them:
  // the schema comes out the same and so does the data, apart from the
  // weight reset of 40 -> 41, which applies again with a new time.
  // As the engine writes it: with its creation time in microseconds.
  db.exec("INSERT INTO memories (rid, text, created_at, updated_at, last_access, "
          "created_at_unix_micros) VALUES ('r1', 'kept across replays', 1.5, 1, 1, 1500000)");
  // Taken after the insert, so the new row is part of the comparison. Had its microsecond column
  // been left null, a replayed backfill could fill it and the two dumps would differ.
  auto rows = fixtures::dump_rows(db);
  // Passing the earlier result replays from the old version, although meta already holds 53 by
  // now.
  ASSERT_TRUE(run_migrations(db.get(), *before).ok());
  ASSERT_TRUE(run_schema_sql(db.get()).ok());
  expect_same_inventory(fixtures::read_inventory(db), expected_after_migrating_from(version));
  auto replayed = fixtures::dump_rows(db);
  // Stores at 41 or later don't run the reset, so for them these two tables are compared as well.
  // For older ones learned_weights gets a new generation and time, and meta holds the time of the
  // reset.
  if (version <= 40) {
    for (const char* table : {"learned_weights", "meta"}) {
      rows.erase(table);
      replayed.erase(table);
    }
  }
  EXPECT_EQ(replayed, rows);
}

std::vector<int> all_earlier_versions() {
  std::vector<int> versions;
  // Covers 1 to 52, including 38, 39 and 43. No step starts at those three, so they check that a
  // store sitting in a gap goes on with the next step.
  for (int v = 1; v < kSchemaVersion; ++v) versions.push_back(v);
  return versions;
}

INSTANTIATE_TEST_SUITE_P(AllVersions, MigrateFromVersionTest,
                         ::testing::ValuesIn(all_earlier_versions()),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must be unique; this gives v1 to v52.
                           return "v" + std::to_string(info.param);
                         });

TEST(MigrateFromVersionTest, InterruptedAddColumnCompletesOnReplay) {
  TestDb db;
  fixtures::build_store_at_version(db, 49);
  // An earlier open added the column and then failed.
  db.exec("ALTER TABLE memories ADD COLUMN source_turn INTEGER");
  // The step's own ADD COLUMN now fails with a duplicate column name, which the runner tolerates,
  // so the rest of the step still runs.
  Result<StoreVersion> before = bring_schema_current(db.get());
  ASSERT_TRUE(before.ok()) << before.error().message();
  expect_same_inventory(fixtures::read_inventory(db), expected_after_migrating_from(49));
}

// ------------------------------------------------------------- data

// Rows of a version-6 store: the full-text index and the join tables are
// filled from what is there, and the later data steps act on the same rows.
TEST(MigrationDataTest, FromVersion6) {
  TestDb db;
  fixtures::build_store_at_version(db, 6);
  // The three metadata values are numeric times, a time given as a string, and text that isn't
  // JSON. The trigger rows likewise hold a list of two, an empty list and invalid JSON, so the
  // backfills meet good and bad input in one upgrade.
  db.exec(memory_sql("r1", "the quick brown fox", 1700000000.25,
                     R"({"event_time_min": 100, "event_time_max": 200.5})") +
          memory_sql("r2", "lazy dog", 1700000001.0,
                     R"({"event_time_min": "yesterday"})") +
          memory_sql("r3", "sealed", 1700000002.0, "c2VhbGVk") +
          "INSERT INTO trigger_log (trigger_id, trigger_type, urgency, reason, suggested_action, "
          "source_rids, created_at, hlc, origin_actor) VALUES "
          "('t1', 'x', 0.5, 'r', 'a', '[\"r1\", \"r2\"]', 1, x'00', 'me'),"
          "('t2', 'x', 0.5, 'r', 'a', '[]', 1, x'00', 'me'),"
          "('t3', 'x', 0.5, 'r', 'a', 'not json', 1, x'00', 'me');"
          "INSERT INTO patterns (pattern_id, pattern_type, confidence, description, "
          "evidence_rids, entity_names, first_seen, last_confirmed, hlc, origin_actor) VALUES "
          "('p1', 'y', 0.9, 'd', '[\"r1\"]', '[\"Alice\", \"Bob\"]', 1, 1, x'00', 'me');");

  ASSERT_TRUE(bring_schema_current(db.get()).ok());

  // The row was written before the upgrade, so a match means the full-text index was filled from
  // existing memories.
  EXPECT_EQ(db.rows("SELECT m.rid FROM memories_fts JOIN memories m ON m.rowid = memories_fts.rowid "
                    "WHERE memories_fts MATCH 'fox'"),
            (Rows{{"r1"}}));
  // t1 yields one row per array element. The empty list of t2 and the invalid JSON of t3 yield
  // none, and neither makes the upgrade fail.
  EXPECT_EQ(db.rows("SELECT trigger_id, rid FROM trigger_source_rids ORDER BY 1, 2"),
            (Rows{{"t1", "r1"}, {"t1", "r2"}}));
  EXPECT_EQ(db.rows("SELECT pattern_id, rid FROM pattern_evidence"), (Rows{{"p1", "r1"}}));
  EXPECT_EQ(db.rows("SELECT entity_name FROM pattern_entities ORDER BY 1"),
            (Rows{{"Alice"}, {"Bob"}}));
  // 1700000000.25 seconds become 1700000000250000 microseconds, with the fraction kept. The
  // integer 100 reads back as 100.0 because event times are stored as reals, and r2's string gives
  // NULL.
  EXPECT_EQ(db.rows("SELECT rid, created_at_unix_micros, event_time_min, event_time_max, "
                    "namespace, storage_tier, source FROM memories ORDER BY rid"),
            (Rows{{"r1", "1700000000250000", "100.0", "200.5", "default", "hot", "user"},
                  {"r2", "1700000001000000", "NULL", "NULL", "default", "hot", "user"},
                  {"r3", "1700000002000000", "NULL", "NULL", "default", "hot", "user"}}));
  // Seeds the migrations made, beside those of the schema text.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM personality_traits"), 4);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM relation_policies"), 12);
  EXPECT_EQ(db.text("SELECT value FROM meta WHERE key = 'active_generation'"), "0");
  // The log row is written even when nothing needed changing; here the memories already have the
  // source user.
  EXPECT_EQ(db.text("SELECT value FROM meta WHERE key = 'source_normalization_log_v26'"),
            "normalized 0 rows from non-enum source to user");
  // The seed row of 9 -> 10, then the reset of 40 -> 41.
  EXPECT_EQ(db.rows("SELECT w_sim, generation FROM learned_weights"), (Rows{{"0.5", "1"}}));
}

// The edge table of version 15 becomes the claim ledger: renamed, rebuilt
// under its uniqueness key, given propositions; the starter policies and
// the source normalisation arrive on the way. Version 17 starts after the
// rename with the same rows.
class ClaimsRebuildTest : public ::testing::TestWithParam<int> {};

TEST_P(ClaimsRebuildTest, KeepsOneRowPerKeyAndGivesLiveClaimsPropositions) {
  const int version = GetParam();
  TestDb db;
  fixtures::build_store_at_version(db, version);
  // The rename belongs to the step from 16 to 17, so versions 15 and 16 still use the old table
  // and id names.
  const std::string table = version < 17 ? "edges" : "claims";
  const std::string id = version < 17 ? "edge_id" : "claim_id";
  db.exec("INSERT INTO " + table + " (" + id + ", src, dst, rel_type, created_at, tombstoned, "
          "polarity) VALUES "
          // a retracted duplicate written first, then the live row of the same key
          "('e1', 'alice', 'acme', 'works_at', 1.0, 1, 1),"
          "('e2', 'alice', 'acme', 'works_at', 2.0, 0, 1),"
          // its negation coexists and shares the proposition
          "('e3', 'alice', 'acme', 'works_at', 3.0, 0, -1),"
          "('e4', 'bob', 'acme', 'ceo_of', 4.0, 0, 1),"
          "('e5', 'carol', 'initech', 'founded', 5.0, 1, 1);" +
          memory_sql("m1", "a", 1.0) + memory_sql("m2", "b", 2.0) + memory_sql("m3", "c", 3.0) +
          "UPDATE memories SET source = 'chat' WHERE rid = 'm1';"
          "UPDATE memories SET source = 'USER' WHERE rid = 'm2';"
          "UPDATE memories SET source = 'system' WHERE rid = 'm3';");

  ASSERT_TRUE(bring_schema_current(db.get()).ok());

  // e1 and e2 share a key, and the live e2 wins although e1 was written first. e3 stays because
  // its polarity differs, and the retracted e5 stays because no other row has its key.
  EXPECT_EQ(db.rows("SELECT claim_id, tombstoned FROM claims ORDER BY claim_id"),
            (Rows{{"e2", "0"}, {"e3", "0"}, {"e4", "0"}, {"e5", "1"}}));
  // Three live claims give two propositions, since e2 and e3 state the same source, relation and
  // target. Nothing is created for carol, whose claim is retracted.
  EXPECT_EQ(db.rows("SELECT src, rel_type, dst, length(proposition_id) FROM propositions "
                    "ORDER BY src"),
            (Rows{{"alice", "works_at", "acme", "32"}, {"bob", "ceo_of", "acme", "32"}}));
  // Checks that the ids point at the matching proposition and are not merely filled in: e2, e3 and
  // e4 make three.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM claims c JOIN propositions p USING (proposition_id) "
                       "WHERE c.src = p.src AND c.dst = p.dst AND c.rel_type = p.rel_type"),
            3);
  EXPECT_EQ(db.text("SELECT proposition_id FROM claims WHERE claim_id = 'e5'"), std::nullopt);
  // The old name and id column must still read the same four rows after the rename.
  EXPECT_EQ(db.rows("SELECT edge_id FROM edges ORDER BY edge_id"),
            (Rows{{"e2"}, {"e3"}, {"e4"}, {"e5"}}));

  // chat is outside the allowed values and USER differs in case, so both become user; system is
  // kept. That accounts for the 2 in the log below.
  EXPECT_EQ(db.rows("SELECT rid, source FROM memories ORDER BY rid"),
            (Rows{{"m1", "user"}, {"m2", "user"}, {"m3", "system"}}));
  EXPECT_EQ(db.text("SELECT value FROM meta WHERE key = 'source_normalization_log_v26'"),
            "normalized 2 rows from non-enum source to user");

  if (version > 15) {
    // Stores made after the starter policies never get them.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM relation_policies"), 0);
    return;
  }
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM relation_policies"), 12);
  EXPECT_EQ(db.rows("SELECT relation_type, overlap_allowed, temporal_required, "
                    "missing_time_severity, uniqueness_scope FROM relation_policies "
                    "WHERE namespace = '*' AND relation_type IN ('ceo_of', 'speaks') ORDER BY 1"),
            (Rows{{"ceo_of", "0", "1", "medium", "[\"dst\"]"},
                  {"speaks", "1", "0", "low", "[\"dst\"]"}}));
}

// From 15 the seeding, the rename and the rebuild all run; 16 starts after the seeding, and 17
// after the rename as well.
INSTANTIATE_TEST_SUITE_P(Versions, ClaimsRebuildTest, ::testing::Values(15, 16, 17),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "v" + std::to_string(info.param);
                         });

TEST(MigrationDataTest, FromVersion32DemandIsRescopedAndGeneratedColumnsWork) {
  TestDb db;
  fixtures::build_store_at_version(db, 32);
  db.exec("INSERT INTO recall_demand VALUES ('who is alice', 'Who is Alice?', 3, 2.1, 9, 5.0);" +
          memory_sql("r1", "x", 1.0, R"({"kind": "task"})"));
  ASSERT_TRUE(bring_schema_current(db.get()).ok());
  // The old rows are dropped and not converted. The table now takes seven values where the insert
  // above gave six.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM recall_demand"), 0);
  db.exec("INSERT INTO recall_demand VALUES ('a', 'q', 's', 1, 0.5, 1, 1.0),"
          "('b', 'q', 's', 1, 0.5, 1, 1.0)");
  // The row predates the column, so its kind has to come from the metadata JSON.
  EXPECT_EQ(db.text("SELECT kind FROM memories WHERE rid = 'r1'"), "task");
}

TEST(MigrationDataTest, FromVersion40TheLearnedWeightsAreReset) {
  TestDb db;
  fixtures::build_store_at_version(db, 40);
  // The weights here all differ from the values the reset writes, so a column it missed would
  // show.
  db.exec("UPDATE learned_weights SET w_sim = 0.9, w_decay = 0.05, w_recency = 0.05, "
          "gate_tau = 0.4, alpha_imp = 0.5, keyword_boost = 0.1, feedback_count = 3, "
          "generation = 7, updated_at = 10.0");
  // Read before the upgrade, so a time written during it cannot be smaller.
  const std::int64_t start = now_secs();
  ASSERT_TRUE(bring_schema_current(db.get()).ok());
  // The reset replaces the six tuning values, keeps feedback_count at 3 and raises generation from
  // 7 to 8 instead of starting it again.
  EXPECT_EQ(db.rows("SELECT w_sim, w_decay, w_recency, gate_tau, alpha_imp, keyword_boost, "
                    "feedback_count, generation FROM learned_weights"),
            (Rows{{"0.5", "0.2", "0.3", "0.25", "0.8", "0.31", "3", "8"}}));
  EXPECT_EQ(db.text("SELECT typeof(updated_at) FROM learned_weights"), "real");
  EXPECT_GE(db.integer("SELECT CAST(updated_at AS INTEGER) FROM learned_weights"), start);
  // The upgrade time stays: the schema text's seed '0' does not replace it.
  EXPECT_GE(db.integer("SELECT CAST(value AS INTEGER) FROM meta WHERE key = "
                       "'ranking_feature_epoch'"),
            start);
}

TEST(MigrationDataTest, FromVersion43TheRollupTablesArriveAndNothingEarlierRuns) {
  TestDb db;
  fixtures::build_store_at_version(db, 43);
  // Marks the row so that a wrongly run reset would be visible, since that would change both
  // values.
  db.exec("UPDATE learned_weights SET w_sim = 0.9, generation = 7");
  ASSERT_TRUE(bring_schema_current(db.get()).ok());
  EXPECT_EQ(db.rows("SELECT w_sim, generation FROM learned_weights"), (Rows{{"0.9", "7"}}));
  // This is the seed from the schema text; an upgrade time here would mean the reset had run.
  EXPECT_EQ(db.text("SELECT value FROM meta WHERE key = 'ranking_feature_epoch'"), "0");
  db.exec(memory_sql("m1", "rollup", 1.0) +
          "INSERT INTO rollup_impressions (impression_id, rollup_rid, query_hash, namespace, "
          "rank, score, requested_count, query_shape, created_at) VALUES "
          "('i1', 'm1', 'q', 'n', 0, 0.5, 3, 'list', 1);"
          "INSERT INTO rollup_impression_children VALUES ('i1', 'c1', 0, 0.2);");
  // Child c1 was already returned for impression i1, so adding it as an omission must be refused.
  // Matching the message shows that this rule stopped the insert, and not some other constraint.
  EXPECT_NE(db.exec_error("INSERT INTO rollup_impression_additions VALUES "
                          "('i1', 'c1', 'caller_false_negative', 1)")
                .find("rollup omission was already returned"),
            std::string::npos);
}

TEST(MigrationDataTest, FromVersion44RollupRowsKeepTheirValues) {
  TestDb db;
  fixtures::build_store_at_version(db, 44);
  db.exec(memory_sql("m1", "rollup", 1.0) +
          "INSERT INTO rollup_impressions (impression_id, rollup_rid, query_hash, namespace, "
          "rank, score, expansion_payload_hash, created_at, expanded_at) VALUES "
          "('i1', 'm1', 'q', 'n', 2, 0.5, 'h', 1.0, 2.0);"
          "INSERT INTO rollup_impression_children VALUES ('i1', 'c1', 0);");
  ASSERT_TRUE(bring_schema_current(db.get()).ok());
  // The four old values survive and the columns added since read NULL, with no invented defaults.
  EXPECT_EQ(db.rows("SELECT rank, score, expansion_payload_hash, expanded_at, "
                    "outcome_payload_hash, outcome_finalized_at, requested_count, query_shape "
                    "FROM rollup_impressions"),
            (Rows{{"2", "0.5", "h", "2.0", "NULL", "NULL", "NULL", "NULL"}}));
  EXPECT_EQ(db.rows("SELECT child_rid, rank, score FROM rollup_impression_children"),
            (Rows{{"c1", "0", "NULL"}}));
  // The existing row passes the CHECK with a NULL query_shape, but a value outside the permitted
  // set is refused in an upgraded store too.
  EXPECT_NE(db.exec_error("UPDATE rollup_impressions SET query_shape = 'table'").find("CHECK"),
            std::string::npos);
}

TEST(MigrationDataTest, FromVersion47EventTimesComeFromNumericMetadataOnly) {
  TestDb db;
  fixtures::build_store_at_version(db, 47);
  db.exec(memory_sql("a", "x", 1.0, R"({"event_time_min": 5, "event_time_max": 7.5})") +
          memory_sql("b", "x", 1.0, R"({"event_time_min": "soon", "event_time_max": true})") +
          memory_sql("c", "x", 1.0, "not json at all") + memory_sql("d", "x", 1.0, "[1, 2]") +
          "UPDATE memories SET metadata = NULL WHERE rid = 'd';");
  ASSERT_TRUE(bring_schema_current(db.get()).ok());
  // Row b shows that a JSON true is not taken as the number 1, and d that NULL metadata is
  // accepted.
  EXPECT_EQ(db.rows("SELECT rid, event_time_min, event_time_max FROM memories ORDER BY rid"),
            (Rows{{"a", "5.0", "7.5"}, {"b", "NULL", "NULL"}, {"c", "NULL", "NULL"},
                  {"d", "NULL", "NULL"}}));
  // INDEXED BY makes SQLite reject the query if the index is missing or can't serve it, so this
  // checks the index as well as the row.
  EXPECT_EQ(db.text("SELECT rid FROM memories INDEXED BY idx_memories_event_time "
                    "WHERE namespace = 'default' AND event_time_min IS NOT NULL"),
            "a");
}

TEST(MigrationDataTest, FromVersion49TheMarkerTriggersGuardTheNewColumn) {
  TestDb db;
  fixtures::build_store_at_version(db, 48);
  // The name has a letter outside ASCII, which SQLite's built-in lower() leaves unchanged, so
  // folding in SQL would give a wrong normalised name.
  db.exec(memory_sql("old", "x", 1.0) +
          "INSERT INTO memory_entities VALUES ('old', 'MÜNSTER');");
  ASSERT_TRUE(bring_schema_current(db.get()).ok());
  // No SQL backfill of the normalised name: open fills it with Unicode rules.
  EXPECT_EQ(db.text("SELECT entity_name_norm FROM memory_entities"), std::nullopt);
  EXPECT_EQ(db.text("SELECT source_turn FROM memories"), std::nullopt);
  EXPECT_EQ(db.text("SELECT value FROM meta WHERE key = 'source_turn_backfill_complete'"),
            std::nullopt);
  // This insert gives no source_turn. It sets the completion marker, absent until now, to 0 and
  // starts the epoch at 1.
  db.exec(memory_sql("new", "y", 2.0));
  EXPECT_EQ(db.text("SELECT value FROM meta WHERE key = 'source_turn_backfill_complete'"), "0");
  EXPECT_EQ(db.text("SELECT value FROM meta WHERE key = 'source_turn_invalidation_epoch'"), "1");
}

TEST(MigrationDataTest, FromVersion52OnlyTheLastStepRuns) {
  TestDb db;
  fixtures::build_store_at_version(db, 52);
  db.exec("UPDATE learned_weights SET w_sim = 0.9, generation = 7;"
          "INSERT INTO learned_relation_patterns VALUES ('n', 'r', 'p', 2, 1, 1, 1);");
  const auto before = fixtures::dump_rows(db);
  ASSERT_TRUE(bring_schema_current(db.get()).ok());
  auto after = fixtures::dump_rows(db);
  // The dump must have an entry for the new table before it is removed from the comparison;
  // otherwise a step that never ran would pass.
  EXPECT_EQ(after.count("record_link_removals"), 1u);
  after.erase("record_link_removals");
  // Equality covers meta too, so the stored version is still 52 at this point:
  // bring_schema_current does not stamp.
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace korvane
