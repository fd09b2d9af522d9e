// The statistics report: one snapshot of the store's row counts, the sizes of
// the in-memory indexes, the policies in force and the counters the engine
// has kept since it was opened.
//
// The report only reads. Its SQL counts run while the write connection is
// held, so they agree with one another; the in-memory figures are read after
// it is released and may already include later writes. Fields are declared
// in the order the host shows them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace korvane {

// The fixed cap on recall candidates and the number of namespaces the
// candidate-cap tally keeps apart.
inline constexpr std::uint64_t kRecallCandidateCap = 10000;
inline constexpr std::uint64_t kRecallCandidateCapNamespaceCapacity = 1024;

using CountMap = std::map<std::string, std::uint64_t>;

struct Stats {
  std::int64_t active_memories = 0;
  std::int64_t consolidated_memories = 0;
  std::int64_t tombstoned_memories = 0;
  std::int64_t archived_memories = 0;
  std::int64_t edges = 0;
  std::int64_t entities = 0;
  std::int64_t operations = 0;
  std::int64_t open_conflicts = 0;
  std::int64_t resolved_conflicts = 0;
  std::int64_t pending_triggers = 0;
  std::int64_t active_patterns = 0;
  std::uint64_t scoring_cache_entries = 0;
  std::uint64_t vec_index_entries = 0;
  std::uint64_t graph_index_entities = 0;
  std::uint64_t graph_index_edges = 0;
  std::string status_read_policy;  // "exclude_superseded" or "legacy"
  std::int64_t superseded_records = 0;
  std::uint64_t superseded_served_since_boot = 0;
  std::uint64_t recall_candidate_cap = kRecallCandidateCap;
  std::uint64_t recall_candidate_cap_namespace_capacity = kRecallCandidateCapNamespaceCapacity;
  std::uint64_t recall_candidate_cap_bound_since_boot = 0;
  CountMap recall_candidate_cap_bound_by_namespace_since_boot;
  bool recall_candidate_cap_namespace_stats_truncated_since_boot = false;
  std::uint64_t synthesis_fanout_cap = 0;
  std::uint64_t synthesis_fanout_refused_since_boot = 0;
  std::uint64_t synthesis_fanout_current_high_water = 0;
  std::int64_t synthesis_fanout_sources_at_cap = 0;
  std::int64_t synthesis_fanout_sources_over_cap = 0;
  std::string provenance_gate_mode;  // "off", "warn" or "enforce"
  std::uint64_t provenance_flagged_since_boot = 0;
  // Stored vectors the last index build skipped for holding NaN or inf.
  std::uint64_t non_finite_vectors_skipped = 0;
  std::int64_t provenance_verified_records = 0;
  std::int64_t unverified_user_source_records = 0;
  CountMap provenance_source_counts;
  CountMap provenance_method_counts;
  CountMap unverified_source_counts;
  std::optional<std::uint64_t> embedder_window_chars;  // absent while none is known
  std::uint64_t embedder_truncated_writes = 0;
  std::uint64_t embedder_chunked_writes = 0;
  std::uint64_t chunk_vectors = 0;
  std::uint64_t apostrophe_entities = 0;
  std::uint64_t possessive_aliases = 0;
};

}  // namespace korvane
