// Repair of leaked tool-call markup in stored memory texts.
#include <algorithm>

#include "base/encryption.h"
#include "base/log.h"
#include "base/sanitize.h"
#include "base/unix_time.h"
#include "engine/engine.h"
#include "engine/store/savepoint.h"
#include "engine/upkeep/rewrite_support.h"
#include "engine/upkeep/upkeep.h"

namespace korvane {
namespace {

// Finds stored texts that carry tool-call markup, cuts the markup out, embeds the cleaned text
// again and writes text and vector together. The scan is read fully into memory, then the repairs
// are prepared row by row into two parallel lists, pending and repairs, which share an index.
// apply_in_batches then writes them, adding an audit row beside each changed memory. The vector
// index is rebuilt last, if anything changed. The JSON forms of both the repair and the refresh
// report are built here too.
constexpr std::string_view kScan =
    "SELECT rid, text, storage_tier FROM memories WHERE consolidation_status IN ('active', "
    "'consolidated') ORDER BY rid";
// Both text columns receive the stored form, so on an encrypted store the audit holds sealed text,
// not plain text.
constexpr std::string_view kCreateAudit =
    "CREATE TABLE IF NOT EXISTS artifact_repair_audit (id INTEGER PRIMARY KEY AUTOINCREMENT, rid "
    "TEXT NOT NULL, original_text TEXT NOT NULL, cleaned_text TEXT NOT NULL, stripped_bytes "
    "INTEGER NOT NULL, repaired_at REAL NOT NULL)";
// A compare-and-set on the scanned text and tier: an edit made since the scan is not overwritten
// by a cleaned copy of the older text, and a row that moved tier does not get a blob in the wrong
// form.
constexpr std::string_view kUpdate =
    "UPDATE memories SET text = ?1, embedding = ?2, embedding_generation = ?3, updated_at = ?4 "
    "WHERE rid = ?5 AND text = ?6 AND storage_tier = ?7";
constexpr std::string_view kAudit =
    "INSERT INTO artifact_repair_audit (rid, original_text, cleaned_text, stripped_bytes, "
    "repaired_at) VALUES (?1, ?2, ?3, ?4, ?5)";

struct ScannedRow {
  std::string rid;
  std::string stored_text;
  std::string tier;
};

// Collects the rows before any work on them, so the connection is released on return and is not
// held while texts are embedded.
Result<std::vector<ScannedRow>> scan(KorvaneDB& db) {
  std::vector<ScannedRow> rows;
  ConnGuard guard = db.conn();
  KV_ASSIGN_OR_RETURN(db::Statement st, guard->prepare_cached(kScan));
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool more, st.step());
    if (!more) break;
    rows.push_back({st.column_text(0), st.column_text(1), st.column_text(2)});
  }
  return rows;
}

// Starts as an array, so a report without errors gives [] and not null.
nlohmann::ordered_json errors_json(const std::vector<RepairError>& errors) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const RepairError& e : errors) {
    nlohmann::ordered_json j;
    j["rid"] = e.rid;
    j["message"] = e.message;
    out.push_back(std::move(j));
  }
  return out;
}

// A repair beyond the shared rewrite: the cleaned text and the bytes cut.
struct TextRepair {
  // In stored form: sealed on an encrypted store, ready to bind as it is.
  std::string cleaned_stored;
  std::uint64_t cut = 0;
};

}  // namespace

nlohmann::ordered_json RepairReport::to_json() const {
  nlohmann::ordered_json j;
  j["dry_run"] = dry_run;
  j["scanned"] = scanned;
  j["artifacts_found"] = artifacts_found;
  j["repaired"] = repaired;
  j["skipped_concurrent_modification"] = skipped_concurrent_modification;
  j["stripped_bytes"] = stripped_bytes;
  j["errors"] = errors_json(errors);
  j["sample_rids"] = sample_rids;
  return j;
}

nlohmann::ordered_json RefreshReport::to_json() const {
  nlohmann::ordered_json j;
  j["dry_run"] = dry_run;
  // Null stands for a refresh over all namespaces.
  j["namespace"] = namespace_ ? nlohmann::ordered_json(*namespace_) : nullptr;
  j["scanned"] = scanned;
  j["unusable_found"] = unusable_found;
  j["refreshed"] = refreshed;
  j["skipped_concurrent_modification"] = skipped_concurrent_modification;
  j["sample_rids"] = sample_rids;
  j["errors"] = errors_json(errors);
  return j;
}

// A dry run decrypts and cleans the texts but neither embeds nor writes, so it works without an
// embedder. In a real run a row that cannot be decrypted, embedded or sealed is reported and left
// unchanged while the others go on; a failing scan or batch ends the call with an error.
Result<RepairReport> repair_tool_call_artifacts(KorvaneDB& db, bool dry_run) {
  if (!dry_run && !db.has_embedder()) return Error::no_embedder();
  RepairReport report;
  report.dry_run = dry_run;
  // The vector index is rebuilt from the rows the batches write.
  if (!dry_run) KV_TRY(refuse_inside_host_transaction(db));
  KV_ASSIGN_OR_RETURN(std::vector<ScannedRow> rows, scan(db));
  report.scanned = rows.size();

  std::vector<PendingRewrite> pending;
  std::vector<TextRepair> repairs;
  for (ScannedRow& row : rows) {
    // A copy, since the scanned stored_text is needed unchanged for the comparison in kUpdate.
    std::string plain = row.stored_text;
    if (db.is_encrypted()) {
      auto opened = db.encryption()->decrypt_string(row.stored_text);
      if (!opened.ok()) {
        report.errors.push_back({row.rid, "decrypt failed: " + opened.error().message()});
        continue;
      }
      plain = std::move(opened).value();
    }
    if (!artifact_cut_index(plain)) continue;
    ++report.artifacts_found;
    // Must be read before plain is moved into the sanitizer below.
    const std::size_t before = plain.size();
    std::string cleaned = sanitize_tool_call_artifacts(std::move(plain));
    // The sizes are unsigned, so the test keeps a result that is not shorter from wrapping round.
    // A text cut from 900 to 640 bytes gives 260; one of equal length gives 0.
    const std::uint64_t cut = before > cleaned.size() ? before - cleaned.size() : 0;
    if (report.sample_rids.size() < kUpkeepSampleLimit) report.sample_rids.push_back(row.rid);
    if (dry_run) {
      // An estimate over all rows found; a real run adds the cut only when the row is actually
      // written.
      report.stripped_bytes += cut;
      continue;
    }
    std::string failure;
    // Embeds the cleaned plain text, before sealing, so that the vector matches what the row will
    // say.
    auto vector = embed_for_tier(db, cleaned, row.tier, "re-embed failed: ", failure);
    if (!vector.ok()) {
      report.errors.push_back({row.rid, failure});
      continue;
    }
    std::string cleaned_stored = cleaned;
    if (db.is_encrypted()) {
      auto sealed = db.encryption()->encrypt_string(cleaned);
      if (!sealed.ok()) {
        report.errors.push_back({row.rid, "encrypt text failed: " + sealed.error().message()});
        continue;
      }
      cleaned_stored = std::move(sealed).value();
    }
    // Both lists grow together, after the last step that can skip the row. A push to only one of
    // them would pair later rows with another row's text.
    pending.push_back({std::move(row.rid), std::move(row.stored_text), std::move(row.tier),
                       std::move(vector->blob), vector->stamp});
    repairs.push_back({std::move(cleaned_stored), cut});
  }
  if (dry_run || pending.empty()) return report;

  const double now = now_secs();
  // The audit table is created through the prepare step, so a run with nothing to repair never
  // creates it.
  auto applied = apply_in_batches(
      db, "artifact_repair", pending,
      [](db::Connection& conn) { return conn.exec(kCreateAudit); },
      [&](db::Connection& conn, std::size_t i) -> Result<bool> {
        const PendingRewrite& p = pending[i];
        KV_ASSIGN_OR_RETURN(db::Statement up, conn.prepare_cached(kUpdate));
        KV_TRY(up.bind_text(1, repairs[i].cleaned_stored));
        KV_TRY(up.bind_blob(2, p.blob));
        KV_TRY(up.bind_int64(3, static_cast<std::int64_t>(p.stamp.generation)));
        KV_TRY(up.bind_double(4, now));
        KV_TRY(up.bind_text(5, p.rid));
        KV_TRY(up.bind_text(6, p.stored_text));
        KV_TRY(up.bind_text(7, p.tier));
        KV_TRY(up.run());
        // Returns before the audit insert, so a row changed by someone else is counted as skipped
        // and leaves no audit entry.
        if (conn.changes() != 1) return false;
        KV_ASSIGN_OR_RETURN(db::Statement audit, conn.prepare_cached(kAudit));
        KV_TRY(audit.bind_text(1, p.rid));
        KV_TRY(audit.bind_text(2, p.stored_text));
        // The scanned text equals what the update just replaced, because the update matched on it.
        KV_TRY(audit.bind_text(3, repairs[i].cleaned_stored));
        KV_TRY(audit.bind_int64(4, static_cast<std::int64_t>(repairs[i].cut)));
        KV_TRY(audit.bind_double(5, now));
        KV_TRY(audit.run());
        report.stripped_bytes += repairs[i].cut;
        return true;
      },
      [&](std::size_t i) {
        // The embedder changed after this row was embedded, so neither its text nor its vector is
        // written.
        report.errors.push_back({pending[i].rid, std::string(kEmbedderChangedMessage)});
      });
  if (!applied.ok()) return std::move(applied).error();
  report.repaired = applied->changed;
  report.skipped_concurrent_modification = applied->skipped;
  // Comes after the batches, so the rebuild sees their rows and runs once however many batches
  // there were.
  if (report.repaired > 0) KV_TRY(db.rebuild_vec_index());
  KV_LOG(kInfo, kRepairAuditTarget, "corpus tool-call artifact repair complete",
         {"scanned", report.scanned}, {"artifacts_found", report.artifacts_found},
         {"repaired", report.repaired}, {"skipped_concurrent", report.skipped_concurrent_modification},
         {"stripped_bytes", report.stripped_bytes}, {"errors", report.errors.size()});
  return report;
}

}  // namespace korvane
