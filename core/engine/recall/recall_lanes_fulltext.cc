// The full-text stage of a recall attempt (keyword runs over `memories_fts`
// and their merge into the pool) and the lexical rescue. The expressions they
// run are built in recall_lanes_text.cc; both lanes are skipped on an
// encrypted store, whose full-text index holds ciphertext.
//
// A full-text statement that fails (FTS5 refusing an expression, say) only
// costs its own hits: keyword evidence is a bonus, so the recall goes on with
// what the other lanes found. A failed read of stored vectors fails the
// recall like in every lane.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/text_case.h"
#include "engine/engine.h"
#include "engine/index/scoring_columns.h"
#include "engine/graph/graph_ops.h"
#include "engine/recall/recall.h"
#include "engine/recall/recall_fusion.h"
#include "engine/recall/recall_lanes.h"
#include "engine/recall/recall_lanes_text.h"
#include "engine/recall/recall_parallel.h"
#include "engine/recall/recall_score.h"
#include "knowledge/entity_text.h"
#include "knowledge/graph_index.h"

namespace korvane {
namespace {

constexpr std::string_view kPersonType = "person";
// A query about one of these asks about people related to what it names.
constexpr std::array<std::string_view, 9> kGroupWords = {
    "team", "group", "colleagues", "coworkers", "friends", "family", "staff", "members", "people"};
constexpr std::uint8_t kPeopleExpansionDepth = 2;
constexpr std::size_t kPeopleExpansionNodes = 30;
constexpr std::size_t kPeopleExpansionMaxPersons = 15;

// An AND query with fewer hits than this is replaced (relevance run) or
// topped up (importance run) by the OR query.
constexpr std::size_t kRelevanceAndMinHits = 5;
constexpr std::size_t kImportanceAndMinHits = 10;
constexpr std::size_t kImportanceRunLimit = 100;
constexpr std::size_t kPerTermRunLimit = 10;
constexpr std::size_t kRescueRunLimit = 30;
// Stores of fewer memories run their full-text statements one after
// another: below some 8,000 memories each takes too little time to pay for
// handing it to another thread (at 5,000 the recall was slower side by
// side, at 10,000 faster).
constexpr std::size_t kParallelFulltextRows = 8192;

// A keyword-only hit this strong joins whatever its similarity.
constexpr double kStrongKeywordStrength = 0.75;
// The rescue runs only while no candidate scores this much.
constexpr double kRescueTriggerScore = 0.55;

enum class FulltextRun : std::uint8_t { kRelevance, kImportance, kPerTerm, kRescue };

// The statement of one run. Only the limit is formatted into the text; the
// match expression and the caller's filters are bound.
std::string fulltext_sql(FulltextRun run, bool with_type, bool with_namespace, std::size_t limit) {
  std::string sql = run == FulltextRun::kRescue ? "SELECT m.rid" : "SELECT m.rid, memories_fts.rank";
  sql +=
      " FROM memories m JOIN memories_fts ON memories_fts.rowid = m.rowid WHERE memories_fts "
      "MATCH ?1 AND m.consolidation_status = 'active'";
  int next = 2;
  if (run == FulltextRun::kImportance) sql += " AND m.importance > ?" + std::to_string(next++);
  if (run == FulltextRun::kPerTerm) sql += " AND m.importance > 0.5";
  if (with_type) sql += " AND m.type = ?" + std::to_string(next++);
  sql += ' ';
  if (with_namespace) sql += "AND m.namespace = ?" + std::to_string(next);
  sql += run == FulltextRun::kRelevance ? " ORDER BY rank * (0.5 + m.importance)"
                                        : " ORDER BY m.importance DESC";
  sql += " LIMIT " + std::to_string(limit);
  return sql;
}

Result<std::vector<FulltextHit>> try_fulltext_run(KorvaneDB& db, FulltextRun run,
                                                  std::string_view match, const RecallArgs& args,
                                                  std::size_t limit, double importance_floor) {
  const std::string sql =
      fulltext_sql(run, args.memory_type.has_value(), args.namespace_.has_value(), limit);
  std::vector<FulltextHit> hits;
  ConnGuard guard = db.read_conn();
  KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare_cached(sql));
  int index = 1;
  KV_TRY(stmt.bind_text(index++, match));
  if (run == FulltextRun::kImportance) KV_TRY(stmt.bind_double(index++, importance_floor));
  if (args.memory_type) KV_TRY(stmt.bind_text(index++, *args.memory_type));
  if (args.namespace_) KV_TRY(stmt.bind_text(index++, *args.namespace_));
  const bool ranked = run != FulltextRun::kRescue;
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) break;
    if (stmt.column_type(0) != db::ColumnType::kText) continue;
    if (ranked) {
      const db::ColumnType t = stmt.column_type(1);
      if (t != db::ColumnType::kFloat && t != db::ColumnType::kInteger) continue;
    }
    hits.emplace_back(stmt.column_text(0), ranked ? stmt.column_double(1) : 0.0);
  }
  return hits;
}

// A run's hits; none when its statement fails.
std::vector<FulltextHit> fulltext_run(KorvaneDB& db, FulltextRun run, std::string_view match,
                                      const RecallArgs& args, std::size_t limit,
                                      double importance_floor = 0.0) {
  Result<std::vector<FulltextHit>> hits =
      try_fulltext_run(db, run, match, args, limit, importance_floor);
  if (!hits.ok()) return {};
  return std::move(*hits);
}

// The best score among the pool's built results (0 for none).
double best_score(const CandidatePool& pool) {
  double best = 0.0;
  for (const RecallResult& r : pool.results) best = std::max(best, r.score);
  return best;
}

// The rescue's match expression; none when the query has no word it looks for.
std::optional<std::string> rescue_expression(const LaneContext& ctx) {
  const std::vector<std::string> words =
      query_keywords(*ctx.args.query_text, is_rescue_stop_word);
  if (words.empty()) return std::nullopt;
  return rescue_match_expression(words);
}

// `lower`: the query lower-cased as a whole.
bool mentions_group(std::string_view lower) {
  return std::any_of(kGroupWords.begin(), kGroupWords.end(), [&](std::string_view w) {
    return lower.find(w) != std::string::npos;
  });
}

// The query's keywords without the names of persons it mentions and, for a
// question about a group, with the names of people related to what it
// mentions.
std::vector<std::string> fulltext_tokens(KorvaneDB& db, std::string_view full_text,
                                         const PreparedQuery& prepared) {
  const std::string_view text = fulltext_query_window(full_text);
  std::vector<std::string> tokens = query_keywords(text, is_fulltext_stop_word);
  const std::vector<std::string>& query_tokens = prepared.tokens;

  std::vector<std::string> persons;
  GraphOps::read(db, [&](const GraphIndex& g) {
    for (const GraphIndex::EntityMatch& m : g.entity_matches_query(query_tokens)) {
      if (m.type == kPersonType) persons.push_back(m.name);
    }
  });
  drop_person_name_tokens(tokens, persons);

  if (!mentions_group(*prepared.lowered)) return tokens;
  GraphOps::read(db, [&](const GraphIndex& g) {
    std::vector<std::string> seeds;
    for (GraphIndex::EntityMatch& m : g.entity_matches_query(query_tokens)) {
      seeds.push_back(std::move(m.name));
    }
    if (seeds.empty()) return;
    std::size_t people = 0;
    for (const GraphIndex::Reached& r :
         g.expand_bfs(seeds, kPeopleExpansionDepth, kPeopleExpansionNodes)) {
      if (r.hops == 0 || g.entity_type(r.name) != kPersonType) continue;
      append_person_name_words(tokens, r.name);
      if (++people == kPeopleExpansionMaxPersons) break;
    }
  });
  return tokens;
}

// The hits of every run in order, and their rids once each.
struct FulltextHits {
  std::vector<FulltextHit> hits;
  std::vector<std::string> rids;

  void add(std::vector<FulltextHit> run, RidSet& seen) {
    for (FulltextHit& h : run) {
      if (seen.insert(h.first).second) rids.push_back(h.first);
      hits.push_back(std::move(h));
    }
  }
};

// The relevance run, with its OR run in place of an AND run that found too
// few.
std::vector<FulltextHit> relevance_run(const LaneContext& ctx, const FulltextQuery& q,
                                       std::size_t limit) {
  const std::string& first = q.first();
  std::vector<FulltextHit> relevance =
      fulltext_run(ctx.db, FulltextRun::kRelevance, first, ctx.args, limit);
  if (q.and_query && relevance.size() < kRelevanceAndMinHits) {
    relevance = fulltext_run(ctx.db, FulltextRun::kRelevance, q.or_query, ctx.args, limit);
  }
  return relevance;
}

// The importance run, topped up by its OR run when an AND run found too few.
std::vector<FulltextHit> importance_run(const LaneContext& ctx, const FulltextQuery& q,
                                        double floor) {
  const std::string& first = q.first();
  std::vector<FulltextHit> important =
      fulltext_run(ctx.db, FulltextRun::kImportance, first, ctx.args, kImportanceRunLimit, floor);
  if (q.and_query && important.size() < kImportanceAndMinHits) {
    RidSet first_hits;
    for (const FulltextHit& h : important) first_hits.insert(h.first);
    for (FulltextHit& h : fulltext_run(ctx.db, FulltextRun::kImportance, q.or_query, ctx.args,
                                       kImportanceRunLimit, floor)) {
      if (!first_hits.contains(h.first)) important.push_back(std::move(h));
    }
  }
  return important;
}

// How the full-text stage runs on the store as it stands.
struct FulltextSetup {
  std::size_t limit = 0;  // of the relevance run
  double floor = 0.0;     // of the importance run
  // On a large store each statement ranks thousands of matches, and none
  // depends on another: they run side by side, each on a read connection
  // of its own. The hits are merged in the same order either way.
  bool side_by_side = false;
};

FulltextSetup fulltext_setup(KorvaneDB& db) {
  FulltextSetup setup;
  const std::size_t rows = db.scoring_cache().read_with_columns(
      [&](const ScoringMap& rows, const std::shared_ptr<const ScoringColumns>& columns) {
        setup.limit = fulltext_run_limit(rows.size());
        setup.floor = fulltext_importance_floor(columns->importance);
        return rows.size();
      });
  setup.side_by_side = rows >= kParallelFulltextRows && db.read_pool_size() > 1;
  return setup;
}

// `rescue`: when given, the rescue's match expression, whose statement runs
// beside the others; its hits go to `rescue_hits`.
FulltextHits run_fulltext_queries(const LaneContext& ctx, const FulltextQuery& q,
                                  const FulltextSetup& setup, const std::string* rescue,
                                  std::vector<FulltextHit>* rescue_hits) {
  const auto [limit, floor, side_by_side] = setup;
  const std::size_t term_runs = q.terms.size() >= 2 ? q.terms.size() : 0;
  std::vector<FulltextHit> relevance;
  std::vector<FulltextHit> important;
  std::vector<std::vector<FulltextHit>> per_term(term_runs);
  const std::size_t tasks = 2 + term_runs + (rescue ? 1 : 0);
  auto run = [&](std::size_t t) {
    if (t == 2 + term_runs) {
      *rescue_hits =
          fulltext_run(ctx.db, FulltextRun::kRescue, *rescue, ctx.args, kRescueRunLimit);
    } else if (t == 0) {
      relevance = relevance_run(ctx, q, limit);
    } else if (t == 1) {
      important = importance_run(ctx, q, floor);
    } else {
      per_term[t - 2] = fulltext_run(ctx.db, FulltextRun::kPerTerm, q.terms[t - 2], ctx.args,
                                     kPerTermRunLimit);
    }
  };
  if (side_by_side) {
    run_tasks(tasks, run);
  } else {
    for (std::size_t t = 0; t < tasks; ++t) run(t);
  }

  FulltextHits out;
  RidSet seen;
  out.add(std::move(relevance), seen);
  out.add(std::move(important), seen);
  for (std::vector<FulltextHit>& hits : per_term) out.add(std::move(hits), seen);
  return out;
}

// Calls take(rid, row, similarity) for each rid of `fresh`, candidates not yet
// in the pool, that has a scoring row passing the recall filters and a stored
// vector; `similarity` is the query's similarity to that vector.
template <typename Fn>
Status for_each_fresh_candidate(const LaneContext& ctx, const std::vector<std::string>& fresh,
                                Fn&& take) {
  KV_ASSIGN_OR_RETURN(LaneVectors vectors, fetch_lane_vectors(ctx.db, fresh));
  const QuerySimilarity& similarity_to = ctx.similarity();
  ctx.db.scoring_cache().read([&](const ScoringMap& rows) {
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      const std::string& rid = fresh[i];
      auto row = rows.find(rid);
      if (row == rows.end() || !passes_recall_filters(rid, row->second, ctx.filters)) continue;
      std::optional<std::span<const float>> vec = vectors.at(i);
      if (!vec) continue;
      take(rid, row->second, similarity_to(*vec));
    }
    return 0;
  });
  return ok_status();
}

// Lexical strengths, keyword boosts for pool members and keyword-only
// candidates that are faintly similar or strongly matched.
Status merge_fulltext_hits(const LaneContext& ctx, const FulltextHits& found,
                           CandidatePool& pool) {
  pool.lexical_strengths = lexical_strengths(found.hits);
  const double learned = ctx.weights.keyword_boost;
  boost_keyword_hits(pool.results, found.rids, pool.lexical_strengths, learned);

  const RidSet in_pool = rids_in_pool(pool);
  std::vector<std::string> fresh;
  for (const std::string& rid : found.rids) {
    if (!in_pool.contains(rid)) fresh.push_back(rid);
  }
  if (fresh.empty()) return ok_status();

  const double min_similarity = tuning().fts_min_sim;
  return for_each_fresh_candidate(
      ctx, fresh, [&](const std::string& rid, const ScoringRow& row, double similarity) {
        auto s = pool.lexical_strengths.find(rid);
        const double strength = s == pool.lexical_strengths.end() ? 0.0 : s->second;
        if (!(similarity >= min_similarity || strength >= kStrongKeywordStrength)) return;
        RecallResult r =
            score_candidate(rid, row, similarity, ctx.weights, ctx.query_sentiment, ctx.now);
        r.score += keyword_lane_boost(learned, similarity, strength);
        r.why_retrieved.emplace_back(kReasonKeywordMatch);
        r.why_retrieved.emplace_back(kReasonFtsSourced);
        pool.results.push_back(std::move(r));
      });
}

}  // namespace

Status run_fulltext_lanes(const LaneContext& ctx, CandidatePool& pool) {
  if (!ctx.args.query_text || ctx.db.is_encrypted()) return ok_status();
  const std::vector<std::string> tokens = fulltext_tokens(ctx.db, *ctx.args.query_text, ctx.prepared);
  if (tokens.empty()) return ok_status();
  const FulltextQuery query = build_fulltext_query(tokens);
  pool.fulltext_ran = true;
  const FulltextSetup setup = fulltext_setup(ctx.db);
  // The rescue runs later only if no candidate reaches its trigger score by
  // then. When none does yet and the statements run side by side, its
  // statement (as costly as any of them on a large store) runs now beside
  // the others, so that a rescue that does run costs no wait of its own.
  std::optional<std::string> rescue;
  if (setup.side_by_side && !(best_score(pool) >= kRescueTriggerScore)) {
    rescue = rescue_expression(ctx);
  }
  std::vector<FulltextHit> rescue_hits;
  const FulltextHits found =
      run_fulltext_queries(ctx, query, setup, rescue ? &*rescue : nullptr, &rescue_hits);
  if (rescue) pool.early_rescue_hits = std::move(rescue_hits);
  return merge_fulltext_hits(ctx, found, pool);
}

Status run_lexical_rescue_lane(const LaneContext& ctx, CandidatePool& pool) {
  if (!ctx.args.query_text || ctx.db.is_encrypted()) return ok_status();
  if (!(best_score(pool) < kRescueTriggerScore)) return ok_status();

  std::vector<FulltextHit> hits;
  if (pool.early_rescue_hits) {
    hits = std::move(*pool.early_rescue_hits);
    pool.early_rescue_hits.reset();
  } else {
    const std::optional<std::string> rescue = rescue_expression(ctx);
    if (!rescue) return ok_status();
    hits = fulltext_run(ctx.db, FulltextRun::kRescue, *rescue, ctx.args, kRescueRunLimit);
  }

  const RidSet in_pool = rids_in_pool(pool);
  std::vector<std::string> fresh;
  for (const FulltextHit& h : hits) {
    if (!in_pool.contains(h.first)) fresh.push_back(h.first);
  }
  if (fresh.empty()) return ok_status();

  const double min_similarity = tuning().cold_min_sim;
  return for_each_fresh_candidate(
      ctx, fresh, [&](const std::string& rid, const ScoringRow& row, double similarity) {
        if (similarity < min_similarity) return;
        RecallResult r =
            score_candidate(rid, row, similarity, ctx.weights, ctx.query_sentiment, ctx.now);
        r.score *= lane_lift_mult(row.importance);
        r.why_retrieved.emplace_back(kReasonLexicalRescue);
        pool.results.push_back(std::move(r));
      });
}

}  // namespace korvane
