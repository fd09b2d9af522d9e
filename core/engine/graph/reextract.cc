// Re-extraction: the current extractors and admission test applied again to
// what a store already holds.

#include "base/encryption.h"
#include "engine/graph/graph_ops.h"
#include "engine/store/savepoint.h"
#include "knowledge/extraction.h"
#include "knowledge/token_case.h"

namespace korvane {
namespace {

// Memories are read, and entity deletions grouped, this many at a time, so no
// pass holds a large result set or the write connection for a full scan.
constexpr std::int64_t kReextractPage = 500;
// Names handled per hold of the write connection: 1,200 names take three holds of 500, 500 and
// 200.
constexpr std::size_t kDeleteChunk = 500;

// Spliced into SQL as an IN list, parentheses included. reextract_claims deletes all claims of
// these extractors and then regenerates them from the memories, so an extractor belongs here only
// if ingest_extracted_claims_counted can write its claims again.
constexpr std::string_view kMachineExtractors = "('heuristic_v1','learned_v1')";
// Relations too weak to protect a refused name, whoever stated them. judge_names excludes them
// from its count and delete_names deletes them, so the two conditions must stay opposites.
constexpr std::string_view kWeakRelations = "('co_occurs_with','related_to','mentions')";

// The condition is raw SQL placed after WHERE; an empty one counts every entity.
struct EntityClass {
  std::string_view key;
  std::string_view condition;
};
// Classes overlap and do not add up to the total: "S3" is in both all_caps and has_digit. The
// comparison with lower(name) keeps letterless names such as "1990" out of all_caps. Words are
// counted by spaces, so "Bank of New York" with three spaces has four. The letter test covers A to
// Z only, so a name in another script falls under no_letters.
constexpr std::array<EntityClass, 6> kEntityClasses = {{
    {"total", ""},
    {"all_caps", "name = upper(name) AND name <> lower(name) AND length(name) >= 2"},
    {"has_digit", "name GLOB '*[0-9]*'"},
    {"no_letters", "NOT name GLOB '*[A-Za-z]*'"},
    {"four_plus_words", "(length(name) - length(replace(name,' ',''))) >= 3"},
    {"long", "length(name) >= 40"},
}};

// The count belongs to the statement just run, so it has to be read before anything else runs on
// the connection. Pass bind1 only when the SQL contains ?1.
Result<std::int64_t> run_counted(db::Connection& conn, std::string_view sql,
                                 std::optional<std::string_view> bind1) {
  KV_ASSIGN_OR_RETURN(db::Statement s, conn.prepare(sql));
  if (bind1) KV_TRY(s.bind_text(1, *bind1));
  KV_TRY(s.run());
  return conn.changes();
}

// The rowid is the paging cursor. The text is as stored, so in an encrypted store it must be
// decrypted before use.
struct MemoryRow {
  std::int64_t rowid = 0;
  std::string rid;
  std::string text;
  std::string ns;
};

// Pages by rowid instead of an offset, so rows changed between pages cannot shift the position. An
// empty page means the end: 1,200 memories give 500, 500, 200 and then none. The connection is
// released on return, which lets the caller run operations that take it themselves.
Result<std::vector<MemoryRow>> read_page(KorvaneDB& db, std::int64_t after,
                                         const std::optional<std::string>& ns) {
  std::string sql =
      "SELECT rowid, rid, text, namespace FROM memories WHERE consolidation_status = 'active' "
      "AND rowid > ?1";
  if (ns) sql += " AND namespace = ?3";
  sql += " ORDER BY rowid LIMIT ?2";
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare(sql));
  KV_TRY(s.bind_int64(1, after));
  KV_TRY(s.bind_int64(2, kReextractPage));
  // ?3 exists in the SQL only when a namespace was given, so it is bound under the same condition.
  if (ns) KV_TRY(s.bind_text(3, *ns));
  std::vector<MemoryRow> rows;
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    rows.push_back(MemoryRow{s.column_int64(0), s.column_text(1), s.column_text(2),
                             s.column_text(3)});
  }
  return rows;
}

// Sorts the refused names into kept (a substantive claim uses them) and
// removed, under one hold of the write connection.
Status judge_names(KorvaneDB& db, const std::vector<std::string>& names,
                   EntityAdmissionReport& report, std::vector<std::string>& kept,
                   std::vector<std::string>& removed) {
  ConnGuard guard = db.conn();
  // The lookup is built on the held connection, so the guard is declared first and outlives it.
  const graph::LexiconLookup lookup = graph::lexicon_on(*guard);
  KV_ASSIGN_OR_RETURN(db::Statement s,
                      guard->prepare("SELECT COUNT(*) FROM claims WHERE tombstoned = 0 AND "
                                     "extractor NOT IN " + std::string(kMachineExtractors) +
                                     " AND rel_type NOT IN " + std::string(kWeakRelations) +
                                     " AND (src = ?1 OR dst = ?1)"));
  for (const std::string& name : names) {
    // Admitted names enter neither list, so no later step touches them.
    if (graph::admit_entity_with(name, lookup)) continue;
    ++report.inadmissible;
    KV_TRY(s.bind_text(1, name));
    KV_TRY(s.step_row());
    const std::int64_t protecting = s.column_int64(0);
    // The statement is reused for each name: the count is read first, then the reset allows the
    // next bind.
    s.reset();
    if (protecting > 0) {
      ++report.kept_by_claims;
      kept.push_back(name);
    } else {
      removed.push_back(name);
    }
  }
  return Status();
}

// Removes the links of every name given. With `whole` it also removes the weak and machine claims
// at either end and the entity row itself; without it the entity stays, because a substantive
// claim still refers to it.
Status delete_names(KorvaneDB& db, const std::vector<std::string>& names, bool whole,
                    EntityAdmissionReport& report) {
  // The parentheses around the OR matter: AND binds tighter, so without them every machine claim
  // in the store would be deleted, whatever its ends.
  const std::string claims_sql = "DELETE FROM claims WHERE (extractor IN " +
                                 std::string(kMachineExtractors) + " OR rel_type IN " +
                                 std::string(kWeakRelations) + ") AND (src = ?1 OR dst = ?1)";
  for (std::size_t start = 0; start < names.size(); start += kDeleteChunk) {
    const std::size_t end = std::min(names.size(), start + kDeleteChunk);
    // Taken anew for each chunk, so other users of the connection can get in between chunks.
    ConnGuard guard = db.conn();
    for (std::size_t i = start; i < end; ++i) {
      KV_ASSIGN_OR_RETURN(std::int64_t links,
                          run_counted(*guard, "DELETE FROM memory_entities WHERE entity_name = ?1",
                                      names[i]));
      report.links_removed += static_cast<std::uint64_t>(links);
      if (!whole) continue;
      KV_ASSIGN_OR_RETURN(std::int64_t claims, run_counted(*guard, claims_sql, names[i]));
      // A claim between two refused names is counted once, as the first of them already deletes
      // it.
      report.claims_removed += static_cast<std::uint64_t>(claims);
      KV_ASSIGN_OR_RETURN(std::int64_t rows,
                          run_counted(*guard, "DELETE FROM entities WHERE name = ?1", names[i]));
      report.entities_removed += static_cast<std::uint64_t>(rows);
    }
  }
  return Status();
}

nlohmann::json count_map_json(const NamedCounts& m) {
  // Starting from an explicit object makes an empty map print as {} and not as null.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

}  // namespace

nlohmann::json ReextractReport::to_json() const {
  // A null namespace means the run covered the whole store.
  return {{"namespace", ns ? nlohmann::json(*ns) : nlohmann::json(nullptr)},
          {"dry_run", dry_run},
          {"memories_scanned", memories_scanned},
          {"claims_removed", claims_removed},
          {"claims_written", claims_written},
          {"before_by_rel", count_map_json(before_by_rel)},
          {"after_by_rel", count_map_json(after_by_rel)}};
}

// Scanned names are either admitted or inadmissible, and inadmissible ones are either
// kept_by_claims or due for removal. With 4 scanned, 3 inadmissible and 1 kept, a real run removes
// 2.
nlohmann::json EntityAdmissionReport::to_json() const {
  return {{"dry_run", dry_run},
          {"entities_scanned", entities_scanned},
          {"inadmissible", inadmissible},
          {"kept_by_claims", kept_by_claims},
          {"lexicon_memories", lexicon_memories},
          {"entities_removed", entities_removed},
          {"links_removed", links_removed},
          {"claims_removed", claims_removed},
          {"before_classes", count_map_json(before_classes)},
          {"after_classes", count_map_json(after_classes)}};
}

// A relation without live machine claims is absent from the map, not present with 0.
Result<NamedCounts> extracted_claims_by_rel(KorvaneDB& db, const std::optional<std::string>& ns) {
  std::string sql = "SELECT rel_type, COUNT(*) FROM claims WHERE tombstoned = 0 AND extractor IN " +
                    std::string(kMachineExtractors);
  if (ns) sql += " AND namespace = ?1";
  sql += " GROUP BY rel_type";
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare(sql));
  if (ns) KV_TRY(s.bind_text(1, *ns));
  NamedCounts out;
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    out[s.column_text(0)] = s.column_int64(1);
  }
  return out;
}

Result<NamedCounts> entity_classes(KorvaneDB& db) {
  // One hold covers all the counts, so they describe the same state of the table. Every class gets
  // a key, even at 0.
  ConnGuard guard = db.conn();
  NamedCounts out;
  for (const EntityClass& c : kEntityClasses) {
    std::string sql = "SELECT COUNT(*) FROM entities";
    if (!c.condition.empty()) sql += " WHERE " + std::string(c.condition);
    KV_ASSIGN_OR_RETURN(std::int64_t n, guard->query_int64(sql));
    out[std::string(c.key)] = n;
  }
  return out;
}

Result<std::uint64_t> rebuild_token_case_stats(KorvaneDB& db, db::Connection& conn) {
  KV_TRY(conn.exec("DELETE FROM token_case_stats"));
  // An encrypted store is left with an empty table and reports no memories.
  if (db.is_encrypted()) return std::uint64_t{0};
  // The texts are copied out and the read statement closed before any observation is written.
  std::vector<std::string> texts;
  {
    KV_ASSIGN_OR_RETURN(db::Statement s,
                        conn.prepare("SELECT text FROM memories WHERE consolidation_status = "
                                     "'active'"));
    while (true) {
      KV_ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      texts.push_back(s.column_text(0));
    }
  }
  // Groups the writes so that a failure undoes every observation recorded since this point. The
  // delete above lies outside it and is not undone here.
  KV_TRY(conn.exec("SAVEPOINT token_case_rebuild"));
  for (const std::string& text : texts) {
    Status st = graph::record_token_case_observations(false, conn, text);
    // ROLLBACK TO undoes the writes but leaves the savepoint open, hence the RELEASE after it.
    if (!st.ok()) {
      (void)conn.exec("ROLLBACK TO token_case_rebuild; RELEASE token_case_rebuild");
      return std::move(st).error();
    }
  }
  KV_TRY(conn.exec("RELEASE token_case_rebuild"));
  return static_cast<std::uint64_t>(texts.size());
}

Result<ReextractReport> reextract_claims(KorvaneDB& db, const std::optional<std::string>& ns,
                                         bool dry_run) {
  ReextractReport report;
  report.ns = ns;
  report.dry_run = dry_run;
  KV_ASSIGN_OR_RETURN(report.before_by_rel, extracted_claims_by_rel(db, ns));
  // Gives a dry run equal before and after counts; a real run overwrites the second at the end.
  report.after_by_rel = report.before_by_rel;
  {
    ConnGuard guard = db.conn();
    std::string sql = "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active'";
    if (ns) sql += " AND namespace = ?1";
    KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare(sql));
    if (ns) KV_TRY(s.bind_text(1, *ns));
    KV_TRY(s.step_row());
    report.memories_scanned = static_cast<std::uint64_t>(s.column_int64(0));
  }
  // Returning before the transaction check lets a dry run work inside a host transaction too.
  if (dry_run) return report;
  KV_TRY(refuse_inside_host_transaction(db));  // the graph index is rebuilt from the rows
  {
    ConnGuard guard = db.conn();
    // Takes tombstoned claims as well, so claims_removed can exceed the sum of before_by_rel,
    // which counts live ones only.
    std::string sql = "DELETE FROM claims WHERE extractor IN " + std::string(kMachineExtractors);
    if (ns) sql += " AND namespace = ?1";
    KV_ASSIGN_OR_RETURN(std::int64_t removed,
                        run_counted(*guard, sql,
                                    ns ? std::optional<std::string_view>(*ns) : std::nullopt));
    report.claims_removed = static_cast<std::uint64_t>(removed);
  }
  // The earlier count was the dry run's answer; from here the memories actually visited are
  // counted.
  report.memories_scanned = 0;
  std::int64_t last_rowid = 0;
  while (true) {
    KV_ASSIGN_OR_RETURN(std::vector<MemoryRow> page, read_page(db, last_rowid, ns));
    if (page.empty()) break;
    for (MemoryRow& row : page) {
      // Advanced before anything can skip the row. Otherwise a page ending in unreadable rows
      // would be read again without end.
      last_rowid = row.rowid;
      ++report.memories_scanned;
      if (db.encryption() != nullptr) {
        auto opened = db.encryption()->decrypt_string(row.text);
        // A text that does not decrypt counts as scanned but yields no claim, and the pass goes
        // on.
        if (!opened.ok()) continue;
        row.text = std::move(*opened);
      }
      // Both calls take the write connection themselves, so it must not be held in this loop. Each
      // claim goes into its memory's own namespace, also when the run covers all of them.
      const std::vector<std::string> entities = extract_entities_for(db, row.text);
      report.claims_written +=
          ingest_extracted_claims_counted(db, row.rid, row.text, row.ns, entities);
    }
  }
  // The purge deleted rows directly, so the index has to be rebuilt from what is left.
  KV_TRY(db.rebuild_graph_index());
  KV_ASSIGN_OR_RETURN(report.after_by_rel, extracted_claims_by_rel(db, ns));
  return report;
}

Result<EntityAdmissionReport> reextract_entities(KorvaneDB& db, bool dry_run) {
  EntityAdmissionReport report;
  report.dry_run = dry_run;
  KV_ASSIGN_OR_RETURN(report.before_classes, entity_classes(db));
  {
    ConnGuard guard = db.conn();
    // Must come before judging, because admission reads this lexicon. It is rebuilt in a dry run
    // as well, so the reported verdicts rest on current statistics.
    KV_ASSIGN_OR_RETURN(report.lexicon_memories, rebuild_token_case_stats(db, *guard));
  }
  report.after_classes = report.before_classes;
  // All names are collected and the connection released first, since judge_names takes it again.
  std::vector<std::string> names;
  {
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare("SELECT name FROM entities ORDER BY name"));
    while (true) {
      KV_ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      names.push_back(s.column_text(0));
    }
  }
  report.entities_scanned = names.size();
  std::vector<std::string> kept;
  std::vector<std::string> removed;
  KV_TRY(judge_names(db, names, report, kept, removed));
  if (dry_run) return report;
  KV_TRY(refuse_inside_host_transaction(db));  // as above
  // Kept names lose only their memory links; removed ones lose their claims and entity rows too.
  KV_TRY(delete_names(db, kept, false, report));
  KV_TRY(delete_names(db, removed, true, report));
  KV_TRY(db.rebuild_graph_index());
  KV_ASSIGN_OR_RETURN(report.after_classes, entity_classes(db));
  return report;
}

}  // namespace korvane
