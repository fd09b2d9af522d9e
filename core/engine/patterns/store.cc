// The pattern store and the mining pass (see patterns.h).
//
// Each upsert holds the write connection for one pattern only. An insert
// writes the pattern row, its join rows and its "pattern_upsert" op-log row
// in one savepoint, so a pattern never exists without its join rows or its
// log entry; a confirmation is one UPDATE and logs nothing. The probe
// compares `json_extract(context, '$.dedup_key')` over the active rows of one
// type; no index covers it, and a pass runs at most `max_patterns` probes.
// A key built from an entity name may hold a NUL, at which SQLite's
// `json_extract` may end the string: the probe also takes the rows whose key
// reads as the part before the first NUL, and compares the stored key itself
// here.
#include <algorithm>
#include <compare>

#include "base/encryption.h"
#include "base/id.h"
#include "base/strict_columns.h"
#include "base/unix_time.h"
#include "engine/oplog/oplog.h"
#include "engine/patterns/patterns.h"
#include "engine/store/savepoint.h"

namespace korvane::patterns {
namespace {

// The insert savepoint opens inside the upsert savepoint; separate names keep the two levels
// apart.
constexpr std::string_view kSavepoint = "pattern_insert";
constexpr std::string_view kUpsertSavepoint = "pattern_upsert";

// The dump call throws on text that is not valid UTF-8, which an entity name or description could
// hold. The exception becomes an ordinary error here, in line with the Result style of the
// callers.
Result<std::string> compact(const nlohmann::json& v) {
  try {
    return v.dump();
  } catch (const nlohmann::json::exception& e) {
    return Error::serialization(e.what());
  }
}

// Whether a stored context names `key` as its deduplication key.
bool has_dedup_key(std::string_view context, const std::string& key) {
  // With exceptions off, malformed text parses to a discarded value. That is not an object, so it
  // counts as no match.
  const nlohmann::json v = nlohmann::json::parse(context, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return false;
  auto it = v.find("dedup_key");
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == key;
}

// (pattern_id, occurrence_count) of the active row, if the probe finds one.
std::optional<std::pair<std::string, std::int64_t>> probe(db::Connection& conn, const RawPattern& p) {
  // The query only narrows the candidates; has_dedup_key decides. A failed read counts as not
  // found, like a missing row.
  Result<db::Statement> st = conn.prepare_cached(
      "SELECT pattern_id, occurrence_count, context FROM patterns WHERE pattern_type = ?1 AND "
      "json_extract(context, '$.dedup_key') IN (?2, ?3) AND status = 'active'");
  const std::string_view key = p.dedup_key;
  // For "entity_hub:Alpha" followed by a NUL and "Beta", the third parameter is
  // "entity_hub:Alpha". Without a NUL, find returns npos, substr keeps the whole key and both
  // parameters are equal.
  if (!st.ok() || !st->bind_text(1, p.pattern_type).ok() || !st->bind_text(2, key).ok() ||
      !st->bind_text(3, key.substr(0, key.find('\0'))).ok()) {
    return std::nullopt;
  }
  for (;;) {
    Result<bool> row = st->step();
    if (!row.ok() || !*row) return std::nullopt;
    // A row may be here only because its key agrees up to the NUL, so the search goes on to the
    // next candidate instead of giving up.
    if (st->column_type(2) != db::ColumnType::kText ||
        !has_dedup_key(st->column_text_view(2), p.dedup_key)) {
      continue;
    }
    Result<std::string> id = db::strict_text(*st, 0);
    Result<std::int64_t> count = db::strict_int64(*st, 1);
    if (!id.ok() || !count.ok()) return std::nullopt;
    return std::make_pair(std::move(id).value(), *count);
  }
}

// Raises the confidence if the new one is higher and never lowers it. The count comes from the
// probe, so the caller must keep probe and update in one savepoint; otherwise two passes could
// both write the same count + 1. The description, evidence and first_seen stay as the insert left
// them.
Status confirm(db::Connection& conn, const std::string& id, std::int64_t count, double confidence,
               double pass_time) {
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      conn.prepare_cached("UPDATE patterns SET confidence = MAX(confidence, ?1), "
                                          "last_confirmed = ?2, occurrence_count = ?3 WHERE "
                                          "pattern_id = ?4"));
  KV_TRY(st.bind_double(1, confidence));
  KV_TRY(st.bind_double(2, pass_time));
  KV_TRY(st.bind_int64(3, count + 1));
  KV_TRY(st.bind_text(4, id));
  return st.run();
}

// Expects SQL that takes the pattern id as ?1 and one value as ?2. Both callers pass INSERT OR
// IGNORE, so a repeated value such as r1, r2, r1 adds no second row and raises no error.
Status insert_join_rows(db::Connection& conn, std::string_view sql, const std::string& id,
                        const std::vector<std::string>& values) {
  for (const std::string& v : values) {
    KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare_cached(sql));
    KV_TRY(st.bind_text(1, id));
    KV_TRY(st.bind_text(2, v));
    KV_TRY(st.run());
  }
  return ok_status();
}

Status insert(KorvaneDB& db, db::Connection& conn, const RawPattern& p, double pass_time) {
  const std::string id = new_id();
  nlohmann::json context = p.context;
  // The key is stored inside the context because the table has no column for it. The probe matches
  // only rows whose context is an object with this member.
  if (context.is_object()) context["dedup_key"] = p.dedup_key;
  const nlohmann::json evidence = p.evidence_rids;
  const nlohmann::json entities = p.entity_names;
  // All JSON is turned into text before the savepoint opens, so a value that cannot be serialized
  // fails before any write.
  KV_ASSIGN_OR_RETURN(std::string evidence_text, compact(evidence));
  KV_ASSIGN_OR_RETURN(std::string entities_text, compact(entities));
  KV_ASSIGN_OR_RETURN(std::string context_text, compact(context));

  // Every early return below leaves this savepoint unreleased; only the last line of the function
  // releases it, once all rows and the log entry are written.
  KV_ASSIGN_OR_RETURN(SavepointGuard sp, SavepointGuard::open(conn.raw(), kSavepoint));
  KV_ASSIGN_OR_RETURN(const Hlc ticked, db.tick_hlc_on(conn));
  const HlcBytes stamp = ticked.encode();
  {
    // The time is bound once as ?8 and fills both first_seen and last_confirmed, so a new row
    // starts with the two equal. The block ends the statement before the join rows are written.
    KV_ASSIGN_OR_RETURN(
        db::Statement st,
        conn.prepare_cached("INSERT INTO patterns (pattern_id, pattern_type, status, confidence, "
                            "description, evidence_rids, entity_names, context, first_seen, "
                            "last_confirmed, occurrence_count, hlc, origin_actor) VALUES (?1, ?2, "
                            "'active', ?3, ?4, ?5, ?6, ?7, ?8, ?8, 1, ?9, ?10)"));
    KV_TRY(st.bind_text(1, id));
    KV_TRY(st.bind_text(2, p.pattern_type));
    KV_TRY(st.bind_double(3, p.confidence));
    KV_TRY(st.bind_text(4, p.description));
    KV_TRY(st.bind_text(5, evidence_text));
    KV_TRY(st.bind_text(6, entities_text));
    KV_TRY(st.bind_text(7, context_text));
    KV_TRY(st.bind_double(8, pass_time));
    KV_TRY(st.bind_blob(9, stamp.data(), stamp.size()));
    KV_TRY(st.bind_text(10, db.actor_id()));
    KV_TRY(st.run());
  }
  KV_TRY(insert_join_rows(conn, "INSERT OR IGNORE INTO pattern_evidence (pattern_id, rid) VALUES (?1, ?2)",
                          id, p.evidence_rids));
  KV_TRY(insert_join_rows(
      conn, "INSERT OR IGNORE INTO pattern_entities (pattern_id, entity_name) VALUES (?1, ?2)", id,
      p.entity_names));
  // The payload repeats the row as stored, with the context that already holds the dedup_key, so
  // the log entry alone carries the key as well.
  const nlohmann::json payload = {{"pattern_id", id},
                                  {"pattern_type", p.pattern_type},
                                  {"status", "active"},
                                  {"confidence", p.confidence},
                                  {"description", p.description},
                                  {"evidence_rids", evidence},
                                  {"entity_names", entities},
                                  {"context", context},
                                  {"first_seen", pass_time},
                                  {"last_confirmed", pass_time},
                                  {"occurrence_count", 1}};
  OplogAppend row;
  row.op_type = kOpPatternUpsert;
  row.target_rid = id;
  // The log row keeps a pointer, so payload must stay alive until log_op_in_tx has returned.
  row.payload = &payload;
  KV_TRY(db.log_op_in_tx(conn, row));
  return sp.release();
}

// Reads a stored JSON list without failing: text that is malformed or not an array gives an empty
// list. One element that is not a string empties the whole result, so ["r1", 2] gives nothing
// rather than a partial list.
std::vector<std::string> string_list(std::string_view text) {
  nlohmann::json v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const nlohmann::json& e : v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

void sort_by_confidence(std::vector<RawPattern>& patterns) {
  std::stable_sort(patterns.begin(), patterns.end(), [](const RawPattern& a, const RawPattern& b) {
    // The strong_order function is a total order even when a confidence is NaN, where a plain >
    // would break the ordering rules that std::stable_sort relies on. Greater than zero puts the
    // highest first, and equal confidences keep their earlier order.
    return std::strong_order(a.confidence, b.confidence) > 0;
  });
}

// Returns true for a new row and false for a confirmed one; mine_patterns counts by this value.
// The guard is held across probe and write, so both run on the same connection.
Result<bool> upsert_pattern(KorvaneDB& db, const RawPattern& p, double pass_time) {
  ConnGuard guard = db.conn();
  // The look and the write are one step against another process mining the
  // same store, which would otherwise insert the same pattern twice or lose
  // one of two confirmations.
  KV_ASSIGN_OR_RETURN(SavepointGuard sp, SavepointGuard::open(guard->raw(), kUpsertSavepoint));
  if (auto found = probe(*guard, p)) {
    KV_TRY(confirm(*guard, found->first, found->second, p.confidence, pass_time));
    KV_TRY(sp.release());
    return false;
  }
  KV_TRY(insert(db, *guard, p, pass_time));
  KV_TRY(sp.release());
  return true;
}

Result<std::uint64_t> expire_stale_patterns(KorvaneDB& db, double now, double max_age) {
  ConnGuard guard = db.conn();
  // The comparison is strict, so a row confirmed exactly max_age ago stays active. Rows are only
  // marked, not deleted, and the probe no longer sees them afterwards.
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      guard->prepare_cached("UPDATE patterns SET status = 'stale' WHERE status = "
                                            "'active' AND last_confirmed < ?1"));
  KV_TRY(st.bind_double(1, now - max_age));
  KV_TRY(st.run());
  // SQLite reports the changes of the latest write on the connection, so the number must be read
  // while the guard is still held.
  return static_cast<std::uint64_t>(guard->changes());
}

Result<MiningCounts> mine_patterns(KorvaneDB& db, const PatternConfig& config) {
  // One time serves the whole pass, so every row it inserts or confirms carries the same stamp,
  // and the expiry at the end measures from it too.
  const double pass_time = now_secs();
  std::vector<RawPattern> all;
  // The first miner that fails ends the pass through KV_TRY. Nothing has been stored by then,
  // because the upserts begin only after all miners have run.
  auto append = [&all](Result<std::vector<RawPattern>> found) -> Status {
    if (!found.ok()) return std::move(found).error();
    for (RawPattern& p : *found) all.push_back(std::move(p));
    return ok_status();
  };
  // The order of these calls decides what the cap keeps: the cut takes patterns off the end, so
  // the later miners lose theirs first, whatever their confidence.
  KV_TRY(append(mine_co_occurrence(db, config.co_occurrence_min_shared)));
  KV_TRY(append(mine_temporal_clusters(db, config.temporal_min_events,
                                       config.temporal_valence_threshold)));
  KV_TRY(append(mine_valence_trends(db)));
  KV_TRY(append(mine_topic_clusters(db, config.topic_similarity, config.topic_window_days)));
  KV_TRY(append(mine_entity_hubs(db, config.hub_min_degree)));
  if (config.run_cross_domain) {
    KV_TRY(append(mine_cross_domain_patterns(db, config)));
    KV_TRY(append(mine_entity_bridges(db, config.bridge_min_domains, config.bridge_min_mentions)));
  }
  if (all.size() > config.max_patterns) all.resize(config.max_patterns);

  MiningCounts counts;
  for (const RawPattern& p : all) {
    // Each pattern is stored on its own, so an error here ends the pass but does not undo the
    // patterns stored before it.
    KV_ASSIGN_OR_RETURN(bool inserted, upsert_pattern(db, p, pass_time));
    ++(inserted ? counts.inserted : counts.updated);
  }
  // Expiry comes last so that a pattern found again in this pass is confirmed first. Run earlier,
  // it could turn an old row stale, and the upsert would then add a new one with its count back at
  // 1.
  KV_ASSIGN_OR_RETURN(counts.expired, expire_stale_patterns(db, pass_time, kStaleAfterSecs));
  return counts;
}

Result<std::vector<Pattern>> get_patterns(KorvaneDB& db, const std::optional<std::string>& pattern_type,
                                          const std::optional<std::string>& status,
                                          std::uint64_t limit) {
  std::string sql =
      "SELECT pattern_id, pattern_type, status, confidence, description, evidence_rids, "
      "entity_names, context, first_seen, last_confirmed, occurrence_count FROM patterns WHERE 1=1";
  // Holds pointers to the caller's strings, which outlive this call. The size of the list also
  // numbers the placeholders: with only a status given, the status is ?1 and the limit ?2.
  std::vector<const std::string*> params;
  if (pattern_type) {
    params.push_back(&*pattern_type);
    sql += " AND pattern_type = ?" + std::to_string(params.size());
  }
  if (status) {
    params.push_back(&*status);
    sql += " AND status = ?" + std::to_string(params.size());
  }
  sql += " ORDER BY confidence DESC LIMIT ?" + std::to_string(params.size() + 1);

  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement st, guard->prepare_cached(sql));
  for (std::size_t i = 0; i < params.size(); ++i) {
    KV_TRY(st.bind_text(static_cast<int>(i + 1), *params[i]));
  }
  // A limit beyond INT64_MAX is no limit (-1) for SQLite.
  const std::int64_t bound =
      limit > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(limit);
  KV_TRY(st.bind_int64(static_cast<int>(params.size() + 1), bound));
  std::vector<Pattern> out;
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    Pattern p;
    // The strict readers fail the whole call when a column does not hold the expected type.
    // Damaged JSON inside a text column is milder: it becomes an empty list or object below.
    KV_ASSIGN_OR_RETURN(p.pattern_id, db::strict_text(st, 0));
    KV_ASSIGN_OR_RETURN(p.pattern_type, db::strict_text(st, 1));
    KV_ASSIGN_OR_RETURN(p.status, db::strict_text(st, 2));
    KV_ASSIGN_OR_RETURN(p.confidence, db::strict_f64(st, 3));
    KV_ASSIGN_OR_RETURN(p.description, db::strict_text(st, 4));
    KV_ASSIGN_OR_RETURN(std::string evidence, db::strict_text(st, 5));
    KV_ASSIGN_OR_RETURN(std::string entities, db::strict_text(st, 6));
    KV_ASSIGN_OR_RETURN(std::string context, db::strict_text(st, 7));
    KV_ASSIGN_OR_RETURN(p.first_seen, db::strict_f64(st, 8));
    KV_ASSIGN_OR_RETURN(p.last_confirmed, db::strict_f64(st, 9));
    KV_ASSIGN_OR_RETURN(p.occurrence_count, db::strict_int64(st, 10));
    p.evidence_rids = string_list(evidence);
    p.entity_names = string_list(entities);
    p.context = nlohmann::json::parse(context, nullptr, /*allow_exceptions=*/false);
    if (p.context.is_discarded()) p.context = nlohmann::json::object();
    // Runs after the context has been parsed, and only in a store with an encryption provider;
    // otherwise the summary is returned as stored.
    if (const EncryptionProvider* enc = db.encryption()) open_context_summary(*enc, p.context);
    out.push_back(std::move(p));
  }
}

// Changes the context in place. A context without a text summary is left alone, and so is a
// summary that fails to decrypt, so one unreadable value does not make the read of the patterns
// fail.
void open_context_summary(const EncryptionProvider& encryption, nlohmann::json& context) {
  if (!context.is_object()) return;
  auto summary = context.find("summary");
  if (summary == context.end() || !summary->is_string()) return;
  Result<std::string> opened = encryption.decrypt_string(summary->get_ref<const std::string&>());
  if (opened.ok()) *summary = std::move(opened).value();
}

}  // namespace korvane::patterns
