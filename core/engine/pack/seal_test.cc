/*
 * Seals a small store that the fixture fills by hand, then judges seal_pack by the file it leaves:
 * row counts and id lists read back through SQL, the stored manifest, and a scan of the raw bytes.
 * plant_two_namespaces adds the memories and plant_ledgers adds rows that cite them, so a test
 * that needs both calls them in that order. Tests of success also look at the source store or
 * recompute a derived value, such as the digest or the lexicon, to compare with the sealed one.
 * Tests of refusal check the error kind and what is, or is not, on disk afterwards.
 */
#include "engine/pack/seal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/encryption.h"
#include "engine/graph/graph_ops.h"
#include "engine/pack/pack_test_support.h"

namespace korvane::pack {
namespace {

// Reads in binary mode so that no byte is translated. A file that cannot be opened yields an empty
// string, in which no search finds anything, so a test that looks for an absent word must first
// assert that the seal succeeded.
std::string file_bytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Rows are planted with plain SQL next to add_memory, so a schema change that adds a required
// column to one of these tables has to be followed here.
class SealTest : public PackStoreTest {
 protected:
  // Two namespaces; "attic" holds the only copy of the word "zyxquorp".
  void plant_two_namespaces() {
    // Live are k1, k2 and a1, while k3 is a tombstone. Hence the expected totals: 2 memories in a
    // kitchen pack, 3 in a pack of the whole store and 4 in the source after sealing.
    add_memory("k1", "bread rises overnight", "kitchen");
    add_memory("k2", "soup needs salt", "kitchen");
    add_memory("k3", "burnt toast", "kitchen", "tombstoned");
    add_memory("a1", "the zyxquorp sleeps in the attic", "attic");
    // One chunk each for a kept row, a tombstone and a row of the other namespace: a kitchen pack
    // keeps only k1's, a whole-store pack those of k1 and a1.
    exec("INSERT INTO memory_chunks (rid, chunk_idx, embedding) VALUES "
         "('k1', 1, x'00'), ('k3', 1, x'00'), ('a1', 1, x'00')");
    // Bread is tied to k1 and to claim cl1, Attic only to a1 and cl2, so a kitchen pack must keep
    // the first entity and drop the second.
    exec("INSERT INTO entities (name, first_seen, last_seen) VALUES ('Attic', 1, 1), "
         "('Bread', 1, 1)");
    exec("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('k1', 'Bread'), "
         "('a1', 'Attic')");
    exec("INSERT INTO claims (claim_id, src, dst, rel_type, created_at, namespace) VALUES "
         "('cl1', 'Bread', 'Oven', 'needs', 1, 'kitchen'), "
         "('cl2', 'Attic', 'Zyxquorp', 'houses', 1, 'attic')");
    exec("INSERT INTO learned_relation_patterns (namespace, rel_type, phrase, first_seen, "
         "last_seen) VALUES ('kitchen', 'needs', 'needs', 1, 1), "
         "('attic', 'houses', 'is home to', 1, 1)");
    // The turn and the task belong to kitchen on purpose: these tables must end up empty even for
    // the namespace being sealed, so a filter by namespace would not be enough.
    exec("INSERT INTO conversation_turns (namespace, role, content, created_at) "
         "VALUES ('kitchen', 'user', 'hello', 1)");
    exec("INSERT INTO tasks (id, namespace, title, created_at, updated_at) "
         "VALUES ('t1', 'kitchen', 'buy flour', 1, 1)");
  }

  // Ledgers that cite a memory of each namespace, and store-private rows.
  void plant_ledgers() {
    const char* revision =
        "INSERT INTO record_revisions (revision_id, rid, revision_num, prior_text, "
        "prior_metadata, prior_importance, prior_valence, reason, applied_at, hlc, origin_actor) "
        "VALUES ('%s', '%s', 1, '%s', '{}', 0.5, 0, 'fix', 1, x'00', 'me')";
    // Fills the three %s of the template with revision id, memory rid and prior text. The values
    // go into the SQL unescaped and through C varargs, so they must be C strings without a single
    // quote, and the finished statement must fit in 1,023 characters or snprintf cuts it short.
    auto fmt = [](const char* f, auto... a) {
      char buf[1024];
      std::snprintf(buf, sizeof buf, f, a...);
      return std::string(buf);
    };
    exec(fmt(revision, "rv1", "k1", "bread rose"));
    exec(fmt(revision, "rv2", "a1", "an old zyxquorp note"));
    // c1 cites two kitchen memories and survives. c2 cites k1 as well as a1: a single removed
    // memory is enough to drop the whole row, whose reason would otherwise carry the attic's word.
    exec("INSERT INTO conflicts (conflict_id, conflict_type, memory_a, memory_b, detected_at, "
         "detected_by, detection_reason, hlc, origin_actor) VALUES "
         "('c1', 'value', 'k1', 'k2', 1, 'scan', 'x', x'00', 'me'), "
         "('c2', 'value', 'k1', 'a1', 1, 'scan', 'zyxquorp', x'00', 'me')");
    // p2 mixes a kept and a removed memory, and p3's evidence is not JSON, so nothing shows that
    // it cites only kept rows. Both must go, leaving p1.
    exec("INSERT INTO patterns (pattern_id, pattern_type, confidence, description, "
         "evidence_rids, first_seen, last_confirmed, hlc, origin_actor) VALUES "
         "('p1', 'topic', 0.9, 'baking', '[\"k1\",\"k2\"]', 1, 1, x'00', 'me'), "
         "('p2', 'topic', 0.9, 'zyxquorp habits', '[\"k1\",\"a1\"]', 1, 1, x'00', 'me'), "
         "('p3', 'topic', 0.9, 'unreadable', 'oops', 1, 1, x'00', 'me')");
    exec("INSERT INTO pattern_evidence (pattern_id, rid) VALUES ('p1', 'k1'), ('p2', 'a1')");
    exec("INSERT INTO trigger_log (trigger_id, trigger_type, urgency, reason, suggested_action, "
         "source_rids, created_at, hlc, origin_actor) VALUES "
         "('g1', 'decay', 0.5, 'stale', 'review', '[\"k2\"]', 1, x'00', 'me'), "
         "('g2', 'decay', 0.5, 'zyxquorp', 'review', '[\"a1\"]', 1, x'00', 'me')");
    exec("INSERT INTO trigger_source_rids (trigger_id, rid) VALUES ('g1', 'k2'), ('g2', 'a1')");
    exec("INSERT INTO sync_peers VALUES ('peer', x'00', 'op', 1)");
    exec("INSERT INTO trusted_publishers VALUES ('" + std::string(64, 'a') + "', 'me', 1)");
    exec("INSERT INTO pack_mounts (pack_id, file_name, installed_at) VALUES ('x@1', 'x.kvnpack', 1)");
    // Neither word occurs in a kitchen memory. The invented count of 9 for 'stale' shows whether
    // the pack's lexicon is counted afresh: one that was merely copied or filtered could still
    // hold it.
    exec("INSERT INTO token_case_stats (token, lower_n) VALUES ('zyxquorp', 1), ('stale', 9)");
  }

  // The guard lives only for this call, so the connection is free again when a test goes on to
  // seal. The result is dereferenced unchecked, so the SQL must be valid and return a row.
  std::int64_t source_count(const std::string& sql) {
    ConnGuard g = db_->conn();
    return *g->query_int64(sql);
  }
};

TEST_F(SealTest, NamespaceSealKeepsOnlyItsLiveRowsAndEmptiesPrivateTables) {
  plant_two_namespaces();
  const std::string pack = path("kitchen.kvnpack");
  // A wrong digest and a wrong row count in the caller's manifest prove that sealing replaces
  // these fields and does not pass them through.
  PackManifest caller = manifest();
  caller.content_digest = "blake3:bogus";
  caller.corpus_rows = 99;
  auto sealed = seal_pack(*db_, pack, caller, std::string("kitchen"));
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();

  EXPECT_EQ(count_in(pack, "SELECT count(*) FROM memories WHERE namespace = 'kitchen'"), 2);
  // The same figure without the filter shows that the two kitchen rows are all there is.
  EXPECT_EQ(count_in(pack, "SELECT count(*) FROM memories"), 2);
  EXPECT_EQ(count_in(pack, "SELECT count(*) FROM memory_chunks"), 1);  // k1's only
  EXPECT_EQ(count_in(pack, "SELECT count(*) FROM conversation_turns"), 0);
  EXPECT_EQ(count_in(pack, "SELECT count(*) FROM tasks"), 0);
  // The knowledge graph keeps what the pack's own memories and claims name.
  EXPECT_EQ(count_in(pack, "SELECT count(*) FROM entities WHERE name = 'Attic'"), 0);
  EXPECT_EQ(count_in(pack, "SELECT count(*) FROM entities WHERE name = 'Bread'"), 1);
  EXPECT_EQ(count_in(pack, "SELECT count(*) FROM memory_entities"), 1);
  EXPECT_EQ(count_in(pack, "SELECT count(*) FROM claims WHERE claim_id = 'cl1'"), 1);
  EXPECT_EQ(count_in(pack, "SELECT count(*) FROM claims"), 1);
  EXPECT_EQ(count_in(pack, "SELECT count(*) FROM learned_relation_patterns"), 1);
  // Leftover journal files would mean that the pack is not complete in its one file.
  EXPECT_FALSE(std::filesystem::exists(pack + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(pack + "-journal"));

  // The manifest returned is the one stored, with the digest of the file.
  auto conn = db::Connection::open_read_only(pack);
  ASSERT_TRUE(conn.ok());
  // The digest is computed again from the finished file, so any change to digested content made
  // after sealing took its own digest would show up here.
  auto digest = compute_content_digest(*conn);
  EXPECT_EQ(sealed->content_digest, digest->first);
  EXPECT_EQ(sealed->corpus_rows, 2u);
  EXPECT_EQ(sealed->namespace_, "kitchen");
  EXPECT_EQ(*read_manifest(pack), *sealed);
  // Journal mode is stored in the database file. A pack left in WAL mode would need side files
  // next to it when opened, which a read-only location cannot provide.
  EXPECT_EQ(*conn->query_opt_text("PRAGMA journal_mode"), "delete");

  // The source store is as it was.
  EXPECT_EQ(source_count("SELECT count(*) FROM memories"), 4);
  EXPECT_EQ(source_count("SELECT count(*) FROM tasks"), 1);
}

TEST_F(SealTest, WholeStoreSealKeepsEveryNamespaceButNoTombstones) {
  plant_two_namespaces();
  const std::string pack = path("all.kvnpack");
  // With no namespace given, the manifest's namespace stays unset, and the 3 rows are k1, k2 and
  // a1.
  auto sealed = seal_pack(*db_, pack, manifest(), std::nullopt);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  EXPECT_FALSE(sealed->namespace_.has_value());
  EXPECT_EQ(sealed->corpus_rows, 3u);
  EXPECT_EQ(count_in(pack, "SELECT count(*) FROM memories WHERE rid = 'k3'"), 0);
  EXPECT_EQ(count_in(pack, "SELECT count(*) FROM memory_chunks"), 2);
}

TEST_F(SealTest, NothingOfAnotherNamespaceSurvivesInTheFile) {
  plant_two_namespaces();
  plant_ledgers();
  const std::string pack = path("kitchen.kvnpack");
  ASSERT_TRUE(seal_pack(*db_, pack, manifest(), std::string("kitchen")).ok());

  // Scans the raw file because SQL sees only live rows: deleted text can linger in free pages and
  // in full-text index segments until they are merged and the file is vacuumed.
  EXPECT_EQ(file_bytes(pack).find("zyxquorp"), std::string::npos);
  // What cites only kitchen memories stays; the store's own state does not.
  auto conn = db::Connection::open_read_only(pack);
  ASSERT_TRUE(conn.ok());
  // group_concat over no rows gives NULL, which becomes an empty string here, so a table that was
  // emptied too far fails as a plain text mismatch.
  auto ids = [&](const std::string& sql) { return conn->query_opt_text(sql)->value_or(""); };
  EXPECT_EQ(ids("SELECT group_concat(revision_id) FROM record_revisions"), "rv1");
  EXPECT_EQ(ids("SELECT group_concat(conflict_id) FROM conflicts"), "c1");
  EXPECT_EQ(ids("SELECT group_concat(pattern_id) FROM patterns"), "p1");
  EXPECT_EQ(ids("SELECT group_concat(pattern_id) FROM pattern_evidence"), "p1");
  EXPECT_EQ(ids("SELECT group_concat(trigger_id) FROM trigger_log"), "g1");
  EXPECT_EQ(ids("SELECT group_concat(trigger_id) FROM trigger_source_rids"), "g1");
  // The lexicon is recounted from the pack's own rows.
  EXPECT_EQ(ids("SELECT group_concat(token || ':' || lower_n) FROM token_case_stats "
                "WHERE token IN ('bread', 'soup', 'stale')"),
            "bread:1,soup:1");
  for (const char* table : {"sync_peers", "trusted_publishers", "pack_mounts"}) {
    EXPECT_EQ(*conn->query_int64(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  // The full-text index still finds what the pack holds.
  EXPECT_EQ(*conn->query_int64("SELECT count(*) FROM memories_fts WHERE memories_fts MATCH 'bread'"),
            1);
  // The source keeps everything.
  EXPECT_EQ(source_count("SELECT count(*) FROM record_revisions"), 2);
  EXPECT_EQ(source_count("SELECT count(*) FROM sync_peers"), 1);
}

TEST_F(SealTest, NamespaceLexiconMatchesAFullReExtractionOfThePack) {
  // Lower-case bread occurs three times in kitchen, twice in k1 and once in k2, yet the expected
  // count is 2: a word counts once per memory. The capitalised Bread of a1 must add nothing.
  add_memory("k1", "Alice bakes bread. alice? No: ALICE and Bobs bread", "kitchen");
  add_memory("k2", "bread again, then Soup with Bob", "kitchen");
  // Gives the recount and the full rebuild a row of another status, which both have to treat
  // alike.
  add_memory("k3", "Consolidated Words", "kitchen", "consolidated");
  add_memory("a1", "Bread in the attic", "attic");
  const std::string pack = path("kitchen.kvnpack");
  ASSERT_TRUE(seal_pack(*db_, pack, manifest(), std::string("kitchen")).ok());
  // Opened for writing, since the rebuild below replaces the lexicon inside the pack.
  auto conn = db::Connection::open(pack);
  ASSERT_TRUE(conn.ok());
  // Sorting in the subquery keeps the two dumps comparable as text. The three counters are joined
  // without a separator, so bread:200 reads as 2 lower-case, 0 cap_mid_n and 0 cap_start_n.
  const std::string dump =
      "SELECT group_concat(token || ':' || lower_n || cap_mid_n || cap_start_n, ' ') "
      "FROM (SELECT * FROM token_case_stats ORDER BY token)";
  const auto recounted = conn->query_opt_text(dump)->value_or("");
  // Without this check, two empty dumps would pass as equal.
  EXPECT_NE(recounted.find("bread:200"), std::string::npos) << recounted;
  ASSERT_TRUE(rebuild_token_case_stats(*db_, *conn).ok());
  EXPECT_EQ(conn->query_opt_text(dump)->value_or(""), recounted);
}

TEST_F(SealTest, ExistingDestinationIsRefusedAndLeftAlone) {
  const std::string file = path("taken.kvnpack");
  { std::ofstream(file) << "keep me"; }
  // The empty file is a case of its own: VACUUM INTO accepts an existing file of zero bytes, so
  // the refusal has to come from sealing itself, not from SQLite.
  const std::string empty = path("empty.kvnpack");
  { std::ofstream touch(empty); }
  const std::string dir = path("folder");
  std::filesystem::create_directory(dir);
  for (const std::string& dest : {file, empty, dir}) {
    auto r = seal_pack(*db_, dest, manifest(), std::nullopt);
    ASSERT_FALSE(r.ok()) << dest;
    EXPECT_EQ(r.error().kind(), ErrorKind::kPackDestinationExists);
    EXPECT_EQ(r.error().message(), "cannot seal pack to " + dest + ": the file already exists");
  }
  EXPECT_EQ(file_bytes(file), "keep me");
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);
}

TEST_F(SealTest, ConstitutionBudgetBoundary) {
  // 6,003 bytes counting one per entry is within 1,500 tokens; 6,004 is not.
  PackManifest m = manifest();
  m.constitution = {std::string(3000, 'a'), std::string(3001, 'b')};
  // 3,001 plus 3,002 makes 6,003 bytes, and 6,003 / 4 = 1,500.75 is rounded down to 1,500. One
  // more byte gives exactly 1,501.
  EXPECT_EQ(constitution_tokens(m.constitution), 1500u);
  EXPECT_TRUE(seal_pack(*db_, path("ok.kvnpack"), m, std::nullopt).ok());
  m.constitution[1] += "c";
  auto r = seal_pack(*db_, path("over.kvnpack"), m, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kPackConstitutionOverBudget);
  EXPECT_TRUE(r.error().message().starts_with("pack constitution is ~1501 tokens; the budget is 1500."))
      << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(path("over.kvnpack")));
  EXPECT_EQ(constitution_tokens({}), 0u);
}

TEST_F(SealTest, EncryptedStoreIsRefusedWithoutWritingAFile) {
  MasterKey key{};
  key.fill(7);
  auto enc = KorvaneDB::create_encrypted(":memory:", kDim, key);
  ASSERT_TRUE(enc.ok());
  // A handle opened without a key on a store that another handle has given
  // one since.
  const std::string store = path("store.db");
  // This handle has no key of its own, so a check that asked only the handle would let the store
  // through; the state of the store itself has to count.
  auto keyless = KorvaneDB::create(store, kDim);
  ASSERT_TRUE(keyless.ok());
  ASSERT_TRUE(KorvaneDB::create_encrypted(store, kDim, key).ok());
  for (KorvaneDB* db : {enc->get(), keyless->get()}) {
    // Both passes use the same path, which works only because neither may create the file.
    const std::string pack = path("secret.kvnpack");
    auto r = seal_pack(*db, pack, manifest(), std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::kPackEncrypted);
    EXPECT_FALSE(std::filesystem::exists(pack));
  }
}

TEST_F(SealTest, EmbedderIdentityIsWrittenOnlyFromADeclaredDigest) {
  auto meta = [](const std::string& file, const char* key) {
    auto conn = db::Connection::open_read_only(file);
    // The outer SELECT returns one row even when the key is missing, with NULL as its value, so a
    // missing key reads as nullopt and stays distinct from a failed query.
    auto v = conn->query_opt_text(std::string("SELECT (SELECT value FROM meta WHERE key = '") +
                                  key + "')");
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : std::nullopt;
  };
  ASSERT_TRUE(seal_pack(*db_, path("bare.kvnpack"), manifest(), std::nullopt).ok());
  EXPECT_EQ(meta(path("bare.kvnpack"), "embedder_digest"), std::nullopt);

  PackManifest m = manifest();
  m.embedder = {"potion", "blake3:feed", kDim};
  ASSERT_TRUE(seal_pack(*db_, path("named.kvnpack"), m, std::nullopt).ok());
  EXPECT_EQ(meta(path("named.kvnpack"), "embedder_digest"), "blake3:feed");
  EXPECT_EQ(meta(path("named.kvnpack"), "embedder_name"), "potion");

  // A store that already records another identity keeps it in its packs.
  exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('embedder_digest', 'blake3:mine'), "
       "('embedder_dim', '4')");
  // The manifest still declares blake3:feed. The seal succeeds all the same, and the store's
  // recorded identity wins over the declared one.
  ASSERT_TRUE(seal_pack(*db_, path("kept.kvnpack"), m, std::nullopt).ok());
  EXPECT_EQ(meta(path("kept.kvnpack"), "embedder_digest"), "blake3:mine");
}

TEST_F(SealTest, UriLookingDestinationIsAPlainFile) {
  const auto cwd = std::filesystem::current_path();
  // The name must begin with file: to look like a URI, so it has to be relative, and the working
  // directory decides where it lands.
  std::filesystem::current_path(dir_);
  auto r = seal_pack(*db_, "file:odd.kvnpack?mode=memory", manifest(), std::nullopt);
  // The working directory belongs to the whole process, so it is restored before the assertion,
  // which would leave the test early on failure.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Read as a URI, mode=memory would open an in-memory database and leave no file. The query part
  // must therefore be part of the file name.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "file:odd.kvnpack?mode=memory"));
}

}  // namespace
}  // namespace korvane::pack
