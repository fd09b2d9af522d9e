// The conflict store: filing, the pair tests and the reads. Resolution lives
// in resolution.cc. See engine/conflicts/conflict_store.h.

#include "engine/conflicts/conflict_store.h"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/hlc.h"
#include "base/id.h"
#include "base/strict_columns.h"
#include "base/unix_time.h"
#include "engine/conflicts/conflict_support.h"
#include "engine/engine.h"
#include "engine/store/savepoint.h"

namespace korvane {
namespace {

// Turns a pair of memory ids into a stored conflict, answers whether a pair may or already does
// conflict, and reads conflicts back. Both create functions run through `file_conflict`, which
// fills in a `Conflict`, inserts it inside a savepoint and then writes the same data to the
// operation log. The pair tests only read; filing does not call them, so a caller that wants them
// asks first. `kTypes` links each type to its stored name and default priority. Free text is
// sealed on the way into the table and opened again by `read_conflict`.
struct TypeInfo {
  ConflictType type;
  std::string_view name;
  std::string_view priority;
};

// Searched by enum value for the name and by name for the priority. The names are written to the
// table and the log, so changing one would no longer match rows already stored.
constexpr TypeInfo kTypes[] = {
    {ConflictType::kIdentityFact, "identity_fact", "critical"},
    {ConflictType::kPreference, "preference", "high"},
    {ConflictType::kTemporal, "temporal", "high"},
    {ConflictType::kConsolidation, "consolidation", "medium"},
    {ConflictType::kMinor, "minor", "low"},
};

// Matched exactly, including case. A relation in neither this list nor the next is classified as
// minor: "spouse" gives identity_fact and so "critical", while "based_in" gives minor and "low".
constexpr std::string_view kIdentityRelations[] = {
    "age",      "email",    "phone",    "spouse",    "birthday",
    "lives_in", "works_at", "hometown", "full_name", "married_to",
};
constexpr std::string_view kPreferenceRelations[] = {"likes", "prefers", "favorite", "dislikes"};

// Uses the same parameter numbers as `kInsertNewPair`, so one sequence of binds in `file_conflict`
// serves both statements. Renumbering one means renumbering the other.
constexpr std::string_view kInsertConflict =
    "INSERT OR IGNORE INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, "
    "memory_b, entity, rel_type, detected_at, detected_by, detection_reason, hlc, origin_actor) "
    "VALUES (?1, ?2, ?3, 'open', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

// The same row, unless a conflict of any status already joins the pair: one
// statement, so two handles filing the pair at once file it once.
constexpr std::string_view kInsertNewPair =
    "INSERT OR IGNORE INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, "
    "memory_b, entity, rel_type, detected_at, detected_by, detection_reason, hlc, origin_actor) "
    "SELECT ?1, ?2, ?3, 'open', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12 WHERE NOT EXISTS (SELECT 1 "
    "FROM conflicts WHERE (memory_a = ?4 AND memory_b = ?5) OR (memory_a = ?5 AND memory_b = ?4))";

// The order is a contract with `read_conflict`, which reads columns 0 to 15 by position.
// `get_conflicts` spells out the same list with a table prefix, so a new column has to go into all
// three places.
constexpr std::string_view kConflictColumns =
    "conflict_id, conflict_type, priority, status, memory_a, memory_b, entity, rel_type, "
    "detected_at, detected_by, detection_reason, resolved_at, resolved_by, strategy, winner_rid, "
    "resolution_note";

// Priority rank in SQL; a priority outside the four has no rank and sorts
// first, so a malformed row is seen rather than buried.
constexpr std::string_view kPriorityOrder =
    " ORDER BY CASE c.priority WHEN 'critical' THEN 0 WHEN 'high' THEN 1 WHEN 'medium' THEN 2 "
    "WHEN 'low' THEN 3 END, c.detected_at DESC";

// One row selected with kConflictColumns, its free texts opened.
Result<Conflict> read_conflict(const KorvaneDB& db, const db::Statement& s) {
  Conflict c;
  KV_ASSIGN_OR_RETURN(c.conflict_id, db::strict_text(s, 0));
  KV_ASSIGN_OR_RETURN(c.conflict_type, db::strict_text(s, 1));
  KV_ASSIGN_OR_RETURN(c.priority, db::strict_text(s, 2));
  KV_ASSIGN_OR_RETURN(c.status, db::strict_text(s, 3));
  KV_ASSIGN_OR_RETURN(c.memory_a, db::strict_text(s, 4));
  KV_ASSIGN_OR_RETURN(c.memory_b, db::strict_text(s, 5));
  KV_ASSIGN_OR_RETURN(c.entity, db::strict_opt_text(s, 6));
  KV_ASSIGN_OR_RETURN(c.rel_type, db::strict_opt_text(s, 7));
  KV_ASSIGN_OR_RETURN(c.detected_at, db::strict_f64(s, 8));
  KV_ASSIGN_OR_RETURN(c.detected_by, db::strict_text(s, 9));
  KV_ASSIGN_OR_RETURN(std::string reason, db::strict_text(s, 10));
  // Runs while the caller still holds the connection, because the statement being read belongs to
  // it.
  c.detection_reason = open_conflict_text(db, reason);
  // The insert statements do not set the resolution columns, so from here on the fields are read
  // as optional.
  KV_ASSIGN_OR_RETURN(c.resolved_at, opt_f64_column(s, 11));
  KV_ASSIGN_OR_RETURN(c.resolved_by, db::strict_opt_text(s, 12));
  KV_ASSIGN_OR_RETURN(c.strategy, db::strict_opt_text(s, 13));
  KV_ASSIGN_OR_RETURN(c.winner_rid, db::strict_opt_text(s, 14));
  KV_ASSIGN_OR_RETURN(std::optional<std::string> note, db::strict_opt_text(s, 15));
  if (note) c.resolution_note = open_conflict_text(db, *note);
  return c;
}

}  // namespace

std::string_view conflict_type_name(ConflictType type) {
  for (const TypeInfo& t : kTypes) {
    if (t.type == type) return t.name;
  }
  // Reached for an enum value that is not in the table; "minor" is also the name with the lowest
  // priority.
  return "minor";
}

// Takes the stored name rather than the enum. An unknown name gets "low" instead of an error.
std::string_view priority_of_type(std::string_view type) {
  for (const TypeInfo& t : kTypes) {
    if (t.name == type) return t.priority;
  }
  return "low";
}

// Identity relations are tested first, so a name placed in both lists would count as identity. The
// function does not return the temporal or consolidation types; a caller that means those has to
// pass them itself.
ConflictType classify_conflict(std::string_view rel_type) {
  for (std::string_view r : kIdentityRelations) {
    if (r == rel_type) return ConflictType::kIdentityFact;
  }
  for (std::string_view r : kPreferenceRelations) {
    if (r == rel_type) return ConflictType::kPreference;
  }
  return ConflictType::kMinor;
}

namespace {

// create_conflict, or with `only_if_new` create_conflict_if_new.
Result<std::optional<Conflict>> file_conflict(KorvaneDB& db, ConflictType type,
                                              std::string_view memory_a, std::string_view memory_b,
                                              const std::optional<std::string>& entity,
                                              const std::optional<std::string>& rel_type,
                                              std::string_view detection_reason,
                                              std::optional<std::string_view> priority,
                                              bool only_if_new) {
  // Checked before an id is drawn or anything is written, so a rejected pair leaves no trace.
  if (memory_a == memory_b) {
    return Error::invalid_input("conflict: memory_a == memory_b (" + std::string(memory_a) +
                                ") \u2014 a record cannot conflict with itself");
  }
  Conflict c;
  c.conflict_id = new_id();
  c.conflict_type = std::string(conflict_type_name(type));
  // A priority given by the caller wins over the type's default. The claim scan tests expect this:
  // an identity_fact conflict there is "medium" or "high", not "critical".
  c.priority = std::string(priority ? *priority : priority_of_type(c.conflict_type));
  c.status = "open";
  c.memory_a = std::string(memory_a);
  c.memory_b = std::string(memory_b);
  c.entity = entity;
  c.rel_type = rel_type;
  c.detected_at = now_secs();
  c.detected_by = db.actor_id();
  c.detection_reason = std::string(detection_reason);
  // Sealing happens before the connection is taken, and a failure here returns with nothing
  // written. `c` keeps the readable text for the caller and the log payload; only the row gets the
  // sealed copy.
  KV_ASSIGN_OR_RETURN(std::string stored_reason, seal_conflict_text(db, detection_reason));
  {
    // The enclosing block ends the guard's life before `log_op` is called, so the connection is
    // not held across the logging step.
    ConnGuard guard = db.conn();
    // Puts the clock tick and the insert in one savepoint, which is released only once the insert
    // has run without error.
    KV_ASSIGN_OR_RETURN(SavepointGuard sp, SavepointGuard::open(guard->raw(), "file_conflict"));
    KV_ASSIGN_OR_RETURN(const Hlc ticked, db.tick_hlc_on(*guard));
    const HlcBytes hlc = ticked.encode();
    // `kInsertNewPair` mentions ?4 and ?5 several times, but a numbered parameter needs one bind,
    // so twelve binds are enough for either statement.
    KV_ASSIGN_OR_RETURN(db::Statement s,
                        guard->prepare_cached(only_if_new ? kInsertNewPair : kInsertConflict));
    KV_TRY(s.bind_text(1, c.conflict_id));
    KV_TRY(s.bind_text(2, c.conflict_type));
    KV_TRY(s.bind_text(3, c.priority));
    KV_TRY(s.bind_text(4, c.memory_a));
    KV_TRY(s.bind_text(5, c.memory_b));
    KV_TRY(s.bind_text(6, c.entity));
    KV_TRY(s.bind_text(7, c.rel_type));
    KV_TRY(s.bind_double(8, c.detected_at));
    KV_TRY(s.bind_text(9, c.detected_by));
    KV_TRY(s.bind_text(10, stored_reason));
    KV_TRY(s.bind_blob(11, hlc.data(), hlc.size()));
    KV_TRY(s.bind_text(12, db.actor_id()));
    KV_TRY(s.run());
    // Read straight after the insert, since the count belongs to the latest write on the
    // connection. Zero means that no row was added.
    const bool filed = guard->changes() > 0;
    KV_TRY(sp.release());
    // The pair was already joined by a conflict, so an empty result is returned and no
    // 'conflict_detect' entry is logged for a row that was not added.
    if (only_if_new && !filed) return std::optional<Conflict>();
  }
  // The op-log payload is sealed as a whole on an encrypted store.
  const nlohmann::json payload = {
      {"conflict_id", c.conflict_id},     {"conflict_type", c.conflict_type},
      {"detected_at", c.detected_at},     {"detected_by", c.detected_by},
      {"detection_reason", c.detection_reason}, {"entity", json_or_null(c.entity)},
      {"memory_a", c.memory_a},           {"memory_b", c.memory_b},
      {"priority", c.priority},           {"rel_type", json_or_null(c.rel_type)}};
  KV_TRY(db.log_op("conflict_detect", c.conflict_id, payload, std::nullopt));
  return std::optional<Conflict>(std::move(c));
}

}  // namespace

// Does not look for an earlier conflict between the two memories, so calling it twice can file the
// pair twice. Use `create_conflict_if_new` where that matters.
Result<Conflict> create_conflict(KorvaneDB& db, ConflictType type, std::string_view memory_a,
                                 std::string_view memory_b, const std::optional<std::string>& entity,
                                 const std::optional<std::string>& rel_type,
                                 std::string_view detection_reason,
                                 std::optional<std::string_view> priority) {
  KV_ASSIGN_OR_RETURN(std::optional<Conflict> c,
                      file_conflict(db, type, memory_a, memory_b, entity, rel_type,
                                    detection_reason, priority, /*only_if_new=*/false));
  // The optional holds a value here, because `file_conflict` returns an empty one only when
  // `only_if_new` is set.
  return std::move(*c);
}

// An empty optional means the pair is already joined, in either order; equal ids are still an
// error.
Result<std::optional<Conflict>> create_conflict_if_new(
    KorvaneDB& db, ConflictType type, std::string_view memory_a, std::string_view memory_b,
    const std::optional<std::string>& entity, const std::optional<std::string>& rel_type,
    std::string_view detection_reason, std::optional<std::string_view> priority) {
  return file_conflict(db, type, memory_a, memory_b, entity, rel_type, detection_reason, priority,
                       /*only_if_new=*/true);
}

// The pair is matched in both orders, and a resolved conflict counts too. The answer holds only
// for the moment of the query, as another writer may file the pair after the guard is gone;
// `create_conflict_if_new` tests and inserts in one statement instead.
Result<bool> conflict_exists(KorvaneDB& db, std::string_view memory_a, std::string_view memory_b) {
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(
      db::Statement s,
      guard->prepare_cached("SELECT EXISTS (SELECT 1 FROM conflicts WHERE (memory_a = ?1 AND "
                            "memory_b = ?2) OR (memory_a = ?2 AND memory_b = ?1))"));
  KV_TRY(s.bind_text(1, memory_a));
  KV_TRY(s.bind_text(2, memory_b));
  KV_ASSIGN_OR_RETURN(bool row, s.step());
  return row && s.column_int64(0) != 0;
}

// A pair is refused when both ids are equal, when an active, selected `supersedes` link joins them
// in either direction, or when one side is not an active memory. Adding the link that the claim
// scan's hint proposes thus takes the pair out of consideration.
Result<bool> conflict_pair_eligible(KorvaneDB& db, std::string_view memory_a,
                                    std::string_view memory_b) {
  if (memory_a == memory_b) return false;
  ConnGuard guard = db.conn();
  {
    KV_ASSIGN_OR_RETURN(
        db::Statement s,
        guard->prepare_cached(
            "SELECT EXISTS (SELECT 1 FROM record_links WHERE link_type = 'supersedes' AND status "
            "= 'active' AND selection_state = 'selected' AND ((source_rid = ?1 AND target_rid = "
            "?2) OR (source_rid = ?2 AND target_rid = ?1)))"));
    KV_TRY(s.bind_text(1, memory_a));
    KV_TRY(s.bind_text(2, memory_b));
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (row && s.column_int64(0) != 0) return false;
  }
  KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare_cached(
                                           "SELECT consolidation_status FROM memories WHERE rid = ?1"));
  for (std::string_view rid : {memory_a, memory_b}) {
    // One statement serves both ids. SQLite refuses new bindings on a statement that has been
    // stepped and not reset, so the second round depends on this.
    s.reset();
    KV_TRY(s.bind_text(1, rid));
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) {
      // A synthetic claim id stands for a claim without a memory, so a missing row is expected and
      // the pair can still pass. For an ordinary id a missing row refuses the pair.
      if (rid.starts_with(kSyntheticClaimPrefix)) continue;
      return false;
    }
    KV_ASSIGN_OR_RETURN(std::optional<std::string> status, db::strict_opt_text(s, 0));
    // A NULL status counts as active; only a status that is present and different refuses the
    // pair.
    if (status && *status != "active") return false;
  }
  return true;
}

// An unknown id is an empty optional, not an error, so callers can tell it apart from a failed
// read.
Result<std::optional<Conflict>> get_conflict(KorvaneDB& db, std::string_view conflict_id) {
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s,
                      guard->prepare_cached("SELECT " + std::string(kConflictColumns) +
                                            " FROM conflicts WHERE conflict_id = ?1"));
  KV_TRY(s.bind_text(1, conflict_id));
  KV_ASSIGN_OR_RETURN(bool row, s.step());
  if (!row) return std::optional<Conflict>();
  KV_ASSIGN_OR_RETURN(Conflict c, read_conflict(db, s));
  return std::optional<Conflict>(std::move(c));
}

Result<std::vector<Conflict>> get_conflicts(KorvaneDB& db, const ConflictFilter& filter,
                                            std::uint64_t limit) {
  // The text depends only on which filters are given, so the statement cache
  // keeps one statement per combination.
  std::string sql =
      "SELECT c.conflict_id, c.conflict_type, c.priority, c.status, c.memory_a, c.memory_b, "
        "c.entity, c.rel_type, c.detected_at, c.detected_by, c.detection_reason, c.resolved_at, "
        "c.resolved_by, c.strategy, c.winner_rid, c.resolution_note FROM conflicts c WHERE 1=1";
  std::vector<std::string> params;
  // The value is pushed before its number is written, so placeholders count up from ?1 with no
  // gaps. With only status and namespace given, the text has c.status = ?1 and m.namespace = ?2,
  // and the limit becomes ?3. Only fixed clauses enter the text; the values are bound later.
  auto add = [&](const std::optional<std::string>& value, std::string_view clause,
                 std::string_view tail = "") {
    if (!value) return;
    params.push_back(*value);
    sql += clause;
    sql += std::to_string(params.size());
    sql += tail;
  };
  add(filter.status, " AND c.status = ?");
  add(filter.conflict_type, " AND c.conflict_type = ?");
  add(filter.entity, " AND c.entity = ?");
  add(filter.priority, " AND c.priority = ?");
  // One memory in the namespace is enough. EXISTS rather than a join keeps a conflict to one row
  // when both memories match, and the tail closes its parenthesis after the number.
  add(filter.ns,
      " AND EXISTS (SELECT 1 FROM memories m WHERE (m.rid = c.memory_a OR m.rid = c.memory_b) "
      "AND m.namespace = ?",
      ")");
  sql += kPriorityOrder;
  sql += " LIMIT ?" + std::to_string(params.size() + 1);
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare_cached(sql));
  for (std::size_t i = 0; i < params.size(); ++i) {
    KV_TRY(s.bind_text(static_cast<int>(i + 1), params[i]));
  }
  // A limit above INT64_MAX would turn negative in the cast, and SQLite reads a negative LIMIT as
  // no limit. Capping keeps it positive; a limit of 0 returns no rows.
  const std::uint64_t capped = std::min<std::uint64_t>(limit, INT64_MAX);
  KV_TRY(s.bind_int64(static_cast<int>(params.size() + 1), static_cast<std::int64_t>(capped)));
  std::vector<Conflict> out;
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    // One row that cannot be read fails the whole call, so a caller does not get a shortened list
    // without notice.
    KV_ASSIGN_OR_RETURN(Conflict c, read_conflict(db, s));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace korvane
