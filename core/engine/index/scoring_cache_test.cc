/*
 * Exercises the loader against in-memory SQLite tables, and the cache class against hand-built
 * rows with no database at all. The loader tests create a relaxed `memories` table, plant good or
 * damaged rows in it and check either the whole resulting map or the error. The cache tests change
 * rows through the public methods and look at the result through `get` and `size`, so a row that
 * appears or vanishes by accident shows up as well as a wrong field.
 */
#include "engine/index/scoring_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

// Only the columns the cache reads, with the store's constraints relaxed so a
// test can plant the damaged rows an old or hand-edited store may hold.
constexpr const char* kMemoriesWithSynthesis =
    "CREATE TABLE memories (rid TEXT PRIMARY KEY, created_at REAL, importance REAL, "
    "half_life REAL, last_access REAL, valence REAL, consolidation_status TEXT, type TEXT, "
    "namespace TEXT, access_count INTEGER, certainty REAL, domain TEXT, source TEXT, "
    "emotional_state TEXT, synthesis_state TEXT, synthesis_axis TEXT, "
    "synthesis_granularity TEXT)";
// Lacks only the three synthesis columns; `emotional_state` stays, so a load from this table takes
// the path for older stores and nothing else differs.
constexpr const char* kMemoriesWithoutSynthesis =
    "CREATE TABLE memories (rid TEXT PRIMARY KEY, created_at REAL, importance REAL, "
    "half_life REAL, last_access REAL, valence REAL, consolidation_status TEXT, type TEXT, "
    "namespace TEXT, access_count INTEGER, certainty REAL, domain TEXT, source TEXT, "
    "emotional_state TEXT)";

// Uses EXPECT because gtest's ASSERT macros return without a value and so compile only in
// functions returning void. Each call opens its own private in-memory database, so tests share no
// rows.
db::Connection open_with(const char* schema) {
  auto conn = db::Connection::open(":memory:");
  EXPECT_TRUE(conn.ok());
  EXPECT_TRUE(conn->exec(schema).ok());
  return std::move(conn).value();
}

// `extra_cols` and `extra_vals` are spliced in right after the last fixed column and value, so
// each must begin with a comma and both must list the same number of items. The rid and status go
// between single quotes unescaped and must not contain one.
void add_memory(db::Connection& c, const std::string& rid, const std::string& status,
                const std::string& extra_cols = "", const std::string& extra_vals = "") {
  std::string sql =
      "INSERT INTO memories (rid, created_at, importance, half_life, last_access, valence, "
      "consolidation_status, type, namespace, access_count, certainty, domain, source" +
      extra_cols + ") VALUES ('" + rid + "', 100.5, 0.8, 3600, 200, -0.25, '" + status +
      "', 'episodic', 'ns', 7, 0.9, 'general', 'user'" + extra_vals + ")";
  ASSERT_TRUE(c.exec(sql).ok()) << sql;
}

TEST(ScoringCacheTest, LoadsLiveRowsAndSkipsTombstones) {
  db::Connection c = open_with(kMemoriesWithSynthesis);
  add_memory(c, "r1", "active", ", emotional_state, synthesis_state, synthesis_granularity",
             ", 'calm', 'verified', 'atomic'");
  // Gives no synthesis or emotional values, so those columns stay NULL in a live row and must not
  // make the load fail.
  add_memory(c, "r2", "consolidated");
  add_memory(c, "r3", "tombstoned");
  auto map = load_scoring_cache(c);
  ASSERT_TRUE(map.ok()) << map.error().message();
  ASSERT_EQ(map->size(), 2u);
  EXPECT_FALSE(map->contains("r3"));

  const ScoringRow& r1 = map->at("r1");
  EXPECT_EQ(r1.created_at, 100.5);
  EXPECT_EQ(r1.importance, 0.8);
  EXPECT_EQ(r1.half_life, 3600.0);  // an INTEGER in a REAL column reads as a float
  EXPECT_EQ(r1.last_access, 200.0);
  EXPECT_EQ(r1.valence, -0.25);
  EXPECT_EQ(r1.consolidation_status, "active");
  EXPECT_EQ(r1.type, "episodic");
  EXPECT_EQ(r1.namespace_, "ns");
  EXPECT_EQ(r1.access_count, 7u);
  EXPECT_EQ(r1.certainty, 0.9);
  EXPECT_EQ(r1.domain, "general");
  EXPECT_EQ(r1.source, "user");
  EXPECT_EQ(r1.emotional_state, "calm");
  EXPECT_EQ(r1.synthesis_state, "verified");
  // The insert for r1 left this column out, so it is NULL in the table and must load as absent,
  // not as an empty string.
  EXPECT_EQ(r1.synthesis_axis, std::nullopt);
  EXPECT_EQ(r1.synthesis_granularity, "atomic");
  EXPECT_EQ(map->at("r2").consolidation_status, "consolidated");
}

TEST(ScoringCacheTest, StoreWithoutSynthesisColumnsLoadsThemAbsent) {
  db::Connection c = open_with(kMemoriesWithoutSynthesis);
  add_memory(c, "r1", "active");
  auto map = load_scoring_cache(c);
  ASSERT_TRUE(map.ok()) << map.error().message();
  const ScoringRow& r = map->at("r1");
  EXPECT_FALSE(r.synthesis_state || r.synthesis_axis || r.synthesis_granularity);
}

TEST(ScoringCacheTest, AccessCountKeepsItsLow32Bits) {
  db::Connection c = open_with(kMemoriesWithSynthesis);
  add_memory(c, "r1", "active");
  // 4294967297 is 2^32 + 1, so the low 32 bits hold 1. A load that clamped the value would give
  // 4294967295 instead.
  ASSERT_TRUE(c.exec("UPDATE memories SET access_count = 4294967297").ok());
  auto map = load_scoring_cache(c);
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->at("r1").access_count, 1u);
}

// Column affinity does not hide the damage: SQLite keeps 'high' as text in a REAL column, 1.5 as a
// float in an INTEGER column because converting it would lose the fraction, and x'00' as a blob in
// a TEXT column. Row r1 stays good throughout, so a loader that merely skipped bad rows would
// return a map and fail here.
TEST(ScoringCacheTest, DamagedRowFailsTheWholeLoad) {
  const char* damage[] = {
      "UPDATE memories SET namespace = NULL WHERE rid = 'r2'",
      "UPDATE memories SET importance = NULL WHERE rid = 'r2'",
      "UPDATE memories SET valence = 'high' WHERE rid = 'r2'",
      "UPDATE memories SET access_count = 1.5 WHERE rid = 'r2'",
      "UPDATE memories SET type = x'00' WHERE rid = 'r2'",
  };
  for (const char* sql : damage) {
    // A fresh database for each statement keeps one kind of damage from causing the failure
    // expected of the next.
    db::Connection c = open_with(kMemoriesWithSynthesis);
    add_memory(c, "r1", "active");
    add_memory(c, "r2", "active");
    ASSERT_TRUE(c.exec(sql).ok());
    auto map = load_scoring_cache(c);
    ASSERT_FALSE(map.ok()) << sql;
    EXPECT_EQ(map.error().kind(), ErrorKind::kDatabase);
    // The error kind alone would also fit a failed statement; the message text shows that the type
    // check rejected the value.
    EXPECT_NE(map.error().message().find("Invalid column type"), std::string::npos)
        << map.error().message();
  }
}

TEST(ScoringCacheTest, MissingTableIsADatabaseError) {
  auto conn = db::Connection::open(":memory:");
  ASSERT_TRUE(conn.ok());
  auto map = load_scoring_cache(*conn);
  ASSERT_FALSE(map.ok());
  EXPECT_EQ(map.error().kind(), ErrorKind::kDatabase);
}

// Fields not set here keep their defaults. In particular `synthesis_state` is absent, which the
// synthesis test relies on for a row that no update has touched.
ScoringRow row(double importance, std::string status = "active") {
  ScoringRow r;
  r.importance = importance;
  r.consolidation_status = std::move(status);
  r.namespace_ = "default";
  return r;
}

TEST(ScoringCacheTest, InsertReplacesAndRemoveDrops) {
  ScoringCache cache;
  cache.insert("a", row(0.1));
  cache.insert("a", row(0.2));
  cache.insert("b", row(0.3));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.get("a")->importance, 0.2);
  cache.remove("a");
  // Removing a rid without a row must do nothing; the final size of 1 shows that "b" survived both
  // removals.
  cache.remove("unknown");
  EXPECT_FALSE(cache.get("a").has_value());
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ScoringCacheTest, MarkConsolidatedScalesImportance) {
  ScoringCache cache;
  cache.insert("a", row(0.8));
  cache.mark_consolidated("a", kConsolidatedImportanceFactor);
  cache.mark_consolidated("unknown", kConsolidatedImportanceFactor);
  // 0.8 scaled by 0.3 is about 0.24; the comparison allows for rounding in the last bits.
  EXPECT_DOUBLE_EQ(cache.get("a")->importance, 0.3 * 0.8);
  EXPECT_EQ(cache.get("a")->consolidation_status, "consolidated");
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ScoringCacheTest, SynthesisStateUpdatesSkipUnknownRids) {
  ScoringCache cache;
  cache.verify_syntheses({"a"});  // empty cache: nothing happens
  EXPECT_EQ(cache.size(), 0u);
  cache.insert("a", row(0.5));
  cache.insert("b", row(0.5));
  cache.verify_syntheses({});
  // "zz" has no row and is skipped without stopping the update of "a". The size of 2 at the end
  // shows that no row was created for it.
  cache.verify_syntheses({"a", "zz"});
  EXPECT_EQ(cache.get("a")->synthesis_state, "verified");
  EXPECT_EQ(cache.get("b")->synthesis_state, std::nullopt);
  cache.supersede_syntheses({"a"});
  cache.invalidate_syntheses({"b"});
  EXPECT_EQ(cache.get("a")->synthesis_state, "superseded");
  EXPECT_EQ(cache.get("b")->synthesis_state, "invalidated");
  EXPECT_EQ(cache.size(), 2u);
}

TEST(ScoringCacheTest, ResetReplacesEverythingAndReadSeesTheMap) {
  ScoringCache cache;
  cache.insert("old", row(0.1));
  ScoringMap fresh;
  fresh.emplace("x", row(0.4));
  fresh.emplace("y", row(0.6));
  cache.reset(std::move(fresh));
  EXPECT_FALSE(cache.get("old"));
  // The map's iteration order is unspecified, so the sum 0.4 + 0.6 may be added in either order,
  // hence the tolerant comparison below.
  double total = cache.read([](const ScoringMap& m) {
    double sum = 0;
    for (const auto& [rid, r] : m) sum += r.importance;
    return sum;
  });
  EXPECT_DOUBLE_EQ(total, 1.0);
  cache.write([](ScoringMap& m) { m.at("x").access_count = 3; });
  EXPECT_EQ(cache.get("x")->access_count, 3u);
}

}  // namespace
}  // namespace korvane
