// The entity-bridge miner (see patterns.h): entities mentioned often enough
// in several topic domains (a name that matters both at work and in the
// family). The score grows with the number of domains, with how evenly the
// mentions spread over them (entropy) and with how rare the entity is in
// the whole store (idf), so a name that is everywhere is no bridge.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/strict_columns.h"
#include "engine/patterns/patterns.h"

namespace korvane::patterns {
namespace {

constexpr std::size_t kMaxBridges = 10;
constexpr double kScoreScale = 5.0;
constexpr double kMinIdf = 0.1;

struct DomainCount {
  std::string domain;
  std::int64_t count = 0;
};

// The entity's global mention count; 1 when unknown or unreadable.
double mention_count(db::Connection& conn, const std::string& name) {
  Result<db::Statement> st = conn.prepare_cached("SELECT mention_count FROM entities WHERE name = ?1");
  if (!st.ok() || !st->bind_text(1, name).ok()) return 1.0;
  Result<bool> row = st->step();
  if (!row.ok() || !*row) return 1.0;
  Result<std::int64_t> n = db::strict_int64(*st, 0);
  return n.ok() ? static_cast<double>(*n) : 1.0;
}

RawPattern bridge_pattern(const std::string& name, const std::vector<DomainCount>& domains,
                          double total_entities, double mentions) {
  std::int64_t total = 0;
  for (const DomainCount& d : domains) total += d.count;
  double entropy = 0.0;
  for (const DomainCount& d : domains) {
    const double p = static_cast<double>(d.count) / static_cast<double>(total);
    if (p > 0.0) entropy += -p * std::log(p);
  }
  const double idf = std::max(std::log(total_entities / (mentions + 1.0)), kMinIdf);
  const double score = std::log(static_cast<double>(domains.size())) * entropy * idf;
  nlohmann::json listed = nlohmann::json::array();
  for (const DomainCount& d : domains) listed.push_back({{"domain", d.domain}, {"count", d.count}});
  RawPattern p;
  p.pattern_type = "entity_bridge";
  p.description = "'" + name + "' bridges " + std::to_string(domains.size()) + " domains (" +
                  std::to_string(total) + " total mentions)";
  p.confidence = std::min(score / kScoreScale, 1.0);
  p.entity_names = {name};
  p.dedup_key = "entity_bridge:" + name;
  p.context = {{"domains", std::move(listed)}, {"bridge_score", score}, {"entropy", entropy}, {"idf", idf}};
  return p;
}

}  // namespace

Result<std::vector<RawPattern>> mine_entity_bridges(KorvaneDB& db, std::size_t min_domains,
                                                    std::int64_t min_mentions) {
  std::vector<RawPattern> out;
  ConnGuard guard = db.conn();
  // Insertion order of first appearance, so the output is reproducible.
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<DomainCount>> groups;
  {
    KV_ASSIGN_OR_RETURN(
        db::Statement st,
        guard->prepare_cached("SELECT me.entity_name, m.domain, COUNT(*) as cnt FROM "
                              "memory_entities me JOIN memories m ON m.rid = me.memory_rid WHERE "
                              "m.consolidation_status = 'active' AND m.domain != 'general' GROUP "
                              "BY me.entity_name, m.domain HAVING cnt >= ?1"));
    KV_TRY(st.bind_int64(1, min_mentions));
    for (;;) {
      KV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      KV_ASSIGN_OR_RETURN(std::string name, db::strict_text(st, 0));
      KV_ASSIGN_OR_RETURN(std::string domain, db::strict_text(st, 1));
      KV_ASSIGN_OR_RETURN(std::int64_t count, db::strict_int64(st, 2));
      auto [it, inserted] = groups.try_emplace(name);
      if (inserted) order.push_back(name);
      it->second.push_back(DomainCount{std::move(domain), count});
    }
  }
  KV_ASSIGN_OR_RETURN(std::int64_t total_entities, guard->query_int64("SELECT COUNT(*) FROM entities"));
  for (const std::string& name : order) {
    const std::vector<DomainCount>& domains = groups[name];
    if (domains.size() < min_domains) continue;
    out.push_back(bridge_pattern(name, domains, static_cast<double>(total_entities),
                                 mention_count(*guard, name)));
  }
  sort_by_confidence(out);
  if (out.size() > kMaxBridges) out.resize(kMaxBridges);
  return out;
}

}  // namespace korvane::patterns
