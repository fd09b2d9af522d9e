// Entity links for replicated memories (see entity_backfill.h).

#include "engine/replication/entity_backfill.h"

#include <optional>

#include "base/encryption.h"
#include "engine/engine.h"
#include "engine/graph/graph_ops.h"
#include "knowledge/entity_text.h"
#include "knowledge/extraction.h"

namespace korvane::replication {

// Compares each record with every name in the entities table, so the work grows as records times
// names. A failed link ends the pass at once, leaving the remaining pairs untried.
Status backfill_entities_for(KorvaneDB& db, const std::vector<UnembeddedRecord>& records) {
  if (records.empty()) return ok_status();
  std::vector<std::string> names;
  {
    // The names are copied out in this block so that the statement and the connection guard are
    // gone before linking starts.
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(db::Statement s, guard->prepare_cached("SELECT name FROM entities"));
    while (true) {
      KV_ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      names.push_back(s.column_text(0));
    }
  }
  if (names.empty()) return ok_status();
  // Runs parallel to names, index for index. Tokenizing up front means 200 names and 10 records
  // cost 210 tokenize calls, not 2010.
  std::vector<std::vector<std::string>> name_tokens;
  name_tokens.reserve(names.size());
  for (const std::string& n : names) name_tokens.push_back(graph::tokenize(n));
  for (const UnembeddedRecord& rec : records) {
    const std::vector<std::string> tokens = graph::tokenize(rec.text);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!name_tokens[i].empty() && graph::tokens_match(name_tokens[i], tokens)) {
        KV_TRY(link_memory_entity(db, rec.rid, names[i]));
      }
    }
  }
  return ok_status();
}

Status backfill_entity_names(KorvaneDB& db, const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::vector<std::string>>> wanted;
  for (const std::string& n : names) {
    std::vector<std::string> tokens = graph::tokenize(n);
    // A name without tokens or refused by admit_entity is dropped here; if none remain, the
    // memories are not scanned.
    if (!tokens.empty() && graph::admit_entity(n)) wanted.emplace_back(n, std::move(tokens));
  }
  if (wanted.empty()) return ok_status();
  // Matches are collected during the scan and linked only after the guard's block closes.
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    ConnGuard guard = db.conn();
    KV_ASSIGN_OR_RETURN(db::Statement s,
                        guard->prepare_cached("SELECT rid, text FROM memories WHERE "
                                              "consolidation_status = 'active'"));
    while (true) {
      KV_ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      std::string text = s.column_text(1);
      if (db.encryption() != nullptr) {
        Result<std::string> opened = db.encryption()->decrypt_string(text);
        // A text that does not open is skipped without failing the pass, so its memory gets no
        // link here.
        if (!opened.ok()) continue;
        text = std::move(opened).value();
      }
      // Tokenized only when one of the few names may be in it.
      std::optional<std::vector<std::string>> tokens;
      for (const auto& [name, name_tokens] : wanted) {
        if (!graph::tokens_may_match(name_tokens, text)) continue;
        // Filled by the first name to pass the filter, then reused for the later names.
        if (!tokens) tokens = graph::tokenize(text);
        if (graph::tokens_match(name_tokens, *tokens)) pairs.emplace_back(s.column_text(0), name);
      }
    }
  }
  for (const auto& [rid, name] : pairs) KV_TRY(link_memory_entity(db, rid, name));
  return ok_status();
}

}  // namespace korvane::replication
