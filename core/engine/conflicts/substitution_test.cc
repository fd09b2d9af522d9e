// Substitution categories: the seeded listing, teaching by source rank and
// the reset to the seed.

#include "engine/conflicts/substitution.h"

#include "engine/conflicts/conflict_test_support.h"

namespace korvane {
namespace {

using SubstitutionTest = ConflictStoreFixture;

// A missing, extra, renamed or miscounted seed category fails this test.
TEST_F(SubstitutionTest, FreshStoreListsTheEightSeedCategories) {
  auto categories = substitution_categories(*db_);
  ASSERT_TRUE(categories.ok()) << categories.error().message();
  std::vector<std::pair<std::string, std::int64_t>> seen;
  for (const SubstitutionCategory& c : *categories) {
    seen.emplace_back(c.name, c.member_count);
    EXPECT_EQ(c.id, "seed_" + c.name);
    EXPECT_EQ(c.status, "active");
    EXPECT_EQ(c.conflict_mode, "exclusive");
  }
  // Comparing whole vectors pins the order too: the listing comes back sorted by name, and a
  // change of seed data has to be mirrored here.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::int64_t>>{
                      {"cloud_providers", 8}, {"databases", 15}, {"editors_tools", 6},
                      {"frameworks", 12}, {"infrastructure", 8}, {"llm_providers", 6},
                      {"programming_languages", 15}, {"roles", 10}}));
  auto members = substitution_members(*db_, "editors_tools");
  ASSERT_TRUE(members.ok());
  ASSERT_EQ(members->size(), 6u);
  EXPECT_EQ((*members)[0].token_normalized, "cursor");  // equal confidence: by token
  EXPECT_EQ((*members)[0].source, "seed");
  // An unknown category reads as an empty list, not as an error; reset_category_to_seed does fail
  // for one.
  EXPECT_TRUE(substitution_members(*db_, "no_such")->empty());
}

// The number returned counts members newly added, so a refused suggestion and a promotion of an
// existing row both give 0.
TEST_F(SubstitutionTest, TeachingRespectsSourceRank) {
  // A suggestion never replaces a built-in member.
  EXPECT_EQ(*learn_category_members(*db_, "databases", {{"PostgreSQL", 0.5}}, "llm_suggested"), 0u);
  // The token is matched in lower case, so "PostgreSQL" finds the seeded row, whose source and
  // confidence must both survive.
  EXPECT_EQ(text("SELECT source || ':' || confidence FROM substitution_members WHERE "
                 "token_normalized = 'postgresql'"),
            "seed:0.95");
  // A new category; its suggested member is pending and not counted.
  EXPECT_EQ(*learn_category_members(*db_, "queues", {{"Kafka", 0.7}}, "llm_suggested"), 1u);
  auto queue = substitution_members(*db_, "queues");
  ASSERT_EQ(queue->size(), 1u);
  EXPECT_EQ((*queue)[0].token_normalized, "kafka");
  EXPECT_EQ((*queue)[0].token_display, "Kafka");
  EXPECT_EQ((*queue)[0].status, "pending");
  // Kept to show below that the confirmation updates this row instead of replacing it under a new
  // id.
  const std::string id = (*queue)[0].id;
  auto listed = substitution_categories(*db_);
  auto it = std::find_if(listed->begin(), listed->end(),
                         [](const auto& c) { return c.name == "queues"; });
  // The category is listed although its only member is pending; the count covers active members
  // alone.
  ASSERT_NE(it, listed->end());
  EXPECT_EQ(it->member_count, 0);
  // A confirmation promotes the row in place; a later suggestion cannot undo it.
  EXPECT_EQ(*learn_category_members(*db_, "queues", {{"kafka", 0.9}}, "user_confirmed"), 0u);
  // Same token, lower rank: status, confidence 0.9 and the display form "kafka" must stay as the
  // confirmation left them.
  EXPECT_EQ(*learn_category_members(*db_, "queues", {{"KAFKA", 0.1}}, "llm_suggested"), 0u);
  queue = substitution_members(*db_, "queues");
  EXPECT_EQ((*queue)[0].id, id);
  EXPECT_EQ((*queue)[0].status, "active");
  EXPECT_EQ((*queue)[0].confidence, 0.9);
  EXPECT_EQ((*queue)[0].token_display, "kafka");
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'category_create'"), 1);
  // One row per call, even when nothing was added: one call for "databases" and three for
  // "queues".
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'member_add'"), 4);
  // The three are the refused PostgreSQL suggestion, the confirmation of kafka and the late KAFKA
  // suggestion.
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'member_add' AND "
                  "json_extract(payload, '$.members_added') = 0 AND json_extract(payload, "
                  "'$.total_submitted') = 1"),
            3);
}

TEST_F(SubstitutionTest, OutOfRangeConfidenceStopsTheCallAndKeepsEarlierMembers) {
  // Members are stored in the order given: rabbitmq is in before sqs fails with 1.5, and the
  // failure does not take it back out.
  auto failed = learn_category_members(*db_, "queues", {{"rabbitmq", 0.5}, {"sqs", 1.5}},
                                       "user_confirmed");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::kDatabase);
  EXPECT_EQ(substitution_members(*db_, "queues")->size(), 1u);
  // The op-log row is written once per completed call, so the stopped call leaves none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'member_add'"), 0);
}

TEST_F(SubstitutionTest, ResetRemovesOnlyLearnedMembers) {
  ASSERT_TRUE(learn_category_members(*db_, "databases", {{"DuckDB", 0.8}, {"Oracle", 0.6}},
                                     "user_confirmed").ok());
  // Neither name is among the 15 seeds, so both rows go and the seed count returns.
  EXPECT_EQ(*reset_category_to_seed(*db_, "databases"), 2u);
  EXPECT_EQ(substitution_members(*db_, "databases")->size(), 15u);
  // Nothing is left to remove, yet this reset is logged as well, which makes two rows below.
  EXPECT_EQ(*reset_category_to_seed(*db_, "databases"), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'category_reset'"), 2);
  auto unknown = reset_category_to_seed(*db_, "nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "memory not found: category: nope");
}

}  // namespace
}  // namespace korvane
