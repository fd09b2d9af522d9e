// Static embedding runtime: a model folder (tokenizer.json, config.json,
// model.safetensors) loaded into memory, and the encoding of texts with it.
//
// Encoding a text: tokenise it, keep the first `kMaxTokens` tokens (a longer
// text loses its tail silently), average the token vectors (no tokens: the
// zero vector) and, when the configuration's "normalize" is true, divide by
// the Euclidean norm floored at `kMinNorm` so a zero vector stays zero. Lists
// are processed in batches of `kBatchSize` texts, keeping input order.
//
// The weights are the single tensor "embeddings" (or the file's only tensor)
// of shape vocabulary x dim; every id the tokenizer can produce must have a
// row. Thread safety: immutable after loading; encode from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "embedder/tokenizer.h"

namespace korvane {

class StaticModel {
 public:
  static constexpr std::size_t kMaxTokens = 512;
  static constexpr std::size_t kBatchSize = 1024;
  static constexpr float kMinNorm = 1e-12f;

  // Loads a model folder from local files only. Errors are
  // `Error::model_loading` with the reason.
  static Result<std::shared_ptr<const StaticModel>> load(const std::filesystem::path& folder);
  // The same from the files' bytes (the built-in model's compiled-in copy),
  // touching no file.
  static Result<std::shared_ptr<const StaticModel>> load_from_memory(std::string_view tokenizer_json,
                                                                     std::string_view config_json,
                                                                     ByteView safetensors);

  std::vector<float> encode(std::string_view text) const;
  std::vector<std::vector<float>> encode_batch(const std::vector<std::string>& texts) const;

  std::size_t dim() const { return dim_; }
  const WordPieceTokenizer& tokenizer() const { return tokenizer_; }

 private:
  StaticModel(WordPieceTokenizer tokenizer, std::vector<float> weights, std::size_t dim,
              bool normalize)
      : tokenizer_(std::move(tokenizer)), weights_(std::move(weights)), dim_(dim),
        normalize_(normalize) {}

  WordPieceTokenizer tokenizer_;
  std::vector<float> weights_;  // Row-major, one row of dim_ per token id.
  std::size_t dim_;
  bool normalize_;
};

}  // namespace korvane
