/*
 * Looks up the compiled-in model files by name and feeds three separate paths: encoding, the
 * fingerprint and the write-out to a folder. Encoding goes through one slot, filled on first use,
 * that holds either the model or the failure text. The fingerprint hashes the same bytes without
 * loading the model, and the write-out needs neither of the other two. A missing file shows up as
 * an empty byte view, which encoding and write-out report as a failure.
 */
#include "embedder/default.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/digest.h"
#include "base/hex.h"
#include "embedder/builtin_model_data.h"
#include "embedder/static_model.h"

namespace korvane {
namespace {

constexpr std::string_view kFingerprintDomain = "korvanedb.embedder.v1";
constexpr std::string_view kFolderPrefix = "potion-2M-";
constexpr std::string_view kRuntimePrefix = "static embedding runtime: ";
// open() clears the umask bits from this mode: 0666 under a umask of 022 gives 0644.
constexpr mode_t kFileMode = 0666;

std::string os_error(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

const BuiltinModelFile* find_file(std::string_view name) {
  for (std::size_t i = 0; i < kBuiltinModelFileCount; ++i) {
    if (name == kBuiltinModelFiles[i].name) return &kBuiltinModelFiles[i];
  }
  return nullptr;
}

// An unknown name and a file of size 0 both give an empty view, so callers need only one test.
ByteView file_bytes(std::string_view name) {
  const BuiltinModelFile* f = find_file(name);
  return f == nullptr ? ByteView() : ByteView(f->data, f->size);
}

// Writes one file through a process-private partial name and renames it into
// place, so the final name only ever shows a complete file.
std::optional<std::string> write_one(const std::filesystem::path& folder, std::string_view name,
                                     ByteView bytes) {
  const std::filesystem::path final_path = folder / std::string(name);
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the final name is not taken for a finished
  // file; the rename below replaces the link itself.
  if (lstat(final_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) == bytes.size()) {
    return std::nullopt;
  }
  const std::filesystem::path partial =
      folder / (std::string(name) + "." + std::to_string(getpid()) + ".partial");
  ::unlink(partial.c_str());
  // With O_EXCL the open fails if anything exists at the partial name, which is why a leftover
  // from an earlier process with the same pid is unlinked first.
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return "create " + partial.string() + ": " + os_error(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write() may take fewer bytes than asked, so each round continues from `done`.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      return "write " + partial.string() + ": " + os_error(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so a crash cannot leave the final name on contents that
  // never reached the disk.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return "sync " + partial.string() + ": " + os_error(err);
  }
  ::close(fd);
  if (::rename(partial.c_str(), final_path.c_str()) != 0) {
    return "publish " + final_path.string() + ": " + os_error(errno);
  }
  return std::nullopt;
}

// Either `model` is set and `failure` is empty, or `model` is null and `failure` says why.
struct ModelSlot {
  std::shared_ptr<const StaticModel> model;
  std::string failure;
};

std::string_view file_text(std::string_view name) {
  const ByteView bytes = file_bytes(name);
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The model is read straight from the bytes compiled into the module: no
// file is written, so nothing is left behind in a temporary folder and no
// file planted there can change what the built-in model computes while the
// store records the built-in model's identity.
ModelSlot init_model() {
  // All four files must be present, although the loader below is handed only three of them;
  // modules.json is checked and not passed on.
  for (std::string_view name : kBundledModelFileOrder) {
    if (file_bytes(name).empty()) {
      return {nullptr, "built-in model file " + std::string(name) + " is missing from this build"};
    }
  }
  auto loaded = StaticModel::load_from_memory(file_text("tokenizer.json"), file_text("config.json"),
                                              file_bytes("model.safetensors"));
  if (!loaded.ok()) return {nullptr, std::string(kRuntimePrefix) + loaded.error().message()};
  return {std::move(loaded).value(), ""};
}

const ModelSlot& model_slot() {
  static const ModelSlot slot = init_model();
  return slot;
}

std::string compute_fingerprint() {
  Blake3Hasher h;
  h.update(kFingerprintDomain);
  h.update(BundledEmbedder::kName);
  for (std::string_view file : kBundledModelFileOrder) {
    const ByteView bytes = file_bytes(file);
    // The length marks where each file ends. Without it, moving bytes from the end of one file to
    // the start of the next would give the same hash.
    h.update_u64_le(bytes.size());
    h.update(bytes);
  }
  const Digest32 digest = h.finalize();
  return "blake3:" + hex_lower(digest);
}

}  // namespace

std::filesystem::path bundled_model_folder() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. The variable is read on each call, so the answer follows
  // later changes to the environment.
  std::filesystem::path base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  return base / "korvanedb" / (std::string(kFolderPrefix) + std::to_string(getpid()));
}

std::optional<std::string> write_out_bundled_model(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return "create temp dir " + folder.string() + ": " + os_error(ec.value());
  // Stops at the first failure and leaves the files already written; a repeated call skips those
  // by their size.
  for (std::string_view name : kBundledModelFileOrder) {
    const ByteView bytes = file_bytes(name);
    if (bytes.empty()) return "built-in model file " + std::string(name) + " is missing from this build";
    if (auto failure = write_one(folder, name, bytes)) return failure;
  }
  return std::nullopt;
}

std::string bundled_embedder_fingerprint() {
  static const std::string fingerprint = compute_fingerprint();
  return fingerprint;
}

std::optional<std::string> BundledEmbedder::fingerprint() const {
  return bundled_embedder_fingerprint();
}

Result<Vector> BundledEmbedder::embed(std::string_view text) const {
  const ModelSlot& slot = model_slot();
  if (!slot.model) return Error::inference(slot.failure);
  return slot.model->encode(text);
}

Result<std::vector<Vector>> BundledEmbedder::embed_batch(
    const std::vector<std::string>& texts) const {
  const ModelSlot& slot = model_slot();
  if (!slot.model) return Error::inference(slot.failure);
  return slot.model->encode_batch(texts);
}

}  // namespace korvane
