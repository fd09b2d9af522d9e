// Typed links between two records and the supersession chains built from
// them.
//
// A link says how its source record relates to its target: it advances,
// supersedes, contradicts, supports, questions or is derived from it, or
// relates to it in a way the caller names. Links live in `record_links`, one
// row per (source, target, type) whatever its state. Two columns describe a
// row: `status` follows the endpoints ("active", or broken once an endpoint
// is forgotten) and `selection_state` the supersession candidacy
// ("selected", "rejected_conflict", "retracted"). Listings and walks see only
// the active projection: rows that are "active" and "selected".
//
// Supersedes links are the reason for the second column. A record is
// superseded when it is the target of an active, selected supersedes link,
// whose source is its successor. Every reader of the store (recall, thread
// recall, the digest, the change feed, conflict detection) relies on two
// invariants this file keeps for links made here:
//   - at most one selected supersedes link per target;
//   - no cycle along selected supersedes links.
// A new supersedes link must pass a gate (live endpoints of one namespace, no
// existing successor, no cycle). Withdrawing one (`unlink`) retracts the row
// rather than deleting it and then refolds the target. Links of the other
// kinds are deleted by `unlink` and may be made again.
//
// Links from peers are not gated: they arrive as candidates, and a refold
// decides which candidates are selected. It re-decides the whole group of
// candidates joined to the target (whichever way they point), newest first,
// because a peer's link can close a cycle with links selected here and the
// link that gives way must be the same on every store whatever the order
// the links arrived in: of a would-be cycle, the oldest link loses.
//
// Every withdrawal also leaves its stamp in `record_link_removals`, one row
// per (source, target, type) holding the latest. Stores that exchange links
// merge them last-writer-wins per triple: a peer's unlink withdraws only a
// link stamped before it, and a peer's link stamped before a withdrawal
// already seen stays withdrawn, so the outcome is the same in whatever order
// the operations arrive. (A peer's link stamped after the withdrawal of a
// supersedes triple, made where the withdrawal was not yet known, brings
// the retracted row back; a local link of a retracted triple never does.)
//
// The walk that detects cycles is bounded (`kChainTraversalLimit` records),
// so a pathological chain costs a bounded number of indexed queries and is
// reported rather than walked to the end.
//
// Every link made or withdrawn appends a replicated op-log row ("link",
// "unlink") so that peers can replay it from the payload alone.
//
// The engine operations are methods of `KorvaneDB` (links.cc); the pure
// rules below are separate so they can be tested without a store.
//
// Thread safety: the records are values. The operations serialise on the
// write connection; `link_core` holds it from its existence check to the end
// of its savepoint, so two concurrent supersedes links of one target cannot
// both pass the successor test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/types.h"
#include "base/sqlite.h"
#include "base/op_types.h"
#include "base/statuses.h"

namespace korvane {

// Most distinct records one supersedes walk expands before it gives up.
inline constexpr std::size_t kChainTraversalLimit = 1000;

// The stored texts of the selection column (its status column holds the
// statuses of base/statuses.h).
inline constexpr std::string_view kSelectionSelected = "selected";
inline constexpr std::string_view kSelectionRejected = "rejected_conflict";
inline constexpr std::string_view kSelectionRetracted = "retracted";

// The status a new link row starts in, as SQL over the statement's source
// (?2) and target (?3) rids: broken when an endpoint is already forgotten,
// as the forget would have left it had the link come first. A link made on
// one store while another forgets its endpoint then ends the same on both,
// whichever of the two operations each applies first.
inline constexpr std::string_view kNewLinkStatusSql =
    "CASE WHEN EXISTS (SELECT 1 FROM memories WHERE rid = ?2 AND consolidation_status = "
    "'tombstoned') THEN 'broken_source_forgotten' WHEN EXISTS (SELECT 1 FROM memories WHERE "
    "rid = ?3 AND consolidation_status = 'tombstoned') THEN 'broken_target_forgotten' ELSE "
    "'active' END";

// The condition, appended to a query over memories aliased `m`, that no
// active, selected "supersedes" link retires the memory: what recall serves
// under the default read policy.
inline constexpr std::string_view kNotSupersededSql =
    " AND NOT EXISTS (SELECT 1 FROM record_links l WHERE l.target_rid = m.rid AND "
    "l.link_type = 'supersedes' AND l.status = 'active' AND l.selection_state = 'selected')";

// One requested link; the source rid travels beside it.
struct RecordLink {
  std::string target_rid;
  LinkType link_type = LinkType::supports();

  bool operator==(const RecordLink&) const = default;
};

// Which links of a record a listing shows: those it is the source of, the
// target of, or both.
enum class LinkDirection : std::uint8_t { kOutbound = 0, kInbound = 1, kBoth = 2 };

// "outbound", "inbound" or "both" (exact); anything else gives nothing.
std::optional<LinkDirection> parse_link_direction(std::string_view text);

// One row of a link listing.
struct LinkedRecord {
  std::string rid;        // the record at the other end
  std::string link_type;  // the stored type text
  double created_at = 0.0;
  std::string direction;  // "outbound": `rid` is the target; "inbound": the source

  bool operator==(const LinkedRecord&) const = default;
};

// The outcome of `link_core`: the link's id, and whether this call made it.
struct LinkInsert {
  std::string link_id;
  bool inserted = false;

  bool operator==(const LinkInsert&) const = default;
};

// One supersedes candidate of a target: (link id, source rid).
struct SupersedesCandidate {
  std::string link_id;
  std::string source_rid;

  bool operator==(const SupersedesCandidate&) const = default;
};

// The result of re-selecting the successor of one target.
struct SupersedesFold {
  std::optional<SupersedesCandidate> selected;
  std::vector<SupersedesCandidate> rejected;  // in the order examined

  bool operator==(const SupersedesFold&) const = default;
};

// How a supersedes walk ended.
enum class WalkOutcome : std::uint8_t { kReached, kNotReached, kLimitExceeded };

// The records a record directly supersedes (targets of its active, selected
// supersedes links), in a stable order.
using SupersededByFn = std::function<Result<std::vector<std::string>>(const std::string& rid)>;

// Breadth-first from `start` along "supersedes" towards `goal`: reached when
// a record expanded yields `goal` (the start itself is never compared);
// limit exceeded when more than `kChainTraversalLimit` records were visited
// before the next one is taken. Errors of `next` end the walk.
Result<WalkOutcome> walk_supersedes(std::string_view start, std::string_view goal,
                                    const SupersededByFn& next);

// Picks the successor of `target` among `newest_first` candidates: the first
// whose source the target does not reach (`walk` from the target towards the
// source ends without reaching it). The rest stay rejected, unexamined once
// one is picked.
Result<SupersedesFold> choose_successor(std::string_view target,
                                        const std::vector<SupersedesCandidate>& newest_first,
                                        const std::function<Result<WalkOutcome>(
                                            std::string_view start, std::string_view goal)>& walk);

// ----------------------------------------------- steps on a held connection
//
// Both run on a connection the caller already holds (they never take the
// write connection themselves), so the replication apply can call them
// inside its own hold. SQL errors are `Database`; statements already run are
// not undone (the caller's transaction decides).

// `walk_supersedes` over the active projection of `record_links`.
Result<WalkOutcome> supersedes_walk_reaches(db::Connection& conn, std::string_view start,
                                            std::string_view goal);

// Re-decides the selection of every candidate (an active supersedes link,
// "selected" or "rejected_conflict") joined to `target` through candidates:
// newest first (hlc, then link id, descending), a candidate is selected
// unless its target already has a selected successor or it would close a
// cycle with those selected before it. The result names `target`'s
// candidates only. A group of more records than one walk may expand is
// refolded for `target` alone: its newest candidate whose source it does not
// reach is selected. Retracted and broken rows are left alone.
Result<SupersedesFold> refold_supersedes_target(db::Connection& conn, std::string_view target);

// Marks the active links of a forgotten record broken
// ("broken_source_forgotten" where it is the source, "broken_target_forgotten"
// where it is the target), then refolds every record it was a supersedes
// candidate of: it supersedes nothing any more, so another candidate may
// take its place.
Status break_links_of_forgotten(db::Connection& conn, std::string_view rid);

// Keeps `hlc` as the stamp of the latest withdrawal of the (source, target,
// type) link, unless a later one is already kept.
Status note_link_removal(db::Connection& conn, std::string_view source_rid,
                         std::string_view target_rid, std::string_view type_text, ByteView hlc);

// Where the latest withdrawal of the (source, target, type) link kept here
// stands against a link of that triple stamped `hlc`: none was ever made or
// applied, it came before the link, or at or after it.
enum class LinkRemoval : std::uint8_t { kNone, kBefore, kAfter };
Result<LinkRemoval> link_removal_against(db::Connection& conn, std::string_view source_rid,
                                         std::string_view target_rid, std::string_view type_text,
                                         ByteView hlc);

}  // namespace korvane
