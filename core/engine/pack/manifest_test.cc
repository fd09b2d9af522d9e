/*
 * Pins down the fixed format of a pack manifest: its JSON text, its pack id, the bytes that get
 * signed and the content digest. The expected bytes and hashes are built by hand in the tests
 * instead of by the functions under test, so a change of order or framing shows up as a
 * difference. The JSON and payload tests work on plain values, while the PackFileTest cases run
 * against a real store and files on disk. Most cases start from full_manifest and edit a copy of
 * it.
 */
#include "engine/pack/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/hex.h"
#include "engine/pack/pack_test_support.h"

namespace korvane::pack {
namespace {

constexpr std::string_view kPath = "p.kvnpack";

PackManifest full_manifest() {
  PackManifest m;
  m.name = "Cooking";
  m.version = "1.2";
  m.origin = "chef";
  m.description = "recipes";
  m.embedder = {"potion", "blake3:abc", 64};
  m.content_digest = "blake3:" + std::string(64, '0');
  m.corpus_rows = 7;
  m.namespace_ = "kitchen";
  m.constitution = {"never guess"};
  m.coverage = {"bread", "soup"};
  m.recommended_top_k = 5;
  m.recommended_min_similarity = 0.25;
  return m;
}

// Only four keys are required, and within embedder only dim. Comparing the whole output string,
// not single keys, is what fixes the key order and the explicit nulls.
TEST(PackManifestTest, MinimalManifestReadsWithDefaultsAndWritesAllKeys) {
  auto m = parse_manifest(R"({"name":"n","version":"v","origin":"o","embedder":{"dim":3}})", kPath);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->corpus_rows, 0u);
  EXPECT_TRUE(m->constitution.empty() && m->coverage.empty());
  EXPECT_FALSE(m->description || m->content_digest || m->namespace_ || m->publisher_pubkey ||
               m->signature || m->reembedded_from || m->recommended_top_k ||
               m->recommended_min_similarity || m->embedder.name || m->embedder.digest);
  auto json = manifest_to_json(*m, kPath);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json,
            R"({"name":"n","version":"v","origin":"o","description":null,)"
            R"("embedder":{"name":null,"digest":null,"dim":3},"content_digest":null,)"
            R"("corpus_rows":0,"namespace":null,"publisher_pubkey":null,"signature":null,)"
            R"("reembedded_from":null,"constitution":[],"coverage":[],)"
            R"("recommended_top_k":null,"recommended_min_similarity":null})");
}

TEST(PackManifestTest, FullManifestRoundTripsAndDropsUnknownKeys) {
  PackManifest m = full_manifest();
  auto json = manifest_to_json(m, kPath);
  ASSERT_TRUE(json.ok());
  auto back = parse_manifest(*json, kPath);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, m);

  // The default nlohmann::json keeps object keys sorted, so this dump also presents the keys in
  // another order than the writer's. Reading therefore must not depend on order, while writing
  // again must restore it.
  nlohmann::json extra = nlohmann::json::parse(*json);
  extra["future_key"] = 1;
  auto read = parse_manifest(extra.dump(), kPath);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*manifest_to_json(*read, kPath), *json);
}

// JSON has no number for infinity. The writer turns it into null and the reader takes null as
// absent, so the value is lost without an error.
TEST(PackManifestTest, NonFiniteSimilarityIsWrittenAsNull) {
  PackManifest m = full_manifest();
  m.recommended_min_similarity = std::numeric_limits<double>::infinity();
  auto back = parse_manifest(*manifest_to_json(m, kPath), kPath);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->recommended_min_similarity.has_value());
}

// Each text breaks one rule of the parser. The top_k of 4294967296 is 2^32, one more than a uint32
// can hold, and must be refused instead of wrapping to 0. The text ending in " x" holds a complete
// object, so the parser also has to check what follows it.
TEST(PackManifestTest, MalformedTextsAreRefusedNamingTheFile) {
  const char* cases[] = {
      R"({"name":"n","version":"v","origin":"o","embedder":{}})",                 // no dim
      R"({"name":"n","version":"v","origin":"o"})",                              // no embedder
      R"({"version":"v","origin":"o","embedder":{"dim":1}})",                    // no name
      R"({"name":"n","name":"m","version":"v","origin":"o","embedder":{"dim":1}})",  // twice
      R"({"name":"n","version":"v","origin":"o","embedder":{"dim":-1}})",
      R"({"name":"n","version":"v","origin":"o","embedder":{"dim":1},"corpus_rows":"3"})",
      R"({"name":"n","version":"v","origin":"o","embedder":{"dim":1},"coverage":["a",1]})",
      R"({"name":"n","version":"v","origin":"o","embedder":{"dim":1},)"
      R"("recommended_top_k":4294967296})",
      R"({"name":1,"version":"v","origin":"o","embedder":{"dim":1}})",
      R"({"name":"n","version":"v","origin":"o","embedder":{"dim":1}} x)",
      R"(["not an object"])",
  };
  for (const char* text : cases) {
    auto m = parse_manifest(text, kPath);
    ASSERT_FALSE(m.ok()) << text;
    EXPECT_EQ(m.error().kind(), ErrorKind::kPackManifestMalformed) << text;
    // The fixed start of the message, with the path in it, is part of the contract; the detail
    // after the colon is left open.
    EXPECT_TRUE(m.error().message().starts_with("pack manifest in p.kvnpack is malformed: "))
        << m.error().message();
  }
}

TEST(PackManifestTest, PackIdIsOriginAtVersion) {
  PackManifest a = full_manifest();
  EXPECT_EQ(a.pack_id(), "chef@1.2");
  PackManifest b = a;
  b.name = "Other";
  EXPECT_EQ(b.pack_id(), a.pack_id());
  b = a;
  b.origin = "cook";
  EXPECT_NE(b.pack_id(), a.pack_id());
}

// Rebuilds the payload byte by byte: the bare tag first, then segments that begin with their
// length.
TEST(SigningPayloadTest, FramingOfAMinimalManifest) {
  PackManifest m;
  m.name = "n";
  m.version = "v";
  m.origin = "o";
  m.embedder.dim = 2;
  Bytes expected(kSigningTag.begin(), kSigningTag.end());
  auto u64 = [&](std::uint64_t v) {
    // Little-endian whatever the host: 2 becomes the byte 02 followed by seven zero bytes.
    for (int i = 0; i < 8; ++i) expected.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto text = [&](std::string_view s) {
    u64(s.size());
    expected.insert(expected.end(), s.begin(), s.end());
  };
  text("o");  // origin is framed before name
  text("n");
  text("v");
  for (int i = 0; i < 4; ++i) u64(0);  // namespace, digest, embedder name and digest
  // A number is framed like a text, with its length of 8 and then its eight bytes.
  u64(8), u64(2);                      // dim
  u64(8), u64(0);                      // corpus_rows
  u64(8), u64(0);                      // constitution
  u64(8), u64(0);                      // coverage
  // Nothing follows coverage here: an absent top_k or similarity adds no bytes, unlike the absent
  // texts above, which leave a zero length behind.
  EXPECT_EQ(signing_payload(m), expected);

  m.recommended_top_k = 0;  // a present zero still adds its segment
  Bytes with_top_k = expected;
  // Both lambdas append to expected by reference, so it is emptied and reused to build just the
  // tail. The finished prefix has already been copied to with_top_k.
  expected.clear();
  // This optional field is led by its own framed name, which tells an absent value from a present
  // 0.
  text("recommended_top_k");
  u64(8), u64(0);
  with_top_k.insert(with_top_k.end(), expected.begin(), expected.end());
  EXPECT_EQ(signing_payload(m), with_top_k);
}

TEST(SigningPayloadTest, CoveredFieldsChangeItAndOthersDoNot) {
  const PackManifest base = full_manifest();
  const Bytes payload = signing_payload(base);
  const std::vector<std::pair<const char*, std::function<void(PackManifest&)>>> covered = {
      {"origin", [](PackManifest& m) { m.origin += "x"; }},
      {"name", [](PackManifest& m) { m.name += "x"; }},
      {"version", [](PackManifest& m) { m.version += "x"; }},
      {"namespace", [](PackManifest& m) { m.namespace_.reset(); }},
      {"content_digest", [](PackManifest& m) { m.content_digest->back() = '1'; }},
      {"embedder.name", [](PackManifest& m) { m.embedder.name = "other"; }},
      {"embedder.digest", [](PackManifest& m) { m.embedder.digest.reset(); }},
      {"embedder.dim", [](PackManifest& m) { m.embedder.dim = 65; }},
      {"corpus_rows", [](PackManifest& m) { m.corpus_rows = 8; }},
      {"constitution", [](PackManifest& m) { m.constitution[0] += "!"; }},
      {"coverage", [](PackManifest& m) { m.coverage.pop_back(); }},
      {"top_k", [](PackManifest& m) { m.recommended_top_k.reset(); }},
      {"min_similarity", [](PackManifest& m) { m.recommended_min_similarity = 0.5; }},
      // Moving text between neighbouring fields must not give the same bytes.
      {"boundary", [](PackManifest& m) { m.origin = "chef1"; m.name = ".2"; m.version = ""; }},
  };
  for (const auto& [label, edit] : covered) {
    // Starts from a fresh copy each time, so a difference comes from this one edit.
    PackManifest m = base;
    edit(m);
    EXPECT_NE(signing_payload(m), payload) << label;
  }
  // The signature is computed from the payload and so cannot be part of it. The other three can
  // change without making an existing signature stale.
  PackManifest m = base;
  m.description = "changed";
  m.reembedded_from = "blake3:old";
  m.publisher_pubkey = "ab";
  m.signature = "cd";
  EXPECT_EQ(signing_payload(m), payload);

  // Both forms are framed as length 0, so the payload cannot tell an absent namespace from an
  // empty one.
  PackManifest absent = base, empty = base;
  absent.namespace_.reset();
  empty.namespace_ = "";
  EXPECT_EQ(signing_payload(absent), signing_payload(empty));
}

// Memory rows with any status, for the digest.
void add_row(db::Connection& conn, std::string_view rid, std::string_view text,
             const char* status) {
  // The ASSERT macros below return from the function they stand in, so this helper has to stay
  // void. A null status pointer is bound as SQL NULL.
  auto stmt = conn.prepare(
      "INSERT INTO memories (rid, text, created_at, updated_at, last_access, "
      "consolidation_status) VALUES (?1, ?2, 1, 1, 1, ?3)");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(stmt->bind_text(1, rid).ok());
  ASSERT_TRUE(stmt->bind_text(2, text).ok());
  ASSERT_TRUE((status ? stmt->bind_text(3, status) : stmt->bind_null(3)).ok());
  ASSERT_TRUE(stmt->run().ok());
}

using PackFileTest = PackStoreTest;

// A second writing of the digest format: the unframed tag, then for each row the byte length and
// bytes of rid and of text. The caller passes the rows already in rid order.
std::string reference_digest(const std::vector<std::pair<std::string, std::string>>& rows) {
  Blake3Hasher h;
  h.update(kContentDigestTag);
  for (const auto& [rid, text] : rows) {
    h.update_u64_le(rid.size()).update(rid).update_u64_le(text.size()).update(text);
  }
  return "blake3:" + hex_lower(h.finalize());
}

TEST_F(PackFileTest, ContentDigestCoversLiveRowsInRidOrderFramedByBytes) {
  ConnGuard conn = db_->conn();
  auto empty = compute_content_digest(*conn);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->first, reference_digest({}));
  // The 7 characters of "blake3:" plus 64 hex digits.
  EXPECT_EQ(empty->first.size(), 71u);
  EXPECT_EQ(empty->second, 0u);

  // r2 goes in before r1, so insertion order would give another hash than rid order. Its text has
  // 12 characters but 15 bytes in UTF-8, and the length that is framed is 15.
  add_row(*conn, "r2", "crème brûlée", "active");
  add_row(*conn, "r1", "bread", "consolidated");
  add_row(*conn, "r3", "gone", "tombstoned");
  add_row(*conn, "r4", "no status", nullptr);
  auto d = compute_content_digest(*conn);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->first, reference_digest({{"r1", "bread"}, {"r2", "crème brûlée"}}));
  EXPECT_EQ(d->second, 2u);
}

TEST_F(PackFileTest, ReaderSeparatesMissingFilePlainStoreAndManifest) {
  auto missing = read_manifest(path("none.kvnpack"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::kPackOpen);
  EXPECT_FALSE(std::filesystem::exists(path("none.kvnpack")));  // never created

  {
    // The store lives in its own block so that it is closed before the file is read.
    auto store = KorvaneDB::create(path("plain.db"), 4);
    ASSERT_TRUE(store.ok());
  }
  auto plain = read_manifest(path("plain.db"));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().kind(), ErrorKind::kPackManifestMissing);
  EXPECT_EQ(plain.error().message(),
            "no pack manifest in " + path("plain.db") +
                " \u2014 this is a plain database, not a sealed pack. Produce one with "
                "db.seal_pack(dest, manifest, namespace).");

  {
    auto conn = db::Connection::open(path("plain.db"));
    ASSERT_TRUE(conn.ok());
    auto json = manifest_to_json(full_manifest(), "");
    // The JSON is pasted into an SQL literal, so the values in full_manifest must stay free of
    // single quotes.
    ASSERT_TRUE(conn->exec("INSERT INTO meta (key, value) VALUES ('pack_manifest', '" + *json +
                           "')").ok());
  }
  // A store keeps its write-ahead log; a pack is one file, and a file still
  // in that mode is refused whatever it holds.
  auto in_wal = read_manifest(path("plain.db"));
  ASSERT_FALSE(in_wal.ok());
  EXPECT_EQ(in_wal.error().kind(), ErrorKind::kPackOpen);
  {
    auto conn = db::Connection::open(path("plain.db"));
    ASSERT_TRUE(conn.ok());
    // The journal mode is kept in the file itself, so it still holds when the reader opens the
    // file later.
    ASSERT_TRUE(conn->exec("PRAGMA journal_mode = DELETE").ok());
  }
  auto read = read_manifest(path("plain.db"));
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, full_manifest());
}

}  // namespace
}  // namespace korvane::pack
