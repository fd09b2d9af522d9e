// Conversation turns: the per-namespace ring of raw turns. See turns.h.

#include "engine/sessions/turns.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/encryption.h"
#include "base/unicode_text.h"
#include "engine/engine.h"
#include "base/unix_time.h"

namespace korvane {
namespace {

constexpr std::string_view kDefaultNamespace = "default";

// SQLite treats a negative LIMIT as no limit. A plain cast of a value above INT64_MAX would turn
// negative and lift the bound, so such values are clamped: UINT64_MAX becomes INT64_MAX.
std::int64_t sqlite_limit(std::uint64_t n) {
  return n > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(n);
}

}  // namespace

std::string turn_namespace(std::string_view ns) {
  return is_blank(ns) ? std::string(kDefaultNamespace) : std::string(ns);
}

Result<std::int64_t> KorvaneDB::record_turn(std::string_view ns, std::string_view role,
                                            std::string_view content, std::uint64_t max_turns) {
  const std::string space = turn_namespace(ns);
  // Holds the plain content unless the store is encrypted. Sealing happens before the insert, so a
  // failure there records nothing.
  std::string stored(content);
  if (encryption_) {
    KV_ASSIGN_OR_RETURN(stored, encryption_->encrypt_string(content));
  }
  ConnGuard guard = conn();
  db::Connection& c = *guard;
  std::int64_t id = 0;
  {
    KV_ASSIGN_OR_RETURN(
        db::Statement st,
        c.prepare_cached("INSERT INTO conversation_turns (namespace, role, content, created_at) "
                         "VALUES (?1, ?2, ?3, ?4)"));
    KV_TRY(st.bind_text(1, space));
    KV_TRY(st.bind_text(2, role));
    KV_TRY(st.bind_text(3, stored));
    KV_TRY(st.bind_double(4, now_secs()));
    KV_TRY(st.run());
    // Must be read under the same guard as the insert, since another insert on this connection
    // would replace the value.
    id = c.last_insert_rowid();
  }
  // Zero has to skip the prune, because LIMIT 0 would keep no ids and delete the whole namespace,
  // the new turn included. With ids 1 to 5 in the namespace and `max_turns` 3, the inner query
  // keeps 5, 4 and 3, and 1 and 2 are deleted.
  if (max_turns != 0) {
    // Two statements without a transaction: a failed prune leaves the turn
    // recorded, and the next turn of the namespace prunes again.
    KV_ASSIGN_OR_RETURN(
        db::Statement st,
        c.prepare_cached("DELETE FROM conversation_turns WHERE namespace = ?1 AND id NOT IN "
                         "(SELECT id FROM conversation_turns WHERE namespace = ?1 ORDER BY id "
                         "DESC LIMIT ?2)"));
    KV_TRY(st.bind_text(1, space));
    KV_TRY(st.bind_int64(2, sqlite_limit(max_turns)));
    KV_TRY(st.run());
  }
  return id;
}

// The newest rows are picked by descending id and then reversed, so the caller reads them oldest
// first. With ids 1 to 5 and a limit of 2, the query yields 5, 4 and the result is 4, 5. A limit
// of 0 gives an empty list.
Result<std::vector<Turn>> KorvaneDB::recent_turns(std::string_view ns, std::uint64_t limit) {
  const std::string space = turn_namespace(ns);
  std::vector<Turn> turns;
  {
    ConnGuard guard = conn();
    KV_ASSIGN_OR_RETURN(
        db::Statement st,
        guard->prepare_cached("SELECT role, content, created_at FROM conversation_turns WHERE "
                              "namespace = ?1 ORDER BY id DESC LIMIT ?2"));
    KV_TRY(st.bind_text(1, space));
    KV_TRY(st.bind_int64(2, sqlite_limit(limit)));
    while (true) {
      KV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      turns.push_back(Turn{st.column_text(0), st.column_text(1), st.column_double(2)});
    }
  }
  if (encryption_) {
    for (Turn& t : turns) {
      // A single turn that cannot be opened fails the whole call.
      KV_ASSIGN_OR_RETURN(t.content, encryption_->decrypt_string(t.content));
    }
  }
  std::reverse(turns.begin(), turns.end());
  return turns;
}

Result<std::uint64_t> KorvaneDB::clear_turns(std::string_view ns) {
  const std::string space = turn_namespace(ns);
  ConnGuard guard = conn();
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      guard->prepare_cached("DELETE FROM conversation_turns WHERE namespace = ?1"));
  KV_TRY(st.bind_text(1, space));
  KV_TRY(st.run());
  // The number of turns removed, 0 if the namespace had none.
  return static_cast<std::uint64_t>(guard->changes());
}

}  // namespace korvane
