// Agent sessions: start, end, look-ups and the sweep of stale sessions, and
// the engine's active-session map. See sessions.h for the rules.

#include "engine/sessions/sessions.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/calibration.h"
#include "base/encryption.h"
#include "base/hlc.h"
#include "engine/engine.h"
#include "engine/store/savepoint.h"
#include "base/id.h"
#include "base/unix_time.h"

namespace korvane {
namespace {

constexpr double kSecsPerHour = 3600.0;

// A count as SQLite's LIMIT takes it; past the largest signed value every row
// is wanted anyway.
std::int64_t sqlite_limit(std::uint64_t n) {
  return n > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(n);
}

constexpr std::string_view kSessionColumns =
    "session_id, namespace, client_id, status, started_at, ended_at, summary, avg_valence, "
    "memory_count, topics, metadata";

// On an encrypted store a session's summary and metadata are sealed like
// memory texts (a summary retells the session). A value that does not open
// was written before they were sealed and reads back as stored.
std::string open_session_text(const EncryptionProvider* enc, std::string text) {
  if (enc == nullptr) return text;
  Result<std::string> opened = enc->decrypt_string(text);
  return opened.ok() ? std::move(*opened) : text;
}

Result<std::string> seal_session_text(const EncryptionProvider* enc, std::string text) {
  if (enc == nullptr) return text;
  return enc->encrypt_string(text);
}

// Reads the eleven columns of `kSessionColumns`. Stored JSON that does not
// parse reads back empty rather than failing the listing.
Session row_to_session(const db::Statement& st, const EncryptionProvider* enc) {
  Session s;
  s.session_id = st.column_text(0);
  s.namespace_ = st.column_text(1);
  s.client_id = st.column_text(2);
  s.status = st.column_text(3);
  s.started_at = st.column_double(4);
  s.ended_at = st.column_opt_double(5);
  s.summary = st.column_opt_text(6);
  if (s.summary) s.summary = open_session_text(enc, std::move(*s.summary));
  s.avg_valence = st.column_opt_double(7);
  s.memory_count = st.column_int64(8);
  s.topics = parse_session_topics(st.column_text_view(9));
  const std::string meta_text = open_session_text(enc, st.column_text(10));
  nlohmann::json meta = nlohmann::json::parse(meta_text, nullptr, /*allow_exceptions=*/false);
  s.metadata = meta.is_discarded() ? nlohmann::json::object() : std::move(meta);
  return s;
}

Result<std::vector<Session>> read_sessions(db::Statement& st, const EncryptionProvider* enc) {
  std::vector<Session> out;
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out.push_back(row_to_session(st, enc));
  }
  return out;
}

Result<std::string> json_text(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return Error::serialization(e.what());
  }
}

// The memories stamped with a session: how many, their mean valence, and up
// to `kSessionTopicLimit` distinct entity names they mention.
struct SessionTally {
  std::int64_t memory_count = 0;
  double avg_valence = 0.0;
  std::vector<std::string> topics;
};

Result<SessionTally> tally_session(db::Connection& conn, std::string_view session_id) {
  SessionTally t;
  {
    KV_ASSIGN_OR_RETURN(db::Statement st,
                        conn.prepare_cached("SELECT COUNT(*), COALESCE(AVG(valence), 0.0) FROM "
                                            "memories WHERE session_id = ?1"));
    KV_TRY(st.bind_text(1, session_id));
    KV_TRY(st.step_row());
    t.memory_count = st.column_int64(0);
    t.avg_valence = st.column_double(1);
  }
  KV_ASSIGN_OR_RETURN(
      db::Statement st,
      conn.prepare_cached("SELECT DISTINCT e.name FROM entities e JOIN memory_entities me ON "
                          "me.entity_name = e.name JOIN memories m ON m.rid = me.memory_rid "
                          "WHERE m.session_id = ?1 LIMIT ?2"));
  KV_TRY(st.bind_text(1, session_id));
  KV_TRY(st.bind_int64(2, kSessionTopicLimit));
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    t.topics.push_back(st.column_text(0));
  }
  return t;
}

}  // namespace

std::vector<std::string> parse_session_topics(std::string_view text) {
  nlohmann::json v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const nlohmann::json& e : v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<std::unordered_map<std::string, std::string>> KorvaneDB::load_active_sessions(
    db::Connection& conn) {
  std::unordered_map<std::string, std::string> map;
  KV_ASSIGN_OR_RETURN(
      db::Statement st,
      conn.prepare_cached("SELECT namespace, session_id FROM sessions WHERE status = 'active'"));
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    // With several active sessions in one namespace the last one read wins.
    map[st.column_text(0)] = st.column_text(1);
  }
  return map;
}

Result<std::string> KorvaneDB::session_start(std::string_view given_ns,
                                             std::string_view client_id,
                                             const nlohmann::json& metadata) {
  // A blank namespace is "default" to every writer: kept as given, the
  // session would wait for memories of a namespace none is ever written to.
  const std::string ns = resolve_namespace(given_ns);
  const std::string session_id = new_id();
  const double started_at = now_secs();
  KV_ASSIGN_OR_RETURN(std::string metadata_plain, json_text(metadata));
  KV_ASSIGN_OR_RETURN(std::string metadata_text,
                      seal_session_text(encryption(), std::move(metadata_plain)));
  {
    ConnGuard guard = conn();
    db::Connection& c = *guard;
    KV_ASSIGN_OR_RETURN(SavepointGuard sp, SavepointGuard::open(c.raw(), "session_start"));
    KV_ASSIGN_OR_RETURN(const Hlc ticked, tick_hlc_on(c));
    const HlcBytes hlc = ticked.encode();
    KV_ASSIGN_OR_RETURN(
        db::Statement st,
        c.prepare_cached("INSERT INTO sessions (session_id, namespace, client_id, status, "
                         "started_at, metadata, hlc, origin_actor) VALUES (?1, ?2, ?3, 'active', "
                         "?4, ?5, ?6, ?7)"));
    KV_TRY(st.bind_text(1, session_id));
    KV_TRY(st.bind_text(2, ns));
    KV_TRY(st.bind_text(3, client_id));
    KV_TRY(st.bind_double(4, started_at));
    KV_TRY(st.bind_text(5, metadata_text));
    KV_TRY(st.bind_blob(6, hlc.data(), hlc.size()));
    KV_TRY(st.bind_text(7, actor_id_));
    Status inserted = st.run();
    if (!inserted.ok()) {
      // Only the one-active-session index can refuse a fresh id.
      if (sqlite3_extended_errcode(c.raw()) == SQLITE_CONSTRAINT_UNIQUE) {
        return Error::session_conflict("active session already exists for namespace=" +
                                       ns + ", client_id=" + std::string(client_id));
      }
      return std::move(inserted).error();
    }
    KV_TRY(sp.release());
  }
  {
    std::unique_lock lock(active_sessions_mu_);
    active_sessions_[ns] = session_id;
  }
  const nlohmann::json payload{{"client_id", std::string(client_id)},
                               {"namespace", ns},
                               {"session_id", session_id},
                               {"started_at", started_at}};
  KV_TRY(log_op(kOpSessionStart, session_id, payload, std::nullopt));
  return session_id;
}

Result<SessionSummary> KorvaneDB::session_end(std::string_view session_id,
                                              const std::optional<std::string>& summary) {
  const double ended_at = now_secs();
  std::optional<std::string> stored_summary;
  if (summary) {
    KV_ASSIGN_OR_RETURN(stored_summary, seal_session_text(encryption(), *summary));
  }
  SessionTally tally;
  double started_at = 0.0;
  {
    ConnGuard guard = conn();
    db::Connection& c = *guard;
    // The session leaves the active map after the commit.
    KV_TRY(refuse_inside_host_transaction(c.raw()));
    // Tallied and ended in one transaction: a memory another process
    // records into the session meanwhile is either counted and summarised,
    // or (the session ended first) joins none.
    KV_ASSIGN_OR_RETURN(SavepointGuard sp, SavepointGuard::open(c.raw(), "session_end"));
    KV_ASSIGN_OR_RETURN(tally, tally_session(c, session_id));
    {
      KV_ASSIGN_OR_RETURN(db::Statement st, c.prepare_cached("SELECT started_at FROM sessions "
                                                             "WHERE session_id = ?1"));
      KV_TRY(st.bind_text(1, session_id));
      KV_TRY(st.step_row());
      started_at = st.column_double(0);
    }
    KV_ASSIGN_OR_RETURN(std::string topics_text, json_text(nlohmann::json(tally.topics)));
    KV_ASSIGN_OR_RETURN(
        db::Statement st,
        c.prepare_cached("UPDATE sessions SET status = 'ended', ended_at = ?1, avg_valence = ?2, "
                         "memory_count = ?3, topics = ?4, summary = ?5 WHERE session_id = ?6 "
                         "AND status = 'active'"));
    KV_TRY(st.bind_double(1, ended_at));
    KV_TRY(st.bind_double(2, tally.avg_valence));
    KV_TRY(st.bind_int64(3, tally.memory_count));
    KV_TRY(st.bind_text(4, topics_text));
    KV_TRY(st.bind_text(5, stored_summary));
    KV_TRY(st.bind_text(6, session_id));
    // A session that is no longer active changes no row; the end still
    // reports and logs, as a repeated end should.
    KV_TRY(st.run());
    KV_TRY(sp.release());
  }
  {
    std::unique_lock lock(active_sessions_mu_);
    std::erase_if(active_sessions_, [&](const auto& entry) { return entry.second == session_id; });
  }
  SessionSummary out{std::string(session_id), ended_at - started_at, tally.memory_count,
                     tally.avg_valence, std::move(tally.topics)};
  const nlohmann::json payload{{"avg_valence", out.avg_valence},
                               {"duration_secs", out.duration_secs},
                               {"ended_at", ended_at},
                               {"memory_count", out.memory_count},
                               {"session_id", out.session_id}};
  KV_TRY(log_op(kOpSessionEnd, out.session_id, payload, std::nullopt));
  return out;
}

Result<std::optional<Session>> KorvaneDB::active_session(std::string_view ns,
                                                         std::string_view client_id) {
  ConnGuard guard = conn();
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      guard->prepare_cached("SELECT " + std::string(kSessionColumns) +
                                            " FROM sessions WHERE namespace = ?1 AND client_id = "
                                            "?2 AND status = 'active'"));
  KV_TRY(st.bind_text(1, resolve_namespace(ns)));
  KV_TRY(st.bind_text(2, client_id));
  KV_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<Session>();
  return std::optional<Session>(row_to_session(st, encryption()));
}

Result<std::vector<Session>> KorvaneDB::session_history(std::string_view ns,
                                                        std::string_view client_id,
                                                        std::uint64_t limit) {
  ConnGuard guard = conn();
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      guard->prepare_cached("SELECT " + std::string(kSessionColumns) +
                                            " FROM sessions WHERE namespace = ?1 AND client_id = "
                                            "?2 ORDER BY started_at DESC LIMIT ?3"));
  KV_TRY(st.bind_text(1, resolve_namespace(ns)));
  KV_TRY(st.bind_text(2, client_id));
  KV_TRY(st.bind_int64(3, sqlite_limit(limit)));
  return read_sessions(st, encryption());
}

Result<std::uint64_t> KorvaneDB::session_abandon_stale(double max_age_hours) {
  // Bound as NULL, a NaN cutoff would abandon nothing and report success.
  if (std::isnan(max_age_hours)) {
    return Error::invalid_scalar("session_abandon_stale", "max_age_hours", max_age_hours);
  }
  const double now = now_secs();
  const double cutoff = now - max_age_hours * kSecsPerHour;
  ConnGuard guard = conn();
  db::Connection& c = *guard;
  KV_TRY(refuse_inside_host_transaction(c.raw()));  // the active map reloads from the rows
  KV_ASSIGN_OR_RETURN(
      db::Statement st,
      c.prepare_cached("UPDATE sessions SET status = 'abandoned', ended_at = ?1 WHERE status = "
                       "'active' AND started_at < ?2"));
  KV_TRY(st.bind_double(1, now));
  KV_TRY(st.bind_double(2, cutoff));
  KV_TRY(st.run());
  const auto changed = static_cast<std::uint64_t>(c.changes());
  if (changed > 0) {
    // Write connection first, then the map: the documented lock order.
    KV_ASSIGN_OR_RETURN(auto reloaded, load_active_sessions(c));
    std::unique_lock lock(active_sessions_mu_);
    active_sessions_ = std::move(reloaded);
  }
  return changed;
}

std::vector<std::string> KorvaneDB::active_session_ids() const {
  std::shared_lock lock(active_sessions_mu_);
  std::vector<std::string> ids;
  ids.reserve(active_sessions_.size());
  for (const auto& [ns, id] : active_sessions_) ids.push_back(id);
  return ids;
}

}  // namespace korvane
