// The built-in embedder: a 64-dimensional static word-embedding model whose
// four files are compiled into the module (builtin_model_data.h).
//
// Every `BundledEmbedder` is a stateless handle onto one process-wide model
// slot, so creating many costs nothing and they all share one loaded model.
// The first `embed`/`embed_batch` of the process loads the model with the
// static runtime straight from the compiled-in bytes; nothing is written to
// disk. The outcome, model or failure text, is kept for the rest of the
// process: a failure is never retried, and every later encoding fails with
// its text, while `dim`, `name` and `fingerprint` keep answering.
//
// The fingerprint is BLAKE3 over a domain tag, the model name and each file
// (length as u64 little-endian, then bytes) in the fixed file order. It is
// taken over the bytes compiled in, not over disk, so it is available before
// and without the write-out.
//
// Thread safety: the model slot and the fingerprint are once-only slots;
// concurrent first callers wait for the one initialisation. After that the
// model is read-only and encodes from any number of threads.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embedder/embedder.h"

namespace korvane {

class BundledEmbedder final : public Embedder {
 public:
  static constexpr std::size_t kDim = 64;
  static constexpr std::string_view kName = "potion-base-2M";

  Result<Vector> embed(std::string_view text) const override;
  Result<std::vector<Vector>> embed_batch(const std::vector<std::string>& texts) const override;
  std::size_t dim() const override { return kDim; }
  std::optional<std::string> fingerprint() const override;
  std::optional<std::string> name() const override { return std::string(kName); }
};

// The embedded files in the order the write-out and the fingerprint use.
inline constexpr std::array<std::string_view, 4> kBundledModelFileOrder = {
    "model.safetensors", "tokenizer.json", "config.json", "modules.json"};

// "blake3:" and 64 lowercase hex digits; computed once per process.
std::string bundled_embedder_fingerprint();

// A model folder holding the built-in files, for callers that need them on
// disk (a test's model cache, a host exporting the model): TMPDIR (else
// /tmp), then "korvanedb", then "potion-2M-<pid>". The embedder never uses
// it.
std::filesystem::path bundled_model_folder();

// Writes the embedded files into `folder` (created with its parents),
// skipping regular files that already have the right size. Returns the
// failure text, or nothing on success.
std::optional<std::string> write_out_bundled_model(const std::filesystem::path& folder);

}  // namespace korvane
