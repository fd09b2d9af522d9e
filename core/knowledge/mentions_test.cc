#include "knowledge/mentions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/text_case.h"

namespace korvane::graph {
namespace {

using Names = std::vector<std::string>;

// The reference: one search of the text per name, then a stable sort.
std::vector<Mention> mentions_by_search(const std::string& lower_text, const Names& names) {
  std::vector<Mention> mentions;
  for (const std::string& name : names) {
    std::string lower = lowercase_per_char(name);
    if (lower.empty()) continue;
    const std::size_t pos = lower_text.find(lower);
    if (pos == std::string::npos) continue;
    mentions.push_back(Mention{pos, lower.size(), &name, std::move(lower)});
  }
  std::stable_sort(mentions.begin(), mentions.end(),
                   [](const Mention& a, const Mention& b) { return a.pos < b.pos; });
  return mentions;
}

// (position, index of the name) of each mention, the whole observable order.
std::vector<std::pair<std::size_t, std::size_t>> shape(const std::vector<Mention>& ms,
                                                       const Names& names) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const Mention& m : ms) out.emplace_back(m.pos, m.name - names.data());
  return out;
}

void expect_same(const std::vector<Mention>& got, const std::vector<Mention>& want,
                 const Names& names, const std::string& text) {
  ASSERT_EQ(shape(got, names), shape(want, names)) << "text: " << ::testing::PrintToString(text);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].len, want[i].len);
    EXPECT_EQ(got[i].lower, want[i].lower);
  }
}

// Compares the one pass, and find_mentions whichever way it goes, with the
// reference on the text as relation extraction passes it.
void expect_same_as_search(const std::string& text, const Names& names) {
  const std::string lower = lowercase_per_char(text);
  const std::vector<Mention> want = mentions_by_search(lower, names);
  expect_same(find_mentions_in_one_pass(lower, names), want, names, text);
  expect_same(find_mentions(lower, names), want, names, text);
}

TEST(FindMentions, FirstOccurrenceInsideWordsTiesInNameOrder) {
  // "he" and "she" end at the same byte, "hers" starts inside "she", "h"
  // is first met before any of them; the duplicate "HE" ties with "he".
  const Names names = {"hers", "she", "HE", "he", "zzz", "", "h", "his"};
  const std::vector<Mention> got = find_mentions_in_one_pass("ah, ushers", names);
  const std::vector<std::pair<std::size_t, std::size_t>> want = {
      {1, 6}, {5, 1}, {6, 0}, {6, 2}, {6, 3}};
  EXPECT_EQ(shape(got, names), want);
  EXPECT_EQ(got[3].lower, "he");
  EXPECT_EQ(got[3].len, 2u);
}

struct Case {
  const char* what;
  std::string text;
  Names names;
};

class SameAsSearch : public ::testing::TestWithParam<Case> {};

TEST_P(SameAsSearch, Table) { expect_same_as_search(GetParam().text, GetParam().names); }

INSTANTIATE_TEST_SUITE_P(
    Cases, SameAsSearch,
    ::testing::Values(
        Case{"nothing", "", {"a", ""}},
        Case{"no names", "alice", {}},
        Case{"longer than the text", "ali", {"alice", "ali"}},
        Case{"at the very end", "xx alice", {"alice", "e"}},
        Case{"suffix chain", "aaaa", {"aaa", "a", "aa", "aaaa", "aaaaa"}},
        Case{"prefix chain", "abcabcd", {"abcd", "abc", "ab", "bca", "cd"}},
        Case{"fail link past a dead end", "xabxabcy", {"abc", "ab", "b", "bc", "xabc"}},
        Case{"repeated and case variants", "Alice met ALICE", {"Alice", "alice", "ALICE", "Alice"}},
        Case{"capital I with dot lowercases to two characters", "İstanbul", {"i\xCC\x87stanbul", "stan", "i"}},
        Case{"sigma lowercases per character", "ΟΔΟΣ οδος", {"οδοσ", "οδος", "ΟΔΟΣ", "σ"}},
        Case{"sharp s is not folded", "STRASSE straße", {"strasse", "straße", "STRASSE"}},
        Case{"a name inside a multi-byte character", "é", {"\xC3", "\xA9", "é"}},
        Case{"invalid bytes pass through", "a\x80\xFF" "b", {"\x80", "\xFF" "b", "a\x80"}},
        Case{"zero bytes", std::string("a\0b\0", 4), {std::string("\0b", 2), std::string(1, '\0')}},
        Case{"the workload: numbers that are parts of numbers", "0 1 2 10 11 12 101 1011",
             {"0", "1", "2", "10", "11", "12", "101", "1011", "110", "01"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return "Case" + std::to_string(info.index); });

// Random texts over a small alphabet (so names overlap, nest and repeat),
// with pieces that lowercase to more bytes, to other bytes, or not at all.
class RandomTexts {
 public:
  explicit RandomTexts(std::uint32_t seed) : rng_(seed) {}

  std::string text(std::size_t max_pieces) {
    std::string s;
    const std::size_t n = below(max_pieces + 1);
    for (std::size_t i = 0; i < n; ++i) s += kPieces[below(kPieces.size())];
    return s;
  }

  // Pieces of `text` (mostly mentioned), random strings (mostly not), exact
  // repeats and prefixes of names already chosen.
  Names names(const std::string& text) {
    Names out;
    const std::size_t n = below(12);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t kind = below(4);
      if (kind == 0 && !text.empty()) {
        const std::size_t at = below(text.size());
        out.push_back(text.substr(at, 1 + below(std::min<std::size_t>(8, text.size() - at))));
      } else if (kind == 1 && !out.empty()) {
        const std::string& other = out[below(out.size())];
        out.push_back(other.substr(0, below(other.size() + 1)));
      } else if (kind == 2 && !out.empty()) {
        out.push_back(out[below(out.size())]);
      } else {
        out.push_back(this->text(4));
      }
    }
    return out;
  }

 private:
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  inline static const std::vector<std::string> kPieces = {
      "a", "b", "A", "B", " ", "1", "é", "É", "Σ", "σ", "ς", "İ", "i", "ß", "\x80", "日"};
  std::mt19937 rng_;
};

TEST(FindMentions, SameAsSearchOnRandomTexts) {
  RandomTexts gen(20240611);
  for (int round = 0; round < 20000; ++round) {
    const std::string text = gen.text(round % 10 == 0 ? 200 : 24);
    const Names names = gen.names(text);
    expect_same_as_search(text, names);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(FindMentions, SameAsSearchOnManyNumbers) {
  // Every number is a name, and most are mentioned first inside another.
  std::string text;
  Names names;
  for (int i = 0; i < 3000; ++i) {
    text += std::to_string(i * 7 % 3001) + ' ';
    names.push_back(std::to_string(i));
  }
  names.push_back("3000 ");
  expect_same_as_search(text, names);
}

}  // namespace
}  // namespace korvane::graph
