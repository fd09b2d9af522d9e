/*
 * Rows are placed in a store with insert_memory, then read back through DurableEmbeddingStore and
 * compared with the float bytes they began as. The cases cover tiers, absent vectors, lists longer
 * than one statement and an encrypted store. Each writing guard sits in its own scope, so the test
 * has released that connection before the read takes one.
 */
#include "engine/index/durable_embeddings.h"

#include <gtest/gtest.h>

#include "base/compression.h"
#include "base/encryption.h"
#include "engine/recall/search_test_support.h"

namespace korvane {
namespace {

using testing_support::insert_memory;
using testing_support::MemoryRow;
using testing_support::seeded_vector;
using testing_support::StoreTest;

constexpr std::size_t kDim = 8;

class DurableEmbeddingsTest : public StoreTest {};

TEST_F(DurableEmbeddingsTest, ReturnsPlainBytesOfEveryTierAndSkipsWhatHasNoVector) {
  auto db = open_store(kDim);
  const Bytes hot = serialize_f32(seeded_vector(kDim, 1));
  const Bytes cold_plain = serialize_f32(seeded_vector(kDim, 2));
  auto compressed = compress_embedding(seeded_vector(kDim, 2));
  ASSERT_TRUE(compressed.ok());
  const Bytes odd = {1, 2, 3, 4, 5};  // not a whole number of floats: returned as stored
  {
    ConnGuard g = db->conn();
    insert_memory(*g, {"hot", hot, "hot", "active", 3});
    // No generation is given here, and the read is expected to report 0 for it.
    insert_memory(*g, {"cold", *compressed, "cold", "active"});
    insert_memory(*g, {"gone", odd, "hot", "tombstoned", 1});
    insert_memory(*g, {"novector", std::nullopt});
  }
  DurableEmbeddingStore store(*db);
  EXPECT_TRUE(store.read_embeddings_for_rids({}).value().empty());

  // Six entries yield three results: the repeated rid collapses into one, "novector" has a row but
  // no vector, and "missing" has no row.
  const std::vector<std::string> rids = {"hot", "cold", "gone", "novector", "missing", "hot"};
  auto got = store.read_embeddings_for_rids(rids);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size(), 3u);
  EXPECT_EQ(got->at("hot"), (EmbeddingWithGeneration{hot, 3}));
  EXPECT_EQ(got->at("cold"), (EmbeddingWithGeneration{cold_plain, 0}));
  EXPECT_EQ(got->at("gone"), (EmbeddingWithGeneration{odd, 1}));
}

TEST_F(DurableEmbeddingsTest, LongListsAreReadInChunks) {
  auto db = open_store(kDim);
  std::vector<std::string> rids;
  {
    ConnGuard g = db->conn();
    // The 1200 rids need three statements. Only even numbers get a vector, hence 600 results, and
    // r1198 falls in the last chunk, which shows that the final, shorter one is read too.
    for (std::uint32_t i = 0; i < 1200; ++i) {
      rids.push_back("r" + std::to_string(i));
      if (i % 2 == 0) insert_memory(*g, {rids.back(), serialize_f32(seeded_vector(kDim, i))});
    }
  }
  auto got = DurableEmbeddingStore(*db).read_embeddings_for_rids(rids);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size(), 600u);
  EXPECT_EQ(got->at("r1198").embedding, serialize_f32(seeded_vector(kDim, 1198)));
}

TEST_F(DurableEmbeddingsTest, EncryptedStoreGivesTheSamePlainBytes) {
  MasterKey key{};
  key.fill(3);
  auto created = KorvaneDB::create_encrypted(path(), kDim, key);
  ASSERT_TRUE(created.ok()) << created.error().message();
  KorvaneDB& db = **created;
  const Bytes hot = serialize_f32(seeded_vector(kDim, 1));
  auto compressed = compress_embedding(seeded_vector(kDim, 2));
  ASSERT_TRUE(compressed.ok());
  {
    ConnGuard g = db.conn();
    insert_memory(*g, {"hot", *db.encryption()->encrypt_bytes(hot)});
    // Compressed first and sealed second, the reverse of the order in which the read undoes them.
    insert_memory(*g, {"cold", *db.encryption()->encrypt_bytes(*compressed), "cold"});
    // Forty bytes of 9 were never sealed with this store's key, so opening them fails before the
    // cold tier matters.
    insert_memory(*g, {"bad", Bytes(40, 9), "cold"});
  }
  DurableEmbeddingStore store(db);
  const std::vector<std::string> good = {"hot", "cold"};
  auto got = store.read_embeddings_for_rids(good);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->at("hot").embedding, hot);
  EXPECT_EQ(got->at("cold").embedding, serialize_f32(seeded_vector(kDim, 2)));

  // A readable rid is listed beside the bad one to show that a single failed seal fails the whole
  // read, not just its own entry.
  const std::vector<std::string> with_bad = {"hot", "bad"};
  auto failed = store.read_embeddings_for_rids(with_bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::kEncryption);
}

}  // namespace
}  // namespace korvane
