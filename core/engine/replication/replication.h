// Replication between stores of one agent: exporting the operation log after
// a cursor, applying a peer's batch, writing the effect of each received
// operation into this store's tables, re-verifying syntheses that waited for
// their sources, and the host's per-peer watermarks.
//
// The host owns the transport; the engine owns correctness. A batch is not
// atomic: each operation's effect commits first, then its op-log row (with
// applied = 1), and that row is what turns a later delivery into a skip. The
// handlers are idempotent, so an effect written twice is harmless.
//
// The engine does not authenticate peers: what arrives in a batch is applied
// on the host's word. It does refuse what would damage this store: payload
// vectors and scalars that are not finite or of the wrong width, clocks far
// ahead of the local one (the op's own and a relation's or link's payload
// clock), clocks a last-writer-wins merge would compare that are not 16-byte
// stamps, a correction's revision number that leaves none for the next, text
// that fails the provenance gate, idempotency keys stamped with this store's
// own actor or already held by another memory, and a consolidation into one
// of its own sources.
//
// Thread safety: every operation may run on any thread. `apply_ops` and
// `materialize_op` take their own locks (write connection one statement group
// at a time, caches after the connection is released); the export and the
// watermark operations run on a connection the caller has locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "base/sqlite.h"

namespace korvane {

struct ScoringRow;  // engine/index/scoring_cache.h

class KorvaneDB;
class EncryptionProvider;

namespace replication {

// One operation as exchanged between stores, in the export's column order.
struct OplogEntry {
  std::string op_id;
  std::string op_type;
  double timestamp = 0.0;
  std::optional<std::string> target_rid;
  nlohmann::json payload = nlohmann::json::object();
  std::string actor_id;
  Bytes hlc;  // 16 bytes big-endian when written by an engine; carried as is
  std::optional<Bytes> embedding_hash;
  std::string origin_actor;
  std::optional<Bytes> embedding;  // little-endian f32
};

// The rids whose synthesis state changed during one materialization.
struct SynthesisStateChanges {
  std::vector<std::string> verified;
  std::vector<std::string> superseded;
  std::vector<std::string> invalidated;

  // Moves every rid of `other` to the end of the same list here.
  void merge(SynthesisStateChanges&& other);
};

// An operation of a batch that could not be applied. It was not logged, so
// a later delivery tries it again; the host may drop it.
struct FailedOp {
  std::string op_id;
  std::string op_type;
  std::string error;  // the error's display text
};

// A memory a batch created without a vector (no engine-side embedder): the
// host may embed `text` and hand the vector to `attach_vector`.
struct UnembeddedRecord {
  std::string rid;
  std::string text;
};

// Vectors the host made with its own embedder, by op id, for ops this engine
// cannot embed itself (the new text of a re-embedded correction).
using HostVectors = std::unordered_map<std::string, std::vector<float>>;

struct ApplyReport {
  std::uint64_t applied = 0;
  std::uint64_t skipped = 0;
  std::vector<FailedOp> failed;
  std::vector<UnembeddedRecord> unembedded;
  // The store failure that ended the batch early; the caller reports it
  // after giving `unembedded` their vectors. Entries before it are applied.
  std::optional<Error> stopped;
};

// meta key of the single-writer origin (written by the host, never by us).
inline constexpr std::string_view kAuthoritativeOriginKey = "authoritative_origin_actor";
// meta key of the bound on a peer clock's lead over the local physical
// clock, in milliseconds (a decimal integer); 24 hours when unset.
inline constexpr std::string_view kMaxClockDriftKey = "replication_max_clock_drift_ms";
inline constexpr std::uint64_t kDefaultMaxClockDriftMs = 24ull * 3600ull * 1000ull;

// ------------------------------------------------------------ export.cc

// Entries after the cursor in (hlc, op_id) order, at most `limit`, without
// rows lacking a clock and without local "materialize_*" rows. Sealed
// payloads are opened; one that cannot be opened or parsed fails the export
// naming its op (nothing is ever exported as an empty object by mistake).
// REQUIRES: the caller holds the write connection `conn`.
Result<std::vector<OplogEntry>> extract_ops_since_enc(db::Connection& conn,
                                                      const EncryptionProvider* encryption,
                                                      const std::optional<Bytes>& since_hlc,
                                                      const std::optional<std::string>& since_op_id,
                                                      const std::optional<std::string>& exclude_actor,
                                                      std::size_t limit);

// ------------------------------------------------------------ watermarks.cc
// REQUIRES: the caller holds the write connection `conn`.

struct Watermark {
  Bytes hlc;
  std::string op_id;
};
Result<std::optional<Watermark>> get_peer_watermark(db::Connection& conn, std::string_view peer);
Status set_peer_watermark(db::Connection& conn, std::string_view peer, ByteView hlc,
                          std::string_view op_id);

// ------------------------------------------------------------ apply.cc

// The single-writer origin, if the host set one. Takes the write connection.
Result<std::optional<std::string>> authoritative_origin(KorvaneDB& db);

// Applies a peer's batch (see the header comment). A refused single-writer
// origin fails the whole call before anything is applied; a store failure
// (of the probe, the effect or the log insert) ends the batch, in `stopped`;
// an operation whose own check or effect fails is reported in `failed`, with
// the later operations of the memories it acts on, and the batch goes on.
Result<ApplyReport> apply_ops(KorvaneDB& db, const std::vector<OplogEntry>& ops,
                              const HostVectors* host_vectors = nullptr);

// Stores `vector` as the memory's vector when it still has none, together
// with the vectors of its text's chunk windows (`chunks`, numbered from 1),
// and makes them searchable. False when the memory is gone or already has a
// vector. Waits for room in a full write delta as a local record does
// (`IngestQueueFull` once the bounded wait is over).
using ChunkVector = std::pair<std::uint32_t, std::vector<float>>;
Result<bool> attach_vector(KorvaneDB& db, std::string_view rid, std::span<const float> vector,
                           std::span<const ChunkVector> chunks = {});

// ------------------------------------------------------------ materialize.cc

// Writes the effect of one received operation. Unknown types succeed without
// effect. `created`, when given, receives the rid and opened text of a
// memory row this call inserted.
// `host_vector`, when given, is the host's vector for the op's new text.
Status materialize_op(KorvaneDB& db, const OplogEntry& entry,
                      std::optional<UnembeddedRecord>* created = nullptr,
                      const std::vector<float>* host_vector = nullptr);

// Payload readings shared by the handlers: a key that is absent, or any key
// of a payload that is not an object, reads as null.
const nlohmann::json& payload_value(const nlohmann::json& payload, std::string_view key);
std::string read_text(const nlohmann::json& payload, std::string_view key, std::string_view dflt);
std::optional<std::string> read_opt_text(const nlohmann::json& payload, std::string_view key);
double read_number(const nlohmann::json& payload, std::string_view key, double dflt);
std::optional<double> read_opt_number(const nlohmann::json& payload, std::string_view key);

// The forget transaction: tombstone, invalidated verified dependents, broken
// links. Returns the invalidated synthesis rids; `found`, when given, tells
// whether the store held a row for the rid. Inside a transaction of the
// caller's it is a savepoint of it, committed only with the caller's writes.
// REQUIRES: the caller holds the write connection `conn`.
Result<std::vector<std::string>> materialize_forget(db::Connection& conn,
                                                    const nlohmann::json& payload,
                                                    bool* found = nullptr);
// The memory's index, graph and cached synthesis states once the forget
// transaction above has committed.
// REQUIRES: the caller holds no connection guard.
Status withdraw_replicated_forget(KorvaneDB& db, const std::string& rid, bool found,
                                  const std::vector<std::string>& invalidated);
// The whole forget of a peer's "forget" payload: the two steps above.
// REQUIRES: the caller holds no connection guard.
Status forget_replicated(KorvaneDB& db, const nlohmann::json& payload);

// Notes in `replication_apply_log` that `rid` first reached this store by an
// op of `op_type`; the first note per rid stays. Failures are dropped: the
// log is informational and must not fail the op.
// REQUIRES: the caller holds the write connection `conn`.
void note_applied(db::Connection& conn, std::string_view rid, std::string_view op_type,
                  std::string_view source_actor);

// Text of a JSON value as stored: compact, no whitespace.
std::string compact_json(const nlohmann::json& value);
// The JSON text of `key`: `dflt` when absent, "null" for a present null.
std::string read_json_text(const nlohmann::json& payload, std::string_view key,
                           std::string_view dflt);
// The string elements of `key` when it is an array, in order; others skipped.
std::vector<std::string> read_string_elements(const nlohmann::json& payload, std::string_view key);
// The decoding of the hexadecimal clock text at `key`, else `fallback`.
Bytes read_clock_hex(const nlohmann::json& payload, std::string_view key, const Bytes& fallback);

// Takes a tombstoned record out of the in-memory structures: scoring-cache
// row, vector and chunk vectors, chunk rows. `known` is false for a rid this
// store never held, which leaves the delta index alone (a stream of forgets
// of unknown rids must not grow it). Fails when a re-embedding cutover
// refuses the synchronous writer.
Status remove_from_memory(KorvaneDB& db, const std::string& rid, bool known);

// A received row's text and metadata as this store keeps them: sealed on an
// encrypted store, as received otherwise.
struct StoredTexts {
  std::string text;
  std::string metadata;
};
Result<StoredTexts> stored_texts(KorvaneDB& db, const std::string& text,
                                 const std::string& metadata);

// Gives the existing row under `rid` the received source turn when it has
// none yet (an op delivered again may carry what the row lacks); nothing
// when `source_turn` is absent.
// REQUIRES: the caller holds the write connection `conn`.
Status fill_missing_source_turn(db::Connection& conn, std::string_view rid,
                                std::optional<std::int64_t> source_turn);

// Puts `row` in the scoring cache for `rid` with the synthesis columns the
// store now holds for it; nothing when the store has no such row (a guarded
// insert may have lost to a later forget).
// REQUIRES: the write connection is not held by the caller.
Status cache_with_stored_synthesis(KorvaneDB& db, const std::string& rid, ScoringRow row);

// Makes the scoring cache hold for `rid` what the store holds: its stored
// row, or nothing when it has none that is not tombstoned. For a delivery
// that found the row already there and so wrote nothing: the payload's
// values, status 'active' among them, would contradict what this store
// made of the memory since (consolidated, scaled), until the next open.
// REQUIRES: the write connection is not held by the caller.
Status cache_from_stored_row(KorvaneDB& db, const std::string& rid);

// The handlers of the other replicated types (relate.cc, links.cc,
// consolidate.cc, conflicts.cc, triggers.cc, patterns.cc). Each takes the
// locks it needs; none may be called with the write connection held.
Status materialize_relate(KorvaneDB& db, const OplogEntry& entry);
Status materialize_link(KorvaneDB& db, const OplogEntry& entry);
Status materialize_unlink(KorvaneDB& db, const OplogEntry& entry);
// `created` receives the consolidated memory this call inserted, for the
// apply to give it a vector like any replicated record.
Status materialize_consolidate(KorvaneDB& db, const OplogEntry& entry,
                               std::optional<UnembeddedRecord>* created);
Status materialize_conflict_detect(KorvaneDB& db, const OplogEntry& entry);
Status materialize_conflict_resolve(KorvaneDB& db, const OplogEntry& entry);
Status materialize_trigger_fire(KorvaneDB& db, const OplogEntry& entry);
Status materialize_trigger_move(KorvaneDB& db, const OplogEntry& entry);
Status materialize_pattern_upsert(KorvaneDB& db, const OplogEntry& entry);

// ------------------------------------------------------------ record.cc

// The "record" / "record_with_rid" handler.
Status materialize_record(KorvaneDB& db, const OplogEntry& entry,
                          std::optional<UnembeddedRecord>* created);

// ------------------------------------------------------------ reverify.cc

// Re-examines the unverified syntheses that depend on `rid` (transitively
// through syntheses it verifies). REQUIRES: the write connection `conn`
// inside the caller's transaction; commits nothing.
Result<SynthesisStateChanges> reverify_synthesis_dependents_in_tx(KorvaneDB& db,
                                                                  db::Connection& conn,
                                                                  std::string_view rid);
// Brings the scoring cache's synthesis states in line with `changes`, once
// the transaction that made them has committed.
void cache_synthesis_changes(KorvaneDB& db, const SynthesisStateChanges& changes);

// Whether an admitted synthesis's evidence checks out against this store:
// digest over the dependencies sorted by source rid, every source present,
// active or consolidated (never forgotten), in `ns`, raw or verified and at
// the named revision, and at least one raw source. REQUIRES: the caller
// holds the write connection `conn`.
struct EvidenceDependency {
  std::string source_rid;
  std::int64_t revision = 0;
};
Result<bool> evidence_checks_out(db::Connection& conn, std::string_view ns,
                                 std::vector<EvidenceDependency> deps,
                                 std::string_view evidence_version);

}  // namespace replication
}  // namespace korvane
