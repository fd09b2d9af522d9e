// Per-proposition evidence summaries, recomputed inside every claim write.
//
// Mobility state: the write-tier components of how well a proposition's
// evidence holds up (support and attack mass, modality consilience, local
// self-generation). Masses are claim weights discounted for dependence
// between the claims (shared lineage, same extractor, self-generated
// evidence), so many copies of one piece of evidence do not count as many
// independent pieces. A changed claim set appends a row; the newest row is
// current.
//
// Contest state: one overwritten row per proposition and regime summarising
// how its live claims disagree, with diagnostic counts and flag bits. When a
// recompute newly raises the same-source or same-artifact flag, every
// reasoning move that produced a claim of the proposition gets an adversarial
// candidate filed for review.
//
// Both recomputes digest the live claim set (BLAKE3) and write nothing when
// the current row already carries that digest, so a repeated recompute of an
// unchanged proposition is read-only.
//
// Thread safety: every function works on a connection the caller holds (the
// claim writer holds the write connection); none opens a transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"

namespace korvane::graph {

inline constexpr std::string_view kDefaultRegime = "default";
inline constexpr std::int32_t kMobilityFormulaVersion = 1;
inline constexpr std::int32_t kContestDerivationVersion = 1;
inline constexpr std::string_view kStateFresh = "fresh";

// Contest flag bits.
inline constexpr std::int64_t kFlagDuplicationRisk = 1;
inline constexpr std::int64_t kFlagSameSourceConflict = 2;
inline constexpr std::int64_t kFlagReferentHeterogeneity = 4;
inline constexpr std::int64_t kFlagSameArtifactExtractorConflict = 8;
inline constexpr std::int64_t kFlagPresentTenseConflict = 16;

// One live claim of a proposition, as the warrant computations read it.
struct ClaimRow {
  std::string claim_id;
  std::int32_t polarity = 1;
  double weight = 0.0;
  std::string extractor;
  std::vector<std::string> source_lineage;  // normalised: distinct, sorted
  bool self_generated = false;
  std::string modality_signal;
  std::optional<std::string> source_memory_rid;
  std::string ns;
  std::optional<double> valid_from;
  std::optional<double> valid_to;
};

struct MobilityState {
  std::string proposition_id;
  std::string regime;
  double snapshot_ts = 0.0;
  std::optional<double> support_mass;
  std::optional<double> attack_mass;
  std::optional<double> source_diversity;
  std::optional<double> effective_independence;
  std::optional<double> temporal_coherence;
  std::optional<double> transportability;
  std::optional<double> mutability;
  std::optional<double> load_bearingness;
  std::optional<double> modality_consilience;
  std::optional<double> self_gen_local;
  std::optional<double> self_gen_ancestral;
  std::optional<double> contamination_risk;
  std::optional<double> novelty_isolation;
  std::vector<std::string> tier_write_components;
  std::vector<std::string> tier_read_components;
  std::vector<std::string> tier_bg_components;
  std::int32_t formula_version = kMobilityFormulaVersion;
  std::string content_hash;
  std::int64_t live_claim_count = 0;
  std::string state_status;
  std::int64_t computed_at = 0;
};

struct ContestState {
  std::string proposition_id;
  std::string regime;
  double support_mass = 0.0;
  double attack_mass = 0.0;
  double support_effective_independence = 0.0;
  double attack_effective_independence = 0.0;
  std::int64_t support_distinct_source_count = 0;
  std::int64_t attack_distinct_source_count = 0;
  std::int64_t same_source_opposite_polarity_count = 0;
  std::int64_t same_artifact_extractor_polarity_conflict_count = 0;
  std::int64_t temporal_overlap_conflict_count = 0;
  std::int64_t temporal_separable_opposition_count = 0;
  std::int64_t referent_schema_heterogeneity_count = 0;
  std::int64_t heuristic_flags = 0;
  std::int32_t derivation_version = kContestDerivationVersion;
  std::string content_hash;
  std::int64_t live_claim_count = 0;
  std::string state_status;
  std::int64_t computed_at = 0;
};

// A JSON array of strings, deduplicated and sorted bytewise; anything else
// reads as an empty lineage.
std::vector<std::string> normalize_lineage(std::string_view json_text);

// The live claims of the proposition in the regime, by ascending claim_id.
Result<std::vector<ClaimRow>> fetch_claims_for_mobility(db::Connection& conn,
                                                        std::string_view proposition_id,
                                                        std::string_view regime);

// The dependence discount of each claim of one set (1.0 for a claim that
// shares nothing with the rest; 0.4 at the least).
std::vector<double> compute_omegas(const std::vector<const ClaimRow*>& claims);
// Sum of discount × weight over the set.
double accumulate_mass(const std::vector<const ClaimRow*>& claims);
// Distinct lineage names over the set.
std::int64_t distinct_source_count(const std::vector<const ClaimRow*>& claims);

std::string content_hash(const std::vector<ClaimRow>& claims);
std::string contest_content_hash(const std::vector<ClaimRow>& claims);

Result<std::optional<MobilityState>> read_latest_state(db::Connection& conn,
                                                       std::string_view proposition_id,
                                                       std::string_view regime);
Status upsert_mobility_state_inner(db::Connection& conn, const MobilityState& state);
// Recomputes (or reuses) the write-tier state and returns the current one.
Result<MobilityState> compute_write_tier_mobility_conn(db::Connection& conn,
                                                       std::string_view proposition_id,
                                                       std::string_view regime);

Result<std::optional<ContestState>> read_contest_state(db::Connection& conn,
                                                       std::string_view proposition_id,
                                                       std::string_view regime);
// The diagnostics of a claim set (hash, status and times left to the caller).
ContestState derive_contest_state(const std::vector<ClaimRow>& claims);
// Recomputes (or reuses) the contest state, files adversarial candidates on
// a newly raised conflict flag, and returns the current state.
Result<ContestState> compute_contest_state_conn(db::Connection& conn,
                                                std::string_view proposition_id,
                                                std::string_view regime);
// Files a "contradiction" candidate for every move that produced a claim of
// the proposition and has none yet.
Status auto_file_adversarial_for_proposition(db::Connection& conn, std::string_view proposition_id);

}  // namespace korvane::graph
