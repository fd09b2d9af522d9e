// The conflict store on a real in-memory store: classification, filing with
// its op-log row, the pair tests, the reads and the recall stamp.

#include "engine/conflicts/conflict_store.h"

#include "base/types.h"
#include "engine/conflicts/conflict_test_support.h"

namespace korvane {
namespace {

using ConflictStoreTest = ConflictStoreFixture;

// `relation` is both the input and the source of the test's name suffix, so each case needs a
// distinct one.
struct ClassifyCase {
  const char* relation;
  ConflictType type;
};

class ClassifyConflictTest : public ::testing::TestWithParam<ClassifyCase> {};

// Each relation runs as its own test, so one wrong mapping does not hide the others. "Age" has to
// come out as minor because case is significant, and an empty name takes the same fallback instead
// of failing.
TEST_P(ClassifyConflictTest, IsExactAndCaseSensitive) {
  EXPECT_EQ(classify_conflict(GetParam().relation), GetParam().type) << GetParam().relation;
}

INSTANTIATE_TEST_SUITE_P(
    Relations, ClassifyConflictTest,
    ::testing::Values(ClassifyCase{"full_name", ConflictType::kIdentityFact},
                      ClassifyCase{"married_to", ConflictType::kIdentityFact},
                      ClassifyCase{"works_at", ConflictType::kIdentityFact},
                      ClassifyCase{"Age", ConflictType::kMinor},
                      ClassifyCase{"favorite", ConflictType::kPreference},
                      ClassifyCase{"dislikes", ConflictType::kPreference},
                      ClassifyCase{"related_to", ConflictType::kMinor},
                      ClassifyCase{"", ConflictType::kMinor}),
    [](const auto& info) {
      // GoogleTest rejects empty parameter names and accepts only letters, digits and underscores,
      // so the empty relation is named "empty". A new case containing a space or hyphen would need
      // its own mapping here.
      return std::string(info.param.relation).empty() ? std::string("empty")
                                                      : std::string(info.param.relation);
    });

TEST(ConflictPriorityTest, TypesCarryTheirPriorityAndUnknownTextIsLow) {
  EXPECT_EQ(priority_of_type("identity_fact"), "critical");
  EXPECT_EQ(priority_of_type("preference"), "high");
  EXPECT_EQ(priority_of_type("temporal"), "high");
  EXPECT_EQ(priority_of_type("consolidation"), "medium");
  EXPECT_EQ(priority_of_type("minor"), "low");
  EXPECT_EQ(priority_of_type("whatever"), "low");
}

// The conflict row and its log entry are separate writes, so both tables are counted: an empty
// `conflicts` table alone would not prove that nothing was logged.
TEST_F(ConflictStoreTest, SelfConflictIsRefusedAndWritesNothing) {
  auto filed = create_conflict(*db_, ConflictType::kMinor, "m1", "m1", std::nullopt,
                               std::nullopt, "same");
  ASSERT_FALSE(filed.ok());
  EXPECT_EQ(filed.error().kind(), ErrorKind::kInvalidInput);
  // The whole text is compared, prefix and em dash included, so any rewording of the error has to
  // be repeated here.
  EXPECT_EQ(filed.error().message(),
            "invalid input: conflict: memory_a == memory_b (m1) \u2014 a record cannot conflict "
            "with itself");
  EXPECT_EQ(count("SELECT COUNT(*) FROM conflicts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_detect'"), 0);
}

// Neither "m1" nor "m2" has a memory row, yet filing succeeds: presence is a matter for
// `conflict_pair_eligible`, which a detector asks first.
TEST_F(ConflictStoreTest, FiledConflictReadsBackAsReturnedAndIsLogged) {
  auto filed = create_conflict(*db_, ConflictType::kPreference, "m1", "m2", "alice", "likes",
                               "two likes");
  ASSERT_TRUE(filed.ok()) << filed.error().message();
  EXPECT_EQ(filed->priority, "high");
  EXPECT_EQ(filed->status, "open");
  EXPECT_EQ(filed->detected_by, db_->actor_id());
  auto read = get_conflict(*db_, filed->conflict_id);
  ASSERT_TRUE(read.ok() && read->has_value());
  // The defaulted `operator==` compares every field, `detected_at` included, so a field that is
  // added to `Conflict` but not stored and read back exactly fails here once filing sets it.
  EXPECT_EQ(**read, *filed);
  // `json_extract` can look inside the payload because this fixture opens without a key; on an
  // encrypted store the column holds a sealed envelope instead of JSON.
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_detect' AND target_rid = '" +
                  filed->conflict_id + "' AND json_extract(payload, '$.priority') = 'high'"),
            1);
  // An unknown id is a successful read with no value, so callers must test both the result and the
  // optional inside it.
  auto missing = get_conflict(*db_, "nope");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(ConflictStoreTest, ExistsSeesEitherOrderAndEveryStatus) {
  auto filed = create_conflict(*db_, ConflictType::kMinor, "a", "b", std::nullopt, std::nullopt, "r");
  ASSERT_TRUE(filed.ok());
  EXPECT_TRUE(*conflict_exists(*db_, "b", "a"));
  EXPECT_FALSE(*conflict_exists(*db_, "a", "c"));
  // The status is changed by SQL to keep the check independent of `dismiss_conflict`.
  exec("UPDATE conflicts SET status = 'dismissed'");
  EXPECT_TRUE(*conflict_exists(*db_, "a", "b"));
}

TEST_F(ConflictStoreTest, FilingIfNewFilesAPairOnceInEitherOrderAndEveryStatus) {
  auto first = create_conflict_if_new(*db_, ConflictType::kMinor, "a", "b", std::nullopt,
                                      std::nullopt, "r");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  // The swapped order must hit the same pair. A refusal is an ok result holding nullopt, not an
  // error.
  auto again = create_conflict_if_new(*db_, ConflictType::kMinor, "b", "a", std::nullopt,
                                      std::nullopt, "r");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());
  exec("UPDATE conflicts SET status = 'dismissed'");
  again = create_conflict_if_new(*db_, ConflictType::kMinor, "a", "b", std::nullopt, std::nullopt,
                                 "r");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());
  // Three calls leave one row and one log entry, so the two refused calls did not log either.
  EXPECT_EQ(count("SELECT COUNT(*) FROM conflicts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_detect'"), 1);
}

TEST_F(ConflictStoreTest, EligibilityRules) {
  add_memory("m1", "one");
  add_memory("m2", "two");
  // This row exists but is not active, which separates the status rule from the missing-row rule
  // tested below.
  add_memory("gone", "three", 1.0, "default", "consolidated");
  EXPECT_TRUE(*conflict_pair_eligible(*db_, "m1", "m2"));
  EXPECT_FALSE(*conflict_pair_eligible(*db_, "m1", "m1"));
  EXPECT_FALSE(*conflict_pair_eligible(*db_, "m1", "gone"));
  // An id without a memory row (a peer's or a relate entry's) is no memory.
  EXPECT_FALSE(*conflict_pair_eligible(*db_, "m1", "no-such-rid"));
  // The claim scan's synthetic ids stand for claims without a memory.
  EXPECT_TRUE(*conflict_pair_eligible(*db_, "claim:a:lives_in:x", "claim:a:lives_in:y"));
  // The same pair was eligible above, so the link alone flips the answer. The successor m2 is the
  // link's source and is passed second, so the link has to be found against the argument order.
  exec("INSERT INTO record_links (link_id, source_rid, target_rid, link_type, status, "
       "selection_state, created_at, hlc, origin_actor) VALUES ('l1', 'm2', 'm1', 'supersedes', "
       "'active', 'selected', 1, X'00', 'me')");
  EXPECT_FALSE(*conflict_pair_eligible(*db_, "m1", "m2"));
}

TEST_F(ConflictStoreTest, ListingFiltersOrdersAndLimits) {
  add_memory("a1", "x", 1.0, "work");
  add_memory("a2", "y", 1.0, "work");
  add_memory("b1", "z", 1.0, "home");
  add_memory("b2", "w", 1.0, "home");
  // Only one side of this pair is in "work", which is enough for the namespace filter; the "home"
  // pair filed last must stay out.
  auto low = create_conflict(*db_, ConflictType::kMinor, "a1", "b1", std::nullopt, std::nullopt, "r");
  auto crit_old = create_conflict(*db_, ConflictType::kIdentityFact, "a1", "a2", "e", "age", "r");
  auto crit_new = create_conflict(*db_, ConflictType::kIdentityFact, "a2", "b2", "e", "age", "r");
  auto other_ns = create_conflict(*db_, ConflictType::kPreference, "b1", "b2", std::nullopt,
                                  std::nullopt, "r");
  ASSERT_TRUE(low.ok() && crit_old.ok() && crit_new.ok() && other_ns.ok());
  // Fixed times replace the real ones, since conflicts filed back to back could be too close to
  // order reliably.
  exec("UPDATE conflicts SET detected_at = 100 WHERE conflict_id = '" + crit_old->conflict_id + "'");
  exec("UPDATE conflicts SET detected_at = 200 WHERE conflict_id = '" + crit_new->conflict_id + "'");
  // The row still appears in the first listing, which sets no status, and its closing is what
  // empties the open and low listing later.
  exec("UPDATE conflicts SET status = 'resolved' WHERE conflict_id = '" + low->conflict_id + "'");
  ConflictFilter work;
  work.ns = "work";
  auto listed = get_conflicts(*db_, work, 50);
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> ids;
  for (const Conflict& c : *listed) ids.push_back(c.conflict_id);
  // Priority outranks time: the critical rows come as 200, then 100, and the low one is last
  // although its real detection time is far newer.
  EXPECT_EQ(ids, (std::vector<std::string>{crit_new->conflict_id, crit_old->conflict_id,
                                           low->conflict_id}));
  ConflictFilter open_low;
  open_low.status = "open";
  open_low.priority = "low";
  EXPECT_TRUE(get_conflicts(*db_, open_low, 50)->empty());
  // A limit of 0 means no rows, not unlimited; with 2, the four stored conflicts are cut to two.
  EXPECT_TRUE(get_conflicts(*db_, ConflictFilter{}, 0)->empty());
  EXPECT_EQ(get_conflicts(*db_, ConflictFilter{}, 2)->size(), 2u);
}

TEST_F(ConflictStoreTest, StampAddsThreeWarningsByPriorityAndTheRidOnce) {
  // The types are out of priority order on purpose. They pair "m" with o0 to o4, so the expected
  // top three are o2 (critical), o3 (high) and o1 (medium), while the low o0 and o4 are cut.
  const ConflictType types[] = {ConflictType::kMinor, ConflictType::kConsolidation,
                                ConflictType::kIdentityFact, ConflictType::kPreference,
                                ConflictType::kMinor};
  int n = 0;
  for (ConflictType t : types) {
    ASSERT_TRUE(create_conflict(*db_, t, "m", "o" + std::to_string(n++), std::nullopt,
                                std::nullopt, "r").ok());
  }
  // This critical conflict has "m" on the other side and is then resolved; if closed rows were
  // stamped, it would compete for one of the three places.
  ASSERT_TRUE(create_conflict(*db_, ConflictType::kIdentityFact, "x", "m", std::nullopt,
                              std::nullopt, "r").ok());
  exec("UPDATE conflicts SET status = 'resolved' WHERE memory_a = 'x'");
  std::vector<RecallResult> results(1);
  results[0].rid = "m";
  ASSERT_TRUE(db_->stamp_open_conflicts(results).ok());
  ASSERT_EQ(results[0].why_retrieved.size(), 3u);
  EXPECT_EQ(results[0].why_retrieved[0],
            "\u26a0 unresolved critical conflict (identity_fact) with o2 \u2014 verify before relying");
  EXPECT_TRUE(results[0].why_retrieved[1].starts_with("\u26a0 unresolved high conflict (preference)"));
  EXPECT_TRUE(results[0].why_retrieved[2].starts_with("\u26a0 unresolved medium conflict"));
  // Stamping the same results again appends the three warnings, giving six, but `disputed_with`
  // keeps each rid once, in priority order.
  ASSERT_TRUE(db_->stamp_open_conflicts(results).ok());
  EXPECT_EQ(results[0].why_retrieved.size(), 6u);
  EXPECT_EQ(results[0].disputed_with, (std::vector<std::string>{"o2", "o3", "o1"}));
}

TEST_F(ConflictStoreTest, EncryptedStoreSealsTheReasonAndOpensItOnRead) {
  MasterKey key{};
  key.fill(7);
  // `SetUp` opened a store without a key, so one with a key has to be opened before anything is
  // filed.
  open(key);
  auto filed = create_conflict(*db_, ConflictType::kMinor, "m1", "m2", std::nullopt, std::nullopt,
                               "secret words from a memory");
  ASSERT_TRUE(filed.ok()) << filed.error().message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM conflicts WHERE detection_reason LIKE '%secret%'"), 0);
  // The count covers all operation types, so no plaintext row of another kind may be in the log
  // either.
  EXPECT_EQ(unsealed_oplog_rows(), 0);
  EXPECT_EQ((*get_conflict(*db_, filed->conflict_id))->detection_reason,
            "secret words from a memory");
}

}  // namespace
}  // namespace korvane
