// Record links: adding, withdrawing and listing links, the supersedes gate,
// the bounded cycle walk and the successor refold. See links.h for the rules.

#include "engine/sessions/links.h"

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/encryption.h"
#include "base/hex.h"
#include "base/hlc.h"
#include "engine/engine.h"
#include "engine/oplog/oplog.h"
#include "engine/pack/mount.h"
#include "engine/store/savepoint.h"
#include "engine/index/search_state.h"
#include "base/id.h"
#include "base/unix_time.h"
#include "base/statuses.h"

namespace korvane {
namespace {

// Read below as the metadata key that reify_supersedes_links looks up. The queries spell the link
// type out in their own text, so changing this constant alone would not change them.
constexpr std::string_view kSupersedes = "supersedes";
constexpr std::string_view kContradicts = "contradicts";
constexpr std::string_view kLinkSavepoint = "link_core_txn";
constexpr std::string_view kUnlinkSavepoint = "unlink_txn";

// A new link's weak learning signal for each end: the caller used both
// records together.
constexpr std::string_view kCallerUsedSource = "caller_used";
constexpr std::int32_t kCallerUsedPolarity = 1;
constexpr double kCallerUsedWeight = 0.3;

// The edges of the cycle walk, followed from a record to those it supersedes. Rejected and
// retracted links are not edges, so they cannot make a new link look like a cycle.
constexpr std::string_view kSupersededTargetsSql =
    "SELECT target_rid FROM record_links WHERE source_rid = ?1 AND link_type = 'supersedes' "
    "AND selection_state = 'selected' AND status = 'active'";

// `namespace` and `consolidation_status` of a supersedes endpoint.
struct EndpointFacts {
  std::string namespace_;
  std::string consolidation_status;
};

// A missing record is an empty optional, not an error, which lets gate_supersedes fall back to the
// packs for a target and word its own refusal.
Result<std::optional<EndpointFacts>> memory_facts(db::Connection& conn, std::string_view rid) {
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      conn.prepare_cached("SELECT namespace, consolidation_status FROM memories "
                                          "WHERE rid = ?1"));
  KV_TRY(st.bind_text(1, rid));
  KV_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<EndpointFacts>();
  return std::optional<EndpointFacts>(EndpointFacts{st.column_text(0), st.column_text(1)});
}

// The facts of a record of a mounted pack: the first pack, in mount order,
// whose rows hold the rid.
std::optional<EndpointFacts> pack_record_facts(const KorvaneDB& db, std::string_view rid) {
  for (const PackHandle& p : PackRegistry::snapshot(db)) {
    auto row = p->cache().find(rid);
    if (row != p->cache().end()) {
      return EndpointFacts{row->second.namespace_, row->second.consolidation_status};
    }
  }
  return std::nullopt;
}

// The checks a new supersedes link source -> target must pass, in order:
// endpoints exist (the target may be a record of a mounted pack; a store
// record of the same rid wins), both are live, one namespace, no selected
// successor yet, no cycle.
// REQUIRES: the write connection `conn` held (the pack list is taken after it).
Status gate_supersedes(const KorvaneDB& db, db::Connection& conn, std::string_view source,
                       std::string_view target) {
  // The source must be a record of the store itself; the mounted packs are consulted for the
  // target alone.
  KV_ASSIGN_OR_RETURN(std::optional<EndpointFacts> src, memory_facts(conn, source));
  if (!src) {
    return Error::invalid_link_endpoints("supersedes source " + std::string(source) + " not found");
  }
  KV_ASSIGN_OR_RETURN(std::optional<EndpointFacts> dst, memory_facts(conn, target));
  if (!dst) dst = pack_record_facts(db, target);
  if (!dst) {
    return Error::invalid_link_endpoints("supersedes target " + std::string(target) + " not found");
  }
  // Only the tombstoned status is refused; a record with another status may take part in a
  // supersedes link.
  if (src->consolidation_status == kStatusTombstoned || dst->consolidation_status == kStatusTombstoned) {
    return Error::invalid_link_endpoints("supersedes endpoints must be live (source " +
                                         src->consolidation_status + ", target " +
                                         dst->consolidation_status + ")");
  }
  if (src->namespace_ != dst->namespace_) {
    return Error::invalid_link_endpoints("supersedes endpoints must share a namespace (" +
                                         src->namespace_ + " vs " + dst->namespace_ + ")");
  }
  {
    KV_ASSIGN_OR_RETURN(
        db::Statement st,
        conn.prepare_cached("SELECT link_id, source_rid FROM record_links WHERE target_rid = ?1 "
                            "AND link_type = 'supersedes' AND selection_state = 'selected' AND "
                            "status = 'active' LIMIT 1"));
    KV_TRY(st.bind_text(1, target));
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    // The error names the source and link that already hold the place. Linking the same pair again
    // does not get here, since link_core returns the existing id before it calls the gate.
    if (row) return Error::supersede_conflict(target, st.column_text(1), st.column_text(0));
  }
  // A link source -> target closes a cycle exactly when target already reaches source. If A
  // supersedes B and B supersedes C, then for a new C -> A the walk starts at A, finds B, then
  // finds C, and the link is refused.
  KV_ASSIGN_OR_RETURN(WalkOutcome walk, supersedes_walk_reaches(conn, target, source));
  if (walk == WalkOutcome::kReached) return Error::supersede_cycle(source, target);
  // A walk that gave up has not shown that the link is free of cycles, so it is refused as well.
  if (walk == WalkOutcome::kLimitExceeded) {
    return Error::chain_traversal_limit(kChainTraversalLimit, target);
  }
  return ok_status();
}

// Matches on source, target and type alone, whatever the row's status or selection_state. When it
// finds a row, link_core returns that id and writes nothing.
Result<std::optional<std::string>> existing_link_id(db::Connection& conn, std::string_view source,
                                                    std::string_view target,
                                                    std::string_view type_text) {
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      conn.prepare_cached("SELECT link_id FROM record_links WHERE source_rid = ?1 "
                                          "AND target_rid = ?2 AND link_type = ?3"));
  KV_TRY(st.bind_text(1, source));
  KV_TRY(st.bind_text(2, target));
  KV_TRY(st.bind_text(3, type_text));
  KV_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st.column_text(0));
}

// Everything one new link row holds.
struct NewLink {
  // Doubles as the op_id of the op-log row, which is how link_core finds that row again to set its
  // time.
  std::string link_id;
  std::string source_rid;
  std::string target_rid;
  std::string type_text;
  double created_at = 0.0;
  // Holds a default value until link_core ticks the clock with the connection held.
  Hlc hlc;
};

// Writes the row as selected without checking anything, so for a supersedes link gate_supersedes
// must have passed first, on the same held connection.
Status insert_link_row(db::Connection& conn, const NewLink& l, const std::string& actor_id) {
  static const std::string sql =
      "INSERT INTO record_links (link_id, source_rid, target_rid, link_type, status, "
      "selection_state, created_at, hlc, origin_actor) VALUES (?1, ?2, ?3, ?4, " +
      std::string(kNewLinkStatusSql) + ", 'selected', ?5, ?6, ?7)";
  KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare_cached(sql));
  const HlcBytes hlc = l.hlc.encode();
  KV_TRY(st.bind_text(1, l.link_id));
  KV_TRY(st.bind_text(2, l.source_rid));
  KV_TRY(st.bind_text(3, l.target_rid));
  KV_TRY(st.bind_text(4, l.type_text));
  KV_TRY(st.bind_double(5, l.created_at));
  KV_TRY(st.bind_blob(6, hlc.data(), hlc.size()));
  KV_TRY(st.bind_text(7, actor_id));
  return st.run();
}

// What a peer needs to replay the link.
nlohmann::json link_payload(const NewLink& l) {
  const HlcBytes hlc = l.hlc.encode();
  // The payload says edge_id and edge_hlc_hex where the table says link_id and hlc, and a reader
  // of the op depends on these keys. The clock travels as hex because JSON has no byte type. The
  // row's status is not part of the payload.
  return nlohmann::json{
      {"created_at", l.created_at},
      {"edge_hlc_hex", hex_lower(ByteView(hlc.data(), hlc.size()))},
      {"edge_id", l.link_id},
      {"link_type", l.type_text},
      {"selection_state", std::string(kSelectionSelected)},
      {"source_rid", l.source_rid},
      {"target_rid", l.target_rid},
  };
}

// Appends the rows of one listing part; the statement's first column is the
// record at the other end of each link.
Status list_part(db::Connection& conn, std::string_view sql, std::string_view rid,
                 const std::optional<std::string>& type_text, std::string_view direction,
                 std::vector<LinkedRecord>& out) {
  KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare_cached(sql));
  KV_TRY(st.bind_text(1, rid));
  KV_TRY(st.bind_text(2, type_text));
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out.push_back(
        LinkedRecord{st.column_text(0), st.column_text(1), st.column_double(2), std::string(direction)});
  }
  return ok_status();
}

// A NULL ?2 switches the type test off, so one statement serves both filtered and unfiltered
// listings. The rows are oldest first within this part only; linked_records appends whole parts
// one after another.
constexpr std::string_view kOutboundSql =
    "SELECT target_rid, link_type, created_at FROM record_links WHERE source_rid = ?1 AND "
    "status = 'active' AND selection_state = 'selected' AND (?2 IS NULL OR link_type = ?2) "
    "ORDER BY created_at ASC";
constexpr std::string_view kInboundSql =
    "SELECT source_rid, link_type, created_at FROM record_links WHERE target_rid = ?1 AND "
    "status = 'active' AND selection_state = 'selected' AND (?2 IS NULL OR link_type = ?2) "
    "ORDER BY created_at ASC";

}  // namespace

// The match is exact and case-sensitive: "Outbound" gives nothing, and the caller decides what
// that means.
std::optional<LinkDirection> parse_link_direction(std::string_view text) {
  if (text == "outbound") return LinkDirection::kOutbound;
  if (text == "inbound") return LinkDirection::kInbound;
  if (text == "both") return LinkDirection::kBoth;
  return std::nullopt;
}

// Breadth-first walk over whatever graph `next` describes. The goal is compared with the targets
// found, never with the start, so a start equal to the goal counts as reached only if a path leads
// back to it.
Result<WalkOutcome> walk_supersedes(std::string_view start, std::string_view goal,
                                    const SupersededByFn& next) {
  std::deque<std::string> queue{std::string(start)};
  std::unordered_set<std::string> visited;
  while (!queue.empty()) {
    std::string rid = std::move(queue.front());
    queue.pop_front();
    // Tested before the insert, so with a limit of L the walk expands up to L + 1 records and
    // gives up when it takes another entry off the queue. gather_group uses the same bound.
    if (visited.size() > kChainTraversalLimit) return WalkOutcome::kLimitExceeded;
    // Two paths can queue the same record. Skipping the second visit saves the query and ends the
    // walk if the stored links already hold a cycle.
    if (!visited.insert(rid).second) continue;
    KV_ASSIGN_OR_RETURN(std::vector<std::string> targets, next(rid));
    // The whole list is compared before the next loop moves the strings out of it.
    for (const std::string& t : targets) {
      if (t == goal) return WalkOutcome::kReached;
    }
    for (std::string& t : targets) queue.push_back(std::move(t));
  }
  return WalkOutcome::kNotReached;
}

// Expects the candidates newest first and takes the first whose source the target does not reach.
// Given L3, L2, L1 where only L3's source is reached, L3 is rejected, L2 is selected and L1 is
// rejected without a walk.
Result<SupersedesFold> choose_successor(
    std::string_view target, const std::vector<SupersedesCandidate>& newest_first,
    const std::function<Result<WalkOutcome>(std::string_view, std::string_view)>& walk) {
  SupersedesFold fold;
  for (const SupersedesCandidate& c : newest_first) {
    if (fold.selected) {
      fold.rejected.push_back(c);
      continue;
    }
    KV_ASSIGN_OR_RETURN(WalkOutcome outcome, walk(target, c.source_rid));
    // A walk that hit the limit counts against the candidate just as a reached source does, so a
    // link is never selected on an unfinished answer.
    if (outcome == WalkOutcome::kNotReached) {
      fold.selected = c;
    } else {
      fold.rejected.push_back(c);
    }
  }
  return fold;
}

// Runs walk_supersedes over the table as this connection sees it, including its own uncommitted
// updates, at the cost of one query for each expanded record.
Result<WalkOutcome> supersedes_walk_reaches(db::Connection& conn, std::string_view start,
                                            std::string_view goal) {
  return walk_supersedes(start, goal, [&conn](const std::string& rid) -> Result<std::vector<std::string>> {
    KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare_cached(kSupersededTargetsSql));
    KV_TRY(st.bind_text(1, rid));
    std::vector<std::string> out;
    while (true) {
      KV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      out.push_back(st.column_text(0));
    }
    return out;
  });
}

namespace {

// The refold of one target alone, for a group too large to gather: the
// newest candidate whose source the target does not reach is selected.
Result<SupersedesFold> refold_target_alone(db::Connection& conn, std::string_view target) {
  {
    // Rejecting every candidate first means at most one can end up selected, and lets the next
    // query find them all by a single state. Retracted links are left alone.
    KV_ASSIGN_OR_RETURN(
        db::Statement st,
        conn.prepare_cached("UPDATE record_links SET selection_state = 'rejected_conflict' WHERE "
                            "target_rid = ?1 AND link_type = 'supersedes' AND status = 'active' "
                            "AND selection_state IN ('selected', 'rejected_conflict')"));
    KV_TRY(st.bind_text(1, target));
    KV_TRY(st.run());
  }
  std::vector<SupersedesCandidate> candidates;
  {
    // The clock decides and link_id breaks ties, so the order is total and does not depend on row
    // order.
    KV_ASSIGN_OR_RETURN(
        db::Statement st,
        conn.prepare_cached("SELECT link_id, source_rid FROM record_links WHERE target_rid = ?1 "
                            "AND link_type = 'supersedes' AND status = 'active' AND "
                            "selection_state = 'rejected_conflict' ORDER BY hlc DESC, link_id DESC"));
    KV_TRY(st.bind_text(1, target));
    while (true) {
      KV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      candidates.push_back(SupersedesCandidate{st.column_text(0), st.column_text(1)});
    }
  }
  // The walk reads the links of other targets as they stand now. Unlike the group refold, this
  // path changes only the links that point at this one target.
  KV_ASSIGN_OR_RETURN(SupersedesFold fold,
                      choose_successor(target, candidates,
                                       [&conn](std::string_view start, std::string_view goal) {
                                         return supersedes_walk_reaches(conn, start, goal);
                                       }));
  // When every candidate was rejected, the target is left with no successor.
  if (fold.selected) {
    KV_ASSIGN_OR_RETURN(db::Statement st,
                        conn.prepare_cached("UPDATE record_links SET selection_state = 'selected' "
                                            "WHERE link_id = ?1"));
    KV_TRY(st.bind_text(1, fold.selected->link_id));
    KV_TRY(st.run());
  }
  return fold;
}

// One candidate of a refold group: an active supersedes link, selected or
// rejected.
struct GroupLink {
  std::string link_id;
  std::string source_rid;
  std::string target_rid;
  Bytes hlc;
  // The state as stored. choose_in_group works out `selected` from nothing, and
  // refold_supersedes_target writes only the rows where the two differ.
  bool was_selected = false;
  bool selected = false;
};

// The candidates of one record, whichever end of them it is.
constexpr std::string_view kCandidatesAtSql =
    "SELECT link_id, source_rid, target_rid, hlc, selection_state FROM record_links WHERE "
    "source_rid = ?1 AND link_type = 'supersedes' AND status = 'active' AND selection_state IN "
    "('selected', 'rejected_conflict') UNION ALL SELECT link_id, source_rid, target_rid, hlc, "
    "selection_state FROM record_links WHERE target_rid = ?1 AND link_type = 'supersedes' AND "
    "status = 'active' AND selection_state IN ('selected', 'rejected_conflict')";

// Every candidate joined to `start` through candidates, followed either way;
// nothing when the group holds more records than one walk may expand.
Result<std::optional<std::vector<GroupLink>>> gather_group(db::Connection& conn,
                                                           std::string_view start) {
  // Links are followed both ways because a choice for one target can open or close a cycle that
  // decides another, so the whole connected group has to be judged together.
  std::vector<GroupLink> links;
  std::unordered_set<std::string> seen_links;
  std::unordered_set<std::string> visited{std::string(start)};
  std::deque<std::string> queue{std::string(start)};
  while (!queue.empty()) {
    const std::string rid = std::move(queue.front());
    queue.pop_front();
    KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare_cached(kCandidatesAtSql));
    KV_TRY(st.bind_text(1, rid));
    while (true) {
      KV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      GroupLink l{st.column_text(0), st.column_text(1), st.column_text(2), st.column_blob(3),
                  st.column_text(4) == kSelectionSelected};
      // A link is met once from each end: A -> B comes up when A is expanded and again when B is.
      // Without this check it would enter the group twice.
      if (!seen_links.insert(l.link_id).second) continue;
      for (const std::string* end : {&l.source_rid, &l.target_rid}) {
        // Records are marked when queued, not when expanded, so `visited` also counts those still
        // waiting and the size check below sees the group grow early.
        if (visited.insert(*end).second) queue.push_back(*end);
      }
      links.push_back(std::move(l));
    }
    // Nothing has been written at this point, so the caller can still switch to
    // refold_target_alone. The test runs after a record's rows are read, so one record with many
    // links can pass the bound before it is noticed.
    if (visited.size() > kChainTraversalLimit + 1) {
      return std::optional<std::vector<GroupLink>>();
    }
  }
  return std::optional<std::vector<GroupLink>>(std::move(links));
}

// Whether `from` supersedes `goal`, directly or through others, along
// `supersedes` (rid -> the rids it supersedes); a record reaches itself.
bool reaches(const std::unordered_map<std::string, std::vector<std::string>>& supersedes,
             const std::string& from, const std::string& goal) {
  // The pointers refer to `from` and to strings inside the map, which is not changed during the
  // call. An explicit stack keeps a long chain from using up the call stack.
  std::vector<const std::string*> stack{&from};
  std::unordered_set<std::string> visited;
  while (!stack.empty()) {
    const std::string& rid = *stack.back();
    stack.pop_back();
    // Tested before the map lookup, so a link whose source and target are the same record counts
    // as a cycle and choose_in_group leaves it out.
    if (rid == goal) return true;
    if (!visited.insert(rid).second) continue;
    auto it = supersedes.find(rid);
    if (it == supersedes.end()) continue;
    for (const std::string& next : it->second) stack.push_back(&next);
  }
  return false;
}

// Selects the links of a group newest first (clock, then id): a link is kept
// unless its target already has a successor or its target already reaches
// its source through the links kept so far. The choice depends only on
// which candidates exist, never on the order they arrived in, so every store
// that holds the same links selects the same ones; of a would-be cycle, the
// oldest link is the one left out.
void choose_in_group(std::vector<GroupLink>& links) {
  // The encoded clocks are compared as bytes, as ORDER BY hlc does in the single-target refold, so
  // the encoding has to sort the way the clock does. The link_id tie-break fixes the order of
  // links with equal clocks.
  std::sort(links.begin(), links.end(), [](const GroupLink& a, const GroupLink& b) {
    return a.hlc != b.hlc ? a.hlc > b.hlc : a.link_id > b.link_id;
  });
  std::unordered_set<std::string> succeeded;
  std::unordered_map<std::string, std::vector<std::string>> supersedes;
  for (GroupLink& l : links) {
    // Take A -> B, B -> C and C -> A, from newest to oldest. A -> B is kept; B -> C is kept
    // because C reaches nothing yet; C -> A is left out because A now reaches C through B.
    if (succeeded.contains(l.target_rid) || reaches(supersedes, l.target_rid, l.source_rid)) {
      continue;
    }
    l.selected = true;
    // Both structures record kept links only, so a link that was left out neither blocks its
    // target nor adds a path for older ones.
    succeeded.insert(l.target_rid);
    supersedes[l.source_rid].push_back(l.target_rid);
  }
}

}  // namespace

// Decides the whole group again, since removing one link can free another with a different target.
// In a cycle A -> B, B -> C, C -> A whose oldest link C -> A was left out, withdrawing A -> B and
// refolding B selects C -> A as well.
Result<SupersedesFold> refold_supersedes_target(db::Connection& conn, std::string_view target) {
  KV_ASSIGN_OR_RETURN(std::optional<std::vector<GroupLink>> group, gather_group(conn, target));
  if (!group) return refold_target_alone(conn, target);
  choose_in_group(*group);
  SupersedesFold fold;
  for (const GroupLink& l : *group) {
    // Unchanged rows are not written, so refolding a settled group costs reads but no updates.
    if (l.selected != l.was_selected) {
      KV_ASSIGN_OR_RETURN(db::Statement st,
                          conn.prepare_cached("UPDATE record_links SET selection_state = ?1 "
                                              "WHERE link_id = ?2"));
      KV_TRY(st.bind_text(1, l.selected ? kSelectionSelected : kSelectionRejected));
      KV_TRY(st.bind_text(2, l.link_id));
      KV_TRY(st.run());
    }
    // Changes to other targets in the group are stored above but not reported; the returned fold
    // describes `target` alone. Its rejected list is newest first, as the group was sorted that
    // way.
    if (l.target_rid != target) continue;
    if (l.selected) {
      fold.selected = SupersedesCandidate{l.link_id, l.source_rid};
    } else {
      fold.rejected.push_back(SupersedesCandidate{l.link_id, l.source_rid});
    }
  }
  return fold;
}

Status break_links_of_forgotten(db::Connection& conn, std::string_view rid) {
  std::vector<std::string> superseded;
  {
    // The targets are read before the updates, because afterwards the links are no longer active
    // and this query would find none of them.
    KV_ASSIGN_OR_RETURN(
        db::Statement st,
        conn.prepare_cached("SELECT DISTINCT target_rid FROM record_links WHERE source_rid = ?1 "
                            "AND link_type = 'supersedes' AND status = 'active' AND "
                            "selection_state IN ('selected', 'rejected_conflict')"));
    KV_TRY(st.bind_text(1, rid));
    while (true) {
      KV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      superseded.push_back(st.column_text(0));
    }
  }
  // Links of every type are broken, not just supersedes. Each update touches active rows only, so
  // a link broken earlier keeps the reason it was given then.
  for (std::string_view sql :
       {"UPDATE record_links SET status = 'broken_source_forgotten' WHERE source_rid = ?1 AND "
        "status = 'active'",
        "UPDATE record_links SET status = 'broken_target_forgotten' WHERE target_rid = ?1 AND "
        "status = 'active'"}) {
    KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare_cached(sql));
    KV_TRY(st.bind_text(1, rid));
    KV_TRY(st.run());
  }
  // Runs after both updates, so the forgotten record's links are out of the groups and an older
  // candidate can take the free place.
  for (const std::string& target : superseded) KV_TRY(refold_supersedes_target(conn, target));
  return ok_status();
}

// Keeps one row per source, target and type, holding the newest removal clock. With clock 5
// stored, a removal at 3 changes nothing and one at 8 replaces it, so removals may arrive in any
// order or more than once.
Status note_link_removal(db::Connection& conn, std::string_view source_rid,
                         std::string_view target_rid, std::string_view type_text, ByteView hlc) {
  KV_ASSIGN_OR_RETURN(
      db::Statement st,
      conn.prepare_cached("INSERT INTO record_link_removals (source_rid, target_rid, link_type, "
                          "hlc) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (source_rid, target_rid, "
                          "link_type) DO UPDATE SET hlc = excluded.hlc WHERE excluded.hlc > hlc"));
  KV_TRY(st.bind_text(1, source_rid));
  KV_TRY(st.bind_text(2, target_rid));
  KV_TRY(st.bind_text(3, type_text));
  KV_TRY(st.bind_blob(4, hlc.data(), hlc.size()));
  return st.run();
}

// Compares the stored removal with the clock of a link on the same source, target and type. Equal
// clocks give kAfter, so a tie goes to the removal. kNone means no removal is recorded, which
// differs from one that is older.
Result<LinkRemoval> link_removal_against(db::Connection& conn, std::string_view source_rid,
                                         std::string_view target_rid, std::string_view type_text,
                                         ByteView hlc) {
  KV_ASSIGN_OR_RETURN(
      db::Statement st,
      conn.prepare_cached("SELECT hlc >= ?4 FROM record_link_removals WHERE source_rid = ?1 AND "
                          "target_rid = ?2 AND link_type = ?3"));
  KV_TRY(st.bind_text(1, source_rid));
  KV_TRY(st.bind_text(2, target_rid));
  KV_TRY(st.bind_text(3, type_text));
  KV_TRY(st.bind_blob(4, hlc.data(), hlc.size()));
  KV_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return LinkRemoval::kNone;
  return st.column_int64(0) != 0 ? LinkRemoval::kAfter : LinkRemoval::kBefore;
}

// ---------------------------------------------------------------- operations

Result<LinkInsert> KorvaneDB::link_core(std::string_view source_rid, const RecordLink& link) {
  if (source_rid.empty()) return Error::invalid_input("link: source_rid must be non-empty");
  if (link.target_rid.empty()) return Error::invalid_input("link: target_rid must be non-empty");
  // Refused here because the cycle walk would not catch it: walk_supersedes does not compare its
  // start with the goal.
  if (source_rid == link.target_rid) {
    return Error::invalid_input("link: a record cannot link to itself");
  }
  // The creation time is taken before the connection, so two links that wait for it can have
  // created_at in a different order from their clocks. The clock is the one that decides between
  // supersedes links.
  NewLink l{new_id(), std::string(source_rid), link.target_rid, link.link_type.as_str(),
            now_secs(), Hlc{}};
  std::shared_ptr<const SearchState> state = search_state();
  // Generation 0 stands for a store that has no search state.
  const std::uint64_t generation = state ? state->generation : 0;

  ConnGuard guard = conn();
  db::Connection& c = *guard;
  // Ticked under the write lock so commit order is clock order; ticked even
  // when the link turns out to exist already.
  KV_ASSIGN_OR_RETURN(SavepointGuard sp, SavepointGuard::open(c.raw(), kLinkSavepoint));
  KV_ASSIGN_OR_RETURN(l.hlc, tick_hlc_on(c));
  KV_ASSIGN_OR_RETURN(std::optional<std::string> existing,
                      existing_link_id(c, l.source_rid, l.target_rid, l.type_text));
  // Comes before the gate, so repeating a supersedes link returns its id instead of a conflict
  // with itself. The false flag keeps link() from adding its learning labels again.
  if (existing) return LinkInsert{std::move(*existing), false};
  // Only supersedes links are gated. The check and the insert share the held connection, so no
  // other user of it can add a competing successor between the two.
  if (link.link_type.kind() == LinkType::Kind::kSupersedes) {
    KV_TRY(gate_supersedes(*this, c, l.source_rid, l.target_rid));
  }
  const nlohmann::json payload = link_payload(l);
  KV_TRY(insert_link_row(c, l, actor_id_));
  OplogAppend append;
  append.op_type = kOpLink;
  // The op's target_rid is the record the link starts from; the record it points at is found only
  // in the payload. unlink fills its op the same way.
  append.target_rid = l.source_rid;
  append.payload = &payload;
  append.op_id = l.link_id;
  append.applied_generation = generation;
  // Logged at the link's own clock, so the link row, the payload and the op-log row all carry one
  // stamp.
  KV_TRY(log_op_at_hlc_in_tx(c, append, l.hlc));
  {
    // The entry's time is the link's own creation time.
    KV_ASSIGN_OR_RETURN(db::Statement st,
                        c.prepare_cached("UPDATE oplog SET timestamp = ?1 WHERE op_id = ?2"));
    KV_TRY(st.bind_double(1, l.created_at));
    KV_TRY(st.bind_text(2, l.link_id));
    KV_TRY(st.run());
  }
  // The last step that can fail. The link row, its op-log entry and the corrected time are kept
  // together from here, and every error return above leaves before the release.
  KV_TRY(sp.release());
  return LinkInsert{std::move(l.link_id), true};
}

Result<std::string> KorvaneDB::link(std::string_view source_rid, const RecordLink& link) {
  KV_ASSIGN_OR_RETURN(LinkInsert made, link_core(source_rid, link));
  // Only a new row gives the signal, so calling link() repeatedly for one pair does not pile up
  // labels.
  if (made.inserted) {
    // A label is a hint for the ranker; the link stands without it.
    (void)record_ranking_label(source_rid, kCallerUsedSource, kCallerUsedPolarity,
                               kCallerUsedWeight);
    (void)record_ranking_label(link.target_rid, kCallerUsedSource, kCallerUsedPolarity,
                               kCallerUsedWeight);
  }
  return std::move(made.link_id);
}

// Returns false, and logs nothing, when no row changed. Otherwise the withdrawal is applied first,
// then stamped, logged and noted as a removal under a second guard.
Result<bool> KorvaneDB::unlink(std::string_view source_rid, std::string_view target_rid,
                               const LinkType& link_type) {
  const std::string type_text = link_type.as_str();
  bool changed = false;
  {
    ConnGuard guard = conn();
    db::Connection& c = *guard;
    if (link_type.kind() == LinkType::Kind::kSupersedes) {
      // A supersedes link stays in the table as retracted, while other types are deleted. The last
      // condition makes a second unlink match no row, so it reports false and writes no further
      // op.
      KV_ASSIGN_OR_RETURN(
          db::Statement st,
          c.prepare_cached("UPDATE record_links SET selection_state = 'retracted' WHERE "
                           "source_rid = ?1 AND target_rid = ?2 AND link_type = ?3 AND "
                           "selection_state != 'retracted'"));
      KV_TRY(st.bind_text(1, source_rid));
      KV_TRY(st.bind_text(2, target_rid));
      KV_TRY(st.bind_text(3, type_text));
      KV_TRY(st.run());
      // Read before the refold, whose own updates would replace the count of the last statement.
      changed = c.changes() > 0;
      // Withdrawing the selected successor frees the place, so an older rejected candidate may
      // become selected here.
      if (changed) KV_TRY(refold_supersedes_target(c, target_rid));
    } else {
      KV_ASSIGN_OR_RETURN(db::Statement st,
                          c.prepare_cached("DELETE FROM record_links WHERE source_rid = ?1 AND "
                                           "target_rid = ?2 AND link_type = ?3"));
      KV_TRY(st.bind_text(1, source_rid));
      KV_TRY(st.bind_text(2, target_rid));
      KV_TRY(st.bind_text(3, type_text));
      KV_TRY(st.run());
      changed = c.changes() > 0;
    }
  }
  if (!changed) return false;
  const nlohmann::json payload{{"link_type", type_text},
                               {"source_rid", std::string(source_rid)},
                               {"target_rid", std::string(target_rid)}};
  std::shared_ptr<const SearchState> state = search_state();
  ConnGuard guard = conn();
  db::Connection& c = *guard;
  // The withdrawal is kept at the op's own stamp, the one peers compare
  // their links against, in one savepoint with the op-log row.
  KV_ASSIGN_OR_RETURN(SavepointGuard sp, SavepointGuard::open(c.raw(), kUnlinkSavepoint));
  KV_ASSIGN_OR_RETURN(const Hlc stamp, tick_hlc_on(c));
  const HlcBytes stamp_bytes = stamp.encode();
  OplogAppend append;
  append.op_type = kOpUnlink;
  append.target_rid = std::string(source_rid);
  append.payload = &payload;
  append.applied_generation = state ? state->generation : 0;
  KV_TRY(log_op_at_hlc_in_tx(c, append, stamp));
  KV_TRY(note_link_removal(c, source_rid, target_rid, type_text,
                           ByteView(stamp_bytes.data(), stamp_bytes.size())));
  KV_TRY(sp.release());
  return true;
}

// For kBoth, the outbound rows come first and the inbound rows follow, each part oldest first; the
// two are not merged by time. A rid without links gives an empty list, not an error.
Result<std::vector<LinkedRecord>> KorvaneDB::linked_records(
    std::string_view rid, LinkDirection direction, const std::optional<LinkType>& link_type) {
  std::optional<std::string> type_text;
  if (link_type) type_text = link_type->as_str();
  std::vector<LinkedRecord> out;
  ConnGuard guard = conn();
  db::Connection& c = *guard;
  if (direction != LinkDirection::kInbound) {
    KV_TRY(list_part(c, kOutboundSql, rid, type_text, "outbound", out));
  }
  if (direction != LinkDirection::kOutbound) {
    KV_TRY(list_part(c, kInboundSql, rid, type_text, "inbound", out));
  }
  // A contradiction holds both ways, so a one-way listing also shows the
  // contradicts links that point the other way.
  const bool contradicts_wanted = !type_text || *type_text == kContradicts;
  // kBoth has already listed both ends, so running this for it would show each contradiction
  // twice. If B contradicts A, an outbound listing of A gains a row for B that is still marked
  // "inbound", the way the link really points.
  if (direction != LinkDirection::kBoth && contradicts_wanted) {
    const std::optional<std::string> contradicts{std::string(kContradicts)};
    if (direction == LinkDirection::kOutbound) {
      KV_TRY(list_part(c, kInboundSql, rid, contradicts, "inbound", out));
    } else {
      KV_TRY(list_part(c, kOutboundSql, rid, contradicts, "outbound", out));
    }
  }
  return out;
}

// Turns a "supersedes" rid named in an active record's metadata into a real link. It goes through
// link_core, not link(), so no caller_used labels are recorded.
Result<std::uint64_t> KorvaneDB::reify_supersedes_links() {
  // The rows are copied out first, so the scan is finished and its guard gone before link_core
  // takes the connection for each link.
  std::vector<std::pair<std::string, std::string>> rows;  // (rid, stored metadata)
  {
    ConnGuard guard = conn();
    KV_ASSIGN_OR_RETURN(db::Statement st,
                        guard->prepare("SELECT rid, metadata FROM memories WHERE "
                                       "consolidation_status = 'active'"));
    while (true) {
      KV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      rows.emplace_back(st.column_text(0), st.column_text(1));
    }
  }
  std::uint64_t count = 0;
  for (auto& [rid, stored] : rows) {
    std::string text = std::move(stored);
    if (encryption_) {
      KV_ASSIGN_OR_RETURN(text, encryption_->decrypt_string(text));
    }
    // With exceptions off, malformed text parses to a discarded value, which is not an object, so
    // the next line skips that record. A failed decryption, by contrast, ends the whole run.
    nlohmann::json meta = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!meta.is_object()) continue;
    auto it = meta.find(std::string(kSupersedes));
    if (it == meta.end() || !it->is_string()) continue;
    const std::string& target = it->get_ref<const std::string&>();
    // link_core returns an error for both of these, and that error would stop the run, so they are
    // skipped here.
    if (target.empty() || target == rid) continue;
    // A refusal by the gate, such as a missing target or one that already has a successor, ends
    // the run with that error. Links made for earlier rows stay, since each link_core call has its
    // own savepoint.
    KV_TRY(link_core(rid, RecordLink{target, LinkType::supersedes()}));
    // Counts each successful call, whether the row was new or already there, so a repeat run over
    // the same data returns the same number.
    ++count;
  }
  return count;
}

}  // namespace korvane
