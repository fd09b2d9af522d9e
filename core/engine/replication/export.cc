// Operation export (rules in engine/replication/replication.h).
//
// The statement is assembled from fixed pieces; only the cursor, the
// excluded actor and the limit vary, and every value is bound, never spliced
// (the limit is a number written by us). Clock order is BLOB order because
// stamps are stored big-endian. Sealed payloads and vectors leave opened.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "base/encryption.h"
#include "engine/patterns/patterns.h"
#include "engine/replication/replication.h"

namespace korvane::replication {
namespace {

constexpr std::string_view kBase =
    "SELECT op_id, op_type, timestamp, target_rid, payload, actor_id, hlc, embedding_hash, "
    "origin_actor, embedding FROM oplog WHERE hlc IS NOT NULL AND op_type NOT LIKE "
    "'materialize\\_%' ESCAPE '\\'";
constexpr std::string_view kSealedPrefix = "ENCv1:";

Status need_text(const db::Statement& s, int col, std::string_view column) {
  if (s.column_type(col) == db::ColumnType::kNull) {
    return Error::database("oplog." + std::string(column) + " is NULL");
  }
  return ok_status();
}

// The payload's JSON value. A sealed payload that cannot be opened, or text
// that is not JSON, fails naming the op: exporting it as `{}` would hand the
// peer an operation stripped of its content.
Result<nlohmann::json> open_payload(const EncryptionProvider* encryption, std::string_view op_id,
                                    std::string_view op_type, std::string_view stored) {
  std::string text(stored);
  if (stored.size() >= kSealedPrefix.size() && stored.substr(0, kSealedPrefix.size()) == kSealedPrefix) {
    if (encryption == nullptr) {
      return Error::encryption("cannot export op " + std::string(op_id) + " (" +
                               std::string(op_type) +
                               "): its payload is sealed and this store has no key");
    }
    Result<std::string> opened = encryption->decrypt_string(stored.substr(kSealedPrefix.size()));
    if (!opened.ok()) {
      return Error::encryption("cannot export op " + std::string(op_id) + " (" +
                               std::string(op_type) +
                               "): its sealed payload does not open: " + opened.error().message());
    }
    text = std::move(opened).value();
  }
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    return Error::serialization("cannot export op " + std::string(op_id) + " (" +
                               std::string(op_type) + "): its payload is not JSON");
  }
  return value;
}

// The topic miner logs a pattern's context as it stored it, with the
// summary sealed on a keyed store; a peer gets it opened.
void open_pattern_summary(const EncryptionProvider& encryption, std::string_view op_type,
                          nlohmann::json& payload) {
  if (op_type != patterns::kOpPatternUpsert || !payload.is_object()) return;
  auto context = payload.find("context");
  if (context != payload.end()) patterns::open_context_summary(encryption, *context);
}

// A keyed store keeps op-log vectors sealed like every stored vector; the
// exchanged entry carries plain little-endian floats, which a peer with
// another key (or none) can use.
Result<std::optional<Bytes>> open_embedding(const EncryptionProvider* encryption,
                                            std::string_view op_id, std::string_view op_type,
                                            std::optional<Bytes> stored) {
  if (!stored || encryption == nullptr) return stored;
  Result<Bytes> opened = encryption->decrypt_bytes(*stored);
  if (!opened.ok()) {
    return Error::encryption("cannot export op " + std::string(op_id) + " (" +
                             std::string(op_type) +
                             "): its sealed vector does not open: " + opened.error().message());
  }
  return std::optional<Bytes>(std::move(opened).value());
}

}  // namespace

Result<std::vector<OplogEntry>> extract_ops_since_enc(db::Connection& conn,
                                                      const EncryptionProvider* encryption,
                                                      const std::optional<Bytes>& since_hlc,
                                                      const std::optional<std::string>& since_op_id,
                                                      const std::optional<std::string>& exclude_actor,
                                                      std::size_t limit) {
  std::string sql(kBase);
  int next = 1;
  if (since_hlc && since_op_id) {
    sql += " AND ((hlc > ?1) OR (hlc = ?1 AND op_id > ?2))";
    next = 3;
  } else if (since_hlc) {
    sql += " AND hlc > ?1";
    next = 2;
  } else if (since_op_id) {
    sql +=
        " AND ((hlc > (SELECT hlc FROM oplog WHERE op_id = ?1)) OR (hlc = (SELECT hlc FROM oplog "
        "WHERE op_id = ?1) AND op_id > ?1))";
    next = 2;
  }
  if (exclude_actor) sql += " AND origin_actor != ?" + std::to_string(next);
  // SQLite reads a LIMIT past the signed 64-bit range as text and refuses it;
  // no log holds that many rows anyway.
  const std::size_t bounded =
      std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max());
  sql += " ORDER BY hlc, op_id LIMIT " + std::to_string(bounded);

  KV_ASSIGN_OR_RETURN(db::Statement s, conn.prepare_cached(sql));
  if (since_hlc && since_op_id) {
    KV_TRY(s.bind_blob(1, *since_hlc));
    KV_TRY(s.bind_text(2, *since_op_id));
  } else if (since_hlc) {
    KV_TRY(s.bind_blob(1, *since_hlc));
  } else if (since_op_id) {
    KV_TRY(s.bind_text(1, *since_op_id));
  }
  if (exclude_actor) KV_TRY(s.bind_text(next, *exclude_actor));

  std::vector<OplogEntry> out;
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    OplogEntry e;
    KV_TRY(need_text(s, 0, "op_id"));
    KV_TRY(need_text(s, 1, "op_type"));
    KV_TRY(need_text(s, 4, "payload"));
    KV_TRY(need_text(s, 5, "actor_id"));
    KV_TRY(need_text(s, 8, "origin_actor"));
    e.op_id = s.column_text(0);
    e.op_type = s.column_text(1);
    e.timestamp = s.column_double(2);
    e.target_rid = s.column_opt_text(3);
    KV_ASSIGN_OR_RETURN(e.payload, open_payload(encryption, e.op_id, e.op_type, s.column_text_view(4)));
    if (encryption != nullptr) open_pattern_summary(*encryption, e.op_type, e.payload);
    e.actor_id = s.column_text(5);
    e.hlc = s.column_blob(6);
    e.embedding_hash = s.column_opt_blob(7);
    e.origin_actor = s.column_text(8);
    KV_ASSIGN_OR_RETURN(e.embedding,
                        open_embedding(encryption, e.op_id, e.op_type, s.column_opt_blob(9)));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace korvane::replication
