/*
 * Exercises the catalogue, the cache paths, the retry loop and the archive installer without
 * needing a remote host. The install tests build a gzip tar archive, point a copy of a catalogue
 * row at the digest of those exact bytes, and hand both to `install_archive`, so that the digest
 * check passes and the later steps are reached. Retry behaviour is driven by a scripted transport
 * and a sleeper that only records. The download base and the environment are process-wide, so
 * tests that change them save the old value and put it back.
 */
#include "embedder/downloaded.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "base/digest.h"
#include "base/hex.h"
#include "embedder/default.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using model_download::Attempt;

// Climbs from core/embedder/ past core/ to the repository root, so moving this source file to
// another depth breaks the path. A relative `__FILE__` resolves against the working directory of
// the test run.
const fs::path kModels = fs::path(__FILE__).parent_path().parent_path().parent_path() / "models";
const char* const kFiles[] = {"model.safetensors", "tokenizer.json", "config.json", "modules.json"};

// A file that cannot be opened yields an empty string and no failure, so a missing model file
// shows up later as an empty archive member.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Owns a fresh directory for one scope. Removal uses the `error_code` overload because a throwing
// destructor would end the test process.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kv-download-XXXXXX").string();
    // `mkdtemp` overwrites the six X characters in place, so it needs a writable buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets (or with nullptr unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // Copied before the change below, since `setenv` may invalidate the pointer that `getenv`
    // returned. `had_` keeps "unset" apart from "set to an empty string", which `saved_` alone
    // cannot express.
    if (old) saved_ = old;
    had_ = old != nullptr;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { had_ ? ::setenv(name_, saved_.c_str(), 1) : ::unsetenv(name_); }

 private:
  // Kept as a bare pointer, so the name must outlive the object; the callers pass literals.
  const char* name_;
  std::string saved_;
  bool had_ = false;
};

// One archive entry. `AE_IFLNK` makes a symbolic link to `link`; a non-empty `link` with any other
// type makes a hard link; `content` is written only for a regular file without a link.
struct Member {
  std::string path;
  std::string content;
  unsigned type = AE_IFREG;
  std::string link;  // Target of a symbolic or hard link.
};

// Writes the archive to a temporary file, reads it back, and lets `tmp` delete the file on return.
Bytes make_tar_gz(const std::vector<Member>& members) {
  TempDir tmp;
  const fs::path file = tmp.path() / "a.tar.gz";
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  EXPECT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.path.c_str());
    archive_entry_set_perm(e, 0644);
    // Tested before the hard link branch, because a symbolic link also has a non-empty `link` and
    // would otherwise be stored as a hard link.
    if (m.type == AE_IFLNK) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, m.link.c_str());
    } else if (!m.link.empty()) {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_hardlink(e, m.link.c_str());
    } else {
      archive_entry_set_filetype(e, m.type);
      // The tar header records the size ahead of the data, so it must be set before
      // `archive_write_header`; the data written afterwards is limited to it.
      archive_entry_set_size(e, m.type == AE_IFREG ? m.content.size() : 0);
    }
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (m.type == AE_IFREG && m.link.empty() && !m.content.empty()) {
      archive_write_data(a, m.content.data(), m.content.size());
    }
    archive_entry_free(e);
  }
  // Closing flushes the compressor and writes the end of the archive, so the file is complete only
  // after this.
  archive_write_close(a);
  archive_write_free(a);
  const std::string bytes = read_file(file);
  return Bytes(bytes.begin(), bytes.end());
}

// The four model files under `prefix` (for example "potion/"); with `real`
// false, small stand-ins that only satisfy the populated check.
std::vector<Member> model_members(const std::string& prefix, bool real = true) {
  std::vector<Member> out;
  for (const char* f : kFiles) out.push_back({prefix + f, real ? read_file(kModels / f) : "x", AE_IFREG, ""});
  return out;
}

// A catalogue row like the real one but expecting `body`'s digest.
CatalogueEntry entry_for(ByteView body, std::string& digest_storage) {
  // `CatalogueEntry::sha256` is a view, so the hex text lives in the caller's string, which must
  // outlive the returned entry and stay unchanged while it is used.
  digest_storage = hex_lower(sha256(body).value());
  CatalogueEntry e = *find_catalogue_entry("potion-base-8M");
  e.sha256 = digest_storage;
  return e;
}

// The staging path `install_archive` uses: a sibling of the model folder ending in the process id.
// With id 42, /t/models/potion-base-8M-v0.1.0 gives /t/models/potion-base-8M-v0.1.0.tmp.42. The
// name and tag are fixed here, so it fits only that row.
fs::path staging_of(const fs::path& folder) {
  return folder.parent_path() / ("potion-base-8M-v0.1.0.tmp." + std::to_string(getpid()));
}

TEST(ModelCatalogueTest, UnknownNamesAreRefusedExactly) {
  // The first two names differ from known ones only in letter case. The third holds a quote and a
  // newline, which must appear escaped in the message.
  const std::pair<const char*, const char*> cases[] = {
      {"potion-base-8m", "\"potion-base-8m\""},
      {"POTION-BASE-32M", "\"POTION-BASE-32M\""},
      {"odd\"name\n", "\"odd\\\"name\\n\""},
  };
  for (const auto& [name, shown] : cases) {
    auto r = DownloadedEmbedder::fetch(name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidInput);
    EXPECT_EQ(r.error().message(),
              std::string("invalid input: unknown embedder name ") + shown +
                  "; known: potion-base-8M, potion-base-32M, potion-multilingual-128M");
  }
}

TEST(ModelCatalogueTest, EachModelHasItsOwnDigest) {
  // The digest is the model's fingerprint: a shared one would make two
  // embedding spaces look alike.
  std::set<std::string_view> seen;
  for (const CatalogueEntry& e : model_catalogue()) {
    EXPECT_EQ(e.sha256.size(), 64u) << e.name;
    EXPECT_EQ(e.sha256.find_first_not_of("0123456789abcdef"), std::string_view::npos) << e.name;
    // `insert` reports false in `second` when the digest was already seen in an earlier row.
    EXPECT_TRUE(seen.insert(e.sha256).second) << e.name;
  }
}

TEST(ModelCatalogueTest, CacheRootAndAddresses) {
  {
    ScopedEnv xdg("XDG_CACHE_HOME", "/x/cache");
    EXPECT_EQ(model_download::cache_root(), fs::path("/x/cache"));
  }
  {
    ScopedEnv xdg("XDG_CACHE_HOME", "relative/cache");
    // Set as well because the relative XDG value is ignored and the lookup falls through to HOME.
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(model_download::cache_root(), fs::path("/home/u/.cache"));
  }
  const CatalogueEntry& e = *find_catalogue_entry("potion-multilingual-128M");
  EXPECT_EQ(model_download::model_folder("/c", e),
            fs::path("/c/korvanedb/models/potion-multilingual-128M-v0.2.0"));
  EXPECT_EQ(model_download::archive_url(e),
            model_download_base() +
                "/korvaneos/korvanedb-models/releases/download/v0.2.0/"
                "potion-multilingual-128M.tar.gz");

  const std::string saved = model_download_base();
  // In order: wrong scheme, no host, another wrong scheme, a space in the host, and nothing at
  // all.
  for (const char* bad : {"http://mirror.example", "https://", "ftp://x", "https://a b", ""}) {
    auto s = set_model_download_base(bad);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().kind(), ErrorKind::kInvalidInput);
  }
  // Both trailing slashes are dropped, since `archive_url` appends a path that starts with its own
  // slash.
  ASSERT_TRUE(set_model_download_base("https://mirror.example/base//").ok());
  EXPECT_EQ(model_download_base(), "https://mirror.example/base");
  ASSERT_TRUE(set_model_download_base(saved).ok());
}

TEST(ModelCatalogueTest, TransportSpeaksOnlyHttps) {
  // Refused by the client before any connection is attempted.
  Attempt a = model_download::https_get("http://127.0.0.1:9/model.tar.gz");
  // `kFinal` keeps the retry loop from repeating a request that can never succeed. Only the start
  // of the text is compared, as the rest is the client's own wording.
  EXPECT_EQ(a.kind, Attempt::Kind::kFinal);
  EXPECT_EQ(a.error.rfind("download http://127.0.0.1:9/model.tar.gz: ", 0), 0u) << a.error;
}

TEST(ModelCatalogueTest, RetriesOnlyRetryableFailuresWithBackoff) {
  struct Case {
    std::vector<Attempt> script;
    std::size_t calls;
    std::vector<long> sleeps;
    std::string error;  // Empty: success.
  };
  const Attempt not_found{Attempt::Kind::kFinal, {}, "download U: HTTP status 404"};
  const Attempt unavailable{Attempt::Kind::kRetryable, {}, "download U: HTTP status 503"};
  const Attempt broken{Attempt::Kind::kRetryable, {}, "read body: connection reset"};
  const Attempt ok{Attempt::Kind::kOk, {1, 2, 3}, ""};
  // The third case shows that the last attempt's text is reported, not the first. The fourth stops
  // at attempt two on a final failure, so it sleeps once and gets no "(after 4 attempts)" suffix.
  // Four failures mean three sleeps, as nothing follows the last one.
  const Case cases[] = {
      {{not_found}, 1, {}, "invalid input: download U: HTTP status 404"},
      {{unavailable, unavailable, unavailable, unavailable}, 4, {1, 2, 4},
       "invalid input: download U: HTTP status 503 (after 4 attempts)"},
      {{unavailable, broken, broken, broken}, 4, {1, 2, 4},
       "invalid input: read body: connection reset (after 4 attempts)"},
      {{broken, not_found}, 2, {1}, "invalid input: download U: HTTP status 404"},
      {{unavailable, broken, ok}, 3, {1, 2}, ""},
  };
  for (const Case& c : cases) {
    std::size_t calls = 0;
    std::vector<long> sleeps;
    auto r = model_download::download_with_retries(
        "m", "U",
        [&](const std::string& url) {
          EXPECT_EQ(url, "U");
          // `at` throws if the loop asks for more attempts than the script holds, so an extra call
          // cannot pass unnoticed.
          return c.script.at(calls++);
        },
        [&](std::chrono::seconds s) { sleeps.push_back(static_cast<long>(s.count())); });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(sleeps, c.sleeps);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, (Bytes{1, 2, 3}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ModelCatalogueTest, DigestMismatchWritesNothing) {
  TempDir tmp;
  const Bytes body = make_tar_gz(model_members("potion/", false));
  CatalogueEntry e = *find_catalogue_entry("potion-base-8M");
  // Well formed but not the digest of `body`, so the failure comes from the comparison and not
  // from the digest's shape.
  const std::string expected(64, 'a');
  e.sha256 = expected;
  const fs::path folder = tmp.path() / "models" / "potion-base-8M-v0.1.0";
  auto s = model_download::install_archive(e, body, folder);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "invalid input: model potion-base-8M: SHA-256 mismatch — expected " + expected +
                ", got " + hex_lower(sha256(body).value()) +
                ". Refusing to load (corrupted download or upstream tampering). Try again or "
                "fall back to set_embedder() with your own implementation.");
  // Checks the parent, which shows that not even the directories are created before the digest
  // matches.
  EXPECT_FALSE(fs::exists(tmp.path() / "models"));
}

TEST(ModelCatalogueTest, InstalledArchiveIsFetchedFromTheCacheWithoutNetwork) {
  TempDir tmp;
  ScopedEnv xdg("XDG_CACHE_HOME", tmp.path().c_str());
  // An unusable download base proves the fetch below never downloads.
  const std::string saved = model_download_base();
  ASSERT_TRUE(set_model_download_base("https://127.0.0.1:1").ok());

  std::vector<Member> members = model_members("potion-base-8M/");
  // An explicit directory entry has a single path component, so there is nothing to drop from it;
  // the installer must accept it beside the files.
  members.insert(members.begin(), {"potion-base-8M/", "", AE_IFDIR, ""});
  const Bytes body = make_tar_gz(members);
  std::string digest;
  const CatalogueEntry e = entry_for(body, digest);
  // The temporary directory is also the cache root set above, so the install lands exactly where
  // `fetch` looks.
  const fs::path folder = model_download::model_folder(tmp.path(), e);
  ASSERT_TRUE(model_download::install_archive(e, body, folder).ok());
  EXPECT_TRUE(model_download::is_populated(folder));
  EXPECT_FALSE(fs::exists(staging_of(folder)));
  for (const char* f : kFiles) EXPECT_EQ(read_file(folder / f), read_file(kModels / f)) << f;

  auto emb = DownloadedEmbedder::fetch("potion-base-8M");
  ASSERT_TRUE(emb.ok()) << emb.error().message();
  EXPECT_EQ((*emb)->name(), "potion-base-8M");
  EXPECT_EQ((*emb)->dim(), 256u);
  // The fingerprint comes from the catalogue row, not from `e`, whose digest was computed from the
  // archive built here. A populated folder is not hashed again.
  EXPECT_EQ((*emb)->fingerprint(), "sha256:" + std::string(find_catalogue_entry("potion-base-8M")->sha256));
  // Same files as the built-in model, so the same vectors.
  EXPECT_EQ((*emb)->embed("cached model").value(), BundledEmbedder().embed("cached model").value());
  EXPECT_EQ((*emb)->embed_batch({"a", "b"})->size(), 2u);

  // A corrupt populated folder is loaded as it is, and the load fails.
  std::ofstream(folder / "tokenizer.json") << "{";
  auto broken = DownloadedEmbedder::fetch("potion-base-8M");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message().rfind(
                "invalid input: static embedding runtime: load " + folder.string() + ": ", 0),
            0u)
      << broken.error().message();
  ASSERT_TRUE(set_model_download_base(saved).ok());
}

TEST(ModelCatalogueTest, HostileOrMalformedArchivesAreRefused) {
  TempDir tmp;
  const fs::path folder = tmp.path() / "models" / "potion-base-8M-v0.1.0";
  const std::string staging = staging_of(folder).string();
  // The extra members come after four acceptable files, so a refusal happens with staging already
  // in use and must also clean it up.
  auto with = [](std::vector<Member> extra) {
    std::vector<Member> m = model_members("top/", false);
    m.insert(m.end(), extra.begin(), extra.end());
    return m;
  };
  struct Case {
    const char* what;
    std::vector<Member> members;
    std::string error;
  };
  // Dropping "top" from top/../../evil leaves ../../evil, which from the staging folder would land
  // beside "models", where the loop looks for it. Link errors name the path after dropping, the
  // path errors the one stored in the archive. For "./sub/" the dropped component is ".", so the
  // files stay under sub/ and the populated check fails.
  const Case cases[] = {
      {"parent component", with({{"top/../../evil", "x", AE_IFREG, ""}}),
       "invalid input: tar path: top/../../evil leaves the model folder"},
      {"absolute path", with({{"/tmp/evil", "x", AE_IFREG, ""}}),
       "invalid input: tar path: /tmp/evil leaves the model folder"},
      {"symbolic link", with({{"top/link", "", AE_IFLNK, "/etc/passwd"}}),
       "invalid input: tar unpack " + staging + "/link: link entries are refused"},
      {"hard link", with({{"top/hard", "", AE_IFREG, "top/config.json"}}),
       "invalid input: tar unpack " + staging + "/hard: link entries are refused"},
      {"files under ./sub", model_members("./sub/", false),
       "invalid input: after extract, expected files missing in " + folder.string()},
  };
  for (const Case& c : cases) {
    const Bytes body = make_tar_gz(c.members);
    std::string digest;
    auto s = model_download::install_archive(entry_for(body, digest), body, folder);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error().message(), c.error) << c.what;
    EXPECT_FALSE(fs::exists(staging)) << c.what;
    EXPECT_FALSE(fs::exists(tmp.path() / "evil")) << c.what;
    std::error_code ec;
    // A non-empty folder left by one case would make the rename of a later case fail.
    fs::remove_all(folder, ec);
  }

  // The entry carries the digest of these bytes, so the check passes and the failure comes from
  // opening the archive.
  const Bytes not_gzip = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'};
  std::string digest;
  auto s = model_download::install_archive(entry_for(not_gzip, digest), not_gzip, folder);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("invalid input: tar open: ", 0), 0u) << s.error().message();
}

TEST(ModelCatalogueTest, IncompleteModelFolderBlocksTheRename) {
  TempDir tmp;
  const fs::path folder = tmp.path() / "models" / "potion-base-8M-v0.1.0";
  fs::create_directories(folder);
  // One file of four leaves the folder unpopulated yet not empty, and a directory cannot be
  // renamed over a non-empty one.
  std::ofstream(folder / "config.json") << read_file(kModels / "config.json");
  const Bytes body = make_tar_gz(model_members("top/", false));
  std::string digest;
  auto s = model_download::install_archive(entry_for(body, digest), body, folder);
  ASSERT_FALSE(s.ok());
  // The archive itself would pass the populated check, so the rename is the step that fails. 39 is
  // the Linux number for this error.
  EXPECT_EQ(s.error().message(), "invalid input: rename " + staging_of(folder).string() + " -> " +
                                     folder.string() + ": Directory not empty (os error 39)");
}

}  // namespace
}  // namespace korvane
