/*
 * Checks the entity graph from two sides. The build tests plant rows in an in-memory SQLite store,
 * build an index from them and compare names, links and counts with what was planted. The
 * remaining tests fill an index through its own writing calls and need no database. Ids follow
 * intern order, so the order in which a test inserts rows or adds names decides the ids and list
 * positions it expects.
 */
#include "knowledge/graph_index.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "knowledge/entity_text.h"

namespace korvane {
namespace {

using Names = std::vector<std::string>;
using Reached = GraphIndex::Reached;

// The graph's source tables with only the columns the build reads (plus what
// the edges view needs); constraints relaxed so damaged rows can be planted.
constexpr const char* kGraphTables = R"sql(
CREATE TABLE entity_aliases (alias TEXT, canonical_name TEXT, namespace TEXT DEFAULT 'default',
  PRIMARY KEY (alias, namespace));
CREATE TABLE claims (claim_id INTEGER PRIMARY KEY, src TEXT, dst TEXT, weight REAL,
  tombstoned INTEGER DEFAULT 0, extractor TEXT DEFAULT 'heuristic_v1');
CREATE VIEW edges AS SELECT claim_id AS edge_id, src, dst, weight, tombstoned, extractor
  FROM claims;
CREATE TABLE entities (name TEXT PRIMARY KEY, entity_type TEXT DEFAULT 'unknown',
  mention_count INTEGER DEFAULT 1);
CREATE TABLE memory_entities (memory_rid TEXT, entity_name TEXT,
  PRIMARY KEY (memory_rid, entity_name));
)sql";

// The index returned by build() is a snapshot, so rows have to be planted before it is called.
class GraphIndexBuildTest : public ::testing::Test {
 protected:
  // One test also calls this by hand: a new ":memory:" connection starts as a separate empty
  // database, so the tables can be created again.
  void SetUp() override {
    auto c = db::Connection::open(":memory:");
    ASSERT_TRUE(c.ok());
    conn_ = std::move(c).value();
    ASSERT_TRUE(conn_.exec(kGraphTables).ok());
  }
  // A failed ASSERT leaves only this helper and not the calling test, so the statement is printed
  // to show where the trouble began.
  void exec(const std::string& sql) { ASSERT_TRUE(conn_.exec(sql).ok()) << sql; }
  // ASSERT cannot be used in a function that returns a value, so a failed build is recorded with
  // EXPECT and an empty index is returned. Tests that expect failure call build_from_db directly.
  GraphIndex build() {
    auto g = GraphIndex::build_from_db(conn_);
    EXPECT_TRUE(g.ok()) << g.error().message();
    return g.ok() ? std::move(g).value() : GraphIndex();
  }

  db::Connection conn_;
};

TEST_F(GraphIndexBuildTest, EmptyStoreBuildsAnEmptyIndex) {
  GraphIndex g = build();
  EXPECT_EQ(g.entity_count(), 0u);
  EXPECT_EQ(g.edge_count(), 0u);
  EXPECT_TRUE(g.expand_bfs({"x"}, 2, 30).empty());
  EXPECT_EQ(g.entity_type("x"), std::nullopt);
  EXPECT_TRUE(g.entities_for_memory("r").empty());
  EXPECT_TRUE(g.memories_for_entities({"x"}).empty());
  EXPECT_EQ(g.graph_proximity("r", {}), 0.0);
}

TEST_F(GraphIndexBuildTest, AliasRowsFoldIntoTheirCanonicalEntity) {
  exec("INSERT INTO entities VALUES ('Alice', 'person', 3), ('Alice''s', 'tech', 2), "
       "('Bobby', 'person', 4)");
  exec("INSERT INTO entity_aliases (alias, canonical_name) VALUES ('Alice''s', 'Alice'), "
       "('Bobby', 'Robert')");
  // Ghost is neither an entity nor an alias, so its row must leave no trace in names() or in r2's
  // list.
  exec("INSERT INTO memory_entities VALUES ('r1', 'Alice''s'), ('r2', 'Bobby'), ('r2', 'Ghost')");
  GraphIndex g = build();
  EXPECT_EQ(g.names(), (Names{"Alice", "Robert"}));
  // 3 mentions from Alice's own row plus 2 from the alias row; that row's type "tech" does not
  // displace "person".
  EXPECT_EQ(g.mention_count(*g.id_of("Alice")), 5u);
  EXPECT_EQ(g.entity_type("Alice"), "person");
  // Robert has no row of its own: interned unknown with the alias's count.
  EXPECT_EQ(g.entity_type("Robert"), "unknown");
  EXPECT_EQ(g.mention_count(*g.id_of("Robert")), 4u);
  // Memory links resolve aliases and never create entities.
  EXPECT_EQ(g.entities_for_memory("r1"), (Names{"Alice"}));
  EXPECT_EQ(g.entities_for_memory("r2"), (Names{"Robert"}));
}

TEST_F(GraphIndexBuildTest, RejectedNamesAreLeftOutUnlessAManualClaimUsesThem) {
  exec("INSERT INTO entities VALUES ('The', 'unknown', 1), ('IBM NASA AWS', 'tech', 1), "
       "('Acme', 'unknown', 1)");
  exec("INSERT INTO claims (src, dst, weight) VALUES ('The', 'Acme', 0.5)");
  exec("INSERT INTO claims (src, dst, weight, extractor) VALUES "
       "('IBM NASA AWS', 'Acme', 0.7, 'manual')");
  GraphIndex g = build();
  // "The" fails the name test, and the heuristic claim that uses it does not exempt it. "IBM NASA
  // AWS" gets in only through the manual claim.
  EXPECT_EQ(g.names(), (Names{"IBM NASA AWS", "Acme"}));
  EXPECT_EQ(g.edge_count(), 1u);
  // The link from "The" is dropped with its end, leaving only the manual claim's link to id 0.
  EXPECT_EQ(g.adjacency(*g.id_of("Acme")), (std::vector<GraphIndex::Link>{{0, 0.7f}}));
}

TEST_F(GraphIndexBuildTest, ParallelClaimsStayParallelUntilAddEdge) {
  exec("INSERT INTO claims (src, dst, weight) VALUES ('Ann', 'Bob', 0.9), ('Bob', 'Ann', 0.2), "
       "('Ann', 'Cid', 0.4)");
  // Dan occurs only in this tombstoned row, so he must not be interned at all.
  exec("INSERT INTO claims (src, dst, weight, tombstoned) VALUES ('Ann', 'Dan', 1.0, 1)");
  GraphIndex g = build();
  EXPECT_EQ(g.names(), (Names{"Ann", "Bob", "Cid"}));  // endpoints interned as unknown
  EXPECT_EQ(g.entity_type("Cid"), "unknown");
  EXPECT_EQ(g.edge_count(), 3u);
  const GraphIndex::EntityId bob = *g.id_of("Bob");
  // The Bob-to-Ann row lands in Ann's list as well, because links have no direction. The lists
  // hold 3, 2 and 1 entries, and half of 6 gives the 3 edges above.
  EXPECT_EQ(g.adjacency(*g.id_of("Ann")),
            (std::vector<GraphIndex::Link>{{bob, 0.9f}, {bob, 0.2f}, {2, 0.4f}}));
  // Expansion follows the first parallel link.
  EXPECT_EQ(g.expand_bfs({"Ann"}, 1, 10)[1], (Reached{"Bob", 1, static_cast<double>(0.9f)}));

  g.add_edge("Bob", "Ann", 0.5f);
  EXPECT_EQ(g.edge_count(), 2u);
  // Both old Bob links are removed and the new one is appended, so Cid's link moves to the front.
  EXPECT_EQ(g.adjacency(*g.id_of("Ann")), (std::vector<GraphIndex::Link>{{2, 0.4f}, {bob, 0.5f}}));
  EXPECT_EQ(g.adjacency(bob), (std::vector<GraphIndex::Link>{{0, 0.5f}}));
}

TEST_F(GraphIndexBuildTest, AliasAndManualReadsFailSoftly) {
  exec("DROP TABLE entity_aliases");
  exec("INSERT INTO entities VALUES ('Acme', 'unknown', 1)");
  EXPECT_EQ(build().names(), (Names{"Acme"}));
}

TEST_F(GraphIndexBuildTest, UnconvertibleRowsFailTheBuild) {
  // SQLite accepts NULL in these TEXT keys and keeps 'many' as text in an INTEGER column, so each
  // damaged row is really stored and it is the build that must refuse it.
  for (const char* damage : {"INSERT INTO entities VALUES ('Acme', NULL, 1)",
                             "INSERT INTO entities VALUES ('Acme', 'x', 'many')",
                             "INSERT INTO claims (src, dst, weight) VALUES ('A1', NULL, 1.0)",
                             "INSERT INTO memory_entities VALUES (NULL, 'Acme')"}) {
    // A fresh store for each round keeps one damaged row from hiding the effect of the next.
    SetUp();
    exec(damage);
    auto g = GraphIndex::build_from_db(conn_);
    ASSERT_FALSE(g.ok()) << damage;
    EXPECT_EQ(g.error().kind(), ErrorKind::kDatabase);
  }
  // Dropping the table also removes the NULL rid left by the last round, so this failure comes
  // from the missing table alone.
  exec("DROP TABLE memory_entities");
  EXPECT_FALSE(GraphIndex::build_from_db(conn_).ok());
}

// a -(0.5)- b -(0.5)- c, with memories linked to b and c.
GraphIndex chain() {
  // Weights of 0.5 are exact in binary, so the products can be compared for equality.
  GraphIndex g;
  g.add_edge("a", "b", 0.5f);
  g.add_edge("b", "c", 0.5f);
  g.link_memory("m1", "b");
  g.link_memory("m1", "c");
  return g;
}

TEST(GraphIndexTest, ExpandBfsWalksBreadthFirstWithinItsBounds) {
  GraphIndex g = chain();
  EXPECT_EQ(g.expand_bfs({"a"}, 2, 50),
            (std::vector<Reached>{{"a", 0, 1.0}, {"b", 1, 0.5}, {"c", 2, 0.25}}));
  EXPECT_EQ(g.expand_bfs({"a"}, 1, 50), (std::vector<Reached>{{"a", 0, 1.0}, {"b", 1, 0.5}}));
  EXPECT_EQ(g.expand_bfs({"a"}, 0, 50), (std::vector<Reached>{{"a", 0, 1.0}}));
  // An unknown seed is skipped and a repeated one is reported once.
  EXPECT_EQ(g.expand_bfs({"a", "nobody", "a"}, 0, 50), (std::vector<Reached>{{"a", 0, 1.0}}));
  // Seeds are never cut by max_nodes; nothing else is added past it.
  EXPECT_EQ(g.expand_bfs({"a", "c"}, 2, 0),
            (std::vector<Reached>{{"a", 0, 1.0}, {"c", 0, 1.0}}));
  // Seeds count towards max_nodes: a and b fill the 2 places, so c is left out.
  EXPECT_EQ(g.expand_bfs({"a"}, 2, 2).size(), 2u);
}

TEST(GraphIndexTest, FirstPathWinsEvenWhenALaterOneScoresHigher) {
  GraphIndex g;
  g.add_edge("s", "x", 0.1f);
  g.add_edge("s", "y", 1.0f);
  g.add_edge("y", "z", 1.0f);
  g.add_edge("x", "z", 0.1f);
  auto r = g.expand_bfs({"s"}, 3, 50);
  ASSERT_EQ(r.size(), 4u);
  // s's list is [x, y], so x is expanded before y and reaches z first, at
  // 0.1 * 0.1; the path through y (1.0 * 1.0) does not replace it.
  EXPECT_EQ(r[3].name, "z");
  // Links store floats that are widened before multiplying, so the expected value starts from 0.1f
  // and not from 0.1.
  EXPECT_DOUBLE_EQ(r[3].score, static_cast<double>(0.1f) * static_cast<double>(0.1f));
}

TEST(GraphIndexTest, GraphProximityTakesTheBestDiscountedScore) {
  GraphIndex g = chain();
  const auto reached = GraphIndex::reached_map(g.expand_bfs({"a"}, 2, 50));
  EXPECT_DOUBLE_EQ(g.graph_proximity("m1", reached), 0.125);  // max(0.5/4, 0.25/16)
  EXPECT_EQ(g.graph_proximity("unknown", reached), 0.0);
  GraphIndex::ReachedMap negative{{"b", {1, -0.5}}};
  // b gives -0.5/4, which is below the floor of 0.0, and c is not in the map.
  EXPECT_EQ(g.graph_proximity("m1", negative), 0.0);
}

TEST(GraphIndexTest, AddEntityNeverOverwritesAKnownType) {
  GraphIndex g;
  g.add_entity("Rust", "tech");
  g.add_entity("Rust", "person");
  g.add_entity("Ann", "unknown");
  g.add_entity("Ann", "person");
  g.add_entity("Ann", "unknown");
  EXPECT_EQ(g.entity_type("Rust"), "tech");
  // The second call still counts as a mention although its type is ignored.
  EXPECT_EQ(g.mention_count(*g.id_of("Rust")), 2u);
  EXPECT_EQ(g.entity_type("Ann"), "person");
  EXPECT_EQ(g.mention_count(*g.id_of("Ann")), 3u);
  EXPECT_EQ(g.entities_by_type("person"), (Names{"Ann"}));
}

TEST(GraphIndexTest, LinkAndUnlinkKeepBothDirectionsInStep) {
  GraphIndex g;
  g.link_memory("r1", "Ann");
  g.link_memory("r1", "Ann");
  g.link_memory("r1", "Bob");
  g.link_memory("r0", "Bob");
  EXPECT_EQ(g.mention_count(*g.id_of("Ann")), 0u);  // linking is not a mention
  EXPECT_EQ(g.entities_for_memory("r1"), (Names{"Ann", "Bob"}));
  // r1 was linked first and to both names, yet it comes once and after r0; the unknown Zed adds
  // nothing.
  EXPECT_EQ(g.memories_for_entities({"Bob", "Ann", "Zed"}), (Names{"r0", "r1"}));
  Names both = g.entities_for_memories({"r1", "r0", "zz"});
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (Names{"Ann", "Bob"}));

  g.unlink_memory("r1");
  g.unlink_memory("never-linked");
  EXPECT_TRUE(g.entities_for_memory("r1").empty());
  EXPECT_EQ(g.memories_for_entities({"Ann", "Bob"}), (Names{"r0"}));
  EXPECT_EQ(g.entity_count(), 2u);  // entities stay
}

TEST(GraphIndexTest, SelfEdgeStandsTwiceInItsOwnList) {
  GraphIndex g;
  g.add_edge("loop", "loop", 0.3f);
  g.add_edge("loop", "loop", 0.6f);
  // Both ends are the same entity, so each link is stored twice in one list. The second call
  // replaces both 0.3 entries, and the 2 entries count as one edge.
  EXPECT_EQ(g.adjacency(0), (std::vector<GraphIndex::Link>{{0, 0.6f}, {0, 0.6f}}));
  EXPECT_EQ(g.edge_count(), 1u);
}

TEST(GraphIndexTest, QueryMatchingUsesWholeTokensInIdOrder) {
  GraphIndex g;
  g.add_entity("New York", "unknown");
  g.add_entity("Ann", "person");
  g.add_entity("York", "unknown");
  auto matches = g.entity_matches_query(graph::tokenize("Did Anna move to new-york?"));
  // "Ann" does not match the token of "Anna", while "new-york" splits into two tokens that match
  // both "New York" and "York".
  EXPECT_EQ(matches, (std::vector<GraphIndex::EntityMatch>{{"New York", "unknown", 1},
                                                           {"York", "unknown", 1}}));
}

}  // namespace
}  // namespace korvane
