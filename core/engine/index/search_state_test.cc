/*
 * Checks how a store's embedding identity moves through attaching, embedding, adopting and
 * reopening. The store tests attach scripted embedders with chosen fingerprints, then look at both
 * places where identity lives: the published state in memory and the metadata rows on disk. The
 * two can differ, since attaching changes only the state while the first successful embedding or
 * an adoption writes the rows. The order of setup matters: whether a memory is inserted before or
 * after an embedder is attached decides if the space is Unknown or Known. The remaining tests
 * cover the parsing of re-embedding records and the byte order of the vector hash.
 */
#include "engine/index/search_state.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/hex.h"
#include "embedder/default.h"
#include "embedder/downloaded.h"
#include "engine/store/meta.h"
#include "engine/store/open_steps.h"
#include "engine/recall/search_test_support.h"
#include "vector/delta_index.h"

namespace korvane {
namespace {

using testing_support::insert_memory;
using testing_support::MemoryRow;
using testing_support::ScriptedEmbedder;
using testing_support::StoreTest;

// Neither the bundled model's width (64) nor the catalogue default (256), so a store opened with
// it starts without an embedder.
constexpr std::size_t kDim = 8;

// The name is "scripted" whatever the fingerprint, so these tests tell embedders apart by
// fingerprint alone. No fingerprint stands for a model that cannot be identified.
std::shared_ptr<ScriptedEmbedder> embedder_with(std::optional<std::string> fingerprint,
                                                std::size_t dim = kDim,
                                                ScriptedEmbedder::Fn fn = nullptr) {
  return std::make_shared<ScriptedEmbedder>(dim, std::move(fingerprint), "scripted", std::move(fn));
}

// An absent key and a failed read both return nothing, but a failed read also fails the test. The
// guard ends with the call, so no connection is held while the test goes on.
std::optional<std::string> meta_of(KorvaneDB& db, std::string_view key) {
  ConnGuard guard = db.conn();
  auto v = get_meta(*guard, key);
  EXPECT_TRUE(v.ok());
  return v.ok() ? *v : std::nullopt;
}

// Adds one active memory with a vector, so the store counts as indexed.
void add_indexed_memory(KorvaneDB& db) {
  ConnGuard guard = db.conn();
  // The row goes in through SQL and not through the engine, so the published state does not
  // change. Only the count that set_embedder takes sees it.
  insert_memory(*guard, MemoryRow{"m1", serialize_f32(std::vector<float>(kDim, 1.0f))});
}

class SearchStateTest : public StoreTest {};

// A new store knows its width but no model, so embed() must fail with its own error kind instead
// of returning a vector.
TEST_F(SearchStateTest, FirstStateIsUnknownWithoutEmbedder) {
  auto db = open_store(kDim);
  auto state = db->search_state();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->provenance, EmbeddingProvenance::make_unknown(kDim));
  EXPECT_FALSE(db->has_embedder());
  EXPECT_EQ(state->generation, 0u);
  ASSERT_NE(state->delta, nullptr);
  EXPECT_EQ(state->delta->dim(), kDim);
  // The carried settings are the struct's defaults, as make_first_search_state does not set them.
  EXPECT_EQ(state->carried.max_links, 16u);
  EXPECT_EQ(state->carried.ef_construction, 200u);
  EXPECT_EQ(state->carried.ef_search, 50u);
  auto embedded = db->embed("x");
  ASSERT_FALSE(embedded.ok());
  EXPECT_EQ(embedded.error().kind(), ErrorKind::kNoEmbedder);
}

// Width is checked before fingerprints, so even an empty store, whose space could still be
// redefined, refuses another width.
TEST_F(SearchStateTest, OtherWidthIsRefusedWithTheIndexedCount) {
  auto db = open_store(64);
  // The built-in model is attached at 64; a 256-wide one is refused.
  Status st = db->set_embedder(embedder_with("sha256:wide", 256));
  ASSERT_FALSE(st.ok());
  // The arguments are the store's width, the indexed count and the offered width; the count is 0
  // because no memory was inserted.
  EXPECT_EQ(st.error(), Error::embedder_dimension_change(64, 0, 256));
}

// With nothing indexed no vector can be misread, so each attachment redefines the space, from
// "blake3:a" to "blake3:b" and then back to Unknown.
TEST_F(SearchStateTest, EmptyStoreTakesTheLastAttachedEmbeddersIdentity) {
  auto db = open_store(kDim);
  ASSERT_TRUE(db->set_embedder(embedder_with("blake3:a")).ok());
  ASSERT_TRUE(db->set_embedder(embedder_with("blake3:b")).ok());
  auto state = db->search_state();
  EXPECT_EQ(state->provenance, EmbeddingProvenance::make_known("blake3:b", "scripted", kDim));
  EXPECT_EQ(state->embedder_digest, "blake3:b");
  EXPECT_TRUE(db->has_embedder());
  // An embedder without a fingerprint on an empty store leaves the space unknown.
  ASSERT_TRUE(db->set_embedder(embedder_with(std::nullopt)).ok());
  EXPECT_EQ(db->search_state()->provenance, EmbeddingProvenance::make_unknown(kDim));
}

TEST_F(SearchStateTest, IndexedStoreRefusesAnotherFingerprintAndKeepsTheOldEmbedder) {
  auto db = open_store(kDim);
  // Attached before the memory is inserted, so the space is already Known when the first vector
  // counts. In the reverse order it would stay Unknown and accept the embedders refused below.
  ASSERT_TRUE(db->set_embedder(embedder_with("blake3:a")).ok());
  add_indexed_memory(*db);
  // The second candidate has no fingerprint; it cannot prove that it is the same model, so it is
  // refused like a different one.
  for (const std::optional<std::string>& other : {std::optional<std::string>("blake3:b"),
                                                  std::optional<std::string>()}) {
    Status st = db->set_embedder(embedder_with(other));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), Error::embedder_change("blake3:a", other, kDim, 1));
    // The refusal came before any publish, so the first embedder is still active.
    EXPECT_EQ(db->search_state()->embedder_digest, "blake3:a");
  }
  // The same fingerprint in a new embedder object is accepted, since identity rests on the digest
  // and not on the instance.
  EXPECT_TRUE(db->set_embedder(embedder_with("blake3:a")).ok());
}

TEST_F(SearchStateTest, IndexedStoreOfUnknownSpaceAcceptsAnyEmbedderAndStaysUnknown) {
  auto db = open_store(kDim);
  // Inserted while no embedder is attached, so nothing says which model made this vector.
  add_indexed_memory(*db);
  ASSERT_TRUE(db->set_embedder(embedder_with("blake3:x")).ok());
  // Attaching must not claim the old vector for "blake3:x"; only an explicit adoption does that.
  EXPECT_EQ(db->search_state()->provenance, EmbeddingProvenance::make_unknown(kDim));
}

TEST_F(SearchStateTest, PublishRefusesALowerGenerationOnly) {
  auto db = open_store(kDim);
  // Publishes a copy of the current state that differs in nothing but its generation.
  auto at = [&](std::uint64_t g) {
    auto next = std::make_shared<SearchState>(*db->search_state());
    next->generation = g;
    return db->try_publish_search_state(std::move(next));
  };
  // The generation goes from 0 to 5, then 3 is refused and 5 is accepted again: the rule is "not
  // lower", not "strictly higher".
  ASSERT_TRUE(at(5).ok());
  Status stale = at(3);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), Error::stale_generation(5, 3));
  EXPECT_EQ(db->search_state()->generation, 5u);
  EXPECT_TRUE(at(5).ok());
}

TEST_F(SearchStateTest, HeldStateOutlivesANewerPublish) {
  auto db = open_store(kDim);
  // Taken before the attachment, so it must go on showing a state without an embedder.
  auto held = db->search_state();
  ASSERT_TRUE(db->set_embedder(embedder_with("blake3:a")).ok());
  EXPECT_EQ(held->embedder, nullptr);
  // Both states point to the same delta index, so a holder of the old state still sees entries
  // added to it later.
  EXPECT_EQ(held->delta, db->search_state()->delta);
}

TEST_F(SearchStateTest, FirstEmbedStampsTheIdentityOnce) {
  {
    // The inner scope closes this handle before the store is opened again below, which stands in
    // for a later process.
    auto db = open_store(kDim);
    ASSERT_TRUE(db->set_embedder(embedder_with("blake3:a")).ok());
    EXPECT_EQ(meta_of(*db, "embedder_digest"), std::nullopt);  // attaching writes nothing
    ASSERT_TRUE(db->embed("hello").ok());
    EXPECT_EQ(meta_of(*db, "embedder_digest"), "blake3:a");
    EXPECT_EQ(meta_of(*db, "embedder_dim"), std::to_string(kDim));
    EXPECT_EQ(meta_of(*db, "embedder_name"), "scripted");
  }
  // A later process with no indexed memory may attach another model, but the
  // recorded identity stays.
  auto db = open_store(kDim);
  // The reopened store takes its Known provenance from the recorded rows, before any embedder with
  // that fingerprint is attached.
  EXPECT_EQ(db->search_state()->provenance,
            EmbeddingProvenance::make_known("blake3:a", "scripted", kDim));
  // Accepted although another digest is recorded, because set_embedder goes by the indexed count,
  // which is 0 here.
  ASSERT_TRUE(db->set_embedder(embedder_with("blake3:b")).ok());
  // Embedding with the second model succeeds, but its identity is not written over the recorded
  // one.
  ASSERT_TRUE(db->embed("hello").ok());
  EXPECT_EQ(meta_of(*db, "embedder_digest"), "blake3:a");
  auto identity = db->embedder_identity();
  ASSERT_TRUE(identity.ok());
  ASSERT_TRUE(identity->has_value());
  EXPECT_EQ((*identity)->digest, "blake3:a");
}

TEST_F(SearchStateTest, RecordedIdentityOfAnotherWidthGivesAnUnknownFirstState) {
  {
    auto db = open_store(kDim);
    ConnGuard guard = db->conn();
    // Records a width of 16 in a store that is 8 wide. Such an identity cannot describe this
    // store's vectors, so the reopened state must not present it as Known.
    ASSERT_TRUE(persist_embedder_identity(*guard, std::nullopt, "blake3:w", 16).ok());
  }
  auto db = open_store(kDim);
  EXPECT_EQ(db->search_state()->provenance, EmbeddingProvenance::make_unknown(kDim));
}

TEST_F(SearchStateTest, PersistNeverReplacesAnotherDigest) {
  auto db = open_store(kDim);
  ConnGuard guard = db->conn();
  ASSERT_TRUE(persist_embedder_identity(*guard, "one", "blake3:a", 8).ok());
  // Reports success yet writes nothing: none of the three keys may mix the second identity with
  // the first, so the width stays 8 and not 9.
  ASSERT_TRUE(persist_embedder_identity(*guard, "two", "blake3:b", 9).ok());
  EXPECT_EQ(*get_meta(*guard, "embedder_digest"), "blake3:a");
  EXPECT_EQ(*get_meta(*guard, "embedder_dim"), "8");
  EXPECT_EQ(*get_meta(*guard, "embedder_name"), "one");
}

TEST_F(SearchStateTest, EmbedChecksWidthAndFiniteness) {
  auto db = open_store(kDim);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // `index` is the position of the offending element; a wrong width has no single offender, so it
  // stays empty there.
  struct Case {
    Vector out;
    std::string message;
    std::optional<std::size_t> index;
  };
  // Three values fail the width check before any element is looked at. The other two have all 8,
  // with the bad value at position 2 and at the last position, 7, which shows that the scan
  // reaches the end.
  const Case cases[] = {
      {Vector(3, 1.0f), "invalid embedding at embed(): dimension mismatch: expected 8, got 3", {}},
      {Vector{1, 2, nan, 4, 5, 6, 7, 8},
       "invalid embedding at embed(): non-finite element NaN at index 2", 2},
      {Vector{1, 2, 3, 4, 5, 6, 7, -inf},
       "invalid embedding at embed(): non-finite element -inf at index 7", 7},
  };
  for (const Case& c : cases) {
    // Each round replaces the embedder of the previous one. That is allowed because nothing is
    // indexed and the fingerprint stays the same.
    ASSERT_TRUE(db->set_embedder(embedder_with("blake3:a", kDim, [&](std::string_view) {
                      return Result<Vector>(c.out);
                    })).ok());
    auto r = db->embed("t");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidEmbedding);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().element_index(), c.index);
  }
  // Nothing was embedded successfully, so nothing was stamped.
  EXPECT_EQ(meta_of(*db, "embedder_digest"), std::nullopt);
}

TEST_F(SearchStateTest, EmbedderFailureIsAnInferenceErrorWithItsText) {
  auto db = open_store(kDim);
  ASSERT_TRUE(db->set_embedder(embedder_with("blake3:a", kDim, [](std::string_view) {
                    // Already an inference error, so it must come back unchanged and not be
                    // wrapped a second time.
                    return Result<Vector>(Error::inference("model exploded"));
                  })).ok());
  auto r = db->embed("t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::inference("model exploded"));

  ASSERT_TRUE(db->set_embedder(embedder_with("blake3:a", kDim, [](std::string_view) {
                    // Another error kind must arrive as an inference error whose text keeps the
                    // original prefix, "model loading error: ".
                    return Result<Vector>(Error::model_loading("gone"));
                  })).ok());
  r = db->embed("t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::inference("model loading error: gone"));
}

TEST_F(SearchStateTest, AdoptionRecordsOnceAndRefusesAnotherRecordedDigest) {
  auto db = open_store(kDim);
  // Fails before the database is touched, since no embedder with a fingerprint is attached.
  auto refused = db->adopt_embedder_identity();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "invalid input: no fingerprinted embedder is attached, so there is no identity to "
            "adopt; attach one with set_embedder() first");

  add_indexed_memory(*db);  // an indexed store of unknown space
  // Accepted because the space is Unknown, but the provenance stays Unknown until the adoption
  // below.
  ASSERT_TRUE(db->set_embedder(embedder_with("blake3:a")).ok());
  ASSERT_EQ(db->search_state()->provenance, EmbeddingProvenance::make_unknown(kDim));
  // The first round writes the identity and publishes a Known state; the second finds the same
  // digest recorded and returns it early.
  for (int i = 0; i < 2; ++i) {
    auto adopted = db->adopt_embedder_identity();
    ASSERT_TRUE(adopted.ok()) << adopted.error().message();
    EXPECT_EQ(*adopted, "blake3:a");
  }
  EXPECT_EQ(db->search_state()->provenance,
            EmbeddingProvenance::make_known("blake3:a", "scripted", kDim));
  EXPECT_EQ(meta_of(*db, "embedder_digest"), "blake3:a");

  {
    ConnGuard guard = db->conn();
    // Written straight to the metadata because persist_embedder_identity would leave the recorded
    // "blake3:a" in place.
    ASSERT_TRUE(put_meta(*guard, "embedder_digest", "blake3:other").ok());
  }
  auto other = db->adopt_embedder_identity();
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(),
            "invalid input: this database already records embedder blake3:other; adopting "
            "blake3:a would silently reinterpret its existing vectors. Use reembed() to move an "
            "index between embedders.");
  // The refused adoption must leave the recorded digest untouched.
  EXPECT_EQ(meta_of(*db, "embedder_digest"), "blake3:other");
}

TEST_F(SearchStateTest, DefaultEmbedderFollowsTheWidth) {
  // At this width the open attaches the bundled model, without a call to set_embedder.
  auto builtin = open_store(64);
  ASSERT_TRUE(builtin->has_embedder());
  EXPECT_EQ(builtin->search_state()->embedder_name, "potion-base-2M");
  EXPECT_EQ(builtin->search_state()->embedder_digest, bundled_embedder_fingerprint());
  auto v = builtin->embed("the weather is nice today");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->size(), 64u);

  // 384 matches neither default width, so no embedder is attached. A separate database file keeps
  // this store apart from the first.
  auto none = open_store(384, (dir_ / "other.db").string());
  EXPECT_FALSE(none->has_embedder());
}

TEST_F(SearchStateTest, NamedEmbedderOfAnotherWidthIsRefused) {
  // A populated cache folder is loaded without any network.
  const std::filesystem::path cache = dir_ / "cache";
  // Points the model cache at the test's own directory, and must be set before the model is looked
  // up by name.
  ASSERT_EQ(::setenv("XDG_CACHE_HOME", cache.c_str(), 1), 0);
  const CatalogueEntry* entry = find_catalogue_entry("potion-base-8M");
  ASSERT_NE(entry, nullptr);
  // Fills the folder that belongs to the catalogue entry, so the lookup finds the model locally.
  ASSERT_FALSE(write_out_bundled_model(model_download::model_folder(cache, *entry)).has_value());

  auto db = open_store(kDim);
  Status st = db->set_embedder_named("potion-base-8M");
  ::unsetenv("XDG_CACHE_HOME");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "invalid input: embedder \"potion-base-8M\" dim=256 but engine was opened with dim=8; "
            "either reopen with `KorvaneDB::new(path, 256)` or pick a differently-dimensioned "
            "named embedder");
  // The refusal comes before set_embedder is called, so nothing was attached.
  EXPECT_FALSE(db->has_embedder());

  // A name that is not in the catalogue fails in the fetch, before widths are compared.
  Status unknown = db->set_embedder_named("nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::kInvalidInput);
}

TEST(ReembedStatusTest, ParsesOnlyValidRecords) {
  // Every field is present, and the policy is "Pause", which differs from the default, so a
  // skipped field would show.
  auto full = parse_reembed_status(
      R"({"generation":3,"phase":"Swapping","old_embedder":"a","new_embedder_name":"b",)"
      R"("old_dim":64,"started_at_unix":12.5,"write_policy":"Pause"})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->generation, 3u);
  EXPECT_EQ(full->phase, ReembedPhase::kSwapping);
  EXPECT_EQ(full->old_embedder, "a");
  EXPECT_EQ(full->new_embedder_name, "b");
  EXPECT_EQ(full->old_dim, 64u);
  EXPECT_DOUBLE_EQ(full->started_at_unix, 12.5);
  EXPECT_EQ(full->write_policy, ReembedWritePolicy::kPause);

  // The required fields are valid and the optional ones are not: a width of -1 becomes absent, a
  // time of -5 becomes 0.0, and lower-case "pause" leaves kQueue.
  auto sparse = parse_reembed_status(
      R"({"generation":0,"phase":"Aborted","old_dim":-1,"started_at_unix":-5,"write_policy":"pause"})");
  ASSERT_TRUE(sparse.has_value());
  EXPECT_EQ(sparse->old_dim, std::nullopt);
  EXPECT_EQ(sparse->started_at_unix, 0.0);
  EXPECT_EQ(sparse->write_policy, ReembedWritePolicy::kQueue);

  // In order: malformed text, a phase in the wrong case, a negative generation, a fractional one,
  // a missing one, and valid JSON that is not an object.
  for (const char* bad : {"not json", R"({"generation":1,"phase":"swapping"})",
                          R"({"generation":-1,"phase":"Probing"})",
                          R"({"generation":2.5,"phase":"Probing"})", R"({"phase":"Probing"})",
                          R"([1,2])"}) {
    EXPECT_FALSE(parse_reembed_status(bad).has_value()) << bad;
  }
}

TEST_F(SearchStateTest, ReembedStatusReadsMeta) {
  auto db = open_store(kDim);
  EXPECT_FALSE(db->reembed_status().has_value());
  {
    ConnGuard guard = db->conn();
    // Holds just the two required fields, which is enough for a status to be reported.
    ASSERT_TRUE(put_meta(*guard, "reembed_state", R"({"generation":4,"phase":"Encoding"})").ok());
  }
  auto status = db->reembed_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->phase, ReembedPhase::kEncoding);
}

TEST(EmbeddingHashTest, HashesLittleEndianFloatBytes) {
  // The published BLAKE3 digest of empty input: an empty vector adds no length or marker bytes of
  // its own.
  EXPECT_EQ(hex_lower(embedding_hash({})),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  const std::vector<float> v = {1.0f, -2.5f, 3.25f};
  // Three floats make 12 bytes. Hashing them as a vector must match hashing the serialized blob,
  // the form in which add_indexed_memory stores a vector.
  EXPECT_EQ(embedding_hash(v), blake3_256(ByteView(serialize_f32(v))));
}

}  // namespace
}  // namespace korvane
