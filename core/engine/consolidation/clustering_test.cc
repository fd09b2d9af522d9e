/*
 * Checks the computations of consolidation on small hand-made inputs, without opening a store.
 * mem() builds the memories, and the clustering tests pass them to find_clusters, which answers
 * with positions in the input vector: the seed first, then members in the order they joined.
 * Expected lists such as {3, 0} therefore follow creation time, not input order. The remaining
 * tests cover the helpers around clustering: similarity, mean vector, summary text, paging, text
 * cutting and the evidence digest.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/consolidation/consolidate.h"
#include "vector/similarity.h"

namespace korvane::consolidate {
namespace {

MemoryWithEmbedding mem(std::string rid, double created_at, std::vector<float> v,
                        double importance = 0.5, std::string text = "") {
  MemoryWithEmbedding m;
  m.rid = std::move(rid);
  m.created_at = created_at;
  m.embedding = std::move(v);
  m.importance = importance;
  m.text = std::move(text);
  return m;
}

// Times are in seconds but the window argument is in days, so memories created at 0, 1 and 2 lie
// well inside a window of 7.
constexpr double kDay = 86400.0;

TEST(ClusteringTest, CosineSimilarityNormalisesByFullLengths) {
  // The dot product covers the shared two components and gives 1, while the lengths are 1 and
  // sqrt(26): the unmatched 5 still lowers the score.
  EXPECT_NEAR(cosine_similarity(std::vector<float>{1, 0}, std::vector<float>{1, 0, 5}),
              1.0 / std::sqrt(26.0), 1e-12);
  EXPECT_NEAR(cosine_similarity(std::vector<float>{1, 2}, std::vector<float>{2, 4}), 1.0, 1e-12);
  // Empty, zero and NaN vectors score exactly 0, so a threshold comparison never sees a NaN.
  EXPECT_EQ(cosine_similarity(std::vector<float>{}, std::vector<float>{1}), 0.0);
  EXPECT_EQ(cosine_similarity(std::vector<float>{0, 0}, std::vector<float>{1, 1}), 0.0);
  const float nan = std::nanf("");
  EXPECT_EQ(cosine_similarity(std::vector<float>{nan}, std::vector<float>{1}), 0.0);
}

TEST(ClusteringTest, MeanEmbeddingFollowsTheFirstMembersLength) {
  EXPECT_EQ(mean_embedding({mem("a", 0, {1, 2}), mem("b", 0, {3, 4})}), (std::vector<float>{2, 3}));
  // The divisor is the member count even where a member has no component: (1+3)/2 = 2, then 2/2 =
  // 1.
  EXPECT_EQ(mean_embedding({mem("a", 0, {1, 2}), mem("b", 0, {3})}), (std::vector<float>{2, 1}));
  EXPECT_EQ(mean_embedding({mem("a", 0, {1}), mem("b", 0, {3, 9})}), (std::vector<float>{2}));
  EXPECT_TRUE(mean_embedding({}).empty());
}

TEST(ClusteringTest, ExtractiveSummaryLeadsWithTheMostImportantTextAsStored) {
  const std::vector<MemoryWithEmbedding> cluster = {
      mem("A", 0, {}, 0.2, "a"), mem("B", 0, {}, 0.9, " b "), mem("C", 0, {}, 0.9, "c"),
      mem("D", 0, {}, 0.5, "b")};
  // B and C tie at 0.9 and keep input order. Only the lead keeps its spaces; D's "b" stays because
  // it is compared with the untrimmed " b ".
  EXPECT_EQ(extractive_summary(cluster), " b  | c | b | a");
  // The blank text trims to nothing and the second "x" equals the lead, so both are skipped.
  EXPECT_EQ(extractive_summary({mem("A", 0, {}, 0.1, "x"), mem("B", 0, {}, 0.1, "  "),
                                mem("C", 0, {}, 0.1, "x")}),
            "x");
  EXPECT_EQ(extractive_summary({}), "");
}

TEST(ClusteringTest, MembersJoinTheSeedOnly) {
  // b and c are each close to the seed a, but far from each other.
  std::vector<MemoryWithEmbedding> mems = {mem("a", 0, {1, 1}), mem("b", 1, {1, 0.2f}),
                                           mem("c", 2, {0.2f, 1})};
  // a scores about 0.83 with b and with c, above 0.8, while b and c score only about 0.38 with
  // each other.
  auto clusters = find_clusters(mems, nullptr, 2, 10, 0.8, 7);
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(clusters[0], (std::vector<std::size_t>{0, 1, 2}));
}

TEST(ClusteringTest, ADroppedClusterConsumesItsMembers) {
  // With min size 3: a takes b (c is outside a's window) and is dropped; b is
  // then unavailable to c, so nothing is kept although b and c are alike.
  std::vector<MemoryWithEmbedding> mems = {mem("a", 0, {1, 0}), mem("b", 6 * kDay, {1, 0}),
                                           mem("c", 10 * kDay, {1, 0})};
  EXPECT_TRUE(find_clusters(mems, nullptr, 3, 10, 0.5, 7).empty());
  // With min size 2 the pair a, b is kept; c is left alone and is too small.
  EXPECT_EQ(find_clusters(mems, nullptr, 2, 10, 0.5, 7).size(), 1u);
}

TEST(ClusteringTest, SeedsComeInTimeOrderAndSizesAreBounded) {
  std::vector<MemoryWithEmbedding> mems = {mem("late", 5, {1, 0}), mem("x", 1, {1, 0}),
                                           mem("y", 1, {1, 0}), mem("z", 3, {1, 0})};
  // The cap is tested only after a member has joined, so a seed always gets to take one when a
  // match exists.
  auto capped = find_clusters(mems, nullptr, 1, 0, 0.5, 7);
  // Equal times keep input order: x seeds first; a cap of 0 still allows two.
  ASSERT_EQ(capped.size(), 2u);
  EXPECT_EQ(capped[0], (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(capped[1], (std::vector<std::size_t>{3, 0}));
  // No cosine reaches 2.0, so each memory stays alone, and min size 1 keeps all four.
  auto singles = find_clusters(mems, nullptr, 1, 1, 2.0, 7);
  EXPECT_EQ(singles.size(), 4u);
  EXPECT_TRUE(find_clusters(mems, nullptr, 5, 10, 0.5, 7).empty());
}

TEST(ClusteringTest, DisjointEntitySetsNeverJoin) {
  std::vector<MemoryWithEmbedding> mems = {mem("a", 0, {1, 0}), mem("b", 1, {1, 0}),
                                           mem("c", 2, {1, 0}), mem("d", 3, {1, 0})};
  EntityMap map{{"a", {"alice"}}, {"b", {"bob"}}, {"c", {"alice", "carol"}}};
  auto clusters = find_clusters(mems, &map, 2, 10, 0.5, 7);
  // b is disjoint from a; c shares alice; d has no entities and passes.
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(clusters[0], (std::vector<std::size_t>{0, 2, 3}));
  // An empty map switches the entity test off, just as a null pointer does.
  EntityMap empty;
  EXPECT_EQ(find_clusters(mems, &empty, 2, 10, 0.5, 7)[0].size(), 4u);
}

TEST(ClusteringTest, ZeroThresholdAdmitsEmptyVectors) {
  std::vector<MemoryWithEmbedding> mems = {mem("a", 0, {}), mem("b", 1, {})};
  // Empty vectors score 0.0, which meets a threshold of 0.0 but not 0.6.
  EXPECT_EQ(find_clusters(mems, nullptr, 2, 10, 0.0, 7).size(), 1u);
  EXPECT_TRUE(find_clusters(mems, nullptr, 2, 10, 0.6, 7).empty());
}

TEST(ClusteringTest, PageSizesAndScanOffsets) {
  EXPECT_EQ(page_size_for_limit(1), 100u);
  EXPECT_EQ(page_size_for_limit(5), 100u);
  EXPECT_EQ(page_size_for_limit(25), 500u);
  EXPECT_EQ(page_size_for_limit(26), 500u);
  // The largest limit must still give the top page size, not wrap round to a small one.
  EXPECT_EQ(page_size_for_limit(UINT64_MAX), 500u);
  // Unreadable text gives offset 0. One past the 64-bit maximum counts as unreadable rather than
  // being clamped, and a leading space is not skipped.
  for (const char* bad : {"", "abc", "-5", "+", "18446744073709551616", " 4"}) {
    EXPECT_EQ(parse_scan_offset(bad), 0u) << bad;
  }
  EXPECT_EQ(parse_scan_offset("+40"), 40u);
  EXPECT_EQ(parse_scan_offset("18446744073709551615"), UINT64_MAX);
}

TEST(ClusteringTest, SummaryPreviewEndsOnACharacterBoundary) {
  // The two bytes of the character sit at 199 and 200. A cut at 200 would split it, so the prefix
  // steps back to 199.
  std::string text(199, 'a');
  text += "\xC3\xA9";  // é straddles byte 200
  text += std::string(99, 'b');
  EXPECT_EQ(utf8_prefix(text, 200), std::string(199, 'a'));
  EXPECT_EQ(utf8_prefix("short", 200), "short");
}

TEST(ClusteringTest, EvidenceVersionNamesTheRidRevisionPairs) {
  const std::string a = evidence_version({{"r1", 0, true}, {"r2", 0, true}});
  // A 32-byte digest in hex. The function hashes the pairs in the order given, so callers must
  // pass them sorted by rid.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a, evidence_version({{"r1", 0, false}, {"r2", 0, true}}));  // is_direct not hashed
  EXPECT_NE(a, evidence_version({{"r1", 1, true}, {"r2", 0, true}}));
  EXPECT_NE(a, evidence_version({{"r1", 0, true}}));
}

}  // namespace
}  // namespace korvane::consolidate
