// Peer watermarks: the host's replication progress per peer, stored and
// returned as given. The engine never reads or advances them itself.

#include "base/unix_time.h"
#include "engine/replication/replication.h"

namespace korvane::replication {

// A peer with no row yields an empty optional rather than an error, so callers can tell missing
// progress from a failed read.
Result<std::optional<Watermark>> get_peer_watermark(db::Connection& conn, std::string_view peer) {
  KV_ASSIGN_OR_RETURN(db::Statement s,
                      conn.prepare_cached("SELECT last_synced_hlc, last_synced_op_id FROM "
                                          "sync_peers WHERE peer_actor = ?1"));
  KV_TRY(s.bind_text(1, peer));
  KV_ASSIGN_OR_RETURN(bool row, s.step());
  if (!row) return std::optional<Watermark>();
  // Reported as an error because an empty result would pass for a peer with no stored progress.
  if (s.column_is_null(1)) return Error::database("sync_peers.last_synced_op_id is NULL");
  return std::optional<Watermark>(Watermark{s.column_blob(0), s.column_text(1)});
}

// The new position is not compared with the stored one, so passing an older hlc moves the
// watermark back.
Status set_peer_watermark(db::Connection& conn, std::string_view peer, ByteView hlc,
                          std::string_view op_id) {
  // Both branches reuse ?2 to ?4, so one set of binds serves a first write and a replacement; ON
  // CONFLICT relies on peer_actor being unique.
  KV_ASSIGN_OR_RETURN(
      db::Statement s,
      conn.prepare_cached("INSERT INTO sync_peers (peer_actor, last_synced_hlc, last_synced_op_id, "
                          "last_sync_time) VALUES (?1, ?2, ?3, ?4) ON CONFLICT(peer_actor) DO "
                          "UPDATE SET last_synced_hlc = ?2, last_synced_op_id = ?3, "
                          "last_sync_time = ?4"));
  KV_TRY(s.bind_text(1, peer));
  KV_TRY(s.bind_blob(2, hlc.data(), hlc.size()));
  KV_TRY(s.bind_text(3, op_id));
  // Stamped at the time of this write, not derived from the hlc; get_peer_watermark does not
  // return it.
  KV_TRY(s.bind_double(4, now_secs()));
  return s.run();
}

}  // namespace korvane::replication
