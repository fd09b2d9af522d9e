/*
 * Loads the scoring fields of memories that are not tombstoned into a map keyed by rid, and keeps
 * that map in step with later writes. The loaders share one SELECT, fitted to the columns the
 * store really has, and a row that cannot be read fails the whole load instead of yielding a
 * partial map. A change to the cached map is made under the exclusive lock and also raises
 * `generation_`. The column snapshot carries the generation it was built from, which is how a
 * stale one is recognised.
 */
#include "engine/index/scoring_cache.h"

#include <algorithm>
#include "engine/index/scoring_columns.h"

#include <mutex>
#include <set>

#include "base/strict_columns.h"

namespace korvane {
namespace {

// Columns added to `memories` by later schema versions; an older store
// selects NULL in their place.
constexpr std::string_view kSynthesisColumns[] = {"synthesis_state", "synthesis_axis",
                                                  "synthesis_granularity"};

Result<std::set<std::string, std::less<>>> memories_columns(db::Connection& conn) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare("PRAGMA table_info(memories)"));
  std::set<std::string, std::less<>> names;
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) break;
    names.insert(stmt.column_text(1));
  }
  return names;
}

// Reads one row of the load query (columns in its select order).
Result<std::pair<std::string, ScoringRow>> read_row(const db::Statement& s) {
  // The numbers below are positions in the select list of `scoring_select`; a column added or
  // moved there must be changed here as well.
  ScoringRow r;
  KV_ASSIGN_OR_RETURN(std::string rid, db::strict_text(s, 0));
  KV_ASSIGN_OR_RETURN(r.created_at, db::strict_f64(s, 1));
  KV_ASSIGN_OR_RETURN(r.importance, db::strict_f64(s, 2));
  KV_ASSIGN_OR_RETURN(r.half_life, db::strict_f64(s, 3));
  KV_ASSIGN_OR_RETURN(r.last_access, db::strict_f64(s, 4));
  KV_ASSIGN_OR_RETURN(r.valence, db::strict_f64(s, 5));
  KV_ASSIGN_OR_RETURN(r.consolidation_status, db::strict_text(s, 6));
  KV_ASSIGN_OR_RETURN(r.type, db::strict_text(s, 7));
  KV_ASSIGN_OR_RETURN(r.namespace_, db::strict_text(s, 8));
  KV_ASSIGN_OR_RETURN(std::int64_t access_count, db::strict_int64(s, 9));
  r.access_count = static_cast<std::uint32_t>(access_count);
  KV_ASSIGN_OR_RETURN(r.certainty, db::strict_f64(s, 10));
  KV_ASSIGN_OR_RETURN(r.domain, db::strict_text(s, 11));
  KV_ASSIGN_OR_RETURN(r.source, db::strict_text(s, 12));
  // The columns from here on may be NULL. For the three synthesis columns that is also what a
  // store without them delivers.
  KV_ASSIGN_OR_RETURN(r.emotional_state, db::strict_opt_text(s, 13));
  KV_ASSIGN_OR_RETURN(r.synthesis_state, db::strict_opt_text(s, 14));
  KV_ASSIGN_OR_RETURN(r.synthesis_axis, db::strict_opt_text(s, 15));
  KV_ASSIGN_OR_RETURN(r.synthesis_granularity, db::strict_opt_text(s, 16));
  return std::pair<std::string, ScoringRow>(std::move(rid), std::move(r));
}


// Where the load query takes its values from.
enum class RowSource {
  kAnyPlan,    // whatever SQLite chooses: the engine's own store
  kTableRows,  // the table rows alone (see `load_scoring_cache_from_rows`)
};

// The load query's select list and source, without a row filter.
Result<std::string> scoring_select(db::Connection& conn,
                                   RowSource source = RowSource::kAnyPlan) {
  KV_ASSIGN_OR_RETURN(auto columns, memories_columns(conn));
  std::string sql =
      "SELECT rid, created_at, importance, half_life, last_access, valence, "
      "consolidation_status, type, namespace, access_count, certainty, domain, source, "
      "emotional_state";
  // A column the table lacks is selected as NULL under its own name, so it still fills its place
  // and positions 14 to 16 hold for every store. Naming it directly would make the prepare fail.
  for (std::string_view col : kSynthesisColumns) {
    sql += ", ";
    if (!columns.contains(col)) sql += "NULL AS ";
    sql += col;
  }
  // NOT INDEXED forbids SQLite to answer from an index, so the values come from the table rows
  // themselves.
  sql += source == RowSource::kTableRows ? " FROM memories NOT INDEXED" : " FROM memories";
  // The text must end inside the WHERE clause, because `load_scoring_rows` appends a further AND
  // condition. A NULL status fails this comparison too, so such a row is left out.
  sql += " WHERE consolidation_status != 'tombstoned'";
  return sql;
}

// Adds to the map it is given, which lets several statements fill one result; a repeated rid takes
// the later row. After an error the map may be half filled, and the callers here discard it.
Status read_rows(db::Statement& stmt, ScoringMap& map) {
  while (true) {
    KV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) return ok_status();
    KV_ASSIGN_OR_RETURN(auto entry, read_row(stmt));
    map.insert_or_assign(std::move(entry.first), std::move(entry.second));
  }
}

Result<ScoringMap> load_scoring_rows_of(db::Connection& conn, RowSource source) {
  KV_ASSIGN_OR_RETURN(std::string sql, scoring_select(conn, source));
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare(sql));
  ScoringMap map;
  KV_TRY(read_rows(stmt, map));
  return map;
}

}  // namespace

Result<ScoringMap> load_scoring_cache(db::Connection& conn) {
  return load_scoring_rows_of(conn, RowSource::kAnyPlan);
}

Result<ScoringMap> load_scoring_cache_from_rows(db::Connection& conn) {
  return load_scoring_rows_of(conn, RowSource::kTableRows);
}

// A rid that is unknown or tombstoned is simply absent from the result, not an error.
// `follow_store` reads such an absence as a removal.
Result<ScoringMap> load_scoring_rows(db::Connection& conn, std::span<const std::string> rids) {
  ScoringMap map;
  // Returning here avoids the schema query and a statement with an empty IN list.
  if (rids.empty()) return map;
  KV_ASSIGN_OR_RETURN(std::string select, scoring_select(conn));
  // The rids are split so that no statement binds more than the limit. With a limit of n, 2n + 1
  // rids take three statements, the last with a single placeholder.
  for (std::size_t start = 0; start < rids.size(); start += kScoringRowsPerStatement) {
    const std::span<const std::string> part =
        rids.subspan(start, std::min(kScoringRowsPerStatement, rids.size() - start));
    // Full parts produce the same SQL text, so the cached statement can serve them again; only a
    // shorter last part needs its own.
    KV_ASSIGN_OR_RETURN(db::Statement stmt,
                        conn.prepare_cached(select + " AND rid IN (" +
                                            db::numbered_placeholders(part.size()) + ")"));
    for (std::size_t i = 0; i < part.size(); ++i) {
      // SQLite numbers its parameters from 1.
      KV_TRY(stmt.bind_text(static_cast<int>(i + 1), part[i]));
    }
    KV_TRY(read_rows(stmt, map));
  }
  return map;
}

void ScoringCache::reset(ScoringMap rows) {
  std::unique_lock lock(mu_);
  // The generation goes on counting across a reset, so a snapshot of the old map cannot match the
  // new one.
  ++generation_;
  map_ = std::move(rows);
}

void ScoringCache::insert(std::string rid, ScoringRow row) {
  std::unique_lock lock(mu_);
  ++generation_;
  map_.insert_or_assign(std::move(rid), std::move(row));
}

void ScoringCache::remove(std::string_view rid) {
  std::unique_lock lock(mu_);
  // Raised even when the rid turns out to be absent; the only cost is one needless rebuild of the
  // columns.
  ++generation_;
  auto it = map_.find(rid);
  if (it != map_.end()) map_.erase(it);
}

// `stored` must have been loaded for these same rids, since a rid missing from it is taken as gone
// from the store. With rids a and b and only a in `stored`, a is replaced and b is erased. The
// single lock lets holders of the shared lock see the batch entirely or not at all.
void ScoringCache::follow_store(std::span<const std::string> rids, const ScoringMap& stored) {
  std::unique_lock lock(mu_);
  ++generation_;
  for (const std::string& rid : rids) {
    auto row = stored.find(rid);
    if (row != stored.end()) {
      map_.insert_or_assign(rid, row->second);
    } else if (auto it = map_.find(rid); it != map_.end()) {
      map_.erase(it);
    }
  }
}

void ScoringCache::set_synthesis_state(const std::vector<std::string>& rids,
                                       std::string_view state) {
  if (rids.empty()) return;
  std::unique_lock lock(mu_);
  // With nothing cached there is nothing to change, so the generation stays and the current
  // columns remain valid.
  if (map_.empty()) return;
  ++generation_;
  for (const std::string& rid : rids) {
    auto it = map_.find(rid);
    // Only this field changes; rids that are not cached are ignored and no row is created for
    // them.
    if (it != map_.end()) it->second.synthesis_state = std::string(state);
  }
}

void ScoringCache::verify_syntheses(const std::vector<std::string>& rids) {
  set_synthesis_state(rids, "verified");
}

void ScoringCache::supersede_syntheses(const std::vector<std::string>& rids) {
  set_synthesis_state(rids, "superseded");
}

void ScoringCache::invalidate_syntheses(const std::vector<std::string>& rids) {
  set_synthesis_state(rids, "invalidated");
}

void ScoringCache::mark_consolidated(std::string_view rid, double factor) {
  std::unique_lock lock(mu_);
  ++generation_;
  auto it = map_.find(rid);
  if (it == map_.end()) return;
  it->second.consolidation_status = "consolidated";
  it->second.importance *= factor;
}

std::optional<ScoringRow> ScoringCache::get(std::string_view rid) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(rid);
  if (it == map_.end()) return std::nullopt;
  // Returns a copy, as a reference into the map could dangle once the lock is released.
  return it->second;
}

std::shared_ptr<const ScoringColumns> ScoringCache::current_columns() const {
  std::lock_guard lock(columns_mu_);
  // The snapshot is built lazily: several writes in a row cost one rebuild at the next request,
  // and requests with no write between them share the same object.
  if (!columns_ || columns_->generation != generation_) {
    std::shared_ptr<const ScoringColumns> fresh = ScoringColumns::build(map_, generation_);
    // The previous snapshot must still be held at this point, so this comes before `columns_` is
    // replaced.
    if (columns_) fresh->adopt_compact(*columns_);
    columns_ = std::move(fresh);
  }
  // Callers share ownership, so a snapshot already handed out stays alive and unchanged by the
  // replacement of `columns_`.
  return columns_;
}

std::size_t ScoringCache::size() const {
  std::shared_lock lock(mu_);
  return map_.size();
}

}  // namespace korvane
