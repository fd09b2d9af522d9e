/*
 * Exercises pack mounting through a real store: a one-memory pack is sealed to a file, an
 * embedding space is recorded in the store's `meta`, and the mounted list is read back for tier,
 * rows and path. A mount under default options needs that recorded space, so a test that leaves it
 * out expects a refusal. The structure checks run on a bare in-memory connection, without store or
 * file, and the last test covers the pack directory derived from a store's path.
 */
#include "engine/pack/mount.h"

#include <gtest/gtest.h>

#include "engine/pack/install.h"
#include "engine/pack/keys.h"
#include "engine/pack/pack_test_support.h"
#include "engine/pack/seal.h"

namespace korvane::pack {
namespace {

class MountTest : public PackStoreTest {
 protected:
  // Gives the store the space packs are compared with. The dimension 4 matches the four-float
  // embedding in `seal_kitchen`. The digest is spliced into the SQL as it stands, so it must
  // contain no single quote.
  void record_identity(const std::string& digest) {
    exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('embedder_digest', '" + digest +
         "'), ('embedder_dim', '4')");
  }

  // The blob is four little-endian floats: 0000803f is 1.0, so the vector is (1, 0, 0, 0). A
  // failed seal is reported with EXPECT because gtest's ASSERT macros can't be used in a function
  // that returns a value; the path is returned even then.
  std::string seal_kitchen(std::optional<std::string> digest = "blake3:space") {
    add_memory("k1", "bread rises overnight", "kitchen");
    exec("UPDATE memories SET embedding = x'0000803f000000000000000000000000' WHERE rid = 'k1'");
    PackManifest m = manifest();
    m.embedder.digest = std::move(digest);
    const std::string file = path("kitchen.kvnpack");
    auto sealed = seal_pack(*db_, file, m, std::string("kitchen"));
    EXPECT_TRUE(sealed.ok()) << sealed.error().message();
    return file;
  }
};

TEST_F(MountTest, CompatibilityDecidesTheTierOrRefuses) {
  record_identity("blake3:space");
  PackManifest m = manifest();
  m.embedder.digest = "blake3:space";
  EXPECT_EQ(check_pack_compatibility(*db_, m, "chef@1", false).value(), PackTrust::kUnsigned);
  // Allowing an unverified space doesn't lower the tier of a proven one.
  EXPECT_EQ(check_pack_compatibility(*db_, m, "chef@1", true).value(), PackTrust::kUnsigned);
  m.embedder.digest = "blake3:other";
  for (bool allow : {false, true}) {
    auto refused = check_pack_compatibility(*db_, m, "chef@1", allow);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::kPackEmbedderMismatch);
  }
  m.embedder.digest.reset();
  EXPECT_FALSE(check_pack_compatibility(*db_, m, "chef@1", false).ok());
  EXPECT_EQ(check_pack_compatibility(*db_, m, "chef@1", true).value(), PackTrust::kUnverified);
  // The digest is still unset here, and the line above was admitted with the same flag, so the
  // refusal comes from the dimension alone: 5 against the recorded 4.
  m.embedder.dim = 5;
  EXPECT_FALSE(check_pack_compatibility(*db_, m, "chef@1", true).ok());
}

TEST_F(MountTest, SignedAndTrustedIsCappedWithoutTheDigestCheck) {
  const std::string file = seal_kitchen();
  record_identity("blake3:space");
  auto keys = generate_pack_keypair();
  ASSERT_TRUE(sign_pack(file, keys->first).ok());
  // Trusted in upper case; the manifest carries lower case.
  std::string upper = keys->second;
  // The cast to unsigned char is needed because `toupper` is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(trust_publisher(*db_, upper, std::nullopt).ok());
  EXPECT_TRUE(is_trusted_publisher(*db_, keys->second).value());

  // The second option skips the content digest, which holds a signed pack with a trusted signer at
  // Unsigned.
  ASSERT_TRUE(mount_pack(*db_, file, MountOptions{false, true}).ok());
  EXPECT_EQ(mounted_packs(*db_)[0].trust, PackTrust::kUnsigned);
  // The pack must be unmounted first, since `mount_pack` refuses an id that is already mounted.
  EXPECT_EQ(unmount_all_packs(*db_), 1u);
  ASSERT_TRUE(mount_pack(*db_, file, MountOptions{}).ok());
  const PackInfo info = mounted_packs(*db_)[0];
  EXPECT_EQ(info.trust, PackTrust::kSigned);
  EXPECT_EQ(info.tier_multiplier, 0.85);
  EXPECT_EQ(info.rows, 1u);
  EXPECT_TRUE(info.signed_);
}

TEST_F(MountTest, AFailedMountLeavesTheListAsItWas) {
  const std::string file = seal_kitchen();
  auto refused = mount_pack(*db_, file, MountOptions{});  // no recorded identity
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(mounted_packs(*db_).empty());
  EXPECT_FALSE(db_->has_mounted_packs());
}

TEST_F(MountTest, AnInstallReplacesTheMountOfTheSamePackInOneStep) {
  const std::string file = seal_kitchen();
  record_identity("blake3:space");
  ASSERT_TRUE(mount_pack(*db_, file, MountOptions{}).ok());
  // Nothing is created under the listed name: the file is read at the first path, and the second
  // is what the listing shows.
  ASSERT_TRUE(mount_pack_replacing(*db_, InstallMount{file, "listed.kvnpack"}).ok());
  const std::vector<PackInfo> packs = mounted_packs(*db_);
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0].path, "listed.kvnpack");
}

TEST(PackStructureTest, RowLimitAndTablesOnly) {
  auto conn = db::Connection::open(":memory:");
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(vet_pack_structure(*conn, "p").error().message(),
            "pack manifest in p is malformed: no 'memories' table");
  ASSERT_TRUE(conn->exec("CREATE TABLE real_memories (rid TEXT); "
                         "CREATE VIEW memories AS SELECT * FROM real_memories")
                  .ok());
  EXPECT_EQ(vet_pack_structure(*conn, "p").error().message(),
            "pack manifest in p is malformed: 'memories' is a view, not a table — a pack must "
            "not shadow the engine's storage with publisher-authored SQL");
  // The view goes first because tables and views share one namespace. The recursion yields rids 1
  // to 2000000, exactly the limit.
  ASSERT_TRUE(conn->exec("DROP VIEW memories; CREATE TABLE memories (rid INTEGER); "
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                         "WHERE i < 2000000) INSERT INTO memories SELECT i FROM n")
                  .ok());
  EXPECT_TRUE(vet_pack_structure(*conn, "p").ok());
  // Rid 0 lies outside the range already filled, so the row count is what fails, not a duplicate
  // rid.
  ASSERT_TRUE(conn->exec("INSERT INTO memories VALUES (0)").ok());
  const std::string over_the_limit =
      "pack manifest in p is malformed: 2000001 rows exceeds the 2000000-row mount limit; "
      "mounting builds a vector index over every row, so an oversized pack is a denial of "
      "service against the host";
  EXPECT_EQ(vet_pack_structure(*conn, "p").error().message(), over_the_limit);
  // A full pack may still hold chunk windows, as many as its memories can
  // have and no more.
  ASSERT_TRUE(conn->exec("DELETE FROM memories WHERE rid = 0; "
                         "CREATE TABLE memory_chunks (rid INTEGER, chunk_idx INTEGER); "
                         "INSERT INTO memory_chunks VALUES (1, 1)")
                  .ok());
  EXPECT_TRUE(vet_pack_structure(*conn, "p").ok());
  // Rids 1 and 2 remain, allowing 2 × 16 = 32 windows. Windows 2 to 32 join the existing (1, 1),
  // making 32, all under rid 1: the cap applies to the total, not to each memory.
  ASSERT_TRUE(conn->exec("DELETE FROM memories WHERE rid > 2; "
                         "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n "
                         "WHERE i < 32) INSERT INTO memory_chunks SELECT 1, i FROM n")
                  .ok());
  EXPECT_TRUE(vet_pack_structure(*conn, "p").ok());
  ASSERT_TRUE(conn->exec("INSERT INTO memory_chunks VALUES (2, 17)").ok());
  EXPECT_EQ(vet_pack_structure(*conn, "p").error().message(),
            "pack manifest in p is malformed: 33 chunk windows exceed the 32 that 2 rows can "
            "have (16 each); mounting builds a vector index over every window");
}

TEST(PackDirTest, BesideTheStoreFile) {
  EXPECT_EQ(pack_dir_for("/data/agent.db"), std::filesystem::path("/data/agent.packs"));
  EXPECT_EQ(pack_dir_for("agent.db"), std::filesystem::path("agent.packs"));
  // Only the last extension is replaced, so `x.tar` survives.
  EXPECT_EQ(pack_dir_for("/d/x.tar.db"), std::filesystem::path("/d/x.tar.packs"));
  EXPECT_EQ(pack_dir_for(":memory:"), std::nullopt);
  EXPECT_EQ(pack_dir_for("file::memory:?cache=shared"), std::nullopt);
  // A trailing slash leaves no file name to derive a directory from.
  EXPECT_EQ(pack_dir_for("/data/"), std::nullopt);
}

}  // namespace
}  // namespace korvane::pack
