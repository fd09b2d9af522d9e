// The engine handle: one `KorvaneDB` per open store.
//
// This header is the table of contents of the engine. `KorvaneDB` owns the
// store's SQLite connections and every in-memory structure the subsystems
// share (caches, indexes, counters, the clock, the published search state).
// Almost every engine operation is a method of it; each family of operations
// lives in its own folder under engine/ (its README says what it owns and
// which families it may call), and the sections of the class below name the
// files behind each group of methods:
//
//   engine.cc    construction, close, connection access
//   store/       open sequence, schema and migrations, meta and the store
//                settings, statistics, audits, hot/cold tiering
//   index/       search state and embedders, embedder window and identity,
//                vector and graph indexes, stored vectors, scoring cache
//   write/       admission, record and its variants (write_variants.h),
//                idempotency, reservations, chunking, importance, synthesis,
//                the write router
//   recall/      the recall pipeline and its variants (recall.h lists its
//                stages), linked recall, feedback
//   learning/    impressions, ranking labels and learned weights
//   lifecycle/   correct, forget, decay, revision history
//   graph/       claims, relations, entities, re-extraction
//   oplog/       the operation log, the pending-operation drain, the
//                materializer and compactor threads, replicated corrections
//   sessions/    record links, agent sessions, turns, tasks, source turns
//   conflicts/   seed categories
//
// Operations the binding calls that are free functions over the handle (or
// its connection) rather than methods, because they live wholly in their
// family:
//
//   graph/graph_ops.h        relate, get_edges, get_claims, attach_claims,
//                            search_entities, link_memory_entity,
//                            backfill_memory_entities,
//                            learned_relation_patterns,
//                            forget_learned_relation_patterns,
//                            reextract_claims, reextract_entities (and the
//                            graph upkeep the write path and drain call)
//   sessions/source_turns.h  maintain_source_turn_backfill (and the
//                            source-turn repair steps run at open)
//   oplog/materializer.h     spawn_all_workers, recommended_worker_count:
//                            the background threads a host handle starts
//
// Lifecycle: a constructor (`create`, `create_encrypted`, `with_default`)
// runs `open` and then `finish_construction` and returns the handle; the
// host then shares it (the background workers hold only weak references).
// `close` is for the sole owner: it closes the write connection and leaves
// the handle unusable. Dropping a handle without `close` closes every
// connection silently. Nothing needs flushing: every write commits before its
// call returns and every in-memory structure is rebuilt at the next open.
//
// Thread safety: every operation may be called from any thread through a
// shared reference, except `finish_construction` (before the handle is
// shared) and `close` (sole owner). Lock order on the write path: write
// router, then the write connection, then the delta index; `identity_lock_`
// before the write connection; the clock mutex is a leaf. A caller holding
// the write-connection guard must never call `read_conn` (with an empty read
// pool that would wait on the mutex it holds), and no caller holds two read
// guards at once.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/bytes.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/hlc.h"
#include "base/shared_slot.h"
#include "engine/store/gate_mode.h"
#include "base/sqlite.h"

namespace korvane {

// Structures of other families, held by the handle; each family's header
// defines its type.
struct RecordLink;         // engine/sessions/links.h
struct LinkedRecord;       // engine/sessions/links.h
struct LinkInsert;         // engine/sessions/links.h
enum class LinkDirection : std::uint8_t;  // engine/sessions/links.h
struct LinkResult;         // engine/recall/linked_recall.h
class LinkType;            // base/types.h
struct Session;            // engine/sessions/sessions.h
struct SessionSummary;     // engine/sessions/sessions.h
struct Turn;               // engine/sessions/turns.h
class EncryptionProvider;  // encryption at rest
class ScoringCache;        // engine/index/scoring_cache.h
class RecallWorkers;       // engine/recall/recall_workers.h
class GraphIndex;          // the in-memory entity graph
class MountedPack;         // knowledge packs
class WriteRouter;         // synchronous-writer registry
class WalCheckpointer;     // engine/store/wal_checkpointer.h
class SearchState;         // the published search state (embedder + delta index)
struct Stats;              // engine/store/stats.h
struct LeakCandidateAudit;      // engine/store/audit.h
struct SynthesisEvidenceAudit;  // engine/store/audit.h
class Embedder;            // embedder/embedder.h
struct EmbedderIdentity;   // engine/store/open_steps.h
struct ReembedStatus;      // engine/index/search_state.h
class SyncWriteGuard;      // engine/write/write_router.h
struct OplogAppend;        // engine/oplog/oplog.h
struct RecordRequest;      // engine/write/record.h
struct PreparedWrite;      // engine/write/record.h
struct RefoldOutcome;      // engine/write/record.h
struct ImportanceRecalibrationReport;  // engine/write/record.h
struct RecordWithRidRequest;  // engine/write/write_variants.h
struct ProceduralStat;        // engine/write/write_variants.h
struct SynthesisAdmission;  // base/types.h
enum class GateVerdict;    // base/provenance.h
namespace chunk {
struct ChunkRange;  // vector/chunk.h
}  // namespace chunk

struct RecallArgs;          // engine/recall/recall.h
struct RecallResult;        // base/types.h
struct RecallQuery;         // base/types.h
struct LearnedWeights;      // base/types.h
struct TextMetadataRow;     // engine/recall/recall_hydrate.h
struct RecallExplain;       // engine/recall/recall_explain.h
struct RecallResponse;      // engine/recall/recall_response.h

struct Memory;             // base/types.h
struct RecallResult;       // base/types.h
struct CorrectionResult;   // engine/lifecycle/lifecycle.h
struct CallerEmbedding;    // engine/lifecycle/lifecycle.h
struct RecordRevision;     // engine/lifecycle/lifecycle.h
struct DecayedMemory;      // engine/lifecycle/lifecycle.h
struct ForgetOutcome;      // engine/lifecycle/lifecycle.h
struct ListRecordsQuery;   // engine/lifecycle/lifecycle.h
struct RecordsPage;        // engine/lifecycle/lifecycle.h
struct MemoriesPage;       // engine/lifecycle/lifecycle.h
struct Task;               // engine/sessions/tasks.h
struct Episode;             // engine/learning/preference.h
struct LearningReport;      // engine/learning/learning_cycle.h
struct RollupOutcomeReport;      // engine/learning/rollup.h
struct RollupMembershipReport;   // engine/learning/rollup.h
struct RollupOutcomeExample;     // engine/learning/rollup.h
struct RollupMembershipExample;  // engine/learning/rollup.h
struct EntityProfile;         // engine/views/views.h
struct RelationshipDepth;     // engine/views/views.h
struct FacetExtractionAudit;  // engine/views/views.h
struct FacetRecall;           // engine/views/views.h
struct KnowledgeGap;          // engine/views/views.h

// The master key of an encrypted store.
using MasterKey = std::array<std::uint8_t, 32>;

// A connection with the mutex that serialises its users.
struct LockedConnection {
  std::mutex mu;
  db::Connection conn;  // Guarded by mu
};

// Exclusive use of one connection for as long as the guard lives. The write
// connection and a read connection come in the same type, so a reader cannot
// tell which one it got and must only read through it.
class ConnGuard {
 public:
  ConnGuard(std::unique_lock<std::mutex> lock, db::Connection* conn)
      : lock_(std::move(lock)), conn_(conn) {}
  db::Connection& operator*() const { return *conn_; }
  db::Connection* operator->() const { return conn_; }
  db::Connection& get() const { return *conn_; }

 private:
  std::unique_lock<std::mutex> lock_;
  db::Connection* conn_;
};

class KorvaneDB {
 public:
  // ------------------------------------------------ construction (engine.cc)

  // `open` then `finish_construction`, without a key.
  static Result<std::unique_ptr<KorvaneDB>> create(const std::string& path,
                                                   std::size_t embedding_dim);
  // `open` then `finish_construction` with the store's 32-byte master key.
  static Result<std::unique_ptr<KorvaneDB>> create_encrypted(const std::string& path,
                                                             std::size_t embedding_dim,
                                                             const MasterKey& key);
  // Picks the dimension from the file (its stored vectors, else its recorded
  // embedder identity, else the catalogue's default model, else 64), then
  // opens without a key.
  static Result<std::unique_ptr<KorvaneDB>> with_default(const std::string& path);

  // The open sequence alone (open.cc). `path` is a file name (never parsed as
  // a URI) or ":memory:". Fails with the first error of the sequence, most
  // of them `DatabaseAt` with the failing step's label; rows written by
  // earlier steps stay written.
  static Result<std::unique_ptr<KorvaneDB>> open(const std::string& path,
                                                 std::size_t embedding_dim,
                                                 const std::optional<MasterKey>& key);
  // Post-open work every constructor runs: the default embedder for the
  // dimension, re-mounting installed packs, sealing plaintext op-log payloads
  // on an encrypted store. Never fails; failures are logged.
  // REQUIRES: exclusive access (the handle is not shared yet).
  void finish_construction();

  // Flushes the statement cache and closes the write connection; the read
  // connections close when the handle is destroyed. On SQLite's refusal the
  // connection is dropped anyway and `Database` is returned. After `close`
  // only destruction is valid.
  // REQUIRES: the caller is the handle's sole owner.
  Status close();

  ~KorvaneDB();
  KorvaneDB(const KorvaneDB&) = delete;
  KorvaneDB& operator=(const KorvaneDB&) = delete;

  // ------------------------------------------------------ connections

  // The write connection; blocks until it is free. While its holder has
  // declared a brief hold (`BriefWriteHold`), a waiter spins for a while
  // instead of sleeping: being put to sleep and woken again costs a writer
  // more than the few microseconds such a hold lasts.
  ConnGuard conn();
  // True while some thread waits in `conn`. A task that keeps the write
  // connection over many steps (the drain's pass) checks it between steps and
  // lets go, so a writer waits behind one step, not the whole task.
  bool write_conn_wanted() const { return write_conn_waiters_.load(std::memory_order_relaxed) > 0; }
  // Counts the times a thread that waited in `conn` took the connection;
  // a holder that let go for a waiter waits for it to change before it
  // queues again (the mutex is not fair). Notified on every change.
  std::atomic<std::uint32_t>& write_conn_handovers() { return write_conn_handovers_; }
  // Declares, for its lifetime, that the current holder of the write
  // connection lets go within microseconds.
  // REQUIRES: the caller holds the write connection.
  class BriefWriteHold {
   public:
    explicit BriefWriteHold(KorvaneDB& db) : db_(db) { db_.write_conn_brief_.store(true); }
    ~BriefWriteHold() { db_.write_conn_brief_.store(false); }
    BriefWriteHold(const BriefWriteHold&) = delete;
    BriefWriteHold& operator=(const BriefWriteHold&) = delete;

   private:
    KorvaneDB& db_;
  };
  // A read-pool connection (round robin from an atomic cursor, first free
  // slot, else wait on the starting slot), or the write connection when the
  // pool is empty (in-memory stores).
  ConnGuard read_conn();
  std::size_t read_pool_size() const { return read_pool_.size(); }
  // The write connection's checkpoint hook, which the checkpointer worker
  // (oplog/materializer.h) serves.
  const std::shared_ptr<WalCheckpointer>& wal_checkpointer() const { return wal_checkpointer_; }

  // ------------------------------------------------------ identity

  const std::string& db_path() const { return db_path_; }
  const std::string& actor_id() const { return actor_id_; }
  std::uint32_t node_id() const { return node_id_; }
  std::size_t embedding_dim() const { return embedding_dim_; }
  bool is_encrypted() const { return encryption_ != nullptr; }
  const EncryptionProvider* encryption() const { return encryption_.get(); }

  // ---------------------------------------- store settings (store/meta.cc)

  // Whether reads exclude superseded records (meta `status_read_policy` is
  // "exclude_superseded"). In memory; never touches the database.
  bool status_read_policy() const { return exclude_superseded_.load(); }
  // Stores "exclude_superseded" or "legacy", then updates the in-memory flag.
  Status set_status_read_policy(bool exclude_superseded);
  GateMode provenance_gate_mode() const { return gate_mode_from_byte(gate_mode_.load()); }
  // Stores the mode's word, then updates the in-memory mode.
  Status set_provenance_gate_mode(GateMode mode);
  // meta `synthesis_fanout_cap` (64 when unset); a malformed stored value is
  // InvalidInput. Reads the database on every call.
  Result<std::uint64_t> synthesis_fanout_cap();
  // Refuses cap < 1 with InvalidInput before touching the database.
  Status set_synthesis_fanout_cap(std::int64_t cap);
  // meta `last_learning_report`, if any.
  Result<std::optional<std::string>> last_learning_report();

  // ------------------------------------------ statistics (store/stats.cc)

  // Row counts, index sizes, policies and since-open counters. `ns` narrows
  // the memory-level figures to one namespace. Only reads.
  Result<Stats> stats(const std::optional<std::string>& ns);

  // ------------------------- record lifecycle (engine/lifecycle/lifecycle.h: lifecycle.cc,
  // correct.cc, correct_replicated.cc, forget.cc; tasks.cc, skills.cc)
  //
  // Every operation here runs its statements on the write connection and
  // takes it itself: none may be called while the caller holds it.

  // The memory with the rid in any status, text and metadata opened; none for
  // an unknown rid. `get` also records a caller-used ranking label when the
  // memory exists; `get_untracked` and `get_memory` have no side effect.
  Result<std::optional<Memory>> get_untracked(std::string_view rid);
  Result<std::optional<Memory>> get(std::string_view rid);
  Result<std::optional<Memory>> get_memory(std::string_view rid);
  // Active memories in rid order, one keyset page at a time.
  Result<RecordsPage> list_records(const ListRecordsQuery& query);
  // The active memory of `ns` with the greatest rid.
  Result<std::optional<Memory>> chain_head(std::string_view ns);
  // Active memories by offset, newest / most important / last used first,
  // with the number of all that match.
  Result<MemoriesPage> list_memories(std::uint64_t limit, std::uint64_t offset,
                                     const std::optional<std::string>& domain,
                                     const std::optional<std::string>& memory_type,
                                     const std::optional<std::string>& ns,
                                     std::string_view sort_by);
  // Corrects a memory in place, keeping its prior values in the revision
  // ledger; a changed text is re-embedded with the engine's embedder.
  Result<CorrectionResult> correct(std::string_view rid, const std::optional<std::string>& new_text,
                                   const std::optional<nlohmann::json>& metadata_merge,
                                   std::optional<double> new_importance,
                                   std::optional<double> new_valence, std::string_view reason);
  // The same with the vector the host computed for `new_text`.
  Result<CorrectionResult> correct_with_embedding(
      std::string_view rid, const std::optional<std::string>& new_text,
      const std::optional<nlohmann::json>& metadata_merge, std::optional<double> new_importance,
      std::optional<double> new_valence, std::string_view reason, CallerEmbedding embedding);
  // The generation of the published search state; lock-free.
  std::uint64_t search_generation() const;
  // Applies a peer's "correct" entry (called by replication, holding no
  // engine lock). Skips entries whose memory is unknown or not active.
  Status apply_replicated_correct(const nlohmann::json& payload,
                                  const std::optional<Bytes>& embedding,
                                  std::string_view origin_actor);
  // Verified syntheses that cite `rid` in its namespace become invalidated;
  // their rids. REQUIRES: the write connection `conn` in a transaction.
  Result<std::vector<std::string>> invalidate_synthesis_dependents_in_tx(db::Connection& conn,
                                                                        std::string_view rid);
  // Logs the applied "correct" row. REQUIRES: the write connection `conn`.
  Result<std::string> insert_correct_op_in_tx(db::Connection& conn, std::string_view rid,
                                              const nlohmann::json& payload,
                                              const std::optional<Digest32>& embedding_hash,
                                              const std::optional<Bytes>& embedding,
                                              std::uint64_t applied_generation);
  // Drops the stored entity links of `rid` that `new_text` no longer names.
  // REQUIRES: the write connection `conn` in a transaction.
  Status drop_stale_memory_entity_links_in_tx(db::Connection& conn, std::string_view rid,
                                              std::string_view new_text);
  // Makes the graph index's links of `rid` equal to the stored ones.
  Status resync_memory_graph_links(std::string_view rid);
  // The revision ledger of `rid`, oldest first.
  Result<std::vector<RecordRevision>> history(std::string_view rid);
  // Tombstones a memory; true when this call changed it.
  Result<bool> forget(std::string_view rid);
  // The rows of a `forget` of a memory a resolution of `conflict_id` gives
  // up, written in the caller's transaction together with the resolution;
  // `withdraw_forgotten` completes it after the commit. Its op names the
  // conflict (a peer applies it as any forget). `generation` is the search
  // state's, as the op records it.
  // REQUIRES: the write connection `conn`, in a transaction that holds the
  // write lock, and a registered synchronous writer.
  Result<ForgetOutcome> forget_for_conflict_in_tx(db::Connection& conn, std::string_view rid,
                                                  std::string_view conflict_id,
                                                  std::uint64_t generation);
  // The tombstone's rows (memory row, chunk rows, entity and record links,
  // the "forget" op when it changed the row) in the caller's transaction.
  // REQUIRES: as `forget_for_conflict_in_tx`.
  Result<ForgetOutcome> tombstone_in_tx(db::Connection& conn, std::string_view rid,
                                        const std::optional<std::string>& reason,
                                        std::int64_t unix_micros,
                                        const std::optional<std::string>& conflict_id,
                                        std::uint64_t generation);
  Result<bool> tombstone_inner(std::string_view rid, const std::optional<std::string>& reason,
                               std::int64_t unix_micros,
                               const std::optional<std::string>& conflict_id);
  // Withdraws a committed forget's memory from the delta index, the graph
  // index and the scoring cache. REQUIRES: the caller holds no connection
  // guard.
  void withdraw_forgotten(const ForgetOutcome& out,
                          const std::shared_ptr<const SearchState>& state);
  // Active memories whose decayed importance is below `threshold`.
  Result<std::vector<DecayedMemory>> decay(double threshold);

  // Tasks (engine/sessions/tasks.h): a flat, local task list per namespace.
  Result<std::string> task_add(std::string_view ns, std::string_view title,
                               std::string_view priority,
                               const std::optional<std::string>& parent_id);
  Result<bool> task_update(std::string_view id, const std::optional<std::string>& status,
                           const std::optional<std::string>& priority);
  Result<std::optional<Task>> task_get(std::string_view id);
  Result<std::vector<Task>> task_list(std::string_view ns, const std::optional<std::string>& status);
  Result<bool> task_delete(std::string_view id);
  // Rows of the skill-outcome timeline.
  Result<std::int64_t> skill_outcome_count();

  // ------------------------- ranking labels (engine/learning/ranking_labels.h: ranking_labels.cc,
  // label_requests.cc)
  //
  // Labels bind to the impressions recall logs (`log_recall_impressions`).

  // Binds one label to the rid's newest impression of the last 7 days; true
  // when a row was written.
  Result<bool> record_ranking_label(std::string_view rid, std::string_view source,
                                    std::int32_t polarity, double weight);
  // One "rejected_refine" label per rid; the count written.
  Result<std::uint64_t> reject_recalled(const std::vector<std::string>& rids);
  // One "caller_used" label; never fails.
  void note_caller_used(std::string_view rid);
  // Up to two rids nearest the gate, each asked at most once per query.
  Result<std::vector<std::string>> propose_label_requests(const std::vector<RecallResult>& results,
                                                          std::span<const float> query_embedding,
                                                          double gate_tau);
  // The rid's newest impression at or after `since`.
  Result<std::optional<std::string>> latest_impression_episode(std::string_view rid, double since);

  // ------------------------- weight learning (engine/learning/preference.h,
  // engine/learning/learning_cycle.h: preference.cc, learning_cycle.cc, champion.cc)
  //
  // Local to the store, never replicated; each takes the write connection
  // itself, so none may be called while the caller holds it.

  // Labelled impressions since the feature epoch, grouped into episodes that
  // hold both a positive and a negative label, in episode-id order.
  Result<std::vector<Episode>> load_preference_episodes();
  // One learning cycle: rollback check, evidence gates, fit, held-out gate,
  // swap or record; the report is also stored under meta.
  Result<LearningReport> run_learning();
  // Makes `candidate`, fitted against `champion`, the live weights with its
  // 'active' history row, in one savepoint; false, with nothing written,
  // when the live weights are no longer `champion`.
  Result<bool> swap_champion(const LearnedWeights& champion, const LearnedWeights& candidate,
                             const LearningReport& report, double evidence_watermark);
  // Records a candidate refused against `champion` as 'rejected'; the live
  // weights stay. False, with nothing written, when the live weights are no
  // longer `champion`.
  Result<bool> record_fit_attempt(const LearnedWeights& champion, const LearnedWeights& candidate,
                                  const LearningReport& report, double evidence_watermark);
  // Overwrites the live weights and their generation.
  Status save_learned_weights(const LearnedWeights& weights);

  // ------------------------- rollup telemetry (engine/learning/rollup.h:
  // rollup_notes.cc, rollup_outcome.cc, rollup_reports.cc)
  //
  // A host-side log of served rollups, their expansions and the children the
  // caller used; local to the store and never replicated.

  Result<std::string> note_rollup_impression(std::string_view rollup_rid,
                                             std::string_view query_text,
                                             const std::optional<std::string>& ns,
                                             std::uint64_t rank, double score,
                                             const std::optional<std::string>& impression_id);
  Result<std::string> note_rollup_impression_with_features(
      std::string_view rollup_rid, std::string_view query_text,
      const std::optional<std::string>& ns, std::uint64_t rank, double score,
      std::optional<std::uint64_t> requested_count, const std::optional<std::string>& query_shape,
      const std::optional<std::string>& impression_id);
  Result<std::uint64_t> note_rollup_expansion(std::string_view impression_id,
                                              const std::vector<std::string>& child_rids);
  Result<std::uint64_t> note_rollup_expansion_with_scores(
      std::string_view impression_id,
      const std::vector<std::pair<std::string, std::optional<double>>>& children);
  Result<bool> note_rollup_selection(std::string_view impression_id, std::string_view child_rid,
                                     std::string_view source);
  // Closes an expanded impression once; an identical retry writes nothing.
  Result<std::uint64_t> finalize_rollup_outcome_with_omissions(
      std::string_view impression_id, const std::vector<std::string>& selected_child_rids,
      const std::vector<std::string>& corrected_child_rids,
      const std::vector<std::string>& omitted_child_rids);
  Result<RollupOutcomeReport> rollup_outcome_report(const std::optional<std::string>& ns,
                                                    std::optional<double> since);
  Result<RollupMembershipReport> rollup_membership_report(const std::optional<std::string>& ns,
                                                          std::optional<double> since);
  Result<std::vector<RollupOutcomeExample>> rollup_outcome_examples(
      const std::optional<std::string>& ns, std::optional<double> since,
      std::optional<double> until, std::uint64_t limit);
  Result<std::vector<RollupMembershipExample>> rollup_membership_examples(
      const std::optional<std::string>& ns, std::optional<double> finalized_since,
      std::optional<double> finalized_until, std::uint64_t limit_impressions);

  // ------------------------------------------------ shared structures

  // The clock itself, for merging received stamps; a local change takes its
  // stamp from `tick_hlc_on`.
  HlcClock& hlc() { return hlc_; }
  ScoringCache& scoring_cache() { return *scoring_cache_; }
  const ScoringCache& scoring_cache() const { return *scoring_cache_; }
  // The threads recall splits its per-row work on (started on first use,
  // stopped at close).
  RecallWorkers& recall_workers() { return *recall_workers_; }

  // The published search state; readers keep the loaded value while they
  // use it. Empty until the search-state family publishes one.
  std::shared_ptr<const SearchState> search_state() const { return search_state_.load(); }

  // Since-open counters (zero at every open, never stored).
  struct Counters {
    std::atomic<std::uint64_t> delta_seq{0};
    std::atomic<std::int64_t> pending_ops{0};
    std::atomic<std::uint64_t> correction_epoch{0};
    std::atomic<std::uint64_t> embedder_window_chars{0};  // 0: none known; max: no window
    std::atomic<std::uint64_t> embedder_truncated_writes{0};
    std::atomic<std::uint64_t> embedder_chunked_writes{0};
    std::atomic<std::uint64_t> superseded_served_since_boot{0};
    std::atomic<std::uint64_t> synthesis_fanout_refused_since_boot{0};
    std::atomic<std::uint64_t> provenance_flagged_since_boot{0};
    // Stored vectors the last index build left out for holding NaN or inf.
    std::atomic<std::uint64_t> non_finite_vectors_skipped{0};
    // Forgets and text corrections, which withdraw entity links; each is
    // counted before its writer lets go of the write connection, so before
    // it brings the memory's graph-index links in line.
    std::atomic<std::uint64_t> entity_link_withdrawals{0};
  };
  Counters& counters() { return counters_; }
  const Counters& counters() const { return counters_; }

  // Recall's tally of recalls whose candidate cap bound, per namespace.
  struct CandidateCapTally {
    std::mutex mu;
    std::unordered_map<std::string, std::uint64_t> by_namespace;  // Guarded by mu
    bool truncated = false;                                        // Guarded by mu
  };
  CandidateCapTally& candidate_cap_tally() { return candidate_cap_tally_; }

  // Per-namespace visible sequence numbers and the signal raised with them.
  struct VisibleSeq {
    std::mutex mu;
    std::unordered_map<std::string, std::uint64_t> by_namespace;  // Guarded by mu
    std::condition_variable signal;
  };
  VisibleSeq& visible_seq() { return visible_seq_; }

  // ------------------------- search state and embedders (index/search_state.cc)
  //
  // The active embedder and the identity of the indexed vectors live in the
  // published search state; engine/index/search_state.h describes the rules.

  // Publishes `next` unless its generation is below the published one
  // (StaleGeneration). Lock-free; an equal generation is accepted.
  Status try_publish_search_state(std::shared_ptr<const SearchState> next);
  // Attaches an engine-side embedder of the store's width. Refuses another
  // width (EmbedderDimensionChange) and, once memories are indexed, another
  // fingerprint than the indexed vectors' (EmbedderChange). Writes nothing.
  Status set_embedder(std::shared_ptr<const Embedder> embedder);
  // Fetches the catalogue model `name` and attaches it with `set_embedder`.
  // REQUIRES: the caller holds the only handle to the engine.
  Status set_embedder_named(std::string_view name);
  bool has_embedder() const;
  // The active embedder's vector of `text`, checked for width and finite
  // values; stamps the store's identity on the first success.
  Result<std::vector<float>> embed(std::string_view text);
  // The recorded identity, read under the write connection.
  Result<std::optional<EmbedderIdentity>> embedder_identity();
  // Records the active embedder's identity once per handle; never fails
  // (errors are dropped and the stamp is retried next time).
  void stamp_embedder_identity_once();
  // Records the active embedder's identity when none is; returns the digest.
  Result<std::string> adopt_embedder_identity();
  Result<std::uint64_t> count_indexed_memories_for_set_embedder();
  // The re-embedding recorded in meta `reembed_state`, if a valid one is.
  std::optional<ReembedStatus> reembed_status();

  // ------------------------- embedder input window (index/embedder_window.cc)

  // True when the two probe texts with a filler of `n` characters embed
  // differently, i.e. the embedder still reads past `n` characters.
  Result<bool> suffix_is_seen(std::size_t n);
  // Measures how many characters of prose reach the vector; nothing when the
  // embedder reads at least 65,536. Sets and persists the engine's window.
  Result<std::optional<std::uint64_t>> detect_embedder_window();
  // Counts a text longer than the known window and warns on standard error
  // at the 1st, 10th and every 100th such text.
  void note_possible_truncation(std::size_t text_bytes);
  // The window back to unknown, then the stored one when it was measured for
  // the active embedder's fingerprint. Never fails.
  void adopt_persisted_window();
  // Stores `window` (max: "none") for the active embedder's fingerprint.
  // Never fails; writes nothing without a fingerprinted embedder.
  void persist_embedder_window(std::uint64_t window);

  // ------------------------- vector and graph indexes (index/indices.cc)

  // Builds a fresh cold index from the stored vectors and installs it under
  // the running delta. VecIndexRebuildDeferred when the embedding space
  // changed meanwhile. Returns the installed index's live count.
  Result<std::size_t> rebuild_vec_index();
  // The width of the first stored hot vector by rid, none without one.
  Result<std::optional<std::size_t>> stored_vector_dim();
  // Rebuilds the entity graph from the store; returns its entity count. The
  // old graph stays on failure.
  Result<std::size_t> rebuild_graph_index();

  // ------------------------- hot/cold tiering (store/storage.cc; rules in store/storage.h)

  // Archives the lowest-valued active hot memories beyond `max_active`, one
  // by one; the rids moved, in order. The first error ends the walk and the
  // memories moved before it stay cold.
  Result<std::vector<std::string>> evict(std::uint64_t max_active);
  // Moves an active hot memory to the cold tier; false when there is none.
  Result<bool> archive(std::string_view rid);
  // Moves a cold memory back to the hot tier; false when there is none.
  Result<bool> hydrate(std::string_view rid);

  // ------------------------- audits (store/audit.cc; read only)

  // Memories without the operation-log trail of a logged write.
  Result<LeakCandidateAudit> audit_leak_candidates(std::uint64_t max_rids);
  // Verified active syntheses whose evidence is missing or broken.
  Result<SynthesisEvidenceAudit> audit_synthesis_evidence(const std::optional<std::string>& ns,
                                                          std::uint64_t max_issues);

  // ------------------------- background work (write/write_router.cc, oplog/materializer.cc)

  WriteRouter& write_router() { return *write_router_; }
  // Applies up to `limit` pending operation-log rows; the count applied.
  Result<std::uint64_t> apply_pending_ops_once(std::size_t limit);
  // Waits until the drain passes of this engine have let go of every row
  // they hold now (applied it, or left it pending after a failure); rows
  // they take later do not lengthen the wait. False at once when no pass
  // holds any. A pass skips the rows another one holds, so a caller that
  // must see the drain's work done waits here after a pass that applied
  // nothing.
  bool wait_for_drain_passes();
  // Turns a pending "record" row queued during a re-embedding cutover into
  // its memory (drain.cc).
  Status apply_queued_reembed_record(std::string_view payload);

  // ------------------------- operation log (oplog/oplog.cc; rules in oplog/oplog.h)

  // The clock's next stamp for a change about to be written through `conn`,
  // past every stamp the log holds. Other handles on the file, in this
  // process or another, log stamps this handle's clock never saw (one that
  // applied a peer running ahead stamps ahead too); a change stamped before
  // them could sort behind a peer's watermark and never reach that peer.
  // Costs one `PRAGMA data_version` unless another connection committed
  // since the last look; on a private store, nothing. Every stamp a local
  // change carries comes from here, taken in the transaction that writes the
  // stamped row; outside a transaction that holds the write lock (begun
  // IMMEDIATE, or one that has written) it is refused with `Database`.
  // REQUIRES: the caller holds the write connection `conn`.
  Result<Hlc> tick_hlc_on(db::Connection& conn);
  // Appends an applied row on the write connection, with the published
  // search state's generation: in an immediate transaction of its own, or in
  // the host's open transaction once that has written.
  Result<std::string> log_op(std::string_view op_type, const std::optional<std::string>& target_rid,
                             const nlohmann::json& payload,
                             const std::optional<Digest32>& embedding_hash);
  // Appends an applied row inside the caller's transaction with a fresh
  // stamp, or with `hlc`.
  // REQUIRES: the caller holds the write connection `conn`.
  Result<std::string> log_op_in_tx(db::Connection& conn, const OplogAppend& append);
  Result<std::string> log_op_at_hlc_in_tx(db::Connection& conn, const OplogAppend& append,
                                          const Hlc& hlc);
  // Appends `appends` as applied rows in order, each with a fresh stamp,
  // many rows to a statement.
  // REQUIRES: the caller holds the write connection `conn`.
  Status log_ops_in_tx(db::Connection& conn, std::span<const OplogAppend> appends);
  // Appends a pending row on the write connection, in a transaction as
  // `log_op` does; IngestQueueFull at the pending limit. Raises `pending_ops`.
  Result<std::string> log_op_pending(std::string_view op_type,
                                     const std::optional<std::string>& target_rid,
                                     const nlohmann::json& payload,
                                     const std::optional<Digest32>& embedding_hash,
                                     const std::optional<std::vector<std::uint8_t>>& embedding);
  // Appends a pending row inside the caller's transaction; checks no limit
  // and leaves `pending_ops` to the caller (raise it after the commit).
  // REQUIRES: the caller holds the write connection `conn`.
  Result<std::string> log_op_pending_in_tx(db::Connection& conn, std::string_view op_type,
                                           const std::optional<std::string>& target_rid,
                                           const nlohmann::json& payload);
  // The same with the payload already written as compact JSON with
  // ascending keys (as `serialize_oplog_payload` writes it).
  Result<std::string> log_op_pending_in_tx(db::Connection& conn, std::string_view op_type,
                                           const std::optional<std::string>& target_rid,
                                           std::string_view payload_json);
  // Marks a pending row applied; true when it was pending. Lowers
  // `pending_ops` for a changed row.
  Result<bool> mark_op_applied(std::string_view op_id);
  // The payload envelope: "ENCv1:" + sealed JSON on an encrypted store.
  Result<std::string> encode_oplog_payload(std::string_view json) const;
  Result<std::string> decode_oplog_payload(std::string_view payload) const;
  // Rows whose payload is not sealed.
  Result<std::int64_t> oplog_plaintext_rows();
  // Raises the namespace's visible sequence to at least `seq`; never lowers.
  void bump_visible_seq(std::string_view ns, std::uint64_t seq);

  // ------------------------- write path (engine/write/record.h: admission.cc,
  // record.cc, record_text.cc, synthesis.cc, importance.cc, chunking.cc)

  // A write with the caller's vector, without key and creation time.
  Result<std::string> record(const RecordRequest& request);
  // A write with the caller's vector; a keyed retry of a committed write
  // returns the first rid and writes nothing.
  Result<std::string> record_with_idempotency(const RecordRequest& request);
  Result<std::string> record_with_idempotency_routed(const RecordRequest& request,
                                                     bool allow_queue,
                                                     const std::optional<SynthesisAdmission>& synthesis);
  // A write whose vector (and chunk vectors) the engine's embedder makes.
  Result<std::string> record_text_with_idempotency(const RecordRequest& request);
  Result<std::string> record_text_with_idempotency_routed(
      const RecordRequest& request, bool allow_queue,
      const std::optional<SynthesisAdmission>& synthesis);
  // The synchronous transaction of one admitted write; releases the guard
  // and the state on every path.
  Result<std::string> record_under_guard_and_state(std::shared_ptr<const SearchState> state,
                                                   SyncWriteGuard guard, PreparedWrite write);
  // The queued write a router refusal leads to: a pending "record" row.
  Result<std::string> record_queued(PreparedWrite write);
  // The provenance gate under the store's mode: clean, flagged (warn), or
  // the violation (enforce).
  Result<GateVerdict> gate_provenance(std::string_view source, const nlohmann::json& metadata);
  // The importance to store, from the namespace's history (write connection).
  Result<double> calibrated_importance(std::string_view ns, double raw);
  // Caps the importance of long-unused active memories.
  Result<ImportanceRecalibrationReport> recalibrate_unused_importance(bool dry_run);
  // Keeps the newest live verified generation of a logical key and
  // supersedes the others. REQUIRES: the caller's transaction on `conn`.
  Result<RefoldOutcome> refold_synthesis_generations_in_tx(db::Connection& conn,
                                                           std::string_view ns,
                                                           std::string_view logical_key);
  // The chunk windows of `text` beyond the first, under the known window.
  std::optional<std::vector<chunk::ChunkRange>> chunk_plan(std::string_view text) const;
  // Tombstones a memory's chunk vectors at `seq` and deletes their rows.
  Status purge_chunks(std::string_view rid, std::uint64_t seq);
  // The rids among `rids` that have chunk vectors; empty on any failure.
  std::unordered_set<std::string> rids_with_chunks(const std::vector<std::string>& rids);
  // Backfills chunk vectors for long memories: (records, vectors).
  Result<std::pair<std::uint64_t, std::uint64_t>> rechunk_long_records();

  // ------------------------- record links (engine/sessions/links.h, engine/recall/linked_recall.h:
  // links.cc, linked_recall.cc)

  // Validates and inserts one link with its "link" op-log row; for an
  // existing (source, target, type) row returns its id, inserted false.
  Result<LinkInsert> link_core(std::string_view source_rid, const RecordLink& link);
  // `link_core`, then a weak "caller_used" label for each end of a new link.
  Result<std::string> link(std::string_view source_rid, const RecordLink& link);
  // Retracts a supersedes link (and refolds its target) or deletes another
  // kind; true when a row changed, which also appends an "unlink" row and
  // keeps its stamp as the triple's latest withdrawal.
  Result<bool> unlink(std::string_view source_rid, std::string_view target_rid,
                      const LinkType& link_type);
  // The active, selected links of `rid`, oldest first per part.
  Result<std::vector<LinkedRecord>> linked_records(std::string_view rid, LinkDirection direction,
                                                   const std::optional<LinkType>& link_type);
  // Turns metadata "supersedes" pointers of active memories into links.
  Result<std::uint64_t> reify_supersedes_links();
  // Recall with superseded results demoted and linked records added.
  Result<std::vector<RecallResult>> recall_with_links(const RecallArgs& args,
                                                      std::uint64_t expand_links);
  // Records one memory, then links it; the first failing link is returned.
  Result<std::string> record_with_links(const RecordRequest& request,
                                        const std::vector<RecordLink>& links);
  // Records one memory, then tries every link and reports each.
  Result<std::pair<std::string, std::vector<LinkResult>>> record_with_links_partial(
      const RecordRequest& request, const std::vector<RecordLink>& links);

  // ------------------------- agent sessions and conversation turns
  // (engine/sessions/sessions.h, engine/sessions/turns.h: sessions.cc, turns.cc)

  Result<std::string> session_start(std::string_view ns, std::string_view client_id,
                                    const nlohmann::json& metadata);
  Result<SessionSummary> session_end(std::string_view session_id,
                                     const std::optional<std::string>& summary);
  Result<std::optional<Session>> active_session(std::string_view ns, std::string_view client_id);
  Result<std::vector<Session>> session_history(std::string_view ns, std::string_view client_id,
                                               std::uint64_t limit);
  Result<std::uint64_t> session_abandon_stale(double max_age_hours);
  // The session ids the active-session map holds, in no order.
  std::vector<std::string> active_session_ids() const;
  // Namespace -> session id of the active rows (last row read wins).
  // REQUIRES: the caller holds the write connection `conn`.
  static Result<std::unordered_map<std::string, std::string>> load_active_sessions(
      db::Connection& conn);

  Result<std::int64_t> record_turn(std::string_view ns, std::string_view role,
                                   std::string_view content, std::uint64_t max_turns);
  Result<std::vector<Turn>> recent_turns(std::string_view ns, std::uint64_t limit);
  Result<std::uint64_t> clear_turns(std::string_view ns);

  // ------------------------- write variants (engine/write/write_variants.h:
  // record_batch.cc, record_with_rid.cc, procedural.cc)

  // Records every input or none, each with its own vector; the rids in input
  // order (a keyed retry or a folded duplicate answers with the earlier rid).
  Result<std::vector<std::string>> record_batch(const std::vector<RecordRequest>& inputs);
  // Writes one memory under the caller's rid, vector and time, stored as
  // given; a rid that exists keeps its row and only its vector is published.
  Status record_with_rid(const RecordWithRidRequest& request);
  // A procedural memory whose importance and certainty are the clamped
  // effectiveness; the new rid.
  Result<std::string> record_procedural(std::string_view text, std::vector<float> embedding,
                                        double effectiveness, std::string_view domain,
                                        std::string_view task_context, std::string_view ns);
  // Recall restricted to procedural memories, without reinforcement.
  Result<std::vector<RecallResult>> surface_procedural(std::span<const float> query_embedding,
                                                       const std::optional<std::string>& query_text,
                                                       const std::optional<std::string>& domain,
                                                       std::size_t top_k,
                                                       const std::optional<std::string>& ns);
  // Pulls an active procedural memory toward `outcome`; false for any other rid.
  Result<bool> reinforce_procedural(std::string_view rid, double outcome);
  // Active procedural memories per domain, most first.
  Result<std::vector<ProceduralStat>> procedural_stats(const std::optional<std::string>& ns);

  // ------------------------- recall (engine/recall/recall.h: recall.cc, recall_*.cc,
  // learned_weights.cc, impressions.cc)

  // Ranked memories for a query vector; retries while corrections interleave.
  Result<std::vector<RecallResult>> recall(const RecallArgs& args);
  // `recall` for a request record (no event-time bounds).
  Result<std::vector<RecallResult>> query(RecallQuery q);
  // The six ranking weights of table learned_weights, clamped (write connection).
  Result<LearnedWeights> load_learned_weights();
  // Grows a recalled memory's half-life and counts the access (store, cache,
  // op-log row "reinforce").
  Status reinforce(std::string_view rid);
  // Text and metadata of the listed memories, opened on an encrypted store.
  Result<std::unordered_map<std::string, TextMetadataRow>> fetch_text_metadata_by_rids(
      const std::vector<std::string>& rids);
  // Stored vectors of the listed memories, decoded.
  Result<std::unordered_map<std::string, std::vector<float>>> fetch_embeddings_by_rids(
      const std::vector<std::string>& rids);
  // The rids among `rids` that an active, selected "supersedes" link replaced.
  Result<std::unordered_set<std::string>> superseded_rids_among(const std::vector<std::string>& rids);
  // The warnings a result carries: open conflicts, aged and superseded records.
  Status stamp_open_conflicts(std::vector<RecallResult>& results);
  Status stamp_trust_metadata(std::vector<RecallResult>& results);
  // Counts a query in recall_demand (not on an encrypted store).
  Status record_recall_demand(const std::optional<std::string>& ns, std::string_view query_text,
                              double top_score, std::size_t result_count);
  // One impression row per served result; returns the episode id.
  Result<std::string> log_recall_impressions(const std::vector<RecallResult>& results,
                                             std::span<const float> query_embedding,
                                             const std::optional<std::string>& ns,
                                             std::int64_t weight_generation);
  // Counts a recall whose candidate cap bound its vector search.
  void note_recall_candidate_cap_bound(const std::optional<std::string>& ns);
  bool has_mounted_packs() const;

  // ------------------------- recall variants (engine/recall/recall_explain.h,
  // engine/recall/recall_response.h, engine/recall/recall_feedback.h: recall_explain.cc,
  // recall_response.cc, recall_feedback.cc)

  // `recall` with the explain report of the attempt that produced the results.
  Result<std::pair<std::vector<RecallResult>, RecallExplain>> recall_explained(
      const RecallArgs& args);
  // A recall (no certainty floor, order, event window or superseded records)
  // wrapped in its envelope: confidence, reasons, hints, coverage and up to
  // two label requests.
  Result<RecallResponse> recall_with_response(RecallArgs args);
  // A follow-up recall through the envelope, without reinforcement, on a
  // blend of the two vectors; the rids in `original_rids` are dropped.
  Result<RecallResponse> recall_refine(std::span<const float> original_query_embedding,
                                       std::span<const float> refinement_embedding,
                                       const std::vector<std::string>& original_rids,
                                       std::size_t top_k, const std::optional<std::string>& ns,
                                       const std::optional<std::string>& domain,
                                       const std::optional<std::string>& source);
  // Stores one relevance judgement, counts it and records an explicit
  // ranking label (best effort) for the rid.
  Status recall_feedback(const std::optional<std::string>& query_text,
                         std::optional<std::span<const float>> query_embedding,
                         std::string_view rid, std::string_view feedback,
                         std::optional<double> score_at_retrieval,
                         std::optional<std::int32_t> rank_at_retrieval);

  // ------------------------- other connections' commits (engine/freshness/catch_up.h)
  //
  // The scoring cache, the vector delta and the graph index follow this
  // handle's own writes; these bring them up to commits that other handles
  // and processes made to the same file.

  // One `PRAGMA data_version` on the write connection when nothing changed;
  // otherwise applies the operation-log rows logged since the last catch-up
  // (re-reading the rows they name). A no-op on an in-memory store. On a
  // handle opened without a key, `Encryption` once another handle has given
  // the store one. Takes the write connection itself.
  Status catch_up_with_other_writers();
  // Records the operation log's end and the connection's data version as
  // already seen; the open sequence calls it before it loads the in-memory
  // state. REQUIRES: the caller holds the write connection `conn`.
  Status mark_caught_up(db::Connection& conn);

  // ------------------------- recall views (engine/views/views.h: entity_views.cc,
  // time_views.cc, facets.cc, as_of.cc, demand.cc)
  //
  // All but the extraction only read, through the read pool.

  // The entity's active memories of the last `days` (in `ns` when given).
  Result<EntityProfile> entity_profile(std::string_view entity, double days,
                                       const std::optional<std::string>& ns);
  // Sessions, memories, domains and graph connections of the entity, scored.
  Result<RelationshipDepth> relationship_depth(std::string_view entity,
                                               const std::optional<std::string>& ns);
  // Active memories of importance >= 0.3 last accessed before now - days.
  Result<std::vector<Memory>> stale(double days, std::uint64_t limit,
                                    const std::optional<std::string>& ns);
  // Active memories due between now and now + days, soonest first.
  Result<std::vector<Memory>> upcoming(double days, std::uint64_t limit,
                                       const std::optional<std::string>& ns);
  // Writes each new standing instruction of the namespace's user turns as a
  // synthesis (nothing on a dry run) and reports what it saw.
  Result<FacetExtractionAudit> extract_standing_instructions(std::string_view ns, bool dry_run);
  // The namespace's standing instructions in first-mention order.
  Result<FacetRecall> recall_facets(std::string_view ns, std::uint64_t limit);
  // Recall as the store stood at `as_of`, ranked by today's scoring.
  Result<std::vector<RecallResult>> recall_as_of(std::span<const float> query_embedding,
                                                 double as_of, std::size_t top_k,
                                                 const std::optional<std::string>& ns,
                                                 const std::optional<std::string>& memory_type);
  // Queries asked at least `min_count` times whose mean best score is at
  // most `max_avg_top_score`; a negative limit means none.
  Result<std::vector<KnowledgeGap>> knowledge_gaps(const std::optional<std::string>& ns,
                                                   std::int64_t min_count,
                                                   double max_avg_top_score, std::int64_t limit);

 private:
  friend class OpenSequence;  // open.cc fills the fields
  friend class StatsReport;   // stats.cc reads them
  friend class WritePath;     // the write path's files (engine/write/record.h)
  friend class PendingDrain;  // drain.cc
  friend class GraphOps;      // graph_ops.h: the knowledge graph's index access
  friend class PackRegistry;  // pack/mount.cc: the mounted-pack list

  KorvaneDB();

  // Stops the compactor's fold into the index of a store that is closing.
  void abandon_folds();

  // Mirrors meta's `status_read_policy` and `provenance_gate_mode` into
  // memory (store/meta.cc): at open, and when another connection may have
  // set them. A malformed gate mode is an error and changes neither.
  // REQUIRES: the caller holds the write connection `conn`.
  Status load_read_settings(db::Connection& conn);
  // Moves the clock past the newest stamp the op log holds when another
  // connection committed since it last looked, and always the first time
  // (at open). REQUIRES: the caller holds the write connection `conn`.
  Status follow_stored_stamps(db::Connection& conn);

  // Immutable after open.
  std::string db_path_;
  std::size_t embedding_dim_ = 0;
  std::string actor_id_;
  std::uint32_t node_id_ = 0;
  std::shared_ptr<const EncryptionProvider> encryption_;

  // Installed on the write connection as its WAL hook, so declared before
  // it and destroyed after it; shared with the checkpointer worker.
  std::shared_ptr<WalCheckpointer> wal_checkpointer_;
  LockedConnection write_conn_;
  std::atomic<int> write_conn_waiters_{0};  // threads blocked in `conn`
  std::atomic<std::uint32_t> write_conn_handovers_{0};
  std::atomic<bool> write_conn_brief_{false};  // the holder declared a brief hold
  // Fixed size after open; each entry has its own mutex.
  std::vector<std::unique_ptr<LockedConnection>> read_pool_;
  std::atomic<std::size_t> read_cursor_{0};

  HlcClock hlc_;  // its own mutex, a leaf in the lock order
  // The write connection's data version when the clock last followed the
  // log's stamps; -1 before the first look. Guarded by the write connection.
  std::int64_t stamps_data_version_ = -1;
  std::unique_ptr<ScoringCache> scoring_cache_;  // its own reader-writer lock
  std::unique_ptr<RecallWorkers> recall_workers_;  // its own mutexes

  mutable std::shared_mutex graph_index_mu_;
  std::shared_ptr<GraphIndex> graph_index_;  // Guarded by graph_index_mu_

  mutable std::shared_mutex active_sessions_mu_;
  std::unordered_map<std::string, std::string> active_sessions_;  // Guarded by active_sessions_mu_

  mutable std::shared_mutex packs_mu_;
  std::vector<std::shared_ptr<MountedPack>> packs_;  // Guarded by packs_mu_

  std::shared_ptr<WriteRouter> write_router_;
  SharedSlot<const SearchState> search_state_;

  // Store settings mirrored from meta; written under the write connection
  // after their row, read without a lock.
  std::atomic<bool> exclude_superseded_{false};
  std::atomic<std::uint8_t> gate_mode_{static_cast<std::uint8_t>(GateMode::kWarn)};

  std::mutex identity_lock_;  // serialises embedder attachment and adoption
  std::atomic<bool> identity_stamped_{false};

  // The pending-operation drain's own bookkeeping (drain.cc): which rows a
  // drain pass is applying right now, so two materializers never apply the
  // same row at once, and where the last pass stopped, so that rows that
  // keep failing never hold back the ones behind them.
  struct DrainBook {
    std::mutex mu;
    std::unordered_set<std::string> in_flight;  // Guarded by mu
    std::condition_variable released;           // notified as a pass lets go of its rows
    std::vector<std::uint8_t> after_hlc;        // Guarded by mu; empty: from the start
    std::string after_op_id;                    // Guarded by mu
  };
  DrainBook drain_book_;

  // Where the last catch-up with other connections' commits stopped.
  struct CatchUpMark {
    std::int64_t data_version = -1;  // Guarded by the write connection
    std::int64_t oplog_rowid = 0;    // Guarded by the write connection
    // Rows seen pending, to re-read once applied. Guarded by the write
    // connection.
    std::vector<std::int64_t> unsettled;
    // Active memories read without a vector, by the steady-clock second
    // they were first read so: a peer's record gets its vector from the
    // handle that applied it only after its row was logged, and no row
    // names it again. Re-read whole once the vector is there. Guarded by
    // the write connection.
    std::unordered_map<std::string, std::int64_t> awaiting_vectors;
  };
  CatchUpMark catch_up_;

  Counters counters_;
  CandidateCapTally candidate_cap_tally_;
  VisibleSeq visible_seq_;
};

}  // namespace korvane
