/*
 * Pins how provenance words are parsed and how the gate judges a write, down to the exact error
 * text. The parsers are first tried alone on blanks, letter case and length bounds. A table then
 * passes raw source strings and JSON metadata to `provenance_violation`, whose answer depends on
 * both the parsing and the consistency rules. The tests share no state, but rewording an error
 * message means changing the strings expected here.
 */
#include "base/provenance.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using json = nlohmann::json;

// Expected for kind=fact only; the kind=observation row spells out its own text. The message names
// the parsed kind, so `FACT` in the metadata also gives `kind=fact`.
constexpr std::string_view kKindRule =
    "provenance rejected at source/kind: source=inference cannot claim kind=fact without "
    "confidence_basis in {confirmation, verification} or an explicit override_kind";

TEST(ProvenanceTest, SourceParsing) {
  EXPECT_EQ(*parse_source("  Inference\t"), Source::kInference);
  EXPECT_EQ(*parse_source("SYSTEM"), Source::kSystem);
  // The error quotes the word as it was compared, trimmed and lower-cased: ` Rumour ` comes back
  // as 'rumour'.
  auto bad = parse_source(" Rumour ");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "provenance rejected at source: unknown source 'rumour' (expected "
            "user|inference|document|system)");
  // An empty source is an error, whereas a blank kind is merely unspecified.
  EXPECT_FALSE(parse_source("").ok());
}

TEST(ProvenanceTest, ClaimKindParsing) {
  EXPECT_EQ(parse_claim_kind(std::nullopt).value, ClaimKind::Value::kUnspecified);
  EXPECT_EQ(parse_claim_kind("   ").value, ClaimKind::Value::kUnspecified);
  EXPECT_EQ(parse_claim_kind("FACT").value, ClaimKind::Value::kFact);
  ClaimKind other = parse_claim_kind("  Hunch ");
  EXPECT_EQ(other.value, ClaimKind::Value::kOther);
  EXPECT_EQ(other.other, "Hunch");
}

TEST(ProvenanceTest, LearnedBasisBounds) {
  // The longest model name allowed: these 64 characters pass, and one more `m`, 65 in all, fails.
  const std::string name64(64, 'm');
  auto ok = parse_confidence_basis("LEARNED(Model-v1.2_X)");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->value, ConfidenceBasis::Value::kLearned);
  EXPECT_EQ(ok->model, "Model-v1.2_X");
  EXPECT_TRUE(parse_confidence_basis("learned(" + name64 + ")").ok());
  EXPECT_FALSE(parse_confidence_basis("learned(" + name64 + "m)").ok());
  EXPECT_FALSE(parse_confidence_basis("learned()").ok());
  EXPECT_FALSE(parse_confidence_basis("learned(a b)").ok());
  auto bad = parse_confidence_basis("  gut feeling ");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "provenance rejected at confidence_basis: unknown confidence_basis 'gut feeling' "
            "(expected observation|asserted|confirmation|verification|inference|assumption|"
            "learned(<model>))");
}

TEST(ProvenanceTest, GateRules) {
  struct Case {
    std::string source;
    json meta;
    std::string want;  // empty: consistent
  };
  const std::string obs_rule =
      "provenance rejected at source/confidence_basis: source=inference cannot have "
      "confidence_basis=observation (you did not observe an inference)";
  // The string "true" does not waive the kind rule, and a real override does not lift the ban on
  // an observation basis. The array kind and the basis 3 are not strings, so neither counts. The
  // `gossip` row passes despite its nonsense basis because an unknown source is not judged.
  const Case cases[] = {
      {" Inference ", {{"kind", "FACT"}}, std::string(kKindRule)},
      {"inference", {{"kind", "fact"}, {"confidence_basis", "Verification"}}, ""},
      {"inference", {{"kind", "fact"}, {"override_kind", true}}, ""},
      {"inference", {{"kind", "fact"}, {"override_kind", "true"}}, std::string(kKindRule)},
      {"inference", {{"confidence_basis", "observation"}, {"override_kind", true}}, obs_rule},
      {"inference", {{"kind", "fact"}, {"confidence_basis", "learned(a-1.b_c)"}},
       std::string(kKindRule)},
      {"inference", {{"kind", "observation"}},
       "provenance rejected at source/kind: source=inference cannot claim kind=observation "
       "without confidence_basis in {confirmation, verification} or an explicit override_kind"},
      {"inference", {{"kind", "hunch"}}, ""},
      {"inference", {{"kind", "  "}}, ""},
      {"inference", {{"kind", json::array({"fact"})}, {"confidence_basis", 3}}, ""},
      {"user", {{"kind", "fact"}, {"confidence_basis", "observation"}}, ""},
      {"gossip", {{"confidence_basis", "nonsense"}, {"kind", "fact"}}, ""},
      {"inference", json("not an object"), ""},
  };
  for (const Case& c : cases) {
    Status st = provenance_violation(c.source, c.meta);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.meta.dump();
    } else {
      // A failure here leaves the whole test, so later rows go unchecked; the dumped metadata
      // tells which row it was.
      ASSERT_FALSE(st.ok()) << c.meta.dump();
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  // An unknown basis is a violation for every known source.
  Status user = provenance_violation("user", {{"confidence_basis", " Gut "}});
  ASSERT_FALSE(user.ok());
  // The quoted basis is trimmed but keeps its capital, unlike a rejected source.
  EXPECT_NE(user.error().message().find("unknown confidence_basis 'Gut'"), std::string::npos);
}

}  // namespace
}  // namespace korvane
