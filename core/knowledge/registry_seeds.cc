/*
 * Writes the built-in rows of two registry tables over a SQLite connection. The rows live in
 * constant arrays; the accessors hand out spans over the same arrays that the seeding loop reads,
 * so both show the same rows. Each table gets one prepared insert, which is bound, run and reset
 * per row, move types first. No transaction is opened here, so whether rows inserted before a
 * failure stay depends on the caller's transaction.
 */
#include "knowledge/registry_seeds.h"

#include "base/unix_time.h"

namespace korvane {
namespace {

constexpr std::int64_t kSecondMs = 1000;
constexpr std::int64_t kMinuteMs = 60 * kSecondMs;
// 24 * 60 * 60,000 = 86,400,000 ms. The 30-day horizon below comes to 2,592,000,000, which exceeds
// a signed 32-bit integer, so these constants must stay 64-bit.
constexpr std::int64_t kDayMs = 24 * 60 * kMinuteMs;

// A new entry reaches existing stores at their next seeding, but a changed description or horizon
// reaches only stores that lack the row. Renaming a key adds a second row beside the old one.
constexpr SeedMoveType kMoveTypes[] = {
    {"analogy", "Cross-domain pattern transfer from known claims to a target", kMinuteMs},
    {"decomposition", "Split a claim into case-wise sub-claims", 30 * kSecondMs},
    {"aggregate_back",
     "Recombine case-wise sub-claims into an aggregate (dual of decomposition)", 30 * kSecondMs},
    {"negate_and_test",
     "Generate the negation of a claim and actively seek disconfirming evidence",
     5 * kMinuteMs},
    {"source_audit",
     "Inspect and reweight claims from a shared source (requires \u03c8_ancestral < 1.0)",
     15 * kMinuteMs},
    {"ladder_up", "Abstract a specific claim to a more general proposition", kMinuteMs},
    {"contradiction_triage", "Structured evaluation of a \u0393(c) contest signature",
     2 * kMinuteMs},
    {"source_downgrade", "Reduce the weight of claims from a specific source", std::nullopt},
    {"source_upgrade", "Increase the weight of claims from a specific source", std::nullopt},
    {"regime_transfer", "Transport a claim/mobility state across regimes", 5 * kMinuteMs},
    {"compression", "Consolidate a source span into a compressed artifact", 7 * kDayMs},
    {"hypothesis_generation",
     "Escrow a candidate explanation (stress-residual minimization)", 30 * kDayMs},
    {"quarantine", "Flag a claim-neighborhood for isolation from downstream reasoning",
     std::nullopt},
};

constexpr SeedInferenceBasis kInferenceBases[] = {
    {"structural_pattern_match",
     "Output claims match the structural signature of a known move type"},
    {"temporal_correlation",
     "Time-proximity between a trigger and observed effects suggests a move"},
    {"source_lineage_inference", "Source lineage patterns imply a move was applied"},
    {"operator_signature_match",
     "Operator-specific side effects (e.g. compression artifact shape) were observed"},
    {"human_annotation", "A curator declared the move retrospectively"},
};

}  // namespace

// The span points at static storage, so it stays valid for the whole run of the program.
std::span<const SeedMoveType> seed_move_types() { return kMoveTypes; }
std::span<const SeedInferenceBasis> seed_inference_bases() { return kInferenceBases; }

Status seed_registries_inner(db::Connection& conn) {
  // Read once, so the rows inserted by one call share the same `introduced_at`.
  const double now = now_secs();
  KV_ASSIGN_OR_RETURN(
      db::Statement move,
      conn.prepare("INSERT OR IGNORE INTO move_type_registry (move_type, status, description, "
                   "introduced_at, default_expected_evaluation_horizon_ms) "
                   "VALUES (?1, 'active', ?2, ?3, ?4)"));
  for (const SeedMoveType& m : kMoveTypes) {
    KV_TRY(move.bind_text(1, m.move_type));
    KV_TRY(move.bind_text(2, m.description));
    KV_TRY(move.bind_double(3, now));
    // An empty horizon is stored as NULL.
    KV_TRY(move.bind_int64(4, m.horizon_ms));
    KV_TRY(move.run());
    // SQLite takes new bindings only on a statement that has been reset since its last step.
    move.reset();
  }
  KV_ASSIGN_OR_RETURN(
      db::Statement basis,
      conn.prepare("INSERT OR IGNORE INTO inference_basis_registry (basis_type, description, "
                   "status) VALUES (?1, ?2, 'active')"));
  for (const SeedInferenceBasis& b : kInferenceBases) {
    KV_TRY(basis.bind_text(1, b.basis_type));
    KV_TRY(basis.bind_text(2, b.description));
    KV_TRY(basis.run());
    basis.reset();
  }
  return ok_status();
}

}  // namespace korvane
