// The two soft vocabularies of the reasoning-move log: the built-in move types
// (`move_type_registry`) and inference bases (`inference_basis_registry`).
//
// They are "soft": the move log does not constrain its columns by them and
// unknown values are accepted. They are seeded at every store open with
// INSERT OR IGNORE, so an existing row — edited or not — is never changed,
// `introduced_at` keeps the time of the open that first inserted it, and a row
// deleted by hand comes back at the next open.
//
// Thread safety: works on a connection its caller owns.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/sqlite.h"

namespace korvane {

struct SeedMoveType {
  std::string_view move_type;
  std::string_view description;
  std::optional<std::int64_t> horizon_ms;  // default evaluation horizon; none for some
};

struct SeedInferenceBasis {
  std::string_view basis_type;
  std::string_view description;
};

// The built-in rows, in insertion order (13 move types, 5 bases).
std::span<const SeedMoveType> seed_move_types();
std::span<const SeedInferenceBasis> seed_inference_bases();

// Inserts every built-in row that is missing, all with status 'active' and
// the move types stamped with the current time. The first failing insert ends
// the call with its error.
//
// Open sequence: runs at every open right after `populate_seed_categories`
// and before the version stamp; the open labels a failure "seed_registries".
// REQUIRES: exclusive use of `conn`.
Status seed_registries_inner(db::Connection& conn);

}  // namespace korvane
