/*
 * Tests candidate collection, row filters and the pack context text on packs built in memory.
 * make_pack places each row on the unit circle and the query points along angle 0, so a row's
 * similarity is the cosine of its angle and the expected hits can be worked out by hand. The
 * filter tests need no pack and call admits on rows filled in directly. The context tests check
 * the prose sanitizer and when a context is rendered at all.
 */
#include "engine/pack/pack_recall.h"

#include <gtest/gtest.h>

#include <cmath>

#include <functional>

#include "engine/pack/context.h"
#include "engine/recall/recall_score.h"

namespace korvane::pack {
namespace {

constexpr std::size_t kDim = 2;

// A pack built in memory: rid -> (angle of its unit vector, text).
struct Row {
  std::string rid;
  // In radians: 0 gives similarity 1, 0.3 about 0.955, and 3.0 a negative cosine that recall
  // raises to 0.
  double angle;
  std::string text;
  std::string type = "episodic";
};

// Each row goes into the index, the scoring cache and the table under one rid, because recall
// finds it in the first, filters it by the second and reads its text from the third. Failures use
// EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
PackHandle make_pack(const std::string& name, const std::vector<Row>& rows,
                     PackTrust trust = PackTrust::kUnsigned,
                     std::optional<double> recommended = std::nullopt) {
  auto conn = db::Connection::open(":memory:");
  EXPECT_TRUE(conn.ok());
  // The text primary key makes SQLite create an index on rid, which the vetting below is expected
  // to find.
  EXPECT_TRUE(conn->exec("CREATE TABLE memories (rid TEXT PRIMARY KEY, text TEXT, metadata TEXT)")
                  .ok());
  HnswIndex index(kDim);
  ScoringMap cache;
  for (const Row& r : rows) {
    const float v[kDim] = {static_cast<float>(std::cos(r.angle)),
                           static_cast<float>(std::sin(r.angle))};
    EXPECT_TRUE(index.insert(r.rid, v).ok());
    ScoringRow s;
    // Equal to the time pack_only passes as now, so the rows have age zero.
    s.created_at = 1000.0;
    s.importance = 0.5;
    s.consolidation_status = "active";
    s.type = r.type;
    s.namespace_ = "kitchen";
    s.certainty = 0.8;
    cache.emplace(r.rid, s);
    auto st = conn->prepare("INSERT INTO memories VALUES (?1, ?2, ?3)");
    EXPECT_TRUE(st->bind_text(1, r.rid).ok() && st->bind_text(2, r.text).ok());
    // The rid "nometa" acts as a switch that stores NULL metadata, to reach that case of the text
    // fetch.
    EXPECT_TRUE((r.rid == "nometa" ? st->bind_null(3) : st->bind_text(3, "{\"k\": 1}")).ok());
    EXPECT_TRUE(st->run().ok());
  }
  index.ensure_all_reachable();
  PackManifest m;
  m.name = name;
  m.version = "1";
  m.origin = name;
  m.embedder.dim = kDim;
  m.recommended_min_similarity = recommended;
  // Has to run before the connection is moved into the pack below.
  auto vetted = vet_pack_structure(*conn, name);
  EXPECT_TRUE(vetted.ok() && *vetted);
  std::optional<std::string> key_index = vetted.ok() ? *vetted : std::nullopt;
  return std::make_shared<const MountedPack>(std::move(m), name + ".kvnpack", std::move(*conn),
                                             std::move(index), std::move(cache), trust,
                                             std::move(key_index));
}

// PackSearch holds only a span, so the vector lives at namespace scope and outlasts each search
// made with it.
const float kQuery[kDim] = {1.0f, 0.0f};

PackSearch pack_only(std::size_t top_k, std::optional<double> floor = std::nullopt) {
  return PackSearch{kQuery, top_k, 1000.0, 0.0, true, floor};
}

TEST(PackRecallTest, ResultsAreScaledTaggedAndFilledFromThePackFile) {
  PackHandle signed_pack = make_pack("a", {{"r1", 0.0, "east"}, {"nometa", 0.1, "near east"}},
                                       PackTrust::kSigned);
  LearnedWeights w;
  auto found = collect_pack_candidates_from({signed_pack}, pack_only(5), w, PackFilters{});
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_EQ(found->size(), 2u);
  const RecallResult& r = (*found)[0].second;
  EXPECT_EQ(r.rid, "r1");
  EXPECT_EQ(r.text, "east");
  EXPECT_EQ(r.metadata, nlohmann::json({{"k", 1}}));
  EXPECT_EQ((*found)[1].second.metadata, nlohmann::json::object());  // NULL metadata
  EXPECT_EQ(r.why_retrieved.back(), "pack:a");
  ASSERT_TRUE(r.pack.has_value());
  EXPECT_EQ(r.pack->trust, "signed");
  // Recomputes the score from the returned parts, with 0.5 being the importance make_pack sets.
  // The match with the 0.85 factor for a signed pack shows that the parts themselves come back
  // unscaled.
  const double composite = adaptive_composite_score(w, r.scores.similarity, r.scores.decay,
                                                    r.scores.recency, 0.5, 0.0, 0.0);
  EXPECT_DOUBLE_EQ(r.score, composite * 0.85);
}

TEST(PackRecallTest, PackOnlyFloorsTakeTheLargerOfCallerAndPackAndWiden) {
  // Ten rows spread over a half circle; only the two nearest pass 0.9.
  std::vector<Row> rows;
  // Angles run from 0 to 2.7 in steps of 0.3.
  for (int i = 0; i < 10; ++i) rows.push_back({"r" + std::to_string(i), i * 0.3, "t"});
  PackHandle strict = make_pack("s", rows, PackTrust::kUnsigned, 0.9);
  // The caller's 0.1 alone would let five rows through, up to angle 1.2 with cosine 0.36, so a
  // count of 2 shows that the pack's 0.9 was applied.
  auto found = collect_pack_candidates_from({strict}, pack_only(5, 0.1), {}, PackFilters{});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->size(), 2u);  // cos(0), cos(.3) >= 0.9 > cos(.6)
  // An out-of-range recommendation is ignored; a filter that rejects most
  // rows makes the search widen until top_k pass or the pack is exhausted.
  rows[9].type = "semantic";
  // Rows 8 and 9 lie at 2.4 and 2.7, where the cosine is negative and the similarity becomes 0.
  // They can pass only if the 1.5 recommendation is treated as no floor.
  rows[8].type = "semantic";
  PackHandle loose = make_pack("l", rows, PackTrust::kUnsigned, 1.5);
  PackFilters only_semantic;
  only_semantic.memory_type = "semantic";
  found = collect_pack_candidates_from({loose}, pack_only(2), {}, only_semantic);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 2u);
  // Both similarities are 0, so r8 comes first by hit order, being the nearer of the two.
  EXPECT_EQ((*found)[0].second.rid, "r8");
}

TEST(PackRecallTest, EmptyPacksKeepTheirPositionAndHostModeSearchesOnce) {
  PackHandle empty = make_pack("e", {});
  PackHandle full = make_pack("f", {{"r1", 0.0, "x"}, {"r2", 3.0, "far"}});
  // Host-merge mode: no floor and no widening; the empty pack still counts.
  auto found =
      collect_pack_candidates_from({empty, full}, PackSearch{kQuery, 1, 1000.0, 0.0, false, 0.99},
                                   {}, PackFilters{});
  ASSERT_TRUE(found.ok());
  // Both rows return although top_k is 1 and r2 has similarity 0: the budget is eight hits, and
  // the 0.99 floor is not applied in host mode.
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].first, 1u);
}

TEST(PackFiltersTest, AdmitsByEveryField) {
  ScoringRow row;
  row.created_at = 10;
  row.certainty = 0.5;
  row.type = "episodic";
  row.namespace_ = "n";
  row.domain = "d";
  row.source = "s";
  row.consolidation_status = "consolidated";
  PackFilters f;
  // All filters are unset here, so the consolidated status alone causes the rejection.
  EXPECT_FALSE(f.admits(row));
  f.include_consolidated = true;
  EXPECT_TRUE(f.admits(row));
  // A window from 10 to 10 and a certainty floor equal to the row's value check that the bounds
  // are inclusive.
  f.time_window = std::pair(10.0, 10.0);
  f.certainty_min = 0.5;
  f.memory_type = "episodic";
  f.namespace_ = "n";
  f.domain = "d";
  f.source = "s";
  EXPECT_TRUE(f.admits(row));
  // Each change breaks one filter of a set that has just passed, so a rejection can come only from
  // that field.
  for (auto change : std::vector<std::function<void(PackFilters&)>>{
           [](PackFilters& g) { g.time_window = std::pair(11.0, 20.0); },
           [](PackFilters& g) { g.certainty_min = 0.6; },
           [](PackFilters& g) { g.memory_type = "semantic"; },
           [](PackFilters& g) { g.namespace_ = "m"; },
           [](PackFilters& g) { g.domain = "e"; },
           [](PackFilters& g) { g.source = "t"; }}) {
    // A fresh copy each time keeps one change from carrying over to the next.
    PackFilters g = f;
    change(g);
    EXPECT_FALSE(g.admits(row));
  }
}

TEST(PackFiltersTest, SynthesisRowsPassOnlyWhileVerified) {
  ScoringRow row;
  // With an active status and no other filter set, only synthesis_state can decide the result.
  row.consolidation_status = "active";
  PackFilters f;
  f.include_consolidated = true;
  EXPECT_TRUE(f.admits(row));  // an ordinary memory
  for (const char* state : {"invalidated", "superseded", "unverified"}) {
    row.synthesis_state = state;
    EXPECT_FALSE(f.admits(row)) << state;
  }
  row.synthesis_state = "verified";
  EXPECT_TRUE(f.admits(row));
}

TEST(PackContextTest, SanitizerRules) {
  // A tab is dropped while a carriage return becomes a space, and of four backticks only the first
  // three are replaced. The U+2028 input is split into two literals because a "b" straight after
  // the escape would be read as another hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"# Heading\nsecond", "Heading second"},
      {"- already a rule", "already a rule"},
      {"->arrow", "arrow"},
      {"tab\there", "tabhere"},
      {"cr\rhere", "cr here"},
      {"````x", "'''`x"},
      {"\xe2\x80\xae\xe2\x81\xa6", ""},  // U+202E, U+2066
      {"\xc2\x85nel", "nel"},             // U+0085
      {"  ##  spaced  ", "spaced"},
      {"a\xe2\x80\xa8" "b", "a b"},  // U+2028
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_pack_prose(in), out) << in;
}

TEST(PackContextTest, OnlyPacksWithDeclarationsRender) {
  // Having no packs and having a pack that declares nothing both give nullopt, not an empty
  // string.
  EXPECT_EQ(pack_context_from({}), std::nullopt);
  EXPECT_EQ(pack_context_from({make_pack("plain", {})}), std::nullopt);
}

}  // namespace
}  // namespace korvane::pack
