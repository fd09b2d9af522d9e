/*
 * Vectors are read in two phases. Rows are first copied out of SQLite, a chunk of bound rids at a
 * time, under one read connection; after its release each blob is unsealed and, where its tier
 * calls for it, decompressed. The first error ends the call, so a caller gets a complete map or a
 * failure, not a partial result.
 */
#include "engine/index/durable_embeddings.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/compression.h"
#include "base/vector_bytes.h"
#include "engine/engine.h"
#include "engine/index/indices.h"
#include "base/strict_columns.h"

namespace korvane {

namespace {

// One row as read under the connection, decoded after it is released.
struct StoredRow {
  std::string rid;
  std::optional<Bytes> embedding;
  std::int64_t generation = 0;
  std::optional<std::string> tier;
};

std::string select_for(std::size_t n) {
  return "SELECT rid, embedding, COALESCE(embedding_generation, 0), storage_tier FROM memories "
         "WHERE rid IN (" + db::numbered_placeholders(n) + ")";
}

Status read_chunk(db::Connection& conn, std::span<const std::string> rids,
                  std::vector<StoredRow>& out) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare(select_for(rids.size())));
  for (std::size_t i = 0; i < rids.size(); ++i) {
    // SQLite numbers host parameters from 1, while the span counts from 0.
    KV_TRY(stmt.bind_text(static_cast<int>(i + 1), rids[i]));
  }
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return ok_status();
    StoredRow r;
    KV_ASSIGN_OR_RETURN(r.rid, db::strict_text(stmt, 0));
    KV_ASSIGN_OR_RETURN(std::optional<ByteView> blob, opt_vector_blob_column(stmt, 1));
    // The bytes are copied because SQLite may reuse a column's memory at the next step, and the
    // row is decoded long after that.
    if (blob) r.embedding = Bytes(blob->begin(), blob->end());
    KV_ASSIGN_OR_RETURN(r.generation, db::strict_int64(stmt, 2));
    KV_ASSIGN_OR_RETURN(r.tier, db::strict_opt_text(stmt, 3));
    out.push_back(std::move(r));
  }
}

}  // namespace

Result<EmbeddingsByRid> DurableEmbeddingStore::read_embeddings_for_rids(
    std::span<const std::string> rids) const {
  EmbeddingsByRid result;
  if (rids.empty()) return result;

  std::vector<StoredRow> rows;
  {
    ConnGuard guard = db_.read_conn();
    // With 500 rids per statement, 1200 rids are read as 500, 500 and 200.
    for (std::size_t start = 0; start < rids.size(); start += kRidsPerStatement) {
      const std::size_t n = std::min(kRidsPerStatement, rids.size() - start);
      KV_TRY(read_chunk(*guard, rids.subspan(start, n), rows));
    }
  }

  for (StoredRow& row : rows) {
    if (!row.embedding) continue;
    // Unsealing must come first: the zstd magic tested below can only be recognised in the opened
    // bytes.
    KV_ASSIGN_OR_RETURN(Bytes plain, unseal_vector_blob(*row.embedding, db_.encryption()));
    // Cold (or unknown-tier) vectors come back as the raw bytes they were
    // before compression; anything else is returned as stored.
    if (stored_vector_form_for_tier(row.tier) == StoredVectorForm::kByMagic &&
        has_zstd_magic(plain)) {
      KV_ASSIGN_OR_RETURN(std::vector<float> floats, decompress_embedding(plain));
      plain = serialize_f32(floats);
    }
    // A rid repeated within one chunk matches its row once, but one repeated across chunks is read
    // twice; the later read then replaces the earlier entry.
    result.insert_or_assign(std::move(row.rid),
                            EmbeddingWithGeneration{std::move(plain), row.generation});
  }
  return result;
}

}  // namespace korvane
