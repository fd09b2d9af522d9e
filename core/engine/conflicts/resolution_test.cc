// Closing conflicts: every strategy, the refusals (each before any write),
// dismissal and the burn-down.

#include <nlohmann/json.hpp>

#include "base/types.h"
#include "engine/conflicts/conflict_store.h"
#include "engine/conflicts/conflict_test_support.h"

namespace korvane {
namespace {

// Drives the closing moves against a store that starts with two active memories, m1 older than m2.
// A test files a conflict over a pair, closes it or has the close refused, then reads the conflict
// row, the memories' statuses or the logged ops, because these must change together or not at all.
// The refusal cases run one shared test body over a table, and the burn-down tests add memories so
// that age, type and priority decide the outcome.
class ResolutionTest : public ConflictStoreFixture {
 protected:
  void SetUp() override {
    ConflictStoreFixture::SetUp();
    // The last argument is the creation time, which the burn-down compares: at 10 against 20, m2
    // is the newer memory.
    add_memory("m1", "we deploy on aws", 10.0);
    add_memory("m2", "we deploy on azure", 20.0);
  }

  std::string file(const std::string& a = "m1", const std::string& b = "m2",
                   ConflictType type = ConflictType::kMinor) {
    auto c = create_conflict(*db_, type, a, b, std::nullopt, std::nullopt, "r");
    EXPECT_TRUE(c.ok());
    return c.ok() ? c->conflict_id : std::string();
  }

  std::string status_of(const std::string& rid) {
    return text("SELECT consolidation_status FROM memories WHERE rid = '" + rid + "'");
  }

  // Dismissals are counted too, since they log the same op type as resolutions.
  std::int64_t resolve_ops() {
    return count("SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_resolve'");
  }

  Result<ConflictResolutionResult> resolve(const std::string& id, const std::string& strategy,
                                           std::optional<std::string> winner = std::nullopt,
                                           std::optional<std::string> new_text = std::nullopt) {
    // The merge vector stays unset here, so a merge sent through this helper depends on the store
    // having an embedder.
    ResolveRequest r;
    r.conflict_id = id;
    r.strategy = strategy;
    r.winner_rid = std::move(winner);
    r.new_text = std::move(new_text);
    r.resolution_note = "note";
    return resolve_conflict(*db_, r);
  }
};

TEST_F(ResolutionTest, KeepAForgetsTheOtherAndRecordsTheWinner) {
  const std::string id = file();
  auto r = resolve(id, "keep_a");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->winner_rid, "m1");
  EXPECT_TRUE(r->loser_tombstoned);
  // Forgetting keeps the row and changes its status, which is why the loser can still be queried.
  EXPECT_EQ(status_of("m2"), "tombstoned");
  EXPECT_EQ(status_of("m1"), "active");
  const Conflict c = **get_conflict(*db_, id);
  EXPECT_EQ(c.status, "resolved");
  EXPECT_EQ(c.winner_rid, "m1");
  EXPECT_EQ(c.strategy, "keep_a");
  EXPECT_EQ(c.resolution_note, "note");
  EXPECT_EQ(text("SELECT json_extract(payload, '$.loser_rid') FROM oplog WHERE op_type = "
                 "'conflict_resolve'"),
            "m2");
}

TEST_F(ResolutionTest, KeepAWithTheOtherAsWinnerForgetsMemoryA) {
  // An explicit winner overrides the side the strategy names: the winner becomes m2, so the loser
  // is memory_a, while the strategy remains "keep_a".
  auto r = resolve(file(), "keep_a", "m2");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->winner_rid, "m2");
  EXPECT_EQ(status_of("m1"), "tombstoned");
  EXPECT_EQ(status_of("m2"), "active");
}

TEST_F(ResolutionTest, KeepBothTouchesNoMemory) {
  const std::string id = file();
  // The keep_both branch does not read the winner it is given, so "m1" is neither reported nor
  // logged.
  auto r = resolve(id, "keep_both", "m1");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->winner_rid.has_value());
  EXPECT_FALSE(r->loser_tombstoned);
  EXPECT_EQ(status_of("m1"), "active");
  EXPECT_EQ(status_of("m2"), "active");
  // json_type returns the text 'null' only for a key that is present with a JSON null; an absent
  // key gives SQL NULL and the row would not be counted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_resolve' AND "
                  "json_type(payload, '$.winner_rid') = 'null' AND json_type(payload, "
                  "'$.loser_rid') = 'null'"),
            1);
}

TEST_F(ResolutionTest, MergeRecordsTheTextWithItsVectorAndForgetsBoth) {
  const std::string id = file();
  ResolveRequest r;
  r.conflict_id = id;
  r.strategy = "merge";
  r.new_text = "we deploy on aws and azure";
  // Supplying the vector lets the merge succeed without an embedder.
  r.merge_embedding = unit(3);
  auto merged = resolve_conflict(*db_, r);
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  ASSERT_TRUE(merged->new_memory_rid.has_value());
  // Both fields are set from the one new rid inside the recording transaction, so a merge's winner
  // is the merged memory and not one of the pair.
  EXPECT_EQ(merged->winner_rid, merged->new_memory_rid);
  auto m = db_->get_untracked(*merged->new_memory_rid);
  ASSERT_TRUE(m.ok() && m->has_value());
  EXPECT_EQ((*m)->type, "semantic");
  EXPECT_EQ((*m)->metadata["merged_from"], nlohmann::json({"m1", "m2"}));
  EXPECT_EQ((*m)->metadata["conflict_id"], id);
  EXPECT_EQ(status_of("m1"), "tombstoned");
  EXPECT_EQ(status_of("m2"), "tombstoned");
}

TEST_F(ResolutionTest, MergeWithoutAnEmbedderWritesNothing) {
  const std::string id = file();
  auto r = resolve(id, "merge", std::nullopt, "merged text");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kNoEmbedder);
  // The two rows are the fixture's own pair. The missing vector is detected before the new memory
  // is recorded, so no third row appears.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories"), 2);
  EXPECT_EQ(status_of("m1"), "active");
  EXPECT_EQ((*get_conflict(*db_, id))->status, "open");
}

// One refused call. The name becomes the test's suffix, and an empty optional as winner means that
// none was passed.
struct Refusal {
  const char* name;
  const char* strategy;
  std::optional<std::string> winner;
  const char* message;  // "{id}" stands for the conflict id
};

class ResolutionRefusalTest : public ResolutionTest,
                              public ::testing::WithParamInterface<Refusal> {};

TEST_P(ResolutionRefusalTest, RefusesBeforeAnyWrite) {
  const std::string id = file();
  auto r = resolve(id, GetParam().strategy, GetParam().winner);
  ASSERT_FALSE(r.ok());
  std::string expected = GetParam().message;
  // Conflict ids exist only at run time, so the placeholder is filled in here. Only its first
  // occurrence is replaced, and messages without one stay as they are.
  if (auto at = expected.find("{id}"); at != std::string::npos) expected.replace(at, 4, id);
  EXPECT_EQ(r.error().message(), expected);
  EXPECT_EQ(status_of("m1"), "active");
  EXPECT_EQ(status_of("m2"), "active");
  EXPECT_EQ((*get_conflict(*db_, id))->status, "open");
  EXPECT_EQ(resolve_ops(), 0);
}

// The last case passes an empty string, which is still a value: it is not replaced by memory_b and
// fails the pair check, leaving two spaces in the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolutionRefusalTest,
    ::testing::Values(
        Refusal{"unknown_strategy", "correct", std::nullopt,
                "sync error: unknown resolution strategy: correct"},
        Refusal{"merge_without_text", "merge", std::nullopt,
                "sync error: merge strategy requires new_text"},
        Refusal{"winner_outside_pair_a", "keep_a", "m3",
                "invalid input: winner_rid m3 is not a memory of conflict {id}"},
        Refusal{"winner_outside_pair_b", "keep_b", "",
                "invalid input: winner_rid  is not a memory of conflict {id}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResolutionTest, UnknownAndClosedConflictsAreRefused) {
  auto unknown = resolve("nope", "keep_a");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(unknown.error().message(), "memory not found: conflict: nope");
  const std::string id = file();
  ASSERT_TRUE(dismiss_conflict(*db_, id, "not a real clash").ok());
  auto closed = resolve(id, "keep_a");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "sync error: conflict " + id + " is already dismissed");
  const std::string structural = file("m1", "m3");
  // The type is set directly in the table to reach the structural refusal.
  exec("UPDATE conflicts SET conflict_type = 'supersede_merge' WHERE conflict_id = '" +
       structural + "'");
  // The made-up strategy proves the order of checks: the structural type is refused first,
  // otherwise this would be a sync error about an unknown strategy.
  auto refused = resolve(structural, "whatever");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::kInvalidInput);
  EXPECT_NE(refused.error().message().find("is structural (supersede_merge"), std::string::npos);
}

TEST_F(ResolutionTest, DismissClosesOnlyAnOpenConflictAndLogsOnlyThen) {
  const std::string id = file();
  ASSERT_TRUE(dismiss_conflict(*db_, id, std::nullopt).ok());
  const Conflict c = **get_conflict(*db_, id);
  EXPECT_EQ(c.status, "dismissed");
  EXPECT_EQ(c.strategy, "keep_both");
  EXPECT_EQ(status_of("m1"), "active");
  // SQLite extracts a JSON true as 1, hence the comparison with a number.
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_resolve' AND "
                  "json_extract(payload, '$.dismissed') = 1"),
            1);
  Status again = dismiss_conflict(*db_, id, std::nullopt);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "sync error: conflict " + id + " is already dismissed");
  Status unknown = dismiss_conflict(*db_, "nope", std::nullopt);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::kNotFound);
  // Still one op: neither the repeated dismissal nor the unknown id logged anything.
  EXPECT_EQ(resolve_ops(), 1);
}

TEST_F(ResolutionTest, BurnDownResolvesLowStakesForTheNewerAndRoutesTheRest) {
  add_memory("m3", "three", 20.0);
  add_memory("m4", "four", 5.0);
  const std::string newer_b = file("m1", "m2");                              // minor
  const std::string tie = file("m2", "m3", ConflictType::kPreference);       // high: routed
  const std::string ident = file("m1", "m4", ConflictType::kIdentityFact);   // routed
  const std::string missing = file("m4", "ghost");                           // no row: routed
  const std::string newer_a = file("m2", "m4", ConflictType::kConsolidation);
  // A preference would be routed for its high priority. Medium and temporal are both within the
  // burn-down's range, so the pair, both created at 20, now reaches the tie rule.
  exec("UPDATE conflicts SET priority = 'medium' WHERE conflict_id = '" + tie + "'");
  exec("UPDATE conflicts SET conflict_type = 'temporal' WHERE conflict_id = '" + tie + "'");
  auto dry = auto_resolve_conflicts(*db_, true);
  ASSERT_TRUE(dry.ok()) << dry.error().message();
  EXPECT_EQ(dry->open_before, 5u);
  // The three are newer_b, tie and newer_a. The identity conflict is routed by its type, and the
  // one naming "ghost" because that memory has no row.
  EXPECT_EQ(dry->auto_resolved, 3u);
  EXPECT_EQ(dry->routed_to_operator, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conflicts WHERE status = 'open'"), 5);
  // The dry run left all five open, so the real run starts from the same state. m2 wins all three
  // resolved conflicts and stays active throughout; had an earlier one forgotten it, the later
  // ones would be routed instead.
  auto real = auto_resolve_conflicts(*db_, false);
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(real->auto_resolved, 3u);
  EXPECT_TRUE(real->errors.empty());
  EXPECT_EQ((*get_conflict(*db_, newer_b))->strategy, "keep_b");
  EXPECT_EQ((*get_conflict(*db_, newer_b))->winner_rid, "m2");
  EXPECT_EQ((*get_conflict(*db_, newer_a))->winner_rid, "m2");
  // Equal creation times: memory_a wins.
  EXPECT_EQ((*get_conflict(*db_, tie))->winner_rid, "m2");
  EXPECT_EQ((*get_conflict(*db_, tie))->resolution_note, std::string(kBurndownNote));
  EXPECT_EQ((*get_conflict(*db_, ident))->status, "open");
  EXPECT_EQ((*get_conflict(*db_, missing))->status, "open");
  // The report keeps its keys in insertion order, so a fixed prefix can be compared; a plain
  // nlohmann::json object would sort them.
  EXPECT_TRUE(real->to_json_text().starts_with(
      "{\"dry_run\":false,\"open_before\":5,\"auto_resolved\":3,\"routed_to_operator\":2,"))
      << real->to_json_text();
}

TEST_F(ResolutionTest, BurnDownSampleHoldsAtMostFifty) {
  for (int i = 0; i < 60; ++i) {
    add_memory("p" + std::to_string(i), "x");
    // All sixty conflicts can share m1 because a dry run forgets nothing, so each one still finds
    // both memories active.
    file("m1", "p" + std::to_string(i));
  }
  auto dry = auto_resolve_conflicts(*db_, true);
  ASSERT_TRUE(dry.ok());
  // The counter runs past the cap; only the list of sample ids stops growing.
  EXPECT_EQ(dry->auto_resolved, 60u);
  EXPECT_EQ(dry->sample_resolved.size(), kBurndownSampleLimit);
}

}  // namespace
}  // namespace korvane
