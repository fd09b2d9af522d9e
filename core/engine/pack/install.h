// Installed packs and trusted publishers: the durable side of mounting.
//
// Installing copies a pack (or converts it into the store's embedding space)
// into the pack directory beside the store, mounts it, and records its file
// name in `pack_mounts`, so that every open mounts it again. The store also
// keeps the publisher keys it trusts; a validly signed pack whose key is
// trusted mounts at the signed tier. Keys are kept and compared in lower-case
// hexadecimal.
//
// An install never damages a working install: the new file is written under
// a temporary name in the pack directory, mounted from there (replacing the
// old mount only once it is admitted) and then renamed over the destination.
//
// Thread safety: as mount.h; table statements take the store's write
// connection for the statement only, and no lock is held while copying,
// converting or mounting.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace korvane {

class KorvaneDB;

namespace pack {

struct InstalledPack {
  std::string pack_id;
  std::string file_name;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> content_digest;
  double installed_at = 0.0;
};

struct RemountOutcome {
  std::string pack_id;
  bool mounted = false;
  std::optional<std::string> reason;  // present when not mounted
};

struct TrustedPublisher {
  std::string pubkey;
  std::optional<std::string> label;
};

// "<dir>/<stem>.packs" beside a store file; none for an in-memory store or a
// path without a file stem. Pure path arithmetic.
std::optional<std::filesystem::path> pack_dir_for(std::string_view store_path);
std::optional<std::filesystem::path> pack_dir(const KorvaneDB& db);

// Installs the pack at `source`; returns its pack id.
Result<std::string> install_pack(KorvaneDB& db, const std::string& source);
// True when the pack was installed (now unmounted, unrecorded, deleted).
// The file under its recorded name is deleted only while it holds that
// pack: a store whose name shares this one's stem shares the directory.
Result<bool> uninstall_pack(KorvaneDB& db, std::string_view pack_id);
// Oldest first.
Result<std::vector<InstalledPack>> installed_packs(KorvaneDB& db);
// Mounts every installed pack not mounted yet; never fails, logs each pack
// that did not mount and reports it (a file that now holds another pack
// among them).
std::vector<RemountOutcome> remount_installed(KorvaneDB& db);

// InvalidInput for a key that is not 32 hex-encoded bytes or is a point of
// small order; any other key is stored as given.
Status trust_publisher(KorvaneDB& db, std::string_view pubkey,
                       const std::optional<std::string>& label);
Result<bool> untrust_publisher(KorvaneDB& db, std::string_view pubkey);
// Oldest first.
Result<std::vector<TrustedPublisher>> trusted_publishers(KorvaneDB& db);

}  // namespace pack
}  // namespace korvane
