#include "engine/pack/install.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <random>
#include <system_error>

#include "base/hex.h"
#include "base/debug_quoted.h"
#include "base/ed25519.h"
#include "base/log.h"
#include "base/sqlite.h"
#include "base/unicode_text.h"
#include "base/unix_time.h"
#include "engine/engine.h"
#include "engine/pack/convert.h"
#include "engine/pack/keys.h"
#include "engine/pack/manifest.h"
#include "engine/pack/mount.h"
#include "engine/store/meta.h"
#include "engine/store/open_steps.h"
#include "engine/store/savepoint.h"

namespace korvane {
namespace pack {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogPack = "korvanedb::engine::pack";
constexpr std::string_view kInstallSavepoint = "pack_install";

Status check_file_part(std::string_view field, std::string_view value) {
  if (value.empty() || value.find('/') != std::string_view::npos ||
      value.find('\\') != std::string_view::npos || value.find("..") != std::string_view::npos ||
      value.find('\0') != std::string_view::npos) {
    return Error::invalid_input("pack manifest " + std::string(field) + " " + debug_quoted(value) +
                                " contains a path separator, '..', a NUL, or is empty — refusing "
                                "to derive a file path from it");
  }
  return ok_status();
}

std::string path_text(const fs::path& p) { return p.string(); }

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code e1, e2;
  const fs::path ca = fs::canonical(a, e1);
  const fs::path cb = fs::canonical(b, e2);
  return !e1 && !e2 && ca == cb;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

constexpr std::string_view kInstallingMark = ".installing-";

// The longest file name the file systems we run on take (NAME_MAX), less
// room for the longest side file SQLite names after a database ("-journal"):
// a converted copy is written as a store under the temporary name.
constexpr std::size_t kMaxFileNameBytes = 255;
constexpr std::size_t kMaxTemporaryNameBytes =
    kMaxFileNameBytes - std::string_view("-journal").size();

// At most `limit` bytes of `name`, cut where a UTF-8 character starts.
std::string utf8_prefix(const std::string& name, std::size_t limit) {
  if (name.size() <= limit) return name;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

// A fresh name in the pack directory for the copy being installed. It names
// the installing process, so that a copy a killed install left behind can be
// told from one an install is still writing. The destination's name in it
// is shortened as far as needed for it to fit wherever the destination's
// own name does.
fs::path temporary_beside(const fs::path& dest) {
  std::random_device rd;
  const std::uint64_t tag = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  const std::string suffix = std::string(kInstallingMark) + std::to_string(::getpid()) + "-" +
                             std::to_string(tag);
  std::string name = ".";
  name += utf8_prefix(dest.filename().string(), kMaxTemporaryNameBytes - 1 - suffix.size());
  name += suffix;
  return dest.parent_path() / name;
}

// Whether the copy `name` was left by an install that can no longer finish:
// it has not been written to for ten minutes, and the process its name
// gives is gone (a process of another PID namespace writing to the same
// folder would look gone, but not idle for so long). A name without a
// process, written by an earlier build, counts once it is a day old.
bool abandoned_copy(const fs::directory_entry& entry, const std::string& name) {
  // The copy's own mark is the last one: the pack's name may hold it too.
  const std::size_t mark = name.rfind(kInstallingMark);
  if (name.empty() || name.front() != '.' || mark == std::string::npos) return false;
  std::error_code ec;
  const auto idle = fs::file_time_type::clock::now() - entry.last_write_time(ec);
  if (ec) return false;
  // What follows the mark is "<pid>-<tag>", or "<tag>" from an earlier
  // build, all digits: an installed pack's own name may hold the mark too
  // (a pack named ".x.installing-12"), but ends in its version and suffix.
  const std::string rest = name.substr(mark + kInstallingMark.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string::npos) {
    return parse_unsigned_decimal(rest).has_value() && idle > std::chrono::hours(24);
  }
  if (!parse_unsigned_decimal(rest.substr(dash + 1))) return false;
  if (idle < std::chrono::minutes(10)) return false;
  const std::optional<std::uint64_t> pid = parse_unsigned_decimal(rest.substr(0, dash));
  if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return false;
  }
  return ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH;
}

// Removes the copies killed installs left in `dir`; each can be as large as
// its pack.
void remove_abandoned_copies(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (abandoned_copy(*it, name)) remove_quietly(it->path());
  }
}

// The pack id that owns `file_name`, if another id does.
// REQUIRES: the write connection `conn`.
Result<std::optional<std::string>> other_owner(db::Connection& conn, const std::string& file_name,
                                               const std::string& pack_id) {
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      conn.prepare_cached("SELECT pack_id FROM pack_mounts WHERE file_name = ?1 "
                                          "AND pack_id != ?2 LIMIT 1"));
  KV_TRY(st.bind_text(1, file_name));
  KV_TRY(st.bind_text(2, pack_id));
  KV_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st.column_text(0));
}

Error owned_elsewhere(const std::string& file_name, const std::string& owner) {
  return Error::invalid_input("pack file " + file_name + " is already installed for pack '" +
                              owner + "'; uninstall it first");
}

// REQUIRES: the write connection `conn`.
Status record_install(db::Connection& conn, const std::string& pack_id,
                      const std::string& file_name, const PackManifest& m) {
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      conn.prepare_cached("INSERT OR REPLACE INTO pack_mounts (pack_id, file_name, "
                                          "name, version, content_digest, installed_at) VALUES "
                                          "(?1, ?2, ?3, ?4, ?5, ?6)"));
  KV_TRY(st.bind_text(1, pack_id));
  KV_TRY(st.bind_text(2, file_name));
  KV_TRY(st.bind_text(3, m.name));
  KV_TRY(st.bind_text(4, m.version));
  KV_TRY(st.bind_text(5, m.content_digest));
  KV_TRY(st.bind_double(6, now_secs()));
  return st.run();
}

// Whether a file name an install recorded names a file in the pack
// directory itself: a row holding a path (or "." or "..") names nothing the
// store may open or delete.
bool plain_file_name(const std::string& file_name) {
  return fs::path(file_name).filename().string() == file_name && file_name != "." &&
         file_name != "..";
}

// Whether a row of `pack_mounts` names `file_name`.
// REQUIRES: the write connection `conn`.
Result<bool> named_by_a_row(db::Connection& conn, const std::string& file_name) {
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      conn.prepare_cached("SELECT 1 FROM pack_mounts WHERE file_name = ?1"));
  KV_TRY(st.bind_text(1, file_name));
  return st.step();
}

// The file name an install of `pack_id` recorded, and the pack that file
// must hold; none when the pack is not installed.
struct InstalledRow {
  std::string file_name;
  InstalledIdentity identity;
};
// REQUIRES: the write connection `conn`.
Result<std::optional<InstalledRow>> installed_row(db::Connection& conn,
                                                  std::string_view pack_id) {
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      conn.prepare_cached("SELECT file_name, version, content_digest "
                                          "FROM pack_mounts WHERE pack_id = ?1"));
  KV_TRY(st.bind_text(1, pack_id));
  KV_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<InstalledRow>();
  return std::optional<InstalledRow>(InstalledRow{
      st.column_text(0),
      InstalledIdentity{std::string(pack_id), st.column_opt_text(1), st.column_opt_text(2)}});
}

// Why the file at `path` does not hold the installed pack `expected`
// (unreadable, or another pack's); none when it does.
std::optional<std::string> not_holding(const fs::path& path, const InstalledIdentity& expected) {
  auto manifest = read_manifest(path_text(path));
  if (!manifest.ok()) return std::string(manifest.error().message());
  return installed_mismatch(*manifest, expected);
}

// Puts an installed file in place and records it, as one step against other
// processes installing or uninstalling in the same folder: the owner check,
// the rename of `temp` (none when the file is already in place) onto `dest`
// and the row commit together, under the store's write lock. Without it,
// two ids could both claim one file name, or an uninstall could delete the
// file an install had just put in place and leave its row without a file.
// A file already in place was mounted before the lock was taken, and an
// uninstall may have removed it since; it is looked at again here.
// A failure names `source`, the file the caller asked to install.
// REQUIRES: the write connection `conn`; `renamed` is set once `temp` is
// at `dest`.
Status place_and_record(db::Connection& conn, const std::string& source,
                        const std::string& pack_id, const std::string& file_name,
                        const PackManifest& m, const std::optional<fs::path>& temp,
                        const fs::path& dest, bool& renamed) {
  KV_ASSIGN_OR_RETURN(SavepointGuard tx, SavepointGuard::open(conn.raw(), kInstallSavepoint));
  KV_ASSIGN_OR_RETURN(std::optional<std::string> owner, other_owner(conn, file_name, pack_id));
  if (owner) return owned_elsewhere(file_name, *owner);
  if (temp) {
    std::error_code ec;
    fs::rename(*temp, dest, ec);
    if (ec) {
      return Error::pack_open(source,
                              "could not copy into " + path_text(dest) + ": " + ec.message());
    }
    renamed = true;
  } else {
    std::error_code ec;
    if (!fs::is_regular_file(dest, ec)) {
      return Error::pack_open(path_text(dest),
                              "the file was removed while it was being installed (uninstalled "
                              "meanwhile?); nothing was installed");
    }
    if (std::optional<std::string> other =
            not_holding(dest, {pack_id, m.version, m.content_digest})) {
      return Error::pack_open(path_text(dest), "the file changed while it was being installed (" +
                                                   *other + "); nothing was installed");
    }
  }
  KV_TRY(record_install(conn, pack_id, file_name, m));
  return tx.release();
}

Status put_in_place(KorvaneDB& db, const std::string& source, const std::string& pack_id,
                    const std::string& file_name, const PackManifest& m,
                    const std::optional<fs::path>& temp, const fs::path& dest) {
  ConnGuard c = db.conn();
  // The row may not commit (a full disk, say) after the rename: the file
  // that was there (an earlier install of the pack) is kept under a second
  // name until then, and put back; a killed install leaves that name to the
  // clean-up of abandoned copies.
  std::optional<fs::path> earlier;
  if (temp) {
    std::error_code ec;
    if (fs::is_regular_file(dest, ec)) {
      const fs::path aside = temporary_beside(dest);
      fs::create_hard_link(dest, aside, ec);
      if (!ec) earlier = aside;
    }
  }
  bool renamed = false;
  Status placed = place_and_record(*c, source, pack_id, file_name, m, temp, dest, renamed);
  if (!placed.ok() && renamed) {
    std::error_code ec;
    if (earlier) {
      fs::rename(*earlier, dest, ec);
      if (!ec) return placed;
    } else {
      // A file in place that no row names could never be uninstalled.
      Result<bool> named = named_by_a_row(*c, file_name);
      if (named.ok() && !*named) remove_quietly(dest);
    }
  }
  if (earlier) remove_quietly(*earlier);
  return placed;
}

// After a failed install has taken its mount down: mounts again the file an
// earlier install of `pack_id` recorded, as the open would.
void mount_earlier_install(KorvaneDB& db, const std::string& pack_id, const fs::path& dir) {
  Result<std::optional<InstalledRow>> row = [&] {
    ConnGuard c = db.conn();
    return installed_row(*c, pack_id);
  }();
  if (!row.ok() || !*row) return;
  const std::string& file_name = (*row)->file_name;
  if (!plain_file_name(file_name)) return;
  (void)mount_installed(db, path_text(dir / file_name), (*row)->identity);
}

// Removes an installed copy that no row names any more. Under the store's
// write lock, so that an install of the same file by another process lands
// before the look (its row keeps the file) or after the removal. Only a file
// that holds the pack its install recorded (`installed`) goes: another store
// whose name shares this one's stem shares the pack directory, and may have
// put its own pack under the same file name since.
Status remove_unnamed_copy(KorvaneDB& db, const std::string& file_name,
                           const InstalledIdentity& installed) {
  // Only a plain file name recorded by an install is ever deleted.
  const auto dir = pack_dir(db);
  if (!dir || !plain_file_name(file_name)) return ok_status();
  ConnGuard c = db.conn();
  KV_ASSIGN_OR_RETURN(SavepointGuard tx, SavepointGuard::open(c->raw(), kInstallSavepoint));
  KV_ASSIGN_OR_RETURN(bool named, named_by_a_row(*c, file_name));
  if (!named) {
    const fs::path file = *dir / file_name;
    std::error_code ec;
    if (!fs::exists(file, ec)) return tx.release();
    if (std::optional<std::string> other = not_holding(file, installed)) {
      return Error::pack_open(path_text(file), "left in place: " + *other);
    }
    remove_quietly(file);
  }
  return tx.release();
}

// After an install whose pack an earlier install recorded under another
// file name (its manifest's name changed): that copy is no row's any more,
// and no call would ever remove it.
void remove_replaced_copy(KorvaneDB& db, const std::optional<InstalledRow>& earlier,
                          const std::string& file_name) {
  if (!earlier || earlier->file_name == file_name) return;
  if (Status removed = remove_unnamed_copy(db, earlier->file_name, earlier->identity);
      !removed.ok()) {
    KV_LOG(kWarn, kLogPack, "replaced pack's copy was not removed",
           {"pack_id", earlier->identity.pack_id}, {"file_name", earlier->file_name},
           {"error", removed.error().message()});
  }
}

}  // namespace

std::optional<fs::path> pack_dir_for(std::string_view store_path) {
  if (db::is_private_path(store_path)) return std::nullopt;
  const fs::path p{std::string(store_path)};
  if (!p.has_stem() || !p.has_filename()) return std::nullopt;
  return p.parent_path() / (p.stem().string() + ".packs");
}

std::optional<fs::path> pack_dir(const KorvaneDB& db) { return pack_dir_for(db.db_path()); }

Result<std::string> install_pack(KorvaneDB& db, const std::string& source) {
  const std::optional<fs::path> dir = pack_dir(db);
  if (!dir) {
    return Error::invalid_input(
        "an in-memory database cannot install packs (there is no directory to put them in); use "
        "mount_pack() for a transient mount");
  }
  KV_ASSIGN_OR_RETURN(PackManifest manifest, read_manifest(source));
  KV_TRY(check_file_part("name", manifest.name));
  KV_TRY(check_file_part("version", manifest.version));
  const std::string pack_id = manifest.pack_id();
  // The copy is placed and mounted at once: the host's rollback would take
  // back only the row.
  KV_TRY(refuse_inside_host_transaction(db));
  {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) {
      return Error::pack_open(path_text(*dir), "could not create pack directory: " + ec.message());
    }
  }
  remove_abandoned_copies(*dir);
  const std::string file_name = manifest.name + "-" + manifest.version + ".kvnpack";
  const fs::path dest = *dir / file_name;
  std::optional<InstalledRow> earlier;
  {
    // Checked again when the file is put in place; this early check spares
    // the conversion.
    ConnGuard c = db.conn();
    KV_ASSIGN_OR_RETURN(std::optional<std::string> owner, other_owner(*c, file_name, pack_id));
    if (owner) return owned_elsewhere(file_name, *owner);
    KV_ASSIGN_OR_RETURN(earlier, installed_row(*c, pack_id));
  }

  if (same_file(source, dest)) {
    KV_ASSIGN_OR_RETURN(std::string installed_id,
                        mount_pack_replacing(db, InstallMount{path_text(dest), path_text(dest)}));
    Status placed = put_in_place(db, source, installed_id, file_name, manifest, std::nullopt, dest);
    if (!placed.ok()) {
      unmount_pack(db, installed_id);
      mount_earlier_install(db, installed_id, *dir);
      return std::move(placed).error();
    }
    remove_replaced_copy(db, earlier, file_name);
    return installed_id;
  }

  // The mount checks the signature, but a converted copy carries none: a
  // pack whose signature fails is refused here, as the mount of the
  // file itself would refuse it.
  KV_TRY(verify_pack_signature(manifest, pack_id));
  const fs::path temp = temporary_beside(dest);
  auto converted = convert_pack_into_host_space(db, source, path_text(temp), manifest);
  if (!converted.ok()) {
    remove_quietly(temp);
    return std::move(converted).error();
  }
  if (!*converted) {
    std::error_code ec;
    fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      remove_quietly(temp);
      return Error::pack_open(source, "could not copy into " + path_text(dest) + ": " +
                                          ec.message());
    }
  }
  auto mounted = mount_pack_replacing(db, InstallMount{path_text(temp), path_text(dest)});
  if (!mounted.ok()) {
    remove_quietly(temp);
    return std::move(mounted).error();
  }
  Status placed = put_in_place(db, source, *mounted, file_name, manifest, temp, dest);
  if (!placed.ok()) {
    unmount_pack(db, *mounted);
    remove_quietly(temp);
    mount_earlier_install(db, *mounted, *dir);
    return std::move(placed).error();
  }
  remove_replaced_copy(db, earlier, file_name);
  return std::move(*mounted);
}

Result<bool> uninstall_pack(KorvaneDB& db, std::string_view pack_id) {
  std::optional<InstalledRow> installed;
  {
    ConnGuard c = db.conn();
    // The file goes once the row's removal commits: the host's rollback
    // would bring back a row naming a file that is gone.
    KV_TRY(refuse_inside_host_transaction(c->raw()));
    KV_ASSIGN_OR_RETURN(SavepointGuard tx, SavepointGuard::open(c->raw(), kInstallSavepoint));
    KV_ASSIGN_OR_RETURN(installed, installed_row(*c, pack_id));
    if (!installed) return false;
    KV_ASSIGN_OR_RETURN(db::Statement st,
                        c->prepare_cached("DELETE FROM pack_mounts WHERE pack_id = ?1"));
    KV_TRY(st.bind_text(1, pack_id));
    KV_TRY(st.run());
    KV_TRY(tx.release());
  }
  // Row first, then file: a crash in between leaves a stray copy, never a
  // row naming a file that is gone. The pack is uninstalled either way.
  if (Status removed = remove_unnamed_copy(db, installed->file_name, installed->identity);
      !removed.ok()) {
    KV_LOG(kWarn, kLogPack, "uninstalled pack's copy was not removed", {"pack_id", pack_id},
           {"file_name", installed->file_name}, {"error", removed.error().message()});
  }
  unmount_pack(db, pack_id);
  return true;
}

Result<std::vector<InstalledPack>> installed_packs(KorvaneDB& db) {
  ConnGuard c = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      c->prepare_cached("SELECT pack_id, file_name, name, version, "
                                        "content_digest, installed_at FROM pack_mounts "
                                        "ORDER BY installed_at"));
  std::vector<InstalledPack> out;
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out.push_back(InstalledPack{st.column_text(0), st.column_text(1), st.column_opt_text(2),
                                st.column_opt_text(3), st.column_opt_text(4),
                                st.column_double(5)});
  }
  return out;
}

std::vector<RemountOutcome> remount_installed(KorvaneDB& db) {
  std::vector<RemountOutcome> out;
  const std::optional<fs::path> dir = pack_dir(db);
  if (!dir) return out;
  remove_abandoned_copies(*dir);
  auto rows = installed_packs(db);
  if (!rows.ok()) {
    KV_LOG(kWarn, kLogPack, "could not read installed packs", {"error", rows.error().message()});
    return out;
  }
  for (const InstalledPack& row : *rows) {
    RemountOutcome outcome{row.pack_id, false, std::nullopt};
    const fs::path file = *dir / row.file_name;
    std::error_code ec;
    if (PackRegistry::contains(db, row.pack_id)) {
      outcome.mounted = true;
    } else if (!plain_file_name(row.file_name) || !fs::is_regular_file(file, ec) || ec) {
      outcome.reason = "file " + row.file_name + " is missing from " + path_text(*dir);
    } else {
      auto mounted =
          mount_installed(db, path_text(file), {row.pack_id, row.version, row.content_digest});
      if (mounted.ok()) {
        outcome.mounted = true;
      } else {
        outcome.reason = std::string(mounted.error().message());
      }
    }
    if (!outcome.mounted) {
      KV_LOG(kWarn, kLogPack, "installed pack was not re-mounted", {"pack_id", outcome.pack_id},
             {"reason", *outcome.reason});
    }
    out.push_back(std::move(outcome));
  }
  return out;
}

Status trust_publisher(KorvaneDB& db, std::string_view pubkey,
                       const std::optional<std::string>& label) {
  const std::optional<Bytes> raw = hex_decode(pubkey);
  if (!raw || raw->size() != 32) {
    return Error::invalid_input("publisher key must be 64 hex chars (32 bytes)");
  }
  // A key is stored as given unless it has small order: trusting one would
  // lend the signed tier to signatures that anyone can forge.
  ed25519::PublicKey point{};
  std::copy(raw->begin(), raw->end(), point.begin());
  if (ed25519::has_small_order(point)) {
    return Error::invalid_input(
        "publisher key is an Ed25519 point of small order, under which anyone can forge "
        "signatures");
  }
  const std::string key = ascii_lowercase(pubkey);
  ConnGuard c = db.conn();
  // One row per key whatever case it was trusted in before.
  KV_ASSIGN_OR_RETURN(db::Statement del,
                      c->prepare_cached("DELETE FROM trusted_publishers WHERE lower(pubkey) = ?1 "
                                        "AND pubkey != ?1"));
  KV_TRY(del.bind_text(1, key));
  KV_TRY(del.run());
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      c->prepare_cached("INSERT OR REPLACE INTO trusted_publishers (pubkey, label, "
                                        "added_at) VALUES (?1, ?2, ?3)"));
  KV_TRY(st.bind_text(1, key));
  KV_TRY(st.bind_text(2, label));
  KV_TRY(st.bind_double(3, now_secs()));
  return st.run();
}

Result<bool> untrust_publisher(KorvaneDB& db, std::string_view pubkey) {
  ConnGuard c = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      c->prepare_cached("DELETE FROM trusted_publishers WHERE lower(pubkey) = ?1"));
  KV_TRY(st.bind_text(1, ascii_lowercase(pubkey)));
  KV_TRY(st.run());
  return c->changes() > 0;
}

Result<std::vector<TrustedPublisher>> trusted_publishers(KorvaneDB& db) {
  ConnGuard c = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      c->prepare_cached("SELECT pubkey, label FROM trusted_publishers "
                                        "ORDER BY added_at"));
  std::vector<TrustedPublisher> out;
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out.push_back(TrustedPublisher{st.column_text(0), st.column_opt_text(1)});
  }
  return out;
}

}  // namespace pack

// The open sequence's last step: mount what was installed.
void remount_installed(KorvaneDB& db) { pack::remount_installed(db); }

}  // namespace korvane
