// The whole-cache scans: the column filter must say what the row filter
// says, and the similarities read from the index by slot must be the ones
// the per-rid path computes (to the last bits the kernel may move), whether
// a memory sits in the cold index, in the delta, or only in the store, and
// however the scan is split across threads.
#include "engine/recall/recall_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>

#include "engine/engine.h"
#include "engine/index/search_state.h"
#include "engine/recall/search_test_support.h"
#include "vector/delta_index.h"
#include "vector/kernels.h"

namespace korvane {
namespace {

constexpr double kRelTol = 1e-12;

using testing_support::gaussian_vector;

ScoringRow row_of(int i) {
  ScoringRow r;
  r.created_at = 100.0 + i;
  r.importance = (i % 4) * 0.3;
  r.certainty = (i % 5) * 0.25;
  r.consolidation_status = std::array{"active", "consolidated", "archived"}[i % 3];
  r.type = i % 2 ? "semantic" : "episodic";
  r.namespace_ = i % 3 ? "default" : "team";
  r.domain = i % 5 ? "general" : "work";
  r.source = i % 7 ? "user" : "agent";
  if (i % 6 == 1) r.synthesis_state = "verified";
  if (i % 6 == 4) r.synthesis_state = "superseded";
  if (i == 13) r.certainty = std::nan("");
  if (i == 17) r.created_at = std::nan("");
  return r;
}

TEST(ColumnFilter, AgreesWithTheRowFilterForEveryFilter) {
  ScoringMap map;
  for (int i = 0; i < 60; ++i) map.emplace("r" + std::to_string(i), row_of(i));
  const auto columns = ScoringColumns::build(map, 1);
  const RidSet universe = {"r3", "r4", "r7", "r10", "r11", "r44", "absent"};
  const RidSet empty_universe;

  std::vector<RecallFilters> cases(13);
  cases[1].include_consolidated = true;
  cases[2].memory_type = "semantic";
  cases[3].memory_type = "no such type";  // a value no row holds
  cases[4].certainty_min = 0.5;
  cases[5].time_window = std::pair(110.0, 140.0);
  cases[6].namespace_ = "team";
  cases[7].domain = "work";
  cases[8].source = "agent";
  cases[9].event_universe = &universe;
  cases[10].event_universe = &empty_universe;
  cases[11].include_consolidated = true;
  cases[11].domain = "general";
  cases[11].source = "user";
  cases[11].certainty_min = 0.25;
  cases[12].include_consolidated = true;
  cases[12].namespace_ = "default";
  cases[12].memory_type = "semantic";
  cases[12].time_window = std::pair(100.0, 130.0);
  cases[12].event_universe = &universe;

  for (std::size_t c = 0; c < cases.size(); ++c) {
    const ColumnFilter filter(*columns, cases[c]);
    std::size_t passed = 0;
    for (std::uint32_t row = 0; row < columns->size(); ++row) {
      const std::string& rid = columns->rids[row];
      const bool want = passes_recall_filters(rid, map.at(rid), cases[c]);
      EXPECT_EQ(want, filter.passes(row)) << "case " << c << " " << rid;
      // A scan in slot order asks the flags alone where they decide.
      if (filter.reads_flags_only()) {
        EXPECT_EQ(want, filter.passes_flags(columns->flags[row])) << "case " << c << " " << rid;
      }
      passed += want;
    }
    if (c != 3 && c != 10) EXPECT_GT(passed, 0u) << "case " << c << " tests nothing";
    EXPECT_EQ(c <= 1, filter.reads_flags_only()) << "case " << c;
  }
}

TEST(ScoringColumns, FollowTheCacheAndKeepTheirViewThroughReinforcement) {
  ScoringCache cache;
  ScoringMap map;
  for (int i = 0; i < 5; ++i) map.emplace("r" + std::to_string(i), row_of(i));
  cache.reset(std::move(map));
  auto view = [&] {
    return cache.read_with_columns(
        [](const ScoringMap&, const std::shared_ptr<const ScoringColumns>& c) { return c; });
  };
  const auto first = view();
  ASSERT_EQ(5u, first->size());
  EXPECT_EQ(first, view());  // built once while nothing changes
  const std::uint32_t r2 = *first->row_of("r2");
  EXPECT_EQ("r2", first->rids[r2]);
  EXPECT_FALSE(first->row_of("r9"));

  // Reinforcement changes no column: the view and its row pointers hold.
  cache.write_reinforcement([](ScoringMap& rows) { return rows.at("r2").access_count = 7; });
  EXPECT_EQ(first, view());
  EXPECT_EQ(7u, first->rows[r2]->access_count);

  // Every other change makes a new view that shows it.
  cache.mark_consolidated("r0", 0.5);
  const auto second = view();
  ASSERT_NE(first, second);
  EXPECT_TRUE(second->flags[*second->row_of("r0")] & ScoringColumns::kConsolidated);
  cache.insert("r9", row_of(9));
  const auto third = view();
  EXPECT_TRUE(third->row_of("r9"));
  cache.remove("r1");
  EXPECT_FALSE(view()->row_of("r1"));
  cache.supersede_syntheses({"r3"});
  EXPECT_TRUE(view()->flags[*view()->row_of("r3")] & ScoringColumns::kUnverifiedSynthesis);
  cache.write([](ScoringMap& rows) { return rows.at("r4").importance = 0.25; });
  EXPECT_EQ(0.25, view()->importance[*view()->row_of("r4")]);
}

TEST(ScoringColumns, SlotsFollowTheColdIndexAndSkipRemovedNodes) {
  std::mt19937_64 rng(3);
  ScoringMap map;
  for (int i = 0; i < 4; ++i) map.emplace("r" + std::to_string(i), row_of(i));
  const auto columns = ScoringColumns::build(map, 1);
  auto cold = std::make_shared<HnswIndex>(8);
  for (const char* id : {"r0", "r1", "r2"}) ASSERT_TRUE(cold->insert(id, gaussian_vector(rng, 8)).ok());
  ASSERT_TRUE(cold->remove("r1"));
  const auto slots = columns->slots_in(cold);
  EXPECT_EQ(slots, columns->slots_in(cold));
  EXPECT_EQ(*cold->slot_of("r0"), slots->slot[*columns->row_of("r0")]);
  EXPECT_EQ(ScoringColumns::kNoSlot, slots->slot[*columns->row_of("r1")]);
  EXPECT_EQ(ScoringColumns::kNoSlot, slots->slot[*columns->row_of("r3")]);
  // The inverse: each slot's row, and the rows that hold none, in row order.
  ASSERT_EQ(cold->slot_count(), slots->row_of_slot.size());
  EXPECT_EQ(*columns->row_of("r0"), slots->row_of_slot[*cold->slot_of("r0")]);
  EXPECT_EQ(*columns->row_of("r2"), slots->row_of_slot[*cold->slot_of("r2")]);
  EXPECT_EQ(ScoringColumns::kNoSlot, slots->row_of_slot[*cold->slot_of("r1")]);
  std::vector<std::uint32_t> unslotted = {*columns->row_of("r1"), *columns->row_of("r3")};
  std::sort(unslotted.begin(), unslotted.end());
  EXPECT_EQ(unslotted, slots->unslotted);
  EXPECT_EQ(columns->importance[*columns->row_of("r2")],
            slots->importance_of_slot[*cold->slot_of("r2")]);
  EXPECT_EQ(-std::numeric_limits<double>::infinity(),
            slots->importance_of_slot[*cold->slot_of("r1")]);
  // The other fields a scan reads by slot: the row's own, or none.
  const std::uint32_t r2_row = *columns->row_of("r2");
  const std::uint32_t r2_slot = *cold->slot_of("r2");
  EXPECT_EQ(columns->flags[r2_row], slots->flags_of_slot[r2_slot]);
  EXPECT_EQ(columns->created_at[r2_row], slots->score_inputs_of_slot[r2_slot].created_at);
  EXPECT_EQ(columns->importance[r2_row], slots->score_inputs_of_slot[r2_slot].importance);
  EXPECT_EQ(columns->valence[r2_row], slots->score_inputs_of_slot[r2_slot].valence);
  EXPECT_EQ(0, slots->flags_of_slot[*cold->slot_of("r1")]);
  const std::uint32_t r0 = *cold->slot_of("r0");
  EXPECT_EQ(vector_norm(cold->vector_at(r0)), cold->norm_at(r0));
  EXPECT_NE(slots, columns->slots_in(std::make_shared<HnswIndex>(*cold)));
}

using RowsReachingFloorTest = testing_support::RandomVectorStoreTest<16>;

TEST_F(RowsReachingFloorTest, EqualThePerRidPathWhereverTheVectorLives) {
  std::mt19937_64 rng(11);
  std::vector<std::string> rids;
  // Several blocks of the first pass, so that slots it leaves wait across
  // blocks and shares.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 150; ++i) rids.push_back(record(rng));
    ASSERT_TRUE(db_->search_state()->delta->compact().ok());  // these go cold
  }
  for (int i = 0; i < 9; ++i) rids.push_back(record(rng));  // these stay in the delta
  // A cold memory whose newer vector waits in the delta, and one the delta
  // hides: the delta's copy, then the store, must decide.
  ASSERT_TRUE(db_->search_state()->delta->append_inner(rids[0], gaussian_vector(rng, kDim), 1u << 30, true).ok());
  db_->search_state()->delta->tombstone(rids[1], (1u << 30) + 1);
  // Low importance on cold, delta-overridden, delta-hidden and delta rows.
  db_->scoring_cache().write([&](ScoringMap& map) {
    for (std::size_t i = 0; i < rids.size(); i += 3) map.at(rids[i]).importance = 0.25;
    map.at(rids[1]).importance = 0.25;
    return 0;
  });

  const auto columns = db_->scoring_cache().read_with_columns(
      [](const ScoringMap&, const std::shared_ptr<const ScoringColumns>& c) { return c; });
  std::vector<std::uint32_t> rows;
  std::vector<std::string> in_row_order;
  for (std::uint32_t r = 0; r < columns->size(); ++r) {
    rows.push_back(r);
    in_row_order.push_back(columns->rids[r]);
  }
  ASSERT_EQ(rids.size(), rows.size());
  const std::vector<float> query = gaussian_vector(rng, kDim);
  const QuerySimilarity similarity(query);
  auto lane = fetch_lane_vectors(*db_, in_row_order);
  ASSERT_TRUE(lane.ok());
  const std::vector<std::optional<double>> want = similarity.of_all(*lane);

  // Every row at a floor below every similarity, with the per-rid path's
  // similarity: one thread, then the scan split at every size, with the
  // first pass and without. Splits and the first pass change no bit.
  const auto all = [](std::uint32_t) { return true; };
  auto reference = rows_reaching_floor(*db_, *columns, all, similarity, -1.5, kParallelScanWork,
                                       SIZE_MAX);
  ASSERT_TRUE(reference.ok()) << reference.error().message();
  std::size_t found = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (!want[i]) continue;
    ASSERT_LT(found, reference->size());
    const auto [row, got] = (*reference)[found++];
    ASSERT_EQ(rows[i], row) << in_row_order[i];
    EXPECT_NEAR(*want[i], got, kRelTol * std::fabs(*want[i])) << in_row_order[i];
  }
  EXPECT_EQ(found, reference->size());
  EXPECT_GE(found, rids.size() - 1);

  // Under a filter and a floor: exactly the filtered rows that reach it,
  // with the same similarities, in row order.
  const auto keep = [](std::uint32_t row) { return row % 5 != 3; };
  for (double floor : {-1.5, 0.0, 0.2, 0.45}) {
    std::vector<std::pair<std::uint32_t, double>> expected;
    for (const auto& [row, s] : *reference) {
      if (keep(row) && s >= floor) expected.emplace_back(row, s);
    }
    // And under an importance floor as well, which the scan applies first.
    std::vector<std::pair<std::uint32_t, double>> important;
    for (const auto& entry : expected) {
      if (columns->importance[entry.first] >= 0.4) important.push_back(entry);
    }
    for (std::size_t parallel_work : {kParallelScanWork, std::size_t{1}, std::size_t{kDim * 10}}) {
      for (std::size_t compact_work : {std::size_t{1}, SIZE_MAX}) {
        auto got = rows_reaching_floor(*db_, *columns, keep, similarity, floor, parallel_work,
                                       compact_work);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(expected, *got) << "floor " << floor << " split " << parallel_work
                                  << " compact " << compact_work;
        got = rows_reaching_floor(*db_, *columns, keep, similarity, floor, parallel_work,
                                  compact_work, 0.4);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(important, *got) << "floor " << floor << " split " << parallel_work
                                   << " compact " << compact_work;
      }
    }
    // Cut again into any number of shares (more than there are slots too),
    // run last to first: the same rows.
    for (std::size_t compact_work : {std::size_t{1}, SIZE_MAX}) {
      for (std::size_t split : {1u, 3u, 7u, 100u}) {
        FloorScan scan(*db_, *columns, keep, similarity, floor, kParallelScanWork, compact_work,
                       0.4);
        scan.split_into(split);
        ASSERT_EQ(split, scan.shares());
        for (std::size_t t = scan.shares(); t-- > 0;) scan.run_share(t);
        std::vector<std::pair<std::uint32_t, double>> in_share_order;
        for (std::size_t t = 0; t < scan.shares(); ++t) {
          const auto& share = scan.share_admitted(t);
          in_share_order.insert(in_share_order.end(), share.begin(), share.end());
        }
        std::vector<std::uint32_t> sources;
        auto got = scan.finish(&sources);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(important, *got) << "floor " << floor << " shares " << split;
        // Each row names its place among the shares' rows; the rows measured
        // by `finish` itself (the delta's) come after all of those.
        ASSERT_EQ(sources.size(), got->size());
        std::vector<bool> named(got->size(), false);
        for (std::size_t k = 0; k < got->size(); ++k) {
          ASSERT_LT(sources[k], got->size());
          EXPECT_FALSE(named[sources[k]]);
          named[sources[k]] = true;
          if (sources[k] < in_share_order.size()) {
            EXPECT_EQ(in_share_order[sources[k]], (*got)[k]) << k;
          }
        }
      }
    }
    // The filter and the importance floor each drop rows. Which rows the
    // filter keeps follows the rids' order, and the rids are random, so the
    // floor's share of the kept rows varies (about 14 of 39 on average).
    if (floor < -1.0) {
      EXPECT_GT(expected.size(), 30u);
      EXPECT_LT(important.size() + 5, expected.size());
    }
  }
}

}  // namespace
}  // namespace korvane
