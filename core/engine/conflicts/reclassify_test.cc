// Conflict re-typing: the word sets, and what each of the three learning
// cases learns from a pair of memories.

#include "engine/conflicts/conflict_store.h"
#include "engine/conflicts/conflict_test_support.h"
#include "engine/conflicts/substitution.h"

namespace korvane {
namespace {

// Checks what re-typing a conflict teaches the substitution tables. The store tests file a minor
// conflict on two memory ids, change its type through reclassify_conflict, then read both the
// returned result and the rows and oplog entries left behind. Learning works on the words the two
// texts do not share, so the sentences differ only in the words under test. The word-set test
// needs no store and pins down the tokenising those differences rest on.
TEST(WordSetTest, SplitsTrimsAndLowersKeepingInnerPunctuation) {
  // The no-break space separates words like a plain one, and repeated words collapse: "we" and
  // "use" occur twice but are listed once, in sorted order.
  EXPECT_EQ(word_set("We use PostgreSQL. We\u00a0use it!"),
            (std::vector<std::string>{"it", "postgresql", "use", "we"}));
  // Trimming touches only the ends of a word, so "C++" and "C#" both shrink to "c" and merge,
  // while the lone dash trims to nothing and is dropped.
  EXPECT_EQ(word_set("Next.js, C++ and C# don't \u2014"),
            (std::vector<std::string>{"and", "c", "don't", "next.js"}));
  EXPECT_EQ(trim_non_alphanumeric("(\u00bd!)"), "\u00bd");
  EXPECT_EQ(trim_non_alphanumeric("--"), "");
  EXPECT_TRUE(word_set("  \t ").empty());
  EXPECT_TRUE(is_reclassify_stop_word("with"));
  EXPECT_FALSE(is_reclassify_stop_word("nomad"));
}

class ReclassifyTest : public ConflictStoreFixture {
 protected:
  std::string conflict_between(const std::string& a_text, const std::string& b_text) {
    const std::string a = "a" + std::to_string(next_);
    // The increment waits for the second id, so a pair shares its number (a0 and b0, then a1 and
    // b1) and one test can file several conflicts without reusing an id.
    const std::string b = "b" + std::to_string(next_++);
    add_memory(a, a_text);
    add_memory(b, b_text);
    return file(a, b);
  }

  std::string file(const std::string& a, const std::string& b) {
    auto c = create_conflict(*db_, ConflictType::kMinor, a, b, std::nullopt, std::nullopt, "r");
    EXPECT_TRUE(c.ok());
    return c.ok() ? c->conflict_id : std::string();
  }

  ReclassifyResult retype(const std::string& id, const std::string& type = "preference") {
    auto r = reclassify_conflict(*db_, id, type);
    EXPECT_TRUE(r.ok()) << r.error().message();
    // A failed call is recorded and yields an empty result, so callers check the member count with
    // ASSERT before they index into it.
    return r.ok() ? *r : ReclassifyResult{};
  }

  std::string member(const std::string& token) {
    // Joining four columns lets one comparison check category, source, status and confidence; a
    // NULL in one of them would make the whole string NULL.
    return text("SELECT c.name || ':' || m.source || ':' || m.status || ':' || m.confidence FROM "
                "substitution_members m JOIN substitution_categories c ON c.id = m.category_id "
                "WHERE m.token_normalized = '" + token + "'");
  }

  int next_ = 0;
};

TEST_F(ReclassifyTest, TwoKnownMembersOfOneCategoryAreConfirmed) {
  const std::string id = conflict_between("We use PostgreSQL.", "We use MySQL");
  const ReclassifyResult r = retype(id);
  EXPECT_EQ(r.old_type, "minor");
  EXPECT_EQ(r.new_type, "preference");
  ASSERT_EQ(r.learned_members.size(), 2u);
  // Members come back in side order, memory_a's word first, although "mysql" sorts before
  // "postgresql".
  EXPECT_EQ(r.learned_members[0].token, "postgresql");
  EXPECT_EQ(r.learned_members[1].token, "mysql");
  EXPECT_EQ(r.learned_members[0].category_name, "databases");
  EXPECT_FALSE(r.learned_members[0].is_new);
  EXPECT_EQ(member("postgresql"), "databases:seed:active:1.0");
  EXPECT_EQ(member("mysql"), "databases:seed:active:1.0");
  const Conflict c = **get_conflict(*db_, id);
  EXPECT_EQ(c.conflict_type, "preference");
  EXPECT_EQ(c.priority, "high");
}

TEST_F(ReclassifyTest, OneKnownMemberTakesTheSingleNewcomer) {
  const ReclassifyResult r = retype(conflict_between("We deploy on AWS", "We deploy on Fly"));
  ASSERT_EQ(r.learned_members.size(), 1u);
  EXPECT_EQ(r.learned_members[0].token, "fly");
  EXPECT_EQ(r.learned_members[0].category_name, "cloud_providers");
  EXPECT_TRUE(r.learned_members[0].is_new);
  EXPECT_EQ(member("fly"), "cloud_providers:user_confirmed:active:1.0");
}

TEST_F(ReclassifyTest, SeveralNewcomersTeachNothingButTheConflictIsRetyped) {
  // The second text adds "fly", "with" and "nomad". Dropping the stop word still leaves two
  // candidates, so nothing shows which one stands opposite "aws".
  const std::string id = conflict_between("We deploy on AWS", "We deploy on Fly with Nomad");
  const ReclassifyResult r = retype(id, "temporal");
  EXPECT_TRUE(r.learned_members.empty());
  EXPECT_EQ((*get_conflict(*db_, id))->priority, "high");
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_reclassify'"), 1);
}

TEST_F(ReclassifyTest, AnUnknownPairRetypedTwiceBecomesAProvisionalCategory) {
  const ReclassifyResult first = retype(conflict_between("our queue is kafka", "our queue is pulsar"));
  EXPECT_TRUE(first.learned_members.empty());
  EXPECT_FALSE(first.category_created.has_value());
  EXPECT_EQ(text("SELECT json_extract(payload, '$.diff_a') || json_extract(payload, '$.diff_b') "
                 "FROM oplog WHERE op_type = 'conflict_reclassify'"),
            "[\"kafka\"][\"pulsar\"]");
  // The sentence is new but the differing words are again "kafka" and "pulsar". The second
  // sighting of the pair creates the category, whatever text surrounds it.
  const ReclassifyResult second =
      retype(conflict_between("the broker: kafka", "the broker: pulsar"));
  EXPECT_EQ(second.category_created, "learned_kafka_pulsar");
  ASSERT_EQ(second.learned_members.size(), 2u);
  EXPECT_TRUE(second.learned_members[0].is_new);
  EXPECT_EQ(text("SELECT status FROM substitution_categories WHERE name = 'learned_kafka_pulsar'"),
            "provisional");
  // Both words are now members of the learned category, so this takes the confirming path and
  // creates nothing.
  const ReclassifyResult third = retype(conflict_between("kafka it is", "pulsar it is"));
  EXPECT_FALSE(third.category_created.has_value());
  ASSERT_EQ(third.learned_members.size(), 2u);
  EXPECT_FALSE(third.learned_members[0].is_new);
}

TEST_F(ReclassifyTest, PairCountMatchesWholeTokensOnly) {
  retype(conflict_between("our queue is kafkaesque", "our queue is pulsars"));
  EXPECT_EQ(count_reclassify_pair_occurrences(*db_, "kafka", "pulsar"), 0);
  EXPECT_EQ(count_reclassify_pair_occurrences(*db_, "kafkaesque", "pulsars"), 1);
  // As unescaped LIKE wildcards, "kafka%" would match "kafkaesque" and "pulsar_" would match
  // "pulsars"; zero shows they are taken literally.
  EXPECT_EQ(count_reclassify_pair_occurrences(*db_, "kafka%", "pulsar_"), 0);
}

TEST_F(ReclassifyTest, ShortTokensAndStopWordsAreNeverNewcomers) {
  const ReclassifyResult r = retype(conflict_between("we write go", "we write it"));
  EXPECT_TRUE(r.learned_members.empty());
}

TEST_F(ReclassifyTest, MissingMemoryAndOddTypes) {
  add_memory("a", "we use redis");
  // No memory "gone" exists, so that side supplies no words and all three words of the other text
  // end up in diff_a.
  const std::string id = file("a", "gone");
  const ReclassifyResult r = retype(id, "made_up");
  EXPECT_TRUE(r.learned_members.empty());
  EXPECT_EQ((*get_conflict(*db_, id))->priority, "low");
  EXPECT_EQ(text("SELECT json_extract(payload, '$.diff_a') FROM oplog WHERE op_type = "
                 "'conflict_reclassify'"),
            "[\"redis\",\"use\",\"we\"]");
  auto unknown = reclassify_conflict(*db_, "nope", "minor");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "memory not found: conflict: nope");
}

TEST_F(ReclassifyTest, EncryptedStoreSealsTheEntryAndLearnsNoProvisionalCategory) {
  MasterKey key{};
  key.fill(9);
  open(key);
  // Two rounds are what creates a category in a plain store. The added "!" makes the second texts
  // different, yet trimming leaves the same words.
  for (int i = 0; i < 2; ++i) {
    const std::string a = record("the broker is kafka" + std::string(i, '!'));
    const std::string b = record("the broker is pulsar" + std::string(i, '!'));
    EXPECT_FALSE(retype(file(a, b)).category_created.has_value());
  }
  EXPECT_EQ(count_reclassify_pair_occurrences(*db_, "kafka", "pulsar"), 0);
  EXPECT_EQ(unsealed_oplog_rows(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM substitution_members WHERE token_normalized = 'kafka'"),
            0);
}

}  // namespace
}  // namespace korvane
