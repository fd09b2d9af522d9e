// Writing the effect of one received operation: the dispatch by op type, the
// payload readings every handler shares, the in-memory removal of a
// tombstoned record, and the forget handler.
//
// Handlers are idempotent (INSERT OR IGNORE, guarded status moves), because
// an operation whose effect committed but whose log row did not is applied
// again at its next delivery. Locks: the write connection for the statements,
// released before the in-memory structures (scoring cache, delta index,
// graph index) are brought up to date, one at a time.

#include "base/hex.h"
#include "base/unix_time.h"
#include "engine/engine.h"
#include "engine/graph/graph_ops.h"
#include "engine/index/scoring_cache.h"
#include "engine/index/search_state.h"
#include "engine/lifecycle/lifecycle.h"
#include "engine/lifecycle/lifecycle_steps.h"
#include "engine/replication/replication.h"
#include "engine/sessions/links.h"
#include "engine/store/savepoint.h"
#include "engine/write/write_path.h"
#include "engine/write/write_router.h"
#include "knowledge/graph_index.h"
#include "vector/delta_index.h"

namespace korvane::replication {
namespace {

constexpr double kMicrosPerSec = 1e6;

}  // namespace

Status remove_from_memory(KorvaneDB& db, const std::string& rid, bool known) {
  std::optional<SyncWriteGuard> writer = db.write_router().try_enter_sync_writer();
  if (!writer) return Error::forget_deferred_during_reembed(rid);
  db.scoring_cache().remove(rid);
  const std::uint64_t seq = db.counters().delta_seq.fetch_add(1) + 1;
  if (!known) return ok_status();
  if (std::shared_ptr<const SearchState> state = db.search_state(); state && state->delta) {
    state->delta->tombstone(rid, seq);
  }
  return db.purge_chunks(rid, seq);
}

Result<StoredTexts> stored_texts(KorvaneDB& db, const std::string& text,
                                 const std::string& metadata) {
  StoredTexts out{text, metadata};
  if (db.encryption() != nullptr) {
    KV_ASSIGN_OR_RETURN(out.text, WritePath::stored_text(db, text));
    KV_ASSIGN_OR_RETURN(out.metadata, WritePath::stored_text(db, metadata));
  }
  return out;
}

Status fill_missing_source_turn(db::Connection& conn, std::string_view rid,
                                std::optional<std::int64_t> source_turn) {
  if (!source_turn) return ok_status();
  KV_ASSIGN_OR_RETURN(db::Statement s,
                      conn.prepare_cached("UPDATE memories SET source_turn = ?1 WHERE rid = ?2 "
                                          "AND source_turn IS NULL"));
  KV_TRY(s.bind_int64(1, *source_turn));
  KV_TRY(s.bind_text(2, rid));
  return s.run();
}

Status cache_with_stored_synthesis(KorvaneDB& db, const std::string& rid, ScoringRow row) {
  bool present = false;
  {
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(db::Statement s,
                        guard->prepare_cached("SELECT synthesis_state, synthesis_axis, "
                                              "synthesis_granularity FROM memories WHERE rid = ?1"));
    KV_TRY(s.bind_text(1, rid));
    KV_ASSIGN_OR_RETURN(present, s.step());
    if (present) {
      row.synthesis_state = s.column_opt_text(0);
      row.synthesis_axis = s.column_opt_text(1);
      row.synthesis_granularity = s.column_opt_text(2);
    }
    s.reset();
  }
  if (present) db.scoring_cache().insert(rid, std::move(row));
  return ok_status();
}

Status cache_from_stored_row(KorvaneDB& db, const std::string& rid) {
  const std::span<const std::string> rids(&rid, 1);
  ScoringMap rows;
  {
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(rows, load_scoring_rows(*guard, rids));
  }
  db.scoring_cache().follow_store(rids, rows);
  return ok_status();
}

void note_applied(db::Connection& conn, std::string_view rid, std::string_view op_type,
                  std::string_view source_actor) {
  auto s = conn.prepare_cached(
      "INSERT OR IGNORE INTO replication_apply_log (rid, op_type, source_actor, applied_at) "
      "VALUES (?1, ?2, ?3, ?4)");
  if (!s.ok()) return;
  (void)(s->bind_text(1, rid).ok() && s->bind_text(2, op_type).ok() &&
         s->bind_text(3, source_actor).ok() && s->bind_double(4, now_secs()).ok() &&
         s->run().ok());
}

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string read_json_text(const nlohmann::json& payload, std::string_view key,
                           std::string_view dflt) {
  if (!payload.is_object()) return std::string(dflt);
  auto it = payload.find(key);
  return it == payload.end() ? std::string(dflt) : compact_json(*it);
}

std::vector<std::string> read_string_elements(const nlohmann::json& payload,
                                              std::string_view key) {
  std::vector<std::string> out;
  const nlohmann::json& v = payload_value(payload, key);
  if (!v.is_array()) return out;
  for (const nlohmann::json& e : v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

Bytes read_clock_hex(const nlohmann::json& payload, std::string_view key, const Bytes& fallback) {
  const nlohmann::json& v = payload_value(payload, key);
  if (v.is_string()) {
    if (std::optional<Bytes> b = hex_decode(v.get_ref<const std::string&>())) return *b;
  }
  return fallback;
}

const nlohmann::json& payload_value(const nlohmann::json& payload, std::string_view key) {
  static const nlohmann::json kNull;
  if (!payload.is_object()) return kNull;
  auto it = payload.find(key);
  return it == payload.end() ? kNull : *it;
}

std::string read_text(const nlohmann::json& payload, std::string_view key, std::string_view dflt) {
  const nlohmann::json& v = payload_value(payload, key);
  return v.is_string() ? v.get<std::string>() : std::string(dflt);
}

std::optional<std::string> read_opt_text(const nlohmann::json& payload, std::string_view key) {
  const nlohmann::json& v = payload_value(payload, key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<double> read_opt_number(const nlohmann::json& payload, std::string_view key) {
  const nlohmann::json& v = payload_value(payload, key);
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

double read_number(const nlohmann::json& payload, std::string_view key, double dflt) {
  return read_opt_number(payload, key).value_or(dflt);
}

Result<std::vector<std::string>> materialize_forget(db::Connection& conn,
                                                    const nlohmann::json& payload, bool* found) {
  const std::string rid = read_text(payload, "rid", "");
  if (rid.empty()) return std::vector<std::string>{};
  double when = 0.0;
  if (auto t = read_opt_number(payload, "updated_at")) {
    when = *t;
  } else if (auto us = read_opt_number(payload, "updated_at_unix_micros")) {
    when = *us / kMicrosPerSec;
  }
  std::vector<std::string> invalidated;
  KV_ASSIGN_OR_RETURN(SavepointGuard sp, SavepointGuard::open(conn.raw(), "replicated_forget"));
  {
    KV_ASSIGN_OR_RETURN(db::Statement s,
                        conn.prepare_cached("UPDATE memories SET consolidation_status = "
                                            "'tombstoned', updated_at = ?1 WHERE rid = ?2"));
    KV_TRY(s.bind_double(1, when));
    KV_TRY(s.bind_text(2, rid));
    KV_TRY(s.run());
    if (found != nullptr) *found = conn.changes() > 0;
  }
  {
    KV_ASSIGN_OR_RETURN(
        db::Statement s,
        conn.prepare_cached("UPDATE memories SET synthesis_state = 'invalidated' WHERE "
                            "synthesis_state = 'verified' AND rid IN ( SELECT synthesis_rid FROM "
                            "synthesis_dependencies WHERE namespace = (SELECT namespace FROM "
                            "memories WHERE rid = ?1) AND source_rid = ?1 ) RETURNING rid"));
    KV_TRY(s.bind_text(1, rid));
    while (true) {
      KV_ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      invalidated.push_back(s.column_text(0));
    }
  }
  KV_TRY(break_links_of_forgotten(conn, rid));
  KV_TRY(sp.release());
  return invalidated;
}

Status withdraw_replicated_forget(KorvaneDB& db, const std::string& rid, bool found,
                                  const std::vector<std::string>& invalidated) {
  db.counters().entity_link_withdrawals.fetch_add(1);
  KV_TRY(remove_from_memory(db, rid, found));
  GraphOps::write(db, [&](GraphIndex& g) { g.unlink_memory(rid); });
  db.scoring_cache().invalidate_syntheses(invalidated);
  return ok_status();
}

Status forget_replicated(KorvaneDB& db, const nlohmann::json& payload) {
  std::vector<std::string> invalidated;
  bool found = false;
  {
    // A transaction of its own, as a replicated record's: joined to one the
    // host opened on the connection, the memory would leave the index before
    // the host's commit or rollback decided whether the forget happened.
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(lifecycle::Tx tx, lifecycle::Tx::begin(*guard));
    KV_ASSIGN_OR_RETURN(invalidated, materialize_forget(*guard, payload, &found));
    KV_TRY(tx.commit());
  }
  const std::string rid = read_text(payload, "rid", "");
  if (rid.empty()) return ok_status();
  return withdraw_replicated_forget(db, rid, found, invalidated);
}

namespace {

// A synthesis can name a source revision that only a correction brings: it
// waits unverified until then, as one that arrived before its source record
// waits for the record. It is re-examined in the correction's transaction,
// so that a failure (another process holding the store's lock, say) rolls
// the correction back and leaves the entry unlogged: logged with the
// synthesis still waiting, the redelivery would be skipped as known and the
// synthesis would wait for good.
Status correct_replicated(KorvaneDB& db, const OplogEntry& entry,
                          const std::vector<float>* host_vector) {
  SynthesisStateChanges changes;
  auto reverify = [&](db::Connection& conn, const std::string& rid) -> Status {
    KV_ASSIGN_OR_RETURN(changes, reverify_synthesis_dependents_in_tx(db, conn, rid));
    return ok_status();
  };
  KV_TRY(apply_replicated_correct_with(db, entry.payload, entry.embedding, entry.origin_actor,
                                       host_vector, reverify));
  cache_synthesis_changes(db, changes);
  return ok_status();
}

}  // namespace

Status materialize_op(KorvaneDB& db, const OplogEntry& entry,
                      std::optional<UnembeddedRecord>* created,
                      const std::vector<float>* host_vector) {
  const std::string& type = entry.op_type;
  if (type == "record" || type == "record_with_rid") return materialize_record(db, entry, created);
  if (type == "correct") return correct_replicated(db, entry, host_vector);
  if (type == "forget") return forget_replicated(db, entry.payload);
  if (type == "relate") return materialize_relate(db, entry);
  if (type == "link") return materialize_link(db, entry);
  if (type == "unlink") return materialize_unlink(db, entry);
  if (type == "consolidate") return materialize_consolidate(db, entry, created);
  if (type == "conflict_detect") return materialize_conflict_detect(db, entry);
  if (type == "conflict_resolve") return materialize_conflict_resolve(db, entry);
  if (type == "trigger_fire") return materialize_trigger_fire(db, entry);
  if (type == "trigger_deliver" || type == "trigger_ack" || type == "trigger_act" ||
      type == "trigger_dismiss") {
    return materialize_trigger_move(db, entry);
  }
  if (type == "pattern_upsert") return materialize_pattern_upsert(db, entry);
  // Any other type (the engine's own "claim" among them) is logged by the
  // caller without effect here.
  return ok_status();
}

}  // namespace korvane::replication
