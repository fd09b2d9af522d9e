// The one interface through which the engine turns text into vectors.
//
// The engine holds at most one active `Embedder` (inside its published search
// state) and calls it whenever it embeds a text itself. This system has two
// implementations: the built-in static model (`BundledEmbedder`, default.h)
// and a model of the download catalogue (`DownloadedEmbedder`, downloaded.h).
// A host-supplied embedder object is not an `Embedder`: the binding calls it
// and hands the engine finished vectors.
//
// Invariants every implementation keeps: each vector has exactly `dim()`
// elements, all finite; `dim`, `fingerprint` and `name` never change during
// the object's life; two embedders with the same fingerprint produce the same
// vectors for the same text.
//
// Errors: a failing `embed`/`embed_batch` returns `Error::inference` whose
// reason is the failure's own text, which is exactly what the engine reports
// for an embedder failure, so callers pass the error on unchanged.
//
// Thread safety: implementations are safe to call from several threads at
// once and are shared by `std::shared_ptr`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvane {

using Vector = std::vector<float>;

class Embedder {
 public:
  virtual ~Embedder() = default;

  // The vector of one UTF-8 text.
  virtual Result<Vector> embed(std::string_view text) const = 0;
  // One vector per text, in input order.
  virtual Result<std::vector<Vector>> embed_batch(const std::vector<std::string>& texts) const = 0;
  // The vector width.
  virtual std::size_t dim() const = 0;
  // Identifies the exact weights and configuration; recorded as the store's
  // embedder digest.
  virtual std::optional<std::string> fingerprint() const = 0;
  // Human-readable model name, recorded beside the digest.
  virtual std::optional<std::string> name() const = 0;
};

}  // namespace korvane
