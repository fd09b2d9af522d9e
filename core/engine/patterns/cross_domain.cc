// The cross-domain miner (see patterns.h): memories of different topic
// domains that lie close in embedding space. It samples a few memories per
// domain (the most important, the newest and a random share), asks the
// vector index for each sample's ten nearest neighbours and keeps the
// neighbours of other domains, favouring small domains (surprise) and pairs
// that mention the same entities.
//
// Three phases, so that writers never wait on vector searches: the samples
// are read under one hold of the write connection; the searches run with no
// engine lock (the delta index takes its own read lock); the neighbours'
// domains and shared entities are read under a second hold.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "base/encryption.h"
#include "base/strict_columns.h"
#include "engine/index/search_state.h"
#include "engine/patterns/patterns.h"
#include "engine/store/storage.h"
#include "vector/delta_index.h"

namespace korvane::patterns {
namespace {

// Mines pairs of similar memories from different domains and returns them as scored patterns.
// mine_cross_domain_patterns drives the work: read_population supplies samples and domain sizes,
// search_neighbours turns the samples into hits that refer back to them by index, and a final loop
// filters, caps and scores the hits. The sample list must therefore keep its order once the search
// has run. Errors while reading the population end the run, whereas a failed search or a failed
// lookup for a single neighbour costs only that hit or its entity bonus.
constexpr std::size_t kNeighbours = 10;
constexpr std::string_view kGeneral = "general";

struct Sample {
  std::string rid;
  std::string domain;
  std::vector<float> vector;
};

struct Neighbour {
  // Index into Population::samples, valid only while that vector is neither reordered nor shrunk.
  std::size_t sample = 0;
  std::string rid;
  double distance = 0.0;
};

// What the first hold reads.
struct Population {
  // Counts active memories of every domain, general included, while domain_sizes leaves general
  // out, so the sizes need not add up to this total.
  double active_total = 0.0;
  std::unordered_map<std::string, double> domain_sizes;
  std::vector<Sample> samples;
};

// Appends up to limit rows to out; rows whose vector does not decode use up the limit without
// adding a sample. The order goes into the SQL text, because a bound parameter cannot stand for an
// ORDER BY expression, so it must be a constant from this code and never outside data.
Status read_samples(KorvaneDB& db, db::Connection& conn, const std::string& domain,
                    std::string_view order, std::size_t limit, std::vector<Sample>& out) {
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      conn.prepare_cached("SELECT rid, embedding, storage_tier FROM memories WHERE "
                                          "consolidation_status = 'active' AND domain = ?1 AND "
                                          "embedding IS NOT NULL ORDER BY " +
                                          std::string(order) + " LIMIT ?2"));
  KV_TRY(st.bind_text(1, domain));
  KV_TRY(st.bind_int64(2, static_cast<std::int64_t>(limit)));
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return ok_status();
    KV_ASSIGN_OR_RETURN(std::string rid, db::strict_text(st, 0));
    KV_ASSIGN_OR_RETURN(Bytes bytes, db::strict_blob(st, 1));
    KV_ASSIGN_OR_RETURN(std::string tier, db::strict_text(st, 2));
    // A cold row's vector is a compressed frame, not raw floats; one that
    // does not decode is left out, as a vector of another width is.
    Result<std::vector<float>> vector = open_tier_vector(ByteView(bytes), tier, db.encryption());
    // An encryption error ends the whole run instead of skipping the row.
    if (!vector.ok() && vector.error().kind() == ErrorKind::kEncryption) {
      return std::move(vector).error();
    }
    if (vector.ok()) out.push_back(Sample{std::move(rid), domain, std::move(vector).value()});
  }
}

// Nothing (an empty population) with fewer than two non-general domains.
Result<Population> read_population(KorvaneDB& db, std::size_t sample_size) {
  Population pop;
  ConnGuard guard = db.conn();
  std::vector<std::string> domains;
  {
    KV_ASSIGN_OR_RETURN(db::Statement st,
                        guard->prepare_cached("SELECT DISTINCT domain FROM memories WHERE "
                                              "consolidation_status = 'active' AND domain != "
                                              "'general'"));
    for (;;) {
      KV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      KV_ASSIGN_OR_RETURN(std::string d, db::strict_text(st, 0));
      domains.push_back(std::move(d));
    }
  }
  if (domains.size() < 2) return pop;
  KV_ASSIGN_OR_RETURN(std::int64_t n, guard->query_int64("SELECT COUNT(*) FROM memories WHERE "
                                                         "consolidation_status = 'active'"));
  pop.active_total = static_cast<double>(n);
  // Sizes, total and samples are read under the same hold, so writers using this connection cannot
  // shift the figures against each other.
  for (const std::string& d : domains) {
    KV_ASSIGN_OR_RETURN(db::Statement st,
                        guard->prepare_cached("SELECT COUNT(*) FROM memories WHERE "
                                              "consolidation_status = 'active' AND domain = ?1"));
    KV_TRY(st.bind_text(1, d));
    KV_TRY(st.step_row());
    pop.domain_sizes[d] = static_cast<double>(st.column_int64(0));
  }
  const SampleShares shares = sample_shares(sample_size);
  for (const std::string& d : domains) {
    KV_TRY(read_samples(db, *guard, d, "importance DESC", shares.importance, pop.samples));
    KV_TRY(read_samples(db, *guard, d, "created_at DESC", shares.recency, pop.samples));
    KV_TRY(read_samples(db, *guard, d, "RANDOM()", shares.random, pop.samples));
  }
  // The three orders overlap: a memory can be both important and new. Each rid is kept once, or
  // its neighbours would be searched twice and count twice towards the cap per domain pair.
  std::unordered_set<std::string> seen;
  std::erase_if(pop.samples, [&seen](const Sample& s) { return !seen.insert(s.rid).second; });
  return pop;
}

std::vector<Neighbour> search_neighbours(const KorvaneDB& db, const std::vector<Sample>& samples) {
  std::vector<Neighbour> out;
  // The shared pointer keeps this state alive for all the searches, even if the store publishes
  // another meanwhile. Without a delta index there are no neighbours and so no patterns.
  std::shared_ptr<const SearchState> state = db.search_state();
  if (!state || !state->delta) return out;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    Result<std::vector<IndexedHit>> hits = state->delta->search_with_windows(samples[i].vector, kNeighbours);
    if (!hits.ok()) continue;  // a vector of another width: skip the sample
    for (IndexedHit& h : *hits) out.push_back(Neighbour{i, std::move(h.rid), h.distance});
  }
  return out;
}

// Returns nullopt on any failure as well as for a missing row, which is possible because a
// neighbour can be deleted between the search and this lookup. The caller then skips the
// neighbour.
std::optional<std::string> read_domain(db::Connection& conn, const std::string& rid) {
  Result<db::Statement> st = conn.prepare_cached("SELECT domain FROM memories WHERE rid = ?1");
  if (!st.ok() || !st->bind_text(1, rid).ok()) return std::nullopt;
  Result<bool> row = st->step();
  if (!row.ok() || !*row) return std::nullopt;
  Result<std::string> d = db::strict_text(*st, 0);
  if (!d.ok()) return std::nullopt;
  return std::move(d).value();
}

// A factor for the score: 1.0 with no shared entity and 0.5 more for each match, so two shared
// entities give 2.0. A failed query returns the neutral 1.0, so the pair is still scored.
double entity_support(db::Connection& conn, const std::string& a, const std::string& b) {
  Result<db::Statement> st = conn.prepare_cached(
      "SELECT COUNT(*) FROM memory_entities me1 JOIN memory_entities me2 ON me1.entity_name = "
      "me2.entity_name WHERE me1.memory_rid = ?1 AND me2.memory_rid = ?2");
  if (!st.ok() || !st->bind_text(1, a).ok() || !st->bind_text(2, b).ok()) return 1.0;
  if (!st->step_row().ok()) return 1.0;
  return 1.0 + 0.5 * static_cast<double>(st->column_int64(0));
}

std::string fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

// Splits s into 50 % by importance, 30 % by recency and the rest at random, rounding down: 20
// gives 10, 6 and 4, and 7 gives 3, 2 and 2. Each share is at least 1, so a tiny s is exceeded: 1
// gives three samples.
SampleShares sample_shares(std::size_t s) {
  SampleShares out;
  out.importance = std::max<std::size_t>(s * 50 / 100, 1);
  out.recency = std::max<std::size_t>(s * 30 / 100, 1);
  const std::size_t used = out.importance + out.recency;
  // The comparison comes first because the subtraction is unsigned: with s = 1 and used = 2 it
  // would wrap around to a huge limit.
  out.random = std::max<std::size_t>(used > s ? 0 : s - used, 1);
  return out;
}

Result<std::vector<RawPattern>> mine_cross_domain_patterns(KorvaneDB& db,
                                                           const PatternConfig& config) {
  std::vector<RawPattern> out;
  KV_ASSIGN_OR_RETURN(Population pop, read_population(db, config.cross_domain_sample_size));
  if (pop.samples.empty()) return out;
  // Neighbours that were sampled themselves have a known domain, which saves a query for each of
  // them.
  std::unordered_map<std::string, std::string> sampled_domains;
  for (const Sample& s : pop.samples) sampled_domains.emplace(s.rid, s.domain);
  const std::vector<Neighbour> neighbours = search_neighbours(db, pop.samples);

  // Never zero here: the samples are active rows counted under the same hold, so the total is at
  // least 1.
  const double n2 = pop.active_total * pop.active_total;
  // A neighbour's domain may have appeared only after the sizes were read; it then counts as size
  // 1.
  auto size_of = [&pop](const std::string& d) {
    auto it = pop.domain_sizes.find(d);
    return it == pop.domain_sizes.end() ? 1.0 : it->second;
  };
  std::unordered_map<std::string, std::size_t> pair_counts;
  // Taken only now, after the searches, and held until the function returns.
  ConnGuard guard = db.conn();
  for (const Neighbour& nb : neighbours) {
    const Sample& s = pop.samples[nb.sample];
    // A sample's own vector is in the index too, so it can come back as its own neighbour.
    if (nb.rid == s.rid) continue;
    const double similarity = 1.0 - nb.distance;
    if (similarity < config.cross_domain_min_similarity) continue;
    std::optional<std::string> domain;
    if (auto it = sampled_domains.find(nb.rid); it != sampled_domains.end()) {
      domain = it->second;
    } else {
      domain = read_domain(*guard, nb.rid);
    }
    if (!domain || *domain == s.domain || *domain == kGeneral) continue;
    // The smaller name comes first, so both directions of a domain pair share one counter.
    const std::string pair_key =
        s.domain < *domain ? s.domain + '\n' + *domain : *domain + '\n' + s.domain;
    std::size_t& pairs = pair_counts[pair_key];
    // The cap applies in the order in which hits arrive, before scoring, so it keeps the first
    // pairs met for two domains and not the best ones.
    if (pairs >= config.cross_domain_pair_cap) continue;
    // The larger the two domains are within the store, the less a link between them says. Sizes 10
    // and 20 among 100 memories give 1 - 200 / 10,000 = 0.98; two domains of 50 give 0.75.
    const double surprise = 1.0 - std::min(size_of(s.domain) * size_of(*domain) / n2, 1.0);
    const double support = entity_support(*guard, s.rid, nb.rid);
    const double score = similarity * surprise * support;
    ++pairs;
    RawPattern p;
    p.pattern_type = "cross_domain";
    p.description = "Cross-domain connection between " + s.domain + " and " + *domain +
                    " (sim=" + fixed2(similarity) + ", surprise=" + fixed2(surprise) + ")";
    // Entity support can lift the score above 1: 0.8 * 0.98 * 1.5 is 1.176. Confidence is cut to
    // 1.0, while the context keeps the full score.
    p.confidence = std::min(score, 1.0);
    p.evidence_rids = {s.rid, nb.rid};
    // Ordering the two rids gives a pair the same key whichever of them was the sample.
    p.dedup_key = "cross_domain:" + std::min(s.rid, nb.rid) + ":" + std::max(s.rid, nb.rid);
    p.context = {{"domain_a", s.domain},         {"domain_b", *domain},
                 {"similarity", similarity},     {"domain_surprise", surprise},
                 {"entity_support", support},    {"score", score}};
    out.push_back(std::move(p));
  }
  // Sorting has to precede the cut, which drops the tail of the list.
  sort_by_confidence(out);
  if (out.size() > config.max_patterns) out.resize(config.max_patterns);
  return out;
}

}  // namespace korvane::patterns
