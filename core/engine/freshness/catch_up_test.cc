#include "engine/freshness/catch_up.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/vector_bytes.h"
#include "engine/consolidation/consolidate.h"
#include "engine/engine.h"
#include "engine/graph/graph_ops.h"
#include "engine/index/scoring_cache.h"
#include "engine/index/search_state.h"
#include "engine/lifecycle/lifecycle.h"
#include "engine/write/record.h"
#include "knowledge/graph_index.h"
#include "vector/chunk.h"
#include "vector/delta_index.h"

namespace korvane {
namespace {

constexpr std::size_t kDim = 4;

class CatchUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "catch_up_" + std::to_string(::getpid()) + ".db";
    remove_files();
    a_ = open();
    b_ = open();
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    remove_files();
  }
  void remove_files() {
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path_ + suffix).c_str());
  }
  std::unique_ptr<KorvaneDB> open() {
    auto db = KorvaneDB::create(path_, kDim);
    EXPECT_TRUE(db.ok()) << db.error().message();
    return std::move(db).value();
  }
  static std::string record(KorvaneDB& db, const char* text) {
    RecordRequest r;
    r.text = text;
    r.embedding = {1.0f, 0.0f, 0.0f, 0.0f};
    auto rid = db.record(r);
    EXPECT_TRUE(rid.ok()) << rid.error().message();
    return *rid;
  }

  std::string path_;
  std::unique_ptr<KorvaneDB> a_;
  std::unique_ptr<KorvaneDB> b_;
};

TEST_F(CatchUpTest, FollowsAnotherHandlesRecordsAndForgets) {
  const std::string old_rid = record(*a_, "old");
  ASSERT_TRUE(b_->catch_up_with_other_writers().ok());
  EXPECT_TRUE(b_->scoring_cache().get(old_rid).has_value());

  ASSERT_TRUE(a_->forget(old_rid).ok());
  const std::string new_rid = record(*a_, "new");
  ASSERT_TRUE(b_->catch_up_with_other_writers().ok());
  EXPECT_FALSE(b_->scoring_cache().get(old_rid).has_value());
  EXPECT_TRUE(b_->scoring_cache().get(new_rid).has_value());
}

TEST_F(CatchUpTest, OwnWritesDoNotTriggerACatchUp) {
  ASSERT_TRUE(b_->catch_up_with_other_writers().ok());
  const std::string rid = record(*b_, "mine");
  // Dropping the row from the cache behind the handle's back: a catch-up
  // that ran anyway would put it back.
  b_->scoring_cache().remove(rid);
  ASSERT_TRUE(b_->catch_up_with_other_writers().ok());
  EXPECT_FALSE(b_->scoring_cache().get(rid).has_value());
}

// A consolidation's op-log row names only its synthesis; the members it
// retired must stop counting as active here too.
TEST_F(CatchUpTest, FollowsTheMembersAConsolidationRetired) {
  const std::vector<std::string> members = {record(*a_, "alpha"), record(*a_, "beta")};
  ASSERT_TRUE(b_->catch_up_with_other_writers().ok());
  auto merged = consolidate::consolidate_cluster(*a_, members, "alpha and beta",
                                    std::vector<float>{0.0f, 1.0f, 0.0f, 0.0f});
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  ASSERT_TRUE(b_->catch_up_with_other_writers().ok());
  for (const std::string& rid : members) {
    const std::optional<ScoringRow> row = b_->scoring_cache().get(rid);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->consolidation_status, "consolidated");
  }
}

// A record's entities are linked when its pending row is applied, by the
// materializer of whichever handle gets to it, and applying logs no row of
// its own: a handle that saw the row pending follows the links once it is
// applied elsewhere.
TEST_F(CatchUpTest, FollowsEntitiesAnotherHandleLinkedWhenApplyingARow) {
  const std::string rid = record(*a_, "Alice met Bob in Paris.");
  ASSERT_TRUE(b_->catch_up_with_other_writers().ok());
  ASSERT_TRUE(a_->apply_pending_ops_once(100).ok());
  ASSERT_TRUE(b_->catch_up_with_other_writers().ok());
  std::vector<std::string> linked_here;
  std::vector<std::string> linked_there;
  GraphOps::read(*a_, [&](const GraphIndex& g) { linked_there = g.entities_for_memory(rid); });
  GraphOps::read(*b_, [&](const GraphIndex& g) { linked_here = g.entities_for_memory(rid); });
  std::sort(linked_here.begin(), linked_here.end());
  std::sort(linked_there.begin(), linked_there.end());
  ASSERT_FALSE(linked_there.empty());
  EXPECT_EQ(linked_here, linked_there);
}

// The settings reads consult from memory follow what another handle stored.
TEST_F(CatchUpTest, FollowsTheReadSettingsAnotherHandleStored) {
  ASSERT_TRUE(b_->catch_up_with_other_writers().ok());
  const bool policy = !b_->status_read_policy();
  const GateMode gate =
      b_->provenance_gate_mode() == GateMode::kWarn ? GateMode::kEnforce : GateMode::kWarn;
  ASSERT_TRUE(a_->set_status_read_policy(policy).ok());
  ASSERT_TRUE(a_->set_provenance_gate_mode(gate).ok());
  ASSERT_TRUE(b_->catch_up_with_other_writers().ok());
  EXPECT_EQ(b_->status_read_policy(), policy);
  EXPECT_EQ(b_->provenance_gate_mode(), gate);
}

// A memory whose text another handle corrected into fewer chunks keeps no
// vector here for the chunks the store no longer has.
TEST_F(CatchUpTest, WithdrawsChunkVectorsTheStoreNoLongerHas) {
  const std::string rid = record(*a_, "a long text");
  const auto put_chunk = [&](std::int64_t idx) {
    ConnGuard guard = a_->conn();
    const Bytes blob = serialize_f32(std::vector<float>{0.0f, 0.0f, 1.0f, 0.0f});
    auto st = guard->prepare(
        "INSERT INTO memory_chunks (rid, chunk_idx, embedding) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind_text(1, rid).ok());
    ASSERT_TRUE(st->bind_int64(2, idx).ok());
    ASSERT_TRUE(st->bind_blob(3, blob.data(), blob.size()).ok());
    ASSERT_TRUE(st->run().ok());
  };
  put_chunk(1);
  put_chunk(2);
  ASSERT_TRUE(b_->catch_up_with_other_writers().ok());
  const std::vector<std::string> keys = {chunk::chunk_key(rid, 1), chunk::chunk_key(rid, 2)};
  const auto held = [&] {
    const IndexVectors v = b_->search_state()->delta->vectors_for(keys);
    return std::vector<bool>{!v.at(0).empty(), !v.at(1).empty()};
  };
  ASSERT_EQ(held(), (std::vector<bool>{true, true}));

  // What a correction into one chunk leaves in the store, and its log row.
  ASSERT_TRUE(a_->conn()->exec("DELETE FROM memory_chunks WHERE chunk_idx = 2").ok());
  ASSERT_TRUE(a_->correct(rid, std::nullopt, std::nullopt, 0.9, std::nullopt, "shorter").ok());
  ASSERT_TRUE(b_->catch_up_with_other_writers().ok());
  EXPECT_EQ(held(), (std::vector<bool>{true, false}));
}

// Another handle can write more vectors than this handle's delta holds;
// each must become searchable here, and a full delta is waited out.
TEST_F(CatchUpTest, FollowsMoreVectorsThanTheDeltaHolds) {
  ::setenv("KORVANEDB_DELTA_MAX", "2", 1);
  b_ = open();
  ::unsetenv("KORVANEDB_DELTA_MAX");
  const auto delta = [&] { return b_->search_state()->delta; };
  ASSERT_TRUE(b_->catch_up_with_other_writers().ok());
  std::vector<std::string> written;
  for (const char* text : {"one", "two", "three", "four", "five"}) {
    written.push_back(record(*a_, text));
  }
  ASSERT_TRUE(b_->catch_up_with_other_writers().ok());
  EXPECT_EQ(delta()->delta_len(), written.size());
  auto hits = delta()->search(std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f}, 10);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits->size(), written.size());

  // Now the delta is full: the next catch-up waits until a fold makes room.
  ASSERT_TRUE(delta()->full());
  written.push_back(record(*a_, "six"));
  std::thread fold([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)delta()->snapshot_published_for_compaction();
  });
  ASSERT_TRUE(b_->catch_up_with_other_writers().ok());
  fold.join();
  hits = delta()->search(std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f}, 10);
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(std::any_of(hits->begin(), hits->end(),
                          [&](const Hit& h) { return h.id == written.back(); }));
}

// A catch-up that finds the delta full waits for room with the write
// connection free, as writers do, so the handle's materializers can use it
// while the compactor folds; the new vector still comes in once room does.
TEST_F(CatchUpTest, WaitsForRoomWithTheWriteConnectionFree) {
  ::setenv("KORVANEDB_DELTA_MAX", "1", 1);
  b_ = open();
  ::unsetenv("KORVANEDB_DELTA_MAX");
  const auto delta = [&] { return b_->search_state()->delta; };
  record(*a_, "one");
  ASSERT_TRUE(b_->catch_up_with_other_writers().ok());
  ASSERT_TRUE(delta()->full());
  const std::string rid = record(*a_, "two");

  std::atomic<bool> done{false};
  std::thread follower([&] {
    Status status = b_->catch_up_with_other_writers();
    EXPECT_TRUE(status.ok()) << status.error().message();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    const auto start = std::chrono::steady_clock::now();
    ConnGuard guard = b_->conn();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load());
  }
  (void)delta()->snapshot_published_for_compaction();
  follower.join();
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(b_->scoring_cache().get(rid).has_value());
  auto hits = delta()->search(std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f}, 10);
  ASSERT_TRUE(hits.ok());
  EXPECT_TRUE(std::any_of(hits->begin(), hits->end(), [&](const Hit& h) { return h.id == rid; }));
}

// Every handle drains every pending row of the file; a handle whose rows
// another handle applied must not keep counting them, or it would refuse
// writes as "ingest queue full" once the stale count reached the limit.
TEST_F(CatchUpTest, PendingCountFollowsRowsAppliedByAnotherHandle) {
  for (const char* text : {"one", "two", "three"}) record(*a_, text);
  const std::int64_t queued = a_->counters().pending_ops.load();
  ASSERT_GT(queued, 0);
  auto c = open();  // finds the pending rows at open
  auto applied = c->apply_pending_ops_once(100);
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(static_cast<std::int64_t>(*applied), queued);

  ASSERT_TRUE(a_->apply_pending_ops_once(100).ok());
  EXPECT_EQ(a_->counters().pending_ops.load(), 0);
}

}  // namespace
}  // namespace korvane
