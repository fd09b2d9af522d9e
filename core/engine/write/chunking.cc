// Chunk vectors of long memories: which texts get them (`chunk_plan`), which
// memories have them (`rids_with_chunks`), removing them (`purge_chunks`) and
// the backfill for memories written before the embedder window was known
// (`rechunk_long_records`).
//
// An embedder reads only a bounded head of its input, so the tail of a long
// text cannot be found by its memory's own vector. A memory whose text is
// longer than the window keeps extra vectors of overlapping windows ("chunk
// vectors") in `memory_chunks` (chunk 0 is the memory's own vector), indexed
// under "{rid}#c{idx}"; recall folds their hits back onto the memory. Chunks
// are a pure function of the text and the window, so their text is not
// stored. Only a known, finite window (neither unknown nor "no limit")
// causes chunking.

#include <algorithm>

#include "base/validate.h"
#include "base/vector_bytes.h"
#include "embedder/embedder.h"
#include "embedder/window.h"
#include "engine/index/search_state.h"
#include "engine/write/write_path.h"
#include "vector/chunk.h"
#include "vector/delta_index.h"

namespace korvane {
namespace {

constexpr std::string_view kRechunkOp = "rechunk";
// The most rids one statement names.
constexpr std::size_t kRidsPerStatement = 500;

bool is_finite_window(std::uint64_t window) {
  return window != embedder_window::kUnknown && window != embedder_window::kUnbounded;
}

struct LongRecord {
  std::string rid;
  std::string stored_text;
};

Result<std::vector<LongRecord>> scan_unchunked(db::Connection& conn) {
  KV_ASSIGN_OR_RETURN(
      db::Statement st,
      conn.prepare("SELECT m.rid, m.text FROM memories m WHERE m.consolidation_status = 'active' "
                   "AND m.storage_tier = 'hot' AND m.embedding IS NOT NULL AND NOT EXISTS "
                   "(SELECT 1 FROM memory_chunks c WHERE c.rid = m.rid) ORDER BY m.rid"));
  std::vector<LongRecord> rows;
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    rows.push_back(LongRecord{st.column_text(0), st.column_text(1)});
  }
  return rows;
}

Result<std::vector<float>> embed_for_rechunk(const SearchState& state, std::string_view text) {
  Result<std::vector<float>> v = state.embedder->embed(text);
  if (!v.ok()) {
    Error err = std::move(v).error();
    if (err.kind() == ErrorKind::kInference) return err;
    return Error::inference(err.message());
  }
  KV_TRY(validate_embedding(kRechunkOp, *v, state.provenance.dim));
  return std::move(v).value();
}

}  // namespace

std::optional<std::vector<chunk::ChunkRange>> KorvaneDB::chunk_plan(std::string_view text) const {
  const std::uint64_t window = counters_.embedder_window_chars.load();
  if (!is_finite_window(window) || window >= text.size()) return std::nullopt;
  std::vector<chunk::ChunkRange> ranges = chunk::chunk_ranges(text, window);
  if (ranges.empty()) return std::nullopt;
  return ranges;
}

std::unordered_set<std::string> KorvaneDB::rids_with_chunks(const std::vector<std::string>& rids) {
  std::unordered_set<std::string> found;
  if (rids.empty()) return found;
  ConnGuard guard = read_conn();
  // Chunked, so no statement exceeds SQLite's variable limit however many
  // rids a page holds; the variable-length text is not cached.
  for (std::size_t start = 0; start < rids.size(); start += kRidsPerStatement) {
    const std::size_t n = std::min(kRidsPerStatement, rids.size() - start);
    Result<db::Statement> st = guard->prepare(
        "SELECT DISTINCT rid FROM memory_chunks WHERE rid IN (" + db::numbered_placeholders(n) + ")");
    if (!st.ok()) return {};
    for (std::size_t i = 0; i < n; ++i) {
      if (!st->bind_text(static_cast<int>(i + 1), rids[start + i]).ok()) return {};
    }
    while (true) {
      Result<bool> row = st->step();
      if (!row.ok()) return {};
      if (!*row) break;
      if (st->column_type(0) == db::ColumnType::kText) found.insert(st->column_text(0));
    }
  }
  return found;
}

Status KorvaneDB::purge_chunks(std::string_view rid, std::uint64_t seq) {
  std::vector<std::int64_t> indexes;
  {
    ConnGuard guard = conn();
    KV_ASSIGN_OR_RETURN(db::Statement st,
                        guard->prepare_cached("SELECT chunk_idx FROM memory_chunks WHERE rid = ?1"));
    KV_TRY(st.bind_text(1, rid));
    while (true) {
      KV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      indexes.push_back(st.column_int64(0));
    }
  }
  if (indexes.empty()) return ok_status();
  std::shared_ptr<const SearchState> state = search_state();
  for (std::int64_t idx : indexes) {
    state->delta->tombstone(chunk::chunk_key(rid, static_cast<std::uint32_t>(idx)), seq);
  }
  ConnGuard guard = conn();
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      guard->prepare_cached("DELETE FROM memory_chunks WHERE rid = ?1"));
  KV_TRY(st.bind_text(1, rid));
  return st.run();
}

namespace {

// One record's chunk rows, written if its text is still what was embedded.
// True when written; false when the memory changed since the scan.
Result<bool> store_rechunked(KorvaneDB& db, db::Connection& conn, const LongRecord& record,
                             std::string_view plain,
                             const std::vector<std::vector<float>>& vectors) {
  KV_ASSIGN_OR_RETURN(WriteTx tx, WriteTx::begin(conn));
  {
    auto st = conn.prepare_cached(
        "SELECT text FROM memories WHERE rid = ?1 AND consolidation_status = 'active' AND "
        "storage_tier = 'hot'");
    if (!st.ok() || !st->bind_text(1, record.rid).ok()) return false;
    Result<bool> row = st->step();
    if (!row.ok() || !*row) return false;
    Result<std::string> now = WritePath::opened_text(db, st->column_text_view(0));
    if (!now.ok() || *now != plain) return false;
  }
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    KV_ASSIGN_OR_RETURN(Bytes bytes, WritePath::stored_vector(db, vectors[i]));
    KV_TRY(WritePath::put_chunk_row(conn, record.rid, static_cast<std::int64_t>(i + 1), bytes));
  }
  KV_TRY(tx.commit());
  return true;
}

}  // namespace

Status WritePath::put_chunk_row(db::Connection& conn, std::string_view rid, std::int64_t idx,
                                const Bytes& stored) {
  KV_ASSIGN_OR_RETURN(db::Statement st,
                      conn.prepare_cached("INSERT OR REPLACE INTO memory_chunks (rid, chunk_idx, "
                                          "embedding) VALUES (?1, ?2, ?3)"));
  KV_TRY(st.bind_text(1, rid));
  KV_TRY(st.bind_int64(2, idx));
  KV_TRY(st.bind_blob(3, stored.data(), stored.size()));
  return st.run();
}

Result<std::pair<std::uint64_t, std::uint64_t>> KorvaneDB::rechunk_long_records() {
  const std::uint64_t window = counters_.embedder_window_chars.load();
  if (!is_finite_window(window)) return std::pair<std::uint64_t, std::uint64_t>(0, 0);
  std::shared_ptr<const SearchState> state = search_state();
  if (!state || !state->embedder) return Error::no_embedder();
  const std::uint64_t generation = state->generation;
  std::vector<LongRecord> rows;
  {
    ConnGuard guard = conn();
    KV_ASSIGN_OR_RETURN(rows, scan_unchunked(*guard));
  }
  std::uint64_t records = 0;
  std::uint64_t vectors_written = 0;
  for (const LongRecord& record : rows) {
    KV_ASSIGN_OR_RETURN(std::string plain, WritePath::opened_text(*this, record.stored_text));
    const std::vector<chunk::ChunkRange> ranges = chunk::chunk_ranges(plain, window);
    if (ranges.empty()) continue;
    // Another embedding space was published: stop, never mix two spaces.
    if (search_state()->generation != generation) break;
    std::vector<std::vector<float>> vectors;
    for (const chunk::ChunkRange& r : ranges) {
      KV_ASSIGN_OR_RETURN(std::vector<float> v,
                          embed_for_rechunk(*state, std::string_view(plain).substr(
                                                        r.start, r.end - r.start)));
      vectors.push_back(std::move(v));
    }
    ConnGuard guard = conn();
    KV_ASSIGN_OR_RETURN(bool written, store_rechunked(*this, *guard, record, plain, vectors));
    if (!written) continue;
    vectors_written += vectors.size();
    ++records;
  }
  if (records > 0) KV_TRY(rebuild_vec_index());
  return std::pair<std::uint64_t, std::uint64_t>(records, vectors_written);
}

}  // namespace korvane
