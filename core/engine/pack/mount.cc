/*
 * Attaches pack files to an open store and keeps the list of those attached. A mount runs through
 * mount_file: it opens the file, reads the manifest, settles identity, signature, embedder match
 * and content digest, vets the tables, builds the vector index and scoring cache in memory, and
 * last of all puts the finished MountedPack on the list. A failure at a step before that returns
 * an error and leaves the list as it was. PackRegistry guards the list with packs_mu_ and hands
 * out shared handles, so a reader works without the lock and an unmounted pack lives until its
 * last handle is gone.
 */
#include "engine/pack/mount.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/log.h"
#include "base/unicode_text.h"
#include "engine/engine.h"
#include "engine/index/indices.h"
#include "engine/index/search_state.h"
#include "engine/pack/keys.h"
#include "engine/pack/pack_errors.h"
#include "engine/pack/pack_file.h"
#include "engine/store/open_steps.h"
#include "vector/chunk.h"

namespace korvane {

namespace {

constexpr std::string_view kLogPack = "korvanedb::engine::pack";

}  // namespace

// The capitalised form, used for the log line of a mount. The switch has no default, so a compiler
// can warn when an enumerator is added; the return after it gives a value outside the enum the
// name of an unverified pack.
std::string_view trust_name(PackTrust t) {
  switch (t) {
    case PackTrust::kSigned: return "Signed";
    case PackTrust::kUnsigned: return "Unsigned";
    case PackTrust::kUnverified: return "Unverified";
  }
  return "Unverified";
}

// The lower-case counterpart of trust_name, with the same fallback.
std::string_view trust_label(PackTrust t) {
  switch (t) {
    case PackTrust::kSigned: return "signed";
    case PackTrust::kUnsigned: return "unsigned";
    case PackTrust::kUnverified: return "unverified";
  }
  return "unverified";
}

// The id is computed from the member manifest_, since the parameter has been moved from by then.
// Members are initialised in the order the class declares them, so manifest_ must stay declared
// ahead of pack_id_.
MountedPack::MountedPack(pack::PackManifest manifest, std::string path, db::Connection conn,
                         HnswIndex index, ScoringMap cache, PackTrust trust,
                         std::optional<std::string> key_index)
    : manifest_(std::move(manifest)),
      pack_id_(manifest_.pack_id()),
      path_(std::move(path)),
      conn_(std::move(conn)),
      index_(std::move(index)),
      cache_(std::move(cache)),
      trust_(trust),
      key_index_(std::move(key_index)) {}

// ------------------------------------------------------------ the list

std::vector<PackHandle> PackRegistry::snapshot(const KorvaneDB& db) {
  // Copies the handles, not the packs, under a shared lock. The caller may then iterate at leisure
  // while other threads mount or unmount, and sees the list as it was at this moment.
  std::shared_lock lock(db.packs_mu_);
  return {db.packs_.begin(), db.packs_.end()};
}

bool PackRegistry::contains(const KorvaneDB& db, std::string_view pack_id) {
  // The answer describes the list at the time of the call, as the lock is released on return.
  std::shared_lock lock(db.packs_mu_);
  return std::any_of(db.packs_.begin(), db.packs_.end(),
                     [&](const auto& p) { return p->pack_id() == pack_id; });
}

// Does not look for an equal id; mount_file asks contains before it gets here. The const is cast
// away because the list stores handles to non-const packs.
void PackRegistry::append(KorvaneDB& db, PackHandle pack) {
  std::unique_lock lock(db.packs_mu_);
  db.packs_.push_back(std::const_pointer_cast<MountedPack>(std::move(pack)));
}

void PackRegistry::replace(KorvaneDB& db, PackHandle pack) {
  // Locals are destroyed in reverse order, so this vector must stay declared before the lock: the
  // old packs, with their connections and indexes, are then released once other threads can use
  // the list again.
  std::vector<std::shared_ptr<MountedPack>> dropped;  // freed after the lock
  std::unique_lock lock(db.packs_mu_);
  // Moves packs with this id to the tail and keeps the mount order of the rest: replacing b in a,
  // b, c gives a, c, b. The lambda reads pack, so pack may be moved from no earlier than the
  // push_back. Removal and insertion share one lock, so no reader finds the id missing in between.
  auto it = std::stable_partition(db.packs_.begin(), db.packs_.end(), [&](const auto& p) {
    return p->pack_id() != pack->pack_id();
  });
  dropped.assign(std::make_move_iterator(it), std::make_move_iterator(db.packs_.end()));
  db.packs_.erase(it, db.packs_.end());
  db.packs_.push_back(std::const_pointer_cast<MountedPack>(std::move(pack)));
}

// Returns how many packs were taken off the list, 0 when the id is not mounted. Handles from an
// earlier snapshot stay usable.
std::size_t PackRegistry::remove(KorvaneDB& db, std::string_view pack_id) {
  std::vector<std::shared_ptr<MountedPack>> dropped;  // freed after the lock
  std::unique_lock lock(db.packs_mu_);
  auto it = std::stable_partition(db.packs_.begin(), db.packs_.end(),
                                  [&](const auto& p) { return p->pack_id() != pack_id; });
  dropped.assign(std::make_move_iterator(it), std::make_move_iterator(db.packs_.end()));
  db.packs_.erase(it, db.packs_.end());
  lock.unlock();
  return dropped.size();
}

std::size_t PackRegistry::clear(KorvaneDB& db) {
  std::vector<std::shared_ptr<MountedPack>> dropped;
  {
    std::unique_lock lock(db.packs_mu_);
    // The swap empties the list in constant time. The packs themselves are freed when the function
    // returns, after the inner block has released the lock.
    dropped.swap(db.packs_);
  }
  return dropped.size();
}

namespace pack {

namespace {

// The index SQLite keeps for a primary key of `memories` led by rid: the
// one the reads by rid find their rows through. None when the key is not
// led by rid, or when the table is stored under its key (WITHOUT ROWID: the
// key index has no rowid column) and so is its own index.
Result<std::optional<std::string>> rid_key_index(db::Connection& conn) {
  // Origin 'pk' picks the index made for the PRIMARY KEY, seqno 0 is its leading column, and cid
  // -1 is the rowid that an index on an ordinary table carries. A key (rid, x) qualifies, a key
  // (x, rid) does not.
  KV_ASSIGN_OR_RETURN(
      db::Statement st,
      conn.prepare("SELECT l.name FROM pragma_index_list('memories') AS l WHERE l.origin = 'pk' "
                   "AND (SELECT k.name FROM pragma_index_info(l.name) AS k WHERE k.seqno = 0) = "
                   "'rid' AND EXISTS (SELECT 1 FROM pragma_index_xinfo(l.name) AS x WHERE "
                   "x.cid = -1)"));
  KV_ASSIGN_OR_RETURN(bool row, st.step());
  // Having no such index is a normal result, not an error; vet_pack_structure then skips its index
  // check.
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st.column_text(0));
}

}  // namespace

Result<std::optional<std::string>> vet_pack_structure(db::Connection& conn,
                                                      std::string_view path) {
  // The object type comes first because the queries below need a real table: a view has no rowids
  // or indexes of its own to compare.
  KV_ASSIGN_OR_RETURN(std::optional<std::string> type, pack_object_type(conn, "memories"));
  if (!type) return Error::pack_manifest_malformed(path, "no 'memories' table");
  if (*type != "table") return not_a_table(path, "memories", *type);
  KV_ASSIGN_OR_RETURN(std::int64_t rows, conn.query_int64("SELECT COUNT(*) FROM memories"));
  // A pack with exactly kPackMountRowLimit rows still mounts. The count takes in tombstoned rows
  // too.
  if (rows > kPackMountRowLimit) {
    return Error::pack_manifest_malformed(
        path, std::to_string(rows) + " rows exceeds the " + std::to_string(kPackMountRowLimit) +
                  "-row mount limit; mounting builds a vector index over every row, so an "
                  "oversized pack is a denial of service against the host");
  }
  // The index holds a vector per chunk window as well. A store gives a
  // memory at most `kMaxChunks` windows, so more than that per memory is no
  // publisher's store, only a way past the limit above.
  KV_ASSIGN_OR_RETURN(std::optional<std::string> chunks, pack_object_type(conn, "memory_chunks"));
  // The chunk table is optional; a pack without one skips this check.
  if (chunks) {
    if (*chunks != "table") return not_a_table(path, "memory_chunks", *chunks);
    KV_ASSIGN_OR_RETURN(std::int64_t windows,
                        conn.query_int64("SELECT COUNT(*) FROM memory_chunks"));
    // The bound is on the total for the file, not on a single memory, and a pack with no rows may
    // hold no windows. The product stays small because rows has already been held to the mount
    // limit, so the row check must come first.
    const std::int64_t most = rows * static_cast<std::int64_t>(chunk::kMaxChunks);
    if (windows > most) {
      return Error::pack_manifest_malformed(
          path, std::to_string(windows) + " chunk windows exceed the " + std::to_string(most) +
                    " that " + std::to_string(rows) + " rows can have (" +
                    std::to_string(chunk::kMaxChunks) +
                    " each); mounting builds a vector index over every window");
    }
  }
  // Sealing writes each rid once, but a file edited afterwards can hold a
  // second row under a rid, outside the content digest (a tombstoned one),
  // that the reads by rid would serve in place of the sealed row. Grouping
  // compares rids as those reads do, with the column's own collation, and
  // reads them from the rows: the unique index holds one entry per rid
  // whatever the rows say.
  KV_ASSIGN_OR_RETURN(std::int64_t repeated,
                      conn.query_int64("SELECT EXISTS (SELECT 1 FROM memories NOT INDEXED WHERE "
                                       "rid IS NOT NULL GROUP BY rid HAVING COUNT(*) > 1)"));
  // NULL rids are left out of the query because GROUP BY puts them all in one group, and two of
  // them would count as a repeat. Rows r1, r1, r2 give 1 here.
  if (repeated != 0) {
    return Error::pack_manifest_malformed(
        path, "'memories' holds more than one row under a rid; a rid names one record, and "
              "a second row under it could be read in place of the sealed one");
  }
  // The content digest and the check above read the rows; the reads by rid
  // go through the key index, which an edited file need not keep in step
  // with them. Every row must be found there under its own rid.
  KV_ASSIGN_OR_RETURN(std::optional<std::string> key_index, rid_key_index(conn));
  if (key_index) {
    // The outer query scans the rows themselves, and INDEXED BY forces the inner one through the
    // key index. If the row with rowid 7 says rid b while the index files rowid 7 under a, the
    // lookup of b does not lead to rowid 7 and the result is 1. The index name is quoted because
    // it comes from the file's own schema.
    KV_ASSIGN_OR_RETURN(
        std::int64_t astray,
        conn.query_int64("SELECT EXISTS (SELECT 1 FROM memories AS m NOT INDEXED WHERE m.rid IS "
                         "NOT NULL AND NOT EXISTS (SELECT 1 FROM memories AS i INDEXED BY " +
                         quoted_identifier(*key_index) +
                         " WHERE i.rid = m.rid AND i.rowid = m.rowid))"));
    if (astray != 0) {
      return Error::pack_manifest_malformed(
          path, "a row of 'memories' is not found under its rid through the table's key index "
                "— the pack has been modified since sealing");
    }
  }
  // The name goes back to mount_file, which stores it in the MountedPack.
  return key_index;
}

// Looks in the host store's own table, not in the pack. Both sides are lower-cased, so the letter
// case of a hex key makes no difference.
Result<bool> is_trusted_publisher(KorvaneDB& db, std::string_view pubkey) {
  ConnGuard c = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      c->prepare_cached("SELECT COUNT(*) FROM trusted_publishers "
                                        "WHERE lower(pubkey) = ?1"));
  KV_TRY(st.bind_text(1, ascii_lowercase(pubkey)));
  // COUNT(*) without GROUP BY yields one row even when nothing matches, so a missing row is an
  // error here and an unknown key is a count of 0.
  KV_TRY(st.step_row());
  return st.column_int64(0) > 0;
}

// Decides whether the pack's vectors can be compared with this store's. The result is kUnsigned
// when the embedders are proven equal and kUnverified when the caller waived the proof; kSigned is
// not decided here, as mount_file adds the signature's part. The evidence is taken in order:
// dimension, the store's recorded embedder, then the attached embedder if the store is empty.
Result<PackTrust> check_pack_compatibility(KorvaneDB& db, const PackManifest& manifest,
                                           std::string_view pack_id,
                                           bool allow_unverified_embedder) {
  const std::shared_ptr<const SearchState> state = db.search_state();
  const std::uint64_t active_dim = state ? state->provenance.dim : db.embedding_dim();
  const std::uint64_t pack_dim = manifest.embedder.dim;
  const std::optional<std::string>& pack_digest = manifest.embedder.digest;
  // This comes before allow_unverified_embedder is looked at, so the option cannot waive it:
  // vectors of different lengths cannot be compared at all.
  if (pack_dim != active_dim) {
    return Error::pack_embedder_mismatch(
        pack_id, "pack vectors are " + std::to_string(pack_dim) +
                     "-dimensional, this database's are " + std::to_string(active_dim) +
                     ". mount_pack is a read-only attach and cannot re-embed; use "
                     "install_pack(), which converts a pack into this database's space "
                     "automatically, or convert_pack(src, dest, embedder) to produce a converted "
                     "copy yourself");
  }
  std::optional<EmbedderIdentity> recorded;
  {
    // The guard ends with this block, so the connection is not held during the later calls on db;
    // recorded is declared outside to outlive it.
    ConnGuard c = db.conn();
    KV_ASSIGN_OR_RETURN(recorded, read_embedder_identity(*c));
  }
  // Shared by the two places where proof is missing and the caller accepts that. It logs a
  // warning, so the waiver leaves a trace.
  auto unverified = [&]() -> Result<PackTrust> {
    KV_LOG(kWarn, kLogPack,
           "mounting pack without proven embedder compatibility (allow_unverified_embedder); "
           "recall quality is not guaranteed",
           {"pack_id", pack_id}, {"host_digest", recorded ? recorded->digest : "none"},
           {"pack_digest", pack_digest.value_or("none")});
    return PackTrust::kUnverified;
  };
  if (recorded) {
    if (!pack_digest) {
      if (allow_unverified_embedder) return unverified();
      return Error::pack_embedder_mismatch(
          pack_id, "the pack manifest declares no embedder digest, so compatibility cannot be "
                   "proven");
    }
    // Two known digests that differ are refused even with allow_unverified_embedder: the option
    // stands in for missing proof, not for proof of a mismatch.
    if (*pack_digest == recorded->digest) return PackTrust::kUnsigned;
    return Error::pack_embedder_mismatch(
        pack_id, "pack was built with embedder " + *pack_digest +
                     ", this database's vectors were built with " + recorded->digest + " (both " +
                     std::to_string(active_dim) +
                     "-dimensional, which is why this cannot be caught later)");
  }
  KV_ASSIGN_OR_RETURN(std::uint64_t indexed, db.count_indexed_memories_for_set_embedder());
  const std::optional<std::string> attached = state ? state->embedder_digest : std::nullopt;
  // With no indexed memories there are no older vectors to disagree with, so the attached
  // embedder's digest can speak for the store. Once memories are indexed it proves nothing about
  // them, since another embedder may have made them.
  if (indexed == 0 && attached && pack_digest) {
    if (*attached == *pack_digest) return PackTrust::kUnsigned;
    return Error::pack_embedder_mismatch(
        pack_id, "this database is empty, but its attached embedder is " + *attached +
                     " while the pack was built with " + *pack_digest +
                     " — queries would be encoded in a different space from the pack's vectors");
  }
  // Reached when the store has no recorded identity and either holds indexed memories or lacks one
  // of the two digests to compare.
  if (allow_unverified_embedder) return unverified();
  return Error::pack_embedder_mismatch(
      pack_id, "this database has no recorded embedder identity, so compatibility cannot be "
               "proven (it predates durable embedder identity, or has never been written to "
               "with a fingerprinted embedder)");
}

namespace {

// Common path of the mount functions. open_path is the file that is read; path is the name that
// errors and the mounted list show, and the two can differ for an install. The steps run from
// cheap to costly, and the pack is published last. expected, when given, is the identity the file
// must have.
Result<std::string> mount_file(KorvaneDB& db, const std::string& open_path,
                               const std::string& path, MountOptions options, bool replacing,
                               const InstalledIdentity* expected = nullptr) {
  KV_ASSIGN_OR_RETURN(db::Connection conn, open_pack_file(open_path));

  KV_ASSIGN_OR_RETURN(std::optional<std::string> encrypted, pack_meta(conn, "encryption_enabled"));
  // Checked ahead of the manifest, so an encrypted file is reported as such even if its manifest
  // is absent or malformed.
  if (encrypted && *encrypted == "1") return Error::pack_encrypted(path);
  KV_ASSIGN_OR_RETURN(std::optional<std::string> manifest_text, pack_meta(conn, kManifestKey));
  if (!manifest_text) return Error::pack_manifest_missing(path);
  KV_ASSIGN_OR_RETURN(PackManifest manifest, parse_manifest(*manifest_text, path));
  // Taken as a copy because the manifest is moved into the MountedPack before the id is logged and
  // returned.
  const std::string pack_id = manifest.pack_id();
  if (expected) {
    if (std::optional<std::string> mismatch = installed_mismatch(manifest, *expected)) {
      return Error::pack_open(path, *mismatch);
    }
  }

  // Asked before the digest and index work, so a duplicate mount costs little. A replacing mount
  // expects to find the id and skips this.
  if (!replacing && PackRegistry::contains(db, pack_id)) {
    return Error::pack_already_mounted(pack_id, path);
  }

  KV_ASSIGN_OR_RETURN(std::optional<std::string> signer, verify_pack_signature(manifest, pack_id));
  KV_ASSIGN_OR_RETURN(PackTrust trust, check_pack_compatibility(db, manifest, pack_id,
                                                                options.allow_unverified_embedder));
  // A signature says who published the pack, not that its vectors fit this store, so kUnverified
  // is not raised. For a pack that fits, a signer on the trusted list gives kSigned and a signer
  // not on it gives kUnsigned.
  if (trust != PackTrust::kUnverified && signer) {
    KV_ASSIGN_OR_RETURN(bool trusted, is_trusted_publisher(db, *signer));
    trust = trusted ? PackTrust::kSigned : PackTrust::kUnsigned;
  }
  // A manifest without a digest, or a caller that skips the check, does not stop the mount, but
  // the trust then ends no higher than kUnsigned.
  const bool digest_checked = !options.skip_content_digest && manifest.content_digest;
  if (digest_checked) {
    KV_ASSIGN_OR_RETURN(auto computed, compute_content_digest(conn));
    if (computed.first != *manifest.content_digest) {
      return Error::pack_manifest_malformed(
          path, "content digest mismatch: manifest declares " + *manifest.content_digest +
                    ", file hashes to " + computed.first +
                    " — the pack has been modified since sealing");
    }
  } else if (trust == PackTrust::kSigned) {
    // The signature covers the manifest, and only the digest ties the
    // manifest to the rows: without the check the rows are unvouched for.
    trust = PackTrust::kUnsigned;
  }

  // Has to precede the two builds below: its row and window limits are what bound the memory and
  // time they take.
  KV_ASSIGN_OR_RETURN(std::optional<std::string> key_index, vet_pack_structure(conn, path));
  KV_ASSIGN_OR_RETURN(HnswIndex index, build_vec_index_from_rows(conn, manifest.embedder.dim));
  KV_ASSIGN_OR_RETURN(ScoringMap cache, load_scoring_cache_from_rows(conn));

  auto mounted =
      std::make_shared<const MountedPack>(std::move(manifest), path, std::move(conn),
                                          std::move(index), std::move(cache), trust,
                                          std::move(key_index));
  // The new pack is complete by now, so the list lock is held just for the swap. When replacing,
  // the old pack keeps serving up to this point, and stays if an earlier step failed.
  if (replacing) {
    PackRegistry::replace(db, std::move(mounted));
  } else {
    PackRegistry::append(db, std::move(mounted));
  }
  KV_LOG(kInfo, kLogPack, "pack mounted", {"pack_id", pack_id}, {"trust", trust_name(trust)});
  return pack_id;
}

}  // namespace

Result<std::string> mount_pack(KorvaneDB& db, const std::string& path, MountOptions options) {
  return mount_file(db, path, path, options, false);
}

// Returns nullopt when the file is the installed pack, otherwise a phrase that mount_file puts
// into its error. The version is compared when the install recorded one, and so is the digest,
// except for a copy marked reembedded_from.
std::optional<std::string> installed_mismatch(const PackManifest& manifest,
                                              const InstalledIdentity& expected) {
  const std::string pack_id = manifest.pack_id();
  if (pack_id == expected.pack_id && (!expected.version || *expected.version == manifest.version)) {
    // An install records the publisher's digest, and a copy converted into
    // this store's space has its own whenever the conversion left out rows
    // a mount would not serve: such a copy is known by its id and version.
    if (!expected.content_digest || expected.content_digest == manifest.content_digest ||
        manifest.reembedded_from) {
      return std::nullopt;
    }
    // Reached only when id and version agree and a digest was recorded, so dereferencing
    // expected.content_digest is valid.
    return "the file holds pack '" + pack_id + "' with content digest '" +
           manifest.content_digest.value_or("none") + "', not the installed one's '" +
           *expected.content_digest + "'";
  }
  return "the file holds pack '" + pack_id + "' version '" + manifest.version +
         "', not the installed '" + expected.pack_id + "'" +
         (expected.version ? " version '" + *expected.version + "'" : std::string());
}

// The identity is checked before the duplicate check, so a file holding some other pack is
// reported as the wrong file, not as already mounted.
Result<std::string> mount_installed(KorvaneDB& db, const std::string& path,
                                    const InstalledIdentity& expected) {
  return mount_file(db, path, path, MountOptions{}, false, &expected);
}

// Used when a pack with the same id may be mounted already: it is swapped out in one step, or left
// in place if the new file fails.
Result<std::string> mount_pack_replacing(KorvaneDB& db, const InstallMount& target) {
  return mount_file(db, target.open_path, target.listed_path, MountOptions{}, true);
}

// False means that the id was not mounted. After true, a thread that took a snapshot earlier may
// still be reading the pack.
bool unmount_pack(KorvaneDB& db, std::string_view pack_id) {
  return PackRegistry::remove(db, pack_id) > 0;
}

std::size_t unmount_all_packs(KorvaneDB& db) { return PackRegistry::clear(db); }

// Works on one snapshot, so the list lock is not held while the descriptions are copied.
std::vector<PackInfo> mounted_packs(const KorvaneDB& db) {
  std::vector<PackInfo> out;
  for (const PackHandle& p : PackRegistry::snapshot(db)) {
    const PackManifest& m = p->manifest();
    PackInfo info;
    info.pack_id = p->pack_id();
    info.name = m.name;
    info.version = m.version;
    info.origin = m.origin;
    info.description = m.description;
    info.path = p->path();
    info.trust = p->trust();
    // Taken from the index that was built at mount, not from the manifest's corpus_rows claim.
    info.rows = p->index().live_count();
    info.tier_multiplier = tier_multiplier(p->trust());
    info.namespace_ = m.namespace_;
    info.content_digest = m.content_digest;
    info.coverage = m.coverage;
    info.recommended_top_k = m.recommended_top_k;
    info.recommended_min_similarity = m.recommended_min_similarity;
    info.publisher_pubkey = m.publisher_pubkey;
    // Says that the manifest carries a signature, not that its publisher is trusted: a pack signed
    // by a key off the trusted list has signed_ true and trust kUnsigned.
    info.signed_ = m.signature.has_value();
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace pack
}  // namespace korvane
