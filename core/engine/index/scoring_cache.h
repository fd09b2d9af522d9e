// The scoring cache: the ranking inputs of every live memory, held in memory
// and keyed by rid.
//
// Recall filters and scores thousands of candidates per query; reading the
// `memories` table once per candidate would dominate its cost, so every lane
// looks the candidate's rid up here instead (one hash probe). The cache is
// filled from the store when the engine opens (`load_scoring_cache`) and is
// never reloaded while the engine lives; every operation that changes a cached
// column keeps it in step right after its transaction commits.
//
// Invariant: for every rid the cache holds either no row (the memory does not
// exist or is tombstoned) or a row equal to the committed `memories` columns,
// except that `access_count` keeps only its low 32 bits.
//
// Thread safety: `ScoringCache` guards its map with one reader-writer lock.
// Each mutation holds the write lock for exactly its one change. Readers that
// score a whole candidate pass take the read lock once through `read()`; the
// read lock is never held while SQL runs or stored vectors are read. Writers
// that still hold the write connection take it first, then the cache's write
// lock (write connection -> scoring cache). A mounted pack keeps a plain
// `ScoringMap` of its own, immutable after the mount and read without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"

namespace korvane {

// The cached projection of one `memories` row; the fields bear the names of
// the columns they come from. The rid is the map key and is not repeated.
struct ScoringColumns;  // engine/index/scoring_columns.h

struct ScoringRow {
  double created_at = 0.0;
  double importance = 0.0;
  double half_life = 0.0;
  double last_access = 0.0;  // the creation time until the first reinforcement
  double valence = 0.0;
  std::string consolidation_status;  // never "tombstoned"
  std::string type;
  std::string namespace_;  // `namespace` is a keyword
  std::uint32_t access_count = 0;  // low 32 bits of the column
  double certainty = 0.0;
  std::string domain;
  std::string source;
  std::optional<std::string> emotional_state;
  std::optional<std::string> synthesis_state;        // "verified", "superseded", "invalidated"
  std::optional<std::string> synthesis_axis;         // e.g. "who_said", "asked", "contributed"
  std::optional<std::string> synthesis_granularity;  // "atomic" or "rollup"

  bool operator==(const ScoringRow&) const = default;
};

// Hashing that lets the map be probed with a string_view without a copy.
struct RidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using ScoringMap = std::unordered_map<std::string, ScoringRow, RidHash, std::equal_to<>>;

// The consolidation factor applied to each source memory of a new synthesis.
inline constexpr double kConsolidatedImportanceFactor = 0.3;

// Reads every memory whose consolidation_status is not 'tombstoned', one row
// per rid. A store whose `memories` predates the three synthesis columns loads
// with them absent. Writes nothing. Fails as a whole on the first error: a
// missing table, a failed step, or a value of the wrong type (a NULL in a text
// or float column, a text in a float column) -> `Error::database`.
//
// Open sequence: called on the write connection right after the data key is
// loaded; the open wraps a failure as DatabaseAt "load_scoring_cache" and then
// hands the map to `ScoringCache::reset`.
// REQUIRES: the caller has exclusive use of `conn`.
Result<ScoringMap> load_scoring_cache(db::Connection& conn);

// The same rows read from the table itself, never from an index: for a file
// the engine did not write (a pack). An edited file can add an index whose
// entries disagree with its rows (a row the rows mark tombstoned still
// 'active' there), and only the rows are what its content digest vouches for.
// Pack mounting and conversion call it on the pack's own read-only connection.
// REQUIRES: the caller has exclusive use of `conn`.
Result<ScoringMap> load_scoring_cache_from_rows(db::Connection& conn);

// The rows `load_scoring_cache` would load for `rids` alone (a rid that is
// tombstoned or unknown has none), read in statements of at most
// kScoringRowsPerStatement rids so no statement exceeds SQLite's variable
// limit. Used to follow commits made by other connections.
// REQUIRES: the caller has exclusive use of `conn`.
inline constexpr std::size_t kScoringRowsPerStatement = 500;
Result<ScoringMap> load_scoring_rows(db::Connection& conn, std::span<const std::string> rids);

class ScoringCache {
 public:
  ScoringCache() = default;
  ScoringCache(const ScoringCache&) = delete;
  ScoringCache& operator=(const ScoringCache&) = delete;

  // Replaces the whole content (used once, at open).
  void reset(ScoringMap rows);

  // Inserts the row, replacing any row held for the rid.
  void insert(std::string rid, ScoringRow row);
  // Removes the rid's row if there is one.
  void remove(std::string_view rid);
  // Makes each of `rids` hold what the store holds: its row in `stored`
  // (read by `load_scoring_rows` for these rids), or no row when it has none
  // there. For rids whose rows changed in ways this handle did not apply.
  void follow_store(std::span<const std::string> rids, const ScoringMap& stored);
  // Set synthesis_state of every listed rid that has a row to "verified",
  // "superseded" or "invalidated". Rids without a row are skipped; an empty
  // list takes no lock.
  void verify_syntheses(const std::vector<std::string>& rids);
  void supersede_syntheses(const std::vector<std::string>& rids);
  void invalidate_syntheses(const std::vector<std::string>& rids);
  // When the rid has a row: status "consolidated", importance *= factor.
  void mark_consolidated(std::string_view rid, double factor);

  // A copy of the rid's row, or absent.
  std::optional<ScoringRow> get(std::string_view rid) const;
  std::size_t size() const;

  // Runs `fn(const ScoringMap&)` under the read lock and returns its result.
  // For a lane's pass over its candidates; `fn` must not run SQL or take the
  // write connection.
  template <typename Fn>
  auto read(Fn&& fn) const {
    std::shared_lock lock(mu_);
    return fn(static_cast<const ScoringMap&>(map_));
  }

  // Like `read`, with the content's generation as `fn`'s second argument: a
  // column view whose generation equals it is current, and its row pointers
  // hold while `fn` runs.
  template <typename Fn>
  auto read_with_generation(Fn&& fn) const {
    std::shared_lock lock(mu_);
    return fn(static_cast<const ScoringMap&>(map_), generation_);
  }

  // Runs `fn(ScoringMap&)` under the write lock, for writers that change
  // several rows or fields at once (batch record, reinforcement, corrections).
  // They act only after their commit and change only rows that exist, except
  // that a batch record inserts its new rows.
  template <typename Fn>
  auto write(Fn&& fn) {
    std::unique_lock lock(mu_);
    ++generation_;
    return fn(map_);
  }

  // Like `write`, for writers that change only the reinforcement fields of
  // existing rows (last_access, half_life, access_count): neither the rows
  // nor any field the column view copies change, so the view stays current.
  template <typename Fn>
  auto write_reinforcement(Fn&& fn) {
    std::unique_lock lock(mu_);
    return fn(map_);
  }

  // Runs `fn(const ScoringMap&, const ScoringColumns&)` under the read lock,
  // with the column view of the current content (built here when a change
  // made the last one stale), and returns its result. The same rules as for
  // `read`. The view may be kept after `fn` returns (see its header for what
  // stays valid).
  template <typename Fn>
  auto read_with_columns(Fn&& fn) const {
    std::shared_lock lock(mu_);
    const std::shared_ptr<const ScoringColumns> columns = current_columns();
    return fn(static_cast<const ScoringMap&>(map_), columns);
  }

 private:
  void set_synthesis_state(const std::vector<std::string>& rids, std::string_view state);
  // REQUIRES: mu_ held (shared is enough).
  std::shared_ptr<const ScoringColumns> current_columns() const;

  mutable std::shared_mutex mu_;
  ScoringMap map_;               // Guarded by mu_
  std::uint64_t generation_ = 0;  // Guarded by mu_; bumped by every change but reinforcement

  mutable std::mutex columns_mu_;  // taken after mu_
  mutable std::shared_ptr<const ScoringColumns> columns_;  // Guarded by columns_mu_
};

}  // namespace korvane
