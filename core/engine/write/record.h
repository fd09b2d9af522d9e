// The write path's records: the input of one write, the prepared write that
// admission hands to the writers, and the constants they share.
//
// Every single-memory write goes through the same steps (engine operations
// declared in engine.h under "write path"):
//
//   admission (admission.cc)   vector and scalar checks, provenance gate,
//                              markup cut, event dates, namespace default,
//                              importance calibration, key checks, payload
//                              digest and the keyed-replay probe; then the
//                              write router: synchronous writer, queue, or
//                              refusal
//   transaction (record.cc)    ids and clock stamp, sealing, back-pressure,
//                              vector reservation, one SQLite transaction
//                              (claim, memory row, synthesis dependencies,
//                              chunk rows, session and statistics counters,
//                              the "record" and "materialize_record_post"
//                              op-log rows), then publishing and the caches
//   by text (record_text.cc)   the same with the engine's own embedder, with
//                              chunk vectors for texts longer than its window
//
// Nothing is written before the transaction, and a failed transaction leaves
// no trace in the database or the vector index.
//
// Thread safety: values; the operations that use them may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/provenance.h"
#include "base/sqlite.h"
#include "base/types.h"
#include "base/op_types.h"

namespace korvane {

// Host defaults of a write.
inline constexpr std::string_view kDefaultMemoryType = "episodic";
inline constexpr double kDefaultImportance = 0.5;
inline constexpr double kDefaultValence = 0.0;
inline constexpr double kDefaultHalfLifeSecs = 604800.0;
inline constexpr double kDefaultCertainty = 0.8;
inline constexpr std::string_view kDefaultDomain = "general";
inline constexpr std::string_view kDefaultSource = "user";

class KorvaneDB;

// Statements of the caller that must commit or fail together with the
// memory row (a consolidation's membership rows, the retirement of its
// members and its op-log row). A synchronous write runs the step inside its
// transaction after its own rows, with the new rid; an error rolls the whole
// write back. A keyed replay does not run it, and a write that carries one is
// never queued.
using InTxStep = std::function<Status(KorvaneDB& db, db::Connection& conn, const std::string& rid)>;

// The input of one write. `embedding` is used by the vector writes only.
struct RecordRequest {
  std::string text;
  std::string memory_type{kDefaultMemoryType};
  double importance = kDefaultImportance;
  double valence = kDefaultValence;
  double half_life = kDefaultHalfLifeSecs;
  nlohmann::json metadata = nlohmann::json::object();
  std::vector<float> embedding;
  std::string namespace_{"default"};
  double certainty = kDefaultCertainty;
  std::string domain{kDefaultDomain};
  std::string source{kDefaultSource};
  std::optional<std::string> emotional_state;
  std::optional<std::string> idempotency_key;
  std::optional<double> created_at;  // none: the time of the write
  InTxStep in_tx;                     // none: the write alone
};

// The key of a keyed write, exactly as given, with its payload digest.
struct IdempotencyIntent {
  std::string key;
  Digest32 digest{};
};

// What admission hands to the writers.
struct PreparedWrite {
  std::string text;  // after the markup cut
  std::string memory_type;
  double importance = 0.0;      // calibrated: what is stored
  double raw_importance = 0.0;  // the caller's: feeds the namespace average
  double valence = 0.0;
  double half_life = 0.0;
  double certainty = 0.0;
  std::optional<double> created_at;
  nlohmann::json metadata;  // with event dates merged
  std::vector<float> embedding;
  // (chunk index from 1, vector); filled by the write by text only.
  std::vector<std::pair<std::uint32_t, std::vector<float>>> chunks;
  std::string namespace_;  // defaulted
  std::string domain;
  std::string source;
  std::optional<std::string> emotional_state;
  GateVerdict verdict = GateVerdict::kClean;
  std::optional<IdempotencyIntent> idempotency;
  std::optional<SynthesisAdmission> synthesis;
  InTxStep in_tx;
};

// The live verified generation a refold kept, and the ones it superseded.
struct RefoldOutcome {
  std::optional<std::string> kept;
  std::vector<std::string> superseded;
};

// The use-it-or-lose-it pass's report. JSON keys in this order: "dry_run",
// "scanned", "adjusted", "total_drift", "sample_rids".
struct ImportanceRecalibrationReport {
  bool dry_run = true;
  std::uint64_t scanned = 0;
  std::uint64_t adjusted = 0;
  double total_drift = 0.0;
  std::vector<std::string> sample_rids;

  nlohmann::ordered_json to_json() const;
};

}  // namespace korvane
