// The change feed and the summary drafts (contract in change_feed.h).
#include "engine/threads/change_feed.h"

#include <cmath>

#include "base/encryption.h"
#include "base/unicode_text.h"
#include "engine/engine.h"
#include "engine/upkeep/fact_split.h"
#include "engine/write/record.h"

namespace korvane {
namespace {

// Reads a change feed out of the store and turns a summary into provisional memories.
// what_changed_since copies the rows of two queries into memory while it holds the connection,
// then lets the connection go and decrypts and shortens the texts. draft_memories_from_summary
// cuts the summary with draft_facts, fills one request and writes it once per fact, with either
// the caller's vector or the engine's own embedding. The to_json methods turn the feed's results
// into objects with a fixed key order.
constexpr std::string_view kNewRecords =
    "SELECT rid, text, importance, created_at, namespace FROM memories WHERE created_at > ?1 AND "
    "consolidation_status = 'active' ORDER BY created_at ASC";
// Selects the same columns in the same order as kNewRecords, so one reading loop serves both. Only
// the namespace variants have a ?2, which bind_window fills.
constexpr std::string_view kNewRecordsInNs =
    "SELECT rid, text, importance, created_at, namespace FROM memories WHERE created_at > ?1 AND "
    "consolidation_status = 'active' AND namespace = ?2 ORDER BY created_at ASC";
// A link runs from the successor (source_rid) to the record it replaces (target_rid). Only links
// that are both active and selected count as a decided supersession.
constexpr std::string_view kTransitions =
    "SELECT l.target_rid, l.source_rid, l.created_at FROM record_links l WHERE l.link_type = "
    "'supersedes' AND l.status = 'active' AND l.selection_state = 'selected' AND l.created_at > "
    "?1 ORDER BY l.created_at ASC";
// The link row is not filtered by a namespace of its own, so the join fetches the superseded
// record's. The join also drops links whose target has no row in memories, which kTransitions
// would still list.
constexpr std::string_view kTransitionsInNs =
    "SELECT l.target_rid, l.source_rid, l.created_at FROM record_links l JOIN memories m ON "
    "m.rid = l.target_rid WHERE l.link_type = 'supersedes' AND l.status = 'active' AND "
    "l.selection_state = 'selected' AND l.created_at > ?1 AND m.namespace = ?2 ORDER BY "
    "l.created_at ASC";

// Doubles that are not finite go out as null.
nlohmann::ordered_json number(double v) {
  // JSON has no notation for NaN or infinity; storing null makes the value itself null and not
  // just its printed form.
  return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

// A row as read, its text possibly still sealed. Buffering rows this way lets decryption wait
// until the connection is free.
struct NewRow {
  std::string rid;
  std::string stored_text;
  double importance = 0.0;
  double created_at = 0.0;
  std::string ns;
};

// Serves both queries of the feed: ?1 is the instant, ?2 the namespace. Binding ?2 has to go with
// choosing the InNs statement, so both depend on the same optional.
Status bind_window(db::Statement& st, double since, const std::optional<std::string>& ns) {
  KV_TRY(st.bind_double(1, since));
  if (ns) KV_TRY(st.bind_text(2, *ns));
  return ok_status();
}

}  // namespace

// Moves ahead by whole characters, so the cut never lands inside a multi-byte one: for "héllo" and
// n = 2, pos goes 0, 1, 3 and three bytes are returned. A text shorter than n comes back whole,
// and n = 0 gives an empty string.
std::string first_chars(std::string_view text, std::uint64_t n) {
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < n && pos < text.size(); ++i) pos = decode_at(text, pos).end;
  return std::string(text.substr(0, pos));
}

nlohmann::ordered_json DigestEntry::to_json() const {
  nlohmann::ordered_json j;
  j["rid"] = rid;
  j["snippet"] = snippet;
  j["importance"] = number(importance);
  j["created_at"] = number(created_at);
  j["namespace"] = namespace_;
  j["current_status"] = superseded ? "superseded" : "active";
  j["superseded_by"] = superseded_by ? nlohmann::ordered_json(*superseded_by) : nullptr;
  j["disputed"] = disputed;
  return j;
}

nlohmann::ordered_json StatusTransition::to_json() const {
  nlohmann::ordered_json j;
  j["rid"] = rid;
  j["from"] = "active";
  j["to"] = "superseded";
  j["by_rid"] = by_rid ? nlohmann::ordered_json(*by_rid) : nullptr;
  j["at"] = number(at);
  return j;
}

nlohmann::ordered_json ChangesSince::to_json() const {
  nlohmann::ordered_json j;
  j["since"] = number(since);
  // Created as an array up front, so a feed without changes prints [] and not null.
  j["new_records"] = nlohmann::ordered_json::array();
  for (const DigestEntry& e : new_records) j["new_records"].push_back(e.to_json());
  j["status_transitions"] = nlohmann::ordered_json::array();
  for (const StatusTransition& t : status_transitions) {
    j["status_transitions"].push_back(t.to_json());
  }
  return j;
}

Result<ChangesSince> what_changed_since(KorvaneDB& db, double since,
                                        const std::optional<std::string>& ns,
                                        std::uint64_t snippet_chars) {
  // Bound as NULL, a NaN would report no change at all.
  if (std::isnan(since)) return Error::invalid_scalar("what_changed_since", "since", since);
  // Infinities get past the check above: minus infinity lists everything from the start. to_json
  // then prints since as null.
  ChangesSince out;
  out.since = since;
  std::vector<NewRow> rows;
  {
    // One guard covers both queries, and the block ends it before the decryption loop, so slow
    // work on long texts does not keep the write connection busy.
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(db::Statement st, guard->prepare_cached(ns ? kNewRecordsInNs : kNewRecords));
    KV_TRY(bind_window(st, since, ns));
    for (;;) {
      KV_ASSIGN_OR_RETURN(bool more, st.step());
      if (!more) break;
      rows.push_back({st.column_text(0), st.column_text(1), st.column_double(2),
                      st.column_double(3), st.column_text(4)});
    }
    KV_ASSIGN_OR_RETURN(db::Statement links,
                        guard->prepare_cached(ns ? kTransitionsInNs : kTransitions));
    KV_TRY(bind_window(links, since, ns));
    for (;;) {
      KV_ASSIGN_OR_RETURN(bool more, links.step());
      if (!more) break;
      StatusTransition t;
      t.rid = links.column_text(0);
      t.by_rid = links.column_text(1);
      t.at = links.column_double(2);
      out.status_transitions.push_back(std::move(t));
    }
  }
  out.new_records.reserve(rows.size());
  for (NewRow& row : rows) {
    // A seal that does not open still lists the record, with its stored text.
    std::string plain = row.stored_text;
    if (db.is_encrypted()) {
      if (auto opened = db.encryption()->decrypt_string(row.stored_text); opened.ok()) {
        plain = std::move(opened).value();
      }
    }
    DigestEntry e;
    e.rid = std::move(row.rid);
    // The cut is made on the opened text, since a shortened seal could no longer be decrypted.
    e.snippet = first_chars(plain, snippet_chars);
    e.importance = row.importance;
    e.created_at = row.created_at;
    e.namespace_ = std::move(row.ns);
    out.new_records.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> draft_facts(std::string_view summary) {
  // The single place where the cut is defined. A host that embeds by itself calls this first, and
  // draft_memories_from_summary calls it again on the same summary to pair vector i with fact i.
  return split::segment_into_atomic_facts(summary, kDraftFactChars, kDraftMaxFacts);
}

Result<std::vector<std::string>> draft_memories_from_summary(
    KorvaneDB& db, std::string_view summary, std::string_view ns, std::string_view domain,
    std::span<const std::vector<float>> vectors) {
  const std::vector<std::string> facts = draft_facts(summary);
  // Checked before the first write, so a mismatch stores nothing. It also precedes the return for
  // no facts: one vector for a summary with zero facts is an error, not an empty result.
  if (!vectors.empty() && vectors.size() != facts.size()) {
    return Error::invalid_input("draft_memories_from_summary: " + std::to_string(vectors.size()) +
                                " vectors for " + std::to_string(facts.size()) + " facts");
  }
  std::vector<std::string> rids;
  if (facts.empty()) return rids;
  // Shared by all facts; the loop replaces only the text and, when given, the embedding.
  RecordRequest request;
  request.memory_type = "semantic";
  request.importance = 0.5;
  request.valence = 0.0;
  request.half_life = 604800.0;
  request.certainty = 0.7;
  request.metadata = nlohmann::json::object();
  request.metadata["kind"] = kDraftSource;
  request.metadata["provisional"] = true;
  request.namespace_ = std::string(ns);
  request.domain = std::string(domain);
  request.source = std::string(kDraftSource);
  for (std::size_t i = 0; i < facts.size(); ++i) {
    request.text = facts[i];
    // Starts as an empty success value because the two branches below assign the real outcome.
    Result<std::string> rid = std::string();
    if (vectors.empty()) {
      rid = db.record_text_with_idempotency_routed(request, /*allow_queue=*/true, std::nullopt);
    } else {
      request.embedding = vectors[i];
      rid = db.record_with_idempotency_routed(request, /*allow_queue=*/true, std::nullopt);
    }
    // Only the error is returned; the rids of facts already written are not passed on.
    if (!rid.ok()) return rid.error();
    rids.push_back(std::move(rid).value());
  }
  return rids;
}

}  // namespace korvane
