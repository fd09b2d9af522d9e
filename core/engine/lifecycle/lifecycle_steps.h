// Steps shared by the files of the record lifecycle (lifecycle.cc,
// correct.cc, correct_replicated.cc, forget.cc). Nothing outside the family
// includes this header; engine/lifecycle/lifecycle.h is the family's public face.
//
// Thread safety: as the operations that call them; each step says which lock
// it expects.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/digest.h"
#include "base/error.h"
#include "engine/engine.h"
#include "base/sqlite.h"

namespace korvane::lifecycle {

// An immediate transaction (it queues for the write lock at BEGIN) that rolls
// back unless committed.
// REQUIRES: the caller holds the connection.
class Tx {
 public:
  static Result<Tx> begin(db::Connection& conn);
  Tx(Tx&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  // Commits; a failed COMMIT is rolled back so the next writer starts clean.
  Status commit();

 private:
  explicit Tx(db::Connection* conn) : conn_(conn) {}
  db::Connection* conn_;  // null once committed or rolled back
};

// The write connection as a correction holds it: taking it raises
// `correction_epoch` once, and letting it go (by `release` or destruction,
// on every path) raises it once more before the connection is free again.
class CorrectionHold {
 public:
  explicit CorrectionHold(KorvaneDB& db);
  CorrectionHold(const CorrectionHold&) = delete;
  CorrectionHold& operator=(const CorrectionHold&) = delete;
  ~CorrectionHold() { release(); }

  db::Connection& conn() { return guard_->get(); }
  void release();

 private:
  std::optional<ConnGuard> guard_;
  std::atomic<std::uint64_t>& epoch_;
};

// The stored form of a text: sealed on an encrypted store, else a copy.
Result<std::string> seal_text(const KorvaneDB& db, std::string_view text);
// The reverse of `seal_text`.
Result<std::string> open_text(const KorvaneDB& db, std::string_view stored);
// The stored form of a vector: little-endian floats, sealed when encrypted.
Result<Bytes> seal_vector(const KorvaneDB& db, std::span<const float> vector);

// Compact JSON text of a metadata value; `Serialization` when it cannot be
// written (a string that is not UTF-8).
Result<std::string> metadata_text(const nlohmann::json& metadata);

// The JSON of an optional number, null when absent or not finite.
nlohmann::json finite_or_null(const std::optional<double>& v);
nlohmann::json text_or_null(const std::optional<std::string>& v);

// The largest revision number: a memory that holds it has no number left for
// its next correction.
inline constexpr std::int64_t kLastRevisionNum = std::numeric_limits<std::int64_t>::max();

// The next revision number of `rid`; 1 when the query fails (the ledger's
// UNIQUE constraint then refuses a second revision 1). `InvalidInput` when
// the memory already holds `kLastRevisionNum`.
Result<std::int64_t> next_revision_num(db::Connection& conn, std::string_view rid);

// The digest of a stored vector (opened on an encrypted store): absent when
// the row has none. `tolerant`: a vector that cannot be opened gives absent
// instead of the error.
Result<std::optional<Digest32>> stored_vector_digest(const KorvaneDB& db,
                                                     const std::optional<Bytes>& stored,
                                                     bool tolerant);

// Old chunk indexes of `rid`, then every chunk row deleted.
Result<std::vector<std::int64_t>> take_chunk_indexes(db::Connection& conn, std::string_view rid);

// One chunk row to write: its index (from 1), key and stored bytes.
struct ChunkRow {
  std::uint32_t idx = 0;
  std::string key;
  Bytes stored;
};
Status insert_chunk_rows(db::Connection& conn, std::string_view rid,
                         const std::vector<ChunkRow>& rows);


// The message of a correction that finds its freshly minted delta entry
// (`what` named `key`, at `seq`) already present: an engine invariant broke.
std::string duplicate_entry(std::string_view what, std::uint64_t seq, std::string_view key);

// The active row a correction reads before it rewrites it; columns 4 to 6
// (embedding, embedding_model, storage_tier) describe its vector.
inline constexpr std::string_view kSelectActiveWithVector =
    "SELECT text, metadata, importance, valence, embedding, embedding_model, storage_tier "
    "FROM memories WHERE rid = ?1 AND consolidation_status = 'active'";

// The memory columns a correction rewrites besides the vector: the sealed
// text and metadata, the scalars, and what the metadata derives.
struct CorrectedColumns {
  std::string sealed_text;
  std::string sealed_metadata;
  double importance = 0.0;
  double valence = 0.0;
  std::optional<double> event_min;
  std::optional<double> event_max;
  std::optional<std::int64_t> source_turn;
};

// The new vector of a correction that re-embedded the text.
struct CorrectedVector {
  const Bytes& stored;
  const std::optional<std::string>& model;
  std::uint64_t generation = 0;
};

// Whether the rewrite moves `updated_at` too: a local re-embedding does, a
// peer's correction leaves the receiver's stamp alone.
enum class StampUpdatedAt { kNo, kYes };

// Rewrites the corrected columns of `rid` with `at` as its last access; with
// `vector`, also its vector (pending re-embedding dropped, back in the hot
// tier, since the delta index now holds it plain).
// REQUIRES: the write connection `conn`, inside the caller's transaction.
Status update_corrected_row(db::Connection& conn, std::string_view rid,
                            const CorrectedColumns& v, double at,
                            const CorrectedVector* vector = nullptr,
                            StampUpdatedAt stamp = StampUpdatedAt::kNo);

// The scoring-cache row of `rid`, when present, takes the corrected scalars;
// each absent value leaves its field as cached.
void update_cached_scalars(KorvaneDB& db, std::string_view rid, std::optional<double> importance,
                           std::optional<double> valence, std::optional<double> last_access);

}  // namespace korvane::lifecycle
