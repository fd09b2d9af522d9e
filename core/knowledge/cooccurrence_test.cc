/*
 * Runs the pair query, the claim upsert and the alias migration against a real in-memory SQLite
 * database holding just the tables they touch. A test fills `memory_entities` or `entities`
 * through SQL, calls a pass on the fixture's connection and reads the stored rows back over that
 * same connection. The upsert test feeds the query's result straight into the upsert, so it covers
 * the two in the order a caller would run them.
 */
#include "knowledge/cooccurrence.h"

#include <gtest/gtest.h>

#include <map>

namespace korvane {
namespace {

// The columns and keys these passes touch, as the store schema has them.
constexpr const char* kTables = R"sql(
CREATE TABLE entities (name TEXT PRIMARY KEY);
CREATE TABLE memory_entities (memory_rid TEXT NOT NULL, entity_name TEXT NOT NULL,
  PRIMARY KEY (memory_rid, entity_name));
CREATE TABLE entity_aliases (alias TEXT NOT NULL, canonical_name TEXT NOT NULL,
  namespace TEXT NOT NULL DEFAULT 'default', source TEXT NOT NULL DEFAULT 'explicit',
  created_at REAL NOT NULL, PRIMARY KEY (alias, namespace));
CREATE TABLE claims (claim_id TEXT PRIMARY KEY, src TEXT NOT NULL, dst TEXT NOT NULL,
  rel_type TEXT NOT NULL, weight REAL NOT NULL DEFAULT 1.0, created_at REAL NOT NULL,
  polarity INTEGER NOT NULL DEFAULT 1, extractor TEXT NOT NULL DEFAULT 'manual',
  namespace TEXT NOT NULL DEFAULT 'default',
  UNIQUE (src, dst, rel_type, extractor, polarity, namespace));
)sql";

// GoogleTest builds a new fixture object for each test, so no test sees rows or memory ids left by
// another.
class CooccurrenceTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests can rely on an open connection
  // and existing tables.
  void SetUp() override {
    auto c = db::Connection::open(":memory:");
    ASSERT_TRUE(c.ok());
    conn_ = std::move(c).value();
    ASSERT_TRUE(conn_.exec(kTables).ok());
  }
  // The assertion returns from this helper only; the calling test carries on, and the message
  // shows the SQL that failed.
  void exec(const std::string& sql) { ASSERT_TRUE(conn_.exec(sql).ok()) << sql; }
  // Links both names to `n` new memories.
  void share(const std::string& a, const std::string& b, int n) {
    for (int i = 0; i < n; ++i) {
      // The counter runs on across calls, so sharing a pair again adds memories instead of hitting
      // the primary key: 3 and then 9 make m0 to m11. Names are pasted into the SQL unescaped and
      // must not contain an apostrophe.
      const std::string rid = "m" + std::to_string(next_rid_++);
      exec("INSERT INTO memory_entities VALUES ('" + rid + "', '" + a + "'), ('" + rid + "', '" +
           b + "')");
    }
  }
  std::map<std::string, std::string> aliases() {
    std::map<std::string, std::string> out;
    // Filtering on source and namespace leaves out rows a test inserted itself under the default
    // source.
    auto stmt = conn_.prepare(
        "SELECT alias, canonical_name FROM entity_aliases WHERE source = "
        "'possessive_migration_v1' AND namespace = 'default'");
    EXPECT_TRUE(stmt.ok());
    while (*stmt->step()) out[stmt->column_text(0)] = stmt->column_text(1);
    return out;
  }

  db::Connection conn_;
  int next_rid_ = 0;
};

TEST(CooccurrenceWeightTest, CountOverTenClamped) {
  // 1 / 10 sits exactly on the lower bound, 3 / 10 lies inside the range, and 12 / 10 = 1.2 is cut
  // to 1.0.
  EXPECT_DOUBLE_EQ(cooccurrence_weight(1), 0.1);
  EXPECT_DOUBLE_EQ(cooccurrence_weight(3), 0.3);
  EXPECT_DOUBLE_EQ(cooccurrence_weight(12), 1.0);
}

TEST_F(CooccurrenceTest, PairsAreOrderedByCountAndLimited) {
  // "Bob" is given first on purpose: the pair must still come back as Ann, Bob. The counts 3, 5
  // and 1 are inserted out of order, so the expected 5, 3, 1 has to come from the query.
  share("Bob", "Ann", 3);
  share("Cid", "Dan", 5);
  share("Ann", "Eve", 1);
  auto all = cooccurrence_pairs(conn_, kDefaultAutoRelateMaxEdges);
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0], (CooccurrencePair{"Cid", "Dan", 5}));
  EXPECT_EQ((*all)[1], (CooccurrencePair{"Ann", "Bob", 3}));  // lesser name first
  auto top = cooccurrence_pairs(conn_, 2);
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->size(), 2u);
}

TEST_F(CooccurrenceTest, UpsertRefreshesInPlace) {
  share("Ann", "Bob", 3);
  auto pairs = cooccurrence_pairs(conn_, 10);
  ASSERT_TRUE(pairs.ok());
  auto n = upsert_cooccurrence_claims(conn_, *pairs, 100.0);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 1u);
  auto first_id = conn_.query_opt_text("SELECT claim_id FROM claims");
  ASSERT_TRUE(first_id.ok());

  share("Ann", "Bob", 9);  // 12 shared memories now
  pairs = cooccurrence_pairs(conn_, 10);
  // The weight moves from 0.3 to 1.2 clamped to 1.0 and the time from 100 to 200, so a skipped
  // update would show in both columns.
  ASSERT_TRUE(upsert_cooccurrence_claims(conn_, *pairs, 200.0).ok());
  auto stmt = conn_.prepare(
      "SELECT claim_id, src, dst, rel_type, weight, created_at, extractor FROM claims");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(*stmt->step());
  // The first star unwraps the result, the second the optional text. An equal id shows that the
  // row was updated, not deleted and inserted anew.
  EXPECT_EQ(stmt->column_text(0), **first_id);
  EXPECT_EQ(stmt->column_text(1), "Ann");
  EXPECT_EQ(stmt->column_text(2), "Bob");
  EXPECT_EQ(stmt->column_text(3), "co_occurs_with");
  EXPECT_DOUBLE_EQ(stmt->column_double(4), 1.0);
  EXPECT_DOUBLE_EQ(stmt->column_double(5), 200.0);
  EXPECT_EQ(stmt->column_text(6), "manual");
  // A second row would mean that the upsert missed the table's unique key.
  EXPECT_FALSE(*stmt->step());
}

TEST_F(CooccurrenceTest, PossessiveNamesBecomeAliasesOfTheirBase) {
  // A doubled apostrophe is SQL's escape for one, so the longest Bob entry is stored as Bob's'.
  // "O'Neil's" strips to "O'Neil", which still has an apostrophe, and "Carol's" has no entity
  // "Carol"; both are counted but get no alias.
  exec("INSERT INTO entities VALUES ('alice'), ('Alice''s'), ('Bob'), ('Bob''S'), "
       "('Bob''s'''), ('O''Neil''s'), ('Carol''s'), ('Plain')");
  auto counts = migrate_possessive_aliases_counted(conn_);
  ASSERT_TRUE(counts.ok()) << counts.error().message();
  EXPECT_EQ(*counts, (PossessiveAliasCounts{3, 5}));
  EXPECT_EQ(aliases(), (std::map<std::string, std::string>{
                           {"Alice's", "alice"}, {"Bob'S", "Bob"}, {"Bob's'", "Bob"}}));

  // The aliases from the first run now conflict on (alias, namespace), so nothing is inserted.
  auto again = migrate_possessive_aliases_counted(conn_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->inserted, 0u);
}

TEST_F(CooccurrenceTest, ExistingAliasOfAnySourceIsLeftAlone) {
  exec("INSERT INTO entities VALUES ('Dora'), ('Dora''s')");
  // Source and namespace take their defaults, so this row occupies the key the migration would
  // use, though with another source and target.
  exec("INSERT INTO entity_aliases (alias, canonical_name, created_at) "
       "VALUES ('Dora''s', 'Someone', 1)");
  ASSERT_TRUE(migrate_possessive_aliases(conn_).ok());
  auto canonical = conn_.query_opt_text("SELECT canonical_name FROM entity_aliases");
  ASSERT_TRUE(canonical.ok());
  EXPECT_EQ(*canonical, "Someone");
}

TEST_F(CooccurrenceTest, MigrationReportsAFailingRead) {
  // Without the table the pass cannot read its names, and the wrapper must pass that error on.
  exec("DROP TABLE entities");
  EXPECT_FALSE(migrate_possessive_aliases(conn_).ok());
}

}  // namespace
}  // namespace korvane
