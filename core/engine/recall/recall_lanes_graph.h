// The recall lanes that follow what a query is about rather than its words
// or its vector (recall_lanes_graph.cc): the claims lane, which brings in the
// memories behind the claims that touch the entities a query names (one hop,
// then a second hop through specific relations), and graph expansion, which
// lifts and admits memories linked to those entities' neighbourhood in the
// entity graph. The valence scan lives there too.
//
// Claims tags read like
//   claims_match: ada -works_at-> acme (anchor ada)
//   claims_match: ada -NOT works_at-> acme (anchor ada)
//   claims_match: ada -works_at-> acme ; acme -based_in-> oslo (path via acme, anchor ada)
// and later stages recognise the lane by their "claims_match" prefix.
//
// Thread safety: the candidate search runs under the graph index's read lock
// with one pooled read connection; the caller holds both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.h"
#include "knowledge/graph_index.h"

namespace korvane {

// One live claim as the claims lane reads it.
struct ClaimLaneRow {
  std::string src;
  std::string rel_type;
  std::string dst;
  std::string source_memory_rid;
  std::int64_t polarity = 0;  // negative: a negated claim
};

// A memory the claims lane found, with the path that led to it.
struct ClaimCandidate {
  std::string rid;
  std::string tag;
  bool operator==(const ClaimCandidate&) const = default;
};

// Entities a query names that the lane starts from, and how far it goes.
inline constexpr std::size_t kClaimsMaxAnchors = 4;
inline constexpr std::size_t kClaimsPerEntity = 24;
inline constexpr std::size_t kClaimsMaxFrontier = 8;
inline constexpr std::size_t kClaimsPerSecondHopSeed = 4;
inline constexpr std::size_t kClaimsMaxSecondHop = 16;

// "mentions", "related_to" and "co_occurs_with" say too little to follow.
bool is_generic_relation(std::string_view rel_type);

// "{src} -{NOT }{rel_type}-> {dst}".
std::string claim_path_text(const ClaimLaneRow& row);

// The newest live claims (at most 24) with a source memory that touch the
// entity, in the namespace when one is given, without rows whose ends can
// never be entity names. `hub` is set when the statement returned its limit.
// A statement error yields no rows.
struct TouchingClaims {
  std::vector<ClaimLaneRow> rows;
  bool hub = false;
};
TouchingClaims claims_touching(db::Connection& conn, std::string_view entity,
                               const std::optional<std::string>& ns);

// The claims lane's candidates for the query tokens (graph::tokenize), first
// hop first, each rid once with the first path found.
// REQUIRES: the graph index's read lock is held.
std::vector<ClaimCandidate> claims_candidates(db::Connection& conn, const GraphIndex& graph,
                                              const std::vector<std::string>& query_tokens,
                                              const std::optional<std::string>& ns);

// Graph expansion: how much graph evidence counts for the query's seeds (0
// when nothing matched; 0.2 when a person matched; 0.12 for one other
// entity, 0.15 for several).
double graph_seed_weight(const std::vector<GraphIndex::EntityMatch>& matched);
// 1 / (1 + ln(max(mentions, 1))): rarely mentioned entities weigh more.
double graph_entity_weight(std::uint32_t mentions);

}  // namespace korvane
