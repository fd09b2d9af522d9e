// The "pattern_upsert" handler: a peer's mined pattern merged so that stores
// converge whatever the order of arrival. Confidence, last confirmation and
// occurrence count only grow (maximum merges); the status follows only a
// strictly newer confirmation; the other columns keep their first value.
// Evidence rids and entity names accumulate in their link tables.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/encryption.h"
#include "engine/engine.h"
#include "engine/replication/replication.h"
#include "engine/write/write_path.h"

namespace korvane::replication {
namespace {

constexpr std::string_view kUpsert =
    "INSERT INTO patterns (pattern_id, pattern_type, status, confidence, description, "
    "evidence_rids, entity_names, context, first_seen, last_confirmed, occurrence_count, hlc, "
    "origin_actor) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) ON "
    "CONFLICT(pattern_id) DO UPDATE SET confidence = MAX(confidence, excluded.confidence), "
    "last_confirmed = MAX(last_confirmed, excluded.last_confirmed), occurrence_count = "
    "MAX(occurrence_count, excluded.occurrence_count), status = CASE WHEN "
    "excluded.last_confirmed > last_confirmed THEN excluded.status ELSE status END";

// A count that is an integer of signed 64-bit range, else 1.
std::int64_t read_count(const nlohmann::json& p) {
  const nlohmann::json& v = payload_value(p, "occurrence_count");
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  return 1;
}

Status insert_links(db::Connection& c, std::string_view sql, const std::string& id,
                    const std::vector<std::string>& values) {
  for (const std::string& v : values) {
    KV_ASSIGN_OR_RETURN(db::Statement s, c.prepare_cached(sql));
    KV_TRY(s.bind_text(1, id));
    KV_TRY(s.bind_text(2, v));
    KV_TRY(s.run());
  }
  return ok_status();
}

// A topic description's quoted text replaced by the rid of the evidence
// memory holding it (or left out when this store lacks it); a description
// that already names an evidence rid is kept.
// REQUIRES: the caller holds the write connection `c`.
Status name_topic_quote(KorvaneDB& db, db::Connection& c,
                        const std::vector<std::string>& evidence, std::string& description) {
  constexpr std::string_view kQuoteAfter = "): ";
  const std::size_t at = description.find(kQuoteAfter);
  if (at == std::string::npos) return ok_status();
  const std::string quote = description.substr(at + kQuoteAfter.size());
  for (const std::string& rid : evidence) {
    if (rid == quote) return ok_status();
  }
  std::string named;
  for (const std::string& rid : evidence) {
    KV_ASSIGN_OR_RETURN(db::Statement s,
                        c.prepare_cached("SELECT text FROM memories WHERE rid = ?1"));
    KV_TRY(s.bind_text(1, rid));
    KV_ASSIGN_OR_RETURN(bool row, s.step());
    if (!row || s.column_is_null(0)) continue;
    Result<std::string> text = WritePath::opened_text(db, s.column_text_view(0));
    if (text.ok() && *text == quote) {
      named = rid;
      break;
    }
  }
  description.resize(at + 1);
  if (!named.empty()) description += ": " + named;
  return ok_status();
}

// The description and context a topic pattern gets on an encrypted store,
// where no memory text may reach `patterns` (the topic miner writes the
// summary memory's rid into the description and seals the summary): a
// keyless peer's pattern quotes the text, which is named by a rid here; a
// keyed peer's already names one. The summary arrives opened from either,
// as every export carries it, and is sealed in the context here.
// REQUIRES: the caller holds the write connection `c`.
Status seal_topic_quote(KorvaneDB& db, db::Connection& c,
                        const std::vector<std::string>& evidence, std::string& description,
                        std::string& context) {
  KV_TRY(name_topic_quote(db, c, evidence, description));
  nlohmann::json parsed = nlohmann::json::parse(context, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    auto summary = parsed.find("summary");
    if (summary != parsed.end() && summary->is_string()) {
      KV_ASSIGN_OR_RETURN(std::string sealed,
                          db.encryption()->encrypt_string(summary->get<std::string>()));
      *summary = std::move(sealed);
    }
    context = compact_json(parsed);
  } else {
    context = "{}";
  }
  return ok_status();
}

}  // namespace

Status materialize_pattern_upsert(KorvaneDB& db, const OplogEntry& entry) {
  const nlohmann::json& p = entry.payload;
  const std::string id = read_text(p, "pattern_id", "");
  if (id.empty()) return ok_status();
  ConnGuard guard = db.conn();
  db::Connection& c = *guard;
  const std::string type = read_text(p, "pattern_type", "");
  const std::vector<std::string> evidence = read_string_elements(p, "evidence_rids");
  std::string description = read_text(p, "description", "");
  std::string context = read_json_text(p, "context", "{}");
  if (db.encryption() != nullptr && type == "topic_cluster") {
    KV_TRY(seal_topic_quote(db, c, evidence, description, context));
  }
  {
    KV_ASSIGN_OR_RETURN(db::Statement s, c.prepare_cached(kUpsert));
    KV_TRY(s.bind_text(1, id));
    KV_TRY(s.bind_text(2, type));
    KV_TRY(s.bind_text(3, read_text(p, "status", "active")));
    KV_TRY(s.bind_double(4, read_number(p, "confidence", 0.0)));
    KV_TRY(s.bind_text(5, description));
    KV_TRY(s.bind_text(6, read_json_text(p, "evidence_rids", "[]")));
    KV_TRY(s.bind_text(7, read_json_text(p, "entity_names", "[]")));
    KV_TRY(s.bind_text(8, context));
    KV_TRY(s.bind_double(9, read_number(p, "first_seen", 0.0)));
    KV_TRY(s.bind_double(10, read_number(p, "last_confirmed", 0.0)));
    KV_TRY(s.bind_int64(11, read_count(p)));
    KV_TRY(s.bind_blob(12, entry.hlc));
    KV_TRY(s.bind_text(13, entry.origin_actor));
    KV_TRY(s.run());
  }
  KV_TRY(insert_links(c, "INSERT OR IGNORE INTO pattern_evidence (pattern_id, rid) VALUES (?1, ?2)",
                      id, evidence));
  return insert_links(
      c, "INSERT OR IGNORE INTO pattern_entities (pattern_id, entity_name) VALUES (?1, ?2)", id,
      read_string_elements(p, "entity_names"));
}

}  // namespace korvane::replication
