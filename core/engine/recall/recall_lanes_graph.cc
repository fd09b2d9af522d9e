/*
 * Three steps that add to or adjust the candidate pool of a recall: memories behind stored claims
 * about entities the query names, memories whose emotional tone matches the query's, and memories
 * linked to seed entities through the graph. Claims and valence gather candidate ids first, then
 * load their vectors, score them and append them to the pool. Both skip what the pool already
 * holds, except that the claims step may tag such a member. The graph step also rescores existing
 * members and, without a query text, takes its seeds from the best of them, so its outcome depends
 * on what the pool holds when it runs.
 */
#include "engine/recall/recall_lanes_graph.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "base/log.h"
#include "base/text_case.h"
#include "base/statuses.h"
#include "engine/engine.h"
#include "engine/graph/graph_ops.h"
#include "engine/recall/recall.h"
#include "engine/recall/recall_fusion.h"
#include "engine/recall/recall_lanes.h"
#include "engine/recall/recall_scan.h"
#include "engine/recall/recall_score.h"
#include "knowledge/entity_text.h"

namespace korvane {
namespace {

constexpr std::string_view kPersonType = "person";

// ---- valence scan ----
// Only a clearly positive or negative query runs the scan.
constexpr double kValenceQuerySentimentMin = 0.5;
// Limits of the scan: a row needs both minimums, and of the rows that pass only the 30 with the
// largest |valence| × importance have their vectors loaded.
constexpr double kValenceMinAbs = 0.4;
constexpr double kValenceMinImportance = 0.5;
constexpr std::size_t kValenceMaxScored = 30;

// ---- graph expansion ----
constexpr std::array<std::string_view, 9> kSocialWords = {
    "team", "group", "colleagues", "coworkers", "friends", "family", "staff", "members", "people"};
// Seed weights, by what the query matched. Multiplied by kSeedWeightScale they become 0.8 for a
// person, 0.48 for one other entity, 0.6 for several and 0.2 for seeds taken from the pool.
constexpr double kSeedWeightPerson = 0.2;
constexpr double kSeedWeightOneEntity = 0.12;
constexpr double kSeedWeightSeveral = 0.15;
constexpr double kSeedWeightFromPool = 0.05;
constexpr std::size_t kSeedsFromPoolResults = 3;
constexpr std::size_t kSocialPersonsWithoutSeeds = 15;
// Applied after the seeds are gathered, so the order of the names decides which ones are expanded.
constexpr std::size_t kMaxSeeds = 8;
constexpr std::uint8_t kExpansionDepth = 2;
constexpr std::size_t kSocialExpansionNodes = 50;
constexpr std::size_t kExpansionNodes = 30;
// The seed weight becomes a lift of up to 4 × w for a fully connected result.
constexpr double kSeedWeightScale = 4.0;
// Halves the graph lift of a consolidated memory.
constexpr double kConsolidatedGraphFactor = 0.5;
// Pre-rank of a candidate: (proximity × 0.7 + 0.3) × importance.
constexpr double kPreRankProximityShare = 0.7;
constexpr double kPreRankBase = 0.3;
constexpr std::size_t kAdmittedPerResult = 5;
// The explanatory graph contribution of an admitted memory: its proximity
// times ln 1.3 × 0.13 (the default graph policy weight).
constexpr double kLnMaxLift = 0.2623642644674919;
constexpr double kGraphContributionWeight = 0.13;

constexpr std::string_view kGraphConnectedVia = "graph-connected via ";

// Works by prefix, so both tag builders below must keep starting with kReasonClaimsPrefix;
// otherwise a result could be tagged twice.
bool has_claims_tag(const RecallResult& r) {
  return std::any_of(r.why_retrieved.begin(), r.why_retrieved.end(),
                     [](const std::string& why) { return why.starts_with(kReasonClaimsPrefix); });
}

// The trailing space is part of the result, because the caller puts the relation name directly
// after it.
std::string negation(const ClaimLaneRow& row) { return row.polarity < 0 ? "NOT " : ""; }

std::string first_hop_tag(const ClaimLaneRow& row, std::string_view anchor) {
  return std::string(kReasonClaimsPrefix) + ": " + claim_path_text(row) + " (anchor " +
         std::string(anchor) + ")";
}

// Joins the claim that led from the anchor to the neighbour with the neighbour's own claim, so the
// reason shows both steps.
std::string second_hop_tag(std::string_view first_path, const ClaimLaneRow& row,
                           std::string_view neighbour, std::string_view anchor) {
  return std::string(kReasonClaimsPrefix) + ": " + std::string(first_path) + " ; " +
         claim_path_text(row) + " (path via " + std::string(neighbour) + ", anchor " +
         std::string(anchor) + ")";
}

// Checks all five column types before it writes to `row`, so a row with a NULL or an unexpected
// type is refused whole and leaves `row` unchanged.
bool read_claim_row(const db::Statement& stmt, ClaimLaneRow& row) {
  for (int col = 0; col < 4; ++col) {
    if (stmt.column_type(col) != db::ColumnType::kText) return false;
  }
  if (stmt.column_type(4) != db::ColumnType::kInteger) return false;
  row.src = stmt.column_text(0);
  row.rel_type = stmt.column_text(1);
  row.dst = stmt.column_text(2);
  row.source_memory_rid = stmt.column_text(3);
  row.polarity = stmt.column_int64(4);
  return true;
}

// Claims that have the entity at either end, newest first, so the limit drops the oldest. A failed
// prepare or bind is returned as an error, while a failure during stepping only ends the reading.
Result<TouchingClaims> try_claims_touching(db::Connection& conn, std::string_view entity,
                                           const std::optional<std::string>& ns) {
  std::string sql =
      "SELECT src, rel_type, dst, source_memory_rid, polarity, extractor FROM claims WHERE "
      "(src = ?1 OR dst = ?1) AND tombstoned = 0 AND source_memory_rid IS NOT NULL ";
  if (ns) sql += "AND namespace = ?2";
  sql += " ORDER BY created_at DESC LIMIT " + std::to_string(kClaimsPerEntity);
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare_cached(sql));
  KV_TRY(stmt.bind_text(1, entity));
  if (ns) KV_TRY(stmt.bind_text(2, *ns));
  TouchingClaims out;
  // Counts rows as the statement returns them, before unreadable rows and rejected names are
  // dropped. Counting only the kept rows would let a heavily connected entity slip under the hub
  // limit.
  std::size_t returned = 0;
  for (;;) {
    Result<bool> step = stmt.step();
    if (!step.ok()) break;  // keep the rows read so far
    if (!*step) break;
    ++returned;
    ClaimLaneRow row;
    if (!read_claim_row(stmt, row)) continue;
    if (graph::is_rejected_entity_name(row.src) || graph::is_rejected_entity_name(row.dst)) continue;
    out.rows.push_back(std::move(row));
  }
  // The statement can't return more than the limit, so reaching it means "at least this many
  // claims"; an entity with exactly that many counts as a hub too.
  out.hub = returned >= kClaimsPerEntity;
  return out;
}

// An entity one claim away from an anchor, to be followed one step further. `path` is the text of
// the claim that led there, which becomes the first half of a second-hop tag.
struct FrontierEntry {
  std::string neighbour;
  std::string anchor;
  std::string path;
};

// `lower`: the query lower-cased as a whole.
bool mentions_social(std::string_view lower) {
  // Matches inside longer words too, so "teammate" counts as "team". The words are lower case,
  // hence the need for a lower-cased query.
  return std::any_of(kSocialWords.begin(), kSocialWords.end(), [&](std::string_view w) {
    return lower.find(w) != std::string::npos;
  });
}

// Quantized value descending (total order), then rid ascending: the recall
// rank order applied to a lane's ranking key.
template <typename T>
void sort_by_key(std::vector<std::pair<T, double>>& keyed) {
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // Values that are equal after quantizing fall through to the rid, so tiny floating-point
    // differences don't change the order or which entries a later cut keeps.
    const std::strong_ordering c = total_order(quantize_score(a.second), quantize_score(b.second));
    if (c != 0) return c > 0;
    return a.first < b.first;
  });
}

}  // namespace

// Relations that say little about how two entities are connected. Claims with them still yield
// first-hop candidates, but they are neither followed to a neighbour nor accepted on the second
// hop.
bool is_generic_relation(std::string_view rel_type) {
  return rel_type == "mentions" || rel_type == "related_to" || rel_type == "co_occurs_with";
}

// For example "cat -likes-> milk", or "cat -NOT likes-> rain" when the polarity is negative.
std::string claim_path_text(const ClaimLaneRow& row) {
  return row.src + " -" + negation(row) + row.rel_type + "-> " + row.dst;
}

// Turns an error into an empty result, so one failing lookup costs only that entity's claims and
// not the recall.
TouchingClaims claims_touching(db::Connection& conn, std::string_view entity,
                               const std::optional<std::string>& ns) {
  Result<TouchingClaims> claims = try_claims_touching(conn, entity, ns);
  if (!claims.ok()) return {};
  return std::move(*claims);
}

// Finds memories up to two claims away from the entities the query names, each rid once. First-hop
// candidates come before second-hop ones, and the tag of a memory comes from the first claim that
// reached it.
std::vector<ClaimCandidate> claims_candidates(db::Connection& conn, const GraphIndex& graph,
                                              const std::vector<std::string>& query_tokens,
                                              const std::optional<std::string>& ns) {
  std::vector<GraphIndex::EntityMatch> anchors = graph.entity_matches_query(query_tokens);
  // The most mentioned entities survive the cut, with the name as tie-break so that the choice is
  // repeatable. is_anchor looks at the shortened list, so a matched entity that was cut can still
  // become a neighbour.
  std::sort(anchors.begin(), anchors.end(), [](const auto& a, const auto& b) {
    if (a.mention_count != b.mention_count) return a.mention_count > b.mention_count;
    return a.name < b.name;
  });
  if (anchors.size() > kClaimsMaxAnchors) anchors.resize(kClaimsMaxAnchors);
  auto is_anchor = [&](std::string_view name) {
    return std::any_of(anchors.begin(), anchors.end(),
                       [&](const GraphIndex::EntityMatch& a) { return a.name == name; });
  };

  std::vector<ClaimCandidate> out;
  RidSet seen;
  std::vector<FrontierEntry> frontier;
  for (const GraphIndex::EntityMatch& anchor : anchors) {
    for (const ClaimLaneRow& row : claims_touching(conn, anchor.name, ns).rows) {
      // The end of the claim that isn't the anchor. A claim linking the anchor to itself gives the
      // anchor again, which is_anchor then keeps out of the frontier.
      const std::string& other = row.src != anchor.name ? row.src : row.dst;
      const bool known = std::any_of(frontier.begin(), frontier.end(),
                                     [&](const FrontierEntry& e) { return e.neighbour == other; });
      // Each neighbour is entered once, with the path that reached it first. Anchors are left out
      // because their claims are read by this loop anyway.
      if (!is_generic_relation(row.rel_type) && !is_anchor(other) && !known &&
          frontier.size() < kClaimsMaxFrontier) {
        frontier.push_back({other, anchor.name, claim_path_text(row)});
      }
      if (seen.insert(row.source_memory_rid).second) {
        out.push_back({row.source_memory_rid, first_hop_tag(row, anchor.name)});
      }
    }
  }

  std::size_t second_hop = 0;
  for (const FrontierEntry& entry : frontier) {
    if (second_hop >= kClaimsMaxSecondHop) break;
    const TouchingClaims claims = claims_touching(conn, entry.neighbour, ns);
    // A neighbour with that many claims is connected to too much to say anything about the query.
    // Anchors are not held to this, since the query names them itself.
    if (claims.hub) continue;
    std::size_t from_entry = 0;
    for (const ClaimLaneRow& row : claims.rows) {
      if (is_generic_relation(row.rel_type)) continue;
      // A memory already found doesn't use up either of the second-hop limits.
      if (!seen.insert(row.source_memory_rid).second) continue;
      out.push_back({row.source_memory_rid,
                     second_hop_tag(entry.path, row, entry.neighbour, entry.anchor)});
      ++second_hop;
      // Leaves only this neighbour's claims; the check at the top of the outer loop ends the hop
      // once the total is reached.
      if (++from_entry == kClaimsPerSecondHopSeed || second_hop == kClaimsMaxSecondHop) break;
    }
  }
  return out;
}

// A person among the matches outranks their number: a person plus two places gives 0.2, two places
// 0.15, a single place 0.12 and no match 0.
double graph_seed_weight(const std::vector<GraphIndex::EntityMatch>& matched) {
  if (matched.empty()) return 0.0;
  const bool person = std::any_of(matched.begin(), matched.end(), [](const auto& m) {
    return m.type == kPersonType;
  });
  if (person) return kSeedWeightPerson;
  return matched.size() == 1 ? kSeedWeightOneEntity : kSeedWeightSeveral;
}

// Entities mentioned often tell less about a memory: 1 mention weighs 1.0, 10 weigh 1 / (1 +
// 2.303) ≈ 0.30 and 100 about 0.18. Zero is treated as 1, which keeps the logarithm defined.
double graph_entity_weight(std::uint32_t mentions) {
  return 1.0 / (1.0 + std::log(static_cast<double>(std::max<std::uint32_t>(mentions, 1))));
}

// ------------------------------------------------------------ claims lane

Status run_claims_lane(const LaneContext& ctx, CandidatePool& pool) {
  if (!ctx.args.query_text) return ok_status();
  const std::vector<std::string>& tokens = ctx.prepared.tokens;
  std::vector<ClaimCandidate> candidates;
  // The claims are read under the graph's read lock with one read connection for all lookups; both
  // are released before the vectors are fetched and scored.
  GraphOps::read(ctx.db, [&](const GraphIndex& g) {
    ConnGuard guard = ctx.db.read_conn();
    candidates = claims_candidates(*guard, g, tokens, ctx.args.namespace_);
  });
  if (candidates.empty()) return ok_status();

  // A pool member the claims point at gets the tag (once) and keeps its score.
  std::unordered_map<std::string_view, const ClaimCandidate*> by_rid;
  // The keys are views into `candidates`, which therefore must not change while the map is in use.
  for (const ClaimCandidate& c : candidates) by_rid.emplace(c.rid, &c);
  RidSet taken;
  for (RecallResult& r : pool.results) {
    auto it = by_rid.find(r.rid);
    if (it == by_rid.end()) continue;
    taken.insert(r.rid);
    if (!has_claims_tag(r)) r.why_retrieved.push_back(it->second->tag);
  }
  std::vector<const ClaimCandidate*> fresh;
  std::vector<std::string> fresh_rids;
  for (const ClaimCandidate& c : candidates) {
    if (taken.contains(c.rid)) continue;
    fresh.push_back(&c);
    fresh_rids.push_back(c.rid);
  }
  if (fresh.empty()) return ok_status();

  // Unlike a failed claims lookup, a failed vector read fails the lane. The vectors are addressed
  // by position, so `fresh` and `fresh_rids` must stay parallel.
  KV_ASSIGN_OR_RETURN(LaneVectors vectors, fetch_lane_vectors(ctx.db, fresh_rids));
  const QuerySimilarity& similarity_to = ctx.similarity();
  ctx.db.scoring_cache().read([&](const ScoringMap& rows) {
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      const ClaimCandidate* c = fresh[i];
      auto row = rows.find(c->rid);
      // The claims statement filters by namespace at most; the other recall filters take effect
      // here. There is no minimum similarity in this lane, as the claim itself is the evidence.
      if (row == rows.end() || !passes_recall_filters(c->rid, row->second, ctx.filters)) continue;
      std::optional<std::span<const float>> vec = vectors.at(i);
      if (!vec) continue;
      RecallResult r = score_candidate(c->rid, row->second, similarity_to(*vec), ctx.weights,
                                       ctx.query_sentiment, ctx.now);
      r.why_retrieved.push_back(c->tag);
      pool.results.push_back(std::move(r));
    }
    return 0;
  });
  return ok_status();
}

// ------------------------------------------------------------ valence lane

Status run_valence_lane(const LaneContext& ctx, CandidatePool& pool) {
  const double q = ctx.query_sentiment;
  // Strictly greater, so a sentiment of exactly 0.5 doesn't run the scan; the negated form also
  // turns away NaN.
  if (!(std::fabs(q) > kValenceQuerySentimentMin)) return ok_status();
  const ScoringCache& cache = ctx.db.scoring_cache();
  // Ranks on the columns alone and returns copies of the rids, so vectors are loaded only for the
  // few rows kept and after the cache has been released.
  std::vector<std::pair<std::string, double>> ranked = cache.read_with_columns(
      [&](const ScoringMap&, const std::shared_ptr<const ScoringColumns>& view) {
    const ScoringColumns& c = *view;
    const std::vector<bool> in_pool = rows_in_pool(c, pool);
    const ColumnFilter filter(c, ctx.filters);
    std::vector<std::pair<std::string, double>> out;
    for (std::uint32_t row = 0; row < c.size(); ++row) {
      if (!(c.flags[row] & ScoringColumns::kActive) || in_pool[row]) continue;
      const double valence = c.valence[row];
      // The product is positive only when both signs agree. With a query at -0.8, a memory of
      // valence -0.5 and importance 0.6 passes and ranks at 0.5 × 0.6 = 0.3, while one of valence
      // +0.5 is skipped.
      if (!(std::fabs(valence) >= kValenceMinAbs) || !(valence * q > 0.0)) continue;
      if (!(c.importance[row] >= kValenceMinImportance)) continue;
      if (!filter.passes(row)) continue;
      out.emplace_back(c.rids[row], std::fabs(valence) * c.importance[row]);
    }
    sort_by_key(out);
    if (out.size() > kValenceMaxScored) out.resize(kValenceMaxScored);
    return out;
  });
  if (ranked.empty()) return ok_status();

  std::vector<std::string> rids;
  for (const auto& [rid, weight] : ranked) rids.push_back(rid);
  KV_ASSIGN_OR_RETURN(LaneVectors vectors, fetch_lane_vectors(ctx.db, rids));
  const double min_similarity = tuning().valence_min_sim;
  const QuerySimilarity& similarity_to = ctx.similarity();
  cache.read([&](const ScoringMap& rows) {
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      const auto& [rid, weight] = ranked[i];
      auto row = rows.find(rid);
      std::optional<std::span<const float>> vec = vectors.at(i);
      // The cache was released since the ranking, so a row may have gone in the meantime.
      if (row == rows.end() || !vec) continue;
      const double similarity = similarity_to(*vec);
      if (similarity < min_similarity) continue;
      RecallResult r =
          score_candidate(rid, row->second, similarity, ctx.weights, q, ctx.now);
      // `weight` is the |valence| × importance the row was ranked by, so the stronger match also
      // gets its lift from it.
      r.score *= lane_lift_mult(weight);
      r.why_retrieved.emplace_back(kReasonValenceMatch);
      pool.results.push_back(std::move(r));
    }
    return 0;
  });
  return ok_status();
}

// ------------------------------------------------------------ graph expansion

namespace {

// Where the expansion starts. `names` is in order of priority because the caller keeps only the
// first kMaxSeeds; `entity_weights` stays empty for seeds taken from the pool.
struct GraphSeeds {
  std::vector<std::string> names;
  double weight = 0.0;
  // Lower-case name -> weight of the entities the query names.
  std::unordered_map<std::string, double> entity_weights;
};

// Puts the entities the query names first and, for a question about a group, appends persons:
// those reachable from the named entities, or persons of the graph at large when none is named.
GraphSeeds seeds_from_query(const GraphIndex& g, const PreparedQuery& query) {
  GraphSeeds seeds;
  const std::vector<GraphIndex::EntityMatch> matched = g.entity_matches_query(query.tokens);
  for (const GraphIndex::EntityMatch& m : matched) {
    seeds.names.push_back(m.name);
    seeds.entity_weights[lowercase_per_char(m.name)] = graph_entity_weight(m.mention_count);
  }
  seeds.weight = graph_seed_weight(matched);
  if (!mentions_social(*query.lowered)) return seeds;

  auto present = [&](const std::string& name) {
    return std::find(seeds.names.begin(), seeds.names.end(), name) != seeds.names.end();
  };
  if (!seeds.names.empty()) {
    for (const GraphIndex::Reached& r : g.expand_bfs(seeds.names, kExpansionDepth,
                                                     kSocialExpansionNodes)) {
      // Hop 0 is a seed itself. present() keeps a name from taking two of the few seed places.
      if (r.hops >= 1 && g.entity_type(r.name) == kPersonType && !present(r.name)) {
        seeds.names.push_back(r.name);
      }
    }
  } else {
    std::size_t added = 0;
    for (const std::string& name : g.entities_by_type(kPersonType)) {
      if (added == kSocialPersonsWithoutSeeds) break;
      if (present(name)) continue;
      seeds.names.push_back(name);
      ++added;
    }
  }
  // A question about a group counts like one about a person, so a single matched project rises
  // from 0.12 to 0.2.
  seeds.weight = std::max(seeds.weight, kSeedWeightPerson);
  return seeds;
}

GraphSeeds seeds_from_pool(const GraphIndex& g, const CandidatePool& pool) {
  // Sorted as a copy, so the order of the pool itself is left alone.
  std::vector<RecallResult> best = pool.results;
  sort_by_rank(best);
  std::vector<std::string> rids;
  for (std::size_t i = 0; i < best.size() && i < kSeedsFromPoolResults; ++i) {
    rids.push_back(best[i].rid);
  }
  GraphSeeds seeds;
  seeds.names = g.entities_for_memories(rids);
  seeds.weight = kSeedWeightFromPool;
  return seeds;
}

// Lifts every pool result linked to the expansion by graph_mult(v), with v
// from its proximity, the seed weight, its best entity's weight and its
// status, and names that entity in its reasons.
void rescore_pool(const LaneContext& ctx, const GraphIndex& g, const GraphSeeds& seeds,
                  const GraphIndex::ReachedMap& reached, CandidatePool& pool) {
  const double m = kSeedWeightScale * seeds.weight;
  auto weight_of = [&](const std::string& name) {
    auto it = seeds.entity_weights.find(lowercase_per_char(name));
    // An entity the query doesn't name weighs 1.0, the same as a named one with a single mention.
    // Lookups use the same lower-casing as the keys made in seeds_from_query.
    return it == seeds.entity_weights.end() ? 1.0 : it->second;
  };
  for (RecallResult& r : pool.results) {
    const double p = g.graph_proximity(r.rid, reached);
    if (!(p > 0.0)) continue;
    std::optional<std::string> best;
    double b = 1.0;
    for (const std::string& name : g.entities_for_memory(r.rid)) {
      if (!reached.contains(name)) continue;
      const double w = weight_of(name);
      // The first reached entity is taken whatever its weight; later ones must be strictly
      // heavier, so ties keep the earlier one.
      if (!best || w > b) {
        best = name;
        b = w;
      }
    }
    if (!best) b = 1.0;
    const std::optional<ScoringRow> row = ctx.db.scoring_cache().get(r.rid);
    const double c =
        row && row->consolidation_status == kStatusConsolidated ? kConsolidatedGraphFactor : 1.0;
    r.scores.graph_proximity = p;
    // With proximity 0.5, a person seed (m = 0.8), an entity weight of 1 and an active memory, v
    // is 0.4; a consolidated memory gets 0.2. The clamp keeps the input of graph_mult within 0 to
    // 1.
    r.score *= graph_mult(std::clamp(p * m * b * c, 0.0, 1.0));
    if (best) r.why_retrieved.push_back(std::string(kGraphConnectedVia) + *best);
  }
}

// Admits up to 5 × max(top_k, 1) memories linked to the expansion that no
// lane found, best pre-rank first, scored with their graph proximity.
Status admit_linked(const LaneContext& ctx, const GraphIndex& g,
                    const GraphIndex::ReachedMap& reached, CandidatePool& pool) {
  std::vector<std::string> names;
  names.reserve(reached.size());
  for (const auto& [name, hops_score] : reached) names.push_back(name);
  const RidSet in_pool = rids_in_pool(pool);
  std::vector<std::string> linked = g.memories_for_entities(names);
  // Pool members have had their lift from rescore_pool, and admitting them again would put the
  // same memory in the pool twice.
  std::erase_if(linked, [&](const std::string& rid) { return in_pool.contains(rid); });

  const ScoringCache& cache = ctx.db.scoring_cache();
  std::vector<std::pair<std::string, double>> ranked = cache.read([&](const ScoringMap& rows) {
    std::vector<std::pair<std::string, double>> out;
    for (const std::string& rid : linked) {
      auto row = rows.find(rid);
      if (row == rows.end() || !passes_recall_filters(rid, row->second, ctx.filters)) continue;
      const double pre = (g.graph_proximity(rid, reached) * kPreRankProximityShare + kPreRankBase) *
                         row->second.importance;
      out.emplace_back(rid, pre);
    }
    return out;
  });
  sort_by_key(ranked);
  // At least five are kept even for a top_k of 0; a top_k of 10 keeps 50.
  const std::size_t keep = kAdmittedPerResult * std::max<std::size_t>(ctx.args.top_k, 1);
  if (ranked.size() > keep) ranked.resize(keep);
  if (ranked.empty()) return ok_status();

  std::vector<std::string> rids;
  for (const auto& [rid, pre] : ranked) rids.push_back(rid);
  KV_ASSIGN_OR_RETURN(LaneVectors vectors, fetch_lane_vectors(ctx.db, rids));
  const QuerySimilarity& similarity_to = ctx.similarity();
  cache.read([&](const ScoringMap& rows) {
    for (std::size_t i = 0; i < rids.size(); ++i) {
      const std::string& rid = rids[i];
      auto row = rows.find(rid);
      std::optional<std::span<const float>> vec = vectors.at(i);
      if (row == rows.end() || !vec) continue;
      const double similarity = similarity_to(*vec);  // no floor here
      const double p = g.graph_proximity(rid, reached);
      RecallResult r =
          score_candidate(rid, row->second, similarity, ctx.weights, ctx.query_sentiment, ctx.now);
      // Replaces the score from score_candidate with one that includes the proximity, reusing the
      // decay and recency that call worked out.
      r.score = adaptive_graph_composite_score(ctx.weights, similarity, r.scores.decay,
                                               r.scores.recency, row->second.importance,
                                               row->second.valence, p, ctx.query_sentiment);
      r.scores.graph_proximity = p;
      // Fills in the breakdown only and is not added to the score; at full proximity it is 0.2624
      // × 0.13 ≈ 0.034.
      r.scores.contributions.graph_proximity =
          std::clamp(p, 0.0, 1.0) * kLnMaxLift * kGraphContributionWeight;
      // Names just the first reached entity in the graph's order, without comparing weights as
      // rescore_pool does.
      for (const std::string& name : g.entities_for_memory(rid)) {
        if (!reached.contains(name)) continue;
        r.why_retrieved.push_back(std::string(kGraphConnectedVia) + name);
        break;
      }
      pool.results.push_back(std::move(r));
    }
    return 0;
  });
  return ok_status();
}

}  // namespace

Status run_graph_expansion_lane(const LaneContext& ctx, CandidatePool& pool) {
  KV_SPAN(span, kDebug, "korvanedb::engine::recall", "graph_expansion");
  // Carries the result out of the callback, where a return leaves only the callback; with no
  // usable seeds it stays ok and the pool is unchanged.
  Status status = ok_status();
  // The graph's read lock covers the whole lane; the cache's read lock is
  // only ever taken inside it.
  GraphOps::read(ctx.db, [&](const GraphIndex& g) {
    GraphSeeds seeds = ctx.args.query_text ? seeds_from_query(g, ctx.prepared)
                                           : seeds_from_pool(g, pool);
    if (seeds.names.size() > kMaxSeeds) seeds.names.resize(kMaxSeeds);
    if (seeds.names.empty() || !(seeds.weight > 0.0)) return;
    const GraphIndex::ReachedMap reached =
        GraphIndex::reached_map(g.expand_bfs(seeds.names, kExpansionDepth, kExpansionNodes));
    // Must come before admit_linked: admitted memories already have the proximity in their score
    // and would otherwise be lifted a second time.
    if (!pool.results.empty()) rescore_pool(ctx, g, seeds, reached, pool);
    status = admit_linked(ctx, g, reached, pool);
  });
  return status;
}

}  // namespace korvane
