#include "engine/pack/seal.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <string_view>
#include <system_error>

#include "base/sqlite.h"
#include "engine/engine.h"
#include "knowledge/token_case.h"
#include "engine/index/search_state.h"
#include "engine/pack/pack_errors.h"
#include "engine/pack/pack_file.h"

namespace korvane::pack {
namespace {

// The store's private and per-user tables, emptied in every pack. A missing
// table is no fault: the pack simply has nothing there. Any other failure
// is: the pack would carry the very rows it must not.
constexpr std::string_view kPrivateTables[] = {
    "oplog",
    "sessions",
    "idempotency_claims",
    "recall_impressions",
    "rollup_impressions",
    "rollup_impression_children",
    "rollup_impression_outcomes",
    "rollup_impression_additions",
    "recall_demand",
    "conversation_turns",
    "learned_weights_history",
    "namespace_importance_stats",
    "skill_outcomes",
    "tasks",
};

// What would otherwise carry rows that are not in the pack into it: ledgers
// that cite a memory the reduction removed (a revision keeps the prior text,
// a pattern or trigger its description and context), and the sealing store's
// own peers, trust list and installed packs. Unlike the private tables these
// must succeed: a pack that still holds them is not the pack the caller
// asked for. A citation list that is not valid JSON cannot be checked, so
// its row goes too.
constexpr std::string_view kOrphanCleanup[] = {
    "DELETE FROM record_revisions WHERE rid NOT IN (SELECT rid FROM memories)",
    "DELETE FROM conflicts WHERE memory_a NOT IN (SELECT rid FROM memories) "
    "OR memory_b NOT IN (SELECT rid FROM memories)",
    "DELETE FROM patterns WHERE pattern_id IN (SELECT pattern_id FROM pattern_evidence "
    "WHERE rid NOT IN (SELECT rid FROM memories)) "
    "OR NOT json_valid(evidence_rids) "
    "OR EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(patterns.evidence_rids) "
    "THEN patterns.evidence_rids ELSE '[]' END) AS e "
    "WHERE e.value NOT IN (SELECT rid FROM memories))",
    "DELETE FROM pattern_evidence WHERE pattern_id NOT IN (SELECT pattern_id FROM patterns)",
    "DELETE FROM pattern_entities WHERE pattern_id NOT IN (SELECT pattern_id FROM patterns)",
    "DELETE FROM trigger_log WHERE trigger_id IN (SELECT trigger_id FROM trigger_source_rids "
    "WHERE rid NOT IN (SELECT rid FROM memories)) "
    "OR NOT json_valid(source_rids) "
    "OR EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(trigger_log.source_rids) "
    "THEN trigger_log.source_rids ELSE '[]' END) AS s "
    "WHERE s.value NOT IN (SELECT rid FROM memories))",
    "DELETE FROM trigger_source_rids WHERE trigger_id NOT IN (SELECT trigger_id FROM trigger_log)",
    // Feedback and labels on removed memories: a feedback row keeps the
    // query text that led to the memory.
    "DELETE FROM recall_feedback WHERE rid NOT IN (SELECT rid FROM memories)",
    "DELETE FROM ranking_labels WHERE rid NOT IN (SELECT rid FROM memories)",
    "DELETE FROM label_requests WHERE rid NOT IN (SELECT rid FROM memories)",
    // Links, unlinks, synthesis dependencies and consolidation members with
    // either end removed (the end still in the pack would keep the other's
    // rid in the file, and a link its caller-chosen type), and replication
    // notes on removed memories.
    "DELETE FROM record_links WHERE source_rid NOT IN (SELECT rid FROM memories) "
    "OR target_rid NOT IN (SELECT rid FROM memories)",
    "DELETE FROM record_link_removals WHERE source_rid NOT IN (SELECT rid FROM memories) "
    "OR target_rid NOT IN (SELECT rid FROM memories)",
    "DELETE FROM synthesis_dependencies WHERE synthesis_rid NOT IN (SELECT rid FROM memories) "
    "OR source_rid NOT IN (SELECT rid FROM memories)",
    "DELETE FROM consolidation_members WHERE consolidation_rid NOT IN (SELECT rid FROM memories) "
    "OR source_rid NOT IN (SELECT rid FROM memories)",
    "DELETE FROM replication_apply_log WHERE rid NOT IN (SELECT rid FROM memories)",
    "DELETE FROM sync_peers",
    "DELETE FROM trusted_publishers",
    "DELETE FROM pack_mounts",
};

// Merges the full-text index into one segment, which drops the entries of
// deleted rows; the VACUUM after it then leaves no page that held them.
constexpr std::string_view kFtsOptimize =
    "INSERT INTO memories_fts(memories_fts) VALUES ('optimize')";

// True when anything, a dangling link included, already has the name.
bool destination_taken(const std::string& dest) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(dest, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

Status run(db::Connection& conn, std::string_view sql) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare(sql));
  return stmt.run();
}

// Runs `sql`, which deletes from `table`, when the copy has that table.
Status delete_if_present(db::Connection& conn, std::string_view table, std::string_view sql) {
  KV_ASSIGN_OR_RETURN(std::optional<std::string> present, pack_object_type(conn, table));
  if (!present) return ok_status();
  return run(conn, sql);
}

// Creates the destination empty, which the copy then fills: what a failed
// seal removes is then only ever its own file. False when it could not be
// created for another reason than being there, which the copy reports.
Result<bool> claim_destination(const std::string& dest, const std::string& file_name) {
  const int fd = ::open(file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return Error::pack_destination_exists(dest);
    return false;
  }
  ::close(fd);
  return true;
}

// Removes a seal's own unfinished file and the journal files SQLite may
// have left beside it.
void remove_unfinished(const std::string& file_name) {
  std::error_code ignored;
  for (const char* suffix : {"-journal", "-wal", "-shm", ""}) {
    std::filesystem::remove(file_name + suffix, ignored);
  }
}

// Recounts the token-case lexicon from the active rows, as re-extraction
// would, but summed in memory and written once per distinct token: a pack of
// 100,000 memories has a few thousand tokens and a million observations.
Status recount_lexicon(db::Connection& conn) {
  using Counts = std::array<std::int64_t, 3>;  // lower, cap_mid, cap_start
  std::unordered_map<std::string, Counts> counts;
  {
    KV_ASSIGN_OR_RETURN(db::Statement texts,
                        conn.prepare("SELECT text FROM memories "
                                     "WHERE consolidation_status = 'active'"));
    while (true) {
      KV_ASSIGN_OR_RETURN(bool has_row, texts.step());
      if (!has_row) break;
      for (auto& [token, cls] : graph::token_case_observations(texts.column_text_view(0))) {
        Counts& c = counts[std::move(token)];
        ++c[cls == graph::TokenCase::kLower ? 0 : cls == graph::TokenCase::kCapMid ? 1 : 2];
      }
    }
  }
  KV_TRY(run(conn, "DELETE FROM token_case_stats"));
  KV_ASSIGN_OR_RETURN(db::Statement insert,
                      conn.prepare("INSERT INTO token_case_stats (token, lower_n, cap_mid_n, "
                                   "cap_start_n) VALUES (?1, ?2, ?3, ?4)"));
  for (const auto& [token, c] : counts) {
    KV_TRY(insert.bind_text(1, token));
    for (int i = 0; i < 3; ++i) KV_TRY(insert.bind_int64(i + 2, c[i]));
    KV_TRY(insert.run());
    insert.reset();
  }
  return ok_status();
}

Status copy_store(KorvaneDB& db, const std::string& file_name) {
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare("VACUUM INTO ?1"));
  KV_TRY(stmt.bind_text(1, file_name));
  return stmt.run();
}

// What a namespace pack keeps of the knowledge graph: the claims,
// propositions, aliases and learned relation templates of its own namespace,
// the entity links of its own memories, and only the entities those name.
// Everything else names or describes other namespaces' memories.
constexpr std::string_view kForeignKnowledge[] = {
    "DELETE FROM claims WHERE namespace != ?1",
    "DELETE FROM propositions WHERE namespace != ?1 AND proposition_id NOT IN "
    "(SELECT proposition_id FROM claims WHERE proposition_id IS NOT NULL)",
    "DELETE FROM entity_aliases WHERE namespace != ?1",
    "DELETE FROM learned_relation_patterns WHERE namespace != ?1",
    "DELETE FROM learned_relation_pattern_support WHERE namespace != ?1",
};
constexpr std::string_view kOrphanKnowledge[] = {
    // The derived states of the propositions just removed, which would
    // otherwise dangle from the file's foreign keys.
    "DELETE FROM contest_state WHERE proposition_id NOT IN "
    "(SELECT proposition_id FROM propositions)",
    "DELETE FROM mobility_state WHERE proposition_id NOT IN "
    "(SELECT proposition_id FROM propositions)",
    "DELETE FROM memory_entities WHERE memory_rid NOT IN (SELECT rid FROM memories)",
    "DELETE FROM entities WHERE name NOT IN (SELECT entity_name FROM memory_entities) "
    "AND name NOT IN (SELECT entity_name_norm FROM memory_entities "
    "WHERE entity_name_norm IS NOT NULL) "
    "AND name NOT IN (SELECT src FROM claims) AND name NOT IN (SELECT dst FROM claims) "
    "AND name NOT IN (SELECT canonical_name FROM entity_aliases)",
};

Status drop_foreign_knowledge(db::Connection& conn, std::string_view ns) {
  for (std::string_view sql : kForeignKnowledge) {
    KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare(sql));
    KV_TRY(stmt.bind_text(1, ns));
    KV_TRY(stmt.run());
  }
  for (std::string_view sql : kOrphanKnowledge) KV_TRY(run(conn, sql));
  return ok_status();
}

// What the publisher's recall hides as superseded: the targets of active,
// selected "supersedes" links.
constexpr std::string_view kSupersededMemories =
    "DELETE FROM memories WHERE rid IN (SELECT target_rid FROM record_links "
    "WHERE link_type = 'supersedes' AND status = 'active' AND selection_state = 'selected')";

// Runs the statements of one transaction; the first failure rolls back.
Status reduce_in_tx(db::Connection& conn, const std::optional<std::string>& ns,
                    bool exclude_superseded) {
  if (ns) {
    KV_ASSIGN_OR_RETURN(db::Statement stmt,
                        conn.prepare("DELETE FROM memories WHERE namespace != ?1"));
    KV_TRY(stmt.bind_text(1, *ns));
    KV_TRY(stmt.run());
  }
  KV_TRY(run(conn, "DELETE FROM memories WHERE consolidation_status = 'tombstoned'"));
  // A pack serves no more than its publisher does. Decided here, before the
  // links it reads are cleaned up, so that the content digest covers it: a
  // pack's links are not digested and cannot be trusted at mount.
  if (exclude_superseded) KV_TRY(run(conn, kSupersededMemories));
  KV_TRY(delete_if_present(conn, "memory_chunks",
                           "DELETE FROM memory_chunks WHERE rid NOT IN (SELECT rid FROM memories)"));
  for (std::string_view table : kPrivateTables) {
    KV_TRY(delete_if_present(conn, table, "DELETE FROM " + std::string(table)));
  }
  for (std::string_view sql : kOrphanCleanup) KV_TRY(run(conn, sql));
  // The token-case lexicon counts the words of every namespace's texts and
  // cannot be split by namespace; the pack's own is recounted from its rows.
  if (ns) KV_TRY(drop_foreign_knowledge(conn, *ns));
  if (ns) KV_TRY(recount_lexicon(conn));
  return ok_status();
}

Status reduce(db::Connection& conn, const std::optional<std::string>& ns,
              bool exclude_superseded) {
  KV_TRY(conn.exec("BEGIN DEFERRED"));
  Status reduced = reduce_in_tx(conn, ns, exclude_superseded);
  if (!reduced.ok()) {
    (void)conn.exec("ROLLBACK");
    return reduced;
  }
  return conn.exec("COMMIT");
}

Status write_manifest(db::Connection& conn, const std::string& dest, const PackManifest& m) {
  KV_ASSIGN_OR_RETURN(std::string json, manifest_to_json(m, dest));
  KV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)"));
  KV_TRY(stmt.bind_text(1, kManifestKey));
  KV_TRY(stmt.bind_text(2, json));
  return stmt.run();
}

Result<PackManifest> write_pack(KorvaneDB& db, const std::string& dest,
                                const std::string& file_name, PackManifest manifest,
                                const std::optional<std::string>& ns) {
  KV_TRY(copy_store(db, file_name));
  auto opened = db::Connection::open(file_name);
  if (!opened.ok()) return Error::pack_open(dest, sqlite_reason(opened.error()));
  db::Connection& conn = *opened;
  // A handle opened without a key cannot tell whether another one has given
  // the store a key since; the copy can.
  KV_ASSIGN_OR_RETURN(std::optional<std::string> encrypted,
                      pack_meta(conn, "encryption_enabled"));
  if (encrypted == "1") return Error::pack_encrypted(dest);
  KV_TRY(conn.exec("PRAGMA journal_mode = DELETE"));
  KV_TRY(reduce(conn, ns, db.status_read_policy()));

  KV_ASSIGN_OR_RETURN(auto digest, compute_content_digest(conn));
  manifest.content_digest = std::move(digest.first);
  manifest.corpus_rows = digest.second;
  manifest.namespace_ = ns;
  // A floor that is not finite is written as null; the manifest returned is
  // the one written, so it has none either.
  if (manifest.recommended_min_similarity && !std::isfinite(*manifest.recommended_min_similarity)) {
    manifest.recommended_min_similarity.reset();
  }
  KV_TRY(write_manifest(conn, dest, manifest));
  if (manifest.embedder.digest) {
    KV_TRY(persist_embedder_identity(conn, manifest.embedder.name, *manifest.embedder.digest,
                                     manifest.embedder.dim));
  }
  KV_TRY(run(conn, kFtsOptimize));
  KV_TRY(conn.exec("VACUUM"));
  KV_TRY(conn.close());
  return manifest;
}

}  // namespace

std::uint64_t constitution_tokens(const std::vector<std::string>& constitution) {
  std::uint64_t bytes = 0;
  for (const auto& rule : constitution) bytes += rule.size() + 1;
  return bytes / kBytesPerToken;
}

Result<PackManifest> seal_pack(KorvaneDB& db, const std::string& dest, PackManifest manifest,
                               const std::optional<std::string>& ns) {
  if (dest.empty()) return Error::invalid_input("pack destination path is empty");
  if (destination_taken(dest)) return Error::pack_destination_exists(dest);
  const std::uint64_t tokens = constitution_tokens(manifest.constitution);
  if (tokens > kConstitutionTokenBudget) {
    return Error::pack_constitution_over_budget(tokens, kConstitutionTokenBudget);
  }
  // The texts of an encrypted store are sealed under its own key, which a
  // mounting store never has: such a pack could only ever be refused.
  if (db.is_encrypted()) return Error::pack_encrypted(dest);

  const std::string file_name = file_name_of(dest);
  KV_ASSIGN_OR_RETURN(bool claimed, claim_destination(dest, file_name));
  // Until it is complete the file is a copy of the whole store, every
  // namespace and private table included: a failure removes it.
  auto sealed = write_pack(db, dest, file_name, std::move(manifest), ns);
  if (!sealed.ok() && claimed) remove_unfinished(file_name);
  return sealed;
}

}  // namespace korvane::pack
