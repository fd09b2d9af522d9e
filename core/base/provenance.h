// The provenance vocabulary of a write and the consistency rules of the
// provenance gate.
//
// The gate keeps a write whose source is inference from presenting itself as
// an observed fact ("laundering"), and refuses confidence bases it does not
// know. A write declares its `source` as an attribute and, optionally, three
// metadata keys: `confidence_basis` (why the caller is confident), `kind`
// (what the write claims to be) and `override_kind` (an explicit opt-out of
// the kind rule). This file parses those and judges them; what to do with a
// violation (nothing, count it, refuse the write) is the store's gate mode,
// applied by the engine.
//
// Words are compared after trimming Unicode white space and lower-casing
// ASCII letters. Judging never changes the write.
//
// Thread safety: pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace korvane {

enum class Source { kUser, kInference, kDocument, kSystem };

// "user", "inference", "document" or "system". Anything else is
// ProvenanceInconsistent at "source".
Result<Source> parse_source(std::string_view text);

// What a write claims to be (metadata `kind`).
struct ClaimKind {
  enum class Value { kFact, kObservation, kInference, kOther, kUnspecified };
  Value value = Value::kUnspecified;
  std::string other;  // the caller's trimmed text, for kOther

  bool operator==(const ClaimKind&) const = default;
};

// Never fails: no text or a blank one is unspecified, the three known words
// (any ASCII case) are themselves, anything else is kOther with its text.
ClaimKind parse_claim_kind(std::optional<std::string_view> text);

// Why the caller is confident (metadata `confidence_basis`).
struct ConfidenceBasis {
  enum class Value {
    kObservation,
    kAsserted,
    kConfirmation,
    kVerification,
    kInference,
    kAssumption,
    kLearned,
  };
  Value value = Value::kAsserted;
  std::string model;  // for kLearned: the model name, case kept

  bool operator==(const ConfidenceBasis&) const = default;
};

// One of the six words, or "learned(<model>)" with a model name of 1 to 64
// ASCII letters, digits, '-', '.' or '_' (the prefix in any ASCII case).
// Anything else is ProvenanceInconsistent at "confidence_basis".
Result<ConfidenceBasis> parse_confidence_basis(std::string_view text);

// The consistency rules; only an inference source can break them. The broken
// rule is ProvenanceInconsistent at "source/confidence_basis" or "source/kind".
Status check_provenance_consistency_opt(bool source_is_inference,
                                        const std::optional<ConfidenceBasis>& basis,
                                        const ClaimKind& kind, bool override_kind);

// The gate's judgement of one write, before its mode is applied: the
// violation, or success when the write is consistent. A source that is none
// of the four words is never judged (success). An unknown `confidence_basis`
// string is a violation for every known source; a non-string basis counts as
// absent, a non-string `kind` as unspecified, and only the JSON value true
// counts as `override_kind`.
Status provenance_violation(std::string_view source, const nlohmann::json& metadata);

// What an admitted write carries on: clean, or flagged (inconsistent, admitted
// because the gate only warns).
enum class GateVerdict { kClean, kFlagged };

}  // namespace korvane
