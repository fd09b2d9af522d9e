/*
 * Checks the conversions and defaults of the plain records: names to kinds and back, weights and
 * admissions to JSON and back, and the exact messages for refused input. Several tests go round: a
 * value is written, read again and compared with the defaulted `==`, which shows a lost field as
 * long as its value differs from the default. JSON and messages are also spelled out as literals,
 * so a change of key order or wording fails here even if the round trip still works. The tests
 * share no state and can run in any order.
 */
#include "base/types.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(LinkTypeTest, LenientParsingOfNamesPrefixesAndOtherText) {
  EXPECT_EQ(LinkType::from_str_lenient("supports"), LinkType::supports());
  EXPECT_EQ(LinkType::from_str_lenient("derived_from"), LinkType::derived_from());
  // A capitalised built-in name is not the built-in kind.
  EXPECT_EQ(LinkType::from_str_lenient("Supports"), LinkType::custom("Supports"));
  // Only the prefix is taken off, so this is a custom kind with an empty name, not one named
  // "custom:".
  EXPECT_EQ(LinkType::from_str_lenient("custom:"), LinkType::custom(""));
  EXPECT_EQ(LinkType::custom("").as_str(), "custom:");
  // The rest after the prefix is not looked up again.
  EXPECT_EQ(LinkType::from_str_lenient("custom:supports"), LinkType::custom("supports"));
  // Empty text gives the same value as "custom:" and is then written as "custom:", so reading and
  // writing again does not keep every input text.
  EXPECT_EQ(LinkType::from_str_lenient(""), LinkType::custom(""));
  EXPECT_EQ(LinkType::from_str_lenient("blocks"), LinkType::custom("blocks"));
}

TEST(LinkTypeTest, TextFormReadsBackToTheSameKind) {
  // The last two names are the delicate ones. "supports" is written as "custom:supports", which
  // keeps it apart from the built-in kind; "custom:y" becomes "custom:custom:y", from which
  // reading must remove one prefix and no more.
  for (const LinkType& t :
       {LinkType::advances(), LinkType::supersedes(), LinkType::contradicts(),
        LinkType::supports(), LinkType::questions(), LinkType::derived_from(),
        LinkType::custom("x"), LinkType::custom("supports"), LinkType::custom("custom:y")}) {
    EXPECT_EQ(LinkType::from_str_lenient(t.as_str()), t) << t.as_str();
  }
}

TEST(TriggerTypeTest, ExactNamesElseDecayReview) {
  EXPECT_EQ(trigger_type_from_str("pattern_discovered"), TriggerType::kPatternDiscovered);
  EXPECT_EQ(trigger_type_as_str(TriggerType::kEntityAnomaly), "entity_anomaly");
  // Only the first entry is a real name; the others arrive at the same kind through the fallback.
  for (auto s : {"decay_review", "", "DECAY_REVIEW", "Redundancy"}) {
    EXPECT_EQ(trigger_type_from_str(s), TriggerType::kDecayReview) << s;
  }
  // Counts through the enumerators by number, which needs them to run from 0 without gaps and
  // kPatternDiscovered to stay last. A kind added after it is not covered until this bound moves.
  for (int i = 0; i <= static_cast<int>(TriggerType::kPatternDiscovered); ++i) {
    auto t = static_cast<TriggerType>(i);
    EXPECT_EQ(trigger_type_from_str(trigger_type_as_str(t)), t);
  }
}

TEST(RecallQueryTest, NewRequestIsBareAndSettersChain) {
  RecallQuery q({1.0f, 2.0f}, 5);
  EXPECT_EQ(q.top_k, 5u);
  EXPECT_FALSE(q.time_window || q.memory_type_filter || q.namespace_filter || q.query_text);
  EXPECT_FALSE(q.include_consolidated || q.expand_entities_enabled || q.skip_reinforce);
  // Two calls of memory_type show that the later value wins. The empty text must still be stored
  // as a query text that is present.
  q.memory_type("episodic").memory_type("semantic").namespace_("ns").expand_entities("");
  EXPECT_EQ(q.memory_type_filter, "semantic");
  EXPECT_EQ(q.namespace_filter, "ns");
  EXPECT_TRUE(q.expand_entities_enabled);
  // An absent optional never equals a text, so this tells a stored empty text from none.
  EXPECT_EQ(q.query_text, "");
}

TEST(LearnedWeightsTest, CompactJsonInDeclaredOrder) {
  EXPECT_EQ(LearnedWeights{}.to_json(),
            "{\"w_sim\":0.5,\"w_decay\":0.2,\"w_recency\":0.3,\"gate_tau\":0.25,"
            "\"alpha_imp\":0.8,\"keyword_boost\":0.31,\"generation\":0}");
  // 0.1 + 0.2 is 0.30000000000000004, which a writer using fewer than 17 digits would round; the
  // exact comparison below would then fail.
  LearnedWeights w{0.1 + 0.2, 1e-7, 3.0, 0.25, 0.8, 0.31, -42};
  auto back = LearnedWeights::from_json(w.to_json());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, w);
}

TEST(LearnedWeightsTest, ReadingRefusesMissingDuplicateAndMistypedKeys) {
  // Six of the seven keys without braces, so each case adds its own ending and `generation` is the
  // one that can be missing.
  const std::string base =
      "\"w_sim\":0.5,\"w_decay\":0.2,\"w_recency\":0.3,\"gate_tau\":0.25,"
      "\"alpha_imp\":0.8,\"keyword_boost\":0.31";
  // Messages are compared whole, prefix included. The duplicate case has all seven keys, so no
  // missing field can be reported instead, and a generation of 1.5 must be refused, not cut to 1.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"{" + base + "}", "serialization error: missing field `generation`"},
      {"{" + base + ",\"generation\":1,\"w_sim\":0.4}",
       "serialization error: duplicate field `w_sim`"},
      {"{" + base + ",\"generation\":1.5}",
       "serialization error: invalid type: floating point `1.5`, expected i64"},
      {"{" + base + ",\"generation\":\"1\"}",
       "serialization error: invalid type: string \"1\", expected i64"},
      {"[1,2]", "serialization error: invalid type: sequence, expected struct LearnedWeights"},
  };
  for (const auto& c : cases) {
    auto r = LearnedWeights::from_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::kSerialization);
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto bad = LearnedWeights::from_json("{\"w_sim\":");
  ASSERT_FALSE(bad.ok());
  // Only the position is looked for, because the rest of the wording belongs to the JSON parser.
  EXPECT_NE(bad.error().message().find("line 1"), std::string::npos) << bad.error().message();
}

TEST(LearnedWeightsTest, ExtraKeysAndIntegerWeightsAreRead) {
  // An integer is accepted for a floating-point weight, though a fraction is refused for the
  // integer generation. The unknown key holds a nested value to show that it is skipped whole.
  auto r = LearnedWeights::from_json(
      "{\"w_sim\":1,\"w_decay\":0.2,\"w_recency\":0.3,\"gate_tau\":0.25,\"alpha_imp\":0.8,"
      "\"keyword_boost\":0.31,\"generation\":7,\"note\":{\"a\":[1,2]}}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->w_sim, 1.0);
  EXPECT_EQ(r->generation, 7);
}

TEST(SynthesisAdmissionTest, JsonRoundTripKeepsKeyOrder) {
  // "r2" stands before "r1" so that a writer sorting the dependencies would fail the literal
  // below.
  SynthesisAdmission a{"topic", "atomic", "key-1", std::string(64, 'a'),
                       {{"r2", 3, true}, {"r1", 0, false}}};
  auto j = a.to_json();
  EXPECT_EQ(j.dump(),
            "{\"axis\":\"topic\",\"granularity\":\"atomic\",\"logical_key\":\"key-1\","
            "\"evidence_version\":\"" +
                std::string(64, 'a') +
                "\",\"dependencies\":[{\"source_rid\":\"r2\",\"source_revision_num\":3,"
                "\"is_direct\":true},{\"source_rid\":\"r1\",\"source_revision_num\":0,"
                "\"is_direct\":false}]}");
  auto back = SynthesisAdmission::from_json(j);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, a);
  // Plain nlohmann::json sorts object keys by name, so this feeds the other overload the same data
  // in another key order: fields are found by key, not by position.
  auto from_sorted = SynthesisAdmission::from_json(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(from_sorted.ok());
  EXPECT_EQ(*from_sorted, a);
}

TEST(SynthesisAdmissionTest, EmptyDependenciesAndReadErrors) {
  SynthesisAdmission a{"a", "rollup", "k", "v", {}};
  // If the key had been left out, `[]` would insert a null here and the dump would be "null".
  EXPECT_EQ(a.to_json()["dependencies"].dump(), "[]");
  auto back = SynthesisAdmission::from_json_text(a.to_json().dump());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, a);

  // The gap is inside a list element; the message names the inner field without saying which
  // element it was.
  auto missing = SynthesisAdmission::from_json(
      nlohmann::json::parse(R"({"axis":"a","granularity":"g","logical_key":"k",
        "evidence_version":"v","dependencies":[{"source_rid":"r","is_direct":true}]})"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "serialization error: missing field `source_revision_num`");

  // This has to start from text: a parsed object holds one value per key, so the repeat would no
  // longer be visible.
  auto dup = SynthesisAdmission::from_json_text(
      R"({"axis":"a","axis":"b","granularity":"g","logical_key":"k","evidence_version":"v",
         "dependencies":[]})");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "serialization error: duplicate field `axis`");

  auto not_object = SynthesisAdmission::from_json(nlohmann::json(5));
  ASSERT_FALSE(not_object.ok());
  EXPECT_EQ(not_object.error().message(),
            "serialization error: invalid type: integer `5`, expected struct SynthesisAdmission");
}

TEST(ParseJsonStrictTest, DuplicatesInNestedObjectsAreRefusedButSameKeysInSiblingsAreNot) {
  EXPECT_TRUE(parse_json_strict(R"([{"a":1},{"a":2}])").ok());
  EXPECT_TRUE(parse_json_strict(R"({"a":{"a":1}})").ok());
  // The repeat is one level down with another key in between, so comparing neighbours or checking
  // just the outer object would miss it.
  auto r = parse_json_strict(R"({"x":{"a":1,"b":2,"a":3}})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "serialization error: duplicate field `a`");
}

TEST(RecallResultTest, CopyIsEqualAndIndependent) {
  RecallResult r;
  r.rid = "x";
  r.pack = PackProvenance{"o@1", "n", "1", "signed", std::nullopt};
  r.best_span = std::make_pair(std::size_t{2}, std::size_t{5});
  r.disputed_with = {"a", "b"};
  r.metadata = nlohmann::json{{"k", 1}};
  RecallResult c = r;
  EXPECT_EQ(c, r);
  // Changes a nested optional record and a list in the copy, the places where shared storage would
  // show in the original.
  c.pack->trust = "unsigned";
  c.disputed_with.push_back("c");
  EXPECT_EQ(r.pack->trust, "signed");
  EXPECT_EQ(r.disputed_with.size(), 2u);
  EXPECT_TRUE(RecallResult{}.metadata.is_null());
}

}  // namespace
}  // namespace korvane
