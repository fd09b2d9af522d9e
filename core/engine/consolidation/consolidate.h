// Consolidation: groups of similar, close-in-time memories of one namespace
// become one synthesis memory whose evidence stays auditable, without any
// language model.
//
//   clustering.cc   the pure computations: greedy clustering, mean vector,
//                   extractive summary (cosine similarity is vector/similarity)
//   pass.cc         the bounded pass over one page of candidates, with its
//                   rotating scan offset, dry-run previews and the candidate
//                   listing
//   commit.cc       writing one synthesis: derived attributes, metadata, the
//                   write itself and, in the write's own transaction, the
//                   membership rows, the members' retirement and the
//                   "consolidate" op-log row; edges are copied afterwards
//   explicit.cc     syntheses over memories the caller names
//                   (record_synthesis, consolidate_cluster, summarize_cluster)
//                   and the member loader they share
//   admission.cc    the evidence set of an explicit synthesis: dependencies,
//                   refusals of stale or foreign evidence, the evidence digest
//
// Workload: the think pass and the host call a pass with a small limit; one
// call reads at most 525 candidate rows in one statement, clusters each
// namespace group of the page (quadratic in the group, bounded by the page)
// and commits at most `limit` clusters.
//
// Thread safety: every function runs on its caller's thread and takes the
// engine's write connection itself in short holds; none may be called while
// the caller holds it. The pure functions take no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "base/types.h"
#include "engine/engine.h"

namespace korvane::consolidate {

// ------------------------------------------------------------ clustering.cc

// rid -> entity names linked to it. A rid without an entry has no entities.
using EntityMap = std::unordered_map<std::string, std::unordered_set<std::string>>;

// Greedy clustering: seeds in ascending created_at (total order, stable),
// members compared with the seed only (time window, shared entity when both
// have some, similarity >= threshold). A cluster below `min_cluster_size`
// is dropped and its members stay consumed. Positions into `memories`.
std::vector<std::vector<std::size_t>> find_clusters(const std::vector<MemoryWithEmbedding>& memories,
                                                    const EntityMap* entity_map,
                                                    std::uint64_t min_cluster_size,
                                                    std::uint64_t max_cluster_size,
                                                    double sim_threshold, double time_window_days);

// Component-wise mean in 32-bit arithmetic, as long as the first member's
// vector; a shorter vector adds to its first components only, a longer one
// has its extra components ignored. Empty for an empty list.
std::vector<float> mean_embedding(const std::vector<MemoryWithEmbedding>& members);

// The most important member's text as stored, then every other member's
// trimmed, non-empty text that differs from it, joined with " | ". Empty for
// an empty list.
std::string extractive_summary(const std::vector<MemoryWithEmbedding>& members);

// ------------------------------------------------------------ pass.cc

inline constexpr std::string_view kScanOffsetKey = "consolidation_scan_offset";
inline constexpr std::uint64_t kMaxClusterSize = 10;
// The candidates re-read before the page start, so a cluster that straddles
// two pages can still form.
inline constexpr std::uint64_t kBackOverlap = 25;

// min(max(limit * 20, 100), 500), the product saturating.
std::uint64_t page_size_for_limit(std::uint64_t limit);
// An optional "+" and ASCII digits up to 2^64 - 1; anything else reads as 0.
std::uint64_t parse_scan_offset(std::string_view text);

// One row of the candidate statement as stored (sealed on an encrypted store).
struct CandidateRow {
  std::string rid;
  std::string type;
  std::string text;
  Bytes embedding;
  double created_at = 0.0;
  double importance = 0.0;
  double valence = 0.0;
  double half_life = 0.0;
  double last_access = 0.0;
  std::string metadata;
  std::string namespace_;
  std::string storage_tier;  // how `embedding` is stored: raw, or compressed when cold
};

// Opens and decodes candidate rows; the first decryption failure is returned.
Result<std::vector<MemoryWithEmbedding>> rows_to_memories(const KorvaneDB& db,
                                                          std::vector<CandidateRow> rows);
// Reads rows of `stmt` (columns by name, strict types) into CandidateRows.
Result<std::vector<CandidateRow>> read_candidate_rows(db::Statement& stmt);

using Cluster = std::vector<MemoryWithEmbedding>;

// One pass over the page at the stored scan offset: previews (dry run) or
// one commit report per committed cluster.
Result<std::vector<nlohmann::json>> consolidate(KorvaneDB& db, std::uint64_t min_cluster_size,
                                                std::uint64_t limit, bool require_entity_overlap,
                                                bool dry_run, double sim_threshold,
                                                double time_window_days);
// The clusters of the first `limit` candidates; reads only.
Result<std::vector<Cluster>> find_consolidation_candidates(KorvaneDB& db,
                                                           std::uint64_t min_cluster_size,
                                                           std::uint64_t limit,
                                                           bool require_entity_overlap,
                                                           double sim_threshold,
                                                           double time_window_days);
// InvalidScalar at `op` for a NaN time window (an infinite one is no bound).
Status check_time_window(std::string_view op, std::string_view field, double days);
// The shared worker: the clusters of one page; reads only.
Result<std::vector<Cluster>> find_consolidation_candidates_page(
    KorvaneDB& db, std::uint64_t min_cluster_size, std::uint64_t page_size, std::uint64_t offset,
    bool require_entity_overlap, double sim_threshold, double time_window_days);

// ------------------------------------------------------------ commit.cc

// The caller-named shape of an explicit synthesis.
struct ExplicitSynthesisOptions {
  std::string axis;
  std::string granularity;
  nlohmann::json metadata;  // an object or null
  std::string idempotency_key;
};

inline constexpr double kRetiredImportanceFactor = 0.3;
inline constexpr std::size_t kSummaryPreviewBytes = 200;

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a
// UTF-8 character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// What the consolidation pass asks of a commit besides the write: the
// members must still be as its scan read them, active and with the same
// text. Another handle may forget, consolidate or correct one in between;
// then nothing is written and `changed` is set, so that the pass can go on
// without that cluster.
struct ScannedMembers {
  bool changed = false;
};

// Writes one synthesis over `members` (at least one) and returns its report.
// `additive` keeps the members live; otherwise they are retired in the same
// transaction as the write, and a member found no longer active fails the
// write.
Result<nlohmann::json> commit_consolidation(KorvaneDB& db, const std::vector<MemoryWithEmbedding>& members,
                                            std::string_view text,
                                            std::optional<std::vector<float>> embedding,
                                            bool additive,
                                            const std::optional<ExplicitSynthesisOptions>& options,
                                            ScannedMembers* scanned = nullptr);

// ------------------------------------------------------------ explicit.cc

// A query-independent synthesis beside its evidence, replayable by key.
Result<nlohmann::json> record_synthesis(KorvaneDB& db, const std::vector<std::string>& source_rids,
                                        std::string_view text,
                                        const std::optional<std::vector<float>>& embedding,
                                        std::string_view axis, std::string_view granularity,
                                        const nlohmann::json& metadata,
                                        std::string_view idempotency_key);
// The caller's text over the named memories, which are retired.
Result<nlohmann::json> consolidate_cluster(KorvaneDB& db, const std::vector<std::string>& source_rids,
                                           std::string_view text,
                                           const std::optional<std::vector<float>>& embedding);
// The caller's text over the named memories, which stay live.
Result<nlohmann::json> summarize_cluster(KorvaneDB& db, const std::vector<std::string>& source_rids,
                                         std::string_view text,
                                         const std::optional<std::vector<float>>& embedding);
// The named memories in order (no vectors), each active and of the first's
// namespace; reads only.
Result<std::vector<MemoryWithEmbedding>> load_cluster_members(KorvaneDB& db,
                                                              const std::vector<std::string>& rids);

// ------------------------------------------------------------ admission.cc

inline constexpr std::string_view kEvidenceDigestTag = "korvanedb:synthesis-evidence:v1";

// BLAKE3 over the tag, a zero byte and each dependency's rid, a zero byte
// and its revision (8 bytes little-endian), as 64 lowercase hex characters.
std::string evidence_version(const std::vector<SynthesisDependency>& dependencies);

// The dependency set of an explicit synthesis over `direct` (in the given
// order) in namespace `ns`. REQUIRES: the caller holds the write connection
// `conn`. Reads only.
Result<SynthesisAdmission> build_synthesis_admission(db::Connection& conn,
                                                     const std::vector<MemoryWithEmbedding>& direct,
                                                     std::string_view ns,
                                                     const ExplicitSynthesisOptions& options);

// The plain leaves of an admission and the time span of all its evidence.
struct EvidenceSpan {
  std::vector<std::string> evidence_ids;
  double first_mention_at = 0.0;
  double last_evidence_at = 0.0;
};
Result<EvidenceSpan> evidence_span(KorvaneDB& db, const std::vector<SynthesisDependency>& deps);

}  // namespace korvane::consolidate
