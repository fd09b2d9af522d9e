// Thread recall, both forms (contract in thread_recall.h).
#include "engine/threads/thread_recall.h"

#include <algorithm>
#include <compare>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/encryption.h"
#include "base/log.h"
#include "base/text_case.h"
#include "engine/engine.h"
#include "engine/sessions/links.h"
#include "engine/sessions/source_turns.h"
#include "engine/threads/thread_sql.h"

namespace korvane {
namespace {

// Recalls a namespace's memories as a thread in time order, in two forms. recall_thread reads the
// rows linked to the entities, drops superseded ones if the policy asks for it, takes each turn
// from the metadata and sorts in memory. recall_thread_v2 joins entity, phrase and topic routes
// into one SQL union, lets SQLite count, number and page it in one read transaction, then asks
// again which inputs matched each row of the page. Both map matches back to the caller's strings
// by index and open the text of returned rows only.
constexpr std::string_view kThreadTarget = "korvanedb::engine::thread";

// Expects the memories table under the alias m and the namespace bound as ?1, so each statement
// built on it must keep both. A row whose synthesis_state is set to anything but 'verified' stays
// hidden.
constexpr std::string_view kVisible =
    "m.namespace = ?1 AND m.consolidation_status = 'active' AND "
    "(m.synthesis_state IS NULL OR m.synthesis_state = 'verified')";
constexpr std::string_view kPhraseCapability = "phrase_thread_route";
constexpr std::string_view kPhraseCapabilityReason =
    "the memories_fts index on an encrypted store holds ciphertext, so a phrase MATCH would "
    "silently match nothing; use the entity or topic routes, or an unencrypted store";
constexpr std::string_view kMaintenancePass = "maintain_source_turn_backfill";
constexpr std::string_view kMaintenanceReason =
    "this store's source_turn columns are not known to mirror their metadata (backfill "
    "incomplete, or a raw SQL write staled them), so the strict (created_at, source_turn, rid) "
    "thread order cannot be guaranteed; call maintain_source_turn_backfill in batches until it "
    "reports complete";

// The lowercase keys of the caller's entities: sorted distinct norms, and for
// each norm the index of the entity that first produced it.
struct EntityKeys {
  std::vector<std::string> norms;
  std::unordered_map<std::string, std::size_t> first_index;
};

// For {"Bob", "ana", "BOB"} the norms become {"ana", "bob"} and first_index holds bob -> 0 and ana
// -> 1. The second spelling of bob finds its key taken and is dropped, so results name the entity
// "Bob".
EntityKeys entity_keys(const std::vector<std::string>& entities) {
  EntityKeys keys;
  for (std::size_t i = 0; i < entities.size(); ++i) {
    std::string norm = lowercase_per_char(entities[i]);
    if (keys.first_index.emplace(norm, i).second) keys.norms.push_back(std::move(norm));
  }
  // Sorting makes the bound values independent of the caller's order; first_index still leads back
  // to the original positions.
  std::sort(keys.norms.begin(), keys.norms.end());
  return keys;
}

// Used by the coverage-first form, which hides superseded records in SQL. The entity form filters
// on kVisible alone and removes them after its read.
std::string visibility_filter(const KorvaneDB& db) {
  std::string f(kVisible);
  if (db.status_read_policy()) f += kNotSupersededSql;
  return f;
}

// Passes a failed decryption on as an error, which ends the whole recall; the stored text is not
// returned in its place.
Result<std::string> open_text(const KorvaneDB& db, const std::string& stored) {
  if (!db.is_encrypted()) return stored;
  return db.encryption()->decrypt_string(stored);
}

// The caller's strings at the ascending indices of `set`.
std::vector<std::string> pick(const std::set<std::size_t>& set,
                              const std::vector<std::string>& from) {
  std::vector<std::string> out;
  out.reserve(set.size());
  for (std::size_t i : set) out.push_back(from[i]);
  return out;
}

// The thread order: created_at (IEEE total order), turn before no turn, turn,
// rid bytes.
bool thread_before(double ca, const std::optional<std::int64_t>& ta, std::string_view ra,
                   double cb, const std::optional<std::int64_t>& tb, std::string_view rb) {
  // Plain < is no valid sort order once a NaN appears; strong_order ranks every double, which
  // std::sort needs. With equal times, turns 3, none and 1 come out as 1, 3, none.
  if (auto c = std::strong_order(ca, cb); c != 0) return c < 0;
  if (ta.has_value() != tb.has_value()) return ta.has_value();
  // Past the line above, either both turns are present or both are missing, so testing ta covers
  // tb too.
  if (ta && *ta != *tb) return *ta < *tb;
  return ra < rb;
}

Error invalid(std::string message) { return Error::invalid_input(message); }

// ------------------------------------------------------------ entity form

struct V1Row {
  std::string rid;
  std::string stored_text;
  double created_at = 0.0;
  std::optional<std::string> stored_metadata;
  // Stays empty during the read; recall_thread fills it from stored_metadata before sorting.
  std::optional<std::int64_t> turn;
  // Indices into the caller's entity list; as an ordered set it drops repeats and keeps the
  // caller's order.
  std::set<std::size_t> entity_indices;
};

// Collects one V1Row per memory although the join yields one row per matching entity name. The
// result is in no useful order, and superseded records are still in it.
Status read_v1_rows(KorvaneDB& db, std::string_view ns, const EntityKeys& keys,
                    std::vector<V1Row>& rows) {
  // Lives outside the chunk callback because the same memory can match norms that fall into
  // different chunks.
  std::unordered_map<std::string, std::size_t> by_rid;
  ConnGuard guard = db.read_conn();
  return thread_sql::for_each_chunk(keys.norms, [&](std::span<const std::string> norms) -> Status {
    const std::string sql =
        "SELECT m.rid, m.text, m.created_at, m.metadata, me.entity_name_norm FROM memories m "
        "JOIN memory_entities me ON me.memory_rid = m.rid WHERE " +
        std::string(kVisible) + " AND me.entity_name_norm IN (" +
        thread_sql::placeholders_from(2, norms.size()) + ")";
    KV_ASSIGN_OR_RETURN(db::Statement st, guard->prepare(sql));
    KV_TRY(st.bind_text(1, ns));
    KV_TRY(thread_sql::bind_texts(st, 2, norms));
    for (;;) {
      KV_ASSIGN_OR_RETURN(bool more, st.step());
      if (!more) break;
      std::string rid = st.column_text(0);
      // rows.size() is the index the row will get if it is new; otherwise emplace changes nothing
      // and returns the earlier index. A memory linked to both "ana" and "bob" thus gives two SQL
      // rows but one V1Row with two indices.
      auto [it, fresh] = by_rid.emplace(rid, rows.size());
      if (fresh) {
        V1Row row;
        row.rid = std::move(rid);
        row.stored_text = st.column_text(1);
        row.created_at = st.column_double(2);
        row.stored_metadata = st.column_opt_text(3);
        rows.push_back(std::move(row));
      }
      // Runs for repeated rows as well, since each of them brings a further entity. The IN list
      // holds only keys of first_index, which at() relies on.
      rows[it->second].entity_indices.insert(keys.first_index.at(st.column_text(4)));
    }
    return ok_status();
  });
}

// The turn of a stored metadata text; a seal that does not open is an error,
// metadata that is not JSON only loses its turn.
Result<std::optional<std::int64_t>> metadata_turn(const KorvaneDB& db,
                                                  const std::optional<std::string>& stored) {
  // Missing or empty metadata means no turn, and returning here keeps an empty string away from
  // the decryption.
  if (!stored || stored->empty()) return std::optional<std::int64_t>();
  KV_ASSIGN_OR_RETURN(std::string plain, open_text(db, *stored));
  nlohmann::json meta = nlohmann::json::parse(plain, nullptr, /*allow_exceptions=*/false);
  if (meta.is_discarded()) return std::optional<std::int64_t>();
  return extract_source_turn(meta);
}

}  // namespace

// Keeps the first of equal strings in its place: {"b", "a", "b"} becomes {"b", "a"}.
// recall_thread_v2 relies on this for phrases and topics, whose attribution indices refer to the
// shortened lists.
std::vector<std::string> dedup_first(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& item : items) {
    if (seen.insert(item).second) out.push_back(item);
  }
  return out;
}

// Wraps the phrase in double quotes so that FTS5 reads words such as OR or NEAR, and signs such as
// *, as text to search for and not as query syntax.
std::string fts_literal(std::string_view phrase) {
  std::string out = "\"";
  for (char c : phrase) {
    // The match expression is C text to FTS5: a NUL would end it inside
    // the literal. To the tokenizer a NUL separates words, as a space does.
    if (c == '\0') {
      out += ' ';
      continue;
    }
    out += c;
    // Inside an FTS5 string a quote is written twice, so say "hi" becomes "say ""hi""". A single
    // one would close the literal early.
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

nlohmann::ordered_json ThreadItem::to_json() const {
  nlohmann::ordered_json j;
  j["rid"] = rid;
  j["text"] = text;
  j["created_at"] = created_at;
  // The key is present even without a turn, with null as its value.
  j["source_turn"] = source_turn ? nlohmann::ordered_json(*source_turn) : nullptr;
  j["position"] = position;
  j["entities"] = entities;
  return j;
}

nlohmann::ordered_json ThreadRecall::to_json() const {
  nlohmann::ordered_json j;
  j["items"] = nlohmann::ordered_json::array();
  for (const ThreadItem& item : items) j["items"].push_back(item.to_json());
  j["total"] = total;
  j["omitted"] = omitted;
  return j;
}

nlohmann::ordered_json ThreadItemV2::to_json() const {
  // Starts from the entity form's object, so its keys come first and the three route keys follow
  // them.
  nlohmann::ordered_json j = base.to_json();
  j["routes"] = routes;
  j["phrases"] = phrases;
  j["topic_rids"] = topic_rids;
  return j;
}

nlohmann::ordered_json ThreadRecallV2::to_json() const {
  nlohmann::ordered_json j;
  j["items"] = nlohmann::ordered_json::array();
  for (const ThreadItemV2& item : items) j["items"].push_back(item.to_json());
  j["total"] = total;
  j["returned"] = returned;
  j["omitted"] = omitted;
  return j;
}

// Entity form: a memory qualifies if it is linked to at least one of the entities. The sort
// happens here and not in SQL because the turn is read from the metadata, which is ciphertext on
// an encrypted store. The limit therefore applies only after all matches have been read and
// ordered.
Result<ThreadRecall> recall_thread(KorvaneDB& db, std::string_view ns,
                                   const std::vector<std::string>& entities, std::uint64_t limit) {
  // The read policy another handle set is followed here as recall follows
  // it; a failed catch-up leaves this read as stale as it was.
  (void)db.catch_up_with_other_writers();
  ThreadRecall result;
  // No entities means an empty thread, not the whole namespace.
  if (entities.empty()) return result;
  const EntityKeys keys = entity_keys(entities);

  std::vector<V1Row> rows;
  KV_TRY(read_v1_rows(db, ns, keys, rows));

  // Runs once read_v1_rows has given its connection back, and before the totals are taken, so
  // superseded records count neither in total nor in omitted.
  if (db.status_read_policy() && !rows.empty()) {
    std::vector<std::string> rids;
    rids.reserve(rows.size());
    for (const V1Row& row : rows) rids.push_back(row.rid);
    KV_ASSIGN_OR_RETURN(auto superseded, db.superseded_rids_among(rids));
    std::erase_if(rows, [&](const V1Row& row) { return superseded.count(row.rid) > 0; });
  }
  // The order needs every turn; only the returned page needs its text.
  for (V1Row& row : rows) {
    // Every row is opened here, so metadata that cannot be decrypted fails the call even if its
    // row would have fallen beyond the limit.
    KV_ASSIGN_OR_RETURN(row.turn, metadata_turn(db, row.stored_metadata));
  }
  std::sort(rows.begin(), rows.end(), [](const V1Row& a, const V1Row& b) {
    return thread_before(a.created_at, a.turn, a.rid, b.created_at, b.turn, b.rid);
  });

  // With 7 rows and a limit of 3, items get positions 1 to 3, total is 7 and omitted 4. A limit of
  // 0 returns no items but still reports the total.
  const std::size_t keep = std::min<std::size_t>(limit, rows.size());
  result.items.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    V1Row& row = rows[i];
    ThreadItem item;
    KV_ASSIGN_OR_RETURN(item.text, open_text(db, row.stored_text));
    item.rid = std::move(row.rid);
    item.created_at = row.created_at;
    item.source_turn = row.turn;
    item.position = i + 1;
    item.entities = pick(row.entity_indices, entities);
    result.items.push_back(std::move(item));
  }
  // The loop above moved strings out of the rows but removed none, so the size is still the number
  // of matches.
  result.total = rows.size();
  result.omitted = result.total - result.items.size();
  return result;
}

// ------------------------------------------------------ coverage-first form

namespace {

// Works on the list as the caller passed it, before duplicates are removed, so repeats count
// toward the cap. Item length is measured in bytes, not characters.
Status check_list(const std::vector<std::string>& items, std::string_view word, std::size_t cap) {
  if (items.size() > cap) {
    return invalid("recall_thread_v2: " + std::to_string(items.size()) + " " + std::string(word) +
                   " items exceed the cap of " + std::to_string(cap));
  }
  for (const std::string& item : items) {
    if (item.empty() || item.size() > kThreadItemMaxBytes) {
      return invalid("recall_thread_v2: every " + std::string(word) + " item must be 1..=" +
                     std::to_string(kThreadItemMaxBytes) + " bytes");
    }
  }
  return ok_status();
}

// The route union over numbered parameters: ?1 is the namespace, then the
// entity norms, the match expression and the topic rids, in that order.
struct RouteUnion {
  std::string sql;                  // "SELECT .. AS rid .. UNION .."
  std::vector<std::string> params;  // from ?1
};

// Each parameter's number is its place in params, counted from 1. A namespace with two norms, some
// phrases and one topic gives ?1 for the namespace, ?2 and ?3 for the norms, ?4 for the match
// expression and ?5 for the topic. At least one list must be non-empty or the SQL stays empty;
// recall_thread_v2 returns before that case.
RouteUnion route_union(std::string_view ns, const EntityKeys& keys,
                       const std::vector<std::string>& phrases,
                       const std::vector<std::string>& topics) {
  RouteUnion u;
  u.params.emplace_back(ns);
  std::vector<std::string> selects;
  if (!keys.norms.empty()) {
    // The placeholders are numbered from the current size of params, so the select must be built
    // before the norms are appended. The topic route follows the same order.
    selects.push_back(
        "SELECT DISTINCT memory_rid AS rid FROM memory_entities WHERE entity_name_norm IN (" +
        thread_sql::placeholders_from(u.params.size() + 1, keys.norms.size()) + ")");
    u.params.insert(u.params.end(), keys.norms.begin(), keys.norms.end());
  }
  if (!phrases.empty()) {
    std::string match;
    for (const std::string& p : phrases) {
      // All phrases share one MATCH, joined by OR. That is enough to find the rows but does not
      // tell which phrase hit, so attribute_phrases queries them one by one later.
      if (!match.empty()) match += " OR ";
      match += fts_literal(p);
    }
    // Here the value goes in first, so params.size() in the select below is already its number.
    u.params.push_back(std::move(match));
    selects.push_back(
        "SELECT DISTINCT pm.rid AS rid FROM memories pm JOIN memories_fts ON memories_fts.rowid "
        "= pm.rowid WHERE memories_fts MATCH ?" +
        std::to_string(u.params.size()));
  }
  if (!topics.empty()) {
    // Reuses ?1 for the namespace and follows direct dependencies only, from a synthesis to its
    // source records.
    selects.push_back(
        "SELECT DISTINCT source_rid AS rid FROM synthesis_dependencies WHERE namespace = ?1 AND "
        "is_direct = 1 AND synthesis_rid IN (" +
        thread_sql::placeholders_from(u.params.size() + 1, topics.size()) + ")");
    u.params.insert(u.params.end(), topics.begin(), topics.end());
  }
  for (std::size_t i = 0; i < selects.size(); ++i) {
    // UNION removes duplicates, so a memory reached by several routes joins once and is counted
    // and numbered once; UNION ALL would inflate the total.
    if (i > 0) u.sql += " UNION ";
    u.sql += selects[i];
  }
  return u;
}

// A deferred read transaction on a held connection, rolled back unless
// committed.
class ReadSnapshot {
 public:
  // Keeps only a reference, so it must be declared after the guard that holds the connection; it
  // is then destroyed first, while the connection is still held.
  explicit ReadSnapshot(db::Connection& conn) : conn_(conn) {}
  ~ReadSnapshot() {
    // Covers the early returns between begin and end. A destructor cannot report an error, so the
    // result is dropped.
    if (open_) (void)conn_.exec("ROLLBACK");
  }
  Status begin() {
    // DEFERRED takes no lock by itself; SQLite fixes the view of the data at the first read that
    // follows.
    KV_TRY(conn_.exec("BEGIN DEFERRED"));
    // Set only after BEGIN succeeded, so a failed start does not trigger a ROLLBACK.
    open_ = true;
    return ok_status();
  }
  Status end() {
    open_ = false;
    return conn_.exec("COMMIT");
  }

 private:
  db::Connection& conn_;
  bool open_ = false;
};

struct PageRow {
  std::string rid;
  std::string stored_text;
  double created_at = 0.0;
  std::optional<std::int64_t> source_turn;
  // The row number in the whole eligible set, starting at 1; it becomes the item's position.
  std::int64_t pos = 0;
};

// Route attribution of the page: per route, page rid -> indices.
using Attribution = std::unordered_map<std::string, std::set<std::size_t>>;

// Finds, for each page row, the entities linked to it. Every statement carries all the norms and
// one chunk of the page: with 3 norms, these are ?1 to ?3 and the rids start at ?4. Rids are added
// to out across chunks.
Status attribute_entities(db::Connection& conn, const EntityKeys& keys,
                          const std::vector<std::string>& page, Attribution& out) {
  return thread_sql::for_each_chunk(page, [&](std::span<const std::string> rids) -> Status {
    const std::string sql =
        "SELECT memory_rid, entity_name_norm FROM memory_entities WHERE entity_name_norm IN (" +
        thread_sql::placeholders_from(1, keys.norms.size()) + ") AND memory_rid IN (" +
        thread_sql::placeholders_from(keys.norms.size() + 1, rids.size()) + ")";
    KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare(sql));
    KV_TRY(thread_sql::bind_texts(st, 1, keys.norms));
    KV_TRY(thread_sql::bind_texts(st, keys.norms.size() + 1, rids));
    for (;;) {
      KV_ASSIGN_OR_RETURN(bool more, st.step());
      if (!more) break;
      out[st.column_text(0)].insert(keys.first_index.at(st.column_text(1)));
    }
    return ok_status();
  });
}

// Runs one search per phrase and page chunk, since a joined expression could not say which phrase
// matched. The literal comes from fts_literal just as in route_union, so both searches read a
// phrase the same way.
Status attribute_phrases(db::Connection& conn, const std::vector<std::string>& phrases,
                         const std::vector<std::string>& page, Attribution& out) {
  for (std::size_t p = 0; p < phrases.size(); ++p) {
    const std::string literal = fts_literal(phrases[p]);
    KV_TRY(thread_sql::for_each_chunk(page, [&](std::span<const std::string> rids) -> Status {
      const std::string sql =
          "SELECT m.rid FROM memories m JOIN memories_fts ON memories_fts.rowid = m.rowid WHERE "
          "memories_fts MATCH ?1 AND m.rid IN (" +
          thread_sql::placeholders_from(2, rids.size()) + ")";
      KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare(sql));
      KV_TRY(st.bind_text(1, literal));
      KV_TRY(thread_sql::bind_texts(st, 2, rids));
      for (;;) {
        KV_ASSIGN_OR_RETURN(bool more, st.step());
        if (!more) break;
        out[st.column_text(0)].insert(p);
      }
      return ok_status();
    }));
  }
  return ok_status();
}

// Repeats the topic route's conditions for the page rows and records which topics led to each. A
// source that several topics depend on collects all their indices.
Status attribute_topics(db::Connection& conn, std::string_view ns,
                        const std::vector<std::string>& topics,
                        const std::vector<std::string>& page, Attribution& out) {
  // The query returns topic rids, while the result needs positions in the list; this map
  // translates them.
  std::unordered_map<std::string, std::size_t> topic_index;
  for (std::size_t i = 0; i < topics.size(); ++i) topic_index.emplace(topics[i], i);
  return thread_sql::for_each_chunk(page, [&](std::span<const std::string> rids) -> Status {
    const std::string sql =
        "SELECT synthesis_rid, source_rid FROM synthesis_dependencies WHERE namespace = ?1 AND "
        "is_direct = 1 AND synthesis_rid IN (" +
        thread_sql::placeholders_from(2, topics.size()) + ") AND source_rid IN (" +
        thread_sql::placeholders_from(2 + topics.size(), rids.size()) + ")";
    KV_ASSIGN_OR_RETURN(db::Statement st, conn.prepare(sql));
    KV_TRY(st.bind_text(1, ns));
    KV_TRY(thread_sql::bind_texts(st, 2, topics));
    KV_TRY(thread_sql::bind_texts(st, 2 + topics.size(), rids));
    for (;;) {
      KV_ASSIGN_OR_RETURN(bool more, st.step());
      if (!more) break;
      out[st.column_text(1)].insert(topic_index.at(st.column_text(0)));
    }
    return ok_status();
  });
}

// Requires each topic to be a visible, verified synthesis of this namespace with an axis, a
// granularity and a logical key. The first that is not fails the call, so a wrong rid does not
// pass for a topic without sources.
Status probe_topics(db::Connection& conn, std::string_view ns, const std::string& filter,
                    const std::vector<std::string>& topics) {
  if (topics.empty()) return ok_status();
  KV_ASSIGN_OR_RETURN(
      db::Statement st,
      conn.prepare_cached("SELECT 1 FROM memories m WHERE m.rid = ?2 AND " + filter +
                          " AND m.synthesis_state = 'verified' AND m.synthesis_axis IS NOT NULL "
                          "AND m.synthesis_granularity IN ('atomic', 'rollup') AND "
                          "m.synthesis_logical_key IS NOT NULL"));
  for (const std::string& rid : topics) {
    // One statement serves all topics, and SQLite refuses new bindings on a statement that was
    // stepped and not reset.
    st.reset();
    KV_TRY(st.bind_text(1, ns));
    KV_TRY(st.bind_text(2, rid));
    KV_ASSIGN_OR_RETURN(bool found, st.step());
    if (!found) return Error::invalid_thread_topic(rid);
  }
  return ok_status();
}

// Binds params[i] to ?(i + 1). The count and the page query both start with the same union, so the
// same call fits both.
Status bind_union(db::Statement& st, const RouteUnion& u) {
  return thread_sql::bind_texts(st, 1, u.params);
}

}  // namespace

// Coverage-first form: a memory qualifies if any route reaches it. Sizes are checked before the
// store is touched; then topics are verified, the set is counted, the page is read, and its rows
// are attributed to their routes.
Result<ThreadRecallV2> recall_thread_v2(KorvaneDB& db, std::string_view ns,
                                        const ThreadQuery& query, std::uint64_t limit) {
  KV_TRY(check_list(query.entities, "entity", kThreadEntityCap));
  KV_TRY(check_list(query.phrases, "phrase", kThreadPhraseCap));
  KV_TRY(check_list(query.topic_rids, "topic_rid", kThreadTopicCap));
  if (limit > kThreadLimitCap) {
    return invalid("recall_thread_v2: limit " + std::to_string(limit) + " exceeds the cap of " +
                   std::to_string(kThreadLimitCap));
  }
  (void)db.catch_up_with_other_writers();
  ThreadRecallV2 result;
  if (query.entities.empty() && query.phrases.empty() && query.topic_rids.empty()) return result;
  // Fails even when entities or topics are given too, so a caller does not get a thread that lacks
  // its phrase matches unnoticed.
  if (!query.phrases.empty() && db.is_encrypted()) {
    return Error::capability_unavailable(kPhraseCapability, kPhraseCapabilityReason);
  }
  const EntityKeys keys = entity_keys(query.entities);
  const std::vector<std::string> phrases = dedup_first(query.phrases);
  const std::vector<std::string> topics = dedup_first(query.topic_rids);
  const RouteUnion u = route_union(ns, keys, phrases, topics);
  const std::string filter = visibility_filter(db);
  // The count and the page query share this text; if their conditions differed, total and omitted
  // would no longer fit the page.
  const std::string eligible = "FROM (" + u.sql + ") u JOIN memories m ON m.rid = u.rid WHERE " + filter;

  std::vector<PageRow> page;
  Attribution by_entity, by_phrase, by_topic;
  std::int64_t total = 0;
  {
    ConnGuard guard = db.read_conn();
    // Keeps the topic check, count, marker, page and attribution on one state of the store.
    // Without it a commit between the count and the page could leave more rows than total, and the
    // unsigned subtraction for omitted would wrap around.
    ReadSnapshot snapshot(*guard);
    KV_TRY(snapshot.begin());
    KV_TRY(probe_topics(*guard, ns, filter, topics));

    KV_ASSIGN_OR_RETURN(db::Statement count, guard->prepare("SELECT COUNT(*) " + eligible));
    KV_TRY(bind_union(count, u));
    KV_TRY(count.step_row());
    total = count.column_int64(0);
    if (total < 0) {
      return invalid("recall_thread_v2: eligible count " + std::to_string(total) +
                     " does not fit in usize");
    }
    // Comes before the marker check, since an empty thread has no order to guarantee. Leaving here
    // lets the snapshot's destructor roll back.
    if (total == 0) return result;

    // This form sorts by the source_turn column, so it needs the marker that says the column
    // matches the metadata. recall_thread reads the metadata itself and has no such check.
    KV_ASSIGN_OR_RETURN(std::optional<std::string> marker,
                        meta_get(*guard, kMetaSourceTurnComplete));
    if (!marker || *marker != "1") {
      return Error::maintenance_required(kMaintenancePass, kMaintenanceReason);
    }

    // Number the whole eligible set, then read the text of the page only.
    const std::string page_sql =
        "SELECT w.rid, m2.text, w.created_at, w.source_turn, w.pos FROM (SELECT m.rid AS rid, "
        "m.created_at AS created_at, m.source_turn AS source_turn, ROW_NUMBER() OVER (ORDER BY "
        "m.created_at ASC, (m.source_turn IS NULL) ASC, m.source_turn ASC, m.rid ASC) AS pos " +
        eligible + ") w JOIN memories m2 ON m2.rid = w.rid ORDER BY w.pos ASC LIMIT ?" +
        std::to_string(u.params.size() + 1);
    // The window sorts on (source_turn IS NULL) first because SQLite puts NULL before numbers in
    // ascending order; with it, rows with a turn lead, as in thread_before.
    KV_ASSIGN_OR_RETURN(db::Statement st, guard->prepare(page_sql));
    KV_TRY(bind_union(st, u));
    // The limit takes the number after the union's last parameter, ?6 if the union has five. With
    // 0 the page is empty while total still reports the matches.
    KV_TRY(st.bind_int64(static_cast<int>(u.params.size() + 1), static_cast<std::int64_t>(limit)));
    for (;;) {
      KV_ASSIGN_OR_RETURN(bool more, st.step());
      if (!more) break;
      PageRow row;
      row.rid = st.column_text(0);
      row.stored_text = st.column_text(1);
      row.created_at = st.column_double(2);
      row.source_turn = st.column_opt_int64(3);
      row.pos = st.column_int64(4);
      // The position is converted to an unsigned type further down, which a negative number would
      // not survive.
      if (row.pos < 1) {
        return invalid("recall_thread_v2: position " + std::to_string(row.pos) +
                       " does not fit in usize");
      }
      page.push_back(std::move(row));
    }

    if (!page.empty()) {
      // Attribution is limited to the rids of the page, so its cost depends on the limit and not
      // on the size of the thread.
      std::vector<std::string> rids;
      rids.reserve(page.size());
      for (const PageRow& row : page) rids.push_back(row.rid);
      if (!keys.norms.empty()) KV_TRY(attribute_entities(*guard, keys, rids, by_entity));
      if (!phrases.empty()) KV_TRY(attribute_phrases(*guard, phrases, rids, by_phrase));
      if (!topics.empty()) KV_TRY(attribute_topics(*guard, ns, topics, rids, by_topic));
    }
    // Ends the transaction before any text is opened; the block then releases the connection, and
    // decryption runs without it.
    KV_TRY(snapshot.end());
  }

  result.items.reserve(page.size());
  for (PageRow& row : page) {
    ThreadItemV2 item;
    KV_ASSIGN_OR_RETURN(item.base.text, open_text(db, row.stored_text));
    // The three lookups need row.rid and so must stay ahead of the move further down. They also
    // fix the order of routes: entity, phrase, topic.
    if (auto it = by_entity.find(row.rid); it != by_entity.end()) {
      item.routes.emplace_back("entity");
      // Entity indices point into the caller's full list, because first_index was built from it.
      // Phrase and topic indices point into the lists without duplicates; mixing them up would
      // name the wrong strings.
      item.base.entities = pick(it->second, query.entities);
    }
    if (auto it = by_phrase.find(row.rid); it != by_phrase.end()) {
      item.routes.emplace_back("phrase");
      item.phrases = pick(it->second, phrases);
    }
    if (auto it = by_topic.find(row.rid); it != by_topic.end()) {
      item.routes.emplace_back("topic");
      item.topic_rids = pick(it->second, topics);
    }
    item.base.rid = std::move(row.rid);
    item.base.created_at = row.created_at;
    item.base.source_turn = row.source_turn;
    item.base.position = static_cast<std::size_t>(row.pos);
    result.items.push_back(std::move(item));
  }
  result.total = static_cast<std::size_t>(total);
  result.returned = result.items.size();
  // Counts the eligible rows beyond the limit: 12 matches with 5 returned give 7.
  result.omitted = result.total - result.returned;
  KV_LOG(kDebug, kThreadTarget, "thread recalled", {"total", result.total},
         {"returned", result.returned});
  return result;
}

}  // namespace korvane
