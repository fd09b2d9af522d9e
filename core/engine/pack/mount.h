// Mounting knowledge packs: the admission check a pack file passes before a
// store searches it (manifest, signature, embedding space, content digest,
// structure), its trust tier, and the list of mounted packs the store keeps
// for the life of the handle.
//
// A pack file is untrusted input. It is opened read-only as a plain file
// name, with SQLite's defensive flag on, extension loading and trusted
// schema off, and length limits; the tables the engine reads from it must be
// real tables (a view would run publisher-authored SQL inside the host), and
// it may hold at most 2,000,000 memories. A mount writes nothing: neither the
// pack file nor the store changes.
//
// Thread safety: every function may be called from any thread. The mounted
// list has one reader-writer lock (shared for lookups and snapshots,
// exclusive for the append and the removals), never held while the store's
// write connection is taken, nor the reverse. The long steps of a mount
// (signature, digest, index build) run without it. A `MountedPack` is
// immutable after construction except through its connection, which has a
// mutex of its own; readers take a snapshot of shared handles, so an
// unmounted pack lives until the last snapshot holding it is dropped.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"
#include "engine/index/scoring_cache.h"
#include "engine/pack/manifest.h"
#include "vector/hnsw.h"

namespace korvane {

class KorvaneDB;

// The trust tier of a mounted pack; it scales every recall score the pack
// contributes.
enum class PackTrust : std::uint8_t {
  kSigned = 0,      // space proven, signature holds, signer trusted
  kUnsigned = 1,    // space proven; unsigned, or signer not trusted
  kUnverified = 2,  // mounted without proof of the embedding space
};

inline constexpr std::array<double, 3> kPackTierMultipliers = {0.85, 0.75, 0.6};
inline double tier_multiplier(PackTrust t) {
  return kPackTierMultipliers[static_cast<std::size_t>(t)];
}
// "Signed", "Unsigned", "Unverified".
std::string_view trust_name(PackTrust t);
// "signed", "unsigned", "unverified".
std::string_view trust_label(PackTrust t);

struct MountOptions {
  // Mount even when the embedding space cannot be proven (tier Unverified);
  // a proven mismatch is refused all the same.
  bool allow_unverified_embedder = false;
  // Do not recompute the content digest. The tier is then at most Unsigned.
  bool skip_content_digest = false;
};

// The greatest number of rows, memories and chunk windows together, a pack
// may hold to be mounted.
inline constexpr std::int64_t kPackMountRowLimit = 2000000;

class MountedPack {
 public:
  MountedPack(pack::PackManifest manifest, std::string path, db::Connection conn,
              HnswIndex index, ScoringMap cache, PackTrust trust,
              std::optional<std::string> key_index);

  const pack::PackManifest& manifest() const { return manifest_; }
  const std::string& pack_id() const { return pack_id_; }
  const std::string& path() const { return path_; }
  PackTrust trust() const { return trust_; }
  const HnswIndex& index() const { return index_; }
  const ScoringMap& cache() const { return cache_; }
  // The key index of `memories` that the mount found every row under by its
  // own rid: the reads by rid find their rows through it. None when the
  // table has no such index and is searched by itself.
  const std::optional<std::string>& key_index() const { return key_index_; }

  // Runs fn(db::Connection&) under the connection's mutex.
  template <typename Fn>
  auto with_conn(Fn&& fn) const {
    std::lock_guard lock(conn_mu_);
    return fn(conn_);
  }

 private:
  pack::PackManifest manifest_;
  std::string pack_id_;
  std::string path_;
  mutable std::mutex conn_mu_;
  mutable db::Connection conn_;  // Guarded by conn_mu_
  HnswIndex index_;
  ScoringMap cache_;
  PackTrust trust_;
  std::optional<std::string> key_index_;
};

using PackHandle = std::shared_ptr<const MountedPack>;

// The listing record of one mounted pack.
struct PackInfo {
  std::string pack_id;
  std::string name, version, origin;
  std::optional<std::string> description;
  std::string path;
  PackTrust trust = PackTrust::kUnverified;
  std::uint64_t rows = 0;  // vectors in the pack's index (memories and chunk windows)
  double tier_multiplier = 0.0;
  std::optional<std::string> namespace_;
  std::optional<std::string> content_digest;
  std::vector<std::string> coverage;
  std::optional<std::uint32_t> recommended_top_k;
  std::optional<double> recommended_min_similarity;
  std::optional<std::string> publisher_pubkey;
  bool signed_ = false;  // the manifest carries a signature
};

// The only code that touches the engine's mounted-pack list.
class PackRegistry {
 public:
  static std::vector<PackHandle> snapshot(const KorvaneDB& db);
  static bool contains(const KorvaneDB& db, std::string_view pack_id);
  static void append(KorvaneDB& db, PackHandle pack);
  // Removes every pack with the same id and appends `pack`, under one lock.
  static void replace(KorvaneDB& db, PackHandle pack);
  // Removes every pack with the id; how many were removed.
  static std::size_t remove(KorvaneDB& db, std::string_view pack_id);
  static std::size_t clear(KorvaneDB& db);
};

namespace pack {

// Admits and mounts the pack at `path`; returns its pack id.
Result<std::string> mount_pack(KorvaneDB& db, const std::string& path, MountOptions options);

// The mount an install makes: the file is read at `open_path` (a temporary
// copy about to be renamed to `listed_path`), listed under `listed_path`, and
// replaces a mount of the same pack id in one step instead of being refused,
// so a refused pack leaves the working mount as it was.
struct InstallMount {
  std::string open_path;
  std::string listed_path;
};
Result<std::string> mount_pack_replacing(KorvaneDB& db, const InstallMount& target);

// The pack an install recorded under a file name: its id and, when the row
// keeps them, its version and the publisher's content digest (one origin and
// version can be claimed by another publisher's file; a converted copy is
// matched by its id and version alone).
struct InstalledIdentity {
  std::string pack_id;
  std::optional<std::string> version;
  std::optional<std::string> content_digest;
};
// Why a file whose manifest is `manifest` does not hold the installed pack
// `expected`; none when it does.
std::optional<std::string> installed_mismatch(const PackManifest& manifest,
                                              const InstalledIdentity& expected);
// Mounts, with default options, the file an install recorded for
// `expected`. The file under that name may have been replaced since (two
// stores can share a pack directory), so one whose manifest names another
// pack is refused with PackOpen before anything of it is mounted.
Result<std::string> mount_installed(KorvaneDB& db, const std::string& path,
                                    const InstalledIdentity& expected);

// Whether the pack's vectors live in the store's space: Unsigned when
// proven, Unverified when allowed without proof; PackEmbedderMismatch else.
Result<PackTrust> check_pack_compatibility(KorvaneDB& db, const PackManifest& manifest,
                                           std::string_view pack_id,
                                           bool allow_unverified_embedder);

// Refuses a `memories` that is missing, not a table, over the row limit
// together with the rows of `memory_chunks`, holding two rows under one rid,
// or holding a row its key index does not find under its rid. Returns that
// key index, if the table has one led by rid (see `MountedPack::key_index`).
Result<std::optional<std::string>> vet_pack_structure(db::Connection& conn,
                                                      std::string_view path);

// Whether the key is a row of `trusted_publishers`. Keys are compared in
// lower-case hexadecimal, whatever case either side was written in.
Result<bool> is_trusted_publisher(KorvaneDB& db, std::string_view pubkey);

bool unmount_pack(KorvaneDB& db, std::string_view pack_id);
std::size_t unmount_all_packs(KorvaneDB& db);
std::vector<PackInfo> mounted_packs(const KorvaneDB& db);

}  // namespace pack
}  // namespace korvane
