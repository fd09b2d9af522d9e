// Forgetting: a memory becomes a tombstone. See engine/lifecycle/lifecycle.h.
//
// The row stays (with its text, vector and attributes) so that history and
// replication keep a record of it; everything that would let it be found is
// withdrawn in one call: chunk rows, entity links and active record links in
// the transaction (a record it superseded is refolded, as a peer applying the
// forget does, so another successor may take its place), then its vectors in
// the delta index, its graph-index links and its scoring-cache row after the
// commit. Repeating a forget is harmless: it finds nothing to change, logs
// nothing, and only re-issues the chunk deletion and the vector tombstones.

#include <cmath>
#include <limits>

#include "base/log.h"
#include "base/log_targets.h"
#include "engine/engine.h"
#include "engine/lifecycle/lifecycle.h"
#include "engine/lifecycle/lifecycle_steps.h"
#include "engine/oplog/oplog.h"
#include "engine/index/scoring_cache.h"
#include "engine/index/search_state.h"
#include "engine/sessions/links.h"
#include "engine/write/write_router.h"
#include "knowledge/graph_index.h"
#include "base/unix_time.h"
#include "vector/chunk.h"
#include "vector/delta_index.h"

namespace korvane {
namespace {

constexpr double kMicrosPerSec = 1e6;

constexpr std::string_view kTombstone =
    "UPDATE memories SET consolidation_status = 'tombstoned', updated_at = ?1, "
    "tombstone_reason = ?2 WHERE rid = ?3 AND consolidation_status != 'tombstoned'";

// What the forget transaction changed.
struct ForgetOutcome {
  bool changed = false;
  std::vector<std::int64_t> chunks;
  std::vector<std::string> invalidated;
};

Status run_rid_statement(db::Connection& conn, std::string_view sql, std::string_view rid) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare_cached(sql));
  KV_TRY(stmt.bind_text(1, rid));
  return stmt.run();
}

// The current time in Unix microseconds, saturating at the largest value.
std::int64_t now_unix_micros() {
  const double micros = now_secs() * kMicrosPerSec;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (!(micros < static_cast<double>(kMax))) return kMax;
  return static_cast<std::int64_t>(micros);
}

}  // namespace

Result<bool> KorvaneDB::forget(std::string_view rid) {
  KV_SPAN(span, kInfo, kLogLifecycle, "forget", {"rid", rid});
  return tombstone_inner(rid, std::nullopt, now_unix_micros(), std::nullopt);
}

Result<bool> KorvaneDB::forget_for_conflict(std::string_view rid, std::string_view conflict_id) {
  KV_SPAN(span, kInfo, kLogLifecycle, "forget", {"rid", rid}, {"conflict_id", conflict_id});
  return tombstone_inner(rid, std::nullopt, now_unix_micros(), std::string(conflict_id));
}

Result<bool> KorvaneDB::tombstone_inner(std::string_view rid,
                                        const std::optional<std::string>& reason,
                                        std::int64_t unix_micros,
                                        const std::optional<std::string>& conflict_id) {
  std::optional<SyncWriteGuard> writer = write_router().try_enter_sync_writer();
  if (!writer) return Error::forget_deferred_during_reembed(rid);
  const double updated_at = static_cast<double>(unix_micros) / kMicrosPerSec;
  const std::shared_ptr<const SearchState> state = search_state();

  std::optional<std::string> ns;
  ForgetOutcome out;
  {
    ConnGuard guard = conn();
    db::Connection& c = *guard;
    KV_ASSIGN_OR_RETURN(lifecycle::Tx tx, lifecycle::Tx::begin(c));
    {
      // A missing row only means there is no namespace to advance.
      auto lookup = c.prepare_cached("SELECT namespace FROM memories WHERE rid = ?1");
      if (lookup.ok() && lookup->bind_text(1, rid).ok()) {
        auto row = lookup->step();
        if (row.ok() && *row) ns = lookup->column_text(0);
      }
    }
    {
      KV_ASSIGN_OR_RETURN(db::Statement up, c.prepare_cached(kTombstone));
      KV_TRY(up.bind_double(1, updated_at));
      KV_TRY(up.bind_text(2, reason));
      KV_TRY(up.bind_text(3, rid));
      KV_TRY(up.run());
      out.changed = c.changes() > 0;
    }
    KV_ASSIGN_OR_RETURN(out.chunks, lifecycle::take_chunk_indexes(c, rid));
    if (out.changed) {
      KV_ASSIGN_OR_RETURN(out.invalidated, invalidate_synthesis_dependents_in_tx(c, rid));
      KV_TRY(run_rid_statement(c, "DELETE FROM memory_entities WHERE memory_rid = ?1", rid));
      KV_TRY(break_links_of_forgotten(c, rid));
      nlohmann::json payload = nlohmann::json::object();
      payload["reason"] = lifecycle::text_or_null(reason);
      payload["rid"] = std::string(rid);
      payload["updated_at_unix_micros"] = unix_micros;
      if (conflict_id) payload["conflict_id"] = *conflict_id;
      OplogAppend row;
      row.op_type = kOpForget;
      row.target_rid = std::string(rid);
      row.payload = &payload;
      row.applied_generation = state ? state->generation : 0;
      KV_TRY(log_op_in_tx(c, row));
    }
    KV_TRY(tx.commit());
    if (out.changed) counters_.entity_link_withdrawals.fetch_add(1);
  }

  // The tombstones run whether or not this call changed the row: a repeated
  // forget re-hides vectors that a concurrent writer might have re-added.
  const std::uint64_t seq = counters_.delta_seq.fetch_add(1) + 1;
  if (state && state->delta) {
    state->delta->tombstone(rid, seq);
    for (std::int64_t idx : out.chunks) {
      if (idx >= 0) state->delta->tombstone(chunk::chunk_key(rid, static_cast<std::uint32_t>(idx)), seq);
    }
  }
  if (ns) bump_visible_seq(*ns, seq);
  if (out.changed) {
    {
      std::unique_lock lock(graph_index_mu_);
      if (graph_index_ != nullptr) graph_index_->unlink_memory(rid);
    }
    scoring_cache_->remove(rid);
    scoring_cache_->invalidate_syntheses(out.invalidated);
  }
  return out.changed;
}

}  // namespace korvane
