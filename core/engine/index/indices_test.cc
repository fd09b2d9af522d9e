/*
 * Exercises the build of the cold vector index and the entity graph from stored rows: which rows
 * enter, how unfit vectors are reported, and how a rebuild is installed under a running engine.
 * Many tests write rows straight into the store file and then open the store, since the open
 * itself runs the build under test; the others call the build function or the rebuild operations
 * directly. Rows inserted through an open engine's raw connection bypass its index, so they become
 * searchable only after a rebuild or a new open.
 */
#include "engine/index/indices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "base/compression.h"
#include "base/encryption.h"
#include "base/log.h"
#include "engine/index/search_state.h"
#include "engine/recall/search_test_support.h"
#include "vector/delta_index.h"
#include "vector/hnsw_testing.h"

namespace korvane {
namespace {

using testing_support::insert_chunk;
using testing_support::insert_memory;
using testing_support::MemoryRow;
using testing_support::seeded_vector;
using testing_support::StoreTest;

// Tests that need a vector of the wrong width use 2 * kDim, which is 32 floats.
constexpr std::size_t kDim = 16;

// The stored form of an unsealed hot vector: bare floats, so 16 dimensions take 64 bytes.
Bytes raw(std::size_t dim, std::uint32_t seed) { return serialize_f32(seeded_vector(dim, seed)); }

// Collects the warnings of one target while alive.
class WarningCapture {
 public:
  explicit WarningCapture(std::string target) : target_(std::move(target)) {
    // The sink keeps a pointer to this object, so the object must stay in place until the
    // destructor clears the sink.
    set_log_sink(
        [this](const LogRecord& r) {
          if (r.target != target_) return;
          std::string line(r.message);
          // Fields are appended as " key=value" in the record's order, so comparing one string
          // checks the message, the field values and their order together.
          for (const LogField& f : r.fields) line += " " + std::string(f.key) + "=" + f.value;
          lines_.push_back(line);
        },
        LogLevel::kWarn);
  }
  ~WarningCapture() { clear_log_sink(); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::string target_;
  std::vector<std::string> lines_;
};

class IndicesTest : public StoreTest {
 protected:
  // Creates the store's schema and fills it through a plain connection.
  void fill(const std::function<void(db::Connection&)>& rows) {
    // This open only creates the schema; its result is not kept, so the rows are in the file
    // before the test's own open builds from them. A failing ASSERT here returns from `fill` alone
    // and the calling test goes on.
    ASSERT_NE(open_store(kDim), nullptr);
    with_file(rows);
  }
  // Counts the cold index only; entries still waiting in the delta are not included.
  std::size_t cold_count(KorvaneDB& db) { return db.search_state()->delta->cold()->live_count(); }
};

TEST_F(IndicesTest, OtherWidthsAreSkippedWithOneWarning) {
  fill([](db::Connection& c) {
    for (std::uint32_t i = 0; i < 10; ++i) insert_memory(c, {"a" + std::to_string(i), raw(kDim, i)});
    insert_memory(c, {"b0", raw(2 * kDim, 100)});
    insert_memory(c, {"b1", raw(2 * kDim, 101)});
  });
  // Capturing starts after `fill`, so only the warnings of the open below are counted.
  WarningCapture warnings("korvanedb::engine::indices");
  auto db = open_store(kDim);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(cold_count(*db), 10u);
  ASSERT_EQ(warnings.lines().size(), 1u);
  EXPECT_EQ(warnings.lines()[0],
            "vector index rebuild skipped stored vectors with a different dimension "
            "expected_dim=16 first_mismatched_dim=32 mismatched_vectors=2 compatible_vectors=10");
}

TEST_F(IndicesTest, StoreOfOnlyOtherWidthsDoesNotOpen) {
  // Rows are read by rid, so "a" sets the reported width to 32 although "b" does not fit either.
  // With no compatible vector at all, the build returns an error instead of a warning.
  fill([](db::Connection& c) {
    insert_memory(c, {"a", raw(2 * kDim, 1)});
    insert_memory(c, {"b", Bytes{}});
  });
  auto db = KorvaneDB::create(path(), kDim);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error(), Error::embedding_dimension_mismatch(kDim, 2 * kDim));

  // With "a" gone the empty BLOB is the first mismatch. It is not NULL, so the query still returns
  // it, and it decodes to zero floats, which gives the reported width 0.
  with_file([](db::Connection& c) { ASSERT_TRUE(c.exec("DELETE FROM memories WHERE rid = 'a'").ok()); });
  auto empty_blob = KorvaneDB::create(path(), kDim);
  ASSERT_FALSE(empty_blob.ok());
  EXPECT_EQ(empty_blob.error(), Error::embedding_dimension_mismatch(kDim, 0));
}

TEST_F(IndicesTest, OnlyHotLiveMemoriesAndTheirChunksAreIndexed) {
  fill([](db::Connection& c) {
    insert_memory(c, {"live", raw(kDim, 1)});
    insert_memory(c, {"merged", raw(kDim, 2), "hot", "consolidated"});
    insert_memory(c, {"gone", raw(kDim, 3), "hot", "tombstoned"});
    insert_memory(c, {"cold", raw(kDim, 4), "cold"});
    insert_memory(c, {"novector", std::nullopt});
    // Chunk 0 stands for the memory's own vector and is passed over, so "live" adds one memory
    // entry and two chunk entries; with "merged" that makes four. The chunks of "cold" and "gone"
    // drop out because the query filters on the status and tier of their memory.
    insert_chunk(c, "live", 0, raw(kDim, 10));
    insert_chunk(c, "live", 1, raw(kDim, 11));
    insert_chunk(c, "live", 2, raw(kDim, 12));
    insert_chunk(c, "cold", 1, raw(kDim, 13));
    insert_chunk(c, "gone", 1, raw(kDim, 14));
  });
  auto db = open_store(kDim);
  ASSERT_NE(db, nullptr);
  auto cold = db->search_state()->delta->cold();
  EXPECT_EQ(cold->live_count(), 4u);
  for (const char* id : {"live", "merged", "live#c1", "live#c2"}) EXPECT_TRUE(cold->slot_of(id)) << id;
  for (const char* id : {"gone", "cold", "live#c0", "cold#c1", "gone#c1"}) {
    EXPECT_FALSE(cold->slot_of(id)) << id;
  }
  // The returned number counts index entries, chunks included, not memories.
  auto rebuilt = db->rebuild_vec_index();
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(*rebuilt, 4u);
}

TEST_F(IndicesTest, BuildWithoutChunkTableReadsMemoriesAndIgnoresTrailingBytes) {
  auto conn = db::Connection::open(":memory:");
  ASSERT_TRUE(conn.ok());
  // Only `memories` is created, so the probe for the chunk table finds nothing and the chunk
  // query, which could not be prepared here, is never tried.
  ASSERT_TRUE(conn->exec("CREATE TABLE memories (rid TEXT PRIMARY KEY, text TEXT, embedding BLOB, "
                         "created_at REAL, updated_at REAL, last_access REAL, storage_tier TEXT, "
                         "consolidation_status TEXT, embedding_generation INTEGER)")
                  .ok());
  // 64 bytes of floats plus 3 make 67; the remainder is too short for another float, so the width
  // is still 16 and the row is accepted.
  Bytes padded = raw(kDim, 7);
  padded.insert(padded.end(), {1, 2, 3});
  insert_memory(*conn, {"m", padded});
  auto index = build_vec_index_with_enc(*conn, kDim, nullptr);
  ASSERT_TRUE(index.ok()) << index.error().message();
  EXPECT_EQ(index->live_count(), 1u);
  auto hits = index->search(seeded_vector(kDim, 7), 1);
  ASSERT_EQ(hits.size(), 1u);
  // A distance near zero shows that the floats themselves were read unchanged, not merely that
  // their count was right.
  EXPECT_NEAR(hits[0].distance, 0.0, 1e-6);
}

TEST_F(IndicesTest, HotVectorIsRawEvenWhenItStartsLikeAZstdFrame) {
  std::vector<float> v = seeded_vector(kDim, 3);
  // A reader that went by the magic would hand these bytes to the zstd decoder. The float they
  // form is finite, so the row is not dropped by the check for NaN and infinities either.
  std::memcpy(v.data(), kZstdMagic.data(), kZstdMagic.size());
  fill([&](db::Connection& c) { insert_memory(c, {"m", serialize_f32(v)}); });
  auto db = open_store(kDim);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(cold_count(*db), 1u);
  auto width = db->stored_vector_dim();
  ASSERT_TRUE(width.ok());
  EXPECT_EQ(*width, kDim);
}

TEST_F(IndicesTest, TwoBuildsOverTheSameRowsAreIdentical) {
  fill([](db::Connection& c) {
    // 300 rows stay below one batch of 1024, so both builds run on the calling thread alone; the
    // larger, threaded case is tested separately.
    for (std::uint32_t i = 0; i < 300; ++i) insert_memory(c, {"r" + std::to_string(i), raw(kDim, i)});
  });
  auto conn = db::Connection::open(path());
  ASSERT_TRUE(conn.ok());
  auto a = build_vec_index_with_enc(*conn, kDim, nullptr);
  auto b = build_vec_index_with_enc(*conn, kDim, nullptr);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a->slot_count(), b->slot_count());
  // Equal slots, levels and base layer links mean that both builds inserted in the same order and
  // drew the same levels.
  for (std::uint32_t slot = 0; slot < a->slot_count(); ++slot) {
    EXPECT_EQ(a->level_of_slot(slot), b->level_of_slot(slot));
    auto la = a->links(slot, 0);
    auto lb = b->links(slot, 0);
    EXPECT_TRUE(std::equal(la.begin(), la.end(), lb.begin(), lb.end()));
  }
}

// Past a batch of rows the build runs its searches on helper threads; the
// graph must be the one inserting the rows one by one, in the order the
// build read them (slot order, as every id is new), gives.
TEST_F(IndicesTest, BatchedBuildEqualsRowByRowInserts) {
  // 2100 rows make two full batches of 1024 and a last one of 52, so both the flush in `add` and
  // the final flush of the build are exercised.
  constexpr std::uint32_t kRows = 2100;
  fill([](db::Connection& c) {
    for (std::uint32_t i = 0; i < kRows; ++i) insert_memory(c, {"r" + std::to_string(i), raw(kDim, i)});
  });
  auto conn = db::Connection::open(path());
  ASSERT_TRUE(conn.ok());
  auto built = build_vec_index_with_enc(*conn, kDim, nullptr);
  ASSERT_TRUE(built.ok());
  ASSERT_EQ(built->slot_count(), kRows);
  // The build reads rids in text order, where "r10" comes before "r2", so slot numbers differ from
  // the loop counter. This table recovers the order actually used.
  std::vector<std::string> by_slot(kRows);
  for (std::uint32_t i = 0; i < kRows; ++i) {
    const std::string id = "r" + std::to_string(i);
    by_slot[*built->slot_of(id)] = id;
  }
  HnswIndex one_by_one(kDim);
  for (std::uint32_t slot = 0; slot < kRows; ++slot) {
    ASSERT_TRUE(one_by_one.insert(by_slot[slot], built->vector_at(slot)).ok());
  }
  // The build ends with the same repair step, so the reference graph needs it too before the two
  // can be compared.
  one_by_one.ensure_all_reachable();
  expect_same_graph(one_by_one, *built);
}

TEST_F(IndicesTest, SealedVectorsIndexLikePlainOnes) {
  MasterKey key{};
  key.fill(7);
  std::vector<Hit> plain_hits;
  {
    auto db = open_store(kDim, (dir_ / "plain.db").string());
    ConnGuard g = db->conn();
    // These rows go in after the engine built its index. Leaving the scope releases the connection
    // and closes the engine, and the later open of the same file indexes them.
    for (std::uint32_t i = 0; i < 20; ++i) insert_memory(*g, {"r" + std::to_string(i), raw(kDim, i)});
  }
  {
    auto created = KorvaneDB::create_encrypted(path(), kDim, key);
    ASSERT_TRUE(created.ok()) << created.error().message();
    KorvaneDB& db = **created;
    ConnGuard g = db.conn();
    for (std::uint32_t i = 0; i < 20; ++i) {
      // Writing through the raw connection skips the engine's own sealing, so the test seals each
      // vector with the store's provider.
      auto sealed = db.encryption()->encrypt_bytes(raw(kDim, i));
      ASSERT_TRUE(sealed.ok());
      insert_memory(*g, {"r" + std::to_string(i), *sealed});
    }
  }
  auto plain = open_store(kDim, (dir_ / "plain.db").string());
  auto sealed = KorvaneDB::create_encrypted(path(), kDim, key);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  const std::vector<float> q = seeded_vector(kDim, 5);
  auto a = plain->search_state()->delta->search(q, 5);
  auto b = (*sealed)->search_state()->delta->search(q, 5);
  ASSERT_TRUE(a.ok() && b.ok());
  // Opening a seal gives back the exact float bytes, so ids, distances and their order must agree
  // without any tolerance.
  EXPECT_EQ(*a, *b);
  auto width = (*sealed)->stored_vector_dim();
  ASSERT_TRUE(width.ok());
  EXPECT_EQ(*width, kDim);

  // A seal that does not open (another key) fails the open.
  MasterKey wrong{};
  wrong.fill(8);
  EXPECT_FALSE(KorvaneDB::create_encrypted(path(), kDim, wrong).ok());
}

TEST_F(IndicesTest, StoredVectorDimReadsTheFirstHotVectorByRid) {
  auto db = open_store(384);
  auto none = db->stored_vector_dim();
  ASSERT_TRUE(none.ok());
  // A store without a hot vector is not an error: the result is ok and holds no width.
  EXPECT_EQ(*none, std::nullopt);
  {
    ConnGuard g = db->conn();
    // "a" is first by rid but not hot, so it is passed over. "b" has 1536 bytes, which is 384
    // floats, and "c" with its 25 floats comes too late to matter.
    insert_memory(*g, {"a", Bytes(768, 0), "cold"});
    insert_memory(*g, {"b", Bytes(1536, 0)});
    insert_memory(*g, {"c", Bytes(100, 0)});
  }
  auto width = db->stored_vector_dim();
  ASSERT_TRUE(width.ok());
  EXPECT_EQ(*width, 384u);
}

TEST_F(IndicesTest, RebuildInstallsUnderTheRunningDelta) {
  auto db = open_store(kDim);
  auto empty = db->rebuild_vec_index();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, 0u);
  auto delta = db->search_state()->delta;
  // This entry lives in the delta alone and has no stored row, so the rebuild below returns 1 and
  // not 2.
  ASSERT_TRUE(delta->append_inner("pending", seeded_vector(kDim, 50), 1, true).ok());
  {
    ConnGuard g = db->conn();
    insert_memory(*g, {"x", raw(kDim, 9)});
  }
  auto rebuilt = db->rebuild_vec_index();
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(*rebuilt, 1u);
  // A rebuild replaces the cold index inside the delta and leaves the delta object in place, so
  // pointers taken earlier remain current.
  EXPECT_EQ(db->search_state()->delta, delta);
  EXPECT_EQ(delta->delta_len(), 1u);  // the delta's own entries stay
  auto hits = delta->search(seeded_vector(kDim, 9), 2);
  ASSERT_TRUE(hits.ok());
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ((*hits)[0].id, "x");
}

TEST_F(IndicesTest, RebuildIsDeferredWhenTheGenerationMoves) {
  auto db = open_store(kDim);
  // Holding the old index lets the end of the test compare identity, not just contents.
  auto old_cold = db->search_state()->delta->cold();
  std::optional<Result<std::size_t>> outcome;
  std::thread rebuild;
  {
    // Holding the write connection parks the rebuild after it noted the
    // generation, so the embedding space can change under it.
    ConnGuard hold = db->conn();
    rebuild = std::thread([&] { outcome.emplace(db->rebuild_vec_index()); });
    // The pause lets the thread note generation 0 and block on the connection. Were it to start
    // only after the publish, it would see 4 both before and after its build and would install the
    // index.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The copy points at the same delta, so the generation is the only thing that changes under
    // the rebuild.
    auto next = std::make_shared<SearchState>(*db->search_state());
    next->generation = 4;
    ASSERT_TRUE(db->try_publish_search_state(std::move(next)).ok());
  }
  // The join has to wait until `hold` is gone, because the rebuild cannot finish without the write
  // connection.
  rebuild.join();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().message(),
            "rebuild_vec_index deferred: generation moved 0 -> 4 during the rebuild; the built "
            "index holds vectors from the old embedding space. Nothing was installed \u2014 the "
            "rebuilt index was discarded rather than mixed into a different embedding space. "
            "Retry the rebuild.");
  EXPECT_EQ(db->search_state()->delta->cold(), old_cold);
}

TEST_F(IndicesTest, GraphRebuildCountsEntities) {
  auto db = open_store(kDim);
  auto empty = db->rebuild_graph_index();
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(*empty, 0u);
  {
    ConnGuard g = db->conn();
    // The rows are written behind the engine's back, so the count of 2 can only come from a fresh
    // read of the store.
    ASSERT_TRUE(g->exec("INSERT INTO entities (name, first_seen, last_seen) VALUES "
                        "('alice', 1, 1), ('bob', 1, 1)")
                    .ok());
  }
  auto two = db->rebuild_graph_index();
  ASSERT_TRUE(two.ok()) << two.error().message();
  EXPECT_EQ(*two, 2u);
}

}  // namespace
}  // namespace korvane
