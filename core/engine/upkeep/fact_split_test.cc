#include "engine/upkeep/fact_split.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::split {
namespace {

using Facts = std::vector<std::string>;

TEST(FactSplitTest, ShortSentencesPackUpToTheByteLimit) {
  const std::string a = "Alpha beta gamma delt.";  // 22 bytes, ends the sentence
  const std::string b = "Epsilon zeta eta theta.";  // 23 bytes
  EXPECT_EQ(segment_into_atomic_facts(a + " " + b, 280, 40), Facts{a + " " + b});
  // One byte short of the packed length keeps them apart; each alone is
  // below the 24-character minimum and is dropped.
  EXPECT_EQ(segment_into_atomic_facts(a + " " + b, a.size() + b.size(), 40), Facts{});
}

TEST(FactSplitTest, SentenceEndsNeedWhiteSpaceOrALineFeed) {
  // "3.14" and "e.g.x" stay inside their sentence; "!\n" and "?! " end one.
  const Facts facts = segment_into_atomic_facts(
      "Pi is roughly 3.14 in most uses!\nSee e.g.x for the long derivation?! Done deal here "
      "for good.",
      10, 40);
  EXPECT_EQ(facts, (Facts{"Pi is roughly 3.14 in most uses!", "See e.g.x for the long derivation?!",
                          "Done deal here for good."}));
}

TEST(FactSplitTest, ALongSentenceIsNeverCut) {
  const std::string paragraph(5000, 'w');
  EXPECT_EQ(segment_into_atomic_facts(paragraph, 280, 40), Facts{paragraph});
}

TEST(FactSplitTest, FactsBeyondTheCapJoinTheLastOne) {
  std::string text;
  Facts expected;
  for (int i = 0; i < 41; ++i) {
    std::string sentence = "Sentence number " + std::to_string(100 + i) + " is here.";
    text += sentence + "\n";
    expected.push_back(sentence);
  }
  Facts facts = segment_into_atomic_facts(text, 30, 40);
  ASSERT_EQ(facts.size(), 40u);
  EXPECT_EQ(facts[39], expected[39] + " " + expected[40]);
  EXPECT_EQ(segment_into_atomic_facts(text, 30, 0), Facts{});
}

TEST(FactSplitTest, MinimumLengthCountsCharactersNotBytes) {
  // 23 two-byte characters: 46 bytes but under the 24-character minimum.
  std::string short_text;
  for (int i = 0; i < 23; ++i) short_text += "\xC3\xA9";
  EXPECT_EQ(segment_into_atomic_facts(short_text, 280, 40), Facts{});
  EXPECT_EQ(segment_into_atomic_facts(short_text + "\xC3\xA9", 280, 40),
            Facts{short_text + "\xC3\xA9"});
  EXPECT_EQ(segment_into_atomic_facts("   \n  ", 280, 40), Facts{});
}

}  // namespace
}  // namespace korvane::split
