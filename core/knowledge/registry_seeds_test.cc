/*
 * Runs the seeding against an in-memory database that has just the two registry tables, then
 * checks the result with SQL queries. One test covers a fresh store; the other edits and deletes
 * rows between two seedings to show which changes survive.
 */
#include "knowledge/registry_seeds.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

// The two registries as the store schema defines them.
constexpr const char* kTables = R"sql(
CREATE TABLE move_type_registry (move_type TEXT PRIMARY KEY,
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('proposed', 'active', 'deprecated')),
  description TEXT, introduced_at REAL NOT NULL, deprecated_at REAL,
  default_expected_evaluation_horizon_ms INTEGER);
CREATE TABLE inference_basis_registry (basis_type TEXT PRIMARY KEY, description TEXT,
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('proposed', 'active', 'deprecated')));
)sql";

// Each test gets its own fixture object, and so its own empty database.
class RegistrySeedsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::Connection::open(":memory:");
    ASSERT_TRUE(c.ok());
    conn_ = std::move(c).value();
    ASSERT_TRUE(conn_.exec(kTables).ok());
  }
  // A failed ASSERT here leaves only this helper; the calling test goes on to its own checks.
  void seed() {
    Status s = seed_registries_inner(conn_);
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
  // Gives -1 when the query fails, a value no test expects, so the caller's comparison fails as
  // well.
  std::int64_t count(const std::string& sql) {
    auto n = conn_.query_int64(sql);
    EXPECT_TRUE(n.ok()) << sql;
    return n.ok() ? *n : -1;
  }

  db::Connection conn_;
};

TEST_F(RegistrySeedsTest, FreshStoreHoldsThirteenMoveTypesAndFiveBases) {
  seed();
  EXPECT_EQ(count("SELECT COUNT(*) FROM move_type_registry WHERE status = 'active'"), 13);
  EXPECT_EQ(count("SELECT COUNT(*) FROM inference_basis_registry WHERE status = 'active'"), 5);
  // The three are source_downgrade, source_upgrade and quarantine.
  EXPECT_EQ(count("SELECT COUNT(*) FROM move_type_registry "
                  "WHERE default_expected_evaluation_horizon_ms IS NULL"),
            3);
  EXPECT_EQ(count("SELECT default_expected_evaluation_horizon_ms FROM move_type_registry "
                  "WHERE move_type = 'hypothesis_generation'"),
            2592000000);
  auto desc = conn_.query_opt_text(
      "SELECT description FROM move_type_registry WHERE move_type = 'source_audit'");
  ASSERT_TRUE(desc.ok());
  // The seed table writes this letter as an escape, so equality also shows that it is stored and
  // read back as the same bytes.
  EXPECT_EQ(*desc, "Inspect and reweight claims from a shared source (requires ψ_ancestral < 1.0)");
}

TEST_F(RegistrySeedsTest, ReseedingKeepsEditsAndRestoresDeletedRows) {
  seed();
  // The second UPDATE stamps all 13 rows with 1.0, and the delete then leaves 12 of them.
  ASSERT_TRUE(conn_
                  .exec("UPDATE move_type_registry SET introduced_at = 1.0, status = 'deprecated'"
                        " WHERE move_type = 'analogy';"
                        "UPDATE move_type_registry SET introduced_at = 1.0;"
                        "DELETE FROM move_type_registry WHERE move_type = 'quarantine';"
                        "DELETE FROM inference_basis_registry WHERE basis_type = 'human_annotation'")
                  .ok());
  seed();
  EXPECT_EQ(count("SELECT COUNT(*) FROM move_type_registry"), 13);
  EXPECT_EQ(count("SELECT COUNT(*) FROM inference_basis_registry"), 5);
  // The 12 surviving rows keep the old stamp; the restored one has a new stamp.
  EXPECT_EQ(count("SELECT COUNT(*) FROM move_type_registry WHERE introduced_at = 1.0"), 12);
  EXPECT_EQ(count("SELECT COUNT(*) FROM move_type_registry "
                  "WHERE move_type = 'analogy' AND status = 'deprecated'"),
            1);
  // SQLite yields 1 for a true comparison, so this checks that the restored row carries the
  // current time.
  EXPECT_EQ(count("SELECT introduced_at > 1.0 FROM move_type_registry "
                  "WHERE move_type = 'quarantine'"),
            1);
}

}  // namespace
}  // namespace korvane
