/*
 * Tests the claims lane against an in-memory claims table and a hand-filled entity graph, then
 * checks the weight and path-text helpers as plain functions. Each lane test first registers
 * entities in the graph, which makes them possible anchors, then inserts claims, and finally runs
 * a query through tokenizing and candidate search. The order of inserts matters, because every
 * claim gets a later creation time than the one before and the lane reads newest first.
 */
#include "engine/recall/recall_lanes_graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "knowledge/entity_text.h"

namespace korvane {
namespace {

// A bare claims table with the columns the lane reads.
class ClaimsFixture : public ::testing::Test {
 protected:
  // Runs before each test, so every test starts with an empty table. A failed assertion here keeps
  // the test body from running.
  void SetUp() override {
    auto opened = db::Connection::open(":memory:");
    ASSERT_TRUE(opened.ok());
    conn_ = std::move(*opened);
    ASSERT_TRUE(conn_.exec("CREATE TABLE claims (src TEXT, rel_type TEXT, dst TEXT, "
                           "source_memory_rid TEXT, polarity INTEGER, extractor TEXT, "
                           "tombstoned INTEGER, namespace TEXT, created_at REAL)")
                    .ok());
  }

  // Inserts one claim, by default positive, live and in the "default" namespace. The ASSERT macros
  // need a void function, and a failure returns from this helper only, not from the calling test.
  void claim(const std::string& src, const std::string& rel, const std::string& dst,
             const std::string& rid, int polarity = 1, const std::string& ns = "default",
             int tombstoned = 0) {
    // The extractor is a literal in the SQL, so from there on parameter numbers trail column
    // positions by one: ?6 fills tombstoned, the seventh column.
    auto stmt = conn_.prepare(
        "INSERT INTO claims VALUES (?1, ?2, ?3, ?4, ?5, 'heuristic_v1', ?6, ?7, ?8)");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->bind_text(1, src).ok());
    ASSERT_TRUE(stmt->bind_text(2, rel).ok());
    ASSERT_TRUE(stmt->bind_text(3, dst).ok());
    ASSERT_TRUE(stmt->bind_text(4, rid).ok());
    ASSERT_TRUE(stmt->bind_int64(5, polarity).ok());
    ASSERT_TRUE(stmt->bind_int64(6, tombstoned).ok());
    ASSERT_TRUE(stmt->bind_text(7, ns).ok());
    // Incrementing before binding gives the first claim 1.0, the next 2.0 and so on. No two claims
    // tie, which keeps the newest-first order deterministic.
    ASSERT_TRUE(stmt->bind_double(8, ++clock_).ok());
    ASSERT_TRUE(stmt->run().ok());
  }

  std::vector<ClaimCandidate> candidates(std::string_view query,
                                         const std::optional<std::string>& ns = "default") {
    return claims_candidates(conn_, graph_, graph::tokenize(query), ns);
  }

  db::Connection conn_;
  GraphIndex graph_;
  double clock_ = 0.0;
};

TEST_F(ClaimsFixture, FirstHopThenSecondHopThroughSpecificRelations) {
  graph_.ensure_entity("Ada", "person", 3);
  claim("Ada", "works_at", "Acme", "m1");
  // A negated claim is still followed: Tea leads to m7 in the second hop.
  claim("Ada", "likes", "Tea", "m2", -1);
  // Does not touch Ada, so only the second hop through Acme can reach it.
  claim("Acme", "based_in", "Oslo", "m3");
  claim("Ada", "mentions", "Zed", "m4");     // generic: no second hop through Zed
  claim("Zed", "based_in", "Rome", "m5");
  claim("Ada", "works_at", "Acme", "m6", 1, "other");  // another namespace
  claim("Tea", "grown_in", "Kenya", "m1");  // m1 keeps its first path
  claim("Tea", "grown_in", "India", "m7");
  claim("Tea", "sold_by", "Shop", "m8", 1, "default", 1);  // tombstoned

  // Within the first hop the newest claim leads, hence m4, m2, m1. The second hop takes its seeds
  // in that same order, so Tea's m7 precedes Acme's m3 although m3's turn would otherwise depend
  // on age alone.
  const std::vector<ClaimCandidate> expected = {
      {"m4", "claims_match: Ada -mentions-> Zed (anchor Ada)"},
      {"m2", "claims_match: Ada -NOT likes-> Tea (anchor Ada)"},
      {"m1", "claims_match: Ada -works_at-> Acme (anchor Ada)"},
      {"m7", "claims_match: Ada -NOT likes-> Tea ; Tea -grown_in-> India (path via Tea, anchor Ada)"},
      {"m3", "claims_match: Ada -works_at-> Acme ; Acme -based_in-> Oslo (path via Acme, anchor Ada)"},
  };
  // The lower-case "ada" matches the entity "Ada", and the tags keep the stored spelling.
  EXPECT_EQ(expected, candidates("where does ada work?"));
  EXPECT_TRUE(candidates("nothing named here").empty());

  // Without a namespace the other namespace's claim counts too (it is the
  // newest, so its memory is first).
  const std::vector<ClaimCandidate> all = candidates("ada", std::nullopt);
  // Stops the test before front() is called on an empty vector, which would be undefined.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ("m6", all.front().rid);
}

TEST_F(ClaimsFixture, AnchorsAreTheFourMostMentionedAndHubsAreNotFollowed) {
  graph_.ensure_entity("Ann", "person", 1);
  graph_.ensure_entity("Bea", "person", 5);
  graph_.ensure_entity("Cid", "person", 5);
  graph_.ensure_entity("Dan", "person", 2);
  graph_.ensure_entity("Eve", "person", 4);
  // Claims are written in alphabetical order, so Eve's is the newest. The expected order therefore
  // comes from the anchors' ranking, not from claim age.
  for (const char* name : {"Ann", "Bea", "Cid", "Dan", "Eve"}) {
    claim(name, "knows", "Hub", std::string("r-") + name);
  }
  // These 24 claims alone fill the per-entity limit, which marks Hub as a hub.
  for (int i = 0; i < 24; ++i) claim("Hub", "owns", "Item" + std::to_string(i), "h" + std::to_string(i));

  std::vector<std::string> rids;
  for (const ClaimCandidate& c : candidates("ann bea cid dan eve")) rids.push_back(c.rid);
  // Bea and Cid (5, by name), Eve (4), Dan (2); Ann is left out; Hub has 24
  // claims of its own and so gives no second hop.
  EXPECT_EQ((std::vector<std::string>{"r-Bea", "r-Cid", "r-Eve", "r-Dan"}), rids);
}

TEST_F(ClaimsFixture, SecondHopStopsAtFourPerSeed) {
  graph_.ensure_entity("Ada", "person", 1);
  claim("Ada", "works_at", "Acme", "m0");
  for (int i = 0; i < 6; ++i) claim("Acme", "sells", "Thing" + std::to_string(i), "s" + std::to_string(i));
  const std::vector<ClaimCandidate> found = candidates("ada");
  // One first-hop memory, m0, plus four of Acme's six; this also guards the indexing below.
  ASSERT_EQ(5u, found.size());
  EXPECT_EQ("s5", found[1].rid);  // newest first
  EXPECT_EQ("s2", found[4].rid);
}

TEST(RecallLanesGraphTest, SeedAndEntityWeights) {
  using M = GraphIndex::EntityMatch;
  EXPECT_EQ(0.0, graph_seed_weight({}));
  EXPECT_EQ(0.12, graph_seed_weight({M{"Rust", "tech", 1}}));
  EXPECT_EQ(0.15, graph_seed_weight({M{"Rust", "tech", 1}, M{"Oslo", "unknown", 2}}));
  // One person among the matches decides the weight: 0.2, not the 0.15 that two other entities
  // give.
  EXPECT_EQ(0.2, graph_seed_weight({M{"Rust", "tech", 1}, M{"Ada", "person", 2}}));

  // Zero mentions are raised to one, so the logarithm is 0 and the weight is 1.
  EXPECT_EQ(1.0, graph_entity_weight(0));
  EXPECT_EQ(1.0, graph_entity_weight(1));
  // ln(10) is about 2.303, so the weight is about 0.303.
  EXPECT_DOUBLE_EQ(1.0 / (1.0 + std::log(10.0)), graph_entity_weight(10));
}

TEST(RecallLanesGraphTest, PathTextsAndGenericRelations) {
  ClaimLaneRow row{"ada", "works_at", "acme", "m1", 1};
  EXPECT_EQ("ada -works_at-> acme", claim_path_text(row));
  row.polarity = -1;
  EXPECT_EQ("ada -NOT works_at-> acme", claim_path_text(row));
  // Only a negative polarity adds NOT; zero reads as a positive claim.
  row.polarity = 0;
  EXPECT_EQ("ada -works_at-> acme", claim_path_text(row));
  for (const char* rel : {"mentions", "related_to", "co_occurs_with"}) {
    EXPECT_TRUE(is_generic_relation(rel));
  }
  // The comparison is case-sensitive.
  EXPECT_FALSE(is_generic_relation("Mentions"));
  EXPECT_FALSE(is_generic_relation("works_at"));
}

}  // namespace
}  // namespace korvane
