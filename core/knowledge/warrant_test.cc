// The warrant arithmetic checked against values worked out by hand: the
// dependence discount, masses, lineage normalisation, the contest
// diagnostics and the digests that let an unchanged claim set skip a write.
#include "knowledge/warrant.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::graph {
namespace {

// Builds one claim for the tests below, with the regime-independent defaults they rely on: not
// self-generated, no source memory id, and no validity bounds, which makes the claim open-ended in
// time. The lineage is stored exactly as passed and does not go through normalize_lineage, so
// callers must give it distinct and sorted, as ClaimRow requires.
ClaimRow claim(std::string id, int polarity, double weight, std::string extractor,
               std::vector<std::string> lineage = {}) {
  ClaimRow c;
  c.claim_id = std::move(id);
  c.polarity = polarity;
  c.weight = weight;
  c.extractor = std::move(extractor);
  c.source_lineage = std::move(lineage);
  c.ns = "default";
  return c;
}

// The result borrows from the argument: its pointers stay valid only while that vector is alive
// and is not resized, so it must be built from a named vector that outlives the use.
std::vector<const ClaimRow*> ptrs(const std::vector<ClaimRow>& v) {
  std::vector<const ClaimRow*> out;
  for (const ClaimRow& c : v) out.push_back(&c);
  return out;
}

TEST(WarrantLineage, NormalisedToDistinctSortedStringsAndAnythingElseIsEmpty) {
  EXPECT_EQ(normalize_lineage(R"(["b", "a", "b"])"), (std::vector<std::string>{"a", "b"}));
  // The last case is a well-formed array, but its elements are not strings, so it too yields an
  // empty lineage rather than a partial one or an error.
  for (const char* bad : {"", "not json", "{}", "\"a\"", "[1, 2]"}) {
    EXPECT_TRUE(normalize_lineage(bad).empty()) << bad;
  }
}

TEST(WarrantOmegas, IndependentClaimsKeepTheirFullWeight) {
  const std::vector<ClaimRow> claims = {claim("c1", 1, 1.0, "x", {"s1"}),
                                        claim("c2", 1, 1.0, "y", {"s2"})};
  const std::vector<double> omegas = compute_omegas(ptrs(claims));
  ASSERT_EQ(omegas.size(), 2u);
  EXPECT_DOUBLE_EQ(omegas[0], 1.0);
  EXPECT_DOUBLE_EQ(omegas[1], 1.0);
  EXPECT_DOUBLE_EQ(accumulate_mass(ptrs(claims)), 2.0);
  EXPECT_EQ(distinct_source_count(ptrs(claims)), 2);
  // An empty set has no claims to discount, so the result has no entries instead of a placeholder
  // value.
  EXPECT_TRUE(compute_omegas({}).empty());
}

TEST(WarrantOmegas, SharedLineageAndExtractorDiscountEachCopy) {
  // One source, one extractor, two copies: lineage 1 + 1/1 * 0.5, extractor
  // 1/1 * 0.3, so each copy counts 1 / 1.8.
  const std::vector<ClaimRow> copies = {claim("c1", 1, 1.0, "x", {"s"}),
                                        claim("c2", 1, 1.0, "x", {"s"})};
  for (double omega : compute_omegas(ptrs(copies))) EXPECT_DOUBLE_EQ(omega, 1.0 / 1.8);
  EXPECT_DOUBLE_EQ(accumulate_mass(ptrs(copies)), 2.0 / 1.8);
  EXPECT_EQ(distinct_source_count(ptrs(copies)), 1);

  // Self-generated evidence is penalised only when there are two of it.
  std::vector<ClaimRow> selfish = copies;
  for (ClaimRow& c : selfish) c.self_generated = true;
  // Each copy's divisor grows by 0.7 because its one peer is also self-generated: 1 + 0.5 + 0.3 +
  // 0.7 = 2.5. That gives 0.4, the lowest discount the header allows.
  for (double omega : compute_omegas(ptrs(selfish))) EXPECT_DOUBLE_EQ(omega, 1.0 / 2.5);
  selfish[1].self_generated = false;
  for (double omega : compute_omegas(ptrs(selfish))) EXPECT_DOUBLE_EQ(omega, 1.0 / 1.8);
}

TEST(WarrantContest, SameSourceOnBothSidesRaisesItsFlag) {
  const std::vector<ClaimRow> claims = {claim("c1", 1, 1.0, "x", {"s"}),
                                        claim("c2", -1, 1.0, "y", {"s"}),
                                        claim("c3", -1, 1.0, "y", {"t"})};
  const ContestState st = derive_contest_state(claims);
  EXPECT_DOUBLE_EQ(st.support_mass, 1.0);
  // Only "s" appears on both sides; "t" backs attack claims alone and adds nothing here.
  EXPECT_EQ(st.same_source_opposite_polarity_count, 1);
  EXPECT_EQ(st.support_distinct_source_count, 1);
  EXPECT_EQ(st.attack_distinct_source_count, 2);
  // Open-ended validity on both sides overlaps: a present-tense conflict.
  EXPECT_EQ(st.temporal_overlap_conflict_count, 2);
  EXPECT_EQ(st.temporal_separable_opposition_count, 0);
  EXPECT_EQ(st.heuristic_flags, kFlagSameSourceConflict | kFlagPresentTenseConflict);
}

TEST(WarrantContest, DisjointValidityAndOtherNamespacesAreToldApart) {
  std::vector<ClaimRow> claims = {claim("c1", 1, 1.0, "x"), claim("c2", -1, 1.0, "x")};
  // Support ends at 100 and attack starts at 200, so the two never hold at once and the opposition
  // can be explained by time. The open outer ends do not matter.
  claims[0].valid_to = 100.0;
  claims[1].valid_from = 200.0;
  claims[1].ns = "other";
  const ContestState st = derive_contest_state(claims);
  EXPECT_EQ(st.temporal_separable_opposition_count, 1);
  EXPECT_EQ(st.temporal_overlap_conflict_count, 0);
  EXPECT_EQ(st.referent_schema_heterogeneity_count, 2);
  // Both claims use extractor "x", yet the same-artifact flag stays clear: a shared extractor
  // without a shared artifact is not enough.
  EXPECT_EQ(st.heuristic_flags, kFlagReferentHeterogeneity);
}

TEST(WarrantContest, ManyCopiesOfOneSourceLookLikeDuplication) {
  // Three heavy copies: each counts 1 / 1.8, so the mass (3.33) is high
  // while the evidence is worth fewer than two independent claims (1.67).
  std::vector<ClaimRow> claims;
  for (int i = 0; i < 3; ++i) claims.push_back(claim("c" + std::to_string(i), 1, 2.0, "x", {"s"}));
  const ContestState st = derive_contest_state(claims);
  EXPECT_DOUBLE_EQ(st.support_mass, 6.0 / 1.8);
  EXPECT_DOUBLE_EQ(st.support_effective_independence, 3.0 / 1.8);
  // The mask checks this bit alone, leaving the test indifferent to other flags.
  EXPECT_EQ(st.heuristic_flags & kFlagDuplicationRisk, kFlagDuplicationRisk);
}

TEST(WarrantDigest, IgnoresOrderAndFollowsEveryCountedField) {
  const std::vector<ClaimRow> a = {claim("c1", 1, 1.0, "x", {"s"}), claim("c2", -1, 0.5, "y")};
  const std::vector<ClaimRow> reversed = {a[1], a[0]};
  EXPECT_EQ(content_hash(a), content_hash(reversed));
  EXPECT_EQ(contest_content_hash(a), contest_content_hash(reversed));
  EXPECT_NE(content_hash(a), contest_content_hash(a));  // tagged apart

  std::vector<ClaimRow> reweighted = a;
  reweighted[1].weight = 0.6;
  // A digest that missed the change from 0.5 to 0.6 would make the recompute reuse the stored row
  // and keep an outdated mass.
  EXPECT_NE(content_hash(a), content_hash(reweighted));
  EXPECT_NE(contest_content_hash(a), contest_content_hash(reweighted));

  // The namespace matters to the contest only.
  std::vector<ClaimRow> moved = a;
  moved[0].ns = "other";
  // A claim changing namespace can therefore reuse its mobility row, while the contest row, which
  // counts namespace differences, has to be derived again.
  EXPECT_EQ(content_hash(a), content_hash(moved));
  EXPECT_NE(contest_content_hash(a), contest_content_hash(moved));
}

}  // namespace
}  // namespace korvane::graph
