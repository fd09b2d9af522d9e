// The claim scan: the temporal rules as a table of cases, then policies,
// aliases, pairing rules, synthetic ids, window closing and polarity.

#include "engine/conflicts/conflict_scan.h"
#include "engine/conflicts/conflict_test_support.h"

namespace korvane {
namespace {

// Plants small sets of claims in a test store, runs `scan_claim_conflicts` and compares the
// conflicts it returns, and in places the stored and logged rows, with exact expected values. The
// fixture supplies two memories and `plant`, which sets up one berlin/paris disagreement whose
// windows and creation times the caller picks. The parameterised test runs that disagreement
// through a table of window combinations; the tests after it vary other conditions, such as
// policy, namespace, alias or polarity. Claims have to be in place before the scan, since the
// assertions read the effects of that one call.
class ClaimScanTest : public ConflictStoreFixture {
 protected:
  // The base class is set up before anything is inserted. m1 and m2 back the two sides of `plant`,
  // so a planted pair joins two distinct memories; `file_conflict` rejects a pair with the same id
  // on both sides.
  void SetUp() override {
    ConflictStoreFixture::SetUp();
    add_memory("m1", "Alice lives in Berlin");
    add_memory("m2", "Alice lives in Paris");
  }

  // Claim A is berlin (it sorts first), claim B paris.
  void plant(const std::string& from_a, const std::string& to_a, const std::string& from_b,
             const std::string& to_b, double created_a = 1.0, double created_b = 2.0) {
    // Both claims share subject, relation, namespace, extractor and polarity 1, so the outcome
    // turns on the windows and creation times. The default times 1.0 and 2.0 make paris the later
    // record.
    add_claim("a", "alice", "lives_in", "berlin", "m1", "heuristic_v1", created_a, "default", 1,
              from_a, to_a);
    add_claim("b", "alice", "lives_in", "paris", "m2", "heuristic_v1", created_b, "default", 1,
              from_b, to_b);
  }
};

// Berlin is named first even in the cases where paris is newer: the order of the values does not
// follow their age. The bracket is left open because the test appends the case's own reasons and
// then closes it.
constexpr const char* kHead =
    "Claim conflict: alice has different lives_in values: 'berlin' vs 'paris'. Reasons: "
    "[same_subject_same_relation_distinct_object, ";

// Continues directly after the closing bracket of the reasons, hence the leading period.
std::string hint(const std::string& newer, const std::string& older) {
  return ". Resolution hint: succession \u2014 '" + newer +
         "' is the newer assertion and likely supersedes '" + older +
         "'; link the newer record `supersedes` the older to resolve (non-destructive)";
}

// The window bounds are strings, so that "NULL" can stand beside a year such as "2000".
struct TemporalCase {
  const char* name;
  const char* from_a;
  const char* to_a;
  const char* from_b;
  const char* to_b;
  double created_a;
  double created_b;
  bool strict_policy;  // a "*" policy: temporal_required, missing time "high"
  // Holds just what follows the reason already in `kHead`. The whole text is compared, so order
  // and the ", " separators count.
  const char* reasons;
  const char* priority;
  const char* newer;  // nullptr: no hint
};

class ClaimTemporalTest : public ClaimScanTest,
                          public ::testing::WithParamInterface<TemporalCase> {};

TEST_P(ClaimTemporalTest, ReasonsSeverityAndHint) {
  const TemporalCase& t = GetParam();
  plant(t.from_a, t.to_a, t.from_b, t.to_b, t.created_a, t.created_b);
  if (t.strict_policy) {
    // The planted claims are in 'default', which has no policy row of its own here, so the "*" row
    // applies. It lifts the same-instant case from "medium" to "high"; its twin without the policy
    // stays at "medium".
    exec("INSERT INTO relation_policies (relation_type, namespace, temporal_required, "
         "missing_time_severity) VALUES ('lives_in', '*', 1, 'high')");
  }
  auto filed = scan_claim_conflicts(*db_, 10);
  ASSERT_TRUE(filed.ok()) << filed.error().message();
  // Asserted rather than expected, because the checks below index element 0.
  ASSERT_EQ(filed->size(), 1u);
  std::string expected = std::string(kHead) + t.reasons + "]";
  if (t.newer) {
    const std::string newer = t.newer;
    // With two values in play, the older is whichever one is not the newer: "berlin" as newer
    // gives "paris" as older.
    expected += hint(newer, newer == "paris" ? "berlin" : "paris");
  }
  EXPECT_EQ((*filed)[0].detection_reason, expected);
  // `kTypes` gives identity_fact the default "critical", so "medium" or "high" here shows that the
  // scan passed a priority of its own.
  EXPECT_EQ((*filed)[0].priority, t.priority);
  EXPECT_EQ((*filed)[0].conflict_type, "identity_fact");
  // The stored row and the logged row carry the judged severity.
  EXPECT_EQ(text("SELECT priority FROM conflicts"), t.priority);
  EXPECT_EQ(text("SELECT json_extract(payload, '$.priority') FROM oplog WHERE op_type = "
                 "'conflict_detect'"),
            t.priority);
}

// Three rules show in the rows. A missing start on either side is reported as a missing qualifier,
// and creation time then picks the newer value, or none when both are equal. With both starts
// known, the later start wins over creation time: 2005 against 2000 makes berlin newer although
// paris was created later. An end is exclusive: 2000 to 2012 and a start at 2012 are disjoint,
// while 2000 to 2010 and a start at 2005 overlap. Each name becomes a test name suffix and must be
// unique.
INSTANTIATE_TEST_SUITE_P(
    Windows, ClaimTemporalTest,
    ::testing::Values(
        TemporalCase{"no_windows_created_apart", "NULL", "NULL", "NULL", "NULL", 1, 2, false,
                     "missing_temporal_qualifier, possible_temporal_succession", "medium", "paris"},
        TemporalCase{"no_windows_created_apart_a_newer", "NULL", "NULL", "NULL", "NULL", 3, 2,
                     false, "missing_temporal_qualifier, possible_temporal_succession", "medium",
                     "berlin"},
        TemporalCase{"no_windows_same_instant_strict_policy", "NULL", "NULL", "NULL", "NULL", 1, 1,
                     true, "missing_temporal_qualifier", "high", nullptr},
        TemporalCase{"no_windows_same_instant", "NULL", "NULL", "NULL", "NULL", 1, 1, false,
                     "missing_temporal_qualifier", "medium", nullptr},
        TemporalCase{"one_start_missing", "2000", "NULL", "NULL", "NULL", 1, 2, false,
                     "missing_temporal_qualifier, possible_temporal_succession", "medium", "paris"},
        TemporalCase{"open_windows_same_start", "2000", "NULL", "2000", "NULL", 1, 2, false,
                     "overlapping_validity_windows", "high", nullptr},
        TemporalCase{"open_windows_different_starts", "2005", "NULL", "2000", "NULL", 1, 2, false,
                     "possible_temporal_succession", "medium", "berlin"},
        TemporalCase{"overlap_with_an_end", "2000", "2010", "2005", "NULL", 1, 2, false,
                     "overlapping_validity_windows", "high", nullptr},
        TemporalCase{"disjoint_windows", "2000", "2010", "2012", "NULL", 1, 2, false,
                     "possible_temporal_succession", "medium", "paris"},
        TemporalCase{"disjoint_windows_touching_end", "2012", "NULL", "2000", "2012", 1, 2,
                     false, "possible_temporal_succession", "medium", "berlin"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClaimScanTest, DisjointWindowsCloseTheOlderValueInItsNamespaceOnlyAndLogIt) {
  // Berlin starts in 2012, after paris has ended in 2010, so paris is the older value although its
  // claim was created later.
  plant("2012", "NULL", "2000", "2010");
  // Open claims of the older value: another extractor here, one elsewhere.
  add_claim("a2", "alice", "lives_in", "paris", "m2", "manual", 1.0, "default", 1, "NULL", "NULL");
  add_claim("a3", "alice", "lives_in", "paris", "m2", "manual", 1.0, "other", 1, "NULL", "NULL");
  auto filed = scan_claim_conflicts(*db_, 10);
  ASSERT_TRUE(filed.ok()) << filed.error().message();
  // The open paris claim is closed at 2012, the start of its successor, and not at 2010, the end
  // that claim b carries.
  EXPECT_EQ(text("SELECT valid_to FROM claims WHERE claim_id = 'a2'"), "2012.0");
  EXPECT_EQ(text("SELECT valid_to FROM claims WHERE claim_id = 'a3'"), "<none>");
  // The entry names the value and the namespace, and there is exactly one: the claim in 'other'
  // adds none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'claim_window_close' AND "
                  "json_extract(payload, '$.dst') = 'paris' AND json_extract(payload, "
                  "'$.namespace') = 'default' AND json_extract(payload, '$.valid_to') = 2012"),
            1);
}

TEST_F(ClaimScanTest, LimitZeroReadsNothing) {
  plant("NULL", "NULL", "NULL", "NULL");
  // Gives the second phase a candidate as well: berlin is now asserted by m1 and denied by m2.
  // Limit 0 therefore has to hold back both phases.
  add_claim("n", "alice", "lives_in", "berlin", "m2", "heuristic_v1", 1.0, "default", -1);
  auto filed = scan_claim_conflicts(*db_, 0);
  ASSERT_TRUE(filed.ok());
  EXPECT_TRUE(filed->empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM conflicts"), 0);
}

TEST_F(ClaimScanTest, NamespacePolicyOutranksTheStarPolicy) {
  plant("NULL", "NULL", "NULL", "NULL");
  exec("INSERT INTO relation_policies (relation_type, namespace, overlap_allowed) VALUES "
       "('lives_in', '*', 0), ('lives_in', 'default', 1)");
  // The 'default' row allows overlap and the "*" row forbids it, so an empty result means the
  // namespace row won.
  EXPECT_TRUE(scan_claim_conflicts(*db_, 10)->empty());
  exec("UPDATE relation_policies SET overlap_allowed = 0 WHERE namespace = 'default'");
  // The claims are unchanged, so this conflict shows that the policy alone kept the first scan
  // empty.
  EXPECT_EQ(scan_claim_conflicts(*db_, 10)->size(), 1u);
}

TEST_F(ClaimScanTest, AliasesOfOneNameAreNoConflict) {
  plant("NULL", "NULL", "NULL", "NULL");
  // The alias maps berlin to paris within 'default', which leaves one distinct object. The same
  // claims without it do conflict, as the window cases show.
  exec("INSERT INTO entity_aliases (alias, canonical_name, namespace, created_at) VALUES "
       "('berlin', 'paris', 'default', 1)");
  EXPECT_TRUE(scan_claim_conflicts(*db_, 10)->empty());
}

TEST_F(ClaimScanTest, OnlyPositiveAssertedClaimsOfOneNamespacePair) {
  // Each lives_in claim misses a different condition: a is hypothetical, b sits in another
  // namespace and c is negative. No claim asserts rome, so c has no polarity partner either.
  add_claim("a", "alice", "lives_in", "berlin", "m1", "heuristic_v1", 1.0, "default", 1, "NULL",
            "NULL", "hypothetical");
  add_claim("b", "alice", "lives_in", "paris", "m2", "heuristic_v1", 2.0, "other");
  add_claim("c", "alice", "lives_in", "rome", "m2", "heuristic_v1", 2.0, "default", -1);
  add_claim("d", "alice", "likes", "tea", "m1");  // not an exclusive relation
  add_claim("e", "alice", "likes", "coffee", "m2");
  EXPECT_TRUE(scan_claim_conflicts(*db_, 10)->empty());
}

TEST_F(ClaimScanTest, ClaimsWithoutMemoriesJoinSyntheticIds) {
  add_claim("a", "acme", "based_in", "oslo", "", "manual", 1.0);
  add_claim("b", "acme", "based_in", "bergen", "", "manual", 2.0);
  auto filed = scan_claim_conflicts(*db_, 10);
  ASSERT_TRUE(filed.ok());
  ASSERT_EQ(filed->size(), 1u);
  // With no memory behind a claim, its id is built from subject, relation and object. Bergen comes
  // first although it was added second and created later.
  EXPECT_EQ((*filed)[0].memory_a, "claim:acme:based_in:bergen");
  EXPECT_EQ((*filed)[0].memory_b, "claim:acme:based_in:oslo");
}

// Three subjects carry the same contradiction and differ in the memories behind it. Alice's claims
// come from m1 and m2 and are filed. Bob's both come from m1, and carl's negative claim has no
// memory, so neither yields a conflict.
TEST_F(ClaimScanTest, PolarityContradictionBetweenTwoMemoriesIsHigh) {
  add_claim("p", "alice", "likes", "tea", "m1");
  add_claim("n", "alice", "likes", "tea", "m2", "agent_stated", 1.0, "default", -1);
  add_claim("p2", "bob", "likes", "tea", "m1");
  add_claim("n2", "bob", "likes", "tea", "m1", "agent_stated", 1.0, "default", -1);
  add_claim("p3", "carl", "likes", "tea", "m1");
  add_claim("n3", "carl", "likes", "tea", "", "agent_stated", 1.0, "default", -1);
  auto filed = scan_claim_conflicts(*db_, 10);
  ASSERT_TRUE(filed.ok()) << filed.error().message();
  ASSERT_EQ(filed->size(), 1u);
  EXPECT_EQ((*filed)[0].priority, "high");
  EXPECT_EQ((*filed)[0].memory_a, "m1");
  EXPECT_EQ((*filed)[0].memory_b, "m2");
  EXPECT_EQ((*filed)[0].detection_reason,
            "Polarity contradiction: 'alice' has both positive and negative claims for likes "
            "\u2192 tea. Reasons: [polarity_contradiction]");
}

}  // namespace
}  // namespace korvane
