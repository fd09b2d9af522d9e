// The edge and consolidation scan and the single-edge check, on claims and
// op-log rows planted with SQL.

#include <nlohmann/json.hpp>

#include "engine/conflicts/conflict_scan.h"
#include "engine/conflicts/conflict_test_support.h"

namespace korvane {
namespace {

// Fixture for the scan tests. Claims and memories come from helpers of the base fixture, while the
// helper here covers consolidation membership, so a test can plant the exact rows a scan will
// meet.
class EdgeScanTest : public ConflictStoreFixture {
 protected:
  // Writes the membership row alone and no "consolidate" log entry, so a test that needs the entry
  // has to log it separately. The ids are spliced into the SQL text and therefore must not contain
  // a single quote.
  void add_consolidation(const std::string& consolidation, const std::string& source) {
    exec("INSERT INTO consolidation_members (consolidation_rid, source_rid, hlc, actor_id) "
         "VALUES ('" + consolidation + "', '" + source + "', X'00', 'me')");
  }
};

// Three values for one entity and relation give three pairs: Paris/Berlin, Paris/Rome and
// Berlin/Rome. The rising claim times make the order checkable, with m1 and m2 expected in the
// first conflict.
TEST_F(EdgeScanTest, EveryPairOfValuesIsFiledOnceAcrossScans) {
  add_memory("m1", "Alice lives in Paris");
  add_memory("m2", "Alice lives in Berlin");
  add_memory("m3", "Alice lives in Rome");
  add_claim("c1", "Alice", "lives_in", "Paris", "m1", "agent_stated", 1.0);
  add_claim("c2", "Alice", "lives_in", "Berlin", "m2", "agent_stated", 2.0);
  add_claim("c3", "Alice", "lives_in", "Rome", "m3", "agent_stated", 3.0);
  auto first = scan_conflicts(*db_);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[0].conflict_type, "identity_fact");
  EXPECT_EQ((*first)[0].priority, "critical");
  EXPECT_EQ((*first)[0].entity, "Alice");
  EXPECT_EQ((*first)[0].memory_a, "m1");
  EXPECT_EQ((*first)[0].memory_b, "m2");
  EXPECT_EQ((*first)[0].detection_reason,
            "Entity 'Alice' has conflicting lives_in values: 'Paris' vs 'Berlin'");
  // A scan returns what it newly filed, so a repeat over unchanged claims is a success with an
  // empty list, and the table still holds three rows.
  auto second = scan_conflicts(*db_);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM conflicts"), 3);
}

TEST_F(EdgeScanTest, LimitStopsValueConflictsButNotConsolidations) {
  // Three values of one relation leave three candidate pairs, so a limit of 1 really has something
  // to cut off.
  for (int i = 0; i < 3; ++i) {
    const std::string rid = "m" + std::to_string(i);
    add_memory(rid, "x");
    add_claim("c" + std::to_string(i), "Bob", "likes", "v" + std::to_string(i), rid);
  }
  add_consolidation("k1", "s1");
  add_consolidation("k2", "s1");
  add_consolidation("k1", "s2");
  add_consolidation("k2", "s2");  // the same pair through a second source: filed once
  // A limit of 0 suppresses the value conflicts, yet the k1/k2 consolidation is still filed, which
  // makes the expected size 1 and not 0.
  auto zero = scan_conflicts_limited(*db_, 0);
  ASSERT_TRUE(zero.ok()) << zero.error().message();
  ASSERT_EQ(zero->size(), 1u);
  EXPECT_EQ((*zero)[0].conflict_type, "consolidation");
  EXPECT_EQ((*zero)[0].detection_reason,
            "Concurrent consolidation: both 'k1' and 'k2' consumed source 's1'");
  // The consolidation pair was filed by the call above, so the single result here has to be a
  // value conflict, and it uses up the limit.
  auto one = scan_conflicts_limited(*db_, 1);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].conflict_type, "preference");
}

// Membership rows do not say whether a synthesis consumed its members; its
// "consolidate" entry does, and only two consumers of one source conflict.
TEST_F(EdgeScanTest, SynthesesThatKeptTheirSourcesPairWithNoOther) {
  // Both kinds of store are covered because the scan decides from the entry's payload, which it
  // has to open first when the store is sealed.
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    MasterKey key{};
    key.fill(5);
    open(sealed ? std::optional<MasterKey>(key) : std::nullopt);
    // k1, k2: a lattice item and rollup; k3, k4: merges that retired s1 on two
    // replicas; k5: no entry at all.
    for (const auto& [rid, additive] : {std::pair{"k1", true}, std::pair{"k2", true},
                                        std::pair{"k3", false}, std::pair{"k4", false}}) {
      // All four share s1, so membership alone would suggest six pairs. Just k3 and k4 have
      // additive set to false, which leaves one.
      add_consolidation(rid, "s1");
      ASSERT_TRUE(db_->log_op("consolidate", std::string(rid),
                              {{"consolidated_rid", rid}, {"additive", additive}}, std::nullopt)
                      .ok());
    }
    // k5 and k1 share s2, but k5 has no entry and k1 is additive, so this source must add no pair.
    add_consolidation("k5", "s2");
    add_consolidation("k1", "s2");
    auto filed = scan_conflicts(*db_);
    ASSERT_TRUE(filed.ok()) << filed.error().message();
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Conflict& c : *filed) pairs.emplace_back(c.memory_a, c.memory_b);
    EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"k3", "k4"}}));
  }
}

// The subject "42" yields nothing while its claims come from the default source. Adding a manual
// claim for the same subject and relation lifts that. The manual claim names no memory, and the
// expected total is one conflict, not the three that three values could form.
TEST_F(EdgeScanTest, SubjectWithoutALetterNeedsAManualClaim) {
  add_memory("m1", "x");
  add_memory("m2", "y");
  add_claim("c1", "42", "age", "7", "m1");
  add_claim("c2", "42", "age", "8", "m2");
  EXPECT_TRUE(scan_conflicts(*db_)->empty());
  add_claim("c3", "42", "age", "9", "", "manual");
  EXPECT_EQ(scan_conflicts(*db_)->size(), 1u);
}

// Each claim after the first fails to conflict for a different reason, so relaxing any single
// condition of the scan should make this list non-empty. The last one differs in its relation,
// related_to, rather than in its memory or source.
TEST_F(EdgeScanTest, ValuesWithoutDistinctKnownMemoriesAreNotFiled) {
  add_memory("m1", "x");
  add_memory("m2", "y");
  add_claim("c1", "Carol", "email", "a@x", "m1");
  add_claim("c2", "Carol", "email", "b@x", "m1");  // one memory says both
  add_claim("c3", "Carol", "email", "c@x", "m2", "heuristic_v1");  // not stated by the agent
  add_claim("c4", "Carol", "email", "d@x", "ghost");  // a rid without a memory row
  add_claim("c5", "Carol", "related_to", "e@x", "m2");
  EXPECT_TRUE(scan_conflicts(*db_)->empty());
}

// The padded copy has its own memory, m2, so without trimming it would count as a third value and
// more than one conflict would be filed. The comma guards against joining values into a list and
// splitting them again: "Paris, Texas" must come back whole in the reason.
TEST_F(EdgeScanTest, PaddedValuesAreOneAndCommasStayInsideAValue) {
  add_memory("m1", "x");
  add_memory("m2", "y");
  add_memory("m3", "z");
  add_claim("c1", "Dan", "hometown", "Paris, Texas", "m1", "agent_stated", 1.0);
  add_claim("c2", "Dan", "hometown", " Paris, Texas ", "m2", "agent_stated", 2.0);
  add_claim("c3", "Dan", "hometown", "Lyon", "m3", "agent_stated", 3.0);
  auto filed = scan_conflicts(*db_);
  ASSERT_TRUE(filed.ok());
  ASSERT_EQ(filed->size(), 1u);
  EXPECT_EQ((*filed)[0].detection_reason,
            "Entity 'Dan' has conflicting hometown values: 'Paris, Texas' vs 'Lyon'");
}

// The claims carry no memory rid here, so the rids expected in the conflict can come just from the
// "relate" entries logged below.
TEST_F(EdgeScanTest, SealedRelateEntriesAreReadAndUnreadableOnesSkipped) {
  MasterKey key{};
  key.fill(3);
  open(key);
  const std::string m1 = record("Eve works at Acme");
  const std::string m2 = record("Eve works at Initech");
  add_claim("c1", "Eve", "works_at", "Acme", "", "manual", 1.0);
  add_claim("c2", "Eve", "works_at", "Initech", "", "manual", 2.0);
  // Each entry's target is the memory, and its src, dst and rel_type match one claim. That is the
  // link from a value such as Acme to m1.
  for (const auto& [dst, rid] : {std::pair{"Acme", m1}, std::pair{"Initech", m2}}) {
    ASSERT_TRUE(db_->log_op("relate", rid,
                            {{"src", "Eve"}, {"dst", dst}, {"rel_type", "works_at"}},
                            std::nullopt).ok());
  }
  // Has the sealed prefix but no valid content, so opening it fails. The actor id is copied from
  // an existing row, so this must run after something was logged: on an empty log the SELECT would
  // insert nothing.
  exec("INSERT INTO oplog (op_id, op_type, timestamp, target_rid, payload, hlc, actor_id, applied) "
       "SELECT 'bad', 'relate', 1, 'm9', 'ENCv1:garbage', X'00', actor_id, 1 FROM oplog LIMIT 1");
  // Sealed: Base64 text, which may hold "eve" by chance (LIKE ignores case).
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'relate' AND payload NOT LIKE "
                  "'ENCv1:%'"),
            0);
  // The unreadable entry must neither fail the scan nor hide the pair from the readable entries.
  auto filed = scan_conflicts(*db_);
  ASSERT_TRUE(filed.ok()) << filed.error().message();
  ASSERT_EQ(filed->size(), 1u);
  EXPECT_EQ((*filed)[0].memory_a, m1);
  EXPECT_EQ((*filed)[0].memory_b, m2);
}

// The checked edge's memory is passed as an argument, so c3 can stand without one. Unlike the full
// scan, this must compare c@x with the others and not file a@x against b@x.
TEST_F(EdgeScanTest, NewEdgeIsCheckedAgainstEachOtherValue) {
  add_memory("m1", "x");
  add_memory("m2", "y");
  add_memory("m3", "z");
  add_claim("c1", "Finn", "email", "a@x", "m1");
  add_claim("c2", "Finn", "email", "b@x", "m2");
  add_claim("c3", "Finn", "email", "c@x", "");
  // The same edge under related_to files nothing, although m3 is a known memory.
  EXPECT_TRUE(detect_edge_conflicts(*db_, "Finn", "c@x", "related_to", "m3")->empty());
  // Two other values, a@x and b@x, give two conflicts. The new edge is the second side in both, so
  // its memory is memory_b and its value ends the reason.
  auto filed = detect_edge_conflicts(*db_, "Finn", "c@x", "email", std::string("m3"));
  ASSERT_TRUE(filed.ok()) << filed.error().message();
  ASSERT_EQ(filed->size(), 2u);
  for (const Conflict& c : *filed) {
    EXPECT_EQ(c.memory_b, "m3");
    EXPECT_TRUE(c.detection_reason.ends_with("vs 'c@x'")) << c.detection_reason;
  }
  // Checking the same edge again finds both pairs already filed.
  EXPECT_TRUE(detect_edge_conflicts(*db_, "Finn", "c@x", "email", std::string("m3"))->empty());
}

}  // namespace
}  // namespace korvane
