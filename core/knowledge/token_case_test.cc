/*
 * Checks the capitalization scan on literal texts, then the recording and lookup against an
 * in-memory SQLite table. The fixture opens a new database for each test, so counts never carry
 * over from one to another.
 */
#include "knowledge/token_case.h"

#include <gtest/gtest.h>

namespace korvane::graph {
namespace {

using Obs = std::vector<std::pair<std::string, TokenCase>>;
constexpr TokenCase kLow = TokenCase::kLower;
constexpr TokenCase kStart = TokenCase::kCapStart;
constexpr TokenCase kMid = TokenCase::kCapMid;

TEST(TokenCase, Observations) {
  // The second Alice repeats a pair already seen and is not listed again.
  EXPECT_EQ(token_case_observations("Alice met Bob. Alice smiled."),
            (Obs{{"alice", kStart}, {"met", kLow}, {"bob", kMid}, {"smiled", kLow}}));
  // "A" is too short to record but takes the sentence start, which leaves Boston mid-sentence.
  EXPECT_EQ(token_case_observations("A Boston trip"), (Obs{{"boston", kMid}, {"trip", kLow}}));
  EXPECT_EQ(token_case_observations("3D Printing rocks"),
            (Obs{{"printing", kMid}, {"rocks", kLow}}));
  // An opening parenthesis starts a segment, while the comma in the next case does not.
  EXPECT_EQ(token_case_observations("(Boston)"), (Obs{{"boston", kStart}}));
  EXPECT_EQ(token_case_observations("so, Boston"), (Obs{{"so", kLow}, {"boston", kMid}}));
  // The outer quotes go and the inner apostrophe stays. R2D2 has digits and x is a single
  // character, so neither is recorded.
  EXPECT_EQ(token_case_observations("'Quoted' don't R2D2 x"),
            (Obs{{"quoted", kStart}, {"don't", kLow}}));
  EXPECT_EQ(token_case_observations("Run `Hidden` now"), (Obs{{"run", kStart}, {"now", kLow}}));
  // The escaped bytes are an em dash, after which a capital is expected.
  EXPECT_EQ(token_case_observations("\xE2\x80\x94 Paris"), (Obs{{"paris", kStart}}));
}

class LexiconTable : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::Connection::open(":memory:");
    ASSERT_TRUE(c.ok());
    conn_ = std::move(*c);
    // The primary key is what ON CONFLICT(token) in the insert relies on.
    ASSERT_TRUE(conn_
                    .exec("CREATE TABLE token_case_stats (token TEXT PRIMARY KEY, lower_n INTEGER "
                          "NOT NULL DEFAULT 0, cap_mid_n INTEGER NOT NULL DEFAULT 0, cap_start_n "
                          "INTEGER NOT NULL DEFAULT 0)")
                    .ok());
  }
  db::Connection conn_;
};

TEST_F(LexiconTable, CountsTextsNotOccurrences) {
  ASSERT_TRUE(record_token_case_observations(false, conn_, "Alice met Bob. Alice smiled.").ok());
  ASSERT_TRUE(record_token_case_observations(false, conn_, "Alice met Bob. Alice smiled.").ok());
  // Alice occurs four times in two texts, which counts as 2.
  EXPECT_EQ(token_case_stats(conn_, "alice"), (CaseStats{0, 0, 2}));
  EXPECT_EQ(token_case_stats(conn_, "bob"), (CaseStats{0, 2, 0}));
  EXPECT_EQ(token_case_stats(conn_, "nobody"), std::nullopt);
}

TEST_F(LexiconTable, EncryptedStoreRecordsNothing) {
  ASSERT_TRUE(record_token_case_observations(true, conn_, "Alice met Bob.").ok());
  EXPECT_EQ(token_case_stats(conn_, "alice"), std::nullopt);
}

TEST_F(LexiconTable, FailedWriteLeavesNothingAndLookupFailsSoftly) {
  // With the table gone, preparing the insert fails after the savepoint has been opened.
  ASSERT_TRUE(conn_.exec("DROP TABLE token_case_stats").ok());
  EXPECT_FALSE(record_token_case_observations(false, conn_, "Alice met Bob.").ok());
  // An open savepoint would still count as a transaction, so this shows that the failure path
  // released it.
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_EQ(token_case_stats(conn_, "alice"), std::nullopt);
}

}  // namespace
}  // namespace korvane::graph
