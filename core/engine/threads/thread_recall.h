// Thread recall: every visible memory of one namespace that some anchor
// reaches, in the order it happened, numbered from 1 and cut to a limit with
// the number left out reported. It is not a similarity search.
//
// Two forms share the order (created_at, then memories with a turn before
// those without, then turn, then rid):
//   recall_thread      entities only; the turn comes from each memory's
//                      (opened) metadata, the sort runs in memory, and the
//                      stored source_turn column is never trusted, so it
//                      never needs the column's completeness marker.
//   recall_thread_v2   the union of three routes (entity links, literal
//                      phrases through the full-text index, direct sources
//                      of topic syntheses), numbered in SQL over the stored
//                      column; refused with MaintenanceRequired while the
//                      marker is not "1" and anything is reachable.
// Both open the text of the returned page only, so a small page of a large
// thread costs one decryption per item. The coverage form caps its limit at
// kThreadLimitCap, since SQL pages it; the entity form reads every linked
// row whatever the limit, so any limit is answered (all rows past the count).
//
// Thread safety: both run on the caller's thread and take one read
// connection (v2 inside one deferred read transaction, so the count and the
// numbering agree); the caller must hold no engine connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace korvane {

class KorvaneDB;

inline constexpr std::size_t kThreadEntityCap = 64;
inline constexpr std::size_t kThreadPhraseCap = 32;
inline constexpr std::size_t kThreadTopicCap = 16;
inline constexpr std::size_t kThreadItemMaxBytes = 512;
// The largest page either form returns; also bounds the page-rid lists.
inline constexpr std::uint64_t kThreadLimitCap = 10000;

struct ThreadQuery {
  std::vector<std::string> entities;
  std::vector<std::string> phrases;
  std::vector<std::string> topic_rids;
};

struct ThreadItem {
  std::string rid;
  std::string text;
  double created_at = 0.0;
  std::optional<std::int64_t> source_turn;
  std::size_t position = 0;           // 1-based
  std::vector<std::string> entities;  // the caller's strings that matched, first spelling

  // Keys: rid, text, created_at, source_turn, position, entities.
  nlohmann::ordered_json to_json() const;
};

struct ThreadRecall {
  std::vector<ThreadItem> items;
  std::size_t total = 0;
  std::size_t omitted = 0;

  // Keys: items, total, omitted.
  nlohmann::ordered_json to_json() const;
};

struct ThreadItemV2 {
  ThreadItem base;
  std::vector<std::string> routes;  // "entity", "phrase", "topic", in that order
  std::vector<std::string> phrases;
  std::vector<std::string> topic_rids;

  // Keys: the six of ThreadItem, then routes, phrases, topic_rids.
  nlohmann::ordered_json to_json() const;
};

struct ThreadRecallV2 {
  std::vector<ThreadItemV2> items;
  std::size_t total = 0;
  std::size_t returned = 0;
  std::size_t omitted = 0;

  // Keys: items, total, returned, omitted.
  nlohmann::ordered_json to_json() const;
};

// The distinct texts in order of first occurrence (exact comparison).
std::vector<std::string> dedup_first(const std::vector<std::string>& items);
// One FTS5 string literal: every '"' doubled, the whole in double quotes.
std::string fts_literal(std::string_view phrase);

// The entity form. An empty entity list answers empty without a query.
Result<ThreadRecall> recall_thread(KorvaneDB& db, std::string_view ns,
                                   const std::vector<std::string>& entities, std::uint64_t limit);

// The coverage-first form: validation (caps, then limit), the phrase
// capability on an encrypted store, the topic probe, the count, the marker
// gate, the page and its route attribution.
Result<ThreadRecallV2> recall_thread_v2(KorvaneDB& db, std::string_view ns,
                                        const ThreadQuery& query, std::uint64_t limit);

}  // namespace korvane
