/*
 * Keeps an in-memory graph of entities, the weighted links between them and the memories that
 * mention them. `build_from_db` fills it from the store's tables, folding aliases into their
 * canonical names, and the add, learn and link methods then change it in place. An entity's id is
 * its position in a set of parallel vectors, which `ensure_entity` extends together. Each link is
 * stored at both ends, and the memory and entity lists mirror each other, so any change must
 * update both sides. Searches spread out from seed names, and memories are then scored by the
 * entities that were reached.
 */
#include "knowledge/graph_index.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_set>

#include "base/strict_columns.h"
#include "knowledge/entity_text.h"

namespace korvane {
namespace {

using StringMap = std::unordered_map<std::string, std::string>;
using StringSet = std::unordered_set<std::string>;

// Rows are held in memory because the build passes over them twice, first for canonical names and
// then for aliases.
struct EntityRow {
  std::string name;
  std::string type;
  std::uint32_t mention_count = 0;
};

// alias -> canonical name over every namespace; the row read last wins. Any
// failure leaves the map empty: a store without usable aliases still builds.
StringMap read_alias_map(db::Connection& conn) {
  StringMap aliases;
  auto stmt = conn.prepare("SELECT alias, canonical_name FROM entity_aliases");
  if (!stmt.ok()) return {};
  while (true) {
    Result<bool> row = stmt->step();
    if (!row.ok()) return {};
    if (!*row) break;
    auto alias = db::strict_text(*stmt, 0);
    auto canonical = db::strict_text(*stmt, 1);
    if (!alias.ok() || !canonical.ok()) return {};
    aliases.insert_or_assign(std::move(alias).value(), std::move(canonical).value());
  }
  return aliases;
}

// Every name used as either end of a manual claim (tombstoned ones too).
// Manual claims are the host's own statements, so their names are kept even
// when the structural name test would refuse them. Fails softly like aliases.
StringSet read_manual_names(db::Connection& conn) {
  StringSet names;
  auto stmt = conn.prepare(
      "SELECT src FROM claims WHERE extractor = 'manual' "
      "UNION SELECT dst FROM claims WHERE extractor = 'manual'");
  if (!stmt.ok()) return {};
  while (true) {
    Result<bool> row = stmt->step();
    if (!row.ok()) return {};
    if (!*row) break;
    auto name = db::strict_text(*stmt, 0);
    if (!name.ok()) return {};
    names.insert(std::move(name).value());
  }
  return names;
}

// One name's part of `read_manual_names`, for a claim just written.
bool named_by_manual_claim(db::Connection& conn, std::string_view name) {
  // The one bound parameter serves both columns. A failed query counts as "no", so the structural
  // name test then has the last word.
  auto s = conn.prepare_cached(
      "SELECT 1 FROM claims WHERE extractor = 'manual' AND (src = ?1 OR dst = ?1) LIMIT 1");
  if (!s.ok() || !s->bind_text(1, name).ok()) return false;
  auto row = s->step();
  return row.ok() && *row;
}

// Unlike the alias and manual-name readers, an error here is passed on and fails the whole build.
Result<std::vector<EntityRow>> read_entity_rows(db::Connection& conn) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn.prepare("SELECT name, entity_type, mention_count FROM entities"));
  std::vector<EntityRow> rows;
  while (true) {
    KV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) break;
    EntityRow r;
    KV_ASSIGN_OR_RETURN(r.name, db::strict_text(stmt, 0));
    KV_ASSIGN_OR_RETURN(r.type, db::strict_text(stmt, 1));
    KV_ASSIGN_OR_RETURN(std::int64_t count, db::strict_int64(stmt, 2));
    r.mention_count = static_cast<std::uint32_t>(count);
    rows.push_back(std::move(r));
  }
  return rows;
}

// One alias step: the canonical name of an alias, else the name itself.
const std::string& resolve(const StringMap& aliases, const std::string& name) {
  auto it = aliases.find(name);
  // The reference points either at the argument or into the map, so both must outlive its use; do
  // not pass a temporary. Only one step is taken: with A to B and B to C, A gives B.
  return it == aliases.end() ? name : it->second;
}

// Removes every parallel link to that entity and keeps the order of the others.
void remove_links_to(std::vector<GraphIndex::Link>& list, GraphIndex::EntityId id) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [id](const GraphIndex::Link& l) { return l.id == id; }),
             list.end());
}

}  // namespace

// This is the same rule as `admitted` in `build_from_db`, and the two must agree, or a rebuilt
// index would hold different names from one updated live. The database is asked only about names
// that the structural test rejects.
bool GraphIndex::takes_name(db::Connection& conn, std::string_view name) {
  return !graph::is_rejected_entity_name(name) || named_by_manual_claim(conn, name);
}

// The order of the stages matters. Entity rows come first so that canonical names get their own
// type and count, edges may then add endpoints, and memory links come last because they attach
// only to entities that already exist.
Result<GraphIndex> GraphIndex::build_from_db(db::Connection& conn) {
  GraphIndex g;
  const StringMap aliases = read_alias_map(conn);
  const StringSet manual = read_manual_names(conn);
  auto admitted = [&](const std::string& name) {
    return manual.contains(name) || !graph::is_rejected_entity_name(name);
  };

  KV_ASSIGN_OR_RETURN(std::vector<EntityRow> entities, read_entity_rows(conn));
  for (const EntityRow& row : entities) {
    // An alias gets no entity of its own here; its count is added in the second pass.
    if (aliases.contains(row.name)) continue;
    if (admitted(row.name)) g.ensure_entity(row.name, row.type, row.mention_count);
  }
  // An alias's mentions count for its canonical entity; the alias's own type
  // is dropped.
  if (!aliases.empty()) {
    for (const EntityRow& row : entities) {
      auto it = aliases.find(row.name);
      if (it == aliases.end()) continue;
      // If the canonical name has a row with 5 mentions and the alias has 3, the entity ends with
      // 8. Without such a row it is created with the unknown type and starts from 0, giving 3.
      const EntityId id = g.ensure_entity(it->second, kUnknownType, 0);
      g.mention_counts_[id] += row.mention_count;
    }
  }

  KV_ASSIGN_OR_RETURN(db::Statement edges,
                      conn.prepare("SELECT src, dst, weight FROM edges WHERE tombstoned = 0"));
  while (true) {
    KV_ASSIGN_OR_RETURN(bool has_row, edges.step());
    if (!has_row) break;
    KV_ASSIGN_OR_RETURN(std::string src, db::strict_text(edges, 0));
    KV_ASSIGN_OR_RETURN(std::string dst, db::strict_text(edges, 1));
    KV_ASSIGN_OR_RETURN(double weight, db::strict_f64(edges, 2));
    const std::string& a = resolve(aliases, src);
    const std::string& b = resolve(aliases, dst);
    // The test runs on the resolved names, so an edge written with an alias is judged by its
    // canonical name. One refused end drops the whole edge.
    if (!admitted(a) || !admitted(b)) continue;
    // An endpoint without a row in the entities table is created here with no mentions; for a
    // known one the type and count passed are ignored.
    const EntityId ia = g.ensure_entity(a, kUnknownType, 0);
    const EntityId ib = g.ensure_entity(b, kUnknownType, 0);
    // Parallel claims between one pair stay parallel links, in row order.
    const float w = link_weight(weight);
    g.adjacency_[ia].push_back({ib, w});
    g.adjacency_[ib].push_back({ia, w});
  }

  KV_ASSIGN_OR_RETURN(db::Statement links,
                      conn.prepare("SELECT memory_rid, entity_name FROM memory_entities"));
  while (true) {
    KV_ASSIGN_OR_RETURN(bool has_row, links.step());
    if (!has_row) break;
    KV_ASSIGN_OR_RETURN(std::string rid, db::strict_text(links, 0));
    KV_ASSIGN_OR_RETURN(std::string name, db::strict_text(links, 1));
    // Links never create entities: a name left out above stays out.
    const std::string& entity = resolve(aliases, name);
    // The check is needed because `link_memory` creates any entity it does not find.
    if (g.name_to_id_.contains(entity)) g.link_memory(rid, entity);
  }
  return g;
}

float GraphIndex::link_weight(double weight) {
  constexpr double kMaxLinkWeight = std::numeric_limits<float>::max();
  // Clamping must come before the cast, since converting a double beyond the range of float is
  // undefined behavior. A weight of 1e300 becomes the largest finite float.
  return static_cast<float>(std::clamp(weight, -kMaxLinkWeight, kMaxLinkWeight));
}

// Returns the existing id untouched, or appends a new entity. The type and count apply only to a
// new name, so callers that want to change a known entity do so themselves afterwards.
GraphIndex::EntityId GraphIndex::ensure_entity(std::string_view name, std::string_view type,
                                               std::uint32_t mention_count) {
  if (auto it = name_to_id_.find(name); it != name_to_id_.end()) return it->second;
  // The id is the index the new entry is about to take, so it is read before `names_` grows. Every
  // vector below must gain exactly one element, or later ids would point at another entity's data.
  const auto id = static_cast<EntityId>(names_.size());
  name_to_id_.emplace(std::string(name), id);
  names_.emplace_back(name);
  // Tokens are computed once here so that `entity_matches_query` need not split every name again
  // for each query.
  name_tokens_.push_back(graph::tokenize(name));
  types_.emplace_back(type);
  mention_counts_.push_back(mention_count);
  adjacency_.emplace_back();
  entity_to_memories_.emplace_back();
  return id;
}

// Counts one more mention, starting at 1 for a new name. A type only ever replaces the unknown
// one, so the first real type stays.
void GraphIndex::add_entity(std::string_view name, std::string_view type) {
  auto it = name_to_id_.find(name);
  if (it == name_to_id_.end()) {
    ensure_entity(name, type, 1);
    return;
  }
  const EntityId id = it->second;
  ++mention_counts_[id];
  if (types_[id] == kUnknownType && type != kUnknownType) types_[id] = std::string(type);
}

// Sets the count instead of adding to it, so repeating a call with the same total changes nothing.
// The type follows the same rule as in `add_entity`.
void GraphIndex::learn_entity(std::string_view name, std::string_view type,
                              std::uint32_t mention_count) {
  const EntityId id = ensure_entity(name, type, mention_count);
  mention_counts_[id] = mention_count;
  if (types_[id] == kUnknownType && type != kUnknownType) types_[id] = std::string(type);
}

// Linking the same pair twice has no further effect. An unseen entity is created with no mentions,
// and linking does not raise the count of a known one.
void GraphIndex::link_memory(std::string_view rid, std::string_view entity_name) {
  const EntityId id = ensure_entity(entity_name, kUnknownType, 0);
  auto it = memory_to_entities_.find(rid);
  if (it == memory_to_entities_.end()) {
    it = memory_to_entities_.emplace(std::string(rid), std::vector<EntityId>{}).first;
  }
  // The two maps mirror each other, so the memory's own short list tells
  // whether the pair is linked; the entity's list, which grows with every
  // memory that names it, is never searched.
  std::vector<EntityId>& ids = it->second;
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return;
  ids.push_back(id);
  entity_to_memories_[id].emplace_back(rid);
}

// The entity lists are cleaned first because the memory's own list, erased last, says which ones
// to visit. The entities themselves stay, with their mention counts, even if no memory names them
// any more.
void GraphIndex::unlink_memory(std::string_view rid) {
  auto it = memory_to_entities_.find(rid);
  if (it == memory_to_entities_.end()) return;
  for (EntityId id : it->second) {
    std::vector<std::string>& rids = entity_to_memories_[id];
    rids.erase(std::remove(rids.begin(), rids.end(), rid), rids.end());
  }
  memory_to_entities_.erase(it);
}

// Replaces whatever links the pair had, unlike the build, which keeps parallel ones. If 0.5 and
// 0.8 were loaded for a pair, adding 0.9 leaves a single link of 0.9.
void GraphIndex::add_edge(std::string_view a, std::string_view b, float weight) {
  const EntityId ia = ensure_entity(a, kUnknownType, 0);
  const EntityId ib = ensure_entity(b, kUnknownType, 0);
  remove_links_to(adjacency_[ia], ib);
  remove_links_to(adjacency_[ib], ia);
  adjacency_[ia].push_back({ib, weight});
  adjacency_[ib].push_back({ia, weight});
}

std::vector<GraphIndex::Reached> GraphIndex::expand_bfs(const std::vector<std::string>& seeds,
                                                        std::uint8_t max_depth,
                                                        std::size_t max_nodes) const {
  struct Pending {
    EntityId id;
    std::uint8_t hops;
    double score;
  };
  std::vector<Reached> result;
  std::vector<bool> visited(names_.size(), false);
  std::deque<Pending> queue;
  for (const std::string& seed : seeds) {
    auto it = name_to_id_.find(seed);
    if (it == name_to_id_.end() || visited[it->second]) continue;
    visited[it->second] = true;
    // Seeds are reported even beyond `max_nodes`: three known seeds with a limit of 2 still return
    // three. Unknown and repeated seeds are skipped above.
    result.push_back({seed, 0, 1.0});
    queue.push_back({it->second, 0, 1.0});
  }
  while (!queue.empty()) {
    const Pending cur = queue.front();
    queue.pop_front();
    // Entries at the depth limit are not queued below, so the depth test stops the walk only when
    // `max_depth` is 0 and just the seeds are wanted.
    if (cur.hops >= max_depth || result.size() >= max_nodes) break;
    for (const Link& link : adjacency_[cur.id]) {
      if (visited[link.id]) continue;
      if (result.size() >= max_nodes) break;
      // The sum fits in 8 bits because `cur.hops` is below `max_depth`, which is at most 255.
      const auto hops = static_cast<std::uint8_t>(cur.hops + 1);
      const double score = cur.score * static_cast<double>(link.weight);
      // Marking on discovery, not on removal from the queue, keeps an entity from being queued
      // twice. Among parallel links the first in the list sets the score.
      visited[link.id] = true;
      result.push_back({names_[link.id], hops, score});
      if (hops < max_depth) queue.push_back({link.id, hops, score});
    }
  }
  return result;
}

// For a repeated name the first entry would win, but `expand_bfs` reports each entity once, so its
// results lose nothing.
GraphIndex::ReachedMap GraphIndex::reached_map(const std::vector<Reached>& reached) {
  ReachedMap map;
  for (const Reached& r : reached) map.emplace(r.name, std::make_pair(r.hops, r.score));
  return map;
}

// Takes the best value among the memory's entities, not their sum, so naming many reached entities
// gives no bonus. A score of 0.8 at 1 hop counts 0.2, and 0.4 at 2 hops counts 0.025.
double GraphIndex::graph_proximity(std::string_view rid, const ReachedMap& reached) const {
  auto it = memory_to_entities_.find(rid);
  if (it == memory_to_entities_.end()) return 0.0;
  // Starting at zero means that negative scores never show: a memory with no reached entity and
  // one with only negative scores both give 0.
  double best = 0.0;
  for (EntityId id : it->second) {
    auto hit = reached.find(names_[id]);
    if (hit == reached.end()) continue;
    // score / 4^hops
    const double value = std::ldexp(hit->second.second, -2 * static_cast<int>(hit->second.first));
    if (value > best) best = value;
  }
  return best;
}

std::optional<GraphIndex::EntityId> GraphIndex::id_of(std::string_view name) const {
  auto it = name_to_id_.find(name);
  if (it == name_to_id_.end()) return std::nullopt;
  return it->second;
}

// Nothing means that the name is not in the graph, which differs from an entity whose type is
// still unknown.
std::optional<std::string> GraphIndex::entity_type(std::string_view name) const {
  std::optional<EntityId> id = id_of(name);
  if (!id) return std::nullopt;
  return types_[*id];
}

// Scans all entities; the result is in id order, which is the order of creation.
std::vector<std::string> GraphIndex::entities_by_type(std::string_view type) const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (types_[i] == type) out.push_back(names_[i]);
  }
  return out;
}

std::vector<std::string> GraphIndex::entities_for_memory(std::string_view rid) const {
  std::vector<std::string> out;
  auto it = memory_to_entities_.find(rid);
  if (it == memory_to_entities_.end()) return out;
  for (EntityId id : it->second) out.push_back(names_[id]);
  return out;
}

// Compares the query with the tokens stored for each entity, so the cost grows with the number of
// entities. Matches come in id order, unranked.
std::vector<GraphIndex::EntityMatch> GraphIndex::entity_matches_query(
    const std::vector<std::string>& query_tokens) const {
  std::vector<EntityMatch> out;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (graph::tokens_match(name_tokens_[i], query_tokens)) {
      out.push_back({names_[i], types_[i], mention_counts_[i]});
    }
  }
  return out;
}

// Collecting ids in a set lists an entity shared by several memories once. The set has no defined
// order, so a caller that needs a stable one must sort.
std::vector<std::string> GraphIndex::entities_for_memories(
    const std::vector<std::string>& rids) const {
  std::unordered_set<EntityId> ids;
  for (const std::string& rid : rids) {
    auto it = memory_to_entities_.find(rid);
    if (it != memory_to_entities_.end()) ids.insert(it->second.begin(), it->second.end());
  }
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (EntityId id : ids) out.push_back(names_[id]);
  return out;
}

// Names are looked up exactly as given, without alias resolution, and unknown ones are skipped.
std::vector<std::string> GraphIndex::memories_for_entities(
    const std::vector<std::string>& names) const {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    auto it = name_to_id_.find(name);
    if (it == name_to_id_.end()) continue;
    const auto& rids = entity_to_memories_[it->second];
    out.insert(out.end(), rids.begin(), rids.end());
  }
  // A memory that names two of the entities was added twice. Sorting brings the copies together,
  // which `std::unique` needs, and also fixes the order of the result.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Each link sits in two adjacency entries, hence the halving; a link from an entity to itself also
// has two, both in one list. Parallel links count separately.
std::size_t GraphIndex::edge_count() const {
  std::size_t total = 0;
  for (const auto& list : adjacency_) total += list.size();
  return total / 2;
}

// The index is shared only after the build has succeeded, so a failure returns the error and never
// a partly filled graph.
Result<std::shared_ptr<GraphIndex>> build_graph_index(db::Connection& conn) {
  KV_ASSIGN_OR_RETURN(GraphIndex g, GraphIndex::build_from_db(conn));
  return std::make_shared<GraphIndex>(std::move(g));
}

}  // namespace korvane
