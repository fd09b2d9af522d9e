// The record lifecycle: reading one memory by rid, listing memories, fixing a
// memory in place, forgetting it, listing faded memories and reading the
// ledger of every value a correction replaced.
//
// A memory is never hard-deleted and never changes its rid. A correction
// rewrites the row and appends the values it replaced to `record_revisions`
// (numbered 1, 2, 3 ... per rid), so the whole history of a memory can be
// shown and audited; forgetting sets `consolidation_status` to 'tombstoned'
// and withdraws everything that would let the memory be found (vectors,
// chunk vectors, entity links, record links, the scoring-cache row). Both
// write one replicated op-log row ("correct", "forget") in the same
// transaction as the change.
//
// Files of the family (all operations are methods of `KorvaneDB`, declared in
// engine.h under "record lifecycle"):
//   lifecycle.cc            point reads, listings, revision history, decay
//   correct.cc              local corrections: the scalar path, the path that
//                           re-embeds a changed text, and the entity upkeep
//                           that follows a text change
//   correct_replicated.cc   applying a peer's "correct" entry
//   forget.cc               the tombstone
//
// Reads by rid and listings run on the write connection, not the read pool,
// so they see every committed write (the caller's own last write included)
// and are serialised with all writers. The write connection's mutex is not
// re-entrant: none of these operations may be called while the caller holds
// it.
//
// Corrections move the engine's `correction_epoch` counter: +1 right after
// taking the write connection, +1 again right before releasing it, on every
// path, so the counter is odd exactly while a correction holds the
// connection. Recall waits while it is odd and retries when it moved, so no
// recall mixes a memory's old and new state.
//
// Thread safety: the records below are values. Every operation may be called
// from any thread; lock order is write router, write connection, delta index,
// scoring cache; the graph index's lock is never held with the write
// connection; the clock is a leaf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "base/types.h"
#include "base/sqlite.h"
#include "base/log_targets.h"
#include "base/op_types.h"

namespace korvane {

class EncryptionProvider;

// The columns of one memory, in the order `read_memory_row` expects them.
inline constexpr std::string_view kMemoryProjection =
    "rid, type, text, created_at, importance, valence, half_life, last_access, access_count, "
    "consolidation_status, storage_tier, consolidated_into, metadata, namespace, certainty, "
    "domain, source, emotional_state, session_id, due_at, temporal_kind";

// The result of every local correction. Corrections are in place, so the two
// rids are equal and nothing is tombstoned; the fields exist because callers
// were written against results that could differ.
struct CorrectionResult {
  std::string original_rid;
  std::string corrected_rid;
  bool original_tombstoned = false;
  std::int64_t revision_num = 0;

  bool operator==(const CorrectionResult&) const = default;
};

// A vector the host's own embedder computed for a corrected text, with the
// search-state generation read before it was computed. The engine refuses it
// when the generation has moved since (the vector may be of another space).
struct CallerEmbedding {
  std::vector<float> vector;
  std::uint64_t generation = 0;
};

// One row of the revision ledger, as `history` returns it: prior text and
// metadata opened and parsed, the prior vector's digest as lower-case hex.
struct RecordRevision {
  std::string revision_id;
  std::string rid;
  std::int64_t revision_num = 0;
  std::string prior_text;
  nlohmann::json prior_metadata;
  double prior_importance = 0.0;
  double prior_valence = 0.0;
  std::string reason;
  double applied_at = 0.0;
  std::string origin_actor;
  std::optional<std::string> prior_embedding_model;
  std::optional<std::string> prior_embedding_hash;

  bool operator==(const RecordRevision&) const = default;
};

// What the rows of one forget changed, for the in-memory upkeep that
// follows its commit: the memory's namespace (none for an unknown rid),
// whether this forget tombstoned it, its chunk indexes and the syntheses it
// invalidated.
struct ForgetOutcome {
  std::string rid;
  std::optional<std::string> ns;
  bool changed = false;
  std::vector<std::int64_t> chunks;
  std::vector<std::string> invalidated;
};

// One memory listed by `decay`.
struct DecayedMemory {
  std::string rid;
  std::string text;
  std::string type;
  double original_importance = 0.0;
  double current_score = 0.0;
  double days_since_access = 0.0;  // negative for a last access in the future

  bool operator==(const DecayedMemory&) const = default;
};

// The filters, cursor and page size of `list_records`. Every filter is an
// exact equality; an empty text matches only empty values.
struct ListRecordsQuery {
  std::optional<std::string> namespace_;
  std::optional<std::string> kind;
  std::optional<std::string> drive_id;
  std::optional<std::string> memory_type;
  std::optional<std::string> domain;
  std::optional<std::string> since_rid;  // the previous page's cursor
  std::uint64_t limit = 0;
  std::string order;  // "desc" in any case for newest first; anything else oldest first
};

// One page of `list_records`. The cursor is the last rid of a full page and
// absent otherwise, so a full page is always followed by one more call.
struct RecordsPage {
  std::vector<Memory> records;
  std::optional<std::string> next_cursor;
};

// One page of `list_memories` and the number of all matching memories.
struct MemoriesPage {
  std::vector<Memory> memories;
  std::uint64_t total = 0;
};

// ---------------------------------------------------------------- row reading

// Reads the 21 columns of `kMemoryProjection` (from column `first` on) of
// the statement's current row into a `Memory`. A NULL in a column that is not
// optional is `Database`; text and metadata are opened with `encryption`
// when given (its error is returned unchanged); metadata that is not JSON
// becomes an empty object.
Result<Memory> read_memory_row(const db::Statement& stmt, const EncryptionProvider* encryption,
                               int first = 0);

// The stored values of one memory row before opening and parsing, so that a
// caller can release its connection before the costly part.
struct StoredMemoryRow {
  Memory memory;  // everything but `text` and `metadata`
  std::string stored_text;
  std::string stored_metadata;
};
Result<StoredMemoryRow> read_stored_memory_row(const db::Statement& stmt, int first = 0);
Result<Memory> open_memory_row(StoredMemoryRow row, const EncryptionProvider* encryption);

// ---------------------------------------------------------------- pure rules

// True when `order` is "desc" in any mix of ASCII case (exactly four
// characters); every other text means ascending.
bool is_descending_order(std::string_view order);

// The listing statement of `list_records` and the texts bound to ?1..?n in
// order; the limit is bound to the next parameter, ?{texts.size() + 1}.
struct BuiltListing {
  std::string sql;
  std::vector<std::string> texts;
};
BuiltListing build_list_records(const ListRecordsQuery& query);

// The ORDER BY of `list_memories`: "importance DESC", "last_access DESC", or
// "created_at DESC" for every other word (compared byte for byte).
std::string_view list_memories_order(std::string_view sort_by);

// The shallow merge of every correction: absent -> `stored` unchanged; both
// objects -> `stored` with each top-level key of `merge` set (replaced
// whole); otherwise a copy of `merge`.
nlohmann::json merge_metadata(const nlohmann::json& stored,
                              const std::optional<nlohmann::json>& merge);

// The metadata a text-changing correction stores: when the caller's merge
// object names `event_dates`, `event_time_min` or `event_time_max`, `merged`
// as it is; otherwise `merged` without those three keys, with the dates found
// in `new_text` added.
nlohmann::json metadata_with_text_dates(nlohmann::json merged,
                                        const std::optional<nlohmann::json>& merge,
                                        std::string_view new_text);

// importance × 2^(−max(elapsed, 0) / half_life) for a positive half-life,
// 0 otherwise (zero, negative or NaN half-life).
double decayed_score(double importance, double half_life, double elapsed_secs);

// The values a peer's "correct" payload carries, with the defaults used for
// keys that are absent or of another JSON type. `rid` is absent when the
// entry names no usable memory (the entry is then skipped).
struct ReplicatedCorrection {
  std::optional<std::string> rid;
  bool reembedded = false;
  std::int64_t revision_num = 1;
  std::string reason;
  double applied_at = 0.0;
  std::optional<std::string> embedding_model;
  std::optional<std::string> new_text;
  std::optional<double> new_importance;
  std::optional<double> new_valence;
  std::optional<nlohmann::json> metadata_merge;  // JSON null counts as absent
};
// `now` fills `applied_at` when the payload has no number there.
ReplicatedCorrection parse_replicated_correction(const nlohmann::json& payload, double now);

class KorvaneDB;

// Statements that must commit with a replicated correction or not at all:
// they run in its transaction after its writes, with the corrected rid, and
// an error from them rolls the correction back. They do not run when there
// is no active memory to correct.
using CorrectionInTx = std::function<Status(db::Connection& conn, const std::string& rid)>;

// `KorvaneDB::apply_replicated_correct` with `in_tx`, and for a store whose
// embedder lives in the host: when the engine has no embedder of its own and
// the peer's vector cannot be used, `host_vector` (the host's vector of the
// new text; may be null) is.
Status apply_replicated_correct_with(KorvaneDB& db, const nlohmann::json& payload,
                                     const std::optional<Bytes>& embedding,
                                     std::string_view origin_actor,
                                     const std::vector<float>* host_vector,
                                     const CorrectionInTx& in_tx);

}  // namespace korvane
