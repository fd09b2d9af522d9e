#include "engine/pack/convert.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/debug_quoted.h"
#include "base/log.h"
#include "engine/engine.h"
#include "engine/index/scoring_cache.h"
#include "engine/index/search_state.h"
#include "engine/oplog/materializer.h"
#include "engine/pack/mount.h"
#include "engine/pack/pack_errors.h"
#include "engine/pack/pack_file.h"
#include "engine/pack/pack_recall.h"
#include "engine/store/open_steps.h"
#include "engine/write/write_variants.h"

namespace korvane::pack {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogPackConvert = "korvanedb::pack";
constexpr int kQueueFullRetries = 200;
constexpr std::size_t kConversionWorkers = 2;

struct TargetModel {
  std::string_view name;
  std::uint64_t dim;
};
constexpr TargetModel kTargets[] = {
    {"potion-base-8M", 256},
    {"potion-base-32M", 512},
    {"potion-multilingual-128M", 256},
};

// One row of the source pack that a mount of it serves.
struct SourceRow {
  std::string rid, text, type;
  double importance = 0, valence = 0, half_life = 0, certainty = 0;
  std::optional<std::string> metadata;
  std::string namespace_, domain, source;
  std::optional<std::string> emotional_state;
  std::int64_t created_at_unix_micros = 0;
};

using DigestAndRows = std::pair<std::string, std::uint64_t>;

// The rows to carry, with the digest of the source as sealed (every live
// row) and the digest of the carried rows alone.
struct SourceRows {
  std::vector<SourceRow> rows;
  DigestAndRows sealed;
  DigestAndRows carried;
};

// What the temporary store leaves for finalising.
struct Written {
  EmbedderIdentity identity;
  DigestAndRows sealed;
  DigestAndRows carried;
};

Status require_text(const db::Statement& st, int col) {
  if (st.column_type(col) != db::ColumnType::kText) {
    return Error::database("Invalid column type at index: " + std::to_string(col) +
                           ", name: " + std::string(st.column_name(col)));
  }
  return ok_status();
}

// Sealing keeps every live row, the ones the publisher no longer serves
// among them (retired syntheses, the sources a consolidation replaced), and
// a mount of the pack filters them out. The copy is written as plain active
// memories, which no filter would hold back, so it carries only the rows a
// mount of the source serves.
Result<SourceRows> read_source_rows(const std::string& source) {
  auto opened = open_pack_file(source);
  if (!opened.ok()) {
    if (opened.error().kind() == ErrorKind::kPackOpen) return std::move(opened).error();
    return Error::pack_open(source, sqlite_reason(opened.error()));
  }
  db::Connection conn = std::move(*opened);
  KV_ASSIGN_OR_RETURN(ScoringMap served, load_scoring_cache_from_rows(conn));
  const PackFilters mount_filter;
  SourceRows out;
  KV_ASSIGN_OR_RETURN(out.sealed, compute_content_digest(conn));
  ContentDigest carried;
  // Only a write under a caller's rid fills created_at_unix_micros; other
  // rows keep its default 0 beside their real created_at, which the copy
  // would otherwise turn into 1970. The schema's own migration fills the
  // column the same way. The rows are read from the table, as the digest
  // reads them: an index an edited file adds over these columns could carry
  // other text into the copy.
  KV_ASSIGN_OR_RETURN(
      db::Statement st,
      conn.prepare("SELECT rid, text, type, importance, valence, half_life, metadata, namespace, "
                   "certainty, domain, source, emotional_state, CASE WHEN "
                   "created_at_unix_micros = 0 THEN CAST(created_at * 1000000 AS INTEGER) ELSE "
                   "created_at_unix_micros END FROM memories NOT INDEXED WHERE "
                   "consolidation_status != 'tombstoned' ORDER BY rid"));
  for (;;) {
    KV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    for (int col : {0, 1, 2, 7, 9, 10}) KV_TRY(require_text(st, col));
    const auto scoring = served.find(st.column_text_view(0));
    if (scoring == served.end() || !mount_filter.admits(scoring->second)) continue;
    SourceRow r;
    r.rid = st.column_text(0);
    r.text = st.column_text(1);
    r.type = st.column_text(2);
    r.importance = st.column_double(3);
    r.valence = st.column_double(4);
    r.half_life = st.column_double(5);
    r.metadata = st.column_opt_text(6);
    r.namespace_ = st.column_text(7);
    r.certainty = st.column_double(8);
    r.domain = st.column_text(9);
    r.source = st.column_text(10);
    r.emotional_state = st.column_opt_text(11);
    r.created_at_unix_micros = st.column_int64(12);
    carried.add(r.rid, r.text);
    out.rows.push_back(std::move(r));
  }
  out.carried = carried.finish();
  return out;
}

Status write_row(KorvaneDB& store, const SourceRow& row, const std::string& model) {
  KV_ASSIGN_OR_RETURN(std::vector<float> vector, store.embed(row.text));
  RecordWithRidRequest req;
  req.rid = row.rid;
  req.text = row.text;
  req.memory_type = row.type;
  req.importance = row.importance;
  req.valence = row.valence;
  req.half_life = row.half_life;
  nlohmann::json metadata =
      row.metadata ? nlohmann::json::parse(*row.metadata, nullptr, false) : nlohmann::json();
  req.metadata = metadata.is_discarded() || metadata.is_null() ? nlohmann::json::object()
                                                               : std::move(metadata);
  req.embedding = std::move(vector);
  req.namespace_ = row.namespace_;
  req.certainty = row.certainty;
  req.domain = row.domain;
  req.source = row.source;
  req.emotional_state = row.emotional_state;
  req.created_at_unix_micros = row.created_at_unix_micros;
  req.admission = WriteAdmission::kAdmitted;
  req.embedding_model = model;
  for (int attempt = 0;; ++attempt) {
    Status written = store.record_with_rid(req);
    if (written.ok()) return written;
    if (written.error().kind() != ErrorKind::kIngestQueueFull || attempt >= kQueueFullRetries) {
      return written;
    }
    const auto wait = std::max<std::uint64_t>(written.error().retry_after_ms(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  }
}

// Steps 5 to 12: the temporary store, its workers, the rewritten rows.
// Whatever happens, the workers are stopped and the store closed on return.
Result<Written> write_destination(const std::string& source, const std::string& dest,
                                  const std::string& model, std::uint64_t dim) {
  KV_ASSIGN_OR_RETURN(std::unique_ptr<KorvaneDB> created, KorvaneDB::create(dest, dim));
  KV_TRY(created->set_embedder_named(model));
  std::shared_ptr<KorvaneDB> store(std::move(created));
  AllWorkerGuards workers = spawn_all_workers(store, kConversionWorkers);
  auto finish = [&]() {
    workers.stop_all();
    (void)store->close();
  };
  auto rows = read_source_rows(source);
  if (!rows.ok()) {
    finish();
    return std::move(rows).error();
  }
  for (const SourceRow& row : rows->rows) {
    Status written = write_row(*store, row, model);
    if (!written.ok()) {
      finish();
      return std::move(written).error();
    }
  }
  auto identity = store->embedder_identity();
  finish();
  if (!identity.ok()) return std::move(identity).error();
  if (!*identity) {
    return Error::invalid_input(
        "re-embedding left no durable embedder identity; the converted pack could not prove its "
        "space to any host");
  }
  return Written{std::move(**identity), std::move(rows->sealed), std::move(rows->carried)};
}

// Steps 13 to 17 on the closed destination, the file `file` named `dest`.
Result<PackManifest> finalise_destination(const std::string& file, const std::string& dest,
                                          PackManifest manifest, const Written& written) {
  const EmbedderIdentity& identity = written.identity;
  auto opened = db::Connection::open(file);
  if (!opened.ok()) return Error::pack_open(dest, sqlite_reason(opened.error()));
  db::Connection conn = std::move(*opened);
  KV_TRY(conn.exec("PRAGMA journal_mode = DELETE"));
  // The source must hold what its publisher sealed, and the copy exactly
  // the rows carried from it. The copy's digest is the publisher's unless
  // rows a mount would not serve were left behind.
  KV_ASSIGN_OR_RETURN(auto digest, compute_content_digest(conn));
  if (!manifest.content_digest || *manifest.content_digest != written.sealed.first ||
      digest != written.carried) {
    return Error::invalid_input(
        "content digest changed during conversion (" + std::to_string(digest.second) +
        " rows): re-embedding must not alter any rid or text. Refusing to write a pack that no "
        "longer matches what the publisher sealed.");
  }
  manifest.content_digest = digest.first;
  manifest.corpus_rows = digest.second;
  manifest.reembedded_from = manifest.embedder.digest;
  manifest.embedder = PackEmbedder{identity.name, identity.digest, identity.dim};
  manifest.publisher_pubkey.reset();
  manifest.signature.reset();
  KV_ASSIGN_OR_RETURN(std::string json, manifest_to_json(manifest, dest));
  {
    KV_ASSIGN_OR_RETURN(db::Statement st,
                        conn.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)"));
    KV_TRY(st.bind_text(1, kManifestKey));
    KV_TRY(st.bind_text(2, json));
    KV_TRY(st.run());
  }
  KV_TRY(persist_embedder_identity(conn, identity.name, identity.digest, identity.dim));
  KV_TRY(conn.exec("VACUUM"));
  KV_TRY(conn.close());
  return manifest;
}

void remove_store_files(const std::string& dest) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::remove(fs::path(dest + suffix), ec);
  }
}

}  // namespace

std::optional<std::uint64_t> conversion_target_dim(std::string_view model) {
  for (const TargetModel& t : kTargets) {
    if (t.name == model) return t.dim;
  }
  return std::nullopt;
}

Result<PackManifest> convert_pack(const std::string& source, const std::string& dest,
                                  const std::string& model) {
  if (dest.empty()) return Error::invalid_input("pack destination path is empty");
  std::error_code ec;
  if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found && !ec) {
    return Error::pack_destination_exists(dest);
  }
  KV_ASSIGN_OR_RETURN(PackManifest manifest, read_manifest(source));
  const std::optional<std::uint64_t> dim = conversion_target_dim(model);
  if (!dim) {
    return Error::invalid_input("unknown embedder name " + debug_quoted(model) +
                                "; cannot convert a pack into an embedding space whose dimension "
                                "is unknown");
  }
  if (*dim == manifest.embedder.dim) {
    return Error::invalid_input("pack is already " + std::to_string(*dim) +
                                "-dimensional; conversion would be a no-op");
  }
  // A destination named like a private database is still a file, as for
  // a sealed pack: otherwise the whole conversion ran into a store that
  // vanished before it could be finished.
  const std::string file = file_name_of(dest);
  auto written = write_destination(source, file, model, *dim);
  if (!written.ok()) {
    remove_store_files(file);
    return std::move(written).error();
  }
  auto result = finalise_destination(file, dest, std::move(manifest), *written);
  if (!result.ok()) remove_store_files(file);
  return result;
}

Result<bool> convert_pack_into_host_space(KorvaneDB& db, const std::string& source,
                                          const std::string& dest, const PackManifest& manifest) {
  if (manifest.embedder.dim == db.embedding_dim()) return false;
  KV_ASSIGN_OR_RETURN(std::optional<EmbedderIdentity> identity, db.embedder_identity());
  if (!identity || !identity->name) return false;
  const std::optional<std::uint64_t> dim = conversion_target_dim(*identity->name);
  if (!dim || *dim != db.embedding_dim()) return false;
  std::error_code ec;
  if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found && !ec) {
    fs::remove(dest, ec);
    if (ec) return Error::pack_open(dest, "could not replace existing pack file: " + ec.message());
  }
  KV_LOG(kInfo, kLogPackConvert,
         "pack was published in a different embedding space; re-embedding it into this "
         "database's space on install",
         {"pack", manifest.pack_id()}, {"from_dim", manifest.embedder.dim},
         {"to_dim", static_cast<std::uint64_t>(db.embedding_dim())},
         {"embedder", *identity->name});
  KV_TRY(convert_pack(source, dest, *identity->name));
  return true;
}

}  // namespace korvane::pack
