// Internal steps of the write path, shared by its .cc files (admission.cc,
// record.cc, record_text.cc, synthesis.cc, chunking.cc, and the write
// variants record_batch.cc, record_with_rid.cc, procedural.cc). `WritePath` is a
// friend of `KorvaneDB` so these steps can reach the handle's fields; nothing
// outside the write path includes this header.
//
// Thread safety: as the engine operations that call them; each step says
// which lock it expects.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/payload_digest.h"
#include "base/log_targets.h"
#include "engine/engine.h"
#include "engine/write/memory_row.h"
#include "engine/write/record.h"

namespace korvane {

struct ScoringRow;  // engine/index/scoring_cache.h

// Log targets of the write path.
inline constexpr std::string_view kRecordTarget = kLogRecord;
inline constexpr std::string_view kEngineTarget = kLogEngine;

// What admission decided: a prepared write, or the rid of an earlier keyed
// write that this call repeats (nothing is written then).
struct Admitted {
  std::optional<std::string> replay;
  PreparedWrite write;
};

// The outcome of a record transaction body.
struct TxOutcome {
  std::optional<std::string> replayed;  // the claim's rid when the write was a replay
  std::vector<std::string> superseded;  // synthesis rids superseded by the refold
  std::vector<std::string> invalidated;  // and their dependants invalidated
  std::optional<std::string> synthesis_state;  // the new record's state after the refold
};

// An immediate transaction on the write connection that rolls back unless
// committed: it takes the write lock at BEGIN, so a writer of another
// connection makes it wait for the busy timeout instead of failing at its
// first write with "database is locked". REQUIRES: the caller holds the write connection.
class WriteTx {
 public:
  static Result<WriteTx> begin(db::Connection& conn);
  WriteTx(WriteTx&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  WriteTx& operator=(WriteTx&&) = delete;
  WriteTx(const WriteTx&) = delete;
  WriteTx& operator=(const WriteTx&) = delete;
  ~WriteTx();

  Status commit();

 private:
  explicit WriteTx(db::Connection* conn) : conn_(conn) {}
  db::Connection* conn_;  // null once committed or rolled back
};

// A text's vectors as the write by text stores them.
struct TextVectors {
  std::vector<float> embedding;
  std::vector<std::pair<std::uint32_t, std::vector<float>>> chunks;  // numbered from 1
};

class WritePath {
 public:
  // InvalidScalar at `op` for the first non-finite of importance, valence,
  // certainty, half_life and (when given) created_at.
  static Status check_scalars(std::string_view op, const RecordRequest& request);

  // The pure part of admission: the markup cut, event dates merged from the
  // cleaned text, the namespace default and the caller's other fields. The
  // importance is still the caller's (calibration comes after) and no key is
  // attached. Shared by the single write and the batch write.
  static PreparedWrite prepare(const RecordRequest& request, GateVerdict verdict,
                               std::vector<float> embedding);
  // The payload digest of a prepared write: its stored forms (cleaned text,
  // merged metadata, defaulted namespace) with the caller's raw importance;
  // the vector only for `PayloadKind::kCallerVector`.
  static Digest32 digest_of(const PreparedWrite& w, PayloadKind kind);

  // Admission after the gate: markup cut, event dates, namespace default,
  // key checks, the payload digest and the keyed probe (the writers
  // calibrate the importance under their hold of the write connection).
  // `embedding` is the caller's vector (vector writes) or absent (text
  // writes, which digest no vector).
  static Result<Admitted> admit(KorvaneDB& db, const RecordRequest& request, GateVerdict verdict,
                                PayloadKind kind, std::vector<float> embedding);

  // The router's decision for an admitted write.
  static Result<std::string> route(KorvaneDB& db, PreparedWrite write, bool allow_queue);

  // The synthesis admission checks and dependency rows, inside the record's
  // transaction. REQUIRES: the write connection `conn` in a transaction.
  static Status admit_synthesis(KorvaneDB& db, db::Connection& conn, std::string_view rid,
                                std::string_view ns, const SynthesisAdmission& admission);

  // Verified syntheses depending on `rid` become invalidated; their rids.
  // REQUIRES: the write connection `conn` in a transaction.
  static Result<std::vector<std::string>> invalidate_dependents_in_tx(db::Connection& conn,
                                                                      std::string_view rid);

  // The active session of a namespace, if any (read lock of the session map).
  static std::optional<std::string> active_session(KorvaneDB& db, std::string_view ns);
  // A copy of the whole namespace -> session map, for a batch that looks up
  // many namespaces (read lock held for the copy only).
  static std::unordered_map<std::string, std::string> active_sessions_copy(KorvaneDB& db);

  // "UPDATE meta writes_since_think += n" inside the caller's transaction.
  static Status bump_writes_since_think_on(db::Connection& conn, std::int64_t n);

  // The "record" op-log payload as compact JSON with its keys in ascending
  // order, written field by field. `metadata_json` is the metadata's compact
  // JSON (`metadata_text`, before any sealing). The synchronous write gives
  // `with_synthesis` and so also writes the "synthesis" key (null for a plain
  // write); the batch and queued writes leave it out. Text that is not UTF-8
  // is `Serialization`.
  static Result<std::string> record_payload(const PreparedWrite& w, const std::string& rid,
                                            double created_at, const std::string& actor_id,
                                            const std::optional<std::int64_t>& source_turn,
                                            std::string_view metadata_json,
                                            bool with_synthesis = false);
  // The memory row of a prepared write: the caller's fields, the write's
  // rid, time and generation, and the key with its actor for a keyed write.
  // The stored forms (text, metadata, vector), the event-time bounds, the
  // source turn and the synthesis columns are left to the writer.
  static MemoryRow memory_row(const PreparedWrite& w, std::string_view rid, double created_at,
                              std::uint64_t generation, std::string_view actor_id);
  // The compact JSON text of metadata as it is stored; text that is not
  // UTF-8 is `Serialization`.
  static Result<std::string> metadata_text(const nlohmann::json& metadata);
  // Stamps the memory with its namespace's active session and counts it
  // there, unless the session has ended meanwhile. REQUIRES: the write
  // connection `conn` in the writer's transaction.
  static Status add_to_session(db::Connection& conn, std::string_view rid,
                               std::string_view session_id);
  // Counts `n` new memories in the session (their rows name it already).
  // False, counting nothing, when the session is no longer active: another
  // handle ended it after this one last looked, and its count is final. The
  // caller then takes the session off its rows (`leave_session`).
  // REQUIRES: the write connection `conn` in the writer's transaction.
  static Result<bool> count_in_session(db::Connection& conn, std::string_view session_id,
                                       std::int64_t n);
  // Takes the memory off the session its row names.
  // REQUIRES: the write connection `conn` in the writer's transaction.
  static Status leave_session(db::Connection& conn, std::string_view rid);
  // The scoring-cache row of a freshly written memory (access count 0, last
  // access = creation); the synthesis fields only for a synthesis write.
  static ScoringRow scoring_row(const PreparedWrite& w, double created_at,
                                const std::optional<std::string>& synthesis_state);

  // The engine's stored forms (sealed on an encrypted store, else copies).
  static Result<std::string> stored_text(const KorvaneDB& db, std::string_view text);
  static Result<Bytes> stored_vector(const KorvaneDB& db, std::span<const float> vector);
  // Writes (or rewrites) one chunk vector row of `rid`, already in its
  // stored form, on the write connection `conn`.
  static Status put_chunk_row(db::Connection& conn, std::string_view rid, std::int64_t idx,
                              const Bytes& stored);
  // Opens a stored text (the reverse of `stored_text`).
  static Result<std::string> opened_text(const KorvaneDB& db, std::string_view stored);

  // `text` embedded by `state`'s embedder, and each of its chunk windows
  // when it is longer than the known window (`KorvaneDB::chunk_plan`);
  // counts the chunked write, or notes a text the vector may not cover.
  // `op` names the write in a refusal of a vector.
  // REQUIRES: `state` has an embedder.
  static Result<TextVectors> embed_text_vectors(KorvaneDB& db, const SearchState& state,
                                                std::string_view text, std::string_view op);
};

// An embedder's failure as a write or a correction reports it: an inference
// error with the embedder's text.
Error as_inference(Error e);

}  // namespace korvane
