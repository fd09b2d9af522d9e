// The download catalogue: three larger static embedding models that the
// engine fetches on request, checks against a SHA-256 digest fixed here,
// unpacks into the user's cache and loads with the static runtime.
//
// Cache layout: <cache root>/korvanedb/models/<name>-<tag>/ holding
// model.safetensors, tokenizer.json, config.json and modules.json. The cache
// root is XDG_CACHE_HOME when it is an absolute path, else HOME/.cache (HOME
// from the environment, else the account entry). A model folder is
// "populated" when all four files exist (links followed) and are non-empty;
// a populated folder is loaded as it is, with no digest and no network.
//
// A download is one HTTPS GET of <download base>/korvaneos/korvanedb-models/
// releases/download/<tag>/<asset>, up to 4 attempts with 1, 2 and 4 second
// back-off for retryable failures (no response, 429, 5xx, a broken body).
// TLS peers are verified, only https is spoken (redirects included), proxies
// come from the usual environment variables, and a body larger than
// `kMaxArchiveBytes` is refused. The archive stays in memory; nothing is
// written before its digest matches. It is unpacked into a per-process
// staging folder and renamed into place, so concurrent processes never see a
// half-written model folder. Link entries and paths that are absolute or
// contain ".." are refused.
//
// Thread safety: `fetch` takes no engine lock and may run on any thread; a
// `DownloadedEmbedder` is immutable and encodes from any number of threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "embedder/embedder.h"
#include "embedder/static_model.h"

namespace korvane {

struct CatalogueEntry {
  std::string_view name;
  std::string_view tag;
  std::string_view asset;
  std::size_t dim;
  std::string_view sha256;  // 64 lowercase hex digits of the archive.
};

std::span<const CatalogueEntry> model_catalogue();

// Exact, case-sensitive match; nullptr for an unknown name.
const CatalogueEntry* find_catalogue_entry(std::string_view name);

// The code host the archives are downloaded from: an https:// address
// without a trailing slash. Anything else is refused with `InvalidInput`.
Status set_model_download_base(std::string_view base_url);
std::string model_download_base();

class DownloadedEmbedder final : public Embedder {
 public:
  // The catalogue model `name`, from the cache or downloaded into it.
  // Every failure is `Error::invalid_input` with the failure's text.
  static Result<std::shared_ptr<DownloadedEmbedder>> fetch(std::string_view name);

  Result<Vector> embed(std::string_view text) const override;
  Result<std::vector<Vector>> embed_batch(const std::vector<std::string>& texts) const override;
  std::size_t dim() const override { return dim_; }
  std::optional<std::string> fingerprint() const override { return "sha256:" + digest_; }
  std::optional<std::string> name() const override { return name_; }

 private:
  DownloadedEmbedder(std::string name, std::shared_ptr<const StaticModel> model, std::string digest,
                     std::size_t dim)
      : name_(std::move(name)), model_(std::move(model)), digest_(std::move(digest)), dim_(dim) {}

  std::string name_;
  std::shared_ptr<const StaticModel> model_;
  std::string digest_;
  std::size_t dim_;
};

// The steps of `fetch`, separately callable so each can be exercised
// without a network. Failure texts are the ones `fetch` reports, unwrapped.
namespace model_download {

inline constexpr std::size_t kMaxArchiveBytes = std::size_t{1} << 30;
inline constexpr int kMaxAttempts = 4;

std::optional<std::filesystem::path> cache_root();
std::filesystem::path model_folder(const std::filesystem::path& root, const CatalogueEntry& entry);
bool is_populated(const std::filesystem::path& folder);
std::string archive_url(const CatalogueEntry& entry);

// One GET attempt: a body, or an error text and whether to try again.
struct Attempt {
  enum class Kind { kOk, kRetryable, kFinal };
  Kind kind;
  Bytes body;
  std::string error;
};
using Transport = std::function<Attempt(const std::string& url)>;
using Sleeper = std::function<void(std::chrono::seconds)>;

// The libcurl transport used by `fetch`.
Attempt https_get(const std::string& url);

// Runs up to `kMaxAttempts` attempts with exponential back-off; the error is
// the final attempt's text, with " (after 4 attempts)" when every attempt
// failed retryably.
Result<Bytes> download_with_retries(std::string_view model, const std::string& url,
                                    const Transport& transport, const Sleeper& sleep);

// The SHA-256 check of a downloaded body against the catalogue digest.
Status verify_archive(const CatalogueEntry& entry, ByteView body);

// Unpacks a gzip tar archive into `staging`, dropping each member's first
// path component when it has more than one.
Status extract_archive(ByteView body, const std::filesystem::path& staging);

// Verifies `body` and moves its contents into `folder` through a staging
// folder beside it; the folder is populated afterwards or this fails.
Status install_archive(const CatalogueEntry& entry, ByteView body,
                       const std::filesystem::path& folder);

}  // namespace model_download
}  // namespace korvane
