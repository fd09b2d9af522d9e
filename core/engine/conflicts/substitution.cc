// Substitution categories: listing, lookup, the two writers and teaching.
// See engine/conflicts/substitution.h.

#include "engine/conflicts/substitution.h"

#include <nlohmann/json.hpp>

#include "base/id.h"
#include "base/strict_columns.h"
#include "base/text_case.h"
#include "base/unix_time.h"
#include "engine/engine.h"
#include "engine/store/savepoint.h"

namespace korvane {
namespace {

// These ranks must match the numbers in `kSourceRankSql`, because the upsert compares a rank
// computed here with one computed by SQL.
constexpr std::uint8_t kRankSeed = 3;
constexpr std::uint8_t kRankConfirmed = 2;
constexpr std::uint8_t kRankSuggested = 1;
// Equal to the confirmed rank: an unlisted source replaces a suggestion (2 > 1), but neither a
// confirmation (2 > 2 is false) nor a built-in member.
constexpr std::uint8_t kRankOther = 2;

constexpr std::string_view kSuggestedSource = "llm_suggested";

// The text is joined once, on the first call, and the returned reference stays valid afterwards.
// On a conflict, `id`, `created_at` and `context_hint` are absent from the update list, so the
// stored row keeps them. When the rank test in the WHERE clause fails, the statement succeeds but
// changes no row, which is how `add_member_to_category` recognises a refusal.
const std::string& upsert_member_sql() {
  static const std::string sql =
      "INSERT INTO substitution_members (id, category_id, token_normalized, token_display, "
      "confidence, source, status, context_hint, created_at, updated_at, hlc, origin_actor) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, ?8, ?9, ?10) ON CONFLICT(category_id, "
      "token_normalized) DO UPDATE SET token_display = excluded.token_display, confidence = "
      "excluded.confidence, source = excluded.source, status = excluded.status, updated_at = "
      "excluded.updated_at, hlc = excluded.hlc, origin_actor = excluded.origin_actor WHERE ?11 > " +
      std::string(kSourceRankSql);
  return sql;
}

}  // namespace

// The match is exact and case-sensitive, so "Seed" ranks 2 like any unlisted source, not 3.
std::uint8_t source_rank(std::string_view source) {
  if (source == "seed") return kRankSeed;
  if (source == "user_confirmed") return kRankConfirmed;
  if (source == kSuggestedSource) return kRankSuggested;
  return kRankOther;
}

Result<LearningStamp> learning_stamp(KorvaneDB& db) {
  LearningStamp stamp;
  stamp.now = now_secs();
  ConnGuard guard = db.conn();
  // One stamp for every row of the step, which writes them in later
  // transactions of their own; taken under the write lock like every stamp.
  KV_ASSIGN_OR_RETURN(SavepointGuard sp, SavepointGuard::open(guard->raw(), "learning_stamp"));
  KV_ASSIGN_OR_RETURN(const Hlc ticked, db.tick_hlc_on(*guard));
  KV_TRY(sp.release());
  // Encoded once here, so the rows of one learning step carry identical clock bytes.
  stamp.hlc = ticked.encode();
  stamp.actor = db.actor_id();
  return stamp;
}

Result<std::vector<SubstitutionCategory>> substitution_categories(KorvaneDB& db) {
  ConnGuard guard = db.conn();
  // The count is a subquery rather than a join, so a category without active members is still
  // listed, with 0. Pending suggestions are not counted.
  KV_ASSIGN_OR_RETURN(
      db::Statement s,
      guard->prepare_cached("SELECT c.id, c.name, c.conflict_mode, c.status, (SELECT COUNT(*) "
                            "FROM substitution_members m WHERE m.category_id = c.id AND m.status "
                            "= 'active') AS member_count FROM substitution_categories c ORDER BY "
                            "c.name"));
  std::vector<SubstitutionCategory> out;
  for (;;) {
    // A failed step or a column that does not read as its expected type ends the call with that
    // error, and the rows gathered so far are dropped.
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    SubstitutionCategory c;
    KV_ASSIGN_OR_RETURN(c.id, db::strict_text(s, 0));
    KV_ASSIGN_OR_RETURN(c.name, db::strict_text(s, 1));
    KV_ASSIGN_OR_RETURN(c.conflict_mode, db::strict_text(s, 2));
    KV_ASSIGN_OR_RETURN(c.status, db::strict_text(s, 3));
    KV_ASSIGN_OR_RETURN(c.member_count, db::strict_int64(s, 4));
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<SubstitutionMember>> substitution_members(KorvaneDB& db,
                                                            std::string_view category_name) {
  ConnGuard guard = db.conn();
  // The second sort key settles ties: built-in members share confidence 0.95 and so come out in
  // token order, after any member at 1.0.
  KV_ASSIGN_OR_RETURN(
      db::Statement s,
      guard->prepare_cached("SELECT m.id, c.name, m.token_normalized, m.token_display, "
                            "m.confidence, m.source, m.status FROM substitution_members m JOIN "
                            "substitution_categories c ON c.id = m.category_id WHERE c.name = ?1 "
                            "ORDER BY m.confidence DESC, m.token_normalized"));
  KV_TRY(s.bind_text(1, category_name));
  std::vector<SubstitutionMember> out;
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    SubstitutionMember m;
    KV_ASSIGN_OR_RETURN(m.id, db::strict_text(s, 0));
    KV_ASSIGN_OR_RETURN(m.category_name, db::strict_text(s, 1));
    KV_ASSIGN_OR_RETURN(m.token_normalized, db::strict_text(s, 2));
    KV_ASSIGN_OR_RETURN(m.token_display, db::strict_text(s, 3));
    KV_ASSIGN_OR_RETURN(m.confidence, db::strict_f64(s, 4));
    KV_ASSIGN_OR_RETURN(m.source, db::strict_text(s, 5));
    KV_ASSIGN_OR_RETURN(m.status, db::strict_text(s, 6));
    out.push_back(std::move(m));
  }
  return out;
}

// The comparison is exact, so the caller must pass the token already lower-cased. If several
// categories hold it, the first by name wins: a token in both "databases" and "cloud_providers"
// yields "cloud_providers".
std::optional<std::pair<std::string, std::string>> find_member_category(KorvaneDB& db,
                                                                        std::string_view token) {
  ConnGuard guard = db.conn();
  auto s = guard->prepare_cached(
      "SELECT c.id, c.name FROM substitution_members m JOIN substitution_categories c ON c.id = "
      "m.category_id WHERE m.token_normalized = ?1 AND m.status = 'active' ORDER BY c.name "
      "LIMIT 1");
  // Errors are folded into "no match" from here on, so a caller cannot tell a failed read from an
  // unknown token.
  if (!s.ok() || !s->bind_text(1, token).ok()) return std::nullopt;
  auto row = s->step();
  if (!row.ok() || !*row) return std::nullopt;
  auto id = db::strict_text(*s, 0);
  auto name = db::strict_text(*s, 1);
  if (!id.ok() || !name.ok()) return std::nullopt;
  return std::make_pair(std::move(id).value(), std::move(name).value());
}

// Tries the insert first and then reads the id back by name, with the connection held throughout,
// so both steps see the same row.
Result<std::pair<std::string, bool>> ensure_substitution_category(KorvaneDB& db,
                                                                  std::string_view name,
                                                                  std::string_view status,
                                                                  const LearningStamp& stamp) {
  // Only a candidate: it is discarded when the name already exists.
  const std::string id = new_id();
  ConnGuard guard = db.conn();
  bool created = false;
  {
    KV_ASSIGN_OR_RETURN(
        db::Statement s,
        guard->prepare_cached(
            "INSERT INTO substitution_categories (id, name, conflict_mode, status, created_at, "
            "updated_at, hlc, origin_actor) VALUES (?1, ?2, 'exclusive', ?3, ?4, ?4, ?5, ?6) ON "
            "CONFLICT(name) DO NOTHING"));
    KV_TRY(s.bind_text(1, id));
    KV_TRY(s.bind_text(2, name));
    KV_TRY(s.bind_text(3, status));
    KV_TRY(s.bind_double(4, stamp.now));
    KV_TRY(s.bind_blob(5, stamp.hlc.data(), stamp.hlc.size()));
    KV_TRY(s.bind_text(6, stamp.actor));
    KV_TRY(s.run());
    // Must be read before another write on this connection replaces the count. It is 0 when the
    // name was taken and the insert did nothing.
    created = guard->changes() > 0;
  }
  // The stored id may differ from the candidate: for "databases" on a seeded store this returns
  // "seed_databases".
  KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare_cached(
                                           "SELECT id FROM substitution_categories WHERE name = ?1"));
  KV_TRY(s.bind_text(1, name));
  KV_ASSIGN_OR_RETURN(bool row, s.step());
  if (!row) return Error::not_found("category: " + std::string(name));
  KV_ASSIGN_OR_RETURN(std::string stored_id, db::strict_text(s, 0));
  return std::make_pair(std::move(stored_id), created);
}

// False covers two outcomes: the stored source ranked as high or higher and nothing changed, or an
// existing row was updated.
Result<bool> add_member_to_category(KorvaneDB& db, std::string_view category_id,
                                    std::string_view token_normalized,
                                    std::string_view token_display, double confidence,
                                    std::string_view source, const LearningStamp& stamp) {
  const std::uint8_t rank = source_rank(source);
  // Suggestions start as pending, which keeps them out of `find_member_category` and the member
  // counts. Because the upsert also copies the status, a later confirmation turns a pending row
  // active.
  const std::string_view status = source == kSuggestedSource ? "pending" : "active";
  const std::string id = new_id();
  ConnGuard guard = db.conn();
  {
    KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare_cached(upsert_member_sql()));
    KV_TRY(s.bind_text(1, id));
    KV_TRY(s.bind_text(2, category_id));
    KV_TRY(s.bind_text(3, token_normalized));
    KV_TRY(s.bind_text(4, token_display));
    KV_TRY(s.bind_double(5, confidence));
    KV_TRY(s.bind_text(6, source));
    KV_TRY(s.bind_text(7, status));
    KV_TRY(s.bind_double(8, stamp.now));
    KV_TRY(s.bind_blob(9, stamp.hlc.data(), stamp.hlc.size()));
    KV_TRY(s.bind_text(10, stamp.actor));
    // The new source's rank, which has to exceed the stored one: confirming a suggestion passes (2
    // > 1), while confirming a built-in member does not (2 > 3).
    KV_TRY(s.bind_int64(11, rank));
    KV_TRY(s.run());
    if (guard->changes() == 0) return false;
  }
  // The change count is 1 for an insert and for an update alike, so the id tells them apart. An
  // update keeps the row's old id, and only a fresh insert carries the id generated above. A
  // failure in this check gives false, although the member has been written by then.
  auto s = guard->prepare_cached(
      "SELECT id = ?1 FROM substitution_members WHERE category_id = ?2 AND token_normalized = ?3");
  if (!s.ok() || !s->bind_text(1, id).ok() || !s->bind_text(2, category_id).ok() ||
      !s->bind_text(3, token_normalized).ok()) {
    return false;
  }
  auto row = s->step();
  return row.ok() && *row && s->column_int64(0) != 0;
}

// Holds no connection guard itself, because the stamp, the category step, each member and the
// logging take the connection in turn. Each member is written on its own, so an error part way
// leaves the earlier ones stored and returns before "member_add" is logged.
Result<std::uint64_t> learn_category_members(
    KorvaneDB& db, std::string_view category_name,
    const std::vector<std::pair<std::string, double>>& members, std::string_view source) {
  KV_ASSIGN_OR_RETURN(const LearningStamp stamp, learning_stamp(db));
  KV_ASSIGN_OR_RETURN(auto category,
                      ensure_substitution_category(db, category_name, "active", stamp));
  const std::string& category_id = category.first;
  // Logged only when this call created the category; adding to an existing one records just the
  // member entry.
  if (category.second) {
    KV_TRY(db.log_op("category_create", std::nullopt,
                     {{"category_id", category_id}, {"name", category_name}, {"source", source}},
                     std::nullopt));
  }
  std::uint64_t added = 0;
  for (const auto& [token, confidence] : members) {
    // The lower-cased token is the key and the caller's spelling becomes the display text. Tokens
    // that differ only in case therefore meet in one row, and the second, having the same source,
    // is refused.
    KV_ASSIGN_OR_RETURN(bool inserted,
                        add_member_to_category(db, category_id, lowercase_full(token), token,
                                               confidence, source, stamp));
    // Counts new rows only. Submitting "Redis", "NewDb" and "newdb" to the seeded "databases" as
    // "user_confirmed" gives 1: the first is built in and the last repeats the second. The log
    // then holds `members_added` 1 and `total_submitted` 3.
    if (inserted) ++added;
  }
  KV_TRY(db.log_op("member_add", std::nullopt,
                   {{"category_id", category_id},
                    {"category_name", category_name},
                    {"members_added", added},
                    {"source", source},
                    {"total_submitted", members.size()}},
                   std::nullopt));
  return added;
}

// Keeps the category row itself, even one that was taught and ends up empty. Built-in members
// deleted earlier are not put back here; that happens at the next seeding.
Result<std::uint64_t> reset_category_to_seed(KorvaneDB& db, std::string_view category_name) {
  std::string category_id;
  std::uint64_t removed = 0;
  {
    // The block ends the guard's life before `log_op` runs, since logging needs the connection
    // released. The id and the count are declared outside so that they outlive it.
    ConnGuard guard = db.conn();
    auto lookup = guard->prepare_cached("SELECT id FROM substitution_categories WHERE name = ?1");
    // Shared by every exit of the lookup, so a database error at this stage is also reported as an
    // unknown category. Errors of the delete below keep their own kind.
    const auto not_found = [&] { return Error::not_found("category: " + std::string(category_name)); };
    if (!lookup.ok() || !lookup->bind_text(1, category_name).ok()) return not_found();
    auto row = lookup->step();
    if (!row.ok() || !*row) return not_found();
    auto id = db::strict_text(*lookup, 0);
    if (!id.ok()) return not_found();
    category_id = std::move(id).value();
    // Filters on source alone, so confirmed members and pending suggestions both go.
    KV_ASSIGN_OR_RETURN(
        db::Statement del,
        guard->prepare_cached(
            "DELETE FROM substitution_members WHERE category_id = ?1 AND source != 'seed'"));
    KV_TRY(del.bind_text(1, category_id));
    KV_TRY(del.run());
    removed = static_cast<std::uint64_t>(guard->changes());
  }
  // Written even when nothing was removed, with `members_removed` 0. If logging fails, the caller
  // gets that error although the delete has already run.
  KV_TRY(db.log_op("category_reset", std::nullopt,
                   {{"category_id", category_id},
                    {"category_name", category_name},
                    {"members_removed", removed}},
                   std::nullopt));
  return removed;
}

}  // namespace korvane
