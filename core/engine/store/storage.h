// Hot/cold tiering of memory vectors.
//
// A store can hold far more memories than it is worth keeping in the
// in-memory vector index. Every memory row therefore carries a tier:
//   hot   its vector and chunk vectors are raw little-endian floats and the
//         vector index holds them;
//   cold  the same vectors are one zstd frame each (level 3) and the index
//         holds none of them, so vector search no longer finds the memory;
//         its row, text and every other attribute stay where they are.
// On an encrypted store either form is sealed, after compression when going
// cold. Chunk rows carry no tier of their own: they always have the form of
// their memory's tier. Only `archive` (hot to cold), `hydrate` (cold to hot)
// and `evict` (archive the least valuable active hot memories beyond a
// budget) move memories between the tiers (KorvaneDB methods, storage.cc).
//
// Invariants kept by the moves:
//   - A move rewrites the memory row (`embedding`, `storage_tier`,
//     `updated_at`), its chunk rows and its operation-log row in one
//     transaction, so no reader ever sees a memory in one tier with chunk
//     vectors in the other, and a failed move leaves the store as it was.
//   - Hot vectors are read as raw floats whatever their first bytes are;
//     cold ones by the zstd frame magic, so a cold row that holds raw floats
//     is still read correctly.
//   - `hydrate` puts vectors back into the index only for memories the index
//     build would index ('active' or 'consolidated'): a forgotten memory
//     becomes hot again but stays unsearchable.
//   - No in-memory cache other than the vector index is touched.
//
// Thread safety: the operations may be called from any thread. Each move
// holds the write connection for its whole run and changes the delta index
// while holding it (lock order: write connection, then delta index), taking
// its delta sequence number after it has re-read the row under that lock; so
// a concurrent forget or move of the same memory is ordered with it both in
// the tables and in the index. None of them enters the write router.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/op_types.h"

namespace korvane {

class EncryptionProvider;

inline constexpr std::string_view kTierHot = "hot";
inline constexpr std::string_view kTierCold = "cold";

// The columns of an active hot memory that decide how much it is worth
// keeping in the index.
struct TierValueInputs {
  double importance = 0.0;
  double half_life = 0.0;    // seconds; not positive: no decay term
  double last_access = 0.0;  // Unix seconds
  double created_at = 0.0;   // Unix seconds
  std::int64_t access_count = 0;
};

// The value score at `now` (Unix seconds):
//   0.4·e^(−age/1 week) + 0.6·importance·2^(−idle/half_life)
//     + 0.5·min(ln(1 + accesses)/ln 21, 1)
// with times in the future counted as now and a negative access count as 0.
// A memory of importance 1 created and used just now with no accesses
// scores 1.0; with importance at most 1 no score exceeds 1.5.
double tier_value_score(const TierValueInputs& m, double now);

struct ScoredRid {
  std::string rid;
  double score = 0.0;
};

// Ascending by score under the IEEE 754 total order (−0 before +0, NaN
// last); equal scores keep their input order.
void sort_by_value(std::vector<ScoredRid>& scored);

// The stored BLOB of a vector in each tier: raw floats, or one zstd frame of
// them, sealed with `encryption` when given.
Result<Bytes> hot_vector_blob(std::span<const float> vector, const EncryptionProvider* encryption);
Result<Bytes> cold_vector_blob(std::span<const float> vector, const EncryptionProvider* encryption);

// The floats of a stored BLOB of a row in `tier` (see the invariants above).
// A seal that does not open is `Encryption`; a damaged zstd frame `Database`.
Result<std::vector<float>> open_tier_vector(ByteView stored, std::string_view tier,
                                            const EncryptionProvider* encryption);

}  // namespace korvane
