// A column view of the scoring cache: the fields that recall's whole-cache
// scans filter on, one contiguous array per field, in the cache map's
// iteration order.
//
// A scan over every cached memory (the importance fallback, the valence
// lane, the mean importance of the full-text lane) would otherwise walk one
// hash-map node per row and compare strings per filter. Here it reads a few
// arrays, compares text fields as small codes, and finds each row's vector
// in the index by slot instead of hashing its rid again.
//
// The view is built from the map under the cache's read lock and is
// immutable afterwards. `rows` points at the map's own rows: those pointers
// are valid only while the cache's generation equals `generation` (any
// insert, removal or change of a filtered field makes a new generation); the
// copied arrays and `rids` stay valid as long as the view lives.
//
// Thread safety: immutable once built, except the slot column, which is
// computed once per cold index under its own mutex; every method may be
// called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/index/compact_vectors.h"
#include "engine/index/scoring_cache.h"

namespace korvane {

class HnswIndex;

struct ScoringColumns {
  // Bits of `flags`.
  static constexpr std::uint8_t kActive = 1;
  static constexpr std::uint8_t kConsolidated = 2;
  static constexpr std::uint8_t kUnverifiedSynthesis = 4;  // synthesis_state other than "verified"
  // Slot of a row whose rid has no live node in the cold index.
  static constexpr std::uint32_t kNoSlot = 0xffffffffu;

  // The slot of each row's vector in one cold index.
  struct Slots {
    std::shared_ptr<const HnswIndex> cold;
    std::vector<std::uint32_t> slot;
    // The inverse, for scans that walk the index's vectors front to back:
    // the row of each cold slot (kNoSlot where no row holds it), and the
    // rows that hold no slot, in row order.
    std::vector<std::uint32_t> row_of_slot;
    std::vector<std::uint32_t> unslotted;
    // The importance of each cold slot's row (-infinity where no row holds
    // it), so that a scan in slot order reads it front to back.
    std::vector<double> importance_of_slot;
    // The rest of what a scan in slot order reads of each slot's row (0
    // where no row holds the slot). The view's rows follow the cache map's
    // order, unrelated to the slots: the rows the scan keeps are tested and
    // scored from these, read nearly in order, instead of a scattered read
    // in each column. The flags, read for many rows, stay small; the score's
    // inputs, read for the few admitted, sit on one line.
    std::vector<std::uint8_t> flags_of_slot;
    struct ScoreInputs {
      double created_at = 0.0;
      double importance = 0.0;
      double valence = 0.0;
    };
    std::vector<ScoreInputs> score_inputs_of_slot;
  };

  static std::shared_ptr<const ScoringColumns> build(const ScoringMap& map,
                                                     std::uint64_t generation);

  std::size_t size() const { return rids.size(); }
  // The row number of a rid, or absent.
  std::optional<std::uint32_t> row_of(std::string_view rid) const;
  // The row numbers of many rids (kNoRow where absent), in their order: the
  // lookups' cache misses overlap instead of following one another.
  static constexpr std::uint32_t kNoRow = 0xffffffffu;
  std::vector<std::uint32_t> rows_of(const std::vector<std::string_view>& rids) const;
  // The code of a text value of type, namespace, domain or source; absent
  // when no row holds it.
  std::optional<std::uint32_t> code_of(std::string_view value) const;
  // The slots of every row in `cold` (computed on first use for that index).
  std::shared_ptr<const Slots> slots_in(const std::shared_ptr<const HnswIndex>& cold) const;
  // The same when they are already computed for `cold`, else null (for
  // readers of a few rows, which would not pay for computing them all).
  std::shared_ptr<const Slots> slots_made_in(const std::shared_ptr<const HnswIndex>& cold) const;
  // The compact copy of `cold`'s vectors (built on first use for that index,
  // with at most `threads` threads). It depends on the index alone, so a
  // view rebuilt for a changed cache takes it over from the view before
  // (`adopt_compact`), and only a new cold index pays for a new copy (and
  // only for the vectors its fold changed). The copy keeps the cold index it
  // was made from alive until the next one replaces it, as `slots_in` does.
  std::shared_ptr<const CompactVectors> compact_in(const std::shared_ptr<const HnswIndex>& cold,
                                                   std::size_t threads) const;
  void adopt_compact(const ScoringColumns& previous) const;

  std::uint64_t generation = 0;
  std::vector<std::string> rids;
  std::vector<const ScoringRow*> rows;
  std::vector<double> importance;
  std::vector<double> created_at;
  std::vector<double> certainty;
  std::vector<double> valence;
  std::vector<std::uint8_t> flags;
  std::vector<std::uint32_t> type;
  std::vector<std::uint32_t> namespace_;
  std::vector<std::uint32_t> domain;
  std::vector<std::uint32_t> source;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The rows by rid: open addressing over a power-of-two table, probed
  // linearly from the rid's hash. A slot holds the hash's high half (so that
  // a probe compares few rids) and the row plus one (0: empty). A hash map
  // of nodes would cost an allocation per row to build and a chain of
  // dependent cache misses per lookup.
  struct RidSlot {
    std::uint32_t tag = 0;
    std::uint32_t row_plus_one = 0;
  };
  std::size_t first_slot(std::uint64_t hash) const { return hash & (rid_table_.size() - 1); }
  static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
  std::optional<std::uint32_t> probe(std::string_view rid, std::uint64_t hash) const;
  std::vector<RidSlot> rid_table_;
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> codes_;

  mutable std::mutex slots_mu_;
  mutable std::shared_ptr<const Slots> slots_;  // Guarded by slots_mu_
  mutable std::mutex compact_mu_;
  mutable std::shared_ptr<const CompactVectors> compact_;  // Guarded by compact_mu_
};

}  // namespace korvane
