// Building and rebuilding the in-memory indexes from the stored rows.

#include "engine/index/indices.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/compression.h"
#include "base/encryption.h"
#include "base/log.h"
#include "base/processors.h"
#include "base/vector_bytes.h"
#include "engine/engine.h"
#include "engine/store/open_steps.h"
#include "engine/index/search_state.h"
#include "base/strict_columns.h"
#include "base/log_targets.h"
#include "engine/write/write_router.h"
#include "knowledge/cooccurrence.h"
#include "knowledge/graph_index.h"
#include "vector/chunk.h"
#include "vector/delta_index.h"
#include "vector/hnsw.h"
#include "vector/search_workers.h"

namespace korvane {

namespace {

constexpr std::string_view kHotMemoryVectors =
    "SELECT rid, embedding FROM memories WHERE consolidation_status IN ('active', "
    "'consolidated') AND storage_tier = 'hot' AND embedding IS NOT NULL ORDER BY rid";
constexpr std::string_view kChunkTableExists =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'memory_chunks'";
constexpr std::string_view kHotChunkVectors =
    "SELECT c.rid, c.chunk_idx, c.embedding FROM memory_chunks c JOIN memories m ON m.rid = "
    "c.rid WHERE m.consolidation_status IN ('active', 'consolidated') AND m.storage_tier = "
    "'hot' ORDER BY c.rid, c.chunk_idx";
// The same reads for a file the engine did not write (a pack): every value
// comes from the table rows, never from an index. An edited file can add an
// index whose entries disagree with its rows (a row the rows mark tombstoned
// still 'active' there), and only the rows are what its content digest
// vouches for. The chunks are joined to the rows through a transient set of
// rids, since NOT INDEXED leaves SQLite no other way to join them quickly.
constexpr std::string_view kRowsHotMemoryVectors =
    "SELECT rid, embedding FROM memories NOT INDEXED WHERE consolidation_status IN ('active', "
    "'consolidated') AND storage_tier = 'hot' AND embedding IS NOT NULL ORDER BY rid";
constexpr std::string_view kRowsHotChunkVectors =
    "SELECT c.rid, c.chunk_idx, c.embedding FROM memory_chunks AS c NOT INDEXED WHERE c.rid IN "
    "(SELECT rid FROM memories NOT INDEXED WHERE consolidation_status IN ('active', "
    "'consolidated') AND storage_tier = 'hot') ORDER BY c.rid, c.chunk_idx";
constexpr std::string_view kFirstHotVector =
    "SELECT embedding FROM memories WHERE consolidation_status IN ('active', 'consolidated') "
    "AND storage_tier = 'hot' AND embedding IS NOT NULL ORDER BY rid LIMIT 1";

constexpr std::string_view kCutoverBegan =
    "a reembed cutover began while the index was being rebuilt";

std::string_view column_type_name(db::ColumnType t) {
  switch (t) {
    case db::ColumnType::kInteger:
      return "Integer";
    case db::ColumnType::kFloat:
      return "Real";
    case db::ColumnType::kText:
      return "Text";
    case db::ColumnType::kBlob:
      return "Blob";
    case db::ColumnType::kNull:
      break;
  }
  return "Null";
}

// What one build met, for the mismatch refusal and warning.
struct BuildTally {
  std::uint64_t compatible = 0;
  std::uint64_t mismatched = 0;
  std::optional<std::size_t> first_mismatched_dim;
  // Vectors holding NaN or an infinity (a damaged file, an older version's
  // row): inserted, one would corrupt the graph's distances around it and
  // hide intact neighbours, so they stay out of the index.
  std::uint64_t non_finite = 0;
  std::string first_non_finite_id;

  bool refuse_non_finite(std::string_view id, const std::vector<float>& vector) {
    if (std::all_of(vector.begin(), vector.end(), [](float f) { return std::isfinite(f); })) {
      return false;
    }
    if (non_finite++ == 0) first_non_finite_id = std::string(id);
    return true;
  }

  void note_mismatch(std::size_t width) {
    ++mismatched;
    if (!first_mismatched_dim) first_mismatched_dim = width;
  }
};

// The floats of a hot row's stored vector.
Result<std::vector<float>> open_hot_vector(ByteView stored, const EncryptionProvider* encryption) {
  KV_ASSIGN_OR_RETURN(Bytes plain, unseal_vector_blob(stored, encryption));
  return decode_vector_bytes(plain, StoredVectorForm::kRaw);
}

// Feeds the index being built in batches, so that each batch's searches
// run on several threads; the graph is the one inserting row by row builds.
// A store too small to fill one batch is built on the calling thread alone.
class BatchedBuild {
 public:
  explicit BatchedBuild(HnswIndex& index) : index_(index) {}

  Status add(std::string id, std::vector<float> vector) {
    ids_.push_back(std::move(id));
    vectors_.push_back(std::move(vector));
    if (ids_.size() < kRowsPerBatch) return ok_status();
    if (workers_ == nullptr) {
      const std::size_t helpers =
          SearchWorkers::default_threads(usable_processors());
      if (helpers > 0) workers_ = std::make_unique<SearchWorkers>(helpers);
    }
    return flush();
  }

  Status flush() {
    std::vector<HnswIndex::Change> changes;
    changes.reserve(ids_.size());
    for (std::size_t i = 0; i < ids_.size(); ++i) changes.push_back({ids_[i], vectors_[i]});
    Status st = index_.apply_changes(changes, workers_.get());
    ids_.clear();
    vectors_.clear();
    return st;
  }

 private:
  static constexpr std::size_t kRowsPerBatch = 1024;
  HnswIndex& index_;
  std::vector<std::string> ids_;
  std::vector<std::vector<float>> vectors_;
  std::unique_ptr<SearchWorkers> workers_;  // joined when the build ends
};

// The two queries one build reads its vectors with.
struct VectorReads {
  std::string_view memories;
  std::string_view chunks;
};

constexpr VectorReads kStoreVectorReads{kHotMemoryVectors, kHotChunkVectors};
constexpr VectorReads kRowsVectorReads{kRowsHotMemoryVectors, kRowsHotChunkVectors};

Status insert_memory_vectors(db::Connection& conn, std::string_view sql, std::size_t dim,
                             const EncryptionProvider* encryption, BatchedBuild& index,
                             BuildTally& tally) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare(sql));
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return ok_status();
    KV_ASSIGN_OR_RETURN(std::string rid, db::strict_text(stmt, 0));
    KV_ASSIGN_OR_RETURN(ByteView blob, vector_blob_column(stmt, 1));
    KV_ASSIGN_OR_RETURN(std::vector<float> vector, open_hot_vector(blob, encryption));
    if (vector.size() != dim) {
      tally.note_mismatch(vector.size());
      continue;
    }
    if (tally.refuse_non_finite(rid, vector)) continue;
    KV_TRY(index.add(std::move(rid), std::move(vector)));
    ++tally.compatible;
  }
}

bool chunk_table_exists(db::Connection& conn) {
  auto count = conn.query_int64(kChunkTableExists);
  return count.ok() && *count > 0;  // a failing probe counts as absent
}

Status insert_chunk_vectors(db::Connection& conn, std::string_view sql, std::size_t dim,
                            const EncryptionProvider* encryption, BatchedBuild& index,
                            BuildTally& tally) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare(sql));
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return ok_status();
    KV_ASSIGN_OR_RETURN(std::string rid, db::strict_text(stmt, 0));
    KV_ASSIGN_OR_RETURN(std::int64_t chunk_idx, db::strict_int64(stmt, 1));
    KV_ASSIGN_OR_RETURN(ByteView blob, vector_blob_column(stmt, 2));
    KV_ASSIGN_OR_RETURN(std::vector<float> vector, open_hot_vector(blob, encryption));
    if (vector.size() != dim) {
      tally.note_mismatch(vector.size());
      continue;
    }
    // Chunk 0 is the memory's own vector, held in `memories`; a chunk
    // number beyond 32 bits cannot name a chunk key.
    if (chunk_idx < 1 || chunk_idx > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
      continue;
    }
    const std::string key = chunk::chunk_key(rid, static_cast<std::uint32_t>(chunk_idx));
    if (tally.refuse_non_finite(key, vector)) continue;
    KV_TRY(index.add(key, std::move(vector)));
    ++tally.compatible;
  }
}

}  // namespace

Result<ByteView> vector_blob_column(const db::Statement& stmt, int col) {
  const db::ColumnType type = stmt.column_type(col);
  if (type != db::ColumnType::kBlob) {
    return Error::database("Invalid column type " + std::string(column_type_name(type)) +
                           " at index: " + std::to_string(col) +
                           ", name: " + std::string(stmt.column_name(col)));
  }
  return stmt.column_blob_view(col);
}

Result<std::optional<ByteView>> opt_vector_blob_column(const db::Statement& stmt, int col) {
  if (stmt.column_is_null(col)) return std::optional<ByteView>();
  KV_ASSIGN_OR_RETURN(ByteView blob, vector_blob_column(stmt, col));
  return std::optional<ByteView>(blob);
}

StoredVectorForm stored_vector_form_for_tier(std::optional<std::string_view> tier) {
  return tier == "hot" ? StoredVectorForm::kRaw : StoredVectorForm::kByMagic;
}

Result<Bytes> unseal_vector_blob(ByteView stored, const EncryptionProvider* encryption) {
  if (encryption == nullptr) return Bytes(stored.begin(), stored.end());
  return encryption->decrypt_bytes(stored);
}

Result<std::vector<float>> decode_vector_bytes(ByteView plain, StoredVectorForm form) {
  if (form == StoredVectorForm::kByMagic && has_zstd_magic(plain)) {
    return decompress_embedding(plain);
  }
  return deserialize_f32(plain);
}

namespace {

Result<HnswIndex> build_vec_index(db::Connection& conn, const VectorReads& reads,
                                  std::size_t dim, const EncryptionProvider* encryption,
                                  std::uint64_t* non_finite_skipped) {
  HnswIndex index(dim);
  BuildTally tally;
  {
    BatchedBuild build(index);
    KV_TRY(insert_memory_vectors(conn, reads.memories, dim, encryption, build, tally));
    if (chunk_table_exists(conn)) {
      KV_TRY(insert_chunk_vectors(conn, reads.chunks, dim, encryption, build, tally));
    }
    KV_TRY(build.flush());
  }

  if (tally.compatible == 0 && tally.mismatched > 0) {
    return Error::embedding_dimension_mismatch(dim, *tally.first_mismatched_dim);
  }
  if (tally.compatible > 0 && tally.mismatched > 0) {
    KV_LOG(kWarn, kLogIndices,
           "vector index rebuild skipped stored vectors with a different dimension",
           {"expected_dim", static_cast<unsigned long long>(dim)},
           {"first_mismatched_dim", static_cast<unsigned long long>(*tally.first_mismatched_dim)},
           {"mismatched_vectors", static_cast<unsigned long long>(tally.mismatched)},
           {"compatible_vectors", static_cast<unsigned long long>(tally.compatible)});
  }
  if (tally.non_finite > 0) {
    KV_LOG(kWarn, kLogIndices, "vector index build skipped stored vectors that are not finite",
           {"skipped_vectors", static_cast<unsigned long long>(tally.non_finite)},
           {"first_id", tally.first_non_finite_id});
  }
  if (non_finite_skipped != nullptr) *non_finite_skipped = tally.non_finite;
  const std::size_t rescued = index.ensure_all_reachable();
  if (rescued > 0) {
    KV_LOG(kWarn, kLogIndices, "vec index rebuild reconnected unreachable nodes",
           {"rescued", static_cast<unsigned long long>(rescued)});
  }
  return index;
}

}  // namespace

Result<HnswIndex> build_vec_index_with_enc(db::Connection& conn, std::size_t dim,
                                           const EncryptionProvider* encryption,
                                           std::uint64_t* non_finite_skipped) {
  return build_vec_index(conn, kStoreVectorReads, dim, encryption, non_finite_skipped);
}

Result<HnswIndex> build_vec_index_from_rows(db::Connection& conn, std::size_t dim) {
  return build_vec_index(conn, kRowsVectorReads, dim, nullptr, nullptr);
}

// ------------------------------------------------------ engine operations

Result<std::size_t> KorvaneDB::rebuild_vec_index() {
  const std::uint64_t before = search_state_.load()->generation;
  std::optional<HnswIndex> built;
  {
    // No write commits while the rows are read; searches go on against the
    // old cold index and the delta meanwhile.
    ConnGuard guard = conn();
    std::uint64_t non_finite = 0;
    KV_ASSIGN_OR_RETURN(
        built, build_vec_index_with_enc(*guard, embedding_dim_, encryption_.get(), &non_finite));
    counters_.non_finite_vectors_skipped.store(non_finite);
  }
  // The connection is released before the router is entered, keeping the
  // lock order router -> write connection -> delta.
  std::optional<SyncWriteGuard> writer = write_router_->try_enter_sync_writer();
  if (!writer) return Error::vec_index_rebuild_deferred(kCutoverBegan);
  std::shared_ptr<const SearchState> state = search_state_.load();
  if (state->generation != before) {
    return Error::vec_index_rebuild_deferred(
        "generation moved " + std::to_string(before) + " -> " + std::to_string(state->generation) +
        " during the rebuild; the built index holds vectors from the old embedding space");
  }
  const std::size_t live = built->live_count();
  state->delta->install_cold(std::move(*built));
  return live;
}

Result<std::optional<std::size_t>> KorvaneDB::stored_vector_dim() {
  std::optional<Bytes> stored;
  {
    ConnGuard guard = conn();
    KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare(kFirstHotVector));
    KV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return std::optional<std::size_t>();
    KV_ASSIGN_OR_RETURN(ByteView blob, vector_blob_column(stmt, 0));
    stored = Bytes(blob.begin(), blob.end());
  }
  KV_ASSIGN_OR_RETURN(std::vector<float> vector, open_hot_vector(*stored, encryption_.get()));
  return std::optional<std::size_t>(vector.size());
}

Result<std::size_t> KorvaneDB::rebuild_graph_index() {
  std::shared_ptr<GraphIndex> built;
  {
    ConnGuard guard = conn();
    // Aliases only help the graph; their failure must not block the rebuild.
    (void)migrate_possessive_aliases(*guard);
    KV_ASSIGN_OR_RETURN(built, build_graph_index(*guard));
  }
  const std::size_t entities = built->entity_count();
  std::unique_lock lock(graph_index_mu_);
  graph_index_ = std::move(built);
  return entities;
}

}  // namespace korvane
