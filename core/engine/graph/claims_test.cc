// Claims on a real store: the claim upsert and its proposition, aliases,
// manual edges, claim queries with their status suggestions, and claims an
// agent states about a memory.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/graph_fixture_test.h"
#include "engine/graph/graph_ops.h"
#include "engine/store/store_fixtures_test.h"
#include "knowledge/graph_index.h"

namespace korvane {
namespace {

// Googletest builds a new fixture object for each test, and the inherited SetUp opens an in-memory
// store for it, so no rows carry over from one test to the next.
class ClaimsTest : public GraphStoreTest {};

TEST_F(ClaimsTest, IngestUpsertKeepsFirstIdAndSharesPropositions) {
  ClaimInput c = claim("Alice", "works_at", "Acme");
  auto first = ingest_claim(*db_, c);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Weight and modality are not part of what makes a claim the same claim. The second ingest
  // therefore updates the stored row in place: both columns take the new values, the table still
  // holds one row, and that row keeps the first id although the call returns a different one.
  c.weight = 0.4;
  c.modality = "reported";
  auto second = ingest_claim(*db_, c);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*first, *second);
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims"), 1);
  EXPECT_EQ(text("SELECT claim_id FROM claims"), *first);
  EXPECT_EQ(text("SELECT modality || ':' || weight FROM claims"), "reported:0.4");
  // Polarity and extractor do tell claims apart. The denial adds a second row and the agent-stated
  // assertion a third, yet all three share one proposition, because a proposition covers only the
  // triple and its namespace.
  c.polarity = -1;
  ASSERT_TRUE(ingest_claim(*db_, c).ok());
  c.polarity = 1;
  c.extractor = std::string(kExtractorStated);
  ASSERT_TRUE(ingest_claim(*db_, c).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims"), 3);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT proposition_id) FROM claims"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM propositions"), 1);
  // Each of the four ingests is logged, including the one that only updated an existing row, so
  // the log counts 4 where the table counts 3.
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'claim'"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM contest_state"), 1);
  EXPECT_GE(count("SELECT COUNT(*) FROM mobility_state"), 1);
}

TEST_F(ClaimsTest, AliasesResolveInNamespaceThenDefault) {
  exec("INSERT INTO entity_aliases (alias, canonical_name, namespace, created_at) VALUES "
       "('Bob', 'Robert', 'team', 1), ('Bobby', 'Robert', 'default', 1)");
  // The "Bob" alias belongs to "team", so from "other" the name comes back unchanged. "Bobby" has
  // no row in "team" and is found through the fallback to "default".
  EXPECT_EQ(resolve_alias(*db_, "Bob", "team"), "Robert");
  EXPECT_EQ(resolve_alias(*db_, "Bob", "other"), "Bob");
  EXPECT_EQ(resolve_alias(*db_, "Bobby", "team"), "Robert");
  ClaimInput c = claim("Bob", "works_at", "Acme");
  c.ns = "team";
  ASSERT_TRUE(ingest_claim(*db_, c).ok());
  // Resolution happens before the row is written, so the stored subject is the canonical name and
  // not the alias the caller passed.
  EXPECT_EQ(text("SELECT src FROM claims"), "Robert");
}

// A refused end stays out of the live graph with its edge, unless a manual
// claim uses the name, exactly as in the graph rebuilt from the store.
TEST_F(ClaimsTest, GraphTakesClaimEndsAsARebuildDoes) {
  using Graph = std::pair<std::set<std::string>, std::size_t>;  // names, edge count
  // Takes a snapshot of the graph that can be compared after later changes. The names go into a
  // set so that two graphs compare equal whatever order they list their names in.
  auto graph = [&] {
    Graph out;
    GraphOps::read(*db_, [&](const GraphIndex& g) {
      out = {{g.names().begin(), g.names().end()}, g.edge_count()};
    });
    return out;
  };
  // The claim itself is accepted, but "2024" is refused as an entity. It gets no entity row and no
  // graph node, and without that end the claim gives no edge, which leaves Alice alone with 0
  // edges.
  ASSERT_TRUE(ingest_claim(*db_, claim("Alice", "released", "2024")).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE name = 'Alice'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE name = '2024'"), 0);
  EXPECT_EQ(graph(), (Graph{{"Alice"}, 0}));
  // The manual relation brings "2025" into the graph, so Bob's claim on the same name now gets its
  // edge too: one edge from relate plus one from the ingest makes 2. "2024", which no manual claim
  // uses, stays out.
  ASSERT_TRUE(relate(*db_, "Acme", "2025", "founded_in", 1.0).ok());
  ASSERT_TRUE(ingest_claim(*db_, claim("Bob", "released", "2025")).ok());
  const Graph live = graph();
  EXPECT_EQ(live, (Graph{{"Alice", "Acme", "2025", "Bob"}, 2}));
  ASSERT_TRUE(db_->rebuild_graph_index().ok());
  EXPECT_EQ(graph(), live);
}

TEST_F(ClaimsTest, EntityTypeUpgradesOnlyFromUnknown) {
  // "likes" says nothing about the type of its subject, "married_to" makes Alice a person, and the
  // later "uses" leaves the known type alone. Each of the three claims names Alice once, hence the
  // mention count of 3.
  ASSERT_TRUE(ingest_claim(*db_, claim("Alice", "likes", "Acme")).ok());
  EXPECT_EQ(text("SELECT entity_type FROM entities WHERE name = 'Alice'"), "unknown");
  ASSERT_TRUE(ingest_claim(*db_, claim("Alice", "married_to", "Bob")).ok());
  EXPECT_EQ(text("SELECT entity_type FROM entities WHERE name = 'Alice'"), "person");
  ASSERT_TRUE(ingest_claim(*db_, claim("Alice", "uses", "Docker")).ok());
  EXPECT_EQ(text("SELECT entity_type FROM entities WHERE name = 'Alice'"), "person");
  EXPECT_EQ(count("SELECT mention_count FROM entities WHERE name = 'Alice'"), 3);
}

TEST_F(ClaimsTest, RelateReplacesItsOwnRowOnly) {
  ASSERT_TRUE(ingest_claim(*db_, claim("Alice", "related_to", "Bob")).ok());
  // The heuristic claim on the same triple must survive both calls, because relate replaces only
  // the row of the manual extractor. Here the newer id wins, unlike the ingest upsert, which keeps
  // the first.
  auto a = relate(*db_, "Alice", "Bob", "related_to", 1.0);
  auto b = relate(*db_, "Alice", "Bob", "related_to", 0.5);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims WHERE extractor = 'manual'"), 1);
  EXPECT_EQ(text("SELECT claim_id FROM claims WHERE extractor = 'manual'"), *b);
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims WHERE extractor = 'heuristic_v1'"), 1);
  EXPECT_EQ(count("SELECT length(hlc) FROM claims WHERE extractor = 'manual'"), 16);
  // Both relate calls are logged although only one manual row remains.
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'relate'"), 2);
  auto edges = get_edges(*db_, "Bob");
  ASSERT_TRUE(edges.ok());
  // Bob is the object of both rows, so edges are found from either end: one heuristic and one
  // manual.
  EXPECT_EQ(edges->size(), 2u);
}

TEST_F(ClaimsTest, ClaimStatusSuggestions) {
  add_memory("m1", "Alice works at Acme");
  // This claim meets several conditions at once: it is denied, its validity has ended, and its
  // source memory will be in an open conflict. Expecting "negative" below pins that denial takes
  // precedence over the other two.
  ClaimInput negative = claim("Alice", "works_at", "Acme");
  negative.polarity = -1;
  negative.valid_to = 1.0;
  negative.source_memory_rid = "m1";
  ASSERT_TRUE(ingest_claim(*db_, negative).ok());
  ClaimInput past = claim("Alice", "lives_in", "Paris");
  // An end of 1.0 is one second after the Unix epoch and so long past, which gives "historical".
  // The end of 4e9 further down lies decades ahead, and an end set in the future gives
  // "superseded".
  past.valid_to = 1.0;
  ASSERT_TRUE(ingest_claim(*db_, past).ok());
  ClaimInput future = claim("Alice", "lives_in", "Rome");
  future.valid_to = 4e9;
  ASSERT_TRUE(ingest_claim(*db_, future).ok());
  ClaimInput conflicted = claim("Alice", "knows", "Bob");
  conflicted.source_memory_rid = "m1";
  ASSERT_TRUE(ingest_claim(*db_, conflicted).ok());
  ClaimInput other_ns = claim("Alice", "knows", "Carol");
  other_ns.ns = "work";
  ASSERT_TRUE(ingest_claim(*db_, other_ns).ok());
  // The conflict is added after the claims it affects. The suggestion must therefore come from the
  // conflicts table when the claims are queried, not from something stored with each claim.
  exec("INSERT INTO conflicts (conflict_id, conflict_type, memory_a, memory_b, status, "
       "detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES ('c1', "
       "'contradiction', 'm1', 'm2', 'open', 1, 'test', 'test', x'00', 'test')");
  // Without a namespace the query spans all of them, so Carol's claim from "work" appears next to
  // the "default" ones. Naming "work" below leaves that claim alone.
  auto all = get_claims(*db_, "Alice", std::nullopt);
  ASSERT_TRUE(all.ok()) << all.error().message();
  std::map<std::string, std::string> by_dst;
  for (const auto& c : *all) by_dst[c["dst"]] = c["status_suggestion"];
  EXPECT_EQ(by_dst["Acme"], "negative");
  EXPECT_EQ(by_dst["Paris"], "historical");
  EXPECT_EQ(by_dst["Rome"], "superseded");
  EXPECT_EQ(by_dst["Bob"], "conflicted");
  EXPECT_EQ(by_dst["Carol"], "active");
  auto work = get_claims(*db_, "Alice", std::string("work"));
  ASSERT_TRUE(work.ok());
  EXPECT_EQ(work->size(), 1u);
  // Closing the conflict is enough to turn Bob's claim back to "active"; the claim is not written
  // again. This query also finds the claim by its object end.
  exec("UPDATE conflicts SET status = 'resolved'");
  auto later = get_claims(*db_, "Bob", std::nullopt);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ((*later)[0]["status_suggestion"], "active");
}

TEST_F(ClaimsTest, AttachClaimsGroundsAndReports) {
  // The event time of 1000 becomes the start of validity for claims that state none of their own.
  add_memory("m1", "Alice works at Acme since 2019", "team", "active", "1000");
  std::vector<StatedClaim> claims(6);
  // The subject is trimmed and "Works At" becomes "works_at" before claims are compared. That is
  // why the next claim, written in another case and with the underscore, counts as a duplicate of
  // this one.
  claims[0] = {std::nullopt, std::nullopt, " Alice ", "Works At", "Acme", 1};
  claims[1] = {std::nullopt, std::nullopt, "alice", "works_at", "Acme", 1};   // duplicate
  claims[2] = {std::nullopt, std::nullopt, "Alice", "works_at", "Acme", -1};  // not a duplicate
  claims[3] = {std::nullopt, std::nullopt, "Alice", "works_at", "Acme", 0};
  claims[4] = {std::nullopt, std::nullopt, "Ann", "knows", "Bob", 1};
  claims[5] = {5.0, std::nullopt, "Alice", "since", "2019", 1};
  auto report = attach_claims(*db_, "m1", claims);
  ASSERT_TRUE(report.ok()) << report.error().message();
  // Claims 0, 2 and 5 are accepted, and 1, 3 and 4 are rejected in the order they were given. A
  // bad claim is reported on its own and does not fail the call.
  ASSERT_EQ(report->accepted.size(), 3u);
  EXPECT_EQ(report->accepted[0].rel_type, "works_at");
  EXPECT_EQ(report->accepted[0].src, "Alice");
  ASSERT_EQ(report->rejected.size(), 3u);
  EXPECT_EQ(report->rejected[0].reason, "duplicate of an earlier claim in this batch");
  EXPECT_EQ(report->rejected[1].reason, "polarity must be 1 (asserted) or -1 (denied)");
  EXPECT_EQ(report->rejected[2].reason,
            "not grounded: subject \"Ann\" and object \"Bob\" does not occur in the memory text");
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims WHERE extractor = 'agent_stated' AND namespace "
                  "= 'team' AND confidence_band = 'high'"),
            3);
  // The first claim has no start and takes the memory's 1000, while the "since" claim keeps the
  // 5.0 it stated.
  EXPECT_EQ(text("SELECT valid_from FROM claims WHERE dst = 'Acme' AND polarity = 1"), "1000.0");
  EXPECT_EQ(text("SELECT valid_from FROM claims WHERE dst = '2019'"), "5.0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entities WHERE memory_rid = 'm1'"), 3);
  // Alice and Acme are one supporting pair for the phrase, however many accepted claims state the
  // relation between them.
  EXPECT_EQ(count("SELECT pair_count FROM learned_relation_patterns WHERE phrase = 'works at'"), 1);
}

TEST_F(ClaimsTest, AttachClaimsCallLevelErrors) {
  add_memory("gone", "Alice works at Acme", "default", "tombstoned");
  std::vector<StatedClaim> many(33);
  // The rid is unknown as well, so getting kInvalidInput and not kNotFound shows that the size of
  // the batch is checked before the memory is looked up.
  auto over = attach_claims(*db_, "nope", many);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind(), ErrorKind::kInvalidInput);
  auto unknown = attach_claims(*db_, "nope", {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::kNotFound);
  // Even an empty batch is refused for a tombstoned memory, and with a different error kind from
  // the one for a missing memory.
  auto inactive = attach_claims(*db_, "gone", {});
  ASSERT_FALSE(inactive.ok());
  EXPECT_EQ(inactive.error().kind(), ErrorKind::kInvalidInput);
}

TEST_F(ClaimsTest, IngestLogsTheClaimUnderItsResolvedNames) {
  exec("INSERT INTO entity_aliases (alias, canonical_name, namespace, created_at) VALUES "
       "('Bob', 'Robert', 'team', 1)");
  ClaimInput c = claim("Bob", "works_at", "Acme");
  c.ns = "team";
  c.valid_from = 10.0;
  c.source_memory_rid = "m1";
  auto id = ingest_claim(*db_, c);
  ASSERT_TRUE(id.ok()) << id.error().message();
  // The log entry is found by the returned claim id, which the log stores as its target.
  const nlohmann::json payload = nlohmann::json::parse(
      text("SELECT payload FROM oplog WHERE op_type = 'claim' AND target_rid = '" + *id + "'"));
  EXPECT_EQ(payload["claim_id"], *id);
  EXPECT_EQ(payload["src"], "Robert");  // what was stored, not what was given
  EXPECT_EQ(payload["dst"], "Acme");
  EXPECT_EQ(payload["namespace"], "team");
  EXPECT_EQ(payload["valid_from"], 10.0);
  // An open end is written as an explicit null. The key has to be there, because reading a missing
  // key from a const nlohmann object is not allowed.
  EXPECT_TRUE(payload["valid_to"].is_null());
  EXPECT_EQ(payload["source_memory_rid"], "m1");
}

TEST(ClaimPropositions, OneRowPerTripleAndNamespaceOnTheStoreSchema) {
  db::Connection conn = fixtures::real_schema_connection();
  auto a = ensure_proposition(conn, "Alice", "works_at", "Acme", "default", 1.0);
  // The later timestamp has no effect on an existing proposition: created_at is still 1.0 in the
  // rows read below. The same triple in another namespace gets an id and a row of its own.
  auto again = ensure_proposition(conn, "Alice", "works_at", "Acme", "default", 2.0);
  auto other = ensure_proposition(conn, "Alice", "works_at", "Acme", "team", 1.0);
  ASSERT_TRUE(a.ok() && again.ok() && other.ok());
  EXPECT_EQ(*a, *again);
  EXPECT_NE(*a, *other);
  EXPECT_EQ(fixtures::text_rows(conn, "SELECT namespace, created_at FROM propositions ORDER BY "
                                      "namespace"),
            (std::vector<std::string>{"default|1.0", "team|1.0"}));
}

}  // namespace
}  // namespace korvane
