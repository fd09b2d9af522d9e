// Following other connections' commits; see catch_up.h.
#include "engine/freshness/catch_up.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <span>
#include <unordered_set>

#include "base/encryption.h"
#include "base/log.h"
#include "base/log_targets.h"
#include "base/op_types.h"
#include "base/sqlite.h"
#include "engine/engine.h"
#include "engine/index/indices.h"
#include "engine/index/scoring_cache.h"
#include "engine/index/search_state.h"
#include "engine/write/delta_admission.h"
#include "engine/write/reservation.h"
#include "knowledge/graph_index.h"
#include "vector/chunk.h"
#include "vector/delta_index.h"

namespace korvane {
namespace {

constexpr std::string_view kDataVersion = "PRAGMA data_version";
constexpr std::string_view kOplogEnd = "SELECT COALESCE(MAX(rowid), 0) FROM oplog";
constexpr std::string_view kOplogSince =
    "SELECT rowid, op_type, target_rid, applied FROM oplog WHERE rowid > ?1 ORDER BY rowid";
constexpr std::string_view kPendingRows = "SELECT rowid FROM oplog WHERE applied = 0";
constexpr std::string_view kTargetOf = "SELECT target_rid FROM oplog WHERE rowid = ?1";
constexpr std::string_view kMembersOf =
    "SELECT source_rid FROM consolidation_members WHERE consolidation_rid = ?1";
constexpr std::string_view kPairOf =
    "SELECT memory_a, memory_b FROM conflicts WHERE conflict_id = ?1";

// What the store now holds for the changed memories.
struct ChangedState {
  ScoringMap scoring;                                          // searchable rows
  std::map<std::string, std::vector<float>> vectors;           // hot memory vectors
  std::map<std::string, std::vector<float>> chunk_vectors;     // by chunk key
  std::map<std::string, std::vector<std::string>> entities;    // entity names by rid
  // The stored type and mention count of those names, as the other handle
  // left them.
  std::map<std::string, std::pair<std::string, std::uint32_t>> entity_rows;
  std::size_t skipped_vectors = 0;                             // unreadable or not finite
  std::vector<std::string> vectorless;  // active hot memories stored without a vector
};

// The connection's data version, through the statement cache: every recall
// asks for it.
Result<std::int64_t> data_version(db::Connection& conn) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare_cached(kDataVersion));
  KV_TRY(stmt.step_row());
  return stmt.column_int64(0);
}

bool changes_graph(std::string_view op_type) { return op_type == kOpRelate || op_type == kOpClaim; }

Result<std::vector<std::int64_t>> pending_rows(db::Connection& conn) {
  std::vector<std::int64_t> out;
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare_cached(kPendingRows));
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return out;
    out.push_back(stmt.column_int64(0));
  }
}

// `unsettled`: the rows a handle saw still pending, which stay so in the
// scan's list unless they have been applied since. Applying a row logs no
// row of its own, and what it may change without a new row is the entity
// links of the memory it names (another handle's materializer linking a
// record's entities): those are read again.
Result<CatchUpScan> scan_oplog(db::Connection& conn, std::int64_t after,
                               std::span<const std::int64_t> unsettled) {
  CatchUpScan scan;
  scan.last_rowid = after;
  std::unordered_set<std::string> seen;
  std::unordered_set<std::string> relinked;
  if (!unsettled.empty()) {
    KV_ASSIGN_OR_RETURN(std::vector<std::int64_t> pending, pending_rows(conn));
    const std::unordered_set<std::int64_t> still(pending.begin(), pending.end());
    for (const std::int64_t rowid : unsettled) {
      if (still.contains(rowid)) {
        scan.unsettled.push_back(rowid);
        continue;
      }
      KV_ASSIGN_OR_RETURN(db::Statement target, conn.prepare_cached(kTargetOf));
      KV_TRY(target.bind_int64(1, rowid));
      KV_ASSIGN_OR_RETURN(bool row, target.step());
      if (!row || target.column_type(0) != db::ColumnType::kText) continue;
      std::string rid = target.column_text(0);
      if (relinked.insert(rid).second) scan.relinked.push_back(std::move(rid));
    }
  }
  // A consolidation's row names its synthesis, but it also retires the
  // members, which no row of their own names. A conflict resolution's row
  // names its conflict, and it tombstones one memory of the pair.
  std::vector<std::string> syntheses;
  std::vector<std::string> resolved;
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare_cached(kOplogSince));
  KV_TRY(stmt.bind_int64(1, after));
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) break;
    scan.last_rowid = stmt.column_int64(0);
    // Valid until the next step; reading the other columns leaves it be.
    const std::string_view op_type = stmt.column_text_view(1);
    if (changes_graph(op_type)) scan.graph_changed = true;
    if (stmt.column_type(2) != db::ColumnType::kText) continue;
    if (stmt.column_int64(3) == 0) scan.unsettled.push_back(scan.last_rowid);
    std::string rid = stmt.column_text(2);
    if (op_type == kOpConflictResolve) {
      resolved.push_back(std::move(rid));
      continue;
    }
    if (op_type == kOpConsolidate) syntheses.push_back(rid);
    if (seen.insert(rid).second) scan.rids.push_back(std::move(rid));
  }
  auto take_rids_of = [&](std::string_view sql, const std::string& key) -> Status {
    KV_ASSIGN_OR_RETURN(db::Statement s, conn.prepare_cached(sql));
    KV_TRY(s.bind_text(1, key));
    for (;;) {
      KV_ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) return ok_status();
      for (int col = 0; col < s.column_count(); ++col) {
        if (s.column_type(col) != db::ColumnType::kText) continue;
        std::string rid = s.column_text(col);
        if (seen.insert(rid).second) scan.rids.push_back(std::move(rid));
      }
    }
  };
  for (const std::string& synthesis : syntheses) KV_TRY(take_rids_of(kMembersOf, synthesis));
  for (const std::string& conflict : resolved) KV_TRY(take_rids_of(kPairOf, conflict));
  // A memory read again whole has its links read with it.
  std::erase_if(scan.relinked, [&](const std::string& rid) { return seen.contains(rid); });
  return scan;
}

// The floats of a stored vector, or none when it cannot be read, has another
// width or holds a value that is not finite (such a vector would poison the
// index's distances).
std::optional<std::vector<float>> read_vector(const db::Statement& stmt, int col,
                                              StoredVectorForm form, std::size_t dim,
                                              const EncryptionProvider* encryption) {
  if (stmt.column_type(col) != db::ColumnType::kBlob) return std::nullopt;
  Result<Bytes> plain = unseal_vector_blob(stmt.column_blob_view(col), encryption);
  if (!plain.ok()) return std::nullopt;
  Result<std::vector<float>> floats = decode_vector_bytes(*plain, form);
  if (!floats.ok() || floats->size() != dim) return std::nullopt;
  if (!std::all_of(floats->begin(), floats->end(), [](float f) { return std::isfinite(f); })) {
    return std::nullopt;
  }
  return std::move(*floats);
}

// Runs `sql` (whose only parameters are the rids, numbered from 1) over the
// rids in parts that stay under SQLite's variable limit.
template <typename Fn>
Status for_each_row_of(db::Connection& conn, std::string_view sql_head,
                       std::span<const std::string> rids, Fn&& take) {
  for (std::size_t start = 0; start < rids.size(); start += kScoringRowsPerStatement) {
    const auto part = rids.subspan(start, std::min(kScoringRowsPerStatement, rids.size() - start));
    KV_ASSIGN_OR_RETURN(db::Statement stmt,
                        conn.prepare_cached(std::string(sql_head) + "(" +
                                            db::numbered_placeholders(part.size()) + ")"));
    for (std::size_t i = 0; i < part.size(); ++i) {
      KV_TRY(stmt.bind_text(static_cast<int>(i + 1), part[i]));
    }
    for (;;) {
      KV_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) break;
      take(stmt);
    }
  }
  return ok_status();
}

// The syntheses whose state the changes to `scan.rids` may have moved
// without a row of their own: the other generations under the logical key of
// a changed synthesis (a newer one supersedes them), then whatever depends on
// a changed memory or on one of those generations (forgetting or correcting
// a source, or superseding a generation, invalidates its dependants), and
// so on for each synthesis found.
Status find_restated(db::Connection& conn, CatchUpScan& scan) {
  std::unordered_set<std::string> seen(scan.rids.begin(), scan.rids.end());
  // What a change restated changes in turn: a synthesis verified by the
  // walk supersedes the other generations of its key, which invalidates
  // what was built on them. Each round looks at what the last one found.
  std::vector<std::string> frontier = scan.rids;
  while (!frontier.empty()) {
    std::vector<std::string> found;
    auto take = [&](const db::Statement& s) {
      std::string rid = s.column_text(0);
      if (seen.insert(rid).second) found.push_back(std::move(rid));
    };
    KV_TRY(for_each_row_of(
        conn,
        "SELECT g.rid FROM memories m JOIN memories g ON g.namespace = m.namespace AND "
        "g.synthesis_logical_key = m.synthesis_logical_key WHERE m.synthesis_logical_key IS NOT "
        "NULL AND m.rid IN ",
        frontier, take));
    std::vector<std::string> sources = frontier;
    sources.insert(sources.end(), found.begin(), found.end());
    KV_TRY(for_each_row_of(
        conn,
        "SELECT d.synthesis_rid FROM memories m JOIN synthesis_dependencies d ON d.namespace = "
        "m.namespace AND d.source_rid = m.rid WHERE m.rid IN ",
        std::span<const std::string>(sources), take));
    scan.restated.insert(scan.restated.end(), found.begin(), found.end());
    frontier = std::move(found);
  }
  return ok_status();
}

std::int64_t steady_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Adds to `scan.rids` the awaited memories that now have a vector, listing
// them in `scan.arrived` too.
Status take_arrived_vectors(db::Connection& conn,
                            const std::unordered_map<std::string, std::int64_t>& awaiting,
                            CatchUpScan& scan) {
  if (awaiting.empty()) return ok_status();
  std::vector<std::string> rids;
  rids.reserve(awaiting.size());
  for (const auto& [rid, since] : awaiting) rids.push_back(rid);
  std::unordered_set<std::string> seen(scan.rids.begin(), scan.rids.end());
  return for_each_row_of(
      conn, "SELECT rid FROM memories WHERE embedding IS NOT NULL AND rid IN ",
      std::span<const std::string>(rids), [&](const db::Statement& s) {
        std::string rid = s.column_text(0);
        scan.arrived.push_back(rid);
        if (seen.insert(rid).second) scan.rids.push_back(std::move(rid));
      });
}

// Stops awaiting the vectors that arrived and those awaited too long, and
// starts awaiting the memories just read without one.
void update_awaited(std::unordered_map<std::string, std::int64_t>& awaiting,
                    const CatchUpScan& scan, std::vector<std::string> vectorless) {
  const std::int64_t now = steady_seconds();
  for (const std::string& rid : scan.arrived) awaiting.erase(rid);
  std::erase_if(awaiting,
                [&](const auto& entry) { return now - entry.second > kAwaitVectorSeconds; });
  for (std::string& rid : vectorless) awaiting.try_emplace(std::move(rid), now);
}

// `relinked` are memories whose entity links alone are read, `restated`
// those whose scoring rows alone are.
Result<ChangedState> read_changed(db::Connection& conn, std::span<const std::string> rids,
                                  std::span<const std::string> relinked,
                                  std::span<const std::string> restated,
                                  std::size_t dim, const EncryptionProvider* encryption) {
  ChangedState out;
  KV_ASSIGN_OR_RETURN(out.scoring, load_scoring_rows(conn, rids));
  KV_ASSIGN_OR_RETURN(ScoringMap restated_rows, load_scoring_rows(conn, restated));
  out.scoring.merge(restated_rows);
  // A memory's vector and its lack of one come from one read: read apart, a
  // vector attached in between (a peer's record gets one after its row is
  // logged, with no row of its own) would be in neither, and the memory
  // would never be awaited or read again. Here and below the unary + keeps
  // the status and tier columns from choosing the plan: without statistics
  // SQLite would walk the tier index over every hot row, forgotten ones
  // included, where the rid key finds the few rows asked for.
  KV_TRY(for_each_row_of(
      conn,
      "SELECT rid, embedding, consolidation_status = 'active' FROM memories WHERE "
      "+consolidation_status IN ('active', 'consolidated') AND +storage_tier = 'hot' AND rid IN ",
      rids, [&](const db::Statement& s) {
        if (s.column_is_null(1)) {
          if (s.column_int64(2) != 0) out.vectorless.push_back(s.column_text(0));
          return;
        }
        auto v = read_vector(s, 1, StoredVectorForm::kRaw, dim, encryption);
        if (!v) {
          ++out.skipped_vectors;
          return;
        }
        out.vectors.emplace(s.column_text(0), std::move(*v));
      }));
  KV_TRY(for_each_row_of(
      conn,
      "SELECT c.rid, c.chunk_idx, c.embedding FROM memory_chunks c JOIN memories m ON m.rid = "
      "c.rid WHERE +m.consolidation_status IN ('active', 'consolidated') AND +m.storage_tier = "
      "'hot' AND c.rid IN ",
      rids, [&](const db::Statement& s) {
        const std::int64_t idx = s.column_int64(1);
        auto v = read_vector(s, 2, StoredVectorForm::kRaw, dim, encryption);
        if (idx < 0 || !v) {
          ++out.skipped_vectors;
          return;
        }
        out.chunk_vectors.emplace(chunk::chunk_key(s.column_text(0), static_cast<std::uint32_t>(idx)),
                                  std::move(*v));
      }));
  for (const std::span<const std::string> linked : {rids, relinked}) {
    KV_TRY(for_each_row_of(
        conn,
        "SELECT me.memory_rid, me.entity_name, e.entity_type, e.mention_count FROM "
        "memory_entities me LEFT JOIN entities e ON e.name = me.entity_name WHERE me.memory_rid IN ",
        linked, [&](const db::Statement& s) {
          std::string name = s.column_text(1);
          if (s.column_type(2) == db::ColumnType::kText && s.column_int64(3) >= 0) {
            out.entity_rows.try_emplace(
                name, s.column_text(2),
                static_cast<std::uint32_t>(std::min<std::int64_t>(s.column_int64(3), UINT32_MAX)));
          }
          out.entities[s.column_text(0)].push_back(std::move(name));
        }));
  }
  return out;
}

// The chunk keys of `rids` that `delta` holds and the store no longer does
// (`stored`, by key): the text was corrected into fewer chunks, or the memory
// left the hot tier. Chunks are numbered from 1 without gaps, so each rid is
// probed upwards until an index neither holds.
std::vector<std::string> stale_chunk_keys(const DeltaIndex& delta,
                                          std::span<const std::string> rids,
                                          const std::map<std::string, std::vector<float>>& stored) {
  std::vector<std::string> stale;
  std::vector<const std::string*> probing;
  probing.reserve(rids.size());
  for (const std::string& rid : rids) probing.push_back(&rid);
  for (std::uint32_t k = 1; !probing.empty(); ++k) {
    std::vector<std::string> keys;
    keys.reserve(probing.size());
    for (const std::string* rid : probing) keys.push_back(chunk::chunk_key(*rid, k));
    const IndexVectors held = delta.vectors_for(keys);
    std::vector<const std::string*> next;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const bool kept = stored.contains(keys[i]);
      if (held.at(i).empty() && !kept) continue;
      if (!held.at(i).empty() && !kept) stale.push_back(std::move(keys[i]));
      next.push_back(probing[i]);
    }
    probing.swap(next);
  }
  return stale;
}

}  // namespace

Status KorvaneDB::mark_caught_up(db::Connection& conn) {
  KV_ASSIGN_OR_RETURN(catch_up_.data_version, data_version(conn));
  KV_ASSIGN_OR_RETURN(catch_up_.oplog_rowid, conn.query_int64(kOplogEnd));
  KV_ASSIGN_OR_RETURN(catch_up_.unsettled, pending_rows(conn));
  return ok_status();
}

Status KorvaneDB::catch_up_with_other_writers() {
  if (db::is_private_path(db_path_)) return ok_status();
  CatchUpScan scan;
  ChangedState now;
  {
    std::optional<ConnGuard> guard;
    std::shared_ptr<const SearchState> state;
    std::int64_t version = 0;
    // What is left of the one bound on waiting for room in the delta.
    std::chrono::milliseconds room_wait = kDeltaRoomWait;
    for (bool waited = false;; waited = true) {
      guard.emplace(conn());
      state = search_state();
      KV_ASSIGN_OR_RETURN(version, data_version(**guard));
      if (version == catch_up_.data_version) return ok_status();
      KV_ASSIGN_OR_RETURN(scan, scan_oplog(**guard, catch_up_.oplog_rowid, catch_up_.unsettled));
      KV_TRY(take_arrived_vectors(**guard, catch_up_.awaiting_vectors, scan));
      KV_TRY(find_restated(**guard, scan));
      KV_ASSIGN_OR_RETURN(now, read_changed(**guard, scan.rids, scan.relinked, scan.restated,
                                            embedding_dim_, encryption_.get()));
      const bool appends_vectors =
          state && state->delta && !(now.vectors.empty() && now.chunk_vectors.empty());
      if (!appends_vectors || waited || !state->delta->full()) break;
      // A full delta is waited out with the connection free, as the writers
      // do: while the compactor folds, the materializers keep draining the
      // op log on it. The store is read again afterwards, since this
      // handle's own writes may have come in meanwhile.
      guard.reset();
      room_wait = wait_for_room(*state->delta);
    }
    db::Connection& c = **guard;

    // Settings another connection stored take effect here too; a value this
    // handle cannot read leaves its own in place.
    if (Status read = load_read_settings(c); !read.ok()) {
      KV_LOG(kWarn, kLogEngine, "catch-up kept the read settings; the stored ones are unreadable",
             {"error", read.error().message()});
    }
    // Sessions another handle started, ended or abandoned (which logs no
    // row): this handle's writes join the namespace's active session as a
    // fresh handle's would, and none joins a session that has ended.
    if (Result<std::unordered_map<std::string, std::string>> sessions = load_active_sessions(c);
        sessions.ok()) {
      std::unique_lock lock(active_sessions_mu_);
      active_sessions_ = std::move(sessions).value();
    } else {
      KV_LOG(kWarn, kLogEngine, "catch-up kept the active sessions; the stored ones are unreadable",
             {"error", sessions.error().message()});
    }
    if (now.skipped_vectors > 0) {
      KV_LOG(kWarn, kLogIndices,
             "catch-up skipped stored vectors that are unreadable or not finite",
             {"count", static_cast<unsigned long long>(now.skipped_vectors)});
    }

    // The vectors and scoring rows change while the write connection is
    // held, so none of this handle's own writes can slip between the read
    // and the update and be undone by it. Every changed memory, and every
    // chunk of one, is withdrawn unless the store still has a vector for it,
    // and one seq covers the whole catch-up.
    const std::uint64_t seq = counters_.delta_seq.fetch_add(1) + 1;
    if (state && state->delta) {
      for (const std::string& rid : scan.rids) {
        if (!now.vectors.contains(rid)) state->delta->tombstone(rid, seq);
      }
      for (const std::string& key : stale_chunk_keys(*state->delta, scan.rids, now.chunk_vectors)) {
        state->delta->tombstone(key, seq);
      }
      // Another handle may have written far more vectors than the delta
      // holds: they go in as one unit, which a delta with any room admits
      // whole, within what is left of the wait. A refusal leaves the mark
      // where it was, so the next catch-up reads them again.
      std::vector<DeltaIndex::Append> appends;
      appends.reserve(now.vectors.size() + now.chunk_vectors.size());
      for (const auto* vectors : {&now.vectors, &now.chunk_vectors}) {
        for (const auto& [id, vector] : *vectors) appends.push_back({id, vector, seq});
      }
      if (!appends.empty()) {
        BatchReservationGuard reservation(state, appends.size());
        KV_TRY(reservation.reserve_unit(appends, room_wait));
        reservation.mark_committed();
        (void)reservation.complete();
      }
    }
    std::vector<std::string> rescored = scan.rids;
    rescored.insert(rescored.end(), scan.restated.begin(), scan.restated.end());
    scoring_cache_->follow_store(rescored, now.scoring);
    catch_up_.data_version = version;
    catch_up_.oplog_rowid = scan.last_rowid;
    catch_up_.unsettled = std::move(scan.unsettled);
    update_awaited(catch_up_.awaiting_vectors, scan, std::move(now.vectorless));
  }
  // The embedder window another handle measured for this embedder (stored
  // without a row): this handle then chunks and spans long texts as a fresh
  // handle would. It takes the write connection itself.
  adopt_persisted_window();

  // The graph is updated after the connection is released, as forget and
  // correct do: a graph reader may take a connection while it holds the
  // graph lock. A relation or claim rebuilds the graph (which takes the
  // write connection itself).
  if (scan.graph_changed) {
    Result<std::size_t> rebuilt = rebuild_graph_index();
    if (!rebuilt.ok()) return std::move(rebuilt).error();
    return ok_status();
  }
  std::unique_lock lock(graph_index_mu_);
  if (graph_index_ == nullptr) return ok_status();
  // Before the links: a name first met here would otherwise be interned as
  // "unknown" with no mentions, unlike the same graph read from the store.
  for (const auto& [name, row] : now.entity_rows) {
    graph_index_->learn_entity(name, row.first, row.second);
  }
  for (const std::vector<std::string>* rids : {&scan.rids, &scan.relinked}) {
    for (const std::string& rid : *rids) {
      graph_index_->unlink_memory(rid);
      if (auto names = now.entities.find(rid); names != now.entities.end()) {
        for (const std::string& name : names->second) graph_index_->link_memory(rid, name);
      }
    }
  }
  return ok_status();
}

}  // namespace korvane
