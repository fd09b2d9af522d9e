/*
 * Checks how the `source_turn` column of `memories` is derived from each row's JSON metadata and
 * kept in step with it, using an in-memory SQLite store. The pure extraction and decoding rules
 * come first, then the batch repair, the snapshot and restore of its markers, the stage run at
 * open, and the entity name repair. The repair cases share state in `meta`: a completion marker,
 * an epoch that the schema's triggers raise on writes to `memories`, and a cursor of the form
 * epoch:rowid. Many expected values are therefore counts of earlier inserts and updates, and
 * adding or moving a write in a test changes them.
 */
#include "engine/sessions/source_turns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane {
namespace {

using json = nlohmann::json;

// The tables and the two staleness triggers the upkeep works against, as the
// store schema defines them.
constexpr const char* kSchema = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE memories (rid TEXT PRIMARY KEY, metadata TEXT, source_turn INTEGER);
CREATE TABLE memory_entities (memory_rid TEXT NOT NULL, entity_name TEXT NOT NULL,
  entity_name_norm TEXT, PRIMARY KEY (memory_rid, entity_name));
CREATE TRIGGER memories_source_turn_marker_insert AFTER INSERT ON memories BEGIN
  INSERT OR REPLACE INTO meta (key, value) VALUES ('source_turn_backfill_complete', '0');
  INSERT OR REPLACE INTO meta (key, value) VALUES ('source_turn_invalidation_epoch',
    CAST(COALESCE((SELECT CAST(value AS INTEGER) FROM meta
                   WHERE key = 'source_turn_invalidation_epoch'), 0) + 1 AS TEXT));
END;
CREATE TRIGGER memories_source_turn_marker_update AFTER UPDATE OF metadata, source_turn
  ON memories BEGIN
  INSERT OR REPLACE INTO meta (key, value) VALUES ('source_turn_backfill_complete', '0');
  INSERT OR REPLACE INTO meta (key, value) VALUES ('source_turn_invalidation_epoch',
    CAST(COALESCE((SELECT CAST(value AS INTEGER) FROM meta
                   WHERE key = 'source_turn_invalidation_epoch'), 0) + 1 AS TEXT));
END;
)sql";

// Google Test builds a new fixture for each test, so rowids start at 1 and `meta` starts empty
// every time. Expected cursors and epochs such as "6:2" rely on that.
class SourceTurnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::Connection::open(":memory:");
    ASSERT_TRUE(c.ok());
    conn_ = std::move(c).value();
    ASSERT_TRUE(conn_.exec(kSchema).ok());
  }

  // A raw insert, as a write that bypasses the engine would do it.
  void insert_raw(const std::string& rid, const char* metadata, const char* turn = "NULL") {
    // Both values are spliced into the SQL unescaped. The metadata must hold no single quote, and
    // `turn` is SQL source, so the default is the keyword NULL and "4" is an integer literal.
    std::string meta_sql = metadata ? "'" + std::string(metadata) + "'" : "NULL";
    ASSERT_TRUE(conn_
                    .exec("INSERT INTO memories (rid, metadata, source_turn) VALUES ('" + rid +
                          "', " + meta_sql + ", " + turn + ")")
                    .ok());
  }

  // A missing key gives nullopt. A failed read gives nullopt too, but it also fails the test, so
  // the two can't be confused.
  std::optional<std::string> meta(std::string_view key) {
    auto v = meta_get(conn_, key);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : std::nullopt;
  }

  // Rows come back in insertion order, because nothing here deletes a row and rowids only grow. A
  // SQL NULL becomes nullopt.
  std::vector<std::optional<std::int64_t>> turns() {
    auto stmt = conn_.prepare("SELECT source_turn FROM memories ORDER BY rowid");
    EXPECT_TRUE(stmt.ok());
    std::vector<std::optional<std::int64_t>> out;
    while (*stmt->step()) out.push_back(stmt->column_opt_int64(0));
    return out;
  }

  // A ":memory:" database belongs to the connection that opened it, so the helpers and the code
  // under test must share this one; a second connection would see an empty store.
  db::Connection conn_;
};

TEST(ExtractSourceTurnTest, FollowsTheKeyAndTypeRules) {
  // A usable `source_turn` wins over `turn_id` (5, not 9), and a negative one falls through to it
  // (-1 gives 7). Only JSON integers count: 2.0, "7" and true are refused. The top of the range is
  // INT64_MAX, and one more gives nullopt instead of wrapping to a negative turn. Metadata that is
  // not an object has no turn.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {R"({"source_turn": 5, "turn_id": 9})", 5},
      {R"({"source_turn": -1, "turn_id": 7})", 7},
      {R"({"source_turn": 2.0})", std::nullopt},
      {R"({"turn_id": "7"})", std::nullopt},
      {R"({"turn_id": true})", std::nullopt},
      {R"({"source_turn": 9223372036854775807})", INT64_MAX},
      {R"({"source_turn": 9223372036854775808})", std::nullopt},
      {R"({"source_turn": 0})", 0},
      {R"([1, 2])", std::nullopt},
      {R"(7)", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(extract_source_turn(json::parse(text)), want) << text;
  }
}

// Unlike the extraction above, decoding keeps a missing key apart from an explicit null, and it
// reports a malformed value as an error instead of treating it as no turn.
TEST(ExtractSourceTurnTest, CanonicalTurnOfAReplicatedPayload) {
  using Kind = CanonicalSourceTurn::Kind;
  // The key is looked up at the top level of the payload, so an object holding only `metadata`
  // counts as absent, as does a payload that is not an object.
  EXPECT_EQ(decode_canonical_source_turn(json::parse(R"({"metadata": {}})"))->kind, Kind::kAbsent);
  EXPECT_EQ(decode_canonical_source_turn(json::parse("[]"))->kind, Kind::kAbsent);
  EXPECT_EQ(decode_canonical_source_turn(json::parse(R"({"source_turn": null})"))->kind,
            Kind::kExplicitNull);
  auto turn = decode_canonical_source_turn(json::parse(R"({"source_turn": 12})"));
  ASSERT_TRUE(turn.ok());
  EXPECT_EQ(*turn, (CanonicalSourceTurn{Kind::kTurn, 12}));

  auto bad = decode_canonical_source_turn(json::parse(R"({"source_turn": 1.5})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::kInvalidInput);
  EXPECT_NE(bad.error().message().find("malformed canonical source_turn (1.5): must be JSON null"),
            std::string::npos)
      << bad.error().message();
  // A negative turn is an error here, while `extract_source_turn` merely skips it.
  EXPECT_FALSE(decode_canonical_source_turn(json::parse(R"({"source_turn": -3})")).ok());
}

// With no rows to visit, the first call already sets the marker and leaves no cursor behind. The
// dumped text also pins the field order, which is not alphabetical.
TEST_F(SourceTurnsTest, EmptyTableCompletesAtOnce) {
  auto p = source_turn_repair_batch(conn_, 10, plaintext_metadata);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(*p, (MaintenanceProgress{0, 0, true}));
  EXPECT_EQ(meta(kMetaSourceTurnComplete), "1");
  EXPECT_EQ(meta(kMetaSourceTurnCursor), std::nullopt);
  EXPECT_EQ(p->to_json().dump(), R"({"processed":0,"remaining":0,"complete":true})");
}

TEST_F(SourceTurnsTest, BatchesResumeFromTheirCursorAndRepairEveryRow) {
  insert_raw("a", R"({"source_turn": 1})");          // missing -> 1
  insert_raw("b", R"({"turn_id": 2})", "2");         // already right
  insert_raw("c", "not json", "4");                  // -> NULL
  insert_raw("d", nullptr, "9");                     // -> NULL
  insert_raw("e", R"({"source_turn": 5})", "6");     // -> 5
  // Each of the five inserts fired the insert trigger once, which takes the epoch from nothing to
  // 5.
  ASSERT_EQ(meta(kMetaSourceTurnEpoch), "5");

  // The batch visits rowids 1 and 2. Row b already holds 2, yet it counts as processed, so the
  // count is of rows visited and not of rows changed. Three rows remain.
  auto p1 = source_turn_repair_batch(conn_, 2, plaintext_metadata);
  ASSERT_TRUE(p1.ok()) << p1.error().message();
  EXPECT_EQ(*p1, (MaintenanceProgress{2, 3, false}));
  // One row was updated, so the epoch moved to 6 and the cursor carries it.
  EXPECT_EQ(meta(kMetaSourceTurnCursor), "6:2");
  EXPECT_EQ(meta(kMetaSourceTurnComplete), "0");

  // Rows c and d lose their stored turns, since unparsable or NULL metadata yields no turn.
  // Resuming here works only because the saved cursor carries the epoch as it stood after the
  // batch's own update; with the earlier 5 it would look stale and the scan would start over.
  auto p2 = source_turn_repair_batch(conn_, 2, plaintext_metadata);
  ASSERT_TRUE(p2.ok());
  EXPECT_EQ(*p2, (MaintenanceProgress{2, 1, false}));
  auto p3 = source_turn_repair_batch(conn_, 2, plaintext_metadata);
  ASSERT_TRUE(p3.ok());
  EXPECT_EQ(*p3, (MaintenanceProgress{1, 0, true}));

  EXPECT_EQ(turns(), (std::vector<std::optional<std::int64_t>>{1, 2, std::nullopt, std::nullopt, 5}));
  EXPECT_EQ(meta(kMetaSourceTurnComplete), "1");
  // Completion removes the cursor, so a later repair does not resume from an old position.
  EXPECT_EQ(meta(kMetaSourceTurnCursor), std::nullopt);
}

// A full batch does not prove that more rows follow. Two rows with a batch of 2 must report
// completion now, without a further empty call.
TEST_F(SourceTurnsTest, BatchEndingOnTheLastRowCompletesInTheSameCall) {
  insert_raw("a", R"({"source_turn": 1})", "1");
  insert_raw("b", R"({"source_turn": 2})", "2");
  auto p = source_turn_repair_batch(conn_, 2, plaintext_metadata);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, (MaintenanceProgress{2, 0, true}));
}

TEST_F(SourceTurnsTest, CursorOfAnotherEpochRestartsTheScan) {
  insert_raw("a", R"({"source_turn": 1})");
  insert_raw("b", R"({"source_turn": 2})");
  // These writes go to `meta`, not `memories`, so no trigger fires and the epoch stays at 4. The
  // cursor's epoch 3 differs, so its position is ignored; had 500 been honoured, both rows would
  // have been skipped and `processed` would be 0.
  ASSERT_TRUE(meta_put(conn_, kMetaSourceTurnEpoch, std::string("4")).ok());
  ASSERT_TRUE(meta_put(conn_, kMetaSourceTurnCursor, std::string("3:500")).ok());
  auto p = source_turn_repair_batch(conn_, 10, plaintext_metadata);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->processed, 2u);
  EXPECT_EQ(turns(), (std::vector<std::optional<std::int64_t>>{1, 2}));

  // A cursor of the current epoch is trusted.
  insert_raw("c", R"({"source_turn": 3})");
  // The epoch has to be read after the insert of c, which raised it. The cursor then skips rowids
  // 1 and 2, leaving only c to process.
  auto epoch = meta(kMetaSourceTurnEpoch);
  ASSERT_TRUE(meta_put(conn_, kMetaSourceTurnCursor, *epoch + ":2").ok());
  auto q = source_turn_repair_batch(conn_, 10, plaintext_metadata);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->processed, 1u);
}

TEST_F(SourceTurnsTest, EngineWriteKeepsMarkerAndEpochWhileRawWriteResetsThem) {
  ASSERT_TRUE(meta_put(conn_, kMetaSourceTurnComplete, std::string("1")).ok());
  ASSERT_TRUE(meta_put(conn_, kMetaSourceTurnEpoch, std::string("7")).ok());
  // The snapshot has to come before the write. The insert's trigger sets the marker to "0" and the
  // epoch to 8, and the restore puts back "1" and 7. The second insert has no such bracket, so its
  // "0" and 8 stay.
  auto snap = marker_snapshot(conn_);
  ASSERT_TRUE(snap.ok());
  insert_raw("a", R"({"source_turn": 1})", "1");
  ASSERT_TRUE(marker_restore(conn_, *snap).ok());
  EXPECT_EQ(meta(kMetaSourceTurnComplete), "1");
  EXPECT_EQ(meta(kMetaSourceTurnEpoch), "7");

  insert_raw("b", R"({"source_turn": 2})");
  EXPECT_EQ(meta(kMetaSourceTurnComplete), "0");
  EXPECT_EQ(meta(kMetaSourceTurnEpoch), "8");
}

// A key that was missing at snapshot time must be missing again after the restore. Otherwise the
// "0" and "1" written by the trigger would remain as if they had been there before.
TEST_F(SourceTurnsTest, RestoreDeletesKeysTheSnapshotLacked) {
  auto snap = marker_snapshot(conn_);
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(*snap, MarkerSnapshot{});
  insert_raw("a", "{}");
  ASSERT_TRUE(marker_restore(conn_, *snap).ok());
  EXPECT_EQ(meta(kMetaSourceTurnComplete), std::nullopt);
  EXPECT_EQ(meta(kMetaSourceTurnEpoch), std::nullopt);
}

TEST_F(SourceTurnsTest, FailingReaderFallsBackToUnsealedJsonElseFailsAndRollsBack) {
  // Fails for every text, so a row can be repaired only if its stored metadata parses as JSON
  // without the reader.
  const MetadataReader sealed_only = [](std::string_view) -> Result<std::string> {
    return Error::encryption("decrypt failed");
  };
  insert_raw("a", R"({"source_turn": 4})");
  auto ok = source_turn_repair_batch(conn_, 10, sealed_only);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(turns(), (std::vector<std::optional<std::int64_t>>{4}));

  insert_raw("b", R"({"source_turn": 5})");
  insert_raw("c", "c2VhbGVk-garbage");
  // Read after both inserts, so any difference found later could come only from the failed batch.
  const std::string epoch_before = *meta(kMetaSourceTurnEpoch);
  auto bad = source_turn_repair_batch(conn_, 10, sealed_only);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::kEncryption);
  // Row b was repaired inside the failed batch; the rollback undid it.
  EXPECT_EQ(turns(), (std::vector<std::optional<std::int64_t>>{4, std::nullopt, std::nullopt}));
  EXPECT_EQ(meta(kMetaSourceTurnEpoch), epoch_before);
  // The connection must not be left inside the failed batch's transaction, or later work on it
  // would join that transaction.
  EXPECT_FALSE(conn_.in_transaction());
}

// Both limits are tested from each side: 0 and 10001 are refused, while 10000 is accepted. The
// table is empty, so the accepted call has no rows to repair.
TEST_F(SourceTurnsTest, MaintenanceBatchBounds) {
  auto zero = maintain_source_turn_backfill(conn_, 0, plaintext_metadata);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(),
            "invalid input: maintain_source_turn_backfill: batch must be >= 1 (a zero batch can "
            "never make progress)");
  auto big = maintain_source_turn_backfill(conn_, 10001, plaintext_metadata);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(),
            "invalid input: maintain_source_turn_backfill: batch 10001 exceeds the cap of 10000");
  EXPECT_TRUE(maintain_source_turn_backfill(conn_, 10000, plaintext_metadata).ok());
}

TEST_F(SourceTurnsTest, OpenStageOnANewStoreOnlySetsTheMarker) {
  // No row was ever inserted, so no trigger has written a marker and the "1" comes from the stage
  // itself.
  ASSERT_TRUE(run_open_source_turn_stage(conn_, false, /*version_readable=*/false).ok());
  EXPECT_EQ(meta(kMetaSourceTurnComplete), "1");
  ASSERT_TRUE(meta_put(conn_, kMetaSourceTurnComplete, std::string("0")).ok());
  ASSERT_TRUE(run_open_source_turn_stage(conn_, false, false).ok());
  EXPECT_EQ(meta(kMetaSourceTurnComplete), "0");  // an existing marker is left
}

TEST_F(SourceTurnsTest, OpenStageRepairsAnUnencryptedStore) {
  insert_raw("a", R"({"source_turn": 3})");
  insert_raw("b", R"({"turn_id": 8})", "1");
  ASSERT_EQ(meta(kMetaSourceTurnComplete), "0");
  ASSERT_TRUE(run_open_source_turn_stage(conn_, false, true).ok());
  // The repair's own updates fire the trigger, which writes "0", so the final "1" has to be stored
  // after the last of them.
  EXPECT_EQ(meta(kMetaSourceTurnComplete), "1");
  EXPECT_EQ(turns(), (std::vector<std::optional<std::int64_t>>{3, 8}));
}

TEST_F(SourceTurnsTest, OpenStageLeavesAnEncryptedStoreToTheHost) {
  insert_raw("a", R"({"source_turn": 3})");
  // Clears the "0" left by the insert's trigger, so that the "0" checked below is known to come
  // from the stage.
  ASSERT_TRUE(meta_put(conn_, kMetaSourceTurnComplete, std::nullopt).ok());
  ASSERT_TRUE(meta_put(conn_, "encryption_enabled", std::string("1")).ok());
  ASSERT_TRUE(run_open_source_turn_stage(conn_, false, true).ok());
  EXPECT_EQ(meta(kMetaSourceTurnComplete), "0");
  // The metadata is plain JSON here and a repair would have found 3. The turn stays NULL because
  // the flag alone holds the repair back.
  EXPECT_EQ(turns(), (std::vector<std::optional<std::int64_t>>{std::nullopt}));

  // With a key given the flag is not needed; an existing "0" stays.
  ASSERT_TRUE(meta_put(conn_, "encryption_enabled", std::nullopt).ok());
  ASSERT_TRUE(run_open_source_turn_stage(conn_, true, true).ok());
  EXPECT_EQ(meta(kMetaSourceTurnComplete), "0");
}

TEST_F(SourceTurnsTest, RepairEntityNormLowercasesBeyondAscii) {
  ASSERT_TRUE(conn_
                  .exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES "
                        "('r1', 'MÜNSTER'), ('r1', 'Bob')")
                  .ok());
  // SQLite's built-in `lower()` folds only ASCII letters and would leave the Ü as it is, so this
  // name tells the two kinds of folding apart. The result counts changed rows: 1 at first, then 0
  // once the value is right, and 0 for a pair that does not exist.
  auto n = repair_entity_norm(conn_, "r1", "MÜNSTER");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(*repair_entity_norm(conn_, "r1", "MÜNSTER"), 0);  // already right
  EXPECT_EQ(*repair_entity_norm(conn_, "r9", "Nobody"), 0);
  auto v = conn_.query_opt_text(
      "SELECT entity_name_norm FROM memory_entities WHERE entity_name = 'MÜNSTER'");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "münster");
}

}  // namespace
}  // namespace korvane
