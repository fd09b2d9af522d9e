/*
 * Pins the rules for supersedes links at two levels: the pure walk and successor choice run over
 * graphs held in memory, and the refold and forget steps run over a real in-memory SQLite table.
 * Small helpers carry the data: `over` turns a graph into the lookup the walk calls, `chain`
 * builds long graphs, and the fixture's `add` and `selection_of` write rows and read them back.
 * Table tests seed rows, call one step, then check both the returned fold and the stored
 * selection, because a fold names the candidates of one target only. The last tests cover pure
 * rules of link listing, linked recall, session topics and turn namespaces.
 */
#include "engine/sessions/links.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "engine/recall/linked_recall.h"
#include "engine/sessions/sessions.h"
#include "engine/sessions/turns.h"

namespace korvane {
namespace {

// A supersedes graph in memory: rid -> the rids it supersedes, in order.
using Graph = std::map<std::string, std::vector<std::string>>;

// The returned lookup holds `g` by reference, so the graph must outlive it. A rid without a key is
// a leaf and yields an empty list, not an error. `expansions`, when given, goes up once per
// lookup, which is how a test sees whether a record was expanded twice.
SupersededByFn over(const Graph& g, int* expansions = nullptr) {
  return [&g, expansions](const std::string& rid) -> Result<std::vector<std::string>> {
    if (expansions) ++*expansions;
    auto it = g.find(rid);
    return it == g.end() ? std::vector<std::string>{} : it->second;
  };
}

WalkOutcome walk(const Graph& g, const std::string& start, const std::string& goal) {
  auto r = walk_supersedes(start, goal, over(g));
  EXPECT_TRUE(r.ok());
  // The fallback equals a legitimate outcome, but a failed walk has already been recorded by the
  // check above, so the test cannot pass on it.
  return r.ok() ? *r : WalkOutcome::kNotReached;
}

TEST(SupersedesWalk, FindsGoalBelowStartOnly) {
  const Graph g{{"a", {"b"}}, {"b", {"c"}}};
  EXPECT_EQ(walk(g, "a", "c"), WalkOutcome::kReached);
  EXPECT_EQ(walk(g, "c", "a"), WalkOutcome::kNotReached);
  // The start is never compared with the goal.
  EXPECT_EQ(walk(g, "a", "a"), WalkOutcome::kNotReached);
}

TEST(SupersedesWalk, BranchesAndDiamondsAreWalkedOnce) {
  // Both x and y lead to z, so a walk that did not remember visited records would expand z and w
  // twice and count 7 instead of 5.
  const Graph g{{"t", {"x", "y"}}, {"x", {"z"}}, {"y", {"z"}}, {"z", {"w"}}};
  int expansions = 0;
  auto r = walk_supersedes("t", "nowhere", over(g, &expansions));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, WalkOutcome::kNotReached);
  EXPECT_EQ(expansions, 5);  // t, x, y, z, w
  EXPECT_EQ(walk(g, "t", "w"), WalkOutcome::kReached);
}

TEST(SupersedesWalk, ExistingCycleInTheDataTerminates) {
  const Graph g{{"a", {"b"}}, {"b", {"a"}}};
  EXPECT_EQ(walk(g, "a", "q"), WalkOutcome::kNotReached);
}

// r0 -> r1 -> ... -> r{n}: a chain that expands n + 1 records.
Graph chain(int n) {
  Graph g;
  // chain(2) gives r0 -> r1 and r1 -> r2. The last record has no key of its own, yet it is still
  // looked up, hence one more expansion than there are links.
  for (int i = 0; i < n; ++i) g["r" + std::to_string(i)] = {"r" + std::to_string(i + 1)};
  return g;
}

TEST(SupersedesWalk, LimitCountsVisitedRecords) {
  // 1001 records can be expanded; the walk gives up before the 1002nd. So
  // 1000 links below the start are walked, 1001 are too many.
  const int limit = static_cast<int>(kChainTraversalLimit);
  // chain(1000) holds r0 to r1000, and the empty lookup of r1000 ends the walk normally.
  // chain(1001) adds r1001, which is still waiting when 1001 records have been visited, so the
  // walk stops there.
  EXPECT_EQ(walk(chain(limit), "r0", "nowhere"), WalkOutcome::kNotReached);
  EXPECT_EQ(walk(chain(limit + 1), "r0", "nowhere"), WalkOutcome::kLimitExceeded);
  // A goal found while expanding the last allowed record still counts.
  EXPECT_EQ(walk(chain(limit + 1), "r0", "r" + std::to_string(limit + 1)), WalkOutcome::kReached);
}

TEST(SupersedesWalk, ErrorOfTheLookupEndsTheWalk) {
  auto r = walk_supersedes("a", "b", [](const std::string&) -> Result<std::vector<std::string>> {
    return Error::database("boom");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "database error: boom");
}

// choose_successor with walks over an in-memory graph.
SupersedesFold choose(const Graph& g, const std::string& target,
                      const std::vector<SupersedesCandidate>& cands, int* walks = nullptr) {
  auto r = choose_successor(target, cands, [&](std::string_view s, std::string_view goal) {
    if (walks) ++*walks;
    return walk_supersedes(s, goal, over(g));
  });
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : SupersedesFold{};
}

TEST(ChooseSuccessor, NewestCandidateThatClosesNoCycleWins) {
  // target T already (transitively) supersedes n1's source, so n1 would close
  // a cycle; n2 is the next newest and is safe; n3 is never walked.
  const Graph g{{"T", {"m"}}, {"m", {"S1"}}};
  const std::vector<SupersedesCandidate> cands{{"n1", "S1"}, {"n2", "S2"}, {"n3", "S3"}};
  int walks = 0;
  SupersedesFold f = choose(g, "T", cands, &walks);
  ASSERT_TRUE(f.selected.has_value());
  EXPECT_EQ(*f.selected, (SupersedesCandidate{"n2", "S2"}));
  // Rejected candidates keep their newest-first order: n1 because the walk T -> m -> S1 reached
  // its source, n3 merely because n2 had already been picked.
  EXPECT_EQ(f.rejected, (std::vector<SupersedesCandidate>{{"n1", "S1"}, {"n3", "S3"}}));
  EXPECT_EQ(walks, 2);
}

TEST(ChooseSuccessor, NoneSelectedWhenEveryCandidateClosesACycle) {
  const Graph g{{"T", {"S1", "S2"}}};
  SupersedesFold f = choose(g, "T", {{"n1", "S1"}, {"n2", "S2"}});
  EXPECT_FALSE(f.selected.has_value());
  EXPECT_EQ(f.rejected.size(), 2u);
  // A target without candidates is an ordinary case: the fold is empty and no error is raised.
  EXPECT_EQ(choose(g, "T", {}), SupersedesFold{});
}

TEST(ChooseSuccessor, LimitExceededKeepsTheCandidateRejected) {
  const int limit = static_cast<int>(kChainTraversalLimit);
  Graph g = chain(limit + 1);
  // Neither "far" nor "S2" is on the chain, so the rejections come from the limit alone and not
  // from a cycle that was found.
  SupersedesFold f = choose(g, "r0", {{"n1", "far"}, {"n2", "S2"}});
  // Both walks hit the limit: a bounded walk never proves a chain safe.
  EXPECT_FALSE(f.selected.has_value());
  EXPECT_EQ(f.rejected.size(), 2u);
}

// ------------------------------------------------ refold on a real table

class RefoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::Connection::open(":memory:");
    ASSERT_TRUE(c.ok());
    conn_ = std::move(c).value();
    // This is the only table created, so the steps tested here must manage with `record_links`
    // alone. The unique triple means that a test can hold one row per source, target and type.
    ASSERT_TRUE(conn_
                    .exec("CREATE TABLE record_links (link_id TEXT PRIMARY KEY, source_rid TEXT "
                          "NOT NULL, target_rid TEXT NOT NULL, link_type TEXT NOT NULL, status "
                          "TEXT NOT NULL DEFAULT 'active', selection_state TEXT NOT NULL DEFAULT "
                          "'selected', created_at REAL NOT NULL, hlc BLOB NOT NULL, origin_actor "
                          "TEXT NOT NULL, UNIQUE(source_rid, target_rid, link_type))")
                    .ok());
  }

  // `hlc_byte` fills a 16-byte stamp, so rows order by it.
  void add(const std::string& id, const std::string& src, const std::string& dst,
           const std::string& selection, int hlc_byte, const std::string& status = "active") {
    // The values are positional and must follow the column order of the table. Status is ?4 and
    // selection is ?5, the reverse of the order in which `add` takes them.
    auto st = conn_.prepare(
        "INSERT INTO record_links VALUES (?1, ?2, ?3, 'supersedes', ?4, ?5, 0, ?6, 'me')");
    ASSERT_TRUE(st.ok());
    // Equal bytes throughout make the blob comparison follow `hlc_byte`. It must stay within 0 to
    // 255, since the cast would wrap a larger number and change the order.
    std::vector<std::uint8_t> hlc(16, static_cast<std::uint8_t>(hlc_byte));
    ASSERT_TRUE(st->bind_text(1, id).ok());
    ASSERT_TRUE(st->bind_text(2, src).ok());
    ASSERT_TRUE(st->bind_text(3, dst).ok());
    ASSERT_TRUE(st->bind_text(4, status).ok());
    ASSERT_TRUE(st->bind_text(5, selection).ok());
    ASSERT_TRUE(st->bind_blob(6, hlc.data(), hlc.size()).ok());
    ASSERT_TRUE(st->run().ok());
  }

  // An unknown id fails the test at the row step. The checks are EXPECT because gtest's ASSERT
  // macros cannot be used in a function that returns a value.
  std::string selection_of(const std::string& id) {
    auto st = conn_.prepare("SELECT selection_state FROM record_links WHERE link_id = ?1");
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(st->bind_text(1, id).ok());
    EXPECT_TRUE(st->step_row().ok());
    return st->column_text(0);
  }

  db::Connection conn_;
};

TEST_F(RefoldTest, NewestByClockThenIdIsSelectedAndOthersRejected) {
  add("L1", "S1", "T", "selected", 1);
  add("L2", "S2", "T", "rejected_conflict", 3);
  add("L3", "S3", "T", "rejected_conflict", 3);  // same clock: larger id first
  add("L4", "S4", "T", "retracted", 9);          // withdrawn: never reconsidered
  add("L5", "S5", "T", "selected", 9, "broken_source_forgotten");
  // The order examined is L3, L2, L1: stamp 3 before stamp 1, and the larger id first within stamp
  // 3. L4 and L5 carry the highest stamp, so either would have come first had it counted as a
  // candidate. L1 starts selected and must be demoted.
  auto fold = refold_supersedes_target(conn_, "T");
  ASSERT_TRUE(fold.ok());
  ASSERT_TRUE(fold->selected.has_value());
  EXPECT_EQ(fold->selected->link_id, "L3");
  EXPECT_EQ(fold->rejected, (std::vector<SupersedesCandidate>{{"L2", "S2"}, {"L1", "S1"}}));
  EXPECT_EQ(selection_of("L3"), "selected");
  EXPECT_EQ(selection_of("L2"), "rejected_conflict");
  EXPECT_EQ(selection_of("L1"), "rejected_conflict");
  EXPECT_EQ(selection_of("L4"), "retracted");
  EXPECT_EQ(selection_of("L5"), "selected");  // broken rows keep their state
}

TEST_F(RefoldTest, CandidateOlderThanTheChainItWouldCloseIsSkipped) {
  // T supersedes M and M supersedes S1, both newer than S1 -> T, which would
  // close a cycle with them.
  add("LM", "T", "M", "selected", 5);
  add("LS", "M", "S1", "selected", 5);
  add("L1", "S1", "T", "rejected_conflict", 3);
  add("L2", "S2", "T", "rejected_conflict", 2);
  // LS and LM are taken first and both stay selected. For L1 the walk T -> M -> S1 reaches its
  // source, so it is rejected, and L2 is next. The fold lists L1 and L2 only, as LM and LS have
  // other targets.
  auto fold = refold_supersedes_target(conn_, "T");
  ASSERT_TRUE(fold.ok());
  ASSERT_TRUE(fold->selected.has_value());
  EXPECT_EQ(fold->selected->link_id, "L2");
  EXPECT_EQ(fold->rejected, (std::vector<SupersedesCandidate>{{"L1", "S1"}}));
  EXPECT_EQ(selection_of("LM"), "selected");
  EXPECT_EQ(selection_of("LS"), "selected");
  auto walk_result = supersedes_walk_reaches(conn_, "T", "S1");
  ASSERT_TRUE(walk_result.ok());
  EXPECT_EQ(*walk_result, WalkOutcome::kReached);
}

TEST_F(RefoldTest, OldestLinkOfACycleLosesWhateverWasSelectedBefore) {
  // T -> M (1), M -> S1 (2) and S1 -> T (5) make a cycle; a self-link never
  // counts. Every starting selection, as different arrival orders leave it,
  // refolds to the same outcome from any record of the group.
  for (int mask = 0; mask < 8; ++mask) {
    for (const std::string& from : {"T", "M", "S1"}) {
      SCOPED_TRACE("mask " + std::to_string(mask) + " from " + from);
      // The same link ids and triples are added again on each pass, which the primary key and the
      // unique constraint would refuse if the old rows remained.
      ASSERT_TRUE(conn_.exec("DELETE FROM record_links").ok());
      // Bit 0 stands for LM, bit 1 for LS and bit 2 for L1, so mask 5 starts with LM and L1
      // selected and LS rejected.
      auto state = [mask](int bit) {
        return (mask >> bit) & 1 ? "selected" : "rejected_conflict";
      };
      add("LM", "T", "M", state(0), 1);
      add("LS", "M", "S1", state(1), 2);
      add("L1", "S1", "T", state(2), 5);
      add("LT", "T", "T", "selected", 9);
      // L1 (5) is selected first, then LS (2), as S1 -> T does not yet lead to M. For LM (1) the
      // walk M -> S1 -> T reaches its source, so it loses. LT is the newest, yet it needs a rule
      // of its own: a walk never compares its start with the goal and would not notice a
      // self-link.
      ASSERT_TRUE(refold_supersedes_target(conn_, from).ok());
      EXPECT_EQ(selection_of("L1"), "selected");
      EXPECT_EQ(selection_of("LS"), "selected");
      EXPECT_EQ(selection_of("LM"), "rejected_conflict");
      EXPECT_EQ(selection_of("LT"), "rejected_conflict");
    }
  }
}

TEST_F(RefoldTest, RetractingALinkFreesTheCandidateItKeptOut) {
  // Y -> X lost to the newer X -> Y; once X -> Y is retracted, refolding Y
  // (its target) also selects Y -> X, a candidate of another record.
  add("XY", "X", "Y", "selected", 2);
  add("YX", "Y", "X", "rejected_conflict", 1);
  ASSERT_TRUE(conn_.exec("UPDATE record_links SET selection_state = 'retracted' "
                         "WHERE link_id = 'XY'").ok());
  auto fold = refold_supersedes_target(conn_, "Y");
  ASSERT_TRUE(fold.ok());
  // Y has no candidate left once XY is retracted, so its fold is empty. YX targets X, and its
  // change therefore shows only in the stored row.
  EXPECT_EQ(*fold, SupersedesFold{});
  EXPECT_EQ(selection_of("YX"), "selected");
}

TEST_F(RefoldTest, ForgettingASuccessorHandsItsTargetToTheNextCandidate) {
  add("L1", "S1", "T", "selected", 5);
  add("L2", "S2", "T", "rejected_conflict", 3);
  add("LU", "T", "U", "selected", 1);
  ASSERT_TRUE(break_links_of_forgotten(conn_, "S1").ok());
  EXPECT_EQ(selection_of("L2"), "selected");
  // L1 also targets T but was broken when S1 was forgotten. Only active links are marked, so it
  // keeps its first reason, while L2 breaks by its target and LU by its source.
  ASSERT_TRUE(break_links_of_forgotten(conn_, "T").ok());
  auto st = conn_.prepare("SELECT link_id, status FROM record_links ORDER BY link_id");
  ASSERT_TRUE(st.ok());
  std::vector<std::string> seen;
  while (true) {
    auto row = st->step();
    // Leaving the test on an error also keeps the loop from running on without ever seeing the end
    // of the rows.
    ASSERT_TRUE(row.ok());
    if (!*row) break;
    seen.push_back(st->column_text(0) + " " + st->column_text(1));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"L1 broken_source_forgotten",
                                            "L2 broken_target_forgotten",
                                            "LU broken_source_forgotten"}));
}

// ------------------------------------------------ small pure rules

TEST(LinkDirection, ParsesTheThreeWordsExactly) {
  EXPECT_EQ(parse_link_direction("outbound"), LinkDirection::kOutbound);
  EXPECT_EQ(parse_link_direction("inbound"), LinkDirection::kInbound);
  EXPECT_EQ(parse_link_direction("both"), LinkDirection::kBoth);
  // Matching is case-sensitive, and an unknown word gives an empty optional instead of a default
  // direction.
  EXPECT_FALSE(parse_link_direction("Both").has_value());
  EXPECT_FALSE(parse_link_direction("").has_value());
}

TEST(LinkedRecall, TypeWeightsAndReason) {
  EXPECT_DOUBLE_EQ(link_type_weight(LinkType::supports()), 1.0);
  EXPECT_DOUBLE_EQ(link_type_weight(LinkType::advances()), 1.0);
  EXPECT_DOUBLE_EQ(link_type_weight(LinkType::supersedes()), 1.0);
  EXPECT_DOUBLE_EQ(link_type_weight(LinkType::contradicts()), 0.3);
  EXPECT_DOUBLE_EQ(link_type_weight(LinkType::questions()), 0.3);
  EXPECT_DOUBLE_EQ(link_type_weight(LinkType::derived_from()), 0.6);
  // The capital letter keeps this from matching the built-in type, so it gets 0.5 and not the 1.0
  // of `supports`.
  EXPECT_DOUBLE_EQ(link_type_weight(LinkType::from_str_lenient("Supports")), 0.5);
  EXPECT_EQ(linked_via_reason("custom:cites", "r1"), "linked via custom:cites from r1");
}

TEST(LinkedRecall, SortIsStableDescendingAndTotal) {
  auto result = [](const std::string& rid, double score) {
    RecallResult r;
    r.rid = rid;
    r.score = score;
    return r;
  };
  // NaN compares false with everything, so a plain greater-than would not be a valid sort order.
  // The expected order puts it first, and the ties b, f and a, c keep their input order.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<RecallResult> v{result("a", 0.2), result("b", 0.8), result("c", 0.2),
                              result("d", nan), result("e", -1.0), result("f", 0.8)};
  sort_by_score_desc(v);
  std::vector<std::string> order;
  for (const auto& r : v) order.push_back(r.rid);
  EXPECT_EQ(order, (std::vector<std::string>{"d", "b", "f", "a", "c", "e"}));
}

TEST(SessionTopics, TopicsTextReadsBackAsAListOrEmpty) {
  EXPECT_EQ(parse_session_topics(R"(["Ada","Paris"])"),
            (std::vector<std::string>{"Ada", "Paris"}));
  EXPECT_TRUE(parse_session_topics("not json").empty());
  EXPECT_TRUE(parse_session_topics(R"({"a":1})").empty());
  // One element that is not a string empties the whole result; "a" is not kept on its own.
  EXPECT_TRUE(parse_session_topics(R"(["a",1])").empty());
}

TEST(TurnNamespace, BlankNamespaceIsDefaultOthersAreKeptAsWritten) {
  EXPECT_EQ(turn_namespace(""), "default");
  // The ideographic space U+3000 counts as blank too, so a test for ASCII whitespace alone would
  // not be enough.
  EXPECT_EQ(turn_namespace(" \t\u3000"), "default");
  EXPECT_EQ(turn_namespace(" ops "), " ops ");
}

}  // namespace
}  // namespace korvane
