/*
 * Exercises the database engine against real SQLite stores, asserting on what an open writes,
 * keeps or refuses. Many tests follow one path: open once to create the store, drop that handle,
 * edit rows through a separate raw connection, then open again and compare the handle's accessors
 * with the stored meta rows. The raw edits must happen while no handle is alive, because the
 * settings under test are loaded during the open. The settings and statistics tests mostly use
 * in-memory stores, where state is seeded through the live handle and read back through it.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/log.h"
#include "engine/store/meta.h"
#include "engine/store/stats.h"
#include "engine/store/store_fixtures_test.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Width passed to each open that takes one. Opens through with_default pass none and must work it
// out from the file.
constexpr std::size_t kDim = 384;

// A fresh directory per test, removed afterwards; the read-pool size comes
// from the environment, so every test starts without it.
class EngineTest : public fixtures::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ::unsetenv("KORVANEDB_READ_POOL");
  }
  // Runs even when an ASSERT ends the test early, so a pool size set by one test cannot leak into
  // the next one in the same process.
  void TearDown() override {
    ::unsetenv("KORVANEDB_READ_POOL");
    StoreTest::TearDown();
  }

  // This overload hides the base class's version of the name, so the call has to be qualified to
  // reach it.
  std::unique_ptr<KorvaneDB> open_ok(const std::string& p) { return StoreTest::open_ok(p, kDim); }

  // Reads a meta value through its own connection, so it sees only what was committed to the file
  // and works when an open was refused or the handle is already closed. A missing key and a failed
  // read both give nullopt, but the failed read also fails the test. EXPECT is used because ASSERT
  // needs a void function.
  std::optional<std::string> raw_meta(const std::string& key) {
    auto conn = db::Connection::open(path());
    EXPECT_TRUE(conn.ok());
    auto v = get_meta(*conn, key);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : std::nullopt;
  }
};

// Reads a meta value through the handle's own connection, which also works for in-memory stores
// that no second connection could see. The guard is released on return, so callers can take the
// connection again afterwards.
std::optional<std::string> meta_of(KorvaneDB& db, std::string_view key) {
  ConnGuard guard = db.conn();
  auto v = get_meta(*guard, key);
  EXPECT_TRUE(v.ok());
  return v.ok() ? *v : std::nullopt;
}

// Checks each default twice where it can: as the text stored in meta and as the value the handle
// loaded from it, since a mismatch would only show up at the next open.
TEST_F(EngineTest, FreshFileGetsCurrentVersionAndNewStoreDefaults) {
  auto db = open_ok(path());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(meta_of(*db, "schema_version"), "53");
  EXPECT_EQ(meta_of(*db, "status_read_policy"), "exclude_superseded");
  EXPECT_EQ(meta_of(*db, "provenance_gate_mode"), "enforce");
  EXPECT_EQ(meta_of(*db, "active_generation"), "0");
  EXPECT_EQ(meta_of(*db, "source_turn_backfill_complete"), "1");
  EXPECT_TRUE(db->status_read_policy());
  EXPECT_EQ(db->provenance_gate_mode(), GateMode::kEnforce);

  const std::string& actor = db->actor_id();
  ASSERT_EQ(actor.size(), 36u);
  // Index 14 is the version digit: eight hex digits, a hyphen, four hex digits and another hyphen
  // come before it.
  EXPECT_EQ(actor[14], '7');  // UUIDv7
  EXPECT_EQ(meta_of(*db, "actor_id"), actor);
  EXPECT_EQ(meta_of(*db, "node_id"), std::to_string(db->node_id()));
  // The clock must carry the same node id as the handle, otherwise its timestamps would be
  // attributed to a different node than the one stored.
  EXPECT_EQ(db->hlc().node_id(), db->node_id());

  // Four is the size used when the environment variable is not set.
  EXPECT_EQ(db->read_pool_size(), 4u);
  EXPECT_FALSE(db->is_encrypted());
  EXPECT_EQ(db->embedding_dim(), kDim);
  EXPECT_EQ(db->db_path(), path());
  EXPECT_TRUE(db->close().ok());
}

// A separate connection to a plain in-memory SQLite database gets its own empty database, so
// pooled readers would not see the writer's tables. Finding the scratch row proves that the read
// connection shares the writer's data.
TEST_F(EngineTest, InMemoryStoreHasNoReadPoolAndReadsUseTheWriter) {
  auto db = open_ok(":memory:");
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->read_pool_size(), 0u);
  {
    // The inner scope gives the writer back before read_conn() is called, because with no pool
    // both guards stand for the same connection.
    ConnGuard w = db->conn();
    ASSERT_TRUE(w->exec("CREATE TABLE scratch (a); INSERT INTO scratch VALUES (1)").ok());
  }
  ConnGuard r = db->read_conn();
  auto n = r->query_int64("SELECT COUNT(*) FROM scratch");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
}

// The first handle lives in its own block, so it is closed and destroyed before the second open
// and everything compared below must have come from the file.
TEST_F(EngineTest, ReopenKeepsIdentitiesAndSettings) {
  std::string actor;
  std::uint32_t node = 0;
  {
    auto db = open_ok(path());
    ASSERT_NE(db, nullptr);
    actor = db->actor_id();
    node = db->node_id();
    ASSERT_TRUE(db->set_status_read_policy(false).ok());
    ASSERT_TRUE(db->set_provenance_gate_mode(GateMode::kOff).ok());
    ASSERT_TRUE(db->set_synthesis_fanout_cap(5).ok());
    ASSERT_TRUE(db->close().ok());
  }
  auto db = open_ok(path());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->actor_id(), actor);
  EXPECT_EQ(db->node_id(), node);
  EXPECT_FALSE(db->status_read_policy());
  // The boolean is stored as a word: false is "legacy" and true is "exclude_superseded".
  EXPECT_EQ(meta_of(*db, "status_read_policy"), "legacy");
  EXPECT_EQ(db->provenance_gate_mode(), GateMode::kOff);
  auto cap = db->synthesis_fanout_cap();
  ASSERT_TRUE(cap.ok());
  EXPECT_EQ(*cap, 5u);
}

TEST_F(EngineTest, MetaOnlyFileRunsNoMigrationAndOpensInWarnMode) {
  // Creates the file before the engine touches it, leaving a table but no schema_version row. That
  // sets it apart from an empty file, whose gate would start as "enforce".
  raw_exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  auto db = open_ok(path());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(meta_of(*db, "schema_version"), "53");
  // No readable version: the new-store policy applies, but the file had a
  // table, so the gate starts in warn mode.
  EXPECT_TRUE(db->status_read_policy());
  EXPECT_EQ(meta_of(*db, "provenance_gate_mode"), "warn");
  EXPECT_EQ(db->provenance_gate_mode(), GateMode::kWarn);
}

TEST_F(EngineTest, UpgradedStoreWithoutSettingsReadsLegacyAndWarn) {
  { ASSERT_NE(open_ok(path()), nullptr); }
  // Leaves a store that has a readable version but neither setting, which must not be given the
  // stricter new-store defaults.
  raw_exec(
      "DELETE FROM meta WHERE key IN ('status_read_policy', 'provenance_gate_mode'); "
      "UPDATE meta SET value = '53' WHERE key = 'schema_version'");
  auto db = open_ok(path());
  ASSERT_NE(db, nullptr);
  EXPECT_FALSE(db->status_read_policy());
  // The two missing settings are handled differently: the read policy falls back to legacy in
  // memory and its row stays absent, while the gate mode is written back as "warn".
  EXPECT_EQ(meta_of(*db, "status_read_policy"), std::nullopt);
  EXPECT_EQ(meta_of(*db, "provenance_gate_mode"), "warn");
}

// Stamping the version must not lower it: 60 is above the current 53, so an open leaves the row
// alone.
TEST_F(EngineTest, NewerStoredVersionIsKept) {
  { ASSERT_NE(open_ok(path()), nullptr); }
  raw_exec("UPDATE meta SET value = '60' WHERE key = 'schema_version'");
  auto db = open_ok(path());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(meta_of(*db, "schema_version"), "60");
}

// A version that is present but not an integer is an error, unlike an absent one, which is
// accepted. The refused open must also leave the bad value in the file, which is why it is checked
// with a raw read.
TEST_F(EngineTest, NonIntegerSchemaVersionRefusesTheOpen) {
  { ASSERT_NE(open_ok(path()), nullptr); }
  raw_exec("UPDATE meta SET value = 'fifty' WHERE key = 'schema_version'");
  auto db = KorvaneDB::create(path(), kDim);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind(), ErrorKind::kDatabaseAt);
  EXPECT_EQ(db.error().label(), "schema_version");
  EXPECT_NE(db.error().message().find("\"fifty\""), std::string::npos) << db.error().message();
  EXPECT_EQ(raw_meta("schema_version"), "fifty");
}

// The handle and its clock agree on a substitute id, but the row still says 'abc' after the open,
// so the replacement does not persist.
TEST_F(EngineTest, UnparsableNodeIdIsReplacedForThisHandleOnly) {
  { ASSERT_NE(open_ok(path()), nullptr); }
  raw_exec("UPDATE meta SET value = 'abc' WHERE key = 'node_id'");
  auto db = open_ok(path());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(meta_of(*db, "node_id"), "abc");
  EXPECT_EQ(db->hlc().node_id(), db->node_id());
}

TEST_F(EngineTest, StoredNodeIdAcceptsLeadingPlusAndFullRange) {
  { ASSERT_NE(open_ok(path()), nullptr); }
  // 4294967295 is the largest 32-bit unsigned value, so this covers the top of the range as well
  // as the optional plus sign.
  raw_exec("UPDATE meta SET value = '+4294967295' WHERE key = 'node_id'");
  auto db = open_ok(path());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->node_id(), 4294967295u);
}

TEST_F(EngineTest, GateModeIsParsedLeniently) {
  { ASSERT_NE(open_ok(path()), nullptr); }
  // Surrounding spaces and letter case are ignored, so "  Enforce " is read as "enforce".
  raw_exec("UPDATE meta SET value = '  Enforce ' WHERE key = 'provenance_gate_mode'");
  auto db = open_ok(path());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->provenance_gate_mode(), GateMode::kEnforce);
}

TEST_F(EngineTest, MalformedGateModeFailsTheOpenWithTheParserText) {
  { ASSERT_NE(open_ok(path()), nullptr); }
  raw_exec("UPDATE meta SET value = ' Strict' WHERE key = 'provenance_gate_mode'");
  auto db = KorvaneDB::create(path(), kDim);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind(), ErrorKind::kProvenanceInconsistent);
  // The message shows the word after trimming and lowercasing, so the stored ' Strict' is reported
  // as 'strict'.
  EXPECT_EQ(db.error().message(),
            "provenance rejected at provenance_gate_mode: malformed gate mode 'strict' "
            "(expected off|warn|enforce); refusing to silently disable the provenance gate");
}

TEST(GateModeTest, ParsesTrimmedCaseInsensitiveWords) {
  EXPECT_EQ(*parse_gate_mode("off"), GateMode::kOff);
  EXPECT_EQ(*parse_gate_mode(" WARN\t"), GateMode::kWarn);
  EXPECT_EQ(*parse_gate_mode("Enforce"), GateMode::kEnforce);
  // Blank text is an error rather than a way to say "off", and "enforced" shows that the whole
  // word has to match, not just its start.
  for (std::string_view bad : {"", "   ", "disabled", "on", "enforced"}) {
    auto r = parse_gate_mode(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::kProvenanceInconsistent);
  }
  // The byte conversion returns a plain mode and has no way to report an error; 7 comes back as
  // kOff.
  EXPECT_EQ(gate_mode_from_byte(7), GateMode::kOff);
}

TEST_F(EngineTest, MalformedFanoutCapFailsTheOpen) {
  { ASSERT_NE(open_ok(path()), nullptr); }
  // The cap parser does not trim, unlike the gate mode parser, so a single leading space is enough
  // to fail the open. The error quotes the raw value to make that space visible.
  raw_exec("INSERT INTO meta (key, value) VALUES ('synthesis_fanout_cap', ' 64')");
  auto db = KorvaneDB::create(path(), kDim);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(),
            "invalid input: meta.synthesis_fanout_cap must be in 1..=9223372036854775807, "
            "got \" 64\"");
}

TEST_F(EngineTest, EncryptedFlagWithoutKeyIsRefused) {
  { ASSERT_NE(open_ok(path()), nullptr); }
  // The flag row alone triggers the refusal; this store was created without a key and has no
  // wrapped key stored.
  raw_exec("INSERT INTO meta (key, value) VALUES ('encryption_enabled', '1')");
  auto db = KorvaneDB::create(path(), kDim);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind(), ErrorKind::kEncryption);
  EXPECT_EQ(db.error().message(),
            "encryption error: database is encrypted but no master_key provided");
}

TEST_F(EngineTest, ReadPoolSizeComesFromTheEnvironment) {
  struct Case {
    const char* value;
    std::size_t expected;
  };
  // The size is parsed strictly, with one optional plus sign allowed. " 2", "two" and the empty
  // string fall back to 4 without failing the open, while "0" is a valid size that turns the pool
  // off.
  for (const Case& c : {Case{"0", 0}, Case{"+2", 2}, Case{" 2", 4}, Case{"two", 4},
                        Case{"", 4}, Case{"16", 16}}) {
    ::setenv("KORVANEDB_READ_POOL", c.value, 1);
    auto db = open_ok(path());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->read_pool_size(), c.expected) << "KORVANEDB_READ_POOL='" << c.value << "'";
  }
}

TEST_F(EngineTest, ReadConnectionsSeeCommittedWrites) {
  ::setenv("KORVANEDB_READ_POOL", "2", 1);
  auto db = open_ok(path());
  ASSERT_NE(db, nullptr);
  {
    // The insert commits on its own and the scope returns the writer, so the pooled readers below
    // start from the committed state.
    ConnGuard w = db->conn();
    ASSERT_TRUE(w->exec("INSERT INTO meta (key, value) VALUES ('probe', 'x')").ok());
  }
  // Three reads through a pool of two only work if each guard hands its slot back at the end of
  // the iteration.
  for (int i = 0; i < 3; ++i) {
    ConnGuard r = db->read_conn();
    auto v = get_meta(*r, "probe");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, "x");
  }
  // With one slot held, the next reader gets the other one instead of waiting.
  ConnGuard first = db->read_conn();
  ConnGuard second = db->read_conn();
  EXPECT_NE(&first.get(), &second.get());
}

// SQLite cannot open a directory as a database file, so the failure happens before any later setup
// step and must carry the "open" label.
TEST_F(EngineTest, UnopenablePathFailsAtTheOpenStep) {
  auto db = KorvaneDB::create(dir().string(), kDim);  // a directory
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind(), ErrorKind::kDatabaseAt);
  EXPECT_EQ(db.error().label(), "open");
}

// A trigger that refuses one meta key makes exactly the step that writes it
// fail, so the error must carry that step's label.
TEST_F(EngineTest, FailingStepsCarryTheirLabels) {
  struct Case {
    const char* prepare;  // SQL run on the store before the reopen
    const char* label;
  };
  // Identity and backfill rows are deleted first because they are written only when missing. The
  // version and active_generation rows need no deletion: their inserts are attempted on every
  // open, and a BEFORE INSERT trigger fires even when the row already exists.
  const Case cases[] = {
      {"UPDATE meta SET value = '53' WHERE key = 'schema_version';"
       "CREATE TRIGGER block BEFORE INSERT ON meta WHEN NEW.key = 'schema_version' "
       "BEGIN SELECT RAISE(ABORT, 'blocked'); END;",
       "version_stamp"},
      {"CREATE TRIGGER block BEFORE INSERT ON meta WHEN NEW.key = 'active_generation' "
       "BEGIN SELECT RAISE(ABORT, 'blocked'); END;",
       "fresh_defaults"},
      {"DELETE FROM meta WHERE key = 'actor_id';"
       "CREATE TRIGGER block BEFORE INSERT ON meta WHEN NEW.key = 'actor_id' "
       "BEGIN SELECT RAISE(ABORT, 'blocked'); END;",
       "actor_id"},
      {"DELETE FROM meta WHERE key = 'node_id';"
       "CREATE TRIGGER block BEFORE INSERT ON meta WHEN NEW.key = 'node_id' "
       "BEGIN SELECT RAISE(ABORT, 'blocked'); END;",
       "node_id"},
      {"INSERT INTO meta (key, value) VALUES ('reembed_state', '{\"generation\": 1}');"
       "CREATE TRIGGER block BEFORE INSERT ON reembed_events "
       "BEGIN SELECT RAISE(ABORT, 'blocked'); END;",
       "reembed_recovery"},
      {"DELETE FROM meta WHERE key = 'source_turn_backfill_complete';"
       "CREATE TRIGGER block BEFORE INSERT ON meta WHEN NEW.key = "
       "'source_turn_backfill_complete' BEGIN SELECT RAISE(ABORT, 'blocked'); END;",
       "source_turn_backfill"},
  };
  for (const Case& c : cases) {
    // Starts each case from an empty directory, since the previous case's trigger is stored in the
    // file and would fail this one at the wrong step.
    fs::remove_all(dir());
    fs::create_directories(dir());
    { ASSERT_NE(open_ok(path()), nullptr); }
    raw_exec(c.prepare);
    auto db = KorvaneDB::create(path(), kDim);
    ASSERT_FALSE(db.ok()) << c.label;
    EXPECT_EQ(db.error().kind(), ErrorKind::kDatabaseAt) << c.label;
    EXPECT_EQ(db.error().label(), c.label);
    // The text passed to RAISE becomes SQLite's error message, so this also checks that the cause
    // is kept behind the step label.
    EXPECT_EQ(db.error().message(), std::string("database error at ") + c.label + ": blocked");
  }
}

// An interrupted run is settled by comparing active_generation with the generation in
// reembed_state. With 2 against 3 the swap was not committed and the staged data is discarded;
// with 3 against 3 it was committed and the run counts as completed.
TEST_F(EngineTest, InterruptedReembedIsSettledByGeneration) {
  struct Case {
    const char* active;
    const char* phase;
    const char* recovery;
    const char* reason;
  };
  const Case cases[] = {
      {"2", "Aborted", "discarded_staging",
       "crash at phase Swapping; SQL swap not committed (active_generation=2 < "
       "in_flight_generation=3)"},
      {"3", "Completed", "completed_durable",
       "crash at phase Swapping; SQL swap committed (active_generation=3 >= "
       "in_flight_generation=3); SearchState rebuilt at new generation"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir());
    fs::create_directories(dir());
    { ASSERT_NE(open_ok(path()), nullptr); }
    // Recreates what a crash during the swap leaves behind: the state row for generation 3 and a
    // memory that still holds staged embedding columns.
    raw_exec(std::string("UPDATE meta SET value = '") + c.active +
             "' WHERE key = 'active_generation';"
             "INSERT INTO meta (key, value) VALUES ('reembed_state', "
             "'{\"generation\": 3, \"phase\": \"Swapping\"}');"
             "INSERT INTO memories (rid, text, created_at, updated_at, last_access, "
             "embedding_new, embedding_new_model) VALUES ('r1', 't', 1, 1, 1, x'00', 'm')");
    std::vector<std::string> summaries;
    // The sink is installed before the open because recovery runs and logs inside it. Filtering by
    // target keeps other warnings from the same open out of the count.
    set_log_sink(
        [&](const LogRecord& r) {
          if (r.target != "korvanedb::reembed::recovery") return;
          for (const LogField& f : r.fields) {
            if (f.key == "summary") summaries.push_back(f.value);
          }
        },
        LogLevel::kWarn);
    auto db = open_ok(path());
    // Must come before the ASSERT checks: a failing one returns from the test and would leave a
    // global sink holding a reference to the destroyed summaries vector.
    clear_log_sink();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0], std::string(c.recovery) +
                                (std::string(c.recovery) == "discarded_staging"
                                     ? " (in-flight gen 3 phase Swapping)"
                                     : " (gen 3 phase Swapping)"));
    ConnGuard g = db->conn();
    // The staging columns are emptied in both outcomes, so a completed swap leaves nothing behind
    // either.
    EXPECT_EQ(*g->query_int64("SELECT COUNT(*) FROM memories WHERE embedding_new IS NOT NULL "
                              "OR embedding_new_model IS NOT NULL"),
              0);
    // Removing the state row is what keeps the next open from settling the same run again.
    EXPECT_EQ(*get_meta(*g, "reembed_state"), std::nullopt);
    auto ev = g->prepare("SELECT generation, phase, timestamp, payload_json FROM reembed_events");
    ASSERT_TRUE(ev.ok());
    ASSERT_TRUE(ev->step_row().ok());
    EXPECT_EQ(ev->column_int64(0), 3);
    EXPECT_EQ(ev->column_text(1), c.phase);
    EXPECT_GT(ev->column_double(2), 1.6e9);
    // The payload is compared as exact text, so key order, the absence of spaces and the unquoted
    // generation number are all part of the expectation.
    EXPECT_EQ(ev->column_text(3), std::string("{\"active_generation_after\":") + c.active +
                                      ",\"reason\":\"" + c.reason + "\",\"recovery\":\"" +
                                      c.recovery + "\"}");
    // A step that yields false means no further row, so exactly one event was recorded.
    EXPECT_FALSE(*ev->step());
  }
}

TEST_F(EngineTest, UnreadableReembedStateIsLeftInPlace) {
  // A generation has to be a non-negative integer inside a JSON object. Negative, fractional,
  // quoted, array and non-JSON forms do not fail the open; the row is kept unchanged and no
  // recovery event is written.
  for (const char* state : {"{\"generation\": -1}", "{\"generation\": 2.5}",
                            "{\"generation\": \"3\"}", "[3]", "not json"}) {
    fs::remove_all(dir());
    fs::create_directories(dir());
    { ASSERT_NE(open_ok(path()), nullptr); }
    // Uses put_meta on a separate connection so the JSON needs no SQL quoting, and closes it
    // before the engine opens the file.
    auto conn = db::Connection::open(path());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(put_meta(*conn, "reembed_state", state).ok());
    ASSERT_TRUE(conn->close().ok());
    auto db = open_ok(path());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(meta_of(*db, "reembed_state"), state);
    ConnGuard g = db->conn();
    EXPECT_EQ(*g->query_int64("SELECT COUNT(*) FROM reembed_events"), 0) << state;
  }
}

TEST_F(EngineTest, ActiveSessionsAndPendingOpsAreLoaded) {
  { ASSERT_NE(open_ok(path()), nullptr); }
  raw_exec(
      "INSERT INTO oplog (op_id, op_type, timestamp, payload, actor_id, applied) VALUES "
      "('a', 'record', 1, '{}', 'x', 0), ('b', 'record', 1, '{}', 'x', 1)");
  auto db = open_ok(path());
  ASSERT_NE(db, nullptr);
  // The counter is loaded from the oplog at open and counts unapplied rows only: 'a' has applied =
  // 0, 'b' has applied = 1.
  EXPECT_EQ(db->counters().pending_ops.load(), 1);
}

TEST_F(EngineTest, CloseFlushesAndClosesTheWriteConnection) {
  auto db = open_ok(path());
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->set_synthesis_fanout_cap(3).ok());  // leaves a cached statement
  EXPECT_TRUE(db->close().ok());
  // conn() still hands out a guard after close; it is the connection inside that is no longer
  // open.
  EXPECT_FALSE(db->conn()->is_open());
  // A closed handle answers with an error rather than touching SQLite.
  auto after = db->synthesis_fanout_cap();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "database error: connection is closed");
  // Read from the file through a fresh connection, which proves the value written before the close
  // was persisted.
  EXPECT_EQ(raw_meta("synthesis_fanout_cap"), "3");
}

TEST_F(EngineTest, WriteConnectionRefusesSchemaTampering) {
  auto db = open_ok(path());
  ASSERT_NE(db, nullptr);
  ConnGuard g = db->conn();
  EXPECT_FALSE(g->exec("PRAGMA writable_schema = ON; DELETE FROM sqlite_master").ok());
  EXPECT_FALSE(g->exec("SELECT load_extension('libc.so.6')").ok());
}

TEST_F(EngineTest, EncryptedStoreKeepsItsWrappedKeyAndRefusesOtherKeys) {
  MasterKey key{};
  key.fill(7);
  {
    auto db = KorvaneDB::create_encrypted(path(), kDim, key);
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_TRUE((*db)->is_encrypted());
  }
  // Taken after the first handle is gone, to compare with the value after a second open. The raw
  // connection has no key, so these meta rows are readable without one.
  const auto wrapped = raw_meta("encrypted_dek");
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(raw_meta("encryption_enabled"), "1");
  {
    auto again = KorvaneDB::create_encrypted(path(), kDim, key);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_TRUE((*again)->is_encrypted());
  }
  EXPECT_EQ(raw_meta("encrypted_dek"), wrapped);  // never rewrapped

  MasterKey wrong = key;
  // Flips a single bit of the key, the smallest possible difference, which must still make
  // unwrapping fail instead of yielding a wrong data key.
  wrong[0] ^= 1;
  auto refused = KorvaneDB::create_encrypted(path(), kDim, wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "encryption error: decrypt failed (wrong key?)");

  // Without a key the open refuses, and leaves the store as it found it: the
  // node id it would have written goes with the rest of its setup.
  raw_exec("DELETE FROM meta WHERE key = 'node_id'");
  auto keyless = KorvaneDB::create(path(), kDim);
  ASSERT_FALSE(keyless.ok());
  EXPECT_EQ(keyless.error().kind(), ErrorKind::kEncryption);
  EXPECT_FALSE(raw_meta("node_id").has_value());
}

TEST_F(EngineTest, EncryptedStoreWithCorruptWrappedKeyFailsWithTheDecoderReason) {
  MasterKey key{};
  { ASSERT_TRUE(KorvaneDB::create_encrypted(path(), kDim, key).ok()); }
  // A space and an exclamation mark are outside the base64 alphabet, so the failure comes from
  // decoding and the key itself is not yet in play.
  raw_exec("UPDATE meta SET value = 'not base64!' WHERE key = 'encrypted_dek'");
  auto db = KorvaneDB::create_encrypted(path(), kDim, key);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind(), ErrorKind::kEncryption);
  // Searching backwards from position 0 and finding 0 means "starts with". The decoder's own
  // wording after the prefix is left open.
  EXPECT_EQ(db.error().message().rfind("encryption error: DEK base64: ", 0), 0u)
      << db.error().message();
}

TEST_F(EngineTest, EntityNamesGetTheirLowercaseFormAtOpen) {
  { ASSERT_NE(open_ok(path()), nullptr); }
  // The three rows cover a non-ASCII capital, surrounding spaces and a form that is already filled
  // in.
  raw_exec(
      "INSERT INTO memories (rid, text, created_at, updated_at, last_access) "
      "VALUES ('m1', 't', 1, 1, 1);"
      "INSERT INTO memory_entities (memory_rid, entity_name, entity_name_norm) VALUES "
      "('m1', 'MÜNSTER', NULL), ('m1', ' Acme ', NULL), ('m1', 'Kept', 'custom')");
  auto db = open_ok(path());
  ASSERT_NE(db, nullptr);
  ConnGuard g = db->conn();
  auto rows = g->prepare(
      "SELECT entity_name_norm FROM memory_entities WHERE memory_rid = 'm1' ORDER BY rowid");
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> norms;
  while (*rows->step()) norms.push_back(rows->column_text(0));
  // Only NULL forms are filled, so 'custom' stays. Lowercasing must handle Ü, which SQLite's
  // built-in lower() leaves alone by default, and it does not trim: ' Acme ' keeps both spaces.
  EXPECT_EQ(norms, (std::vector<std::string>{"münster", " acme ", "custom"}));
}

TEST_F(EngineTest, WithDefaultTakesTheWidthFromTheFile) {
  struct Case {
    const char* setup;
    std::size_t expected;
  };
  // The width is derived from the blob size at four bytes per float: 1024 / 4 = 256, which beats
  // the recorded 384.
  const Case cases[] = {
      // Stored vectors win over a recorded identity that disagrees.
      {"INSERT INTO memories (rid, text, created_at, updated_at, last_access, embedding) "
       "VALUES ('m1', 't', 1, 1, 1, zeroblob(1024));"
       "INSERT INTO meta (key, value) VALUES ('embedder_digest', 'd'), ('embedder_dim', '384')",
       256},
      // No vectors: the recorded identity's width.
      {"INSERT INTO meta (key, value) VALUES ('embedder_digest', 'd'), ('embedder_dim', '384')",
       384},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir());
    fs::create_directories(dir());
    { ASSERT_NE(open_ok(path()), nullptr); }
    raw_exec(c.setup);
    auto db = KorvaneDB::with_default(path());
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_EQ((*db)->embedding_dim(), c.expected);
  }
  auto memory = KorvaneDB::with_default(":memory:");
  ASSERT_TRUE(memory.ok());
  // A new in-memory store has neither vectors nor a recorded width, so the built-in default of 64
  // applies.
  EXPECT_EQ((*memory)->embedding_dim(), 64u);
}

// ---------------------------------------------------------------- settings

TEST_F(EngineTest, FanoutCapSettingRefusesNonPositiveAndParsesStoredForms) {
  auto db = open_ok(":memory:");
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(*db->synthesis_fanout_cap(), 64u);
  // The default of 64 is supplied when reading and is not stored, so an absent row means the
  // setting was not changed.
  EXPECT_EQ(meta_of(*db, "synthesis_fanout_cap"), std::nullopt);
  for (std::int64_t bad : {0, -5}) {
    Status s = db->set_synthesis_fanout_cap(bad);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "invalid input: synthesis fan-out cap must be in 1..=9223372036854775807");
  }
  // The setter validates before it writes, so a refused value leaves no row behind.
  EXPECT_EQ(meta_of(*db, "synthesis_fanout_cap"), std::nullopt);
  ASSERT_TRUE(db->set_synthesis_fanout_cap(1).ok());
  EXPECT_EQ(meta_of(*db, "synthesis_fanout_cap"), "1");

  // Writes the row directly, bypassing the setter's check, so the reader has to validate the text
  // by itself. The guard is released before the cap is read.
  auto store = [&](const char* v) {
    ConnGuard g = db->conn();
    ASSERT_TRUE(put_meta(*g, "synthesis_fanout_cap", v).ok());
  };
  for (const char* good : {"64", "+64", "0064"}) {
    store(good);
    auto cap = db->synthesis_fanout_cap();
    ASSERT_TRUE(cap.ok()) << good;
    EXPECT_EQ(*cap, 64u);
  }
  // The last two values fail for different reasons: 18446744073709551616 is 2^64 and overflows an
  // unsigned 64-bit integer, while 9223372036854775808 fits in one but is one above the allowed
  // maximum.
  for (const char* bad : {"0", "-1", " 64", "64 ", "", "+", "18446744073709551616",
                          "9223372036854775808"}) {
    store(bad);
    auto cap = db->synthesis_fanout_cap();
    ASSERT_FALSE(cap.ok()) << bad;
    EXPECT_EQ(cap.error().kind(), ErrorKind::kInvalidInput);
  }
}

TEST(MetaTest, ParsesUnsignedDecimals) {
  EXPECT_EQ(parse_unsigned_decimal("0"), 0u);
  EXPECT_EQ(parse_unsigned_decimal("+7"), 7u);
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551615"), UINT64_MAX);
  // Anything but digits after one optional plus gives nullopt, and so does 2^64, one past the
  // largest accepted value, rather than wrapping to 0.
  for (std::string_view bad : {"", "+", "++1", "-1", " 1", "1 ", "1e3", "18446744073709551616"}) {
    EXPECT_EQ(parse_unsigned_decimal(bad), std::nullopt) << bad;
  }
}

// ---------------------------------------------------------------- statistics

class StatsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Replaces the per-test file with an in-memory store, so seeding and reading have to go
    // through db_ itself.
    db_ = open_ok(":memory:");
    ASSERT_NE(db_, nullptr);
  }

  // A failing ASSERT here returns from this helper only; the calling test is marked failed but
  // carries on.
  void exec(const std::string& sql) {
    ConnGuard g = db_->conn();
    Status s = g->exec(sql);
    ASSERT_TRUE(s.ok()) << s.error().message();
  }

  // rid, namespace, status, tier, source, metadata
  void add_memory(const std::string& rid, const std::string& ns, const std::string& status,
                  const std::string& tier, const std::string& source, const std::string& meta) {
    ConnGuard g = db_->conn();
    // Values are bound, not pasted into the SQL, so a namespace such as "ns'1" needs no escaping.
    auto stmt = g->prepare(
        "INSERT INTO memories (rid, text, created_at, updated_at, last_access, namespace, "
        "consolidation_status, storage_tier, source, metadata) "
        "VALUES (?1, 't', 1, 1, 1, ?2, ?3, ?4, ?5, ?6)");
    ASSERT_TRUE(stmt.ok()) << stmt.error().message();
    ASSERT_TRUE(stmt->bind_text(1, rid).ok());
    ASSERT_TRUE(stmt->bind_text(2, ns).ok());
    ASSERT_TRUE(stmt->bind_text(3, status).ok());
    ASSERT_TRUE(stmt->bind_text(4, tier).ok());
    ASSERT_TRUE(stmt->bind_text(5, source).ok());
    ASSERT_TRUE(stmt->bind_text(6, meta).ok());
    Status s = stmt->run();
    ASSERT_TRUE(s.ok()) << s.error().message();
  }

  // With no namespace the whole store is counted. On failure the test is marked failed and an
  // empty Stats is returned, so callers can keep reading fields.
  Stats stats(const std::optional<std::string>& ns = std::nullopt) {
    auto s = db_->stats(ns);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    return s.ok() ? *s : Stats{};
  }

  std::unique_ptr<KorvaneDB> db_;
};

TEST_F(StatsTest, EmptyStoreReportsZerosAndDefaults) {
  Stats s = stats();
  EXPECT_EQ(s.active_memories, 0);
  EXPECT_EQ(s.operations, 0);
  EXPECT_EQ(s.scoring_cache_entries, 0u);
  EXPECT_EQ(s.vec_index_entries, 0u);
  EXPECT_EQ(s.status_read_policy, "exclude_superseded");
  EXPECT_EQ(s.recall_candidate_cap, 10000u);
  EXPECT_EQ(s.recall_candidate_cap_namespace_capacity, 1024u);
  EXPECT_TRUE(s.recall_candidate_cap_bound_by_namespace_since_boot.empty());
  EXPECT_EQ(s.synthesis_fanout_cap, 64u);
  EXPECT_EQ(s.synthesis_fanout_current_high_water, 0u);
  EXPECT_EQ(s.provenance_gate_mode, "enforce");
  EXPECT_TRUE(s.provenance_source_counts.empty());
  // An unknown window is reported as nullopt, which keeps it apart from a real value of zero.
  EXPECT_EQ(s.embedder_window_chars, std::nullopt);
  EXPECT_EQ(s.chunk_vectors, 0u);
}

TEST_F(StatsTest, CountsMemoriesAndProvenanceByNamespace) {
  add_memory("a", "ns'1", "active", "hot", "user", "{\"provenance_verified\": true}");
  add_memory("b", "ns'1", "consolidated", "cold", "", "{\"provenance_method\": \"ocr\"}");
  add_memory("c", "ns'1", "tombstoned", "cold", "user", "{}");
  add_memory("d", "other", "active", "hot", "user", "sealed-not-json");
  add_memory("e", "other", "active", "hot", "document", "{\"provenance_method\": \"\"}");

  Stats all = stats();
  EXPECT_EQ(all.active_memories, 3);
  EXPECT_EQ(all.consolidated_memories, 1);
  EXPECT_EQ(all.tombstoned_memories, 1);
  EXPECT_EQ(all.archived_memories, 2);  // tombstoned cold rows count too
  // Only 'a' carries provenance_verified: true. Metadata that is not JSON, as in 'd', counts as
  // unverified instead of failing the query.
  EXPECT_EQ(all.provenance_verified_records, 1);
  EXPECT_EQ(all.unverified_user_source_records, 1);  // d: not JSON
  // Tombstoned 'c' is left out, so "user" covers 'a' and 'd'. The empty source of 'b' is counted
  // as "unknown".
  EXPECT_EQ(all.provenance_source_counts,
            (CountMap{{"user", 2}, {"unknown", 1}, {"document", 1}}));
  // 'a' has no method, 'd' is not JSON and 'e' has an empty one; all three land in "unmarked".
  EXPECT_EQ(all.provenance_method_counts, (CountMap{{"ocr", 1}, {"unmarked", 3}}));
  EXPECT_EQ(all.unverified_source_counts, (CountMap{{"user", 1}, {"unknown", 1}, {"document", 1}}));

  // The quote in the name would break the query if the namespace were inserted into the SQL
  // unescaped.
  Stats one = stats("ns'1");
  EXPECT_EQ(one.active_memories, 1);
  EXPECT_EQ(one.consolidated_memories, 1);
  EXPECT_EQ(one.archived_memories, 2);
  EXPECT_EQ(one.provenance_source_counts, (CountMap{{"user", 1}, {"unknown", 1}}));
  // A namespace with no rows gives zeros, not an error.
  EXPECT_EQ(stats("nobody").active_memories, 0);
}

TEST_F(StatsTest, FanoutCountsVerifiedActiveSynthesesAgainstTheCap) {
  ASSERT_TRUE(db_->set_synthesis_fanout_cap(2).ok());
  // With a cap of 2, source x has three verified active syntheses and is over it, while y has
  // exactly two and is at it.
  exec(
      "INSERT INTO memories (rid, text, created_at, updated_at, last_access, synthesis_state, "
      "consolidation_status) VALUES "
      "('s1', 't', 1, 1, 1, 'verified', 'active'), ('s2', 't', 1, 1, 1, 'verified', 'active'),"
      "('s3', 't', 1, 1, 1, 'verified', 'active'), ('s4', 't', 1, 1, 1, 'invalidated', 'active');"
      "INSERT INTO synthesis_dependencies (synthesis_rid, source_rid, source_revision_num, "
      "namespace, is_direct) VALUES "
      "('s1', 'x', 0, 'default', 1), ('s2', 'x', 0, 'default', 1), ('s3', 'x', 0, 'default', 1),"
      "('s1', 'y', 0, 'default', 1), ('s2', 'y', 0, 'default', 1), ('s4', 'y', 0, 'default', 1)");
  Stats s = stats();
  EXPECT_EQ(s.synthesis_fanout_cap, 2u);
  EXPECT_EQ(s.synthesis_fanout_current_high_water, 3u);
  // "At cap" means equal to it, so x with 3 is counted only as over.
  EXPECT_EQ(s.synthesis_fanout_sources_at_cap, 1);    // y: s4 does not count
  EXPECT_EQ(s.synthesis_fanout_sources_over_cap, 1);  // x
  EXPECT_EQ(stats("elsewhere").synthesis_fanout_current_high_water, 0u);
}

TEST_F(StatsTest, TallyAndCountersAreCopied) {
  {
    KorvaneDB::CandidateCapTally& t = db_->candidate_cap_tally();
    // The tally is guarded by its own mutex, and the scope releases it before stats() runs.
    std::lock_guard lock(t.mu);
    t.by_namespace = {{"*", 2}, {"a", 3}, {"<other>", 1}};
    t.truncated = true;
  }
  db_->counters().embedder_window_chars.store(512);
  db_->counters().provenance_flagged_since_boot.store(4);
  Stats all = stats();
  // The total is the sum over the namespace entries, including "*" and "<other>": 2 + 3 + 1 = 6.
  EXPECT_EQ(all.recall_candidate_cap_bound_since_boot, 6u);
  EXPECT_TRUE(all.recall_candidate_cap_namespace_stats_truncated_since_boot);
  EXPECT_EQ(all.embedder_window_chars, 512u);
  EXPECT_EQ(all.provenance_flagged_since_boot, 4u);
  // A namespace filter narrows both the map and the total to that one entry, and a namespace
  // without an entry gives 0.
  Stats a = stats("a");
  EXPECT_EQ(a.recall_candidate_cap_bound_by_namespace_since_boot, (CountMap{{"a", 3}}));
  EXPECT_EQ(a.recall_candidate_cap_bound_since_boot, 3u);
  EXPECT_EQ(stats("b").recall_candidate_cap_bound_since_boot, 0u);

  // The largest value marks the window as not set and must come out as nullopt, not as a huge
  // number.
  db_->counters().embedder_window_chars.store(UINT64_MAX);
  EXPECT_EQ(stats().embedder_window_chars, std::nullopt);
}

// The open creates these tables, so they are dropped afterwards to show that counting tolerates
// their absence.
TEST_F(StatsTest, MissingOptionalTablesCountZero) {
  exec("DROP TABLE memory_chunks; DROP TABLE entity_aliases");
  Stats s = stats();
  EXPECT_EQ(s.chunk_vectors, 0u);
  EXPECT_EQ(s.possessive_aliases, 0u);
}

TEST_F(StatsTest, MissingRequiredTableIsADatabaseError) {
  exec("DROP TABLE patterns");
  auto s = db_->stats(std::nullopt);
  ASSERT_FALSE(s.ok());
  // Plain kDatabase, not kDatabaseAt: statistics errors carry no step label, just SQLite's own
  // message.
  EXPECT_EQ(s.error().kind(), ErrorKind::kDatabase);
  EXPECT_EQ(s.error().message(), "database error: no such table: patterns");
}

}  // namespace
}  // namespace korvane
