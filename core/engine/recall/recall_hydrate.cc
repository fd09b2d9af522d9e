/*
 * Turns a list of selected rids into results with text, metadata and a highlighted byte range. The
 * fetch reads rows in batches under one read connection, then decrypts them and keys them by rid;
 * hydration copies those rows into the results; span stamping then picks a range inside each text.
 * Stamping reads the text held by the result, so hydration has to come first. A database or
 * decryption error fails the whole fetch, while a rid with no row is simply absent from the map.
 */
#include "engine/recall/recall_hydrate.h"

#include <algorithm>
#include <bit>

#include "base/encryption.h"
#include "base/text_case.h"
#include "base/words.h"
#include "engine/engine.h"
#include "base/strict_columns.h"
#include "vector/chunk.h"

namespace korvane {
namespace {

constexpr std::size_t kMinRidListWidth = 8;

std::string select_text_for(std::size_t n) {
  return "SELECT rid, type, text, metadata, created_at, updated_at, access_count FROM memories "
         "WHERE rid IN (" +
         db::numbered_placeholders(n) + ")";
}

Status read_text_rows(db::Connection& conn, std::span<const std::string> rids,
                      std::vector<TextMetadataRow>& out) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn.prepare_cached(select_text_for(rid_list_width(rids.size()))));
  // Bind positions start at 1, so rids[0] goes to parameter 1.
  for (std::size_t i = 0; i < rids.size(); ++i) {
    KV_TRY(stmt.bind_text(static_cast<int>(i + 1), rids[i]));
  }
  constexpr int kRidCol = 0;
  constexpr int kTextCol = 2;
  constexpr int kMetadataCol = 3;
  constexpr int kCreatedAtCol = 4;
  constexpr int kUpdatedAtCol = 5;
  constexpr int kAccessCountCol = 6;
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return ok_status();
    TextMetadataRow r;
    KV_ASSIGN_OR_RETURN(r.rid, db::strict_text(stmt, kRidCol));
    KV_ASSIGN_OR_RETURN(r.text, db::strict_text(stmt, kTextCol));
    KV_ASSIGN_OR_RETURN(r.metadata, db::strict_text(stmt, kMetadataCol));
    // Unlike the text columns, an unreadable number does not fail the fetch: the row is kept, and
    // aged stays empty unless all three values read.
    auto created_at = db::strict_f64(stmt, kCreatedAtCol);
    auto updated_at = db::strict_f64(stmt, kUpdatedAtCol);
    auto access_count = db::strict_int64(stmt, kAccessCountCol);
    if (created_at.ok() && updated_at.ok() && access_count.ok()) {
      r.aged = AgedFacts{*created_at, *updated_at, *access_count};
    }
    out.push_back(std::move(r));
  }
}

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Needle must not be empty, or pos would never advance; span tokens have a minimum length. Matches
// may sit inside longer words, and "aa" is counted twice in "aaaa".
std::size_t count_non_overlapping(std::string_view haystack, std::string_view needle) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while ((pos = haystack.find(needle, pos)) != std::string_view::npos) {
    ++count;
    pos += needle.size();
  }
  return count;
}

std::optional<std::pair<std::size_t, std::size_t>> span_for(
    const RecallResult& r, const std::unordered_map<std::string, std::uint32_t>& chunk_hits,
    const std::vector<std::string>& tokens, std::size_t w) {
  const std::string_view text = r.text;
  if (text.size() <= w) return std::nullopt;
  // The size check above makes text[w] a valid index. Backing up keeps a character whole: with w =
  // 4 and "abcé...", byte 4 is the second byte of é, so the head ends at 3.
  std::size_t h = w;
  while (h > 0 && is_utf8_continuation(text[h])) --h;
  // Index 0 is the head window, so chunk_ranges entry k sits at k + 1, and chunk_hits values index
  // this combined list. An index past its end falls through to word scoring.
  std::vector<chunk::ChunkRange> ranges{{0, h}};
  for (const chunk::ChunkRange& c : chunk::chunk_ranges(text, w)) ranges.push_back(c);

  auto hit = chunk_hits.find(r.rid);
  if (hit != chunk_hits.end() && hit->second < ranges.size()) {
    return std::pair{ranges[hit->second].start, ranges[hit->second].end};
  }
  std::size_t best = 0;
  if (!tokens.empty()) {
    std::size_t best_score = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const std::string lowered =
          lowercase_full(text.substr(ranges[i].start, ranges[i].end - ranges[i].start));
      std::size_t score = 0;
      for (const std::string& t : tokens) score += t.size() * count_non_overlapping(lowered, t);
      // Strictly greater, so ties go to the earlier range and no match at all leaves the head.
      // "cat" found twice scores 6, the same as "garden" found once.
      if (score > best_score) {
        best_score = score;
        best = i;
      }
    }
  }
  return std::pair{ranges[best].start, ranges[best].end};
}

}  // namespace

std::size_t rid_list_width(std::size_t n) {
  // For example, 3 gives 8, 9 gives 16, and 300 rounds to 512 but is capped at 500.
  return std::min(std::bit_ceil(std::max(n, kMinRidListWidth)), kRidsPerListStatement);
}

Result<TextMetadataMap> KorvaneDB::fetch_text_metadata_by_rids(const std::vector<std::string>& rids) {
  TextMetadataMap out;
  if (rids.empty()) return out;
  std::vector<TextMetadataRow> rows;
  {
    ConnGuard guard = read_conn();
    const std::span<const std::string> all(rids);
    // 1200 rids run as batches of 500, 500 and 200, the last in a statement 256 wide.
    for (std::size_t start = 0; start < all.size(); start += kRidsPerListStatement) {
      const std::size_t n = std::min(kRidsPerListStatement, all.size() - start);
      KV_TRY(read_text_rows(*guard, all.subspan(start, n), rows));
    }
  }
  for (TextMetadataRow& row : rows) {
    if (encryption_) {
      KV_ASSIGN_OR_RETURN(row.text, encryption_->decrypt_string(row.text));
      KV_ASSIGN_OR_RETURN(row.metadata, encryption_->decrypt_string(row.metadata));
    }
    std::string rid = row.rid;
    out.insert_or_assign(std::move(rid), std::move(row));
  }
  return out;
}

void hydrate_results(std::vector<RecallResult>& results, const TextMetadataMap& rows) {
  for (RecallResult& r : results) {
    if (r.pack) continue;  // filled from its pack file; the rid is the pack's own
    auto it = rows.find(r.rid);
    if (it == rows.end()) continue;
    r.text = it->second.text;
    nlohmann::json parsed;
    try {
      parsed = nlohmann::json::parse(it->second.metadata, nullptr, false);
    } catch (const nlohmann::json::exception&) {
      parsed = nlohmann::json::value_t::discarded;
    }
    // Valid JSON that is not an object, such as an array, is kept as parsed.
    r.metadata = parsed.is_discarded() ? nlohmann::json::object() : std::move(parsed);
  }
}

namespace snippet {

std::vector<std::string> span_query_tokens(const std::optional<std::string>& query_text) {
  std::vector<std::string> tokens;
  if (!query_text) return tokens;
  for_each_alnum_word(*query_text, kSpanTokenMinBytes,
                      [&](std::string word) { tokens.push_back(std::move(word)); });
  return tokens;
}

void stamp_best_spans(std::vector<RecallResult>& results,
                      const std::unordered_map<std::string, std::uint32_t>& chunk_hits,
                      const std::optional<std::string>& query_text, std::size_t w) {
  const std::vector<std::string> tokens = span_query_tokens(query_text);
  for (RecallResult& r : results) r.best_span = span_for(r, chunk_hits, tokens, w);
}

}  // namespace snippet
}  // namespace korvane
