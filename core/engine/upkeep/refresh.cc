// Refresh of missing or unusable vectors, in the store's current space.
#include "base/encryption.h"
#include "base/log.h"
#include "base/unix_time.h"
#include "engine/engine.h"
#include "engine/store/savepoint.h"
#include "engine/store/storage.h"
#include "engine/upkeep/rewrite_support.h"
#include "engine/upkeep/upkeep.h"

namespace korvane {
namespace {

// A cold row's blob is read whole, so it can be opened and measured; a hot
// row's length alone decides.
constexpr std::string_view kScan =
    "SELECT rid, text, length(embedding), storage_tier, CASE WHEN storage_tier = 'cold' THEN "
    "embedding END FROM memories WHERE consolidation_status IN ('active', 'consolidated') "
    "ORDER BY rid";
// Must select the same columns in the same order as kScan, since scan() reads both results by
// position.
constexpr std::string_view kScanNs =
    "SELECT rid, text, length(embedding), storage_tier, CASE WHEN storage_tier = 'cold' THEN "
    "embedding END FROM memories WHERE consolidation_status IN ('active', 'consolidated') AND "
    "namespace = ?1 ORDER BY rid";
// A compare-and-set: the new vector lands only if text and tier are still as scanned. Otherwise it
// would describe an older text or have the wrong stored form for the tier, so the statement
// changes no row.
constexpr std::string_view kUpdate =
    "UPDATE memories SET embedding = ?1, embedding_model = ?2, embedding_generation = ?3, "
    "updated_at = ?4 WHERE rid = ?5 AND text = ?6 AND storage_tier = ?7";

// One row as read, before any decryption. cold_blob is filled for cold rows only; blob_len is
// empty when the embedding is NULL.
struct ScannedRow {
  std::string rid;
  std::string stored_text;
  std::optional<std::int64_t> blob_len;
  std::string tier;
  std::optional<Bytes> cold_blob;
};

// Whether a row's vector cannot serve vector recall.
bool unusable(const KorvaneDB& db, const ScannedRow& row) {
  // Also guards the dereference of cold_blob below: a cold row with a length has a non-NULL
  // embedding, so its blob was selected too.
  if (!row.blob_len || *row.blob_len == 0) return true;
  if (row.tier == kTierCold) {
    // The cold form is a compressed frame whose length says nothing; open it.
    auto v = open_tier_vector(*row.cold_blob, kTierCold, db.encryption());
    // A frame that does not open counts as unusable, just like one that opens to the wrong number
    // of dimensions.
    return !v.ok() || v->size() != db.embedding_dim();
  }
  if (db.is_encrypted()) return false;  // a sealed blob cannot be measured
  // Four bytes per float component: at 384 dimensions a hot blob must be 1536 bytes, so one of
  // 1024 is unusable.
  return static_cast<std::uint64_t>(*row.blob_len) != 4 * db.embedding_dim();
}

// Reads all rows into memory so that the connection is given back on return. The embedding calls
// and the batches that follow take connections of their own.
Result<std::vector<ScannedRow>> scan(KorvaneDB& db, const std::optional<std::string>& ns) {
  std::vector<ScannedRow> rows;
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement st, guard->prepare_cached(ns ? kScanNs : kScan));
  if (ns) KV_TRY(st.bind_text(1, *ns));
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool more, st.step());
    if (!more) break;
    rows.push_back({st.column_text(0), st.column_text(1), st.column_opt_int64(2),
                    st.column_text(3), st.column_opt_blob(4)});
  }
  return rows;
}

}  // namespace

// Runs in two phases: first scan, pick the unusable rows and embed their texts with no connection
// held here, then write the results in batches. A row that fails to decrypt or embed is reported
// and passed over, while a failing scan or batch ends the call with an error. A dry run stops
// after counting and sampling, so it needs no embedder.
Result<RefreshReport> refresh_embeddings(KorvaneDB& db, const std::optional<std::string>& ns,
                                         bool dry_run) {
  if (!dry_run && !db.has_embedder()) return Error::no_embedder();
  // The vector index is rebuilt from the rows the batches write.
  if (!dry_run) KV_TRY(refuse_inside_host_transaction(db));
  RefreshReport report;
  report.dry_run = dry_run;
  report.namespace_ = ns;
  KV_ASSIGN_OR_RETURN(std::vector<ScannedRow> rows, scan(db, ns));
  report.scanned = rows.size();

  std::vector<PendingRewrite> pending;
  for (ScannedRow& row : rows) {
    if (!unusable(db, row)) continue;
    ++report.unusable_found;
    // Sampled before the decrypt and embed steps, so a rid listed here may also appear in errors.
    if (report.sample_rids.size() < kUpkeepSampleLimit) report.sample_rids.push_back(row.rid);
    if (dry_run) continue;
    // Works on a copy, because stored_text must stay exactly as scanned for the comparison in
    // kUpdate.
    std::string plain = row.stored_text;
    if (db.is_encrypted()) {
      auto opened = db.encryption()->decrypt_string(row.stored_text);
      if (!opened.ok()) {
        report.errors.push_back({row.rid, "decrypt failed: " + opened.error().message()});
        continue;
      }
      plain = std::move(opened).value();
    }
    std::string failure;
    auto vector = embed_for_tier(db, plain, row.tier, "embed failed: ", failure);
    if (!vector.ok()) {
      report.errors.push_back({row.rid, failure});
      continue;
    }
    // Moves the row's strings out, so row must not be read after this; the rid was copied into the
    // sample earlier.
    pending.push_back({std::move(row.rid), std::move(row.stored_text), std::move(row.tier),
                       std::move(vector->blob), vector->stamp});
  }
  if (dry_run || pending.empty()) return report;

  // Taken once, so all rows refreshed by this call share one updated_at.
  const double now = now_secs();
  // No table is needed here, so the prepare step does nothing.
  auto applied = apply_in_batches(
      db, "refresh_embeddings", pending, [](db::Connection&) { return ok_status(); },
      [&](db::Connection& conn, std::size_t i) -> Result<bool> {
        const PendingRewrite& p = pending[i];
        KV_ASSIGN_OR_RETURN(db::Statement up, conn.prepare_cached(kUpdate));
        KV_TRY(up.bind_blob(1, p.blob));
        KV_TRY(up.bind_text(2, p.stamp.name));
        KV_TRY(up.bind_int64(3, static_cast<std::int64_t>(p.stamp.generation)));
        KV_TRY(up.bind_double(4, now));
        KV_TRY(up.bind_text(5, p.rid));
        KV_TRY(up.bind_text(6, p.stored_text));
        KV_TRY(up.bind_text(7, p.tier));
        KV_TRY(up.run());
        // rid, text and tier must all have matched; zero changes means the row was altered or
        // removed since the scan, and it is counted as skipped.
        return conn.changes() == 1;
      },
      [&](std::size_t i) {
        // Rows embedded under a stamp that is no longer current go to errors, not to the skipped
        // count.
        report.errors.push_back({pending[i].rid, std::string(kEmbedderChangedMessage)});
      });
  if (!applied.ok()) return std::move(applied).error();
  report.refreshed = applied->changed;
  report.skipped_concurrent_modification = applied->skipped;
  // Rebuilt once after all batches, and not at all when no stored vector changed.
  if (report.refreshed > 0) KV_TRY(db.rebuild_vec_index());
  KV_LOG(kInfo, kRepairAuditTarget, "same-space embedding refresh complete",
         {"namespace", ns ? *ns : std::string("*")}, {"scanned", report.scanned},
         {"unusable_found", report.unusable_found}, {"refreshed", report.refreshed},
         {"skipped_concurrent", report.skipped_concurrent_modification},
         {"errors", report.errors.size()});
  return report;
}

}  // namespace korvane
