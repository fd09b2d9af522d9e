// Hot/cold tiering: archive, hydrate and evict (rules in engine/store/storage.h).

#include "engine/store/storage.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/compression.h"
#include "base/log.h"
#include "base/log_targets.h"
#include "base/encryption.h"
#include "base/vector_bytes.h"
#include "engine/engine.h"
#include "engine/index/indices.h"
#include "engine/oplog/oplog.h"
#include "engine/write/reservation.h"
#include "engine/store/savepoint.h"
#include "engine/index/search_state.h"
#include "base/strict_columns.h"
#include "base/unix_time.h"
#include "base/statuses.h"
#include "vector/chunk.h"
#include "vector/delta_index.h"

namespace korvane {
namespace {

// Value score weights and constants.
constexpr double kDecayWeight = 0.6;
constexpr double kRecencyWeight = 0.4;
constexpr double kAccessWeight = 0.5;
constexpr double kRecencySeconds = 604800.0;  // one week
// ln 21: the access term saturates at 20 accesses.
constexpr double kAccessSaturationLog = 3.044522437723423;

// Around the read and the move of one memory: another process's correction
// committed between the two would otherwise be overwritten with the vector
// read before it, leaving the new text with the old vector.
constexpr std::string_view kSavepoint = "tier_move";

constexpr std::string_view kCountActiveHot =
    "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active' AND storage_tier = "
    "'hot'";
constexpr std::string_view kActiveHotValues =
    "SELECT rid, importance, half_life, last_access, created_at, access_count FROM memories "
    "WHERE consolidation_status = 'active' AND storage_tier = 'hot'";
constexpr std::string_view kArchivableRow =
    "SELECT embedding FROM memories WHERE rid = ?1 AND storage_tier = 'hot' AND "
    "consolidation_status = 'active'";
constexpr std::string_view kHydratableRow =
    "SELECT embedding, consolidation_status FROM memories WHERE rid = ?1 AND storage_tier = "
    "'cold'";
constexpr std::string_view kChunkRows =
    "SELECT chunk_idx, embedding FROM memory_chunks WHERE rid = ?1 ORDER BY chunk_idx";
constexpr std::string_view kUpdateMemory =
    "UPDATE memories SET storage_tier = ?2, embedding = ?3, updated_at = ?4 WHERE rid = ?1";
constexpr std::string_view kUpdateChunk =
    "UPDATE memory_chunks SET embedding = ?3 WHERE rid = ?1 AND chunk_idx = ?2";

// One stored vector of a memory: its own (chunk 0) or a chunk row's.
struct TierVector {
  std::int64_t chunk_idx = 0;
  std::optional<std::vector<float>> floats;  // absent: the memory has no vector
};

// A memory read for a move: its vector first, then its chunks in order.
struct MoveRows {
  std::vector<TierVector> vectors;
  std::optional<std::string> status;  // read by hydrate only; NULL is possible
};

// The key a vector of `rid` has in the index; none for a chunk number that
// cannot name one (the index build skips those too).
std::optional<std::string> index_key(std::string_view rid, std::int64_t chunk_idx) {
  if (chunk_idx == 0) return std::string(rid);
  if (chunk_idx < 1 || chunk_idx > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
    return std::nullopt;
  }
  return chunk::chunk_key(rid, static_cast<std::uint32_t>(chunk_idx));
}

std::int64_t total_order_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Reads the memory row with `select` (vector in column 0, status in column 1
// when `with_status`) and its chunk rows, opening each in `tier`. False when
// the row does not qualify.
Result<bool> read_move_rows(db::Connection& conn, std::string_view select, std::string_view rid,
                            std::string_view tier, const EncryptionProvider* encryption,
                            bool with_status, MoveRows& out) {
  KV_ASSIGN_OR_RETURN(db::Statement row, conn.prepare_cached(select));
  KV_TRY(row.bind_text(1, rid));
  KV_ASSIGN_OR_RETURN(bool found, row.step());
  if (!found) return false;
  KV_ASSIGN_OR_RETURN(std::optional<ByteView> blob, opt_vector_blob_column(row, 0));
  TierVector own;
  if (blob) {
    KV_ASSIGN_OR_RETURN(own.floats, open_tier_vector(*blob, tier, encryption));
  }
  out.vectors.push_back(std::move(own));
  if (with_status) {
    KV_ASSIGN_OR_RETURN(out.status, db::strict_opt_text(row, 1));
  }

  KV_ASSIGN_OR_RETURN(db::Statement chunks, conn.prepare_cached(kChunkRows));
  KV_TRY(chunks.bind_text(1, rid));
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool more, chunks.step());
    if (!more) break;
    TierVector v;
    KV_ASSIGN_OR_RETURN(v.chunk_idx, db::strict_int64(chunks, 0));
    KV_ASSIGN_OR_RETURN(ByteView chunk_blob, vector_blob_column(chunks, 1));
    KV_ASSIGN_OR_RETURN(v.floats, open_tier_vector(chunk_blob, tier, encryption));
    out.vectors.push_back(std::move(v));
  }
  return true;
}

// Rewrites the memory row and its chunk rows into `tier` and logs `op_type`.
// REQUIRES: the write connection `conn`, inside the move's savepoint.
Status write_move(KorvaneDB& db, db::Connection& conn, std::string_view rid,
                  std::string_view tier, std::string_view op_type, const MoveRows& rows,
                  std::uint64_t generation) {
  const EncryptionProvider* encryption = db.encryption();
  auto blob_of = [&](const std::vector<float>& v) {
    return tier == kTierCold ? cold_vector_blob(v, encryption) : hot_vector_blob(v, encryption);
  };
  const double now = now_secs();
  KV_ASSIGN_OR_RETURN(db::Statement memory, conn.prepare_cached(kUpdateMemory));
  KV_TRY(memory.bind_text(1, rid));
  KV_TRY(memory.bind_text(2, tier));
  const std::optional<std::vector<float>>& own = rows.vectors.front().floats;
  if (own) {
    KV_ASSIGN_OR_RETURN(Bytes blob, blob_of(*own));
    KV_TRY(memory.bind_blob(3, ByteView(blob)));
  } else {
    KV_TRY(memory.bind_null(3));
  }
  KV_TRY(memory.bind_double(4, now));
  KV_TRY(memory.run());

  for (std::size_t i = 1; i < rows.vectors.size(); ++i) {
    KV_ASSIGN_OR_RETURN(Bytes blob, blob_of(*rows.vectors[i].floats));
    KV_ASSIGN_OR_RETURN(db::Statement chunk, conn.prepare_cached(kUpdateChunk));
    KV_TRY(chunk.bind_text(1, rid));
    KV_TRY(chunk.bind_int64(2, rows.vectors[i].chunk_idx));
    KV_TRY(chunk.bind_blob(3, ByteView(blob)));
    KV_TRY(chunk.run());
  }

  const nlohmann::json payload = {{"rid", rid}, {"updated_at", now}};
  OplogAppend append;
  append.op_type = op_type;
  append.target_rid = std::string(rid);
  append.payload = &payload;
  append.applied_generation = generation;
  KV_TRY(db.log_op_in_tx(conn, append));
  return ok_status();
}

}  // namespace

// --------------------------------------------------------------- helpers

double tier_value_score(const TierValueInputs& m, double now) {
  double decay = 0.0;
  if (m.half_life > 0.0) {
    const double idle = std::max(now - m.last_access, 0.0);
    decay = m.importance * std::pow(2.0, -idle / m.half_life) * kDecayWeight;
  }
  const double age = std::max(now - m.created_at, 0.0);
  const double recency = std::exp(age / -kRecencySeconds) * kRecencyWeight;
  const auto accesses = static_cast<double>(static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(m.access_count, 0, std::numeric_limits<std::uint32_t>::max())));
  const double access = std::min(std::log1p(accesses) / kAccessSaturationLog, 1.0) * kAccessWeight;
  return (recency + decay) + access;
}

void sort_by_value(std::vector<ScoredRid>& scored) {
  std::stable_sort(scored.begin(), scored.end(), [](const ScoredRid& a, const ScoredRid& b) {
    return total_order_key(a.score) < total_order_key(b.score);
  });
}

Result<Bytes> hot_vector_blob(std::span<const float> vector, const EncryptionProvider* encryption) {
  Bytes raw = serialize_f32(vector);
  if (encryption == nullptr) return raw;
  return encryption->encrypt_bytes(raw);
}

Result<Bytes> cold_vector_blob(std::span<const float> vector,
                               const EncryptionProvider* encryption) {
  KV_ASSIGN_OR_RETURN(Bytes frame, compress_embedding(vector));
  if (encryption == nullptr) return frame;
  return encryption->encrypt_bytes(frame);
}

Result<std::vector<float>> open_tier_vector(ByteView stored, std::string_view tier,
                                            const EncryptionProvider* encryption) {
  KV_ASSIGN_OR_RETURN(Bytes plain, unseal_vector_blob(stored, encryption));
  return decode_vector_bytes(plain, stored_vector_form_for_tier(tier));
}

// ------------------------------------------------------ engine operations

Result<std::vector<std::string>> KorvaneDB::evict(std::uint64_t max_active) {
  KV_SPAN(span, kInfo, kLogStorage, "evict",
          {"max_active", static_cast<unsigned long long>(max_active)});
  std::vector<ScoredRid> scored;
  std::uint64_t excess = 0;
  {
    ConnGuard guard = conn();
    KV_ASSIGN_OR_RETURN(std::int64_t count, guard->query_int64(kCountActiveHot));
    if (count <= 0 || static_cast<std::uint64_t>(count) <= max_active) {
      return std::vector<std::string>();
    }
    excess = static_cast<std::uint64_t>(count) - max_active;

    const double now = now_secs();
    KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare(kActiveHotValues));
    for (;;) {
      KV_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) break;
      ScoredRid entry;
      TierValueInputs m;
      KV_ASSIGN_OR_RETURN(entry.rid, db::strict_text(stmt, 0));
      KV_ASSIGN_OR_RETURN(m.importance, db::strict_f64(stmt, 1));
      KV_ASSIGN_OR_RETURN(m.half_life, db::strict_f64(stmt, 2));
      KV_ASSIGN_OR_RETURN(m.last_access, db::strict_f64(stmt, 3));
      KV_ASSIGN_OR_RETURN(m.created_at, db::strict_f64(stmt, 4));
      KV_ASSIGN_OR_RETURN(m.access_count, db::strict_int64(stmt, 5));
      entry.score = tier_value_score(m, now);
      scored.push_back(std::move(entry));
    }
  }
  sort_by_value(scored);

  // Exactly `excess` attempts: a memory that changed meanwhile is skipped,
  // not replaced by the next one.
  std::vector<std::string> archived;
  const auto attempts =
      static_cast<std::size_t>(std::min<std::uint64_t>(excess, scored.size()));
  for (std::size_t i = 0; i < attempts; ++i) {
    KV_ASSIGN_OR_RETURN(bool moved, archive(scored[i].rid));
    if (moved) archived.push_back(std::move(scored[i].rid));
  }
  return archived;
}

Result<bool> KorvaneDB::archive(std::string_view rid) {
  KV_SPAN(span, kInfo, kLogStorage, "archive", {"rid", rid});
  std::shared_ptr<const SearchState> state = search_state();
  ConnGuard guard = conn();
  KV_TRY(refuse_inside_host_transaction(guard->raw()));  // the index moves with the rows
  KV_ASSIGN_OR_RETURN(SavepointGuard tx, SavepointGuard::open(guard->raw(), kSavepoint));
  MoveRows rows;
  KV_ASSIGN_OR_RETURN(bool found, read_move_rows(*guard, kArchivableRow, rid, kTierHot,
                                                 encryption_.get(), /*with_status=*/false, rows));
  if (!found) return false;
  KV_TRY(write_move(*this, *guard, rid, kTierCold, kOpArchive, rows,
                    state ? state->generation : 0));
  KV_TRY(tx.release());

  // Still under the write connection, so a hydrate of the same memory
  // cannot slip its entries in below this tombstone's sequence number.
  if (state) {
    const std::uint64_t seq = counters_.delta_seq.fetch_add(1) + 1;
    for (const TierVector& v : rows.vectors) {
      std::optional<std::string> key = index_key(rid, v.chunk_idx);
      if (key) state->delta->tombstone(*key, seq);
    }
  }
  return true;
}

Result<bool> KorvaneDB::hydrate(std::string_view rid) {
  KV_SPAN(span, kInfo, kLogStorage, "hydrate", {"rid", rid});
  std::shared_ptr<const SearchState> state = search_state();
  ConnGuard guard = conn();
  KV_TRY(refuse_inside_host_transaction(guard->raw()));  // the index moves with the rows
  KV_ASSIGN_OR_RETURN(SavepointGuard tx, SavepointGuard::open(guard->raw(), kSavepoint));
  MoveRows rows;
  KV_ASSIGN_OR_RETURN(bool found, read_move_rows(*guard, kHydratableRow, rid, kTierCold,
                                                 encryption_.get(), /*with_status=*/true, rows));
  if (!found) return false;

  // Only memories the index build would index go back into the index; the
  // sequence number is taken after the status was read under the write
  // connection, so a forget that committed before this read has already
  // been seen, and one that commits after it tombstones above this number.
  const bool indexable = rows.status == kStatusActive || rows.status == kStatusConsolidated;
  std::optional<BatchReservationGuard> reservation;
  if (state && indexable) {
    const std::uint64_t seq = counters_.delta_seq.fetch_add(1) + 1;
    reservation.emplace(state, rows.vectors.size());
    for (const TierVector& v : rows.vectors) {
      std::optional<std::string> key = index_key(rid, v.chunk_idx);
      if (!v.floats || !key) continue;
      KV_TRY(reservation->reserve(*key, *v.floats, seq));
    }
  }
  KV_TRY(write_move(*this, *guard, rid, kTierHot, kOpHydrate, rows,
                    state ? state->generation : 0));
  KV_TRY(tx.release());
  if (reservation) {
    reservation->mark_committed();
    reservation->complete();
  }
  return true;
}

}  // namespace korvane
