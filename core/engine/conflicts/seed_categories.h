// The built-in substitution categories: eight named sets of interchangeable
// tokens (database products, cloud providers, languages, ...) whose members
// exclude each other, so that two memories differing only in which member
// they name can be flagged as a conflict.
//
// The categories and their 80 members are seeded at every store open with
// INSERT OR IGNORE and fixed ids ("seed_{category}" and
// "seed_{category}_{token}"), so seeding never touches an existing row (a
// built-in member confirmed to confidence 1.0 keeps it) and restores a row
// that was deleted. Built-in rows carry source and origin "seed", confidence
// 0.95, status "active" and an all-zero clock value.
//
// Thread safety: works on a connection its caller owns.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/sqlite.h"

namespace korvane {

inline constexpr double kSeedMemberConfidence = 0.95;

struct SeedMember {
  std::string_view normalized;  // lowercase token that lookups compare with
  std::string_view display;
  std::optional<std::string_view> context_hint;  // JSON array text, for a few members
};

struct SeedCategory {
  std::string_view name;
  std::string_view conflict_mode;
  std::span<const SeedMember> members;
};

// The eight built-in categories in seeding order.
std::span<const SeedCategory> seed_categories();

// Inserts every built-in category and member that is missing. The first
// failing statement ends the call with its error; rows inserted before it
// stay.
//
// Open sequence: runs at every open right after the source-turn stage and
// before `seed_registries_inner`; the open labels a failure "seed_categories".
// REQUIRES: exclusive use of `conn`.
Status populate_seed_categories(db::Connection& conn);

}  // namespace korvane
