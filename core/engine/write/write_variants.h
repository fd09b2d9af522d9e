// The write variants beside the single write (engine/write/record.h):
//
//   record_batch.cc      many memories, each with its own vector, in one
//                        savepoint, all or nothing; keys folded within the
//                        batch, retries answered from committed claims; the
//                        batch extracts its own entities and relations
//                        instead of leaving them to the materializer
//   record_with_rid.cc   one memory under a rid, vector and creation time the
//                        caller fixes (pack conversion copies rows this way);
//                        idempotent on the rid, stored exactly as given
//   procedural.cc        procedural memories: recording one with its
//                        effectiveness, surfacing them for a query, folding
//                        an outcome into their standing, per-domain counts
//
// All three keep the write path's rule: vectors are reserved unpublished
// before the transaction and published after its commit, so vector search
// never returns a rid whose row could still roll back.
//
// Thread safety: values; the operations may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/write/record.h"

#include "base/op_types.h"

namespace korvane {

// One item of a batch: the fields of a single write, with its host defaults.
using RecordInput = RecordRequest;


// Where a write under a caller's rid was admitted: here (the provenance gate
// runs and the write counts toward the maintenance debt), or before, as the
// rows of a sealed pack were (no gate, no debt, verdict clean).
enum class WriteAdmission : std::uint8_t { kOrigin, kAdmitted };

// The arguments of `KorvaneDB::record_with_rid`. Text, metadata and
// importance are stored exactly as given: no markup cut, no event dates, no
// calibration, no idempotency key.
struct RecordWithRidRequest {
  std::string rid;
  std::string text;
  double importance = kDefaultImportance;
  double valence = kDefaultValence;
  double half_life = kDefaultHalfLifeSecs;
  double certainty = kDefaultCertainty;
  std::string memory_type{kDefaultMemoryType};
  nlohmann::json metadata = nlohmann::json::object();
  std::vector<float> embedding;
  std::string namespace_{"default"};
  std::string domain{kDefaultDomain};
  std::string source{kDefaultSource};
  std::optional<std::string> emotional_state;
  std::int64_t created_at_unix_micros = 0;
  std::vector<std::string> extracted_entities;  // linked later by the materializer
  std::string embedding_model;
  std::optional<std::uint64_t> seq;  // none: draw a new write sequence number
  WriteAdmission admission = WriteAdmission::kOrigin;
};

// Procedural memories: ordinary memories of this type whose importance and
// certainty carry the procedure's effectiveness.
inline constexpr std::string_view kProceduralType = "procedural";
inline constexpr double kProceduralHalfLifeSecs = 2419200.0;  // 28 days
inline constexpr std::string_view kProceduralSource = "inference";
// Weight of a new outcome against the standing effectiveness.
inline constexpr double kProceduralOutcomeWeight = 0.3;

// One domain's procedural memories: how many are active and their mean
// importance.
struct ProceduralStat {
  std::string domain;
  std::int64_t count = 0;
  double avg_importance = 0.0;
};

}  // namespace korvane
