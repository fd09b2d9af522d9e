// Two upkeep passes over the stored entity graph: co-occurrence relations and
// possessive aliases.
//
// Co-occurrence: entities linked to the same memories are related, the more
// memories they share the stronger. The pass reads the most frequent pairs
// from `memory_entities` and upserts one positive, asserted, manual claim
// "co_occurs_with" per pair (lesser name first) with weight count / 10
// clamped to 0.1..1.0; a later pass refreshes weight and time in place.
// These claims are derived local state: no op-log row, never replicated.
// The engine's `auto_relate` composes the pieces below: the pair query under
// the write connection, release, the upserts under the write connection,
// release, then `rebuild_graph_index` and the audit event.
//
// Possessive aliases: extraction may store "Alice's" as an entity of its own.
// `migrate_possessive_aliases` registers every such name as an alias of its
// base entity ("Alice", matched by full Unicode lowercase), so alias
// resolution folds the two together. It only adds rows and is safe to repeat.
//
// Thread safety: every function works on a connection its caller holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"

namespace korvane {

inline constexpr std::string_view kCooccurrenceRelation = "co_occurs_with";
// The host-facing default of `auto_relate`'s pair limit.
inline constexpr std::uint64_t kDefaultAutoRelateMaxEdges = 500;
inline constexpr std::string_view kPossessiveAliasSource = "possessive_migration_v1";

struct CooccurrencePair {
  std::string lesser;   // the smaller name in SQLite's binary order
  std::string greater;
  std::int64_t count = 0;  // memories the two share

  bool operator==(const CooccurrencePair&) const = default;
};

struct AutoRelateReport {
  std::uint64_t pairs_considered = 0;
  std::uint64_t edges_upserted = 0;
  bool dry_run = false;

  bool operator==(const AutoRelateReport&) const = default;
};

// A pair's claim weight: count / 10, clamped to [0.1, 1.0].
double cooccurrence_weight(std::int64_t count);

// The `max_edges` most frequent pairs of distinct entity names linked to a
// common memory, most frequent first.
// REQUIRES: the caller holds the write connection.
Result<std::vector<CooccurrencePair>> cooccurrence_pairs(db::Connection& conn,
                                                         std::uint64_t max_edges);

// Upserts one co-occurrence claim per pair, in order, all stamped `now`; an
// existing claim of the pair keeps its claim_id and gets the new weight and
// time. Returns the number of statements that succeeded; the first failure
// ends the pass with its error (earlier claims stay written).
// REQUIRES: the caller holds the write connection.
Result<std::uint64_t> upsert_cooccurrence_claims(db::Connection& conn,
                                                 const std::vector<CooccurrencePair>& pairs,
                                                 double now);

struct PossessiveAliasCounts {
  std::uint64_t inserted = 0;          // new alias rows
  std::uint64_t with_apostrophe = 0;   // entity names containing an ASCII apostrophe

  bool operator==(const PossessiveAliasCounts&) const = default;
};

// For each entity name containing an ASCII apostrophe: strip trailing "'s",
// "'S" and lone apostrophes repeatedly; when that removed something, left a
// base without apostrophes, and an entity has the base's lowercase form, add
// the alias (possessive name -> that entity) in namespace "default" with ON
// CONFLICT(alias, namespace) DO NOTHING. The first failing statement ends the
// pass; aliases added before it stay.
Result<PossessiveAliasCounts> migrate_possessive_aliases_counted(db::Connection& conn);

// The same pass for the open sequence and the graph rebuild, which drop both
// the counts and the error: called on the write connection right before
// `build_graph_index`.
Status migrate_possessive_aliases(db::Connection& conn);

}  // namespace korvane
