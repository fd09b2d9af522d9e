// Local corrections on a real store: the scalar path with its revision and
// op-log row, the checks made before anything is written, and a text change
// that re-embeds with the engine's embedder.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/index/search_state.h"
#include "engine/lifecycle/lifecycle.h"
#include "engine/lifecycle/lifecycle_fixture_test.h"
#include "vector/delta_index.h"

namespace korvane {
namespace {

using json = nlohmann::json;

// Runs corrections through the engine and checks both the returned result and the rows left
// behind, read back with raw SQL. The tests share the fixture's `db_`, and each begins by
// recording the memory it then corrects. They go from a change of scalars and metadata, through
// requests that must fail without leaving a revision or op-log row, to a text change that must
// reach the delta index. The expected revision numbers depend on the order of calls within a test,
// because each successful correction of a rid adds one.
class CorrectTest : public LifecycleEngineTest {};

TEST_F(CorrectTest, ScalarCorrectionKeepsTheRidAndLeavesOneRevisionAndOneOp) {
  // Key `a` is in the merge below and must go from 0 to 1; `b` is absent from it and must stay 2.
  const std::string rid = record("the meeting is on monday", json{{"a", 0}, {"b", 2}});
  auto result = db_->correct(rid, std::nullopt, json{{"a", 1}}, 0.9, std::nullopt, "  fix  ");
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(*result, (CorrectionResult{rid, rid, false, 1}));

  auto m = db_->get_untracked(rid);
  ASSERT_TRUE(m.ok() && *m);
  EXPECT_EQ((*m)->metadata, (json{{"a", 1}, {"b", 2}}));
  EXPECT_DOUBLE_EQ((*m)->importance, 0.9);
  EXPECT_EQ((*m)->text, "the meeting is on monday");

  EXPECT_EQ(count("SELECT COUNT(*) FROM record_revisions WHERE rid = '" + rid + "'"), 1);
  // Read before the second correction, while only one op row matches the query.
  const json op = json::parse(text("SELECT payload FROM oplog WHERE op_type = 'correct'"));
  EXPECT_EQ(op["rid"], rid);
  EXPECT_EQ(op["reason"], "fix");  // trimmed
  EXPECT_EQ(op["new_importance"], 0.9);

  // A valence alone is enough of a change, and a negative one is accepted. The number continues
  // from the first correction.
  auto second = db_->correct(rid, std::nullopt, std::nullopt, std::nullopt, -0.5, "mood");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->revision_num, 2);
}

TEST_F(CorrectTest, BadRequestsAreRefusedBeforeAnythingIsWritten) {
  const std::string rid = record("kept as is");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> importance;
    std::optional<double> valence;
    std::string reason;
    ErrorKind kind;
    std::string message;
  };
  // Each row has one fault, so the expected message can only come from that check: the blank
  // reason comes with a valid importance, and the empty change set with a valid reason.
  const Case cases[] = {
      {0.4, std::nullopt, " \t", ErrorKind::kInvalidInput,
       "invalid input: correct: `reason` is required and must be non-empty; the audit trail is load-bearing"},
      {std::nullopt, std::nullopt, "r", ErrorKind::kInvalidInput,
       "invalid input: correct: at least one of `new_text` / `metadata_merge` / `new_importance` / "
       "`new_valence` must be supplied; a correction with no changes is a no-op"},
      {nan, std::nullopt, "r", ErrorKind::kInvalidScalar,
       "invalid scalar at correct(): new_importance = NaN (must be finite)"},
      {std::nullopt, -inf, "r", ErrorKind::kInvalidScalar,
       "invalid scalar at correct(): new_valence = -inf (must be finite)"},
  };
  for (const Case& c : cases) {
    auto refused = db_->correct(rid, std::nullopt, std::nullopt, c.importance, c.valence, c.reason);
    ASSERT_FALSE(refused.ok()) << c.message;
    EXPECT_EQ(refused.error().kind(), c.kind);
    EXPECT_EQ(refused.error().message(), c.message);
  }
  // This request is well formed, so only the lookup of the rid can refuse it.
  auto unknown = db_->correct("no-such-rid", std::nullopt, std::nullopt, 0.1, std::nullopt, "r");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::kNotFound);
  // Counted over the whole table after all the refusals, so a row written by any one of them would
  // show.
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_revisions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'correct'"), 0);
}

TEST_F(CorrectTest, NewTextIsReembeddedAndTheOldVectorLeavesSearch) {
  const std::string rid = record("old wording");
  ASSERT_TRUE(db_->set_embedder(std::make_shared<FixedEmbedder>()).ok());
  {
    // The inner scope gives the connection back before `correct` is called.
    ConnGuard g = db_->conn();
    // Both stamps are set to 1 so that a later change shows as a value above 1, with no need to
    // wait for the clock to move.
    ASSERT_TRUE(g->exec("UPDATE memories SET updated_at = 1, last_access = 1").ok());
  }
  auto same = db_->correct(rid, std::string("old wording"), std::nullopt, 0.7, std::nullopt, "s");
  ASSERT_TRUE(same.ok()) << same.error().message();  // an unchanged text takes the scalar path
  // A null hash marks a revision whose correction kept the vector; the reworded one further down
  // must carry a hash.
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_revisions WHERE prior_embedding_hash IS NULL"), 1);
  // A scalar correction touches the row's last access, not its update stamp.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE updated_at = 1 AND last_access > 1"), 1);

  auto changed = db_->correct(rid, std::string("new wording"), std::nullopt, std::nullopt,
                              std::nullopt, "reworded");
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_EQ(changed->revision_num, 2);
  auto m = db_->get_untracked(rid);
  ASSERT_TRUE(m.ok() && *m);
  EXPECT_EQ((*m)->text, "new wording");
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_revisions WHERE prior_embedding_hash IS NOT NULL"),
            1);
  // A new text moves the update stamp with the last access.
  EXPECT_EQ(count("SELECT COUNT(*) FROM memories WHERE updated_at > 1 AND "
                  "updated_at = last_access AND storage_tier = 'hot'"),
            1);

  // The one indexed vector is now the new text's.
  const std::vector<float> new_vector = {0.0f, 0.0f, 1.0f, 0.0f};
  auto hits = db_->search_state()->delta->search(new_vector, 1);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, rid);
  // The query is the vector expected for the new text, so the distance must be zero; the tolerance
  // allows for float rounding.
  EXPECT_NEAR((*hits)[0].distance, 0.0, 1e-6);
}

}  // namespace
}  // namespace korvane
