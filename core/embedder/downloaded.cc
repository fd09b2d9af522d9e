/*
 * Provides named static models that are fetched over HTTPS, kept in a per-user cache folder and
 * loaded from there. A fetch looks the name up in the catalogue and works out the cache folder.
 * Only when that folder is incomplete does it download with retries, check the archive's SHA-256,
 * unpack into a staging folder beside the target and rename that into place. Both routes end by
 * loading the model from the folder. The download base is process-wide state behind a mutex and is
 * read when the archive URL is built.
 */
#include "embedder/downloaded.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/digest.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/debug_quoted.h"
#include "base/log_targets.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultDownloadBase = "https://github.com";
constexpr std::string_view kReleasePath = "/korvaneos/korvanedb-models/releases/download/";
constexpr const char* kUserAgent = "korvanedb/0.21.1";
constexpr std::string_view kRuntimePrefix = "static embedding runtime: load ";
// A cache folder counts as complete only when all of these are in it.
constexpr std::array<std::string_view, 4> kModelFiles = {"model.safetensors", "tokenizer.json",
                                                         "config.json", "modules.json"};
// The body buffer starts this large so a typical archive never reallocates.
constexpr std::size_t kInitialBodyReserve = std::size_t{64} << 20;
constexpr long kConnectTimeoutSecs = 30;
// A transfer slower than this many bytes per second for this long is
// abandoned (and retried) rather than left hanging.
constexpr long kLowSpeedBytes = 1024;
constexpr long kLowSpeedSecs = 60;
constexpr long kMaxRedirects = 10;
constexpr long kHttpTooManyRequests = 429;
constexpr long kHttpServerErrors = 500;
constexpr std::size_t kCopyBlock = 1 << 16;
constexpr mode_t kFileMode = 0644;

// The release archives' SHA-256 sums are not pinned yet: until they are,
// each entry carries the SHA-256 of "unpinned ", its name, a space and its
// tag. No archive has that sum, so the digest check refuses every download
// (a model already in the cache still loads, since cached folders are never
// re-hashed). The sums must differ between models: the digest is the
// model's fingerprint, and two models sharing one would look like one
// embedding space to the pack compatibility check.
constexpr CatalogueEntry kCatalogue[] = {
    {"potion-base-8M", "v0.1.0", "potion-base-8M.tar.gz", 256,
     "acf3de0b3bbed3cd8e07c83bfa98466e66e08814a8dfcd6704f4e6936dab2a80"},
    {"potion-base-32M", "v0.1.0", "potion-base-32M.tar.gz", 512,
     "d46c48c7b7bf895964ac090d3c0c61388233aea8821bc7c9dbd1facd1d7c6d53"},
    {"potion-multilingual-128M", "v0.2.0", "potion-multilingual-128M.tar.gz", 256,
     "17b313f8cea07dbeb633b1dc892a86c13df71cdfe46f21c282f7f19dd8ee51c9"},
};

// One thread may replace the base while another builds a URL, so both sides take this lock.
std::mutex g_base_mu;
std::string g_base(kDefaultDownloadBase);  // Guarded by g_base_mu

std::string os_error(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

Error fail(std::string_view text) { return Error::invalid_input(text); }

// State shared between https_get and its write callback. `too_large` marks an abort by our own
// size limit, which curl itself reports as an ordinary write error.
struct BodySink {
  CURL* handle;
  Bytes body;
  bool too_large = false;
};

// curl calls this for each block of the body. Returning anything other than the block's size makes
// curl stop the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  // Claiming the bytes as taken lets the transfer finish, so https_get can report the HTTP status
  // instead of a write error.
  if (status < 200 || status >= 300) return n;  // An error page: not kept.
  // Counted before the append, so the buffer never grows past the limit, even when the server
  // announced no length.
  if (sink->body.size() + n > model_download::kMaxArchiveBytes) {
    sink->too_large = true;
    return 0;  // Aborts the transfer.
  }
  // Reserved at the first block that is kept, so an error response costs no large allocation.
  if (sink->body.capacity() == 0) sink->body.reserve(kInitialBodyReserve);
  sink->body.insert(sink->body.end(), data, data + n);
  return n;
}

// Failures that come from our own transfer policy, where asking again can
// only give the same answer.
bool is_policy_refusal(CURLcode rc) {
  return rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT ||
         rc == CURLE_FILESIZE_EXCEEDED || rc == CURLE_TOO_MANY_REDIRECTS;
}

// Splits an archive member path into the components kept under the staging
// folder. Nothing for a path that must be refused.
std::optional<std::vector<std::string>> kept_components(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t pos = 0;
  // The `<=` allows a last, empty part after a trailing slash; it is dropped below like other
  // empty parts.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    // Refused wherever it stands, even in "m/a/../b", which would stay inside the folder.
    if (part == "..") return std::nullopt;
    // An interior "." is no component; a leading one counts as the
    // archive's top-level folder.
    if (!part.empty() && (part != "." || parts.empty())) parts.emplace_back(part);
    pos = slash + 1;
  }
  // Drops the archive's top-level folder: "m/config.json" and "./config.json" both become
  // "config.json", while a bare "config.json" is kept as it is.
  if (parts.size() >= 2) parts.erase(parts.begin());
  // A path of just "./" still holds its "." here. Removing it leaves an empty list, which
  // extract_entries skips.
  std::erase(parts, std::string("."));
  return parts;
}

// Copies the data of the entry whose header was read last, so the archive must stand on that
// entry. If a path occurs twice in the archive, the later entry overwrites the earlier one.
Status write_entry(archive* a, const fs::path& dest) {
  std::error_code ec;
  // An error here is not reported at once; the open below then fails and gives the reason.
  fs::create_directories(dest.parent_path(), ec);
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return fail("tar unpack " + dest.string() + ": " + os_error(errno));
  std::vector<char> buf(kCopyBlock);
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      std::string err = archive_error_string(a) ? archive_error_string(a) : "read failed";
      ::close(fd);
      return fail("tar unpack " + dest.string() + ": " + err);
    }
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(fd, buf.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        const int err = errno;
        ::close(fd);
        return fail("tar unpack " + dest.string() + ": " + os_error(err));
      }
      done += static_cast<std::size_t>(w);
    }
  }
  // Some file systems report a delayed write error only at close, so its result counts too.
  if (::close(fd) != 0) return fail("tar unpack " + dest.string() + ": " + os_error(errno));
  return ok_status();
}

Status extract_entries(archive* a, const fs::path& staging) {
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return ok_status();
    // ARCHIVE_WARN still delivers a usable entry, so only the other codes end the unpacking.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return fail(std::string("tar entry: ") +
                  (archive_error_string(a) ? archive_error_string(a) : "unreadable entry"));
    }
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) return fail("tar path: entry without a readable path");
    // Directory entries create nothing; write_entry makes the parent folders each file needs.
    if (archive_entry_filetype(entry) == AE_IFDIR) continue;
    auto parts = kept_components(raw);
    if (!parts) return fail(std::string("tar path: ") + raw + " leaves the model folder");
    if (parts->empty()) continue;
    fs::path dest = staging;
    for (const auto& p : *parts) dest /= p;
    // A hard link is recognised by its target field and not by its file type, hence the two tests.
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_filetype(entry) == AE_IFLNK) {
      return fail("tar unpack " + dest.string() + ": link entries are refused");
    }
    if (archive_entry_filetype(entry) != AE_IFREG) {
      return fail("tar unpack " + dest.string() + ": only regular files are unpacked");
    }
    KV_TRY(write_entry(a, dest));
  }
}

}  // namespace

std::span<const CatalogueEntry> model_catalogue() { return kCatalogue; }

// The match is exact and case-sensitive. The pointer refers to the static table and stays valid
// for the whole process.
const CatalogueEntry* find_catalogue_entry(std::string_view name) {
  for (const CatalogueEntry& e : kCatalogue) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

Status set_model_download_base(std::string_view base_url) {
  constexpr std::string_view kScheme = "https://";
  // Trailing slashes are stripped because kReleasePath starts with one. Stripping stops at the
  // scheme's length, so a bare scheme keeps its slashes and then fails the length test.
  std::string_view rest = base_url;
  while (rest.size() > kScheme.size() && rest.back() == '/') rest.remove_suffix(1);
  const bool ok = rest.substr(0, kScheme.size()) == kScheme && rest.size() > kScheme.size() &&
                  std::none_of(rest.begin(), rest.end(), [](char c) {
                    // Refuses control characters, space and DEL. Without the cast, bytes from 0x80
                    // up would be negative where char is signed and would be refused as well.
                    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
                  });
  if (!ok) return Error::invalid_input("model download base must be an https:// address, got " +
                                       debug_quoted(base_url));
  // Reached only after the checks, so a refused address leaves the current base unchanged.
  std::lock_guard<std::mutex> lock(g_base_mu);
  g_base.assign(rest);
  return ok_status();
}

std::string model_download_base() {
  // The copy is made under the lock; the caller never holds a reference to the shared string.
  std::lock_guard<std::mutex> lock(g_base_mu);
  return g_base;
}

namespace model_download {

// Tries XDG_CACHE_HOME, then HOME, then the home folder in the password database. A relative
// XDG_CACHE_HOME is passed over, and nothing is returned when all three fail.
std::optional<fs::path> cache_root() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home) / ".cache";
  // getpwuid_r puts the record's strings in this buffer, so `pw_dir` is valid only while the
  // buffer lives. A record that needs more than 16 KiB counts as not found.
  std::vector<char> buf(1 << 14);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir) / ".cache";
  }
  return std::nullopt;
}

// The tag is part of the folder name, as in "potion-base-8M-v0.1.0", so a new tag gets its own
// folder and does not pick up older files.
fs::path model_folder(const fs::path& root, const CatalogueEntry& entry) {
  return root / "korvanedb" / "models" /
         (std::string(entry.name) + "-" + std::string(entry.tag));
}

// Tests presence and a size above zero, not contents. A missing folder simply gives false, because
// stat fails.
bool is_populated(const fs::path& folder) {
  for (std::string_view f : kModelFiles) {
    struct stat st {};
    if (::stat((folder / std::string(f)).c_str(), &st) != 0 || st.st_size <= 0) return false;
  }
  return true;
}

std::string archive_url(const CatalogueEntry& entry) {
  return model_download_base() + std::string(kReleasePath) + std::string(entry.tag) + "/" +
         std::string(entry.asset);
}

// Makes a single attempt and sorts the outcome: kOk with the body, kRetryable for a failure that
// may pass, kFinal for one that would repeat. Whether to ask again is decided in
// download_with_retries.
Attempt https_get(const std::string& url) {
  static std::once_flag curl_init;
  // Global set-up must come before the first handle and is not thread-safe in every curl build, so
  // it runs once per process.
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (h == nullptr) return {Attempt::Kind::kRetryable, {}, "download " + url + ": no HTTP client"};
  BodySink sink{h, {}};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are held to https as well. One to plain http ends as CURLE_UNSUPPORTED_PROTOCOL,
  // which is_policy_refusal makes final.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSecs);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedSecs);
  // Lets curl refuse early when the announced length is over the limit; on_body counts what really
  // arrives.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxArchiveBytes));
  // Keeps curl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // curl keeps pointers to `errbuf` and `sink`, so both must live until the handle is cleaned up.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // The status belongs to the handle and has to be read before the cleanup.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  // curl does not fill the buffer for every error; the generic text stands in when it is empty.
  const std::string err = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  // Tested before `rc`, because the callback's abort arrives as a write error and would otherwise
  // be retried.
  if (sink.too_large) {
    return {Attempt::Kind::kFinal, {},
            "read body: body exceeds " + std::to_string(kMaxArchiveBytes) + " bytes"};
  }
  const bool success_status = status >= 200 && status < 300;
  if (rc != CURLE_OK) {
    if (is_policy_refusal(rc)) return {Attempt::Kind::kFinal, {}, "download " + url + ": " + err};
    // With a 2xx status the request itself succeeded and the body broke off, so the text names the
    // reading.
    if (success_status) return {Attempt::Kind::kRetryable, {}, "read body: " + err};
    return {Attempt::Kind::kRetryable, {}, "download " + url + ": " + err};
  }
  if (success_status) return {Attempt::Kind::kOk, std::move(sink.body), ""};
  const std::string text = "download " + url + ": HTTP status " + std::to_string(status);
  // 429 and the 5xx range may clear with time; another status, such as 404, is final at once.
  const bool retry = status == kHttpTooManyRequests || status >= kHttpServerErrors;
  return {retry ? Attempt::Kind::kRetryable : Attempt::Kind::kFinal, {}, text};
}

// Returns the first body received. A final failure ends the loop at once, and a retryable one ends
// it only at the last attempt, whose text then gains the attempt count.
Result<Bytes> download_with_retries(std::string_view model, const std::string& url,
                                    const Transport& transport, const Sleeper& sleep) {
  for (int attempt = 1;; ++attempt) {
    Attempt a = transport(url);
    if (a.kind == Attempt::Kind::kOk) return std::move(a.body);
    if (a.kind == Attempt::Kind::kFinal) return fail(a.error);
    if (attempt == kMaxAttempts) {
      return fail(a.error + " (after " + std::to_string(kMaxAttempts) + " attempts)");
    }
    // The wait doubles with each failure: attempt 1 gives 1 s, attempt 2 gives 2 s. The last
    // attempt returns above without waiting.
    const auto backoff = std::chrono::seconds(1LL << (attempt - 1));
    KV_LOG(kWarn, kLogEmbedderDownload, "artifact download failed; retrying", {"model", model},
           {"attempt", attempt}, {"attempts", kMaxAttempts},
           {"backoff_secs", static_cast<long long>(backoff.count())}, {"error", a.error});
    sleep(backoff);
  }
}

// Hashes the compressed archive as received, before anything is unpacked. The sums are compared as
// text, so the catalogue has to hold lowercase hex.
Status verify_archive(const CatalogueEntry& entry, ByteView body) {
  auto digest = sha256(body);
  if (!digest) return fail("model " + std::string(entry.name) + ": SHA-256 could not be computed");
  const std::string got = hex_lower(*digest);
  if (got != entry.sha256) {
    return fail("model " + std::string(entry.name) + ": SHA-256 mismatch — expected " +
                std::string(entry.sha256) + ", got " + got +
                ". Refusing to load (corrupted download or upstream tampering). Try again or "
                "fall back to set_embedder() with your own implementation.");
  }
  return ok_status();
}

// Only gzip and tar are enabled, so other formats are not recognised. On failure, files already
// unpacked stay in `staging` for the caller to remove.
Status extract_archive(ByteView body, const fs::path& staging) {
  archive* a = archive_read_new();
  if (a == nullptr) return fail("tar open: out of memory");
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  Status result = ok_status();
  if (archive_read_open_memory(a, body.data(), body.size()) != ARCHIVE_OK) {
    result = fail(std::string("tar open: ") +
                  (archive_error_string(a) ? archive_error_string(a) : "unreadable archive"));
  } else {
    result = extract_entries(a, staging);
  }
  archive_read_free(a);
  return result;
}

Status install_archive(const CatalogueEntry& entry, ByteView body, const fs::path& folder) {
  KV_TRY(verify_archive(entry, body));
  const fs::path parent = folder.parent_path();
  // A bare name has no parent and a root folder is its own; neither leaves room for a staging
  // folder beside the target.
  if (parent.empty() || parent == folder) return fail("cache dir has no parent");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail("mkdir " + parent.string() + ": " + os_error(ec.value()));
  // Sharing the target's parent keeps the rename within one directory, and the pid keeps two
  // processes from unpacking into the same place.
  const fs::path staging = parent / (std::string(entry.name) + "-" + std::string(entry.tag) +
                                     ".tmp." + std::to_string(getpid()));
  fs::remove_all(staging, ec);
  // create_directory returns false without an error when the folder already exists, so EEXIST is
  // supplied for the message.
  if (!fs::create_directory(staging, ec) || ec) {
    return fail("mkdir tmp " + staging.string() + ": " + os_error(ec ? ec.value() : EEXIST));
  }
  if (Status s = extract_archive(body, staging); !s.ok()) {
    fs::remove_all(staging, ec);
    return s;
  }
  // Asked again here because the download and unpacking take time; a complete folder that appeared
  // meanwhile is kept and our copy dropped.
  if (is_populated(folder)) {
    fs::remove_all(staging, ec);  // Another process finished first.
  } else if (::rename(staging.c_str(), folder.c_str()) != 0) {
    return fail("rename " + staging.string() + " -> " + folder.string() + ": " + os_error(errno));
  }
  // Catches an archive that unpacked without error but lacks one of the required files at the
  // expected level.
  if (!is_populated(folder)) {
    return fail("after extract, expected files missing in " + folder.string());
  }
  KV_LOG(kInfo, kLogEmbedderDownload, "model ready", {"model", entry.name}, {"path", folder.string()});
  return ok_status();
}

}  // namespace model_download

Result<std::shared_ptr<DownloadedEmbedder>> DownloadedEmbedder::fetch(std::string_view name) {
  const CatalogueEntry* entry = find_catalogue_entry(name);
  if (entry == nullptr) {
    return fail("unknown embedder name " + debug_quoted(name) +
                "; known: potion-base-8M, potion-base-32M, potion-multilingual-128M");
  }
  auto root = model_download::cache_root();
  if (!root) return fail("could not resolve user cache dir; set XDG_CACHE_HOME or HOME");
  const fs::path folder = model_download::model_folder(*root, *entry);
  // A complete cache folder needs no network at all, so the model can then be loaded offline.
  if (!model_download::is_populated(folder)) {
    const std::string url = model_download::archive_url(*entry);
    KV_LOG(kInfo, kLogEmbedderDownload, "downloading model artifact", {"model", entry->name}, {"url", url},
           {"sha256", entry->sha256});
    KV_ASSIGN_OR_RETURN(
        Bytes body, model_download::download_with_retries(
                        entry->name, url, model_download::https_get,
                        [](std::chrono::seconds s) { std::this_thread::sleep_for(s); }));
    KV_TRY(model_download::install_archive(*entry, body, folder));
  }
  auto model = StaticModel::load(folder);
  if (!model.ok()) {
    return fail(std::string(kRuntimePrefix) + folder.string() + ": " + model.error().message());
  }
  // The digest and dimension handed on come from the catalogue entry, whether the files were just
  // fetched or already cached.
  return std::shared_ptr<DownloadedEmbedder>(new DownloadedEmbedder(
      std::string(name), std::move(model).value(), std::string(entry->sha256), entry->dim));
}

Result<Vector> DownloadedEmbedder::embed(std::string_view text) const {
  return model_->encode(text);
}

Result<std::vector<Vector>> DownloadedEmbedder::embed_batch(
    const std::vector<std::string>& texts) const {
  return model_->encode_batch(texts);
}

}  // namespace korvane
