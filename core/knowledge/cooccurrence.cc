/*
 * Derives two kinds of graph rows from data already in the database. Entity pairs that share
 * memories are counted in SQL, and the counts become weighted claims that a later run refreshes in
 * place. Separately, entity names ending in a possessive are matched against the other names and
 * stored as aliases of the plain form. Neither path opens a transaction here, so rows written
 * before a failure stay unless the caller rolls them back.
 */
#include "knowledge/cooccurrence.h"

#include <algorithm>
#include <unordered_map>

#include "base/text_case.h"
#include "base/strict_columns.h"
#include "base/id.h"
#include "base/unix_time.h"

namespace korvane {
namespace {

// Shared memories per unit of weight, and the weight bounds.
constexpr double kCooccurrencesPerWeightUnit = 10.0;
constexpr double kMinCooccurrenceWeight = 0.1;
constexpr double kMaxCooccurrenceWeight = 1.0;

// The possessive name's base, or none when the name is not a possessive form
// this pass handles (nothing stripped, nothing left, or an apostrophe left).
std::optional<std::string_view> possessive_base(std::string_view name) {
  std::string_view base = name;
  // Repeats because endings can stack: "James's'" loses the quote, then "'s", leaving "James".
  while (true) {
    if (base.ends_with("'s") || base.ends_with("'S")) {
      base.remove_suffix(2);
    } else if (base.ends_with('\'')) {
      base.remove_suffix(1);
    } else {
      break;
    }
  }
  // An apostrophe that remains inside rejects the name: "O'Brien's" strips to "O'Brien" and gives
  // no base.
  if (base.size() == name.size() || base.empty() || base.find('\'') != std::string_view::npos) {
    return std::nullopt;
  }
  return base;
}

// Reads the whole list before anything is inserted; without ORDER BY the order is whatever SQLite
// returns, and it decides which spelling wins in by_lower.
Result<std::vector<std::string>> entity_names(db::Connection& conn) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare("SELECT name FROM entities"));
  std::vector<std::string> names;
  while (true) {
    KV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) break;
    KV_ASSIGN_OR_RETURN(std::string name, db::strict_text(stmt, 0));
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

// Ten shared memories reach the ceiling: 4 gives 0.4, 25 is cut to 1.0, and 0 is raised to 0.1.
double cooccurrence_weight(std::int64_t count) {
  return std::min(kMaxCooccurrenceWeight,
                  std::max(kMinCooccurrenceWeight,
                           static_cast<double>(count) / kCooccurrencesPerWeightUnit));
}

Result<std::vector<CooccurrencePair>> cooccurrence_pairs(db::Connection& conn,
                                                         std::uint64_t max_edges) {
  // The strict < on names yields each unordered pair once and never pairs a name with itself.
  // Pairs with equal counts have no fixed order, so which of them survive the limit can vary.
  KV_ASSIGN_OR_RETURN(
      db::Statement stmt,
      conn.prepare("SELECT a.entity_name, b.entity_name, COUNT(*) AS cooccur "
                   "FROM memory_entities a JOIN memory_entities b "
                   "ON a.memory_rid = b.memory_rid AND a.entity_name < b.entity_name "
                   "GROUP BY a.entity_name, b.entity_name ORDER BY cooccur DESC LIMIT ?1"));
  // SQLite takes a signed limit; anything larger means "no limit" anyway.
  const auto limit = static_cast<std::int64_t>(
      std::min<std::uint64_t>(max_edges, static_cast<std::uint64_t>(INT64_MAX)));
  KV_TRY(stmt.bind_int64(1, limit));
  std::vector<CooccurrencePair> pairs;
  while (true) {
    KV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) break;
    CooccurrencePair p;
    KV_ASSIGN_OR_RETURN(p.lesser, db::strict_text(stmt, 0));
    KV_ASSIGN_OR_RETURN(p.greater, db::strict_text(stmt, 1));
    KV_ASSIGN_OR_RETURN(p.count, db::strict_int64(stmt, 2));
    pairs.push_back(std::move(p));
  }
  return pairs;
}

Result<std::uint64_t> upsert_cooccurrence_claims(db::Connection& conn,
                                                 const std::vector<CooccurrencePair>& pairs,
                                                 double now) {
  std::uint64_t upserted = 0;
  for (const CooccurrencePair& p : pairs) {
    // On a conflict the existing row keeps its claim_id and the fresh one is discarded; only
    // weight and created_at change. extractor, polarity and namespace are not given, so their
    // column defaults take part in the match.
    KV_ASSIGN_OR_RETURN(
        db::Statement stmt,
        conn.prepare_cached(
            "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
            "ON CONFLICT(src, dst, rel_type, extractor, polarity, namespace) "
            "DO UPDATE SET weight = excluded.weight, created_at = excluded.created_at"));
    KV_TRY(stmt.bind_text(1, new_id()));
    KV_TRY(stmt.bind_text(2, p.lesser));
    KV_TRY(stmt.bind_text(3, p.greater));
    KV_TRY(stmt.bind_text(4, kCooccurrenceRelation));
    KV_TRY(stmt.bind_double(5, cooccurrence_weight(p.count)));
    KV_TRY(stmt.bind_double(6, now));
    KV_TRY(stmt.run());
    ++upserted;
  }
  return upserted;
}

Result<PossessiveAliasCounts> migrate_possessive_aliases_counted(db::Connection& conn) {
  KV_ASSIGN_OR_RETURN(std::vector<std::string> names, entity_names(conn));
  // Lowercase form -> the first name (in query order) that has it.
  std::unordered_map<std::string, std::string> by_lower;
  for (const std::string& name : names) by_lower.try_emplace(lowercase_full(name), name);

  const double now = now_secs();
  PossessiveAliasCounts counts;
  for (const std::string& name : names) {
    if (name.find('\'') == std::string::npos) continue;
    ++counts.with_apostrophe;
    std::optional<std::string_view> base = possessive_base(name);
    if (!base) continue;
    // The lookup ignores case but the alias keeps its own spelling: "ALICE's" can point to
    // "Alice".
    auto canonical = by_lower.find(lowercase_full(*base));
    if (canonical == by_lower.end()) continue;
    KV_ASSIGN_OR_RETURN(
        db::Statement stmt,
        conn.prepare_cached(
            "INSERT INTO entity_aliases (alias, canonical_name, namespace, source, created_at) "
            "VALUES (?1, ?2, 'default', ?3, ?4) ON CONFLICT(alias, namespace) DO NOTHING"));
    KV_TRY(stmt.bind_text(1, name));
    KV_TRY(stmt.bind_text(2, canonical->second));
    KV_TRY(stmt.bind_text(3, kPossessiveAliasSource));
    KV_TRY(stmt.bind_double(4, now));
    KV_TRY(stmt.run());
    // An alias already present makes the insert change nothing and adds 0, so a repeat run counts
    // only new aliases.
    counts.inserted += static_cast<std::uint64_t>(conn.changes());
  }
  return counts;
}

Status migrate_possessive_aliases(db::Connection& conn) {
  Result<PossessiveAliasCounts> counts = migrate_possessive_aliases_counted(conn);
  if (!counts.ok()) return std::move(counts).error();
  return ok_status();
}

}  // namespace korvane
