/*
 * Checks seeding against a connection with the real schema, reading the rows back as text. The
 * tests cover what a fresh store receives, what a second run leaves alone or restores, and how a
 * database failure surfaces. The expected counts are written out by hand, so a change to the
 * built-in tables must be matched here.
 */
#include "engine/conflicts/seed_categories.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/store/store_fixtures_test.h"

namespace korvane {
namespace {

class SeedCategoriesTest : public ::testing::Test {
 protected:
  void SetUp() override { conn_ = fixtures::real_schema_connection(); }
  // The assertion returns only from this helper, not from the test that called it, so the test
  // body goes on after a failed seeding.
  void seed() {
    Status s = populate_seed_categories(conn_);
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
  std::vector<std::string> rows(const std::string& sql) { return fixtures::text_rows(conn_, sql); }
  // Ordering by id makes two snapshots comparable element by element. They include the timestamps,
  // so a rewritten row would show up even if its other values stayed equal.
  std::vector<std::string> all_rows() {
    std::vector<std::string> a = rows("SELECT *, hex(hlc) FROM substitution_categories ORDER BY id");
    std::vector<std::string> b = rows("SELECT *, hex(hlc) FROM substitution_members ORDER BY id");
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  db::Connection conn_;
};

TEST_F(SeedCategoriesTest, FreshStoreGetsEightCategoriesWithEightyMembers) {
  seed();
  EXPECT_EQ(rows("SELECT c.name, (SELECT COUNT(*) FROM substitution_members m "
                 "WHERE m.category_id = c.id AND m.status = 'active') "
                 "FROM substitution_categories c ORDER BY c.name"),
            (std::vector<std::string>{"cloud_providers|8", "databases|15", "editors_tools|6",
                                      "frameworks|12", "infrastructure|8", "llm_providers|6",
                                      "programming_languages|15", "roles|10"}));
  // DISTINCT folds equal rows together, so a single result row shows that all the categories agree
  // on these columns. The 16 zero bytes print as 32 hex digits.
  EXPECT_EQ(rows("SELECT DISTINCT conflict_mode, status, origin_actor, hex(hlc) "
                 "FROM substitution_categories"),
            (std::vector<std::string>{"exclusive|active|seed|00000000000000000000000000000000"}));
  EXPECT_EQ(rows("SELECT DISTINCT confidence, source, status, origin_actor, hex(hlc) "
                 "FROM substitution_members"),
            (std::vector<std::string>{"0.95|seed|active|seed|00000000000000000000000000000000"}));
  // The hints add up as 4 languages, 3 frameworks, 5 roles, 1 infrastructure entry, 1 editor and 2
  // LLM providers.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM substitution_members WHERE context_hint IS NOT NULL"),
            (std::vector<std::string>{"16"}));
  EXPECT_EQ(rows("SELECT category_id, token_display, context_hint FROM substitution_members "
                 "WHERE id IN ('seed_programming_languages_rust', 'seed_editors_tools_vscode')"
                 " ORDER BY id"),
            (std::vector<std::string>{"seed_editors_tools|VS Code|NULL",
                                      "seed_programming_languages|Rust|"
                                      "[\"language\",\"backend\",\"compile\",\"systems\"]"}));
}

TEST_F(SeedCategoriesTest, SeedingAgainChangesNothingButRestoresDeletedRows) {
  seed();
  const std::vector<std::string> before = all_rows();
  seed();
  EXPECT_EQ(all_rows(), before);

  // One edit that seeding must keep and one deletion that it must undo, set up together so that a
  // single run has to handle both.
  ASSERT_TRUE(conn_
                  .exec("UPDATE substitution_members SET confidence = 1.0 "
                        "WHERE id = 'seed_databases_postgresql';"
                        "DELETE FROM substitution_members WHERE id = 'seed_roles_qa'")
                  .ok());
  seed();
  EXPECT_EQ(rows("SELECT confidence FROM substitution_members "
                 "WHERE id = 'seed_databases_postgresql'"),
            (std::vector<std::string>{"1.0"}));
  EXPECT_EQ(rows("SELECT token_display FROM substitution_members WHERE id = 'seed_roles_qa'"),
            (std::vector<std::string>{"QA"}));
}

TEST_F(SeedCategoriesTest, FailingStatementIsReported) {
  ASSERT_TRUE(conn_.exec("DROP TABLE substitution_members").ok());
  // SQLite resolves table names while preparing, so the error comes from preparing the member
  // insert, before any category is written.
  Status s = populate_seed_categories(conn_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::kDatabase);
}

}  // namespace
}  // namespace korvane
