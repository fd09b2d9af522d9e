// The plain records that travel between the engine's subsystems and out to
// the Python layer: stored memories, recall results and requests, link and
// trigger kinds, learned ranking weights and the admission data of a
// synthesis write.
//
// They are values: each owns its texts, lists and JSON, is copied or moved
// whole and carries no behaviour beyond the text and JSON conversions below.
// Times are Unix seconds as doubles; texts are UTF-8. The JSON forms of
// `LearnedWeights` and `SynthesisAdmission` are stored in the file and sent to
// peers, so their key order and number forms are part of the store format.
//
// Thread safety: none needed; these are values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace korvane {

// One stored memory without its vector; every field mirrors the `memories`
// column of the same name (`type` is the memory type).
struct Memory {
  std::string rid;
  std::string type;
  std::string text;
  double created_at = 0.0;
  double importance = 0.0;
  double valence = 0.0;
  double half_life = 0.0;
  double last_access = 0.0;
  std::int64_t access_count = 0;
  std::string consolidation_status;
  std::string storage_tier;
  std::optional<std::string> consolidated_into;
  nlohmann::json metadata;
  std::string namespace_;  // `namespace` is a keyword
  double certainty = 0.0;
  std::string domain;
  std::string source;
  std::optional<std::string> emotional_state;
  std::optional<std::string> session_id;
  std::optional<double> due_at;
  std::optional<std::string> temporal_kind;

  bool operator==(const Memory&) const = default;
};

// The form consolidation, pattern mining and triggers work on: a separate
// record with the vector, not `Memory` plus a vector.
struct MemoryWithEmbedding {
  std::string rid;
  std::string type;
  std::string text;
  std::vector<float> embedding;
  double created_at = 0.0;
  double importance = 0.0;
  double valence = 0.0;
  double half_life = 0.0;
  double last_access = 0.0;
  nlohmann::json metadata;
  std::string namespace_;

  bool operator==(const MemoryWithEmbedding&) const = default;
};

// The weighted, explanatory parts of a recall score.
struct ScoreContributions {
  double similarity = 0.0;
  double decay = 0.0;
  double recency = 0.0;
  double importance = 0.0;
  double graph_proximity = 0.0;

  bool operator==(const ScoreContributions&) const = default;
};

// The inputs of a recall score, shown to the caller as `scores`.
struct ScoreParts {
  double similarity = 0.0;
  double decay = 0.0;
  double recency = 0.0;
  double importance = 0.0;
  double graph_proximity = 0.0;
  ScoreContributions contributions;
  double valence_multiplier = 0.0;

  bool operator==(const ScoreParts&) const = default;
};

// Where a recall hit from a mounted knowledge pack came from.
struct PackProvenance {
  std::string pack_id;
  std::string name;
  std::string version;
  std::string trust;  // "signed", "unsigned" or "unverified"
  std::optional<std::string> content_digest;

  bool operator==(const PackProvenance&) const = default;
};

// One ranked recall hit. A lane-built candidate starts with an empty text and
// null metadata; hydration fills them in.
struct RecallResult {
  std::string rid;
  std::string type;
  std::string text;
  double created_at = 0.0;
  double importance = 0.0;
  double valence = 0.0;
  double score = 0.0;
  ScoreParts scores;
  std::vector<std::string> why_retrieved;
  nlohmann::json metadata;
  std::string namespace_;
  double certainty = 0.0;
  std::string domain;
  std::string source;
  std::optional<std::string> emotional_state;
  bool superseded = false;  // shown as current_status "superseded" / "active"
  std::optional<std::string> superseded_by;
  std::vector<std::string> disputed_with;
  std::optional<double> aged_last_verified;
  // Byte offsets [start, end) into `text` of the best-matching span.
  std::optional<std::pair<std::size_t, std::size_t>> best_span;
  std::optional<PackProvenance> pack;
  // Set while the leading reasons of a scored candidate (similarity,
  // recency, importance, emotional weight) are not yet written: they follow
  // from `scores` and `valence` and go ahead of the tags already in
  // `why_retrieved`. Recall writes them only for the results it returns, so
  // a result never leaves the engine with this set.
  bool reasons_pending = false;

  bool operator==(const RecallResult&) const = default;
};

// A recall request in record form. A new request has the vector and top_k of
// the call and everything else absent or off. The setters keep their own copy
// of the text (replacing an earlier value) and return the request, so calls
// chain; the engine hands the fields unchanged to recall.
struct RecallQuery {
  RecallQuery(std::vector<float> embedding, std::size_t k)
      : query_embedding(std::move(embedding)), top_k(k) {}

  RecallQuery& memory_type(std::string_view v);
  RecallQuery& namespace_(std::string_view v);  // `namespace` is a keyword
  RecallQuery& domain(std::string_view v);
  RecallQuery& source(std::string_view v);
  // Turns entity expansion on and stores `text` as the query text (the
  // caller's query, or empty when only a vector was given).
  RecallQuery& expand_entities(std::string_view text);

  std::vector<float> query_embedding;
  std::size_t top_k;
  std::optional<std::pair<double, double>> time_window;  // (start, end)
  std::optional<std::string> memory_type_filter;
  bool include_consolidated = false;
  bool expand_entities_enabled = false;
  std::optional<std::string> query_text;
  bool skip_reinforce = false;
  std::optional<std::string> namespace_filter;
  std::optional<std::string> domain_filter;
  std::optional<std::string> source_filter;
  std::optional<double> certainty_min;
  std::optional<std::string> order;
  bool include_superseded = false;
};

// The kind of a record-to-record link. Built-in kinds have fixed names;
// anything else is a custom kind carrying its own name.
class LinkType {
 public:
  enum class Kind : std::uint8_t {
    kAdvances,
    kSupersedes,
    kContradicts,
    kSupports,
    kQuestions,
    kDerivedFrom,
    kCustom,
  };

  static LinkType advances() { return LinkType(Kind::kAdvances); }
  static LinkType supersedes() { return LinkType(Kind::kSupersedes); }
  static LinkType contradicts() { return LinkType(Kind::kContradicts); }
  static LinkType supports() { return LinkType(Kind::kSupports); }
  static LinkType questions() { return LinkType(Kind::kQuestions); }
  static LinkType derived_from() { return LinkType(Kind::kDerivedFrom); }
  static LinkType custom(std::string name) { return LinkType(Kind::kCustom, std::move(name)); }

  // Never fails: the exact built-in names select those kinds, "custom:" plus
  // a name (possibly empty) is that custom kind, any other text is a custom
  // kind named by the whole text.
  static LinkType from_str_lenient(std::string_view s);

  Kind kind() const { return kind_; }
  // The custom name; empty for built-in kinds.
  const std::string& custom_name() const { return name_; }
  // "advances", ..., or "custom:" + name.
  std::string as_str() const;

  bool operator==(const LinkType&) const = default;

 private:
  explicit LinkType(Kind kind, std::string name = {}) : kind_(kind), name_(std::move(name)) {}

  Kind kind_;
  std::string name_;
};

// The kind of a proactive trigger.
enum class TriggerType : std::uint8_t {
  kDecayReview,
  kConsolidationReady,
  kConflictEscalation,
  kTemporalDrift,
  kRedundancy,
  kRelationshipInsight,
  kValenceTrend,
  kEntityAnomaly,
  kPatternDiscovered,
};

std::string_view trigger_type_as_str(TriggerType t);
// Exact, case-sensitive; any other text (the empty text included) is
// kDecayReview.
TriggerType trigger_type_from_str(std::string_view s);

// The six learned ranking weights and the generation of the fit that made
// them. Defaults are the seeded values of a new store.
struct LearnedWeights {
  double w_sim = 0.5;
  double w_decay = 0.2;
  double w_recency = 0.3;
  double gate_tau = 0.25;
  double alpha_imp = 0.8;
  double keyword_boost = 0.31;
  std::int64_t generation = 0;

  // Compact JSON with the seven keys in declaration order.
  std::string to_json() const;
  // Every key is required, unknown keys are ignored, a repeated key or a value
  // of the wrong type is a `Serialization` error.
  static Result<LearnedWeights> from_json(std::string_view text);

  bool operator==(const LearnedWeights&) const = default;
};

// One piece of evidence behind a synthesis record.
struct SynthesisDependency {
  std::string source_rid;
  std::int64_t source_revision_num = 0;
  bool is_direct = false;

  nlohmann::ordered_json to_json() const;
  static Result<SynthesisDependency> from_json(const nlohmann::json& v);
  static Result<SynthesisDependency> from_json(const nlohmann::ordered_json& v);

  bool operator==(const SynthesisDependency&) const = default;
};

// The admission data of a synthesis write; travels inside the payload of the
// write's operation-log entry and is read back when a peer applies it.
struct SynthesisAdmission {
  std::string axis;
  std::string granularity;
  std::string logical_key;
  std::string evidence_version;
  std::vector<SynthesisDependency> dependencies;  // in the writer's order

  nlohmann::ordered_json to_json() const;
  static Result<SynthesisAdmission> from_json(const nlohmann::json& v);
  static Result<SynthesisAdmission> from_json(const nlohmann::ordered_json& v);
  // Parses text first; a key repeated anywhere in it is refused.
  static Result<SynthesisAdmission> from_json_text(std::string_view text);

  bool operator==(const SynthesisAdmission&) const = default;
};

// Parses JSON text, refusing any object that names a key twice ("duplicate
// field `k`"); other syntax errors carry the parser's message. Errors are
// `Serialization`.
Result<nlohmann::json> parse_json_strict(std::string_view text);

}  // namespace korvane
