/*
 * Checks the tokenizer from outside, by loading a description with from_json and comparing what
 * encode returns. The fixture, cap and invalid-byte tests share one tokenizer built from the model
 * file in the source tree, so they need that tree at run time. The refusal and greedy-match tests
 * build small descriptions in memory instead, so their results can be worked out by hand.
 */
#include "embedder/tokenizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace korvane {
namespace {

const std::filesystem::path kRepo =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();

// A file that cannot be opened gives an empty string, not an error, so it shows up later as a
// parse failure in the caller.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const WordPieceTokenizer& builtin_tokenizer() {
  static const WordPieceTokenizer tok = [] {
    auto t = WordPieceTokenizer::from_json(read_file(kRepo / "models" / "tokenizer.json"));
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a lambda
    // that returns one.
    EXPECT_TRUE(t.ok()) << t.error().message();
    return std::move(t).value();
  }();
  return tok;
}

// The fixture holds the ids the reference tokenizer library gives each text
// with the same tokenizer.json (tools/make_tokenizer_fixture.py).
TEST(WordPieceTokenizerTest, MatchesReferenceTokenizer) {
  auto cases = nlohmann::json::parse(
      read_file(kRepo / "core" / "embedder" / "testdata" / "tokenizer_cases.json"));
  // Without a minimum size an empty fixture would pass, as the loop would compare nothing.
  ASSERT_GT(cases.size(), 20u);
  bool saw_long = false;
  for (const auto& c : cases) {
    const std::string text = c["text"].get<std::string>();
    const auto expected = c["ids"].get<std::vector<std::uint32_t>>();
    EXPECT_EQ(builtin_tokenizer().encode(text), expected) << text;
    if (expected.size() > 512) {
      saw_long = true;
      const std::vector<std::uint32_t> head(expected.begin(), expected.begin() + 512);
      EXPECT_EQ(builtin_tokenizer().encode(text, 512), head);
    }
  }
  EXPECT_TRUE(saw_long);
}

TEST(WordPieceTokenizerTest, CapGivesExactPrefixOfFullEncoding) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "Zürich's café-bar #" + std::to_string(i) + " 東京 ";
  const auto full = builtin_tokenizer().encode(text);
  // The largest cap below is 4999, so this check also keeps begin() + cap inside the full result.
  ASSERT_GT(full.size(), 5000u);
  for (std::size_t cap : {0u, 1u, 7u, 512u, 4999u}) {
    const std::vector<std::uint32_t> head(full.begin(), full.begin() + cap);
    EXPECT_EQ(builtin_tokenizer().encode(text, cap), head) << cap;
  }
}

// The literal is split after \xFF because a hex escape takes in all hex digits that follow, and c
// and d are hex digits.
TEST(WordPieceTokenizerTest, InvalidUtf8ReadsAsReplacementAndIsDropped) {
  // U+FFFD is removed by the text cleaner, so a stray byte disappears.
  EXPECT_EQ(builtin_tokenizer().encode("ab\xFF" "cd"), builtin_tokenizer().encode("abcd"));
}

std::string description(const std::string& model, const std::string& normalizer = "null",
                        const std::string& pre = "null") {
  return R"({"added_tokens":[],"normalizer":)" + normalizer + R"(,"pre_tokenizer":)" + pre +
         R"(,"model":)" + model + "}";
}

TEST(WordPieceTokenizerTest, RefusesDescriptionsItCannotFollow) {
  const std::string wp = R"({"type":"WordPiece","unk_token":"[UNK]","vocab":{"[UNK]":0,"a":1}})";
  // The normalizer and pre_tokenizer cases reuse the complete model in wp, so that the stage named
  // in the message is the only part refused.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "malformed JSON"},
      {description(R"({"type":"BPE","vocab":{}})"), "unsupported model type \"BPE\""},
      {description(R"({"type":"WordPiece","unk_token":"[UNK]","vocab":{"a":1}})"),
       "unk_token is not in the vocab"},
      {description(R"({"type":"WordPiece","unk_token":"[UNK]","vocab":{"[UNK]":-1}})"),
       "is not an unsigned integer"},
      {description(wp, R"({"type":"Replace"})"), "unsupported normalizer Replace"},
      {description(wp, "null", R"({"type":"Metaspace"})"), "unsupported pre_tokenizer Metaspace"},
      {description(std::string(100000, '[') + std::string(100000, ']')),
       "description nested deeper than 64 levels"},
  };
  for (const auto& [json, fragment] : cases) {
    auto t = WordPieceTokenizer::from_json(json);
    ASSERT_FALSE(t.ok()) << json;
    EXPECT_EQ(t.error().kind(), ErrorKind::kModelLoading);
    EXPECT_NE(t.error().message().find(fragment), std::string::npos) << t.error().message();
  }
}

TEST(WordPieceTokenizerTest, WordPieceGreedyMatchAndUnknownWord) {
  // "unaff" can be spelled as one piece, 4, or as "un" and "##aff", 1 and 2, so the ids tell a
  // longest-first match from a shortest-first one.
  const std::string model =
      R"({"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##",)"
      R"("max_input_chars_per_word":6,"vocab":{"[UNK]":0,"un":1,"##aff":2,"##able":3,)"
      R"("unaff":4,"x":5}})";
  auto t = WordPieceTokenizer::from_json(
      description(model, R"({"type":"Lowercase"})", R"({"type":"WhitespaceSplit"})"));
  ASSERT_TRUE(t.ok()) << t.error().message();
  // Longest first piece wins ("unaff", not "un"); "unaffable" then fails on
  // the remainder, so the whole word is unknown; "UNAFF" is lower-cased;
  // "xxxxxxx" is longer than the 6-character word limit.
  EXPECT_EQ(t->encode("unaff UNAFF un"), (std::vector<std::uint32_t>{4, 4, 1}));
  // Six characters pass the length limit. "unaff" matches, but the rest would need "##x", which
  // the vocabulary lacks, so the word gives a single 0 and the 4 already matched is dropped.
  EXPECT_EQ(t->encode("unaffx"), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(t->encode("xxxxxxx x"), (std::vector<std::uint32_t>{0, 5}));
}

}  // namespace
}  // namespace korvane
