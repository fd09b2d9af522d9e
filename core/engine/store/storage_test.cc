/*
 * Checks how memories are scored and sorted by value, and how they move between the hot and the
 * cold tier. The score and sort tests call free functions with a fixed clock; the move tests run
 * once on a plain store and once on an encrypted one. A move test writes rows and index entries
 * itself through add_memory, calls archive or hydrate, and then compares what the tables, the op
 * log or the search index show. Vectors are derived from the rid and chunk number, so a test
 * recomputes the expected bytes instead of storing them.
 */
#include "engine/store/storage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/compression.h"
#include "base/encryption.h"
#include "base/vector_bytes.h"
#include "engine/engine.h"
#include "engine/index/search_state.h"
#include "vector/chunk.h"
#include "vector/delta_index.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDim = 8;
constexpr double kWeek = 604800.0;
constexpr double kDay = 86400.0;
// A fixed clock, passed to each scoring call, keeps the expected scores independent of when the
// test runs.
constexpr double kNow = 1.7e9;

// --------------------------------------------------------- value score

TEST(TierValueScoreTest, MatchesWorkedExamples) {
  EXPECT_DOUBLE_EQ(tier_value_score({1.0, kWeek, kNow, kNow, 0}, kNow), 1.0);
  // The expected values are rounded to five decimals, hence a tolerance of half a unit in the last
  // one (5e-6).
  EXPECT_NEAR(tier_value_score({0.5, kDay, kNow - kDay, kNow - kWeek, 20}, kNow), 0.79715, 5e-6);
  EXPECT_NEAR(tier_value_score({0.5, 0.0, kNow, kNow - kWeek, 3}, kNow), 0.37482, 5e-6);
}

TEST(TierValueScoreTest, FutureTimesCountAsNowAndNegativeAccessesAsNone) {
  // The reference has both times at kNow and no accesses. Times 500 and 900 seconds ahead and a
  // count of -4 must give this same score, neither raising nor lowering it.
  const double base = tier_value_score({0.7, kDay, kNow, kNow, 0}, kNow);
  EXPECT_DOUBLE_EQ(tier_value_score({0.7, kDay, kNow + 500, kNow + 900, -4}, kNow), base);
}

TEST(TierValueScoreTest, AccessTermSaturatesAtTwentyAndNeverExceedsOnePointFive) {
  const double at20 = tier_value_score({1.0, kWeek, kNow, kNow, 20}, kNow);
  EXPECT_DOUBLE_EQ(at20, 1.5);
  // A count far past 20 must give the same 1.5, so a heavily used memory cannot grow its score
  // without bound.
  EXPECT_DOUBLE_EQ(tier_value_score({1.0, kWeek, kNow, kNow, 1'000'000'000'000}, kNow), at20);
}

TEST(SortByValueTest, StableAscendingUnderTotalOrder) {
  // The input covers the cases a plain less-than gets wrong or leaves open: two zeros of different
  // sign, a tie (c and e at 0.2) and a NaN, which would break the strict ordering a sort needs.
  std::vector<ScoredRid> v = {{"a", 0.9}, {"b", 0.0}, {"c", 0.2}, {"d", -0.0},
                              {"e", 0.2}, {"f", std::nan("")}, {"g", 0.5}};
  sort_by_value(v);
  std::vector<std::string> order;
  for (const ScoredRid& s : v) order.push_back(s.rid);
  // -0.0 sorts before 0.0, so d passes b although it came later. The tied c and e keep their input
  // order, and the NaN of f goes last.
  EXPECT_EQ(order, (std::vector<std::string>{"d", "b", "c", "e", "g", "a", "f"}));
}

// ------------------------------------------------------------ moves

std::vector<float> vec(std::uint32_t seed) {
  std::vector<float> v(kDim);
  for (std::size_t i = 0; i < kDim; ++i) {
    // Depends on the seed and position only, so a call with the same seed gives the same floats.
    // Seed 0 starts with sin(1), sin(4), sin(7).
    v[i] = static_cast<float>(std::sin(static_cast<double>(seed * 7 + i * 3 + 1)));
  }
  return v;
}

// The bool parameter selects the store: true for encrypted, false for plain. Tests go through seal
// and unseal for blobs, so one body serves both.
class TieringTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
      if (c == '/') c = '_';  // parameterised names carry a slash
    }
    // The process id and test name keep test processes running side by side out of each other's
    // folders. A slash left in the name would split it into nested folders.
    dir_ = fs::temp_directory_path() / ("kv_tiering_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    open();
  }
  void TearDown() override {
    // The engine is closed before its folder is removed, so it no longer has the store file open.
    db_.reset();
    fs::remove_all(dir_);
  }

  bool encrypted() const { return GetParam(); }

  void open() {
    // Also used in mid-test to reopen the same file. The old engine must be gone first, so that
    // the new one starts from what was stored and not beside a live one.
    db_.reset();
    const std::string path = (dir_ / "store.db").string();
    auto db = encrypted() ? KorvaneDB::create_encrypted(path, kDim, MasterKey{})
                          : KorvaneDB::create(path, kDim);
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
  }

  // Turns plain bytes into the form the store's blob columns hold, for rows the tests write by
  // SQL, past the engine's own encryption. unseal is the inverse for rows read back.
  Bytes seal(const Bytes& plain) {
    if (!encrypted()) return plain;
    auto sealed = db_->encryption()->encrypt_bytes(plain);
    EXPECT_TRUE(sealed.ok());
    return *sealed;
  }
  Bytes unseal(const Bytes& stored) {
    if (!encrypted()) return stored;
    auto plain = db_->encryption()->decrypt_bytes(stored);
    EXPECT_TRUE(plain.ok());
    return *plain;
  }

  // A hot memory row with `chunks` chunk vectors, also published in the
  // index as the write path would.
  void add_memory(const std::string& rid, std::size_t chunks) {
    ConnGuard guard = db_->conn();
    auto stmt = guard->prepare(
        "INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access) "
        "VALUES (?1, 'text', ?2, 1.0, 1.0, 1.0)");
    ASSERT_TRUE(stmt.ok());
    const Bytes blob = seal(serialize_f32(vec(seed(rid, 0))));
    ASSERT_TRUE(stmt->bind_text(1, rid).ok());
    ASSERT_TRUE(stmt->bind_blob(2, ByteView(blob)).ok());
    ASSERT_TRUE(stmt->run().ok());
    auto state = db_->search_state();
    // fetch_add returns the old value, so adding 1 gives the number just claimed. The memory and
    // all its chunks are appended under this one number.
    const std::uint64_t seq = db_->counters().delta_seq.fetch_add(1) + 1;
    ASSERT_TRUE(state->delta->append_inner(rid, vec(seed(rid, 0)), seq, true).ok());
    // Chunk numbers start at 1 because 0 stands for the memory's own vector, in seed and
    // searchable alike. add_memory(rid, 2) therefore makes three index entries.
    for (std::uint32_t i = 1; i <= chunks; ++i) {
      auto c = guard->prepare(
          "INSERT INTO memory_chunks (rid, chunk_idx, embedding) VALUES (?1, ?2, ?3)");
      ASSERT_TRUE(c.ok());
      const Bytes chunk_blob = seal(serialize_f32(vec(seed(rid, i))));
      ASSERT_TRUE(c->bind_text(1, rid).ok());
      ASSERT_TRUE(c->bind_int64(2, i).ok());
      ASSERT_TRUE(c->bind_blob(3, ByteView(chunk_blob)).ok());
      ASSERT_TRUE(c->run().ok());
      ASSERT_TRUE(
          state->delta->append_inner(chunk::chunk_key(rid, i), vec(seed(rid, i)), seq, true).ok());
    }
  }

  static std::uint32_t seed(const std::string& rid, std::uint32_t chunk) {
    // The factor 17 leaves room for chunks 0 to 16 before the next hash value's seeds begin. A
    // hash remainder of 5 gives 85 for the memory itself and 87 for its chunk 2.
    return static_cast<std::uint32_t>(std::hash<std::string>{}(rid) % 1000) * 17 + chunk;
  }

  std::string scalar_text(const std::string& sql) {
    ConnGuard guard = db_->conn();
    auto v = guard->query_opt_text(sql);
    EXPECT_TRUE(v.ok());
    // No row and NULL both come back as an empty string; a failing query does too, but also fails
    // the test.
    return v.ok() && *v ? **v : "";
  }

  Bytes memory_blob(const std::string& rid) {
    ConnGuard guard = db_->conn();
    auto stmt = guard->prepare("SELECT embedding FROM memories WHERE rid = ?1");
    EXPECT_TRUE(stmt.ok() && stmt->bind_text(1, rid).ok() && stmt->step_row().ok());
    return stmt->column_blob(0);
  }
  std::vector<Bytes> chunk_blobs(const std::string& rid) {
    ConnGuard guard = db_->conn();
    auto stmt =
        guard->prepare("SELECT embedding FROM memory_chunks WHERE rid = ?1 ORDER BY chunk_idx");
    EXPECT_TRUE(stmt.ok() && stmt->bind_text(1, rid).ok());
    std::vector<Bytes> out;
    while (*stmt->step()) out.push_back(stmt->column_blob(0));
    return out;
  }

  // Whether a search for the vector of `rid`'s chunk `chunk` (0: its own
  // vector) finds it.
  bool searchable(const std::string& rid, std::uint32_t chunk) {
    auto hits = db_->search_state()->delta->search_with_windows(vec(seed(rid, chunk)), 3);
    EXPECT_TRUE(hits.ok());
    for (const IndexedHit& h : *hits) {
      // Being returned is not enough: the rid, the chunk and a near-zero distance must all match,
      // so a neighbour with a similar vector does not count. The small tolerance absorbs float
      // rounding.
      if (h.rid == rid && h.chunk == chunk && h.distance < 1e-6) return true;
    }
    return false;
  }

  fs::path dir_;
  std::unique_ptr<KorvaneDB> db_;
};

TEST_P(TieringTest, ArchiveThenHydrateRestoresExactBytesAndSearchability) {
  add_memory("m1", 2);
  // A second, hot memory keeps the index populated, so the missing hits for m1 are not just those
  // of an empty index.
  add_memory("other", 0);
  const Bytes raw = serialize_f32(vec(seed("m1", 0)));

  auto archived = db_->archive("m1");
  ASSERT_TRUE(archived.ok()) << archived.error().message();
  EXPECT_TRUE(*archived);
  EXPECT_EQ(scalar_text("SELECT storage_tier FROM memories WHERE rid = 'm1'"), "cold");

  const Bytes cold = unseal(memory_blob("m1"));
  // Stops the test here if the blob is not compressed, as the next line dereferences the
  // decompressed result.
  ASSERT_TRUE(has_zstd_magic(cold));
  EXPECT_EQ(serialize_f32(*decompress_embedding(cold)), raw);
  for (const Bytes& chunk : chunk_blobs("m1")) EXPECT_TRUE(has_zstd_magic(unseal(chunk)));
  EXPECT_FALSE(searchable("m1", 0));
  EXPECT_FALSE(searchable("m1", 1));
  EXPECT_FALSE(searchable("m1", 2));

  // A move with nothing to do is a success holding false, not an error.
  EXPECT_FALSE(*db_->archive("m1"));  // already cold

  auto hydrated = db_->hydrate("m1");
  ASSERT_TRUE(hydrated.ok()) << hydrated.error().message();
  EXPECT_TRUE(*hydrated);
  EXPECT_EQ(scalar_text("SELECT storage_tier FROM memories WHERE rid = 'm1'"), "hot");
  EXPECT_EQ(unseal(memory_blob("m1")), raw);
  const std::vector<Bytes> chunks = chunk_blobs("m1");
  // The size is asserted before indexing. The blobs come ordered by chunk_idx, so chunks[0] is
  // chunk 1.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(unseal(chunks[0]), serialize_f32(vec(seed("m1", 1))));
  EXPECT_EQ(unseal(chunks[1]), serialize_f32(vec(seed("m1", 2))));
  EXPECT_TRUE(searchable("m1", 0));
  EXPECT_TRUE(searchable("m1", 1));
  EXPECT_TRUE(searchable("m1", 2));
  EXPECT_FALSE(*db_->hydrate("m1"));  // already hot
}

TEST_P(TieringTest, ColdMemoryStaysOutOfTheIndexAfterReopen) {
  add_memory("m1", 1);
  ASSERT_TRUE(*db_->archive("m1"));
  // Reopening drops the in-memory state, so this checks what the index holds when it comes from
  // the stored rows, first for a cold memory and then for a hot one.
  open();
  EXPECT_FALSE(searchable("m1", 0));
  EXPECT_FALSE(searchable("m1", 1));
  ASSERT_TRUE(*db_->hydrate("m1"));
  open();
  EXPECT_TRUE(searchable("m1", 0));
  EXPECT_TRUE(searchable("m1", 1));
}

TEST_P(TieringTest, HydrateOfAForgottenMemoryKeepsItOutOfTheIndex) {
  add_memory("m1", 1);
  ASSERT_TRUE(*db_->archive("m1"));
  {
    // The guard lives in this block alone, so the connection is given back before hydrate runs.
    ConnGuard guard = db_->conn();
    ASSERT_TRUE(
        guard->exec("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = 'm1'")
            .ok());
  }
  auto hydrated = db_->hydrate("m1");
  ASSERT_TRUE(hydrated.ok());
  // The tier and bytes are restored as for any other memory; only the index entries are withheld.
  EXPECT_TRUE(*hydrated);
  EXPECT_EQ(scalar_text("SELECT storage_tier FROM memories WHERE rid = 'm1'"), "hot");
  EXPECT_EQ(unseal(memory_blob("m1")), serialize_f32(vec(seed("m1", 0))));
  EXPECT_FALSE(searchable("m1", 0));
  EXPECT_FALSE(searchable("m1", 1));
}

TEST_P(TieringTest, ArchiveLogsOneEntryWithRidAndUpdatedAt) {
  add_memory("m1", 0);
  ASSERT_TRUE(*db_->archive("m1"));
  ConnGuard guard = db_->conn();
  auto stmt = guard->prepare(
      "SELECT target_rid, payload, applied FROM oplog WHERE op_type = 'archive'");
  ASSERT_TRUE(stmt.ok() && stmt->step_row().ok());
  EXPECT_EQ(stmt->column_text(0), "m1");
  EXPECT_EQ(stmt->column_int64(2), 1);
  // The payload goes through the engine's decoder so that the same check works for the encrypted
  // store.
  auto payload = db_->decode_oplog_payload(stmt->column_text(1));
  ASSERT_TRUE(payload.ok());
  const nlohmann::json j = nlohmann::json::parse(*payload);
  // Exactly two keys: an extra field in the payload fails here.
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j["rid"], "m1");
  EXPECT_TRUE(j["updated_at"].is_number());
  // No second row: the archive wrote a single entry.
  EXPECT_FALSE(*stmt->step());
}

TEST_P(TieringTest, RefusedHydrateChangesNothing) {
  add_memory("m1", 1);
  ASSERT_TRUE(*db_->archive("m1"));
  const Bytes cold = memory_blob("m1");
  // A damaged frame under the magic fails the move with an error and leaves
  // the row as it was.
  Bytes damaged(kZstdMagic.begin(), kZstdMagic.end());
  // The magic plus one byte looks compressed to a check of the first bytes but holds no complete
  // frame. Only the chunk is damaged, so the memory's intact blob must not be restored on its own.
  damaged.push_back(0x01);
  {
    ConnGuard guard = db_->conn();
    auto stmt = guard->prepare("UPDATE memory_chunks SET embedding = ?1 WHERE rid = 'm1'");
    const Bytes sealed = seal(damaged);
    ASSERT_TRUE(stmt.ok() && stmt->bind_blob(1, ByteView(sealed)).ok() && stmt->run().ok());
  }
  auto hydrated = db_->hydrate("m1");
  ASSERT_FALSE(hydrated.ok());
  EXPECT_EQ(hydrated.error().kind(), ErrorKind::kDatabase);
  EXPECT_EQ(scalar_text("SELECT storage_tier FROM memories WHERE rid = 'm1'"), "cold");
  // Compares the stored bytes without unsealing them: the row must not have been rewritten at all.
  EXPECT_EQ(memory_blob("m1"), cold);
  EXPECT_FALSE(searchable("m1", 0));
  ConnGuard guard = db_->conn();
  EXPECT_EQ(*guard->query_int64("SELECT COUNT(*) FROM oplog WHERE op_type = 'hydrate'"), 0);
}

TEST_P(TieringTest, HydrateRefusedByAFullDeltaLeavesTheMemoryCold) {
  // Room for three entries: the memory and its chunk, then one more.
  ::setenv("KORVANEDB_DELTA_MAX", "3", 1);
  // SetUp already opened the store with the default limit. Opening it again while the variable is
  // set applies the small one, and unsetting it right after keeps it from later tests.
  open();
  ::unsetenv("KORVANEDB_DELTA_MAX");
  add_memory("m1", 1);
  ASSERT_TRUE(*db_->archive("m1"));
  // m1 took two entries and archiving does not free them, so this one makes 2 + 1 = 3 and the
  // delta is full. Hydrating m1 would need two more.
  add_memory("filler", 0);

  auto hydrated = db_->hydrate("m1");
  ASSERT_FALSE(hydrated.ok());
  EXPECT_EQ(hydrated.error().kind(), ErrorKind::kIngestQueueFull);
  EXPECT_EQ(scalar_text("SELECT storage_tier FROM memories WHERE rid = 'm1'"), "cold");
  EXPECT_TRUE(has_zstd_magic(unseal(memory_blob("m1"))));
  // Still three: the refused hydrate left no partial entry behind.
  EXPECT_EQ(db_->search_state()->delta->delta_len(), 3u);
}

// Bool() yields false and true, and the lambda turns them into the Plain and Encrypted suffixes of
// the test names.
INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, TieringTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Encrypted") : std::string("Plain");
                         });

}  // namespace
}  // namespace korvane
