// Forgetting: a memory becomes a tombstone. See engine/lifecycle/lifecycle.h.
//
// The row stays (with its text, vector and attributes) so that history and
// replication keep a record of it; everything that would let it be found is
// withdrawn in one call: chunk rows, entity links and active record links in
// the transaction (a record it superseded is refolded, as a peer applying the
// forget does, so another successor may take its place), then its vectors in
// the delta index, its graph-index links and its scoring-cache row after the
// commit. A conflict resolution writes the transaction's rows inside its own
// (`forget_for_conflict_in_tx`) and withdraws after that commits. Repeating a
// forget is harmless: it finds nothing to change, logs nothing, and only
// re-issues the chunk deletion and the vector tombstones.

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

Result<ForgetOutcome> KorvaneDB::forget_for_conflict_in_tx(db::Connection& conn,
                                                           std::string_view rid,
                                                           std::string_view conflict_id,
                                                           std::uint64_t generation) {
  KV_SPAN(span, kInfo, kLogLifecycle, "forget", {"rid", rid}, {"conflict_id", conflict_id});
  return tombstone_in_tx(conn, rid, std::nullopt, now_unix_micros(), std::string(conflict_id),
                         generation);
}

Result<bool> KorvaneDB::tombstone_inner(std::string_view rid,
                                        const std::optional<std::string>& reason,
                                        std::int64_t unix_micros,
                                        const std::optional<std::string>& conflict_id) {
  std::optional<SyncWriteGuard> writer = write_router().try_enter_sync_writer();
  if (!writer) return Error::forget_deferred_during_reembed(rid);
  const std::shared_ptr<const SearchState> state = search_state();
  ForgetOutcome out;
  {
    ConnGuard guard = conn();
    KV_ASSIGN_OR_RETURN(lifecycle::Tx tx, lifecycle::Tx::begin(*guard));
    KV_ASSIGN_OR_RETURN(out, tombstone_in_tx(*guard, rid, reason, unix_micros, conflict_id,
                                             state ? state->generation : 0));
    KV_TRY(tx.commit());
  }
  withdraw_forgotten(out, state);
  return out.changed;
}

Result<ForgetOutcome> KorvaneDB::tombstone_in_tx(db::Connection& c, std::string_view rid,
                                                 const std::optional<std::string>& reason,
                                                 std::int64_t unix_micros,
                                                 const std::optional<std::string>& conflict_id,
                                                 std::uint64_t generation) {
  const double updated_at = static_cast<double>(unix_micros) / kMicrosPerSec;
  ForgetOutcome out;
  out.rid = std::string(rid);
  {
    // A missing row only means there is no namespace to advance.
    auto lookup = c.prepare_cached("SELECT namespace FROM memories WHERE rid = ?1");
    if (lookup.ok() && lookup->bind_text(1, rid).ok()) {
      auto row = lookup->step();
      if (row.ok() && *row) out.ns = lookup->column_text(0);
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
  if (!out.changed) return out;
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
  row.applied_generation = generation;
  KV_TRY(log_op_in_tx(c, row));
  return out;
}

void KorvaneDB::withdraw_forgotten(const ForgetOutcome& out,
                                   const std::shared_ptr<const SearchState>& state) {
  if (out.changed) counters_.entity_link_withdrawals.fetch_add(1);
  // The tombstones run whether or not this call changed the row: a repeated
  // forget re-hides vectors that a concurrent writer might have re-added.
  const std::uint64_t seq = counters_.delta_seq.fetch_add(1) + 1;
  if (state && state->delta) {
    state->delta->tombstone(out.rid, seq);
    for (std::int64_t idx : out.chunks) {
      if (idx >= 0) {
        state->delta->tombstone(chunk::chunk_key(out.rid, static_cast<std::uint32_t>(idx)), seq);
      }
    }
  }
  if (out.ns) bump_visible_seq(*out.ns, seq);
  if (!out.changed) return;
  {
    std::unique_lock lock(graph_index_mu_);
    if (graph_index_ != nullptr) graph_index_->unlink_memory(out.rid);
  }
  scoring_cache_->remove(out.rid);
  scoring_cache_->invalidate_syntheses(out.invalidated);
}

}  // namespace korvane
