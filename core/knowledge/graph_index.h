// The in-memory entity graph that recall expands through.
//
// Every entity name is interned as a dense 32-bit id (0, 1, 2, ... in intern
// order; ids are never reused or removed — only a rebuild drops entities).
// Per id the index keeps the name (exactly as stored), the type, the mention
// count, a list of weighted undirected links and the memories that mention
// the entity; per memory rid, the ids of the entities it mentions. The graph
// is store-wide: entities carry no namespace and links of every namespace are
// merged. The SQLite tables stay the source of truth: the index is built from
// them at open (`build_from_db`), rebuilt whole by passes that rewrite many
// rows, and updated incrementally by writers after their commit, so it may lag
// the tables for a moment.
//
// Invariants: `name_to_id_` maps exactly the names in `names_` to their
// positions (aliases are resolved while building and not kept);
// `memory_to_entities_` and `entity_to_memories_` mirror each other without
// duplicates; every id in an adjacency list is valid; a link between a and b
// stands as (b, w) in a's list and (a, w) in b's list.
//
// Thread safety: none inside. The engine holds the index behind a
// reader-writer lock: readers (recall's graph and claims lanes, entity search,
// the materializer's copy of `names()`, statistics) take it shared; writers
// take it exclusive only after releasing the write connection; a rebuild
// builds a new index under the write connection and swaps it in under the
// exclusive lock. When both are held, the write connection comes first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"

namespace korvane {

class GraphIndex {
 public:
  using EntityId = std::uint32_t;

  struct Link {
    EntityId id = 0;
    float weight = 0.0f;
    bool operator==(const Link&) const = default;
  };

  // One entity reached by an expansion.
  struct Reached {
    std::string name;
    std::uint8_t hops = 0;
    double score = 0.0;
    bool operator==(const Reached&) const = default;
  };

  // One entity named by a query.
  struct EntityMatch {
    std::string name;
    std::string type;
    std::uint32_t mention_count = 0;
    bool operator==(const EntityMatch&) const = default;
  };

  // Entity name -> (hops, score), as `graph_proximity` takes it.
  using ReachedMap = std::unordered_map<std::string, std::pair<std::uint8_t, double>>;

  static constexpr std::string_view kUnknownType = "unknown";

  GraphIndex() = default;

  // ------------------------------------------------ building

  // Reads the graph from the store (see the .cc for the steps): aliases of
  // every namespace (resolved one step, not kept), the names used by manual
  // claims (exempt from the structural name test), `entities`, the untombstoned
  // rows of the `edges` view (parallel links kept in row order) and
  // `memory_entities`. The alias and manual-name reads fail softly (empty);
  // the other three fail the build on a failed query or an unconvertible row
  // (e.g. a NULL entity_type) with `Error::database`. Writes nothing.
  //
  // Open sequence: run on the write connection right after the possessive
  // alias migration; a failure fails the open with the label "graph_index".
  // REQUIRES: exclusive use of `conn`.
  static Result<GraphIndex> build_from_db(db::Connection& conn);

  // ------------------------------------------------ writing (exclusive lock)

  // The name's id; interns it with `type` and `mention_count` when new. An
  // interned name keeps its type and count.
  EntityId ensure_entity(std::string_view name, std::string_view type,
                         std::uint32_t mention_count);
  // Counts one more mention of an interned name, replacing its type only when
  // the stored one is "unknown" and the given one is not; a new name is
  // interned with count 1.
  void add_entity(std::string_view name, std::string_view type);
  // Interns a name with `type` and `mention_count` when new; an interned
  // name takes `mention_count`, and `type` in place of "unknown". A handle
  // following another's writes learns their entities as stored this way.
  void learn_entity(std::string_view name, std::string_view type, std::uint32_t mention_count);
  // Records that the memory mentions the entity, both ways, without
  // duplicates; a new entity is interned as "unknown" with count 0. Aliases
  // are not resolved here.
  void link_memory(std::string_view rid, std::string_view entity_name);
  // Removes every link of the memory; entities and their links stay.
  void unlink_memory(std::string_view rid);
  // Sets the one undirected link between a and b to `weight`, replacing any
  // links the pair had; new ends are interned as "unknown" with count 0.
  void add_edge(std::string_view a, std::string_view b, float weight);
  // A claim's weight as a link weight. Claims store 64-bit weights, and one
  // beyond the 32-bit range (an old store's, a peer's) is held at the range's
  // end: narrowed as it is, it would be an infinite link, and recall would
  // report an infinite graph proximity.
  static float link_weight(double weight);
  // Whether a claim's end may stand in the index, by the test `build_from_db`
  // applies: the structural name test, from which the names of manual claims
  // (the host's own statements) are exempt. A failed read counts as no
  // manual claim, as it does there.
  static bool takes_name(db::Connection& conn, std::string_view name);

  // ------------------------------------------------ reading (shared lock)

  // Breadth-first expansion from the seeds: every seed the index holds, once,
  // at hop 0 with score 1.0 (seeds are not limited by `max_nodes`), then each
  // newly reached entity once, with hops + 1 and the parent's score times the
  // link weight, until `max_depth` hops or `max_nodes` results. The first
  // path to reach an entity wins.
  std::vector<Reached> expand_bfs(const std::vector<std::string>& seeds, std::uint8_t max_depth,
                                  std::size_t max_nodes) const;
  // The expansion result keyed by name, for graph_proximity.
  static ReachedMap reached_map(const std::vector<Reached>& reached);
  // max over the memory's entities present in `reached` of score / 4^hops;
  // 0.0 for an unknown rid, a memory without entities or no positive score.
  double graph_proximity(std::string_view rid, const ReachedMap& reached) const;

  std::optional<std::string> entity_type(std::string_view name) const;
  // Names whose type equals `type` exactly, in id order.
  std::vector<std::string> entities_by_type(std::string_view type) const;
  // The memory's entities in link order; empty for an unknown rid.
  std::vector<std::string> entities_for_memory(std::string_view rid) const;
  // Entities whose name tokens occur as a contiguous run of `query_tokens`
  // (from graph::tokenize), in id order. Linear in the entity count.
  std::vector<EntityMatch> entity_matches_query(const std::vector<std::string>& query_tokens) const;
  // Distinct names linked to any of the rids, in no particular order.
  std::vector<std::string> entities_for_memories(const std::vector<std::string>& rids) const;
  // Distinct rids linked to any of the names, ascending by byte order.
  std::vector<std::string> memories_for_entities(const std::vector<std::string>& names) const;

  // Interned names in id order (entity search and the materializer copy it).
  const std::vector<std::string>& names() const { return names_; }
  std::optional<EntityId> id_of(std::string_view name) const;
  std::uint32_t mention_count(EntityId id) const { return mention_counts_[id]; }
  const std::vector<Link>& adjacency(EntityId id) const { return adjacency_[id]; }
  std::size_t entity_count() const { return names_.size(); }
  // Half the total length of all adjacency lists.
  std::size_t edge_count() const;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename V>
  using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

  std::vector<std::string> names_;
  std::vector<std::vector<std::string>> name_tokens_;  // tokenize(name), for query matching
  std::vector<std::string> types_;
  std::vector<std::uint32_t> mention_counts_;
  std::vector<std::vector<Link>> adjacency_;
  std::vector<std::vector<std::string>> entity_to_memories_;
  NameMap<EntityId> name_to_id_;
  NameMap<std::vector<EntityId>> memory_to_entities_;
};

// GraphIndex::build_from_db in the shared form the engine holds; the open
// sequence's "graph_index" step and `rebuild_graph_index` call it.
// REQUIRES: exclusive use of `conn`.
Result<std::shared_ptr<GraphIndex>> build_graph_index(db::Connection& conn);

}  // namespace korvane
