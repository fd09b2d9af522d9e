// The in-memory indexes built from the store: the cold vector index beneath
// the write delta, and the entity graph. Neither is ever persisted; every
// open builds them again from the stored rows, and a rebuild installs a fresh
// one under a running engine.
//
// The build reads the hot tier only: memories whose vector is in the index.
// Stored vector BLOBs are raw little-endian floats (hot), one zstd frame of
// those bytes (cold), and on an encrypted store either form sealed. A hot
// vector is always raw, even when its first bytes happen to equal the zstd
// frame magic; only where the tier is unknown does the magic decide.
//
// With the index's fixed generator seed and the fixed reading order (memory
// vectors by rid, then chunk vectors by rid and chunk number), two builds
// over the same rows produce the same graph.
//
// Thread safety: `build_vec_index_with_enc` takes no lock and needs
// exclusive use of its connection; the engine operations (engine.h) take the
// write connection themselves.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "vector/hnsw.h"

namespace korvane {

class EncryptionProvider;

// How the inner bytes of a stored vector are to be read.
enum class StoredVectorForm : std::uint8_t {
  kRaw,      // little-endian floats, whatever the first bytes are
  kByMagic,  // a zstd frame when it starts with the magic, raw otherwise
};

// A stored vector column: a BLOB, refusing any other storage class as a
// damaged row ("Invalid column type {Null|Integer|Real|Text} at index: {col},
// name: {name}"). The optional form also accepts NULL.
Result<ByteView> vector_blob_column(const db::Statement& stmt, int col);
Result<std::optional<ByteView>> opt_vector_blob_column(const db::Statement& stmt, int col);

// Hot rows are raw; any other or unknown tier is told by the magic.
StoredVectorForm stored_vector_form_for_tier(std::optional<std::string_view> tier);

// The plain bytes of a stored vector BLOB: opened when `encryption` is given.
Result<Bytes> unseal_vector_blob(ByteView stored, const EncryptionProvider* encryption);

// The floats of a plain (unsealed) vector. 1 to 3 trailing bytes of a raw
// form are ignored; a damaged zstd frame is `Database`.
Result<std::vector<float>> decode_vector_bytes(ByteView plain, StoredVectorForm form);

// Builds the cold HNSW index of width `dim` from the hot stored vectors and
// their chunk vectors. Vectors of another width are skipped (and reported by
// one warning) while at least one fits; when none fits and some were read,
// EmbeddingDimensionMismatch. An empty store gives an empty index. Vectors
// holding NaN or an infinity are skipped with one warning and counted in
// `*non_finite_skipped` when given.
// REQUIRES: exclusive use of `conn`.
Result<HnswIndex> build_vec_index_with_enc(db::Connection& conn, std::size_t dim,
                                           const EncryptionProvider* encryption,
                                           std::uint64_t* non_finite_skipped = nullptr);

// The same build over a file the engine did not write (a pack, read in the
// clear): status, tier and vectors are read from the table rows, never from
// an index, as its content digest reads them.
// REQUIRES: exclusive use of `conn`.
Result<HnswIndex> build_vec_index_from_rows(db::Connection& conn, std::size_t dim);

}  // namespace korvane
