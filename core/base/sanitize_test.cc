/*
 * Checks where leaked tool-call markup is cut from a text and what remains of it. Most cases ask
 * `artifact_cut_index` for a byte offset; some also run the sanitizer, which trims white space
 * before that offset. Both routes to a cut are covered, a text close followed by an opener and a
 * bare tag with a short tail, as well as the choice between them.
 */
#include "base/sanitize.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

TEST(SanitizeTest, TextWithoutMarkupIsReturnedUnchanged) {
  const std::string text = "  plain answer with <b>html</b> and trailing blanks  ";
  EXPECT_FALSE(artifact_cut_index(text).has_value());
  EXPECT_EQ(sanitize_tool_call_artifacts(text), text);
}

TEST(SanitizeTest, TextCloseFollowedByOpenerIsCutBeforeTheClose) {
  const std::string answer = "The answer is 42.";
  const std::string text =
      answer + "  \t</text>\n<invoke name=\"search\">\n<parameter name=\"q\">x</parameter>";
  // Two blanks and a tab stand between the answer and the close, so the cut is at 17 + 3 = 20; the
  // sanitizer then trims those three bytes.
  EXPECT_EQ(artifact_cut_index(text), answer.size() + 3);
  EXPECT_EQ(sanitize_tool_call_artifacts(text), answer);
}

TEST(SanitizeTest, TextCloseFollowedByProseIsKeptButALaterOneIsCut) {
  const std::string head = "a </text> b is prose";
  const std::string text = head + " </text>\n\n<parameter name=\"x\">y";
  // The close at offset 2 is passed over because prose follows it, and the search goes on to the
  // one at 21.
  EXPECT_EQ(artifact_cut_index(text), head.size() + 1);
  EXPECT_EQ(sanitize_tool_call_artifacts(text), head);
  EXPECT_FALSE(artifact_cut_index("only </text> then prose").has_value());
}

TEST(SanitizeTest, CloseOpenersCutWhateverTheLengthThatFollows) {
  // Longer than the 256-byte tail limit and set after a blank line, which would both rule out a
  // bare tag but do not matter after a text close.
  const std::string long_tail(1000, 'x');
  for (std::string_view opener : {"</function_calls>", "</invoke>", "<function_calls>"}) {
    const std::string text = "keep</text>" + std::string(opener) + "\n\n" + long_tail;
    EXPECT_EQ(artifact_cut_index(text), 4u) << opener;
  }
}

TEST(SanitizeTest, BareBlockObeysTheTailRule) {
  const std::string head = "reply ";
  const std::string block = "<function_calls>";
  // Exactly the limit from the tag onward is cut; one byte more is kept whole.
  std::string at_limit = head + block + std::string(kArtifactTailLimit - block.size(), 'z');
  // The tag's 16 bytes count towards the limit, so 240 filler bytes make exactly 256.
  EXPECT_EQ(artifact_cut_index(at_limit), head.size());
  std::string over = at_limit + "z";
  EXPECT_FALSE(artifact_cut_index(over).has_value());
  // A blank line inside the tail keeps it too.
  EXPECT_FALSE(artifact_cut_index("x <parameter name=\"a\">\n\nb").has_value());
}

TEST(SanitizeTest, OnlyTheFirstOccurrenceOfABareStartIsExamined) {
  const std::string first = "<invoke name=\"a\">" + std::string(300, 'q');
  // The second invoke would qualify by its own short tail, but the first, with over 300 bytes
  // after it, hides it.
  const std::string text = "x " + first + " <invoke name=\"b\">short";
  EXPECT_FALSE(artifact_cut_index(text).has_value());
}

TEST(SanitizeTest, EarliestAcceptedCandidateWins) {
  const std::string text = "a</text> <parameter name=\"p\">1 <invoke name=\"x\">";
  // The close at 1 beats the parameter tag at 9, which would also qualify.
  EXPECT_EQ(artifact_cut_index(text), 1u);
}

TEST(SanitizeTest, MarkupOnlyBecomesEmptyAndMultibyteHeadSurvives) {
  EXPECT_EQ(sanitize_tool_call_artifacts("<invoke name=\"x\"></invoke>"), "");
  // U+3000 (ideographic space) before the cut is trailing white space too.
  const std::string head = "caf\xC3\xA9 \xE2\x82\xAC";
  EXPECT_EQ(sanitize_tool_call_artifacts(head + "\xE3\x80\x80<parameter name=\"a\">b"), head);
}

TEST(SanitizeTest, OtherLetterCaseIsNotMarkup) {
  EXPECT_FALSE(artifact_cut_index("x <Invoke name=\"a\">").has_value());
  EXPECT_FALSE(artifact_cut_index("x </TEXT><invoke").has_value());
}

}  // namespace
}  // namespace korvane
