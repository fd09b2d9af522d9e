// Whole-cache scans of recall: the lanes that look at every cached memory
// (the importance fallback, the valence lane) filter the scoring cache's
// column view and measure the survivors' similarity to the query straight
// from the vector index.
//
// The similarity of a memory the cold index holds is its dot product with
// the query (the dispatched SIMD kernel, four vectors per pass, in slot
// order so memory is read front to back) divided by the two norms, the
// memory's norm being the one the index keeps. The kernel groups its
// additions differently from `QuerySimilarity`, so the two may differ in
// the last bits of a double; nothing else differs. Memories the delta
// overrides, and those neither index holds (cold-tier memories), are
// measured by `QuerySimilarity` from the delta's copy or the store.
// Above `kParallelScanWork` the slots are split across a few threads of the
// scan's own (never the interpreter's); their results land in disjoint
// ranges, so the answer does not depend on the split.
//
// Thread safety: the scan reads only the immutable column view and takes
// no lock of the cache; scoring takes the cache's read lock, never while
// vectors are read or SQL runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "engine/index/compact_vectors.h"
#include "engine/index/scoring_columns.h"
#include "engine/recall/recall_lanes.h"
#include "vector/delta_index.h"

namespace korvane {

// Work (rows × dimensions) per thread of the similarity scan: about 5,500
// rows of 384 floats. Measured on a busy machine, splitting a 10,000 × 384
// scan four ways (2^19 per thread) halved the recall rate: a started thread
// may wait long for a core, so only scans of many milliseconds are split.
inline constexpr std::size_t kParallelScanWork = std::size_t{1} << 21;
// Most threads one scan uses.
inline constexpr std::size_t kMaxScanThreads = 4;
// Most threads a scan through the compact copy uses: it streams a byte per
// element from memory, and more threads draw more of the memory's bandwidth.
inline constexpr std::size_t kMaxCompactScanThreads = 8;

// The recall filters as tests on the column view's rows: equal to
// `passes_recall_filters` on the row's cache entry, or with `kAny` to
// `passes_vector_lane_filters` (which leaves the synthesis state to fusion).
class ColumnFilter {
 public:
  enum class Syntheses : std::uint8_t { kVerifiedOnly, kAny };
  ColumnFilter(const ScoringColumns& columns, const RecallFilters& filters,
               Syntheses syntheses = Syntheses::kVerifiedOnly);
  bool passes(std::uint32_t row) const;
  // Whether `passes` reads nothing of a row but its flags (no field or
  // event-universe filter), and its answer for a row with `flags` then.
  bool reads_flags_only() const;
  bool passes_flags(std::uint8_t flags) const {
    if (flags & refused_flags_) return false;
    return (flags & ScoringColumns::kActive) ||
           (f_.include_consolidated && (flags & ScoringColumns::kConsolidated));
  }

 private:
  const ScoringColumns& c_;
  const RecallFilters& f_;
  std::uint8_t refused_flags_;  // synthesis flags that refuse a row
  bool impossible_ = false;  // a text filter no row holds
  std::optional<std::uint32_t> type_, namespace_, domain_, source_;
  std::vector<bool> in_universe_;  // empty without an event universe
};

// Marks the rows of the rids already in the pool.
std::vector<bool> rows_in_pool(const ScoringColumns& columns, const CandidatePool& pool);

// Work (rows × dimensions) of a scan with a floor from which its cold rows
// first pass through the compact copy of the cold index: about 1,400 rows
// of 384 floats, 8,200 of 64. Smaller scans read few enough floats that
// building and keeping the copy would not pay. (At 10,000 × 64 the first
// pass made recall about a tenth faster.)
inline constexpr std::size_t kCompactScanWork = std::size_t{1} << 19;

// A test of one row of the column view, called from several threads at
// once on distinct rows. It refers to the callable it was made from, which
// must outlive it.
class RowTest {
 public:
  template <typename F>
  RowTest(const F& f)  // NOLINT: made implicitly from a lambda
      : fn_(&f), call_([](const void* fn, std::uint32_t row) {
          return (*static_cast<const F*>(fn))(row);
        }) {}
  bool operator()(std::uint32_t row) const { return call_(fn_, row); }

 private:
  const void* fn_;
  bool (*call_)(const void*, std::uint32_t);
};

// The rows of the view whose importance reaches `min_importance`, that
// pass `keep` and whose similarity to the query reaches `floor`, each with
// its similarity, in row order. One pass over the cold index's slots,
// front to back and split across threads above `parallel_work`, filters
// each slot's row and measures it, so no list of the filtered rows or of
// their similarities is built. When the view holds at least `compact_work`
// rows × dimensions, the slots go through the compact first pass, and only
// the few it cannot rule out are asked `keep` (its reads of the row's
// columns are scattered, the first pass streams) and measured exactly.
// Rows the delta overrides or the cold index lacks are measured from the
// delta's copy or the store. A store error fails the call.
// `parallel_work` and `compact_work` are the thresholds above (tests lower
// them).
Result<std::vector<std::pair<std::uint32_t, double>>> rows_reaching_floor(
    KorvaneDB& db, const ScoringColumns& columns, RowTest keep, const QuerySimilarity& query,
    double floor, std::size_t parallel_work = kParallelScanWork,
    std::size_t compact_work = kCompactScanWork,
    double min_importance = -std::numeric_limits<double>::infinity());

// `rows_reaching_floor` cut into its shares, for a caller that runs them
// itself, as tasks of a job that does other work besides (the index search
// on one thread, the shares on the others). The answer is the same whoever
// runs which share and in what order.
//
// Thread safety: made on one thread; `run_share` may run on several threads
// at once for distinct shares; `finish` runs once, after every share.
// `db`, `columns`, the callable behind `keep` and `query` must outlive it.
class FloorScan {
 public:
  using Admitted = std::vector<std::pair<std::uint32_t, double>>;

  FloorScan(KorvaneDB& db, const ScoringColumns& columns, RowTest keep,
            const QuerySimilarity& query, double floor,
            std::size_t parallel_work = kParallelScanWork,
            std::size_t compact_work = kCompactScanWork,
            double min_importance = -std::numeric_limits<double>::infinity());
  FloorScan(const FloorScan&) = delete;
  FloorScan& operator=(const FloorScan&) = delete;

  // How many shares the cold slots are cut into (at least 1).
  std::size_t shares() const { return shares_; }
  // Cuts the cold slots into `shares` shares (at least 1) instead; only
  // before any share ran. A caller whose threads claim shares as they come
  // free cuts finer than one share per thread, so that the scan ends
  // together on all of them.
  void split_into(std::size_t shares);
  // Where `keep` of a row the cold index holds, once its importance passed,
  // is `filter`'s test of the row's flags: the scan then reads them by
  // slot (`Slots::flags_of_slot`), in slot order, instead of asking
  // `keep`. Only before any share ran; `filter` must read flags only and
  // outlive the scan.
  void keep_by_flags(const ColumnFilter& filter) { by_flags_ = &filter; }
  // Filters and measures the slots of share `t`.
  void run_share(std::size_t t);
  // The rows share `t` admitted, once it ran: in slot order, save that a
  // row the delta holds may come before those of earlier slots.
  const Admitted& share_admitted(std::size_t t) const { return admitted_of_[t]; }
  // The cold slot of each of those rows, in the same order. Their
  // `Slots::score_inputs_of_slot` were fetched as they were admitted.
  const std::vector<std::uint32_t>& share_admitted_slots(std::size_t t) const {
    return admitted_slots_of_[t];
  }
  // The view's slots in the cold index the scan walks (null for an empty
  // view).
  const ScoringColumns::Slots* slots() const { return slots_.get(); }
  // Measures the rows no cold slot holds (from the delta or the store) and
  // joins the shares' rows in row order (else in share order, then the
  // rows measured here). With `sources`, each joined row's place among the
  // shares' rows taken in share order (then the rows measured here, after
  // them) goes there, in the same order. A store error fails it.
  Result<Admitted> finish(std::vector<std::uint32_t>* sources = nullptr,
                          bool in_row_order = true);

 private:
  // Whether the row passes the importance test and `keep`.
  bool admits(std::uint32_t row) const {
    return columns_.importance[row] >= min_importance_ && keep_(row);
  }
  // A row the delta holds is measured from its copy there, or (hidden from
  // the index) left for the store; false when the index's vector stands.
  bool from_delta(std::uint32_t row, Admitted& admitted, std::vector<std::uint32_t>& elsewhere);

  KorvaneDB& db_;
  const ScoringColumns& columns_;
  RowTest keep_;
  const QuerySimilarity& query_;
  double floor_;
  double min_importance_;
  DeltaIndex::Overlay overlay_;
  // The cold slots whose rows the delta holds (empty when it holds none).
  std::vector<bool> in_delta_;
  std::shared_ptr<const ScoringColumns::Slots> slots_;
  std::shared_ptr<const CompactVectors> compact_;
  std::optional<CompactQuery> compact_query_;
  const CompactVectors* first_compact_ = nullptr;  // absent: every slot measured exactly
  std::size_t slot_count_ = 0;
  std::size_t shares_ = 1;
  std::size_t share_ = 0;
  const ColumnFilter* by_flags_ = nullptr;
  std::vector<Admitted> admitted_of_;
  std::vector<std::vector<std::uint32_t>> admitted_slots_of_;
  std::vector<std::vector<std::uint32_t>> elsewhere_of_;
};

// Puts `admitted` (distinct rows) in row order, and the place each row had
// into `sources` when given.
void sort_by_row(FloorScan::Admitted& admitted, std::vector<std::uint32_t>* sources);

// Work (rows × dimensions) from which a scan is worth handing to the
// recall workers to run beside the index search: about 1,400 rows of 384
// floats. A smaller scan takes less than waking a worker does.
inline constexpr std::size_t kEarlyScanWork = std::size_t{1} << 19;

// A split scan beside the search is cut into this many shares per recall
// worker, of at least `kMinEarlyShareSlots` cold slots each: the workers
// wake at different times and claim shares as they come free, so finer
// shares let the scan end together on all of them.
inline constexpr std::size_t kEarlySharesPerWorker = 3;
// Candidates each share of the early scan offers the fallback lane's cut
// beyond twice its part of the head.
inline constexpr std::size_t kCutQuotaSlack = 8;
inline constexpr std::size_t kMinEarlyShareSlots = 1024;

// Whether `rows_reaching_floor` over a view of `rows` rows of `dim`
// elements is large enough to pay for the workers' wake-up when it runs
// beside the search (on one worker, or split across them).
bool scan_worth_a_worker(std::size_t rows, std::size_t dim);

// Rows one thread scores at least before `score_rows` splits: scoring a row
// (its score parts and reason strings) takes about a microsecond, starting
// a thread tens of them.
inline constexpr std::size_t kScoreRowsPerThread = 256;

// Rows one thread filters at least before a pass over the column view is
// split: a row's tests take a few nanoseconds, starting a thread tens of
// microseconds.
inline constexpr std::size_t kFilterRowsPerThread = 16384;

// Scores the listed rows (pairs of row and similarity) into the pool, in
// order, reading each row's cache entry under the read lock. A row the cache
// no longer holds is skipped. `tag`, when set, is appended to each reason
// list. Many rows are scored on a few threads (the answer is the same).
void score_rows(const LaneContext& ctx, const std::shared_ptr<const ScoringColumns>& columns,
                const std::vector<std::pair<std::uint32_t, double>>& admitted,
                std::optional<std::string_view> tag, CandidatePool& pool);

}  // namespace korvane
