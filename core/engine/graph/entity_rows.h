// The rows that tie memories to entities, written by the memory writers: the
// `memory_entities` link and the `entities` upsert that counts a mention.
// The batch write, the drain of a write's follow-up work and the graph
// operations all write these rows here, so the SQL has one home.
//
// Thread safety: each function runs on the write connection its caller
// holds; nothing here locks.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/sqlite.h"

namespace korvane {

// Links the memory to the entity (its name and its per-character lowercase
// form), then repairs a stale lowercase form of an existing link. True when
// the link row is new.
Result<bool> link_memory_entity(db::Connection& conn, std::string_view rid,
                                std::string_view name);

// Upserts the entity with its classified type: a new entity starts with
// `mentions` mentions, an existing one adds `mentions`; `ts` becomes its
// last sighting (and first, when new); a known type replaces "unknown".
Status upsert_entity_mentions(db::Connection& conn, std::string_view name, double ts,
                              std::int64_t mentions);

// Upserts an entity named by a write that extracted it itself: a new entity
// starts at one mention; an existing one counts a mention only when
// `was_new_row` (the writer created the memory row).
Status upsert_entity_seen(db::Connection& conn, std::string_view name, double ts,
                          bool was_new_row);

}  // namespace korvane
