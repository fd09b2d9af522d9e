// The knowledge graph's engine operations on a real in-memory store:
// templates, extracted claims, links, co-occurrence, attribute claims,
// re-extraction and the warrant summaries of stored claims. Claims, aliases,
// edges and stated claims are tested beside claims.cc.

#include "engine/graph/graph_ops.h"
#include "engine/graph/graph_fixture_test.h"

#include <gtest/gtest.h>

#include "knowledge/warrant.h"

namespace korvane {
namespace {

// Drives the graph operations through the fixture's db_ handle and checks them from two sides: the
// value or report a call returns, and raw SQL over the tables it wrote. Some tests insert entities
// or links by SQL, so a pass starts from rows the engine did not write itself. Where a dry run is
// tested it comes before the real run, since the real run changes the rows being counted. Several
// calls are repeated to pin down what a second run returns and that it adds no duplicate rows.
class GraphOpsTest : public GraphStoreTest {};

TEST_F(GraphOpsTest, TemplatesActivateAndDriveLearnedExtraction) {
  ASSERT_TRUE(mine_relation_template(*db_, "Alice toils at Acme", "Alice", "employed", "Acme", "default").ok());
  // The same pair in other letter case must not count as new support: one row remains and it is
  // still inactive. Only the distinct pair Bob and Initech below raises pair_count to 2 and
  // activates the phrase.
  ASSERT_TRUE(mine_relation_template(*db_, "alice toils at acme", "ALICE", "employed", "acme", "default").ok());
  auto one = learned_relation_patterns(*db_, "default");
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_FALSE((*one)[0].active);
  ASSERT_TRUE(mine_relation_template(*db_, "Bob toils at Initech", "Bob", "employed", "Initech", "default").ok());
  auto two = learned_relation_patterns(*db_, "default");
  ASSERT_TRUE(two.ok());
  EXPECT_TRUE((*two)[0].active);
  EXPECT_EQ((*two)[0].pair_count, 2);
  add_memory("m1", "Carol toils at Globex");
  // Neither Carol nor Globex was ever mined, so the claim can only come from the phrase. The
  // extractor column confirms it was the learned path and not the heuristic one.
  EXPECT_EQ(ingest_extracted_claims_counted(*db_, "m1", "Carol toils at Globex", "default",
                                            {"Carol", "Globex"}),
            1u);
  EXPECT_EQ(text("SELECT extractor FROM claims WHERE src = 'Carol'"), "learned_v1");
  auto gone = forget_learned_relation_patterns(*db_, "default");
  ASSERT_TRUE(gone.ok());
  // Three mining calls fed one phrase, so one row is forgotten; a second call finds nothing and
  // returns 0.
  EXPECT_EQ(*gone, 1u);
  EXPECT_EQ(*forget_learned_relation_patterns(*db_, "default"), 0u);
}

TEST_F(GraphOpsTest, ExtractedClaimsAreWrittenOnceWithValidity) {
  add_memory("m1", "Alice works at Acme. Alice was born in 1990", "default", "active", "77");
  const std::vector<std::string> names = {"Alice", "Acme"};
  const std::string body = "Alice works at Acme. Alice was born in 1990";
  // Two claims come from two names because the end 1990 is taken from the text; it is not in the
  // names list.
  EXPECT_EQ(ingest_extracted_claims_counted(*db_, "m1", body, "default", names), 2u);
  // A repeat over the same memory counts 0, so the return value covers new claims only, unlike the
  // attribute pass below, which returns 2 again.
  EXPECT_EQ(ingest_extracted_claims_counted(*db_, "m1", body, "default", names), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims WHERE rel_type = 'born_in' AND dst = '1990'"), 1);
  // The 77 given to add_memory becomes valid_from on both claims, and extracted claims carry no
  // text span.
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims WHERE valid_from = 77 AND span_start IS NULL"), 2);
  EXPECT_EQ(ingest_extracted_claims_counted(*db_, "m2", "Nothing here", "default", {}), 0u);
}

TEST_F(GraphOpsTest, LinksBackfillsAndSearch) {
  // m1 must match "New York" across the hyphen and the lower case. m2 has "New" and "Yorkshire"
  // apart, so neither a lone word nor a prefix may count. m3 does name it but is tombstoned.
  add_memory("m1", "I love new-york in spring");
  add_memory("m2", "Only New here, and Yorkshire");
  add_memory("m3", "new york again", "default", "tombstoned");
  exec("INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES ('New York', "
       "'place', 1, 2), ('Zeta', 'unknown', 1, 1)");
  // Entity rows the graph index does not hold are never listed.
  auto hidden = search_entities(*db_, std::nullopt, std::nullopt, 20);
  ASSERT_TRUE(hidden.ok());
  EXPECT_TRUE(hidden->empty());
  auto n = backfill_memory_entities(*db_);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
  // The second backfill still returns 1 because it counts matches, not inserts; the row count
  // below stays at 1.
  EXPECT_EQ(*backfill_memory_entities(*db_), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entities"), 1);
  EXPECT_EQ(text("SELECT entity_name_norm FROM memory_entities"), "new york");
  ASSERT_TRUE(link_memory_entity(*db_, "m2", "Zeta").ok());
  // Simulates a link row without its normalized name. Linking the same pair again must fill the
  // column in, not leave the existing row untouched.
  exec("UPDATE memory_entities SET entity_name_norm = NULL WHERE entity_name = 'Zeta'");
  ASSERT_TRUE(link_memory_entity(*db_, "m2", "Zeta").ok());
  EXPECT_EQ(text("SELECT entity_name_norm FROM memory_entities WHERE entity_name = 'Zeta'"), "zeta");
  // The underscore acts as a single-character wildcard and case is ignored: "W_Y" matches the "w
  // Y" inside "New York", where a literal underscore would match nothing.
  auto found = search_entities(*db_, std::string("W_Y"), std::nullopt, 20);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].name, "New York");
  EXPECT_TRUE(search_entities(*db_, std::nullopt, std::nullopt, 0)->empty());
  EXPECT_EQ(search_entities(*db_, std::nullopt, std::string("place"), 20)->size(), 1u);
  EXPECT_EQ(memory_event_time_min(*db_, "unknown"), std::nullopt);
}

TEST_F(GraphOpsTest, AutoRelateWeightsPairs) {
  for (int i = 0; i < 3; ++i) {
    // Only link rows are inserted, no memories, so the pass has nothing but shared links to work
    // from. Alice and Bob meet in m0, m1 and m2.
    exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('m" + std::to_string(i) +
         "', 'Alice'), ('m" + std::to_string(i) + "', 'Bob')");
  }
  auto dry = auto_relate(*db_, true, 500);
  ASSERT_TRUE(dry.ok());
  // Three shared memories still make one pair, counted neither per memory nor per direction.
  EXPECT_EQ(dry->pairs_considered, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims"), 0);
  ASSERT_TRUE(auto_relate(*db_, false, 500).ok());
  // The second real run must land on the existing row, with the weight for three shared memories
  // staying at 0.3.
  ASSERT_TRUE(auto_relate(*db_, false, 500).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims WHERE rel_type = 'co_occurs_with'"), 1);
  EXPECT_EQ(text("SELECT weight FROM claims"), "0.3");
}

TEST_F(GraphOpsTest, AttributeClaimsPass) {
  EXPECT_EQ(*ingest_attribute_claims(*db_), 0u);
  add_memory("m1", "Tom was here; Ann is there.", "work");
  EXPECT_EQ(*ingest_attribute_claims(*db_), 2u);
  // The count includes claims that already exist, so it is 2 again while the table still holds two
  // rows. Both rows take their namespace from the memory.
  EXPECT_EQ(*ingest_attribute_claims(*db_), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims WHERE extractor = 'attr_value_v1' AND namespace = "
                  "'work' AND source_memory_rid = 'm1'"),
            2);
}

TEST_F(GraphOpsTest, ReextractClaimsPurgesMachineClaimsOnly) {
  add_memory("m1", "Alice works at Acme", "a");
  add_memory("m2", "Bob works at Initech", "b");
  // Stands for a leftover extracted claim that no memory supports. It lives in "default", so the
  // run limited to "a" must leave it and only the run over the whole store removes it.
  ASSERT_TRUE(ingest_claim(*db_, claim("Stale", "works_at", "Nowhere")).ok());
  ClaimInput manual = claim("Alice", "knows", "Bob");
  manual.extractor = "manual";
  ASSERT_TRUE(ingest_claim(*db_, manual).ok());
  auto dry = reextract_claims(*db_, std::nullopt, true);
  ASSERT_TRUE(dry.ok());
  EXPECT_EQ(dry->memories_scanned, 2u);
  EXPECT_EQ(dry->claims_removed, 0u);
  EXPECT_EQ(dry->after_by_rel, dry->before_by_rel);
  auto run = reextract_claims(*db_, std::string("a"), false);
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run->memories_scanned, 1u);
  EXPECT_EQ(run->claims_written, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims WHERE src = 'Stale'"), 1);  // namespace default
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims WHERE extractor = 'manual'"), 1);
  auto all = reextract_claims(*db_, std::nullopt, false);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims WHERE src = 'Stale'"), 0);
  // One works_at claim each from m1 and m2; the Stale one no longer adds a third.
  EXPECT_EQ(all->after_by_rel.at("works_at"), 2);
  const nlohmann::json j = all->to_json();
  EXPECT_TRUE(j["namespace"].is_null());
}

TEST_F(GraphOpsTest, ReextractEntitiesRemovesRefusedNamesUnlessProtected) {
  exec("INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES ('Alice', "
       "'person', 1, 1), ('Alice''s', 'unknown', 1, 1), ('Today', 'unknown', 1, 1), "
       "('KUBERNETES', 'tech', 1, 1)");
  exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('m1', 'Today'), ('m1', "
       "'KUBERNETES'), ('m1', 'Alice''s')");
  // A manual works_at claim protects KUBERNETES from removal. The related_to claim on the next
  // line is just as manual, but its relation is too weak to protect Today.
  ASSERT_TRUE(relate(*db_, "KUBERNETES", "Alice", "works_at", 1.0).ok());
  ASSERT_TRUE(relate(*db_, "Today", "Alice", "related_to", 1.0).ok());
  auto dry = reextract_entities(*db_, true);
  ASSERT_TRUE(dry.ok());
  // Alice is admitted; "Alice's", "Today" and "KUBERNETES" are refused, and of these only the last
  // is kept.
  EXPECT_EQ(dry->inadmissible, 3u);
  EXPECT_EQ(dry->kept_by_claims, 1u);
  EXPECT_EQ(dry->entities_removed, 0u);
  auto run = reextract_entities(*db_, false);
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run->entities_removed, 2u);
  // All three links go, the one of the kept KUBERNETES included. The single removed claim is
  // Today's related_to.
  EXPECT_EQ(run->links_removed, 3u);
  EXPECT_EQ(run->claims_removed, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), 2);
  EXPECT_EQ(run->before_classes.at("total"), 4);
  EXPECT_EQ(run->after_classes.at("total"), 2);
  // KUBERNETES is refused again and kept again, so a second run removes no entity.
  EXPECT_EQ(reextract_entities(*db_, false)->entities_removed, 0u);
}

// The dependence discount's worked example and the contest flags, directly on
// the write connection.
TEST_F(GraphOpsTest, WarrantSummaries) {
  using namespace graph;
  ClaimRow a{"a", 1, 1.0, "heuristic_v1", {"s1", "x"}, false, "text", std::nullopt, "default",
             std::nullopt, std::nullopt};
  ClaimRow b{"b", 1, 0.5, "heuristic_v1", {"s1"}, false, "text", std::nullopt, "default",
             std::nullopt, std::nullopt};
  // Both rows share an extractor and the lineage entry s1, so the mass stays well under the plain
  // sum of 1.5.
  EXPECT_NEAR(accumulate_mass({&a, &b}), 0.96774, 1e-5);
  ClaimRow s1{"c", 1, 1.0, "x", {}, true, "text", std::nullopt, "default", std::nullopt, std::nullopt};
  ClaimRow s2{"d", 1, 1.0, "y", {}, true, "text", std::nullopt, "default", std::nullopt, std::nullopt};
  // These rows have no lineage and different extractors, yet the first is still discounted, to
  // about 0.588.
  EXPECT_NEAR(compute_omegas({&s1, &s2})[0], 1.0 / 1.7, 1e-9);
  EXPECT_EQ(normalize_lineage("[\"b\",\"a\",\"a\"]"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(normalize_lineage("not json").empty());

  // The pair shares lineage and memory but differs in polarity and extractor. The intervals 0 to
  // 100 and 100 to 200 touch only at 100, and that already counts as overlap.
  ClaimRow sup{"e", 1, 1.0, "heuristic_v1", {"a", "b"}, false, "text", std::string("m1"), "default", 0.0, 100.0};
  ClaimRow att{"f", -1, 1.0, "agent_stated", {"a", "b"}, false, "text", std::string("m1"), "default", 100.0, 200.0};
  ContestState st = derive_contest_state({sup, att});
  EXPECT_EQ(st.same_source_opposite_polarity_count, 1);
  EXPECT_EQ(st.same_artifact_extractor_polarity_conflict_count, 1);
  EXPECT_EQ(st.temporal_overlap_conflict_count, 1);
  // Half a unit of gap turns the overlap into separable opposition; the two source conflicts do
  // not depend on time and stay flagged.
  att.valid_from = 100.5;
  st = derive_contest_state({sup, att});
  EXPECT_EQ(st.temporal_separable_opposition_count, 1);
  EXPECT_EQ(st.heuristic_flags, kFlagSameSourceConflict | kFlagSameArtifactExtractorConflict);

  ASSERT_TRUE(ingest_claim(*db_, claim("Alice", "works_at", "Acme")).ok());
  const std::string prop = text("SELECT proposition_id FROM claims");
  // Ingesting the claim may already have stored snapshots, so later counts are compared with this
  // baseline.
  const std::int64_t rows = count("SELECT COUNT(*) FROM mobility_state");
  {
    ConnGuard g = db_->conn();
    ASSERT_TRUE(compute_write_tier_mobility_conn(*g, prop, "default").ok());
    // Marks every stored snapshot stale between two identical computations. Together the two calls
    // must add exactly one row.
    ASSERT_TRUE(g->exec("UPDATE mobility_state SET state_status = 'stale_formula'").ok());
    ASSERT_TRUE(compute_write_tier_mobility_conn(*g, prop, "default").ok());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM mobility_state"), rows + 1);
  EXPECT_EQ(text("SELECT tier_write_components FROM mobility_state ORDER BY snapshot_ts DESC LIMIT 1"),
            "[\"support_mass\",\"attack_mass\",\"modality_consilience\",\"self_gen_local\"]");
}

}  // namespace
}  // namespace korvane
