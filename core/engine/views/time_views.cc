// Stale and upcoming memories: two time-based listings of whole memories for
// an agent that wants to bring something back to the user's attention. Rows
// are read with the lifecycle's memory reader while the read connection is
// held, and opened (decrypted, metadata parsed) after it is released. Nothing
// is reinforced, logged or counted as an access.

#include <cmath>
#include <initializer_list>
#include <limits>

#include "base/unix_time.h"
#include "engine/lifecycle/lifecycle.h"
#include "engine/views/read_snapshot.h"
#include "engine/engine.h"
#include "engine/views/views.h"

namespace korvane {
namespace {

constexpr double kSecsPerDay = 86400.0;

// The unary + keeps SQLite off the status index (almost every row is active)
// and on the importance and due-date indexes.
constexpr std::string_view kStaleTail =
    " FROM memories WHERE +consolidation_status = 'active' AND last_access < ?1 AND "
    "importance >= 0.3";
constexpr std::string_view kUpcomingTail =
    " FROM memories WHERE +consolidation_status = 'active' AND due_at IS NOT NULL AND due_at "
    "BETWEEN ?1 AND ?2";

// A count beyond SQLite's signed range means "no limit", which the largest
// signed value says too.
std::int64_t sql_limit(std::uint64_t n) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(n > kMax ? kMax : n);
}

// Runs "SELECT projection" + `tail` with the times bound from ?1, then the
// namespace (when given) and the limit, and opens the rows.
Result<std::vector<Memory>> list_by(KorvaneDB& db, std::string_view tail,
                                    std::initializer_list<double> times, std::string_view order,
                                    std::uint64_t limit, const std::optional<std::string>& ns) {
  int next = static_cast<int>(times.size()) + 1;
  std::string sql = "SELECT " + std::string(kMemoryProjection) + std::string(tail);
  if (ns) sql += " AND namespace = ?" + std::to_string(next++);
  sql += " ORDER BY " + std::string(order) + " LIMIT ?" + std::to_string(next);

  std::vector<StoredMemoryRow> stored;
  {
    ConnGuard guard = db.read_conn();
    KV_ASSIGN_OR_RETURN(db::Statement st, guard->prepare_cached(sql));
    int p = 1;
    for (double t : times) KV_TRY(st.bind_double(p++, t));
    if (ns) KV_TRY(st.bind_text(p++, *ns));
    KV_TRY(st.bind_int64(p, sql_limit(limit)));
    for (;;) {
      KV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      KV_ASSIGN_OR_RETURN(StoredMemoryRow r, read_stored_memory_row(st));
      stored.push_back(std::move(r));
    }
  }
  std::vector<Memory> out;
  out.reserve(stored.size());
  for (StoredMemoryRow& r : stored) {
    KV_ASSIGN_OR_RETURN(Memory m, open_memory_row(std::move(r), db.encryption()));
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

Result<std::vector<Memory>> KorvaneDB::stale(double days, std::uint64_t limit,
                                             const std::optional<std::string>& ns) {
  // Bound as NULL, a NaN would silently answer "nothing".
  if (std::isnan(days)) return Error::invalid_scalar("stale", "days", days);
  const double cutoff = now_secs() + days * -kSecsPerDay;
  return list_by(*this, kStaleTail, {cutoff}, "importance DESC", limit, ns);
}

Result<std::vector<Memory>> KorvaneDB::upcoming(double days, std::uint64_t limit,
                                                const std::optional<std::string>& ns) {
  if (std::isnan(days)) return Error::invalid_scalar("upcoming", "days", days);
  const double now = now_secs();
  const double horizon = days * kSecsPerDay + now;
  return list_by(*this, kUpcomingTail, {now, horizon}, "due_at ASC", limit, ns);
}

}  // namespace korvane
