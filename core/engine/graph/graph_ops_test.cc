// The knowledge graph's engine operations on a real in-memory store: claim
// upserts and propositions, aliases, manual edges, claim queries, stated
// claims, templates, links, co-occurrence and re-extraction.

#include "engine/graph/graph_ops.h"

#include <gtest/gtest.h>

#include "knowledge/warrant.h"

namespace korvane {
namespace {

constexpr std::size_t kDim = 8;

class GraphOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = KorvaneDB::create(":memory:", kDim);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(*opened);
  }

  void exec(const std::string& sql) {
    ConnGuard g = db_->conn();
    ASSERT_TRUE(g->exec(sql).ok()) << sql << ": " << g->errmsg();
  }

  std::int64_t count(const std::string& sql) {
    ConnGuard g = db_->conn();
    auto n = g->query_int64(sql);
    EXPECT_TRUE(n.ok()) << sql;
    return n.ok() ? *n : -1;
  }

  std::string text(const std::string& sql) {
    ConnGuard g = db_->conn();
    auto v = g->query_opt_text(sql);
    return v.ok() && v->has_value() ? **v : std::string("<none>");
  }

  void add_memory(const std::string& rid, const std::string& body, const std::string& ns = "default",
                  const std::string& status = "active", const char* event_time = "NULL") {
    exec("INSERT INTO memories (rid, text, created_at, updated_at, last_access, namespace, "
         "consolidation_status, event_time_min) VALUES ('" + rid + "', '" + body +
         "', 1, 1, 1, '" + ns + "', '" + status + "', " + event_time + ")");
  }

  ClaimInput claim(std::string src, std::string rel, std::string dst) {
    ClaimInput c;
    c.src = std::move(src);
    c.rel_type = std::move(rel);
    c.dst = std::move(dst);
    c.extractor = std::string(kExtractorHeuristic);
    return c;
  }

  std::unique_ptr<KorvaneDB> db_;
};

TEST_F(GraphOpsTest, IngestUpsertKeepsFirstIdAndSharesPropositions) {
  ClaimInput c = claim("Alice", "works_at", "Acme");
  auto first = ingest_claim(*db_, c);
  ASSERT_TRUE(first.ok()) << first.error().message();
  c.weight = 0.4;
  c.modality = "reported";
  auto second = ingest_claim(*db_, c);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*first, *second);
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims"), 1);
  EXPECT_EQ(text("SELECT claim_id FROM claims"), *first);
  EXPECT_EQ(text("SELECT modality || ':' || weight FROM claims"), "reported:0.4");
  c.polarity = -1;
  ASSERT_TRUE(ingest_claim(*db_, c).ok());
  c.polarity = 1;
  c.extractor = std::string(kExtractorStated);
  ASSERT_TRUE(ingest_claim(*db_, c).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims"), 3);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT proposition_id) FROM claims"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM propositions"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'claim'"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM contest_state"), 1);
  EXPECT_GE(count("SELECT COUNT(*) FROM mobility_state"), 1);
}

TEST_F(GraphOpsTest, AliasesResolveInNamespaceThenDefault) {
  exec("INSERT INTO entity_aliases (alias, canonical_name, namespace, created_at) VALUES "
       "('Bob', 'Robert', 'team', 1), ('Bobby', 'Robert', 'default', 1)");
  EXPECT_EQ(resolve_alias(*db_, "Bob", "team"), "Robert");
  EXPECT_EQ(resolve_alias(*db_, "Bob", "other"), "Bob");
  EXPECT_EQ(resolve_alias(*db_, "Bobby", "team"), "Robert");
  ClaimInput c = claim("Bob", "works_at", "Acme");
  c.ns = "team";
  ASSERT_TRUE(ingest_claim(*db_, c).ok());
  EXPECT_EQ(text("SELECT src FROM claims"), "Robert");
}

TEST_F(GraphOpsTest, RefusedEndGetsNoEntityRowButStaysInTheGraph) {
  ASSERT_TRUE(ingest_claim(*db_, claim("Alice", "released", "2024")).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE name = 'Alice'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities WHERE name = '2024'"), 0);
  bool edge = false;
  GraphOps::read(*db_, [&](const GraphIndex& g) { edge = g.id_of("2024").has_value() && g.edge_count() == 1; });
  EXPECT_TRUE(edge);
}

TEST_F(GraphOpsTest, EntityTypeUpgradesOnlyFromUnknown) {
  ASSERT_TRUE(ingest_claim(*db_, claim("Alice", "likes", "Acme")).ok());
  EXPECT_EQ(text("SELECT entity_type FROM entities WHERE name = 'Alice'"), "unknown");
  ASSERT_TRUE(ingest_claim(*db_, claim("Alice", "married_to", "Bob")).ok());
  EXPECT_EQ(text("SELECT entity_type FROM entities WHERE name = 'Alice'"), "person");
  ASSERT_TRUE(ingest_claim(*db_, claim("Alice", "uses", "Docker")).ok());
  EXPECT_EQ(text("SELECT entity_type FROM entities WHERE name = 'Alice'"), "person");
  EXPECT_EQ(count("SELECT mention_count FROM entities WHERE name = 'Alice'"), 3);
}

TEST_F(GraphOpsTest, RelateReplacesItsOwnRowOnly) {
  ASSERT_TRUE(ingest_claim(*db_, claim("Alice", "related_to", "Bob")).ok());
  auto a = relate(*db_, "Alice", "Bob", "related_to", 1.0);
  auto b = relate(*db_, "Alice", "Bob", "related_to", 0.5);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims WHERE extractor = 'manual'"), 1);
  EXPECT_EQ(text("SELECT claim_id FROM claims WHERE extractor = 'manual'"), *b);
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims WHERE extractor = 'heuristic_v1'"), 1);
  EXPECT_EQ(count("SELECT length(hlc) FROM claims WHERE extractor = 'manual'"), 16);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'relate'"), 2);
  auto edges = get_edges(*db_, "Bob");
  ASSERT_TRUE(edges.ok());
  EXPECT_EQ(edges->size(), 2u);
}

TEST_F(GraphOpsTest, ClaimStatusSuggestions) {
  add_memory("m1", "Alice works at Acme");
  ClaimInput negative = claim("Alice", "works_at", "Acme");
  negative.polarity = -1;
  negative.valid_to = 1.0;
  negative.source_memory_rid = "m1";
  ASSERT_TRUE(ingest_claim(*db_, negative).ok());
  ClaimInput past = claim("Alice", "lives_in", "Paris");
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
  exec("INSERT INTO conflicts (conflict_id, conflict_type, memory_a, memory_b, status, "
       "detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES ('c1', "
       "'contradiction', 'm1', 'm2', 'open', 1, 'test', 'test', x'00', 'test')");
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
  exec("UPDATE conflicts SET status = 'resolved'");
  auto later = get_claims(*db_, "Bob", std::nullopt);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ((*later)[0]["status_suggestion"], "active");
}

TEST_F(GraphOpsTest, AttachClaimsGroundsAndReports) {
  add_memory("m1", "Alice works at Acme since 2019", "team", "active", "1000");
  std::vector<StatedClaim> claims(6);
  claims[0] = {std::nullopt, std::nullopt, " Alice ", "Works At", "Acme", 1};
  claims[1] = {std::nullopt, std::nullopt, "alice", "works_at", "Acme", 1};   // duplicate
  claims[2] = {std::nullopt, std::nullopt, "Alice", "works_at", "Acme", -1};  // not a duplicate
  claims[3] = {std::nullopt, std::nullopt, "Alice", "works_at", "Acme", 0};
  claims[4] = {std::nullopt, std::nullopt, "Ann", "knows", "Bob", 1};
  claims[5] = {5.0, std::nullopt, "Alice", "since", "2019", 1};
  auto report = attach_claims(*db_, "m1", claims);
  ASSERT_TRUE(report.ok()) << report.error().message();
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
  EXPECT_EQ(text("SELECT valid_from FROM claims WHERE dst = 'Acme' AND polarity = 1"), "1000.0");
  EXPECT_EQ(text("SELECT valid_from FROM claims WHERE dst = '2019'"), "5.0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entities WHERE memory_rid = 'm1'"), 3);
  EXPECT_EQ(count("SELECT pair_count FROM learned_relation_patterns WHERE phrase = 'works at'"), 1);
}

TEST_F(GraphOpsTest, AttachClaimsCallLevelErrors) {
  add_memory("gone", "Alice works at Acme", "default", "tombstoned");
  std::vector<StatedClaim> many(33);
  auto over = attach_claims(*db_, "nope", many);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind(), ErrorKind::kInvalidInput);
  auto unknown = attach_claims(*db_, "nope", {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::kNotFound);
  auto inactive = attach_claims(*db_, "gone", {});
  ASSERT_FALSE(inactive.ok());
  EXPECT_EQ(inactive.error().kind(), ErrorKind::kInvalidInput);
}

TEST_F(GraphOpsTest, TemplatesActivateAndDriveLearnedExtraction) {
  ASSERT_TRUE(mine_relation_template(*db_, "Alice toils at Acme", "Alice", "employed", "Acme", "default").ok());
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
  EXPECT_EQ(ingest_extracted_claims_counted(*db_, "m1", "Carol toils at Globex", "default",
                                            {"Carol", "Globex"}),
            1u);
  EXPECT_EQ(text("SELECT extractor FROM claims WHERE src = 'Carol'"), "learned_v1");
  auto gone = forget_learned_relation_patterns(*db_, "default");
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(*gone, 1u);
  EXPECT_EQ(*forget_learned_relation_patterns(*db_, "default"), 0u);
}

TEST_F(GraphOpsTest, ExtractedClaimsAreWrittenOnceWithValidity) {
  add_memory("m1", "Alice works at Acme. Alice was born in 1990", "default", "active", "77");
  const std::vector<std::string> names = {"Alice", "Acme"};
  const std::string body = "Alice works at Acme. Alice was born in 1990";
  EXPECT_EQ(ingest_extracted_claims_counted(*db_, "m1", body, "default", names), 2u);
  EXPECT_EQ(ingest_extracted_claims_counted(*db_, "m1", body, "default", names), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims WHERE rel_type = 'born_in' AND dst = '1990'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims WHERE valid_from = 77 AND span_start IS NULL"), 2);
  EXPECT_EQ(ingest_extracted_claims_counted(*db_, "m2", "Nothing here", "default", {}), 0u);
}

TEST_F(GraphOpsTest, LinksBackfillsAndSearch) {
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
  EXPECT_EQ(*backfill_memory_entities(*db_), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_entities"), 1);
  EXPECT_EQ(text("SELECT entity_name_norm FROM memory_entities"), "new york");
  ASSERT_TRUE(link_memory_entity(*db_, "m2", "Zeta").ok());
  exec("UPDATE memory_entities SET entity_name_norm = NULL WHERE entity_name = 'Zeta'");
  ASSERT_TRUE(link_memory_entity(*db_, "m2", "Zeta").ok());
  EXPECT_EQ(text("SELECT entity_name_norm FROM memory_entities WHERE entity_name = 'Zeta'"), "zeta");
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
    exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('m" + std::to_string(i) +
         "', 'Alice'), ('m" + std::to_string(i) + "', 'Bob')");
  }
  auto dry = auto_relate(*db_, true, 500);
  ASSERT_TRUE(dry.ok());
  EXPECT_EQ(dry->pairs_considered, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims"), 0);
  ASSERT_TRUE(auto_relate(*db_, false, 500).ok());
  ASSERT_TRUE(auto_relate(*db_, false, 500).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims WHERE rel_type = 'co_occurs_with'"), 1);
  EXPECT_EQ(text("SELECT weight FROM claims"), "0.3");
}

TEST_F(GraphOpsTest, AttributeClaimsPass) {
  EXPECT_EQ(*ingest_attribute_claims(*db_), 0u);
  add_memory("m1", "Tom was here; Ann is there.", "work");
  EXPECT_EQ(*ingest_attribute_claims(*db_), 2u);
  EXPECT_EQ(*ingest_attribute_claims(*db_), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims WHERE extractor = 'attr_value_v1' AND namespace = "
                  "'work' AND source_memory_rid = 'm1'"),
            2);
}

TEST_F(GraphOpsTest, ReextractClaimsPurgesMachineClaimsOnly) {
  add_memory("m1", "Alice works at Acme", "a");
  add_memory("m2", "Bob works at Initech", "b");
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
  ASSERT_TRUE(relate(*db_, "KUBERNETES", "Alice", "works_at", 1.0).ok());
  ASSERT_TRUE(relate(*db_, "Today", "Alice", "related_to", 1.0).ok());
  auto dry = reextract_entities(*db_, true);
  ASSERT_TRUE(dry.ok());
  EXPECT_EQ(dry->inadmissible, 3u);
  EXPECT_EQ(dry->kept_by_claims, 1u);
  EXPECT_EQ(dry->entities_removed, 0u);
  auto run = reextract_entities(*db_, false);
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run->entities_removed, 2u);
  EXPECT_EQ(run->links_removed, 3u);
  EXPECT_EQ(run->claims_removed, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM entities"), 2);
  EXPECT_EQ(run->before_classes.at("total"), 4);
  EXPECT_EQ(run->after_classes.at("total"), 2);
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
  EXPECT_NEAR(accumulate_mass({&a, &b}), 0.96774, 1e-5);
  ClaimRow s1{"c", 1, 1.0, "x", {}, true, "text", std::nullopt, "default", std::nullopt, std::nullopt};
  ClaimRow s2{"d", 1, 1.0, "y", {}, true, "text", std::nullopt, "default", std::nullopt, std::nullopt};
  EXPECT_NEAR(compute_omegas({&s1, &s2})[0], 1.0 / 1.7, 1e-9);
  EXPECT_EQ(normalize_lineage("[\"b\",\"a\",\"a\"]"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(normalize_lineage("not json").empty());

  ClaimRow sup{"e", 1, 1.0, "heuristic_v1", {"a", "b"}, false, "text", std::string("m1"), "default", 0.0, 100.0};
  ClaimRow att{"f", -1, 1.0, "agent_stated", {"a", "b"}, false, "text", std::string("m1"), "default", 100.0, 200.0};
  ContestState st = derive_contest_state({sup, att});
  EXPECT_EQ(st.same_source_opposite_polarity_count, 1);
  EXPECT_EQ(st.same_artifact_extractor_polarity_conflict_count, 1);
  EXPECT_EQ(st.temporal_overlap_conflict_count, 1);
  att.valid_from = 100.5;
  st = derive_contest_state({sup, att});
  EXPECT_EQ(st.temporal_separable_opposition_count, 1);
  EXPECT_EQ(st.heuristic_flags, kFlagSameSourceConflict | kFlagSameArtifactExtractorConflict);

  ASSERT_TRUE(ingest_claim(*db_, claim("Alice", "works_at", "Acme")).ok());
  const std::string prop = text("SELECT proposition_id FROM claims");
  const std::int64_t rows = count("SELECT COUNT(*) FROM mobility_state");
  {
    ConnGuard g = db_->conn();
    ASSERT_TRUE(compute_write_tier_mobility_conn(*g, prop, "default").ok());
    ASSERT_TRUE(g->exec("UPDATE mobility_state SET state_status = 'stale_formula'").ok());
    ASSERT_TRUE(compute_write_tier_mobility_conn(*g, prop, "default").ok());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM mobility_state"), rows + 1);
  EXPECT_EQ(text("SELECT tier_write_components FROM mobility_state ORDER BY snapshot_ts DESC LIMIT 1"),
            "[\"support_mass\",\"attack_mass\",\"modality_consilience\",\"self_gen_local\"]");
}

}  // namespace
}  // namespace korvane
