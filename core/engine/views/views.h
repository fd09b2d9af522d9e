// Recall views: answers that sit beside ranked recall and only read the store
// (the standing-instruction extraction is the one writer here).
//
//   entity_views.cc   an entity's recent profile and the depth of the
//                     store's relationship with it
//   time_views.cc     stale (important, long untouched) and upcoming (due
//                     soon) memories, read through the lifecycle's row reader
//   facets.cc         the standing-instruction detector, the extraction pass
//                     that writes each new directive as a synthesis, and
//                     facet recall that reads them back in first-mention order
//   as_of.cc          recall as of a past time: later records, later
//                     supersessions and later corrections undone
//   demand.cc         knowledge gaps: frequently asked, poorly answered queries
//
// The views write nothing, so they read through the read pool inside one
// read transaction each: they see one consistent snapshot and never queue
// behind writers for the write connection. An in-memory store has no pool;
// there the read guard is the write connection itself.
//
// Thread safety: the records are values; every operation may be called from
// any thread and takes its own connection guards (never the write connection
// while holding a read guard).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/words.h"

namespace korvane {

// Log target of the views' events.
inline constexpr std::string_view kViewsTarget = "korvanedb::engine::views";

// One bucket of a domain histogram.
struct DomainCount {
  std::string domain;
  std::int64_t count = 0;
  bool operator==(const DomainCount&) const = default;
};

// What the store remembers about one entity within a window of days.
struct EntityProfile {
  std::string entity;
  std::string entity_type;
  std::int64_t mention_count = 0;
  std::int64_t session_count = 0;
  std::vector<DomainCount> domains;  // most frequent first
  double avg_valence = 0.0;
  double valence_trend = 0.0;
  std::optional<std::string> dominant_emotion;
  double interaction_frequency = 0.0;
  double last_mentioned_at = 0.0;
  double first_seen = 0.0;
  double window_days = 0.0;
};

// How deep the store's acquaintance with one entity runs, over all history.
struct RelationshipDepth {
  std::string entity;
  std::string entity_type;
  std::int64_t sessions_together = 0;
  std::int64_t memories_mentioning = 0;
  double avg_valence = 0.0;
  std::vector<std::string> domains_spanning;
  std::vector<std::string> relationship_types;
  std::int64_t connection_count = 0;
  double depth_score = 0.0;
  double first_seen = 0.0;
  double last_seen = 0.0;
  double interaction_frequency = 0.0;
};

// The depth score in [0, 1]: log-scaled sessions (3 give the full quarter),
// memories (19 give it), domains (3 give 0.2), connections (9 give 0.15) and
// relation types (4 give 0.15); only the sum is clamped.
double relationship_depth_score(double sessions, double memories, double domains,
                                double connections, double relation_types);

// Mean of the later half minus mean of the earlier half (the later half has
// the extra value for an odd count); 0 with fewer than four values.
double valence_trend(const std::vector<double>& oldest_first);

// ------------------------------------------------------ standing instructions

// The detector's version: in every audit, logical key and synthesis.
inline constexpr std::string_view kDetectorVersion = "explicit_always_v1";
inline constexpr std::string_view kStandingAxis = "standing_instruction";

// Why the detector refused a text.
inline constexpr std::string_view kRefuseEmptyTurn = "empty_turn";
inline constexpr std::string_view kRefuseEmbedded = "embedded_occurrence";
inline constexpr std::string_view kRefuseEmptyDirective = "empty_directive";
inline constexpr std::string_view kRefuseTitleForm = "title_form";
inline constexpr std::string_view kRefuseNonDirective = "non_directive";

namespace facets {

// A directive (the trimmed text) or the refusal label. A directive starts
// with the word "always" (any ASCII case, punctuation around it trimmed)
// followed by a lowercase word that is not a function word, so title-like
// texts ("Always Be Closing") and prose ("I always...") are not taken.
struct Detection {
  std::optional<std::string> directive;
  std::string_view refusal;  // empty when accepted
};
Detection detect_standing_instruction_v1(std::string_view text);

// Words joined by single spaces, lower-cased (full Unicode).
std::string normalize_directive(std::string_view directive);

// "{detector version}:{source rid}:{normalised directive}".
std::string logical_key(std::string_view source_rid, std::string_view normalized);

}  // namespace facets

// The audit of one extraction pass. JSON keys in declaration order.
struct FacetExtractionAudit {
  std::uint64_t user_turns_scanned = 0;
  std::uint64_t candidates = 0;
  std::uint64_t accepted = 0;
  std::uint64_t rejected_unverified_provenance = 0;
  std::uint64_t rejected_non_directive = 0;
  std::uint64_t duplicate_candidates = 0;
  std::uint64_t would_write = 0;
  std::vector<std::string> written_rids;
  std::string detector_version{kDetectorVersion};
  std::string namespace_;
  bool dry_run = false;

  nlohmann::json to_json() const;
};

// One standing instruction as facet recall returns it.
struct FacetHit {
  std::string rid;
  std::string text;
  double first_mention_at = 0.0;
  std::optional<std::int64_t> first_mention_turn;
  double created_at = 0.0;
  std::vector<std::string> source_rids;  // direct sources, ascending
};

struct FacetRecall {
  std::vector<FacetHit> facets;
  std::uint64_t omitted = 0;

  nlohmann::json to_json() const;
};

// ------------------------------------------------------ as-of recall

// Appended to `why_retrieved` of a result rolled back to its state at as_of.
inline constexpr std::string_view kAsOfRollbackReason =
    "as_of: rolled back to pre-correction state";

// How many results the inner recall is asked for: min(4k, max(100, k)),
// with 4k saturating.
std::size_t as_of_widened_k(std::size_t top_k);

// ------------------------------------------------------ knowledge gaps

// A frequently asked, poorly answered query.
struct KnowledgeGap {
  std::string query;
  std::uint64_t count = 0;
  double avg_top_score = 0.0;
  double avg_results = 0.0;
  double last_seen = 0.0;
};

// The demand bucket of a namespace argument: none -> "" (the global bucket),
// blank -> "default", anything else as given.
std::string demand_bucket(const std::optional<std::string>& ns);

}  // namespace korvane
