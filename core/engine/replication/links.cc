// The "link" and "unlink" handlers: typed record-to-record links from a peer.
//
// A record may receive successors from several peers at once, so a
// replicated "supersedes" link is stored as a rejected candidate and the
// target's candidates are refolded, which selects at most one of them (the
// newest that closes no cycle with newer links). When the refold leaves
// a selected link beside rejected ones, a 'supersede_merge' conflict makes
// the concurrency visible; its id is built from the sorted link ids, so
// every store that sees the same candidates files the same conflict once.
// A link from a record to itself is skipped, as a local one is refused.
//
// Links and unlinks of one (source, target, type) merge last-writer-wins by
// their stamps, so they end the same on every store whatever their order of
// arrival: an unlink withdraws only a link stamped before it, and its stamp
// is kept (`record_link_removals`) so that a link stamped before it that
// arrives later stays withdrawn. Two links of one triple leave the row
// naming the later one.
//
// Both handlers hold the write connection for all their statements, the
// refold included, and touch no in-memory structure.

#include <algorithm>

#include "base/id.h"
#include "base/log.h"
#include "base/log_targets.h"
#include "base/unix_time.h"
#include "engine/engine.h"
#include "engine/replication/replication.h"
#include "engine/sessions/links.h"

namespace korvane::replication {
namespace {

constexpr std::string_view kTarget = kLogReplication;
constexpr std::string_view kSupersedes = "supersedes";

const std::string& insert_link_sql() {
  static const std::string sql =
      "INSERT OR IGNORE INTO record_links (link_id, source_rid, target_rid, link_type, status, "
      "selection_state, created_at, hlc, origin_actor) VALUES (?1, ?2, ?3, ?4, " +
      std::string(kNewLinkStatusSql) + ", ?5, ?6, ?7, ?8)";
  return sql;
}

// ?8: whether the triple's last withdrawal kept here came before this link;
// only then does a retracted row come back. One withdrawn after the link, or
// with no withdrawal kept (nothing tells when it was retracted), stays so.
constexpr std::string_view kKeepLaterLink =
    "UPDATE OR IGNORE record_links SET link_id = ?1, created_at = ?5, hlc = ?6, "
    "origin_actor = ?7, selection_state = CASE WHEN selection_state = 'retracted' AND ?8 THEN "
    "'rejected_conflict' ELSE selection_state END WHERE source_rid = ?2 AND target_rid = ?3 AND "
    "link_type = ?4 AND hlc < ?6";

constexpr std::string_view kInsertMergeConflict =
    "INSERT OR IGNORE INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, "
    "memory_b, detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES (?1, "
    "'supersede_merge', 'high', 'open', ?2, ?3, ?4, 'structural', ?5, ?6, ?7)";

struct LinkKeys {
  std::string source_rid;
  std::string target_rid;
  std::string link_type;

  bool complete() const {
    return !source_rid.empty() && !target_rid.empty() && !link_type.empty();
  }
};

LinkKeys read_keys(const nlohmann::json& p) {
  return LinkKeys{read_text(p, "source_rid", ""), read_text(p, "target_rid", ""),
                  read_text(p, "link_type", "")};
}

// Files the structural conflict of a fold that kept one successor among
// several. Failures are dropped: the links themselves are what matters.
void file_merge_conflict(db::Connection& conn, const OplogEntry& entry, const std::string& target,
                         const SupersedesFold& fold, double detected_at) {
  std::vector<std::string> ids;
  for (const SupersedesCandidate& r : fold.rejected) ids.push_back(r.link_id);
  ids.push_back(fold.selected->link_id);
  std::sort(ids.begin(), ids.end());
  std::string joined;
  for (const std::string& id : ids) {
    if (!joined.empty()) joined += '+';
    joined += id;
  }
  const nlohmann::json reason = {{"edges", ids},
                                 {"kind", "supersede_merge"},
                                 {"predecessor", target},
                                 {"selected_edge", fold.selected->link_id}};
  auto s = conn.prepare_cached(kInsertMergeConflict);
  if (!s.ok()) return;
  (void)(s->bind_text(1, "supersede_merge:" + target + ":" + joined).ok() &&
         s->bind_text(2, fold.selected->source_rid).ok() &&
         s->bind_text(3, fold.rejected.front().source_rid).ok() &&
         s->bind_double(4, detected_at).ok() && s->bind_text(5, compact_json(reason)).ok() &&
         s->bind_blob(6, entry.hlc).ok() && s->bind_text(7, entry.origin_actor).ok() &&
         s->run().ok());
}

}  // namespace

Status materialize_link(KorvaneDB& db, const OplogEntry& entry) {
  const nlohmann::json& p = entry.payload;
  ConnGuard guard = db.conn();
  db::Connection& c = *guard;
  const LinkKeys k = read_keys(p);
  if (!k.complete()) return ok_status();
  if (k.source_rid == k.target_rid) {
    // Refused here as a local link is: a record that superseded itself would
    // hide itself for good.
    KV_LOG(kWarn, kTarget, "replicated link from a record to itself skipped",
           {"rid", k.source_rid}, {"link_type", k.link_type});
    return ok_status();
  }
  const double created_at = read_number(p, "created_at", now_secs());
  const std::optional<std::string> given_id = read_opt_text(p, "edge_id");
  const std::string link_id = given_id ? *given_id : new_id();
  const Bytes hlc = read_clock_hex(p, "edge_hlc_hex", entry.hlc);
  const bool supersedes = k.link_type == kSupersedes;
  KV_ASSIGN_OR_RETURN(LinkRemoval removal,
                      link_removal_against(c, k.source_rid, k.target_rid, k.link_type, hlc));
  // Withdrawn after it was made (the unlink may well have come first): a
  // supersedes link is kept retracted, as its origin keeps it; another kind
  // is gone, as there.
  const bool withdrawn = removal == LinkRemoval::kAfter;
  if (withdrawn && !supersedes) {
    note_applied(c, k.source_rid, "link", entry.origin_actor);
    return ok_status();
  }
  bool inserted = false;
  {
    KV_ASSIGN_OR_RETURN(db::Statement s, c.prepare_cached(insert_link_sql()));
    KV_TRY(s.bind_text(1, link_id));
    KV_TRY(s.bind_text(2, k.source_rid));
    KV_TRY(s.bind_text(3, k.target_rid));
    KV_TRY(s.bind_text(4, k.link_type));
    KV_TRY(s.bind_text(5, withdrawn    ? kSelectionRetracted
                          : supersedes ? kSelectionRejected
                                       : kSelectionSelected));
    KV_TRY(s.bind_double(6, created_at));
    KV_TRY(s.bind_blob(7, hlc));
    KV_TRY(s.bind_text(8, entry.origin_actor));
    KV_TRY(s.run());
    inserted = c.changes() > 0;
  }
  if (!inserted) {
    // The triple is known: the row takes the later of the two links,
    // whichever came first, so it names the same link on every store; one
    // made after the triple's last withdrawal brings a retracted row back as
    // a candidate.
    KV_ASSIGN_OR_RETURN(db::Statement s, c.prepare_cached(kKeepLaterLink));
    KV_TRY(s.bind_text(1, link_id));
    KV_TRY(s.bind_text(2, k.source_rid));
    KV_TRY(s.bind_text(3, k.target_rid));
    KV_TRY(s.bind_text(4, k.link_type));
    KV_TRY(s.bind_double(5, created_at));
    KV_TRY(s.bind_blob(6, hlc));
    KV_TRY(s.bind_text(7, entry.origin_actor));
    KV_TRY(s.bind_int64(8, removal == LinkRemoval::kBefore ? 1 : 0));
    KV_TRY(s.run());
  }
  if (supersedes && !withdrawn) {
    KV_ASSIGN_OR_RETURN(SupersedesFold fold, refold_supersedes_target(c, k.target_rid));
    if (fold.selected && !fold.rejected.empty()) {
      file_merge_conflict(c, entry, k.target_rid, fold, created_at);
    }
  }
  note_applied(c, k.source_rid, "link", entry.origin_actor);
  return ok_status();
}

Status materialize_unlink(KorvaneDB& db, const OplogEntry& entry) {
  ConnGuard guard = db.conn();
  db::Connection& c = *guard;
  const LinkKeys k = read_keys(entry.payload);
  if (!k.complete()) return ok_status();
  KV_TRY(note_link_removal(c, k.source_rid, k.target_rid, k.link_type, entry.hlc));
  // Only a link made before the unlink is withdrawn: one made after it, on
  // a store that had not seen the unlink, stands. A supersedes link is never
  // deleted: retracted, it drops out of the fold and another candidate may
  // take its place.
  const bool supersedes = k.link_type == kSupersedes;
  KV_ASSIGN_OR_RETURN(
      db::Statement s,
      c.prepare_cached(supersedes
                           ? "UPDATE record_links SET selection_state = 'retracted' WHERE "
                             "source_rid = ?1 AND target_rid = ?2 AND link_type = ?3 AND "
                             "selection_state != 'retracted' AND hlc < ?4"
                           : "DELETE FROM record_links WHERE source_rid = ?1 AND target_rid = ?2 "
                             "AND link_type = ?3 AND hlc < ?4"));
  KV_TRY(s.bind_text(1, k.source_rid));
  KV_TRY(s.bind_text(2, k.target_rid));
  KV_TRY(s.bind_text(3, k.link_type));
  KV_TRY(s.bind_blob(4, entry.hlc));
  KV_TRY(s.run());
  if (supersedes && c.changes() > 0) {
    KV_TRY(refold_supersedes_target(c, k.target_rid));
  }
  return ok_status();
}

}  // namespace korvane::replication
