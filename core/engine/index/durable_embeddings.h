// Stored vectors of given memories, read back from the store in plain form.
//
// Recall sometimes needs the vectors of particular memories (to compare
// candidates with the query or with each other) whatever their tier and
// whether or not the in-memory index holds them. This reads them from the
// `memories` table, opens them on an encrypted store and decompresses cold
// ones, and reports the embedding generation each was written under.
//
// No filter applies besides the rid: tombstoned, consolidated, superseded
// and cold memories come back like any other. Rids without a row, and rows
// without a vector, are absent from the result.
//
// Thread safety: callable from any thread. One read connection is held while
// the statements run and released before anything is decrypted or
// decompressed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

#include "base/bytes.h"
#include "base/error.h"

namespace korvane {

class KorvaneDB;

struct EmbeddingWithGeneration {
  Bytes embedding;  // little-endian 32-bit floats, plain
  std::int64_t embedding_generation = 0;  // 0 when the column is NULL

  bool operator==(const EmbeddingWithGeneration&) const = default;
};

using EmbeddingsByRid = std::unordered_map<std::string, EmbeddingWithGeneration>;

// A view of the engine; create one on the spot.
class DurableEmbeddingStore {
 public:
  // Rids per statement: well under SQLite's host-parameter limit, so a list
  // of any length can be read.
  static constexpr std::size_t kRidsPerStatement = 500;

  explicit DurableEmbeddingStore(KorvaneDB& db) : db_(db) {}

  // The plain vector and generation of every listed rid that has one. An
  // empty list touches nothing. Database errors (a rid that is not text
  // included) and a seal that does not open fail the whole read.
  Result<EmbeddingsByRid> read_embeddings_for_rids(std::span<const std::string> rids) const;

 private:
  KorvaneDB& db_;
};

}  // namespace korvane
