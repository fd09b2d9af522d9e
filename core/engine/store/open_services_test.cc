// The services every open runs (seeds, source-turn stage, scoring cache,
// possessive aliases, graph index), exercised through a real open of a file
// store with the full schema.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/index/scoring_cache.h"
#include "engine/store/stats.h"
#include "engine/store/store_fixtures_test.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDim = 384;

class OpenServicesTest : public fixtures::StoreTest {
 protected:
  // Runs the whole open sequence on the fixture's one path, so successive calls in a test reopen
  // the same file. A handle used as a temporary, as in `open()->close()`, is gone by the end of
  // that statement.
  std::unique_ptr<KorvaneDB> open() { return open_ok(path(), kDim); }

  // Dumps the four seed tables into one list, each ordered by its key, so two dumps are equal only
  // when every row matches. `hex(hlc)` adds a printable form of that column, which exposes a row
  // written again with a new value.
  std::vector<std::string> seed_rows() {
    std::vector<std::string> all;
    for (const char* sql :
         {"SELECT *, hex(hlc) FROM substitution_categories ORDER BY id",
          "SELECT *, hex(hlc) FROM substitution_members ORDER BY id",
          "SELECT * FROM move_type_registry ORDER BY move_type",
          "SELECT * FROM inference_basis_registry ORDER BY basis_type"}) {
      std::vector<std::string> rows = raw_rows(sql);
      all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
  }
};

TEST_F(OpenServicesTest, SeedsAreWrittenOnceAndASecondOpenAddsNothing) {
  ASSERT_TRUE(open()->close().ok());
  // Four scalar subqueries give a single row whose columns are joined with '|': 8 categories, 80
  // members, 13 move types and 5 inference bases.
  EXPECT_EQ(raw_rows("SELECT (SELECT COUNT(*) FROM substitution_categories), "
                     "(SELECT COUNT(*) FROM substitution_members), "
                     "(SELECT COUNT(*) FROM move_type_registry), "
                     "(SELECT COUNT(*) FROM inference_basis_registry)"),
            (std::vector<std::string>{"8|80|13|5"}));
  // Full rows are kept because the counts alone would miss a second open that replaced rows in
  // place.
  const std::vector<std::string> first = seed_rows();
  ASSERT_TRUE(open()->close().ok());
  EXPECT_EQ(seed_rows(), first);
}

TEST_F(OpenServicesTest, OpenRepairsTurnsAndLoadsCacheAndGraphFromTheFile) {
  // This open creates the tables and triggers that the raw inserts below depend on.
  ASSERT_TRUE(open()->close().ok());
  // Rows written behind the engine's back: the turn column is stale, so the
  // triggers drop the completeness marker.
  raw_exec(
      "INSERT INTO memories (rid, text, created_at, updated_at, last_access, metadata) VALUES "
      "('r1', 'Alice met Bob', 10, 10, 10, '{\"source_turn\": 3}'), "
      "('r2', 'gone', 11, 11, 11, '{}');"
      "UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = 'r2';"
      "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) VALUES "
      "('Alice', 'person', 1, 1, 2), ('Alice''s', 'unknown', 1, 1, 1), "
      "('Bob', 'person', 1, 1, 1);"
      "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) VALUES "
      "('c1', 'Alice''s', 'Bob', 'knows', 0.5, 1);"
      "INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('r1', 'Alice');");
  // Pins the starting state: without a "0" here, the "1" checked at the end would not show that
  // the second open did the repair.
  ASSERT_EQ(raw_rows("SELECT value FROM meta WHERE key = 'source_turn_backfill_complete'"),
            (std::vector<std::string>{"0"}));

  auto db = open();
  ASSERT_TRUE(db);
  // Two memories are stored but r2 is tombstoned, so only r1 is loaded.
  EXPECT_EQ(db->scoring_cache().size(), 1u);
  EXPECT_EQ(db->scoring_cache().get("r1")->created_at, 10.0);
  auto stats = db->stats(std::nullopt);
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  // "Alice's" folded into Alice by the possessive alias made at this open.
  EXPECT_EQ(stats->graph_index_entities, 2u);
  // The one edge comes from claim c1, whose stored source is still spelled "Alice's".
  EXPECT_EQ(stats->graph_index_edges, 1u);
  ASSERT_TRUE(db->close().ok());

  // The value 3 comes from `source_turn` in r1's metadata JSON; the raw insert never set the
  // column.
  EXPECT_EQ(raw_rows("SELECT source_turn FROM memories WHERE rid = 'r1'"),
            (std::vector<std::string>{"3"}));
  EXPECT_EQ(raw_rows("SELECT value FROM meta WHERE key = 'source_turn_backfill_complete'"),
            (std::vector<std::string>{"1"}));
  // Comparing the whole table also shows that the plain names Alice and Bob got no alias.
  EXPECT_EQ(raw_rows("SELECT alias, canonical_name, source FROM entity_aliases"),
            (std::vector<std::string>{"Alice's|Alice|possessive_migration_v1"}));
}

}  // namespace
}  // namespace korvane
