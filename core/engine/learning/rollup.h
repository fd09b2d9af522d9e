// Rollup telemetry: how a caller-side organiser served rollups (one stored
// record standing for a group of finer children), which children their
// expansion returned, which the caller used, and which it had to add.
//
// The log is kept apart from the recall impressions (impressions.h) so an
// organiser's internal candidate pool is never counted as served. Per
// impression the host calls, in order: one impression note, one expansion
// note (repeatable with the same payload), any selection notes, and one
// finalisation. Notes and finalisation are idempotent by payload hash: a
// repeat with the same payload changes nothing, a different payload under
// the same id is refused. Four tables hold the log (`rollup_impressions`,
// `rollup_impression_children`, `rollup_impression_outcomes`,
// `rollup_impression_additions`); two schema triggers keep a child from
// being both returned and omitted for one impression.
//
// The reports count the log against fixed readiness gates; the example
// exports emit one labelled row per child of each finalised impression.
// Every record below leaves the engine as a JSON object whose keys are in
// byte order (`*_to_json`); absent and non-finite values are null.
//
// Files: rollup_notes.cc (impressions, expansions, selections),
// rollup_outcome.cc (finalisation), rollup_reports.cc (reports, exports).
//
// Local to one store: nothing here writes an operation-log row. Thread
// safety: each operation holds the write connection for all of its
// statements (the expansion and finalisation also one transaction), so
// callers must not hold it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace korvane {

// Lower-case hex BLAKE3-256 of the text's bytes, untrimmed: the rollup
// query hash and the payload hashes.
std::string stable_text_hash(std::string_view text);

// The expansion payload: rids joined by NUL, or, when any child has a
// score, "rid:<16 hex digits of the score's bits>" / "rid:none" joined by NUL.
std::string rollup_expansion_payload(
    const std::vector<std::pair<std::string, std::optional<double>>>& children);

// The outcome payload from the normalised (sorted, distinct) lists:
// "selected:" + positives, NUL, "corrected:" + corrected, and when any
// child was omitted NUL, "omitted:" + omitted; each list joined by NUL.
std::string rollup_outcome_payload(const std::vector<std::string>& positive,
                                   const std::vector<std::string>& corrected,
                                   const std::vector<std::string>& omitted);

struct RollupRankOutcomeStats {
  std::uint64_t rank = 0;
  std::int64_t impressions = 0;
  std::int64_t expanded_impressions = 0;
  std::int64_t finalized_impressions = 0;
  std::int64_t finalized_returned_children = 0;
  std::int64_t finalized_selected_children = 0;
  std::int64_t finalized_corrected_children = 0;
  std::optional<double> explicit_child_selection_rate;
};

struct RollupOutcomeReport {
  std::optional<std::string> namespace_;
  std::optional<double> since;
  std::int64_t total_impressions = 0;
  std::int64_t distinct_queries = 0;
  std::int64_t distinct_rollups = 0;
  std::int64_t expanded_impressions = 0;
  std::int64_t finalized_impressions = 0;
  std::int64_t finalized_distinct_queries = 0;
  std::int64_t finalized_distinct_rollups = 0;
  std::int64_t finalized_returned_children = 0;
  std::int64_t finalized_selected_children = 0;
  std::int64_t finalized_corrected_children = 0;
  std::int64_t explicitly_unselected_children = 0;
  std::optional<double> expansion_rate;
  std::optional<double> telemetry_completion_rate;
  std::optional<double> explicit_child_selection_rate;
  std::optional<double> max_finalized_query_share;
  std::optional<double> max_finalized_rollup_share;
  std::vector<RollupRankOutcomeStats> per_rank;
  std::string evidence_status;
  std::vector<std::string> readiness_failures;
};

struct RollupMembershipReport {
  std::optional<std::string> namespace_;
  std::optional<double> since;
  std::int64_t total_impressions = 0;
  std::int64_t expanded_impressions = 0;
  std::int64_t finalized_impressions = 0;
  std::int64_t finalized_added_children = 0;
  std::int64_t finalized_impressions_with_additions = 0;
  std::int64_t finalized_distinct_queries_with_additions = 0;
  std::optional<double> telemetry_completion_rate;
  std::optional<double> added_child_rate;
  std::string evidence_status;
  std::vector<std::string> readiness_failures;
};

inline constexpr std::uint32_t kRollupExportSchemaVersion = 1;

struct RollupOutcomeExample {
  std::uint32_t export_schema_version = kRollupExportSchemaVersion;
  std::string impression_id;
  std::string query_hash;
  std::string namespace_;
  std::string rollup_rid;
  std::uint64_t rollup_rank = 0;
  double rollup_score = 0.0;
  std::string child_rid;
  std::uint64_t child_rank = 0;
  std::uint64_t returned_child_count = 0;
  bool selected = false;
  bool corrected = false;
  double created_at = 0.0;
  double outcome_finalized_at = 0.0;
};

struct RollupMembershipExample {
  std::uint32_t export_schema_version = kRollupExportSchemaVersion;
  std::string impression_id;
  std::string query_key;  // stable_text_hash(namespace + NUL + query_hash)
  std::string namespace_;
  std::string rollup_rid;
  std::uint64_t rollup_rank = 0;
  double rollup_score = 0.0;
  std::optional<std::uint64_t> requested_count;
  std::optional<std::string> query_shape;
  std::string child_rid;
  std::optional<std::uint64_t> child_rank;  // absent for an added child
  std::optional<double> child_score;        // absent for an added child
  std::uint64_t returned_child_count = 0;
  bool returned = false;
  bool omitted_positive = false;
  bool positive = false;
  bool corrected = false;
  std::optional<std::string> omission_source;
  double impression_created_at = 0.0;
  double outcome_finalized_at = 0.0;
};

nlohmann::json rollup_outcome_report_to_json(const RollupOutcomeReport& r);
nlohmann::json rollup_membership_report_to_json(const RollupMembershipReport& r);
nlohmann::json rollup_outcome_examples_to_json(const std::vector<RollupOutcomeExample>& v);
nlohmann::json rollup_membership_examples_to_json(const std::vector<RollupMembershipExample>& v);

}  // namespace korvane
