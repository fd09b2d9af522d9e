// The edge and consolidation conflict scan. See engine/conflicts/conflict_scan.h.
//
// Each value of a subject's relation is charged to the memory that asserted
// it: the target of the newest "relate" entry for the edge when that names a
// memory, else the newest claim the agent stated about it with a source
// memory. The "relate" entries are read once per scan and opened one by one,
// so sealed payloads on an encrypted store are read like plain ones; an
// entry that does not open is skipped with a warning.
//
// Two syntheses conflict over a source only when both consumed it. Every
// synthesis writes membership rows, but one that kept its members live
// (additive) consumed nothing; only the "consolidate" entry that wrote it
// tells which kind it is.

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "base/log.h"
#include "base/strict_columns.h"
#include "base/unicode_text.h"
#include "engine/conflicts/conflict_scan.h"
#include "engine/conflicts/conflict_support.h"
#include "engine/engine.h"

namespace korvane {
namespace {

constexpr std::string_view kWatchedRelations[] = {
    "age",      "email",    "phone",    "likes",    "spouse",   "prefers",  "birthday",
    "lives_in", "works_at", "hometown", "favorite", "dislikes", "full_name", "married_to",
};

// Distinct live values of the watched relations, for the subjects that have
// more than one; the IN list is fixed text, no caller value enters it.
constexpr std::string_view kGroupValues =
    "SELECT src, rel_type, dst FROM edges WHERE tombstoned = 0 AND rel_type IN ('age', 'email', "
    "'phone', 'likes', 'spouse', 'prefers', 'birthday', 'lives_in', 'works_at', 'hometown', "
    "'favorite', 'dislikes', 'full_name', 'married_to') AND (src, rel_type) IN (SELECT src, "
    "rel_type FROM edges WHERE tombstoned = 0 GROUP BY src, rel_type HAVING COUNT(DISTINCT dst) "
    "> 1) GROUP BY src, rel_type, dst ORDER BY src, rel_type, MIN(created_at), dst";

constexpr std::string_view kManualClaimExists =
    "SELECT EXISTS (SELECT 1 FROM claims WHERE src = ?1 AND rel_type = ?2 AND extractor = "
    "'manual')";

constexpr std::string_view kStatedClaimMemory =
    "SELECT source_memory_rid FROM claims WHERE src = ?1 AND dst = ?2 AND rel_type = ?3 AND "
    "tombstoned = 0 AND source_memory_rid IS NOT NULL AND extractor = 'agent_stated' ORDER BY "
    "created_at DESC LIMIT 1";

constexpr std::string_view kConsolidationPairs =
    "SELECT a.consolidation_rid, b.consolidation_rid, a.source_rid FROM consolidation_members a "
    "JOIN consolidation_members b ON a.source_rid = b.source_rid AND a.consolidation_rid < "
    "b.consolidation_rid ORDER BY a.source_rid, a.consolidation_rid, b.consolidation_rid";

constexpr std::string_view kConsolidateEntries =
    "SELECT payload FROM oplog WHERE op_type = 'consolidate' AND target_rid = ?1";

std::string edge_reason(std::string_view subject, std::string_view rel, std::string_view a,
                        std::string_view b) {
  return "Entity '" + std::string(subject) + "' has conflicting " + std::string(rel) +
         " values: '" + std::string(a) + "' vs '" + std::string(b) + "'";
}

// Finds the memory that asserted an edge. Holds the newest "relate" target
// per edge, read on first use.
class EdgeMemoryLocator {
 public:
  explicit EdgeMemoryLocator(KorvaneDB& db) : db_(db) {}

  // The memory charged with (src, dst, rel); none when no memory is known or
  // a lookup fails. REQUIRES: the caller holds the write connection `conn`.
  std::optional<std::string> find(db::Connection& conn, const std::string& src,
                                  const std::string& dst, const std::string& rel) {
    if (!loaded_) load_relates(conn);
    auto it = relate_targets_.find({src, dst, rel});
    if (it != relate_targets_.end() && it->second && is_memory(conn, *it->second)) {
      return it->second;
    }
    auto s = conn.prepare_cached(kStatedClaimMemory);
    if (!s.ok()) return std::nullopt;
    if (!s->bind_text(1, src).ok() || !s->bind_text(2, dst).ok() || !s->bind_text(3, rel).ok()) {
      return std::nullopt;
    }
    auto row = s->step();
    if (!row.ok() || !*row) return std::nullopt;
    auto rid = db::strict_text(*s, 0);
    if (!rid.ok()) return std::nullopt;
    return std::move(rid).value();
  }

 private:
  using EdgeKey = std::tuple<std::string, std::string, std::string>;

  bool is_memory(db::Connection& conn, const std::string& rid) {
    auto s = conn.prepare_cached("SELECT EXISTS (SELECT 1 FROM memories WHERE rid = ?1)");
    if (!s.ok() || !s->bind_text(1, rid).ok()) return false;
    auto row = s->step();
    return row.ok() && *row && s->column_int64(0) != 0;
  }

  // Oldest first, so the newest entry of an edge is the one kept.
  void load_relates(db::Connection& conn) {
    loaded_ = true;
    auto s = conn.prepare_cached(
        "SELECT target_rid, payload FROM oplog WHERE op_type = 'relate' ORDER BY hlc, op_id");
    if (!s.ok()) return;
    std::size_t unreadable = 0;
    for (;;) {
      auto row = s->step();
      if (!row.ok() || !*row) break;
      auto target = db::strict_opt_text(*s, 0);
      std::optional<nlohmann::json> payload =
          s->column_type(1) == db::ColumnType::kText
              ? open_oplog_object(db_, s->column_text_view(1))
              : std::nullopt;
      const auto text_of = [&](const char* key) -> const std::string* {
        auto it = payload->find(key);
        return it != payload->end() && it->is_string() ? it->get_ptr<const std::string*>()
                                                        : nullptr;
      };
      const std::string* src = payload ? text_of("src") : nullptr;
      const std::string* dst = payload ? text_of("dst") : nullptr;
      const std::string* rel = payload ? text_of("rel_type") : nullptr;
      if (!target.ok() || !src || !dst || !rel) {
        ++unreadable;
        continue;
      }
      relate_targets_[{*src, *dst, *rel}] = std::move(target).value();
    }
    if (unreadable > 0) {
      KV_LOG(kWarn, kConflictEngineTarget, "relate entries skipped: payload unreadable",
             {"entries", unreadable});
    }
  }

  KorvaneDB& db_;
  bool loaded_ = false;
  std::map<EdgeKey, std::optional<std::string>> relate_targets_;
};

// One subject's values of one watched relation, as stored.
struct ValueGroup {
  std::string subject;
  std::string relation;
  std::vector<std::string> values;
};

// The groups worth scanning. Values are compared trimmed: two stored forms
// that differ only by surrounding white space are one value (the first is
// kept for the lookups).
Result<std::vector<ValueGroup>> collect_groups(KorvaneDB& db) {
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare_cached(kGroupValues));
  std::vector<ValueGroup> groups;
  std::set<std::string> seen;
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    KV_ASSIGN_OR_RETURN(std::string src, db::strict_text(s, 0));
    KV_ASSIGN_OR_RETURN(std::string rel, db::strict_text(s, 1));
    KV_ASSIGN_OR_RETURN(std::string dst, db::strict_text(s, 2));
    if (groups.empty() || groups.back().subject != src || groups.back().relation != rel) {
      groups.push_back({std::move(src), std::move(rel), {}});
      seen.clear();
    }
    if (seen.insert(std::string(trim_unicode(dst))).second) {
      groups.back().values.push_back(std::move(dst));
    }
  }
  KV_ASSIGN_OR_RETURN(db::Statement manual, guard->prepare_cached(kManualClaimExists));
  std::vector<ValueGroup> kept;
  for (ValueGroup& g : groups) {
    if (g.values.size() < 2) continue;
    if (!plausible_subject(g.subject)) {
      manual.reset();
      KV_TRY(manual.bind_text(1, g.subject));
      KV_TRY(manual.bind_text(2, g.relation));
      KV_ASSIGN_OR_RETURN(bool row, manual.step());
      if (!row || manual.column_int64(0) == 0) continue;
    }
    kept.push_back(std::move(g));
  }
  return kept;
}

struct ConsolidationPair {
  std::string a;
  std::string b;
  std::string source;
};

// Whether the synthesis `rid` kept its members live, as each "consolidate"
// entry that wrote it says. One with no such entry, or with one that does
// not open, is taken to have consumed its members.
// REQUIRES: the caller holds the write connection `conn`.
Result<bool> is_additive(KorvaneDB& db, db::Connection& conn, const std::string& rid) {
  KV_ASSIGN_OR_RETURN(db::Statement s, conn.prepare_cached(kConsolidateEntries));
  KV_TRY(s.bind_text(1, rid));
  bool found = false;
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) return found;
    std::optional<nlohmann::json> payload =
        s.column_type(0) == db::ColumnType::kText ? open_oplog_object(db, s.column_text_view(0))
                                                  : std::nullopt;
    if (!payload || payload->value("additive", nlohmann::json()) != true) return false;
    found = true;
  }
}

// Pairs of syntheses that both consumed a source; additive ones (a summary,
// an item or rollup of a lattice over the same memories) are left out.
Result<std::vector<ConsolidationPair>> collect_consolidation_pairs(KorvaneDB& db) {
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare_cached(kConsolidationPairs));
  std::vector<ConsolidationPair> pairs;
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    ConsolidationPair p;
    KV_ASSIGN_OR_RETURN(p.a, db::strict_text(s, 0));
    KV_ASSIGN_OR_RETURN(p.b, db::strict_text(s, 1));
    KV_ASSIGN_OR_RETURN(p.source, db::strict_text(s, 2));
    pairs.push_back(std::move(p));
  }
  std::map<std::string, bool> additive;
  for (const ConsolidationPair& p : pairs) {
    for (const std::string* rid : {&p.a, &p.b}) {
      if (additive.count(*rid) > 0) continue;
      KV_ASSIGN_OR_RETURN(bool kept, is_additive(db, *guard, *rid));
      additive.emplace(*rid, kept);
    }
  }
  std::erase_if(pairs, [&](const ConsolidationPair& p) { return additive[p.a] || additive[p.b]; });
  return pairs;
}

// Files the pair unless it is ineligible or already known; true when filed.
Result<bool> file_if_new(KorvaneDB& db, ConflictType type, const std::string& a,
                         const std::string& b, const std::optional<std::string>& entity,
                         const std::optional<std::string>& rel, const std::string& reason,
                         std::vector<Conflict>& out) {
  KV_ASSIGN_OR_RETURN(bool eligible, conflict_pair_eligible(db, a, b));
  if (!eligible) return false;
  KV_ASSIGN_OR_RETURN(std::optional<Conflict> c,
                      create_conflict_if_new(db, type, a, b, entity, rel, reason));
  if (!c) return false;
  out.push_back(std::move(*c));
  return true;
}

// Pairs of one group, built as they are needed; each value's memory is
// looked up once, under a short hold of the write connection.
Status scan_group(KorvaneDB& db, EdgeMemoryLocator& locator, const ValueGroup& g,
                  std::uint64_t limit, std::vector<Conflict>& out) {
  std::vector<std::optional<std::optional<std::string>>> memo(g.values.size());
  const auto memory_of = [&](std::size_t i) -> const std::optional<std::string>& {
    if (!memo[i]) {
      ConnGuard guard = db.conn();
      memo[i] = locator.find(*guard, g.subject, g.values[i], g.relation);
    }
    return *memo[i];
  };
  const ConflictType type = classify_conflict(g.relation);
  for (std::size_t i = 0; i < g.values.size(); ++i) {
    for (std::size_t j = i + 1; j < g.values.size(); ++j) {
      if (out.size() >= limit) return ok_status();
      const std::optional<std::string>& a = memory_of(i);
      if (!a) break;  // no pair of value i can be filed
      const std::optional<std::string>& b = memory_of(j);
      if (!b) continue;
      const std::string reason = edge_reason(g.subject, g.relation, g.values[i], g.values[j]);
      KV_TRY(file_if_new(db, type, *a, *b, g.subject, g.relation, reason, out));
    }
  }
  return ok_status();
}

}  // namespace

bool is_watched_relation(std::string_view rel_type) {
  return std::find(std::begin(kWatchedRelations), std::end(kWatchedRelations), rel_type) !=
         std::end(kWatchedRelations);
}

Result<std::vector<Conflict>> scan_conflicts(KorvaneDB& db) {
  return scan_conflicts_limited(db, kDefaultScanLimit);
}

Result<std::vector<Conflict>> scan_conflicts_limited(KorvaneDB& db, std::uint64_t limit) {
  KV_ASSIGN_OR_RETURN(std::vector<ValueGroup> groups, collect_groups(db));
  KV_ASSIGN_OR_RETURN(std::vector<ConsolidationPair> pairs, collect_consolidation_pairs(db));
  std::vector<Conflict> out;
  EdgeMemoryLocator locator(db);
  for (const ValueGroup& g : groups) {
    if (out.size() >= limit) break;
    KV_TRY(scan_group(db, locator, g, limit, out));
  }
  std::set<std::pair<std::string, std::string>> seen;
  for (const ConsolidationPair& p : pairs) {
    if (!seen.insert({p.a, p.b}).second) continue;  // pairs come ordered a < b
    const std::string reason = "Concurrent consolidation: both '" + p.a + "' and '" + p.b +
                               "' consumed source '" + p.source + "'";
    KV_ASSIGN_OR_RETURN(std::optional<Conflict> c,
                        create_conflict_if_new(db, ConflictType::kConsolidation, p.a, p.b,
                                               std::nullopt, std::nullopt, reason));
    if (c) out.push_back(std::move(*c));
  }
  return out;
}

Result<std::vector<Conflict>> detect_edge_conflicts(KorvaneDB& db, std::string_view src,
                                                    std::string_view dst, std::string_view rel_type,
                                                    const std::optional<std::string>& memory) {
  std::vector<Conflict> out;
  if (!is_watched_relation(rel_type)) return out;
  struct Other {
    std::string value;
    std::optional<std::string> memory;
  };
  std::vector<Other> others;
  std::optional<std::string> new_memory = memory;
  {
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(
        db::Statement s,
        guard->prepare_cached("SELECT DISTINCT dst FROM edges WHERE src = ?1 AND rel_type = ?2 "
                              "AND dst != ?3 AND tombstoned = 0"));
    KV_TRY(s.bind_text(1, src));
    KV_TRY(s.bind_text(2, rel_type));
    KV_TRY(s.bind_text(3, dst));
    for (;;) {
      KV_ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      KV_ASSIGN_OR_RETURN(std::string value, db::strict_text(s, 0));
      others.push_back({std::move(value), std::nullopt});
    }
    EdgeMemoryLocator locator(db);
    const std::string subject(src), relation(rel_type);
    for (Other& o : others) o.memory = locator.find(*guard, subject, o.value, relation);
    if (!new_memory && !others.empty()) {
      new_memory = locator.find(*guard, subject, std::string(dst), relation);
    }
  }
  if (!new_memory) return out;
  const ConflictType type = classify_conflict(rel_type);
  for (const Other& o : others) {
    if (!o.memory) continue;
    KV_TRY(file_if_new(db, type, *o.memory, *new_memory, std::string(src), std::string(rel_type),
                       edge_reason(src, rel_type, o.value, dst), out));
  }
  return out;
}

}  // namespace korvane
