/*
 * Applies what follows a ranked recall: it writes reinforcement and query demand to the database
 * and adds warning texts to the results. finish_recall_attempt takes over the result vector,
 * passes it through the steps in a fixed order, and hands it back. The stamps change results in
 * place, so conflict texts come before age and superseded texts in why_retrieved. The maps of aged
 * facts are keyed by views into the results' rids, so the vector must not grow, shrink or be
 * reordered while such a map is in use.
 */
#include "engine/recall/recall_effects.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text_case.h"
#include "base/unicode_text.h"
#include "engine/engine.h"
#include "engine/index/scoring_cache.h"
#include "engine/recall/recall_hydrate.h"
#include "engine/recall/recall_lanes.h"
#include "base/strict_columns.h"
#include "base/unix_time.h"
#include "base/words.h"
#include "base/log_targets.h"

namespace korvane {
namespace {

constexpr std::string_view kDefaultNamespace = "default";

// Prints whole days: an age of 90.4 is already past the threshold but reads "90d old".
std::string aged_warning(double age_days) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.0f", age_days);
  return std::string("\u26a0 ") + buf + "d old, rarely confirmed \u2014 verify it is still current";
}

constexpr std::string_view kSupersededWarning =
    "\u26a0 superseded by a newer record \u2014 likely outdated";

std::string conflict_warning(std::string_view priority, std::string_view type,
                             std::string_view other) {
  std::string out = "\u26a0 unresolved ";
  out += priority;
  out += " conflict (";
  out += type;
  out += ") with ";
  out += other;
  out += " \u2014 verify before relying";
  return out;
}

constexpr std::string_view kAnyOpenConflictSql =
    "SELECT EXISTS (SELECT 1 FROM conflicts WHERE status = 'open')";

// Keyed by the results' own rids; absent facts stamp nothing.
using AgedFactsByRid = std::unordered_map<std::string_view, std::optional<AgedFacts>>;

std::string select_aged_for(std::size_t n) {
  return "SELECT rid, created_at, updated_at, access_count FROM memories WHERE rid IN (" +
         db::numbered_placeholders(n) + ")";
}

// The aged facts of every result's memory: one statement per list of rids
// instead of one per result. A row whose columns do not read, and the rids
// of a statement that fails while it runs, get no facts.
Result<AgedFactsByRid> read_aged_facts(db::Connection& conn,
                                       const std::vector<RecallResult>& results) {
  AgedFactsByRid facts;
  facts.reserve(results.size());
  // Every rid gets an empty entry first, and duplicates share one. The rows read below only fill
  // entries that exist, so a key is always a view into `results` and never into a statement's
  // column, which the next step would invalidate.
  for (const RecallResult& r : results) facts.try_emplace(r.rid);
  const std::span<const RecallResult> all(results);
  // Walks the results in parts; were the limit 100, 250 results would go out as 100, 100 and 50. A
  // failed prepare ends the whole read with an error, while a failed bind or step costs only facts
  // of the part at hand.
  for (std::size_t start = 0; start < all.size(); start += kRidsPerListStatement) {
    const std::span<const RecallResult> part =
        all.subspan(start, std::min(kRidsPerListStatement, all.size() - start));
    KV_ASSIGN_OR_RETURN(db::Statement stmt,
                        conn.prepare_cached(select_aged_for(rid_list_width(part.size()))));
    bool bound = true;
    for (std::size_t i = 0; i < part.size() && bound; ++i) {
      // SQL parameters count from 1, the span from 0.
      bound = stmt.bind_text(static_cast<int>(i + 1), part[i].rid).ok();
    }
    if (!bound) continue;
    for (;;) {
      auto row = stmt.step();
      // The end of the rows and a failed step both finish this part; facts from rows already read
      // stay in the map.
      if (!row.ok() || !*row) break;
      auto created_at = db::strict_f64(stmt, 1);
      auto updated_at = db::strict_f64(stmt, 2);
      auto access_count = db::strict_int64(stmt, 3);
      if (!created_at.ok() || !updated_at.ok() || !access_count.ok()) continue;
      auto it = facts.find(stmt.column_text_view(0));
      if (it != facts.end()) it->second = AgedFacts{*created_at, *updated_at, *access_count};
    }
  }
  return facts;
}

// The aged stamp of one result from its memory's facts; none without them.
void stamp_aged(const AgedFactsByRid& facts, RecallResult& r, double now) {
  auto it = facts.find(r.rid);
  if (it == facts.end() || !it->second) return;
  const AgedFacts& f = *it->second;
  // A creation time in the future counts as age 0 instead of a negative age. Created 8,640,000
  // seconds ago gives 100 days, which is stamped at 0 or 1 accesses and not at 2. The age comes
  // from created_at, but the date reported to the caller is updated_at.
  const double age_days = std::fmax(now - f.created_at, 0.0) / kSecsPerDay;
  if (f.access_count < kRarelyConfirmedAccesses && age_days > kAgedThresholdDays) {
    r.aged_last_verified = f.updated_at;
    r.why_retrieved.push_back(aged_warning(age_days));
  }
}

// The superseded stamp of one result; a failed read stamps nothing.
bool stamp_superseded(db::Statement& stmt, RecallResult& r) {
  // One statement serves all results, and the previous lookup may have stopped on a row, so it is
  // reset before the new rid is bound.
  stmt.reset();
  if (!stmt.bind_text(1, r.rid).ok()) return false;
  auto row = stmt.step();
  if (!row.ok() || !*row) return false;
  auto successor = db::strict_text(stmt, 0);
  // The result is changed only after the successor's rid has been read, so a failure never leaves
  // `superseded` set without `superseded_by`.
  if (!successor.ok()) return false;
  r.superseded = true;
  r.superseded_by = std::move(successor).value();
  r.why_retrieved.emplace_back(kSupersededWarning);
  return true;
}

}  // namespace

// A cached 604800 grows to 725760; a cached 30000000 would reach 36000000 and is held at 31536000.
// A memory that is not cached gets the fixed start value, without growth.
double reinforced_half_life(std::optional<double> cached) {
  if (!cached) return kReinforceUncachedHalfLifeSecs;
  return std::fmin(*cached * kReinforceGrowth, kReinforceMaxHalfLifeSecs);
}

// Only the end is trimmed, after lower-casing and blank collapsing: "Capital  ?!" becomes "capital
// ?!" and then "capital", the loop also taking the blank that the marks leave bare. Punctuation
// inside the query stays, and a query made only of these marks becomes empty, which
// record_recall_demand does not record.
std::string normalize_demand_query(std::string_view query_text) {
  std::string out = collapse_whitespace(lowercase_full(query_text));
  // "what is the capital?" and "What is the capital" are one question.
  while (!out.empty() && (out.back() == ' ' || out.back() == '!' || out.back() == '.' ||
                          out.back() == '?')) {
    out.pop_back();
  }
  return out;
}

// Works in three steps: the database row, then the cached row, then the operation log. An error
// returns at once and undoes nothing, so a failed log entry leaves the row and the cache
// reinforced.
Status KorvaneDB::reinforce(std::string_view rid) {
  const double now = now_secs();
  const std::optional<double> cached = scoring_cache_->read([&](const ScoringMap& rows) {
    auto it = rows.find(rid);
    return it == rows.end() ? std::nullopt : std::optional<double>(it->second.half_life);
  });
  // Written as it stands only when the memory was not cached; otherwise it is a fallback for when
  // the statement returns no usable half-life.
  double half_life = reinforced_half_life(cached);
  {
    // The growth applies to the stored half-life, in the statement that
    // writes it: another process may have reinforced the memory since this
    // handle cached it, and a value grown from the cache would undo that.
    ConnGuard guard = conn();
    // ?4 tells whether the memory was cached. If so, a stored 604800 becomes 725760, and a stored
    // NULL becomes the ceiling, because IFNULL supplies ?6. If not, ?2 replaces whatever is
    // stored. RETURNING hands back the value after the update, which the cache and the log then
    // use.
    KV_ASSIGN_OR_RETURN(
        db::Statement stmt,
        guard->prepare_cached("UPDATE memories SET last_access = ?1, half_life = CASE WHEN ?4 "
                              "THEN MIN(IFNULL(half_life * ?5, ?6), ?6) ELSE ?2 END, "
                              "access_count = access_count + 1 WHERE rid = ?3 RETURNING "
                              "half_life"));
    KV_TRY(stmt.bind_double(1, now));
    KV_TRY(stmt.bind_double(2, half_life));
    KV_TRY(stmt.bind_text(3, rid));
    KV_TRY(stmt.bind_int64(4, cached ? 1 : 0));
    KV_TRY(stmt.bind_double(5, kReinforceGrowth));
    KV_TRY(stmt.bind_double(6, kReinforceMaxHalfLifeSecs));
    KV_ASSIGN_OR_RETURN(bool row, stmt.step());
    // An unknown rid returns no row, and a column that is not a number is not read; in both cases
    // the computed value stays.
    if (row && (stmt.column_type(0) == db::ColumnType::kFloat ||
                stmt.column_type(0) == db::ColumnType::kInteger)) {
      half_life = stmt.column_double(0);
    }
    // The single step stopped on the returned row, so the statement is still active. Resetting it
    // ends the statement while the connection is still held.
    stmt.reset();
  }
  // Runs only after the statement succeeded, so a database error leaves the cache untouched. A
  // memory missing from the cache is not added. The half-life is the one the database returned,
  // but the access count is the cached one plus 1.
  scoring_cache_->write_reinforcement([&](ScoringMap& rows) {
    auto it = rows.find(rid);
    if (it == rows.end()) return 0;
    it->second.last_access = now;
    it->second.half_life = half_life;
    it->second.access_count += 1;
    return 0;
  });
  const nlohmann::json payload = {{"half_life", half_life},
                                  {"last_access", now},
                                  {"local_only", true},
                                  {"rid", std::string(rid)}};
  KV_TRY(log_op(kOpReinforce, std::string(rid), payload, std::nullopt));
  return ok_status();
}

namespace {

// The aged and superseded stamps of every result, the aged ones from
// `known` facts or, without them, from the memories as they are now.
Status stamp_trust(KorvaneDB& db, std::vector<RecallResult>& results,
                   const AgedFactsByRid* known) {
  if (results.empty()) return ok_status();
  // One reading of the clock for all results, so equal creation times give equal ages.
  const double now = now_secs();
  std::uint64_t superseded = 0;
  {
    ConnGuard guard = db.conn();
    // Declared outside the branch because `known` points to it for the rest of the block.
    AgedFactsByRid read;
    if (!known) {
      KV_ASSIGN_OR_RETURN(read, read_aged_facts(*guard, results));
      known = &read;
    }
    // The result is the link's target and its successor the source. With several active, selected
    // links, any one of them may be reported, as LIMIT 1 has no order.
    KV_ASSIGN_OR_RETURN(
        db::Statement successor,
        guard->prepare_cached("SELECT source_rid FROM record_links WHERE target_rid = ?1 AND "
                              "link_type = 'supersedes' AND status = 'active' AND "
                              "selection_state = 'selected' LIMIT 1"));
    // Most stores hold no "supersedes" link at all: one probe then saves a
    // lookup per result. A failed probe leaves the lookups to decide.
    const Result<bool> probed = exists_on(*guard, kAnySupersedingLinkSql);
    const bool any_successor = !probed.ok() || *probed;
    for (RecallResult& r : results) {
      stamp_aged(*known, r, now);
      if (any_successor && stamp_superseded(successor, r)) ++superseded;
    }
  }
  db.counters().superseded_served_since_boot.fetch_add(superseded);
  return ok_status();
}

// The aged facts of the results' memories as hydration fetched them.
AgedFactsByRid aged_facts_of(const std::vector<RecallResult>& results,
                             const TextMetadataMap& hydrated) {
  AgedFactsByRid facts;
  facts.reserve(results.size());
  for (const RecallResult& r : results) {
    auto it = hydrated.find(r.rid);
    // A result that hydration did not fetch gets an empty entry and therefore no aged stamp.
    facts.try_emplace(r.rid, it == hydrated.end() ? std::nullopt : it->second.aged);
  }
  return facts;
}

}  // namespace

Status KorvaneDB::stamp_trust_metadata(std::vector<RecallResult>& results) {
  return stamp_trust(*this, results, nullptr);
}

// Unlike the superseded lookup, any bind, step or column error here is returned, and results
// handled before it keep their stamps.
Status KorvaneDB::stamp_open_conflicts(std::vector<RecallResult>& results) {
  if (results.empty()) return ok_status();
  ConnGuard guard = conn();
  // Without an open conflict in the store no result has one to show.
  KV_ASSIGN_OR_RETURN(const bool any_open, exists_on(*guard, kAnyOpenConflictSql));
  if (!any_open) return ok_status();
  // At most three conflicts per result, on whichever side its rid stands, the most urgent first; a
  // priority outside the three named ones sorts last. Without the ranking, the limit could drop a
  // critical conflict in favour of a minor one.
  KV_ASSIGN_OR_RETURN(
      db::Statement stmt,
      guard->prepare_cached(
          "SELECT conflict_type, priority, memory_a, memory_b FROM conflicts WHERE status = "
          "'open' AND (memory_a = ?1 OR memory_b = ?1) ORDER BY CASE priority WHEN 'critical' "
          "THEN 0 WHEN 'high' THEN 1 WHEN 'medium' THEN 2 ELSE 3 END LIMIT 3"));
  for (RecallResult& r : results) {
    stmt.reset();
    KV_TRY(stmt.bind_text(1, r.rid));
    for (;;) {
      KV_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) break;
      KV_ASSIGN_OR_RETURN(std::string type, db::strict_text(stmt, 0));
      KV_ASSIGN_OR_RETURN(std::string priority, db::strict_text(stmt, 1));
      KV_ASSIGN_OR_RETURN(std::string a, db::strict_text(stmt, 2));
      KV_ASSIGN_OR_RETURN(std::string b, db::strict_text(stmt, 3));
      // Picks the side that is not this result; if both sides carry its rid, the name is its own.
      std::string other = a == r.rid ? std::move(b) : std::move(a);
      // Two open conflicts with the same memory give one entry in disputed_with but two warnings,
      // since their type or priority may differ.
      if (std::find(r.disputed_with.begin(), r.disputed_with.end(), other) ==
          r.disputed_with.end()) {
        r.disputed_with.push_back(other);
      }
      r.why_retrieved.push_back(conflict_warning(priority, type, other));
    }
  }
  return ok_status();
}

Status KorvaneDB::record_recall_demand(const std::optional<std::string>& ns,
                                       std::string_view query_text, double top_score,
                                       std::size_t result_count) {
  // The row would hold the query's text as it was given, so an encrypted store records no demand.
  if (is_encrypted()) return ok_status();
  const std::string normalized = normalize_demand_query(query_text);
  if (normalized.empty()) return ok_status();
  // No namespace is stored as an empty text and a blank one as "default", so the two count
  // separately. A NULL would not do here: SQLite treats NULLs in a unique key as distinct, and
  // repeats would not meet the conflict clause.
  std::string recorded_ns;
  if (ns) recorded_ns = is_blank(*ns) ? std::string(kDefaultNamespace) : *ns;
  const double now = now_secs();
  ConnGuard guard = conn();
  // Keeps sums rather than averages. Two recalls of one question with top scores 0.8 and 0.6 and
  // with 5 and 3 results leave count 2, sum_top_score 1.4 and sum_results 8. The sample text is
  // the latest spelling.
  KV_ASSIGN_OR_RETURN(
      db::Statement stmt,
      guard->prepare_cached(
          "INSERT INTO recall_demand (namespace, query_norm, sample_text, count, sum_top_score, "
          "sum_results, last_seen) VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6) ON CONFLICT(namespace, "
          "query_norm) DO UPDATE SET count = count + 1, sample_text = ?3, sum_top_score = "
          "sum_top_score + ?4, sum_results = sum_results + ?5, last_seen = ?6"));
  KV_TRY(stmt.bind_text(1, recorded_ns));
  KV_TRY(stmt.bind_text(2, normalized));
  KV_TRY(stmt.bind_text(3, query_text));
  KV_TRY(stmt.bind_double(4, top_score));
  KV_TRY(stmt.bind_int64(5, static_cast<std::int64_t>(result_count)));
  KV_TRY(stmt.bind_double(6, now));
  return stmt.run();
}

RecallAttemptOutcome finish_recall_attempt(KorvaneDB& db, std::vector<RecallResult> results,
                                           const RecallArgs& args, std::uint64_t epoch,
                                           std::int64_t weight_generation,
                                           const TextMetadataMap* hydrated) {
  // Has to come before every write: an attempt that is run again would otherwise reinforce its
  // memories and count its query twice.
  if (db.counters().correction_epoch.load() != epoch) {
    return std::optional<std::vector<RecallResult>>();
  }
  if (!args.skip_reinforce) {
    // Impressions are best effort: a failure is neither reported nor logged.
    (void)db.log_recall_impressions(results, args.query_embedding, args.namespace_,
                                    weight_generation);
    for (const RecallResult& r : results) {
      // A pack's row is read-only; the host row that may share its rid was
      // not the one recalled.
      if (r.pack) continue;
      Status st = db.reinforce(r.rid);
      if (!st.ok()) {
        KV_LOG(kWarn, kLogRecall, "reinforce failed; recall unaffected", {"rid", r.rid},
               {"error", st.error().message()});
      }
    }
  }
  KV_TRY(db.stamp_open_conflicts(results));
  if (args.skip_reinforce && hydrated) {
    // This recall wrote nothing to the memories since hydration read them.
    const AgedFactsByRid facts = aged_facts_of(results, *hydrated);
    KV_TRY(stamp_trust(db, results, &facts));
  } else {
    // Reads the rows after reinforcement, which matters at the threshold. A memory 100 days old
    // with 1 stored access has 2 after a successful reinforcement and gets no warning; with
    // reinforcement skipped it stays at 1 and is flagged.
    KV_TRY(db.stamp_trust_metadata(results));
  }
  if (args.query_text && !args.skip_reinforce) {
    // The first result's score stands for the recall. An empty recall still counts, adding 0.0 and
    // 0 results.
    const double top_score = results.empty() ? 0.0 : results.front().score;
    (void)db.record_recall_demand(args.namespace_, *args.query_text, top_score, results.size());
  }
  // Wrapped explicitly because an empty vector is a finished recall, whereas an absent one asks
  // for another attempt.
  return std::optional<std::vector<RecallResult>>(std::move(results));
}

}  // namespace korvane
