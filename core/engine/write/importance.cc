// Importance calibration against the namespace average, the average's upkeep
// inside each write, and the use-it-or-lose-it recalibration pass. The rules
// themselves are in base/calibration.h.

#include "engine/write/importance.h"

#include <cmath>
#include <limits>
#include <optional>

#include "base/calibration.h"
#include "base/log.h"
#include "engine/engine.h"
#include "engine/write/record.h"
#include "engine/store/savepoint.h"
#include "engine/index/scoring_cache.h"
#include "base/unix_time.h"
#include "base/log_targets.h"

namespace korvane {
namespace {

// The columns of a memory that the recalibration pass needs, copied out of the query so that no
// cursor is open while rows are updated.
struct Candidate {
  std::string rid;
  double importance = 0.0;
  std::int64_t access_count = 0;
  double last_access = 0.0;
};

Result<std::vector<Candidate>> read_candidates(db::Connection& conn) {
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      conn.prepare("SELECT rid, importance, access_count, last_access FROM "
                                   "memories WHERE consolidation_status = 'active' AND "
                                   "importance > ?1"));
  // The comparison is strict: a memory exactly at the minimum is not a candidate and is not
  // counted as scanned.
  KV_TRY(st.bind_double(1, kRecalibrationCandidateMin));
  std::vector<Candidate> rows;
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    rows.push_back(
        Candidate{st.column_text(0), st.column_double(1), st.column_int64(2), st.column_double(3)});
  }
  return rows;
}

// REQUIRES: the write connection, in the savepoint the candidates were read in.
Status write_adjustments(db::Connection& conn,
                         const std::vector<std::pair<std::string, double>>& changes) {
  // An empty list writes nothing and succeeds. The first failure stops the loop and leaves the
  // earlier updates to the caller's savepoint.
  for (const auto& [rid, importance] : changes) {
    KV_ASSIGN_OR_RETURN(db::Statement st,
                        conn.prepare_cached("UPDATE memories SET importance = ?1 WHERE rid = ?2"));
    KV_TRY(st.bind_double(1, importance));
    KV_TRY(st.bind_text(2, rid));
    KV_TRY(st.run());
  }
  return ok_status();
}

}  // namespace

// The ordered type keeps the keys in the sequence they are assigned here.
nlohmann::ordered_json ImportanceRecalibrationReport::to_json() const {
  nlohmann::ordered_json j;
  j["dry_run"] = dry_run;
  j["scanned"] = scanned;
  j["adjusted"] = adjusted;
  j["total_drift"] = total_drift;
  j["sample_rids"] = sample_rids;
  return j;
}

namespace {

// `exists` tells a namespace without a row from one whose row has a count of zero; the defaults
// stand for the former.
struct NamespaceAverage {
  bool exists = false;
  double ewma = 0.0;
  std::int64_t count = 0;
};

Result<NamespaceAverage> read_average(db::Connection& conn, const std::string& resolved) {
  KV_ASSIGN_OR_RETURN(
      db::Statement st,
      conn.prepare_cached("SELECT ewma, count FROM namespace_importance_stats WHERE namespace = ?1"));
  KV_TRY(st.bind_text(1, resolved));
  KV_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return NamespaceAverage{};
  return NamespaceAverage{true, st.column_double(0), st.column_int64(1)};
}

double calibrated_against(const std::string& resolved, const NamespaceAverage& average,
                          double raw) {
  // Without a row the value is measured against itself with a count of zero, so the first write of
  // a namespace needs no special case in the rule.
  const double ewma = average.exists ? average.ewma : raw;
  const std::int64_t count = average.exists ? average.count : 0;
  const double calibrated = calibrate_importance(raw, ewma, count);
  // Only the log entry depends on this test; the calibrated value is returned either way. The
  // tolerance keeps rounding noise out of the audit log.
  if (std::fabs(calibrated - raw) > std::numeric_limits<double>::epsilon()) {
    KV_LOG(kDebug, kLogAuditImportance, "deflated saturated importance", {"namespace", resolved},
           {"raw", raw}, {"calibrated", calibrated}, {"ewma", ewma}, {"count", count});
  }
  return calibrated;
}

}  // namespace

// Reads the average without moving it; `advance_importance_stats_in_tx` does that as a separate
// step, with the raw value rather than the calibrated one.
Result<double> calibrated_importance_on(db::Connection& conn, std::string_view ns, double raw) {
  const std::string resolved = resolve_namespace(ns);
  KV_ASSIGN_OR_RETURN(const NamespaceAverage average, read_average(conn, resolved));
  return calibrated_against(resolved, average, raw);
}

// Moves the average in one statement, so no value read earlier can go stale. The first write
// stores `raw` itself with a count of 1. If the weight were 0.1, an average of 0.5 and a raw value
// of 1.0 would give 0.9 * 0.5 + 0.1 * 1.0 = 0.55. The expressions after SET see the old row, so
// the test for a zero count is made before the increment. `BatchImportance::advance` repeats this
// arithmetic, and the two must change together.
Status advance_importance_stats_in_tx(db::Connection& conn, std::string_view ns, double raw) {
  KV_ASSIGN_OR_RETURN(
      db::Statement st,
      conn.prepare_cached(
          "INSERT INTO namespace_importance_stats (namespace, ewma, count, updated_at) "
          "VALUES (?1, ?2, 1, ?3) ON CONFLICT(namespace) DO UPDATE SET ewma = CASE WHEN "
          "namespace_importance_stats.count = 0 THEN ?2 ELSE (1.0 - ?4) * "
          "namespace_importance_stats.ewma + ?4 * ?2 END, count = "
          "namespace_importance_stats.count + 1, updated_at = ?3"));
  KV_TRY(st.bind_text(1, resolve_namespace(ns)));
  KV_TRY(st.bind_double(2, raw));
  KV_TRY(st.bind_double(3, now_secs()));
  KV_TRY(st.bind_double(4, kImportanceEwmaAlpha));
  return st.run();
}

struct BatchImportance::Entry {
  NamespaceAverage average;  // as read, with the batch's advances so far
  bool advanced = false;
};

// Defined here because `entries_` owns its entries through `unique_ptr`, whose deletion needs the
// complete `Entry`, and that type is defined only in this file.
BatchImportance::BatchImportance() = default;
BatchImportance::~BatchImportance() = default;

// Reads a namespace's row on first use and answers from memory afterwards. Keys are resolved
// names, so two spellings that resolve alike share one entry. A failed read adds no entry, and the
// next call tries again.
Result<BatchImportance::Entries::iterator> BatchImportance::entry(db::Connection& conn,
                                                                  std::string_view ns) {
  std::string resolved = resolve_namespace(ns);
  auto it = entries_.find(resolved);
  if (it == entries_.end()) {
    KV_ASSIGN_OR_RETURN(const NamespaceAverage average, read_average(conn, resolved));
    it = entries_.emplace(std::move(resolved), std::make_unique<Entry>(Entry{average})).first;
  }
  return it;
}

// Sees the advances made so far in the batch although none is stored yet, so each item is
// calibrated as if the earlier ones had been written singly.
Result<double> BatchImportance::calibrated(db::Connection& conn, std::string_view ns, double raw) {
  KV_ASSIGN_OR_RETURN(const Entries::iterator it, entry(conn, ns));
  return calibrated_against(it->first, it->second->average, raw);
}

// Changes memory only; nothing reaches the table until `write`. A later `calibrated` call for the
// namespace already includes this value.
Status BatchImportance::advance(db::Connection& conn, std::string_view ns, double raw) {
  KV_ASSIGN_OR_RETURN(const Entries::iterator it, entry(conn, ns));
  Entry* const e = it->second.get();
  e->advanced = true;
  NamespaceAverage& a = e->average;
  // What `advance_importance_stats_in_tx`'s statement computes, in the same
  // order of operations, so that the stored average is the same to the bit.
  if (!a.exists || a.count == 0) {
    a.ewma = raw;
  } else {
    const double kept = (1.0 - kImportanceEwmaAlpha) * a.ewma;
    const double added = kImportanceEwmaAlpha * raw;
    a.ewma = kept + added;
  }
  // Has to come before `exists` is set: a new namespace starts at 1, while an existing row with a
  // count of 3 goes to 4.
  a.count = a.exists ? a.count + 1 : 1;
  a.exists = true;
  return ok_status();
}

// Stores the final averages and counts, one statement per namespace however many items advanced
// it. These are absolute values that replace the row, so the first read and this write belong in
// one transaction; an advance by another writer in between would be lost.
Status BatchImportance::write(db::Connection& conn) {
  const double now = now_secs();
  for (const auto& [resolved, e] : entries_) {
    // A namespace that was only calibrated against keeps its row and its `updated_at` untouched.
    if (!e->advanced) continue;
    KV_ASSIGN_OR_RETURN(
        db::Statement st,
        conn.prepare_cached(
            "INSERT INTO namespace_importance_stats (namespace, ewma, count, updated_at) "
            "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(namespace) DO UPDATE SET "
            "ewma = excluded.ewma, count = excluded.count, updated_at = excluded.updated_at"));
    KV_TRY(st.bind_text(1, resolved));
    KV_TRY(st.bind_double(2, e->average.ewma));
    KV_TRY(st.bind_int64(3, e->average.count));
    KV_TRY(st.bind_double(4, now));
    KV_TRY(st.run());
  }
  return ok_status();
}

Result<double> KorvaneDB::calibrated_importance(std::string_view ns, double raw) {
  ConnGuard guard = conn();
  return calibrated_importance_on(*guard, ns, raw);
}

// Lowers the importance of active memories whose use no longer supports it, first in the table and
// then in the scoring cache. A dry run takes the same path through the candidates and reports the
// same figures, but stops before the first write.
Result<ImportanceRecalibrationReport> KorvaneDB::recalibrate_unused_importance(bool dry_run) {
  const double now = now_secs();
  ImportanceRecalibrationReport report;
  report.dry_run = dry_run;
  std::vector<std::pair<std::string, double>> changes;
  {
    // The caps are written in the transaction they were read in: another
    // process's importance change committed in between would otherwise be
    // overwritten by a value derived from the one it replaced.
    ConnGuard guard = conn();
    // Declared after the guard, so on an early return it is destroyed first, while the connection
    // is still held. It stays empty in a dry run, which writes nothing.
    std::optional<SavepointGuard> savepoint;
    if (!dry_run) {
      KV_ASSIGN_OR_RETURN(SavepointGuard sp, SavepointGuard::open(guard->raw(), "importance_recal"));
      savepoint.emplace(std::move(sp));
    }
    KV_ASSIGN_OR_RETURN(const std::vector<Candidate> rows, read_candidates(*guard));
    report.scanned = rows.size();
    for (const Candidate& row : rows) {
      if (row.importance <= kRecalibrationCandidateMin) continue;
      // The minimum means the pass can only lower a value. Importance 0.9 with a cap of 0.6
      // becomes 0.6, a drop of 0.3; with a cap of 0.95 it stays 0.9 and the drop is 0.
      const double capped =
          std::min(row.importance, unused_importance_cap(now, row.last_access, row.access_count));
      const double drop = row.importance - capped;
      // Skips drops too small to be worth a write. Put as a negation so that a NaN drop is skipped
      // too.
      if (!(drop > kRecalibrationSignificance)) continue;
      ++report.adjusted;
      report.total_drift += drop;
      // Limits only the rids shown in the report; `changes` below still receives every adjusted
      // memory.
      if (report.sample_rids.size() < kRecalibrationSampleLimit) {
        report.sample_rids.push_back(row.rid);
      }
      changes.emplace_back(row.rid, capped);
    }
    if (dry_run) return report;
    KV_TRY(write_adjustments(*guard, changes));
    // `savepoint` is set here because a dry run has already returned.
    KV_TRY(savepoint->release());
  }
  if (changes.empty()) return report;
  // Comes after the release, so a failed write returns with the cache unchanged, and after the
  // block, so the connection is not held while the cache is locked.
  scoring_cache_->write([&](ScoringMap& map) {
    for (const auto& [rid, importance] : changes) {
      // A memory that is not in the cache is passed over rather than added, since only its
      // importance is known here.
      if (auto it = map.find(rid); it != map.end()) it->second.importance = importance;
    }
  });
  KV_LOG(kInfo, kLogAuditImportance, "unused-importance recalibration complete",
         {"scanned", report.scanned}, {"adjusted", report.adjusted},
         {"total_drift", report.total_drift});
  return report;
}

}  // namespace korvane
