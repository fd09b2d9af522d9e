// The open sequence: from a path to a ready engine handle.
//
// Every open rebuilds the whole in-memory state from the file; nothing of a
// previous handle survives. The steps run in a fixed order on the new write
// connection, which the sequence owns alone until it hands it to the handle.
// A failing step ends the open with its error (a SQLite failure becomes
// DatabaseAt with the step's label); the writes of earlier steps stay, and
// every step is written so that the next open simply repeats what is still
// due: INSERT OR IGNORE for defaults, INSERT OR REPLACE of values just
// decided, and repairs whose selection excludes finished rows.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "base/encryption.h"
#include "base/log.h"
#include "base/random.h"
#include "base/sqlite.h"
#include "base/text_case.h"
#include "engine/engine.h"
#include "engine/store/meta.h"
#include "engine/store/migrations.h"
#include "engine/store/open_steps.h"
#include "engine/store/savepoint.h"
#include "engine/store/schema.h"
#include "engine/store/wal_checkpointer.h"
#include "engine/store/wal_gather_vfs.h"
#include "engine/store/write_connection.h"
#include "engine/index/scoring_cache.h"
#include "engine/sessions/source_turns.h"
#include "engine/conflicts/seed_categories.h"
#include "base/id.h"
#include "knowledge/cooccurrence.h"
#include "knowledge/graph_index.h"
#include "knowledge/registry_seeds.h"
#include "base/unix_time.h"
#include "base/log_targets.h"
#include "vector/delta_index.h"

namespace korvane {

namespace {

constexpr std::string_view kMemoryPath = ":memory:";

// Processes opening the same new store at once: the one creating it holds
// locks that SQLite does not wait out for a change of journal mode, and
// changes the schema under the others' statements. Both pass, so a step
// that may simply run again is tried again for as long as SQLite waits on
// a lock.
constexpr auto kContentionWait = std::chrono::milliseconds(5000);
constexpr auto kContentionPause = std::chrono::milliseconds(10);

// Another process setting up the same store holds its write lock for the
// whole of its setup, which on a large store that needs migrating takes far
// longer than a write.
constexpr auto kSetupLockWait = std::chrono::milliseconds(30000);
constexpr std::string_view kSetupSavepoint = "store_setup";

template <typename Step>
Status retry_while_contended(Step step, std::chrono::milliseconds wait = kContentionWait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    Status done = step();
    if (done.ok() || !db::is_contention(done.error()) ||
        std::chrono::steady_clock::now() >= deadline) {
      return done;
    }
    std::this_thread::sleep_for(kContentionPause);
  }
}

// The tables holding a column that a keyed store seals. The repair audit is
// not among them: it is made on first use, and a row goes there only with a
// rewrite of its memory.
constexpr std::array<std::string_view, 10> kSealedTables = {
    "memories", "memory_chunks", "record_revisions", "conversation_turns", "tasks",
    "sessions", "recall_feedback", "conflicts", "trigger_log", "patterns"};

// The operation log is not among them: a keyed open seals what it finds
// there in the clear. A handle without the key may not write it once the
// store has one all the same (see `refuse_writes_once_keyed`): what it logs
// stays in the clear until the next keyed open, and a vector among it stops
// every export of the keyed handles, which open each one.
constexpr std::string_view kOplogTable = "oplog";
constexpr std::string_view kLinksTable = "record_links";

// True once a handle has given the store a key.
constexpr std::string_view kStoreKeyed =
    "(SELECT value FROM main.meta WHERE key = 'encryption_enabled') = '1'";

constexpr std::string_view kUnsealedStoreReason =
    "this store was created without a key and already holds unencrypted memories, turns, "
    "tasks, sessions, feedback, conflicts, triggers or patterns; open it without encryption_key "
    "(encryption at rest is chosen when a store is created)";

// A new store gets pages of 1 KiB. A record writes into one leaf of each
// of its tables and indexes, about forty, and each commit copies every page
// it touched whole into the log and checksums it: quarter-size pages cut
// those bytes to about a third, and made a single record() about a quarter
// faster at 100,000 memories (recall by text lost about a twentieth, open
// about a fifteenth). The size is fixed once a store holds a table, so an
// existing store keeps its own. It comes before the journal mode: entering
// WAL mode writes the first page. The writer reads through a memory map as
// the readers do: the passes that run on it read whole tables (each
// relation a write extracts reads every memory's text), which through its
// small page cache came in by a system call a page; writes still go
// through the log.
constexpr std::string_view kWritePragmas =
    "PRAGMA page_size=1024; "
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
    "PRAGMA busy_timeout=5000; PRAGMA wal_autocheckpoint=1000; "
    "PRAGMA mmap_size=1073741824;";
// The readers leave checkpointing to the writer. They read the store
// through a memory map: a recall's few rows sit at random in a file far
// larger than a page cache, and each page would otherwise be copied in by
// a system call.
constexpr std::string_view kReadPragmas =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
    "PRAGMA busy_timeout=5000; PRAGMA mmap_size=1073741824;";

constexpr std::string_view kEnvReadPool = "KORVANEDB_READ_POOL";
constexpr std::string_view kEnvDeltaMax = "KORVANEDB_DELTA_MAX";
constexpr std::string_view kEnvMaxDirtyAge = "KORVANEDB_MAX_DIRTY_AGE_SECS";
constexpr std::uint64_t kDefaultReadPool = 4;
constexpr std::uint64_t kDefaultDeltaMax = 256;
constexpr std::uint64_t kDefaultMaxDirtyAgeSecs = 60;

// Rows per transaction of the entity-name backfill.
constexpr std::int64_t kEntityNormBatch = 10000;

constexpr std::string_view kSchemaVersionLabel = "schema_version";
constexpr std::string_view kDatabasePrefix = "database error: ";
constexpr std::string_view kInvalidInputPrefix = "invalid input: ";

// `text` without `prefix` when it starts with it.
std::string_view after_prefix(std::string_view text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
  return text;
}

// A plain database error becomes DatabaseAt with the label; every other
// error, a DatabaseAt carrying its own label included, passes unchanged.
Error rewrap(std::string_view label, Error err) {
  if (err.kind() != ErrorKind::kDatabase) return err;
  return Error::database_at(label, after_prefix(err.message(), kDatabasePrefix));
}

// KV_TRY with the step's label on a plain database error.
#define KV_TRY_AT(label, expr)                              \
  do {                                                      \
    auto&& kv_at_result_ = (expr);                          \
    if (!kv_at_result_.ok()) {                              \
      return rewrap(label, std::move(kv_at_result_).error()); \
    }                                                       \
  } while (0)

#define KV_ASSIGN_OR_RETURN_AT(label, lhs, expr) \
  KV_ASSIGN_OR_RETURN_AT_IMPL_(KV_CONCAT_(kv_at_, __LINE__), label, lhs, expr)
#define KV_ASSIGN_OR_RETURN_AT_IMPL_(tmp, label, lhs, expr)        \
  auto tmp = (expr);                                               \
  if (!tmp.ok()) return rewrap(label, std::move(tmp).error());     \
  lhs = std::move(tmp).value()

// An environment knob: an unsigned decimal with an optional leading "+";
// unset or unparsable gives the default; any parsed value, 0 included, is
// used as it is.
std::uint64_t env_knob(std::string_view name, std::uint64_t fallback) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr) return fallback;
  return parse_unsigned_decimal(raw).value_or(fallback);
}

// The path the handle keeps for what it opens later (the checkpointer's own
// connection) and what it derives from it (the pack folder): absolute, so
// that the host changing its working directory after the open cannot point
// them at another file. A private store and a path the platform cannot
// resolve stay as given.
std::string lasting_path(const std::string& path) {
  if (db::is_private_path(path)) return path;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.string();
}

}  // namespace

// The steps of one open, in order; each fills fields of the handle.
class OpenSequence {
 public:
  OpenSequence(const std::string& path, std::size_t dim, const std::optional<MasterKey>& key)
      : path_(path), key_(key), db_(new KorvaneDB()) {
    db_->db_path_ = lasting_path(path);
    db_->embedding_dim_ = dim;
  }

  Result<std::unique_ptr<KorvaneDB>> run() {
    KV_TRY(open_write_connection());
    check_journal_mode();
    {
      // The setup reads the store's state and writes what follows from it:
      // migrations, the version, defaults, ids, the data key. Two processes
      // opening one store at once would both act on the same reading (both
      // migrate, both create a data key), so it runs as one write
      // transaction; a crash in it also leaves the store as it was.
      std::optional<SavepointGuard> setup;
      KV_TRY_AT(open_label::kSetupLock, retry_while_contended([&]() -> Status {
                  KV_ASSIGN_OR_RETURN(SavepointGuard opened,
                                      SavepointGuard::open(conn().raw(), kSetupSavepoint));
                  setup.emplace(std::move(opened));
                  return ok_status();
                }, kSetupLockWait));
      KV_TRY(bring_schema_current());
      KV_TRY_AT(open_label::kEntityNormBackfill, backfill_entity_norms());
      KV_TRY_AT(open_label::kSourceTurnBackfill,
                run_open_source_turn_stage(conn(), key_.has_value(), before_.readable));
      KV_TRY_AT(open_label::kSeedCategories, populate_seed_categories(conn()));
      KV_TRY_AT(open_label::kSeedRegistries, seed_registries_inner(conn()));
      KV_TRY(stamp_schema_version(conn().raw(), before_));
      KV_TRY_AT(open_label::kFreshDefaults, write_defaults());
      KV_TRY_AT(open_label::kActorId, load_actor_id());
      KV_TRY_AT(open_label::kReembedRecovery, recover_reembed());
      KV_TRY_AT(open_label::kNodeId, load_node_id());
      KV_TRY_AT(open_label::kEncryptionMeta, load_encryption());
      KV_TRY_AT(open_label::kSetupLock, setup->release());
    }
    // Past the setup, the writes are short and many (see write_connection.h).
    KV_TRY_AT(open_label::kPragmas, keep_temporary_data_in_memory(conn()));
    if (refuse_once_keyed_) {
      KV_TRY_AT(open_label::kEncryptionMeta, refuse_writes_once_keyed());
      refuse_reads_once_keyed(conn());
    }
    KV_TRY(load_in_memory_state());
    KV_TRY(open_read_pool());
    KV_TRY_AT(open_label::kOplogPendingCount, count_pending_ops());
    std::shared_ptr<DeltaIndex> delta = DeltaIndex::from_cold_with_age(
        std::move(*cold_index_), env_knob(kEnvDeltaMax, kDefaultDeltaMax),
        DeltaIndex::dirty_age_from_secs(env_knob(kEnvMaxDirtyAge, kDefaultMaxDirtyAgeSecs)));
    KV_TRY_AT(open_label::kFinalMetaReads, final_meta_reads(std::move(delta)));
    db_->write_router_ = make_write_router();
    return std::move(db_);
  }

 private:
  db::Connection& conn() { return db_->write_conn_.conn; }

  // Steps 1 and 2: the write connection and its pragmas. Extension loading
  // goes off and the defensive flag on here, so the host's SQL pass-through
  // (which runs on this connection) cannot load code or corrupt the schema.
  Status open_write_connection() {
    KV_ASSIGN_OR_RETURN_AT(open_label::kOpen, const char* vfs, gathered_wal_vfs());
    auto opened = db::Connection::open_on_vfs(path_, vfs);
    if (!opened.ok()) return rewrap(open_label::kOpen, std::move(opened).error());
    db_->write_conn_.conn = std::move(opened).value();
    KV_TRY_AT(open_label::kPragmas, retry_while_contended([&] { return conn().exec(kWritePragmas); }));
    KV_TRY_AT(open_label::kPragmas, conn().harden());
    KV_TRY_AT(open_label::kPragmas, keep_temporary_data_on_files(conn()));
    KV_TRY_AT(open_label::kPragmas, db_->wal_checkpointer_->install(conn().raw()));
    return ok_status();
  }

  // Step 3: WAL is what lets readers run beside the writer; a file system
  // that refuses it still works, more slowly, so this only warns.
  void check_journal_mode() {
    std::string mode;
    if (auto read = conn().query_opt_text("PRAGMA journal_mode"); read.ok() && *read) {
      mode = **read;
    }
    if (mode != "wal" && path_ != kMemoryPath) {
      KV_LOG(kWarn, kLogEngine, "SQLite journal_mode pragma did not take effect",
             {"expected", "wal"}, {"actual", mode}, {"path", path_});
    }
  }

  // Steps 4 to 6: version and fresh facts, migrations, schema text.
  Status bring_schema_current() {
    auto inspected = inspect_store(conn().raw());
    if (!inspected.ok()) {
      Error err = std::move(inspected).error();
      if (err.kind() == ErrorKind::kInvalidInput) {
        // A version that is text but no integer: running every migration
        // again would reset data of a current store, so refuse the open.
        return Error::database_at(kSchemaVersionLabel,
                                  after_prefix(err.message(), kInvalidInputPrefix));
      }
      return rewrap(kSchemaVersionLabel, std::move(err));
    }
    before_ = *inspected;
    KV_TRY(run_migrations(conn().raw(), before_));
    return retry_while_contended([&] { return run_schema_sql(conn().raw()); });
  }

  // Step 7: stores upgraded past the column's migration get the normal form
  // of their existing entity links, a batch at a time.
  Status backfill_entity_norms() {
    std::int64_t cursor = 0;
    for (;;) {
      std::vector<std::pair<std::int64_t, std::string>> rows;
      {
        KV_ASSIGN_OR_RETURN(db::Statement select,
                            conn().prepare(
                                "SELECT rowid, entity_name FROM memory_entities WHERE "
                                "entity_name_norm IS NULL AND rowid > ?1 ORDER BY rowid LIMIT ?2"));
        KV_TRY(select.bind_int64(1, cursor));
        KV_TRY(select.bind_int64(2, kEntityNormBatch));
        for (;;) {
          KV_ASSIGN_OR_RETURN(bool row, select.step());
          if (!row) break;
          rows.emplace_back(select.column_int64(0), select.column_text(1));
        }
      }
      if (rows.empty()) return ok_status();
      KV_TRY(update_entity_norm_batch(rows));
      cursor = rows.back().first;
    }
  }

  Status update_entity_norm_batch(const std::vector<std::pair<std::int64_t, std::string>>& rows) {
    KV_ASSIGN_OR_RETURN(
        db::Statement update,
        conn().prepare("UPDATE memory_entities SET entity_name_norm = ?1 WHERE rowid = ?2"));
    for (const auto& [rowid, name] : rows) {
      // The per-character form every writer stamps and thread recall looks
      // up; the whole-string one would end a Greek name in ς, not σ.
      KV_TRY(update.bind_text(1, lowercase_per_char(name)));
      KV_TRY(update.bind_int64(2, rowid));
      KV_TRY(update.run());
      update.reset();
    }
    return ok_status();
  }

  // Step 11: the store's default settings, written only when absent. A new
  // file starts with the gate enforcing; a store that predates the setting
  // starts in warn mode so that an upgrade never starts refusing writes.
  Status write_defaults() {
    if (!before_.readable) {
      KV_TRY(conn().exec(
          "INSERT OR IGNORE INTO meta (key, value) VALUES ('status_read_policy', "
          "'exclude_superseded')"));
    }
    KV_ASSIGN_OR_RETURN(
        db::Statement gate,
        conn().prepare(
            "INSERT OR IGNORE INTO meta (key, value) VALUES ('provenance_gate_mode', ?1)"));
    KV_TRY(gate.bind_text(1, before_.fresh ? gate_mode_name(GateMode::kEnforce)
                                           : gate_mode_name(GateMode::kWarn)));
    KV_TRY(gate.run());
    return conn().exec(
        "INSERT OR IGNORE INTO meta (key, value) VALUES ('active_generation', '0')");
  }

  // Step 12: the actor id is created once and stamps every local op-log row.
  Status load_actor_id() {
    KV_ASSIGN_OR_RETURN(auto stored, get_meta(conn(), "actor_id"));
    if (stored) {
      db_->actor_id_ = *stored;
      return ok_status();
    }
    db_->actor_id_ = new_id();
    return put_meta(conn(), "actor_id", db_->actor_id_);
  }

  Status recover_reembed();
  Status apply_recovery_decision(std::uint64_t active, std::uint64_t generation,
                                 const std::string& phase);

  // Step 14: the node id is the clock's node part. A stored value that does
  // not parse is left as it is and replaced for this handle only.
  Status load_node_id() {
    KV_ASSIGN_OR_RETURN(auto stored, get_meta(conn(), "node_id"));
    std::uint32_t node = 0;
    if (stored) {
      auto parsed = parse_unsigned_decimal(*stored);
      if (parsed && *parsed <= std::numeric_limits<std::uint32_t>::max()) {
        node = static_cast<std::uint32_t>(*parsed);
      } else {
        node = random_node_id();
      }
    } else {
      node = random_node_id();
      KV_TRY(put_meta(conn(), "node_id", std::to_string(node)));
    }
    db_->node_id_ = node;
    db_->hlc_.set_node_id(node);
    // The clock starts past every stored stamp. A clock that began from the
    // wall time alone would, after a peer's stamp from ahead or a wall clock
    // set back, stamp new operations before ones a peer has already taken
    // (its watermark lies past them), and they would never reach it.
    return db_->follow_stored_stamps(conn());
  }

  static std::uint32_t random_node_id() {
    std::uint8_t bytes[sizeof(std::uint32_t)] = {};
    if (!secure_random_bytes(bytes)) {
      // The secure source cannot be seeded; a clock-derived value still keeps
      // two nodes apart in practice, and the node id is no secret.
      return static_cast<std::uint32_t>(now_millis());
    }
    std::uint32_t node = 0;
    for (std::uint8_t b : bytes) node = (node << 8) | b;
    return node;
  }

  // Step 15: the data key of an encrypted store; without a key, a store that
  // says it is encrypted is refused rather than read as garbage.
  Status load_encryption() {
    if (key_) return load_data_key();
    auto enabled = get_meta(conn(), "encryption_enabled");
    if (!enabled.ok()) return std::move(enabled).error();
    if (enabled->value_or(std::string()) == "1") {
      return Error::encryption("database is encrypted but no master_key provided");
    }
    // The triggers go in once the setup is done: they are temporary, and
    // changing the temporary store drops them.
    refuse_once_keyed_ = !db::is_private_path(path_);
    return ok_status();
  }

  // While the store holds no rows, another handle (of this process or
  // another) may still open it with a key, and from then on seals what it
  // writes. This handle's texts and vectors would sit in the clear among the
  // sealed rows, and every keyed open, which builds its vector index from
  // them, would fail: the store could not be opened at all. So once meta says
  // the store is encrypted, every write of this handle to a table a keyed
  // store seals is refused. The check is part of the writing statement and
  // runs under the write lock, so no key can be given between the check and
  // the write, whichever path the write takes; it costs one lookup in meta
  // per row this handle writes there. Deletes are refused too (a task or a
  // turn the keyed handles wrote is theirs), and so is every change to the
  // links among memories: an unlink commits its change before its op, which
  // this handle may no longer log, so the link would go here and stay on
  // every peer.
  Status refuse_writes_once_keyed() {
    // The reason goes into the triggers as an SQL string literal.
    static_assert(kEncryptedSinceOpenReason.find('\'') == std::string_view::npos);
    std::string sql;
    auto refuse = [&sql](std::string_view table) {
      for (std::string_view op : {"INSERT", "UPDATE", "DELETE"}) {
        sql += "CREATE TEMP TRIGGER keyless_" + std::string(op) + "_" + std::string(table) +
               " BEFORE " + std::string(op) + " ON main." + std::string(table) + " WHEN " +
               std::string(kStoreKeyed) + " BEGIN SELECT RAISE(ABORT, '" +
               std::string(kEncryptedSinceOpenReason) + "'); END;";
      }
    };
    for (std::string_view table : kSealedTables) refuse(table);
    refuse(kOplogTable);
    refuse(kLinksTable);
    return conn().exec(sql);
  }

  // What another handle writes once it has given the store a key is sealed,
  // and this handle, which has no key, would hand out the sealed texts as if
  // they were the texts, from every read that returns them. So from then on
  // every read on this handle's connections fails, whatever it reads: the way
  // on is to open the store again with its key. A read of a store that has
  // not changed since the last look costs no query (see db::Connection).
  static void refuse_reads_once_keyed(db::Connection& c) {
    c.refuse_reads_when("SELECT " + std::string(kStoreKeyed),
                        Error::encryption(kEncryptedSinceOpenReason));
  }

  // The data key is stored wrapped under the master key; a store first opened
  // with a key gets a new one. Key errors (bad Base64, wrong master key) are
  // Encryption errors and pass unchanged.
  Status load_data_key() {
    const ByteView master(key_->data(), key_->size());
    KV_ASSIGN_OR_RETURN(auto wrapped, get_meta(conn(), "encrypted_dek"));
    if (wrapped) {
      KV_ASSIGN_OR_RETURN(EncryptionProvider provider, open_store_key(master, *wrapped));
      db_->encryption_ = std::make_shared<const EncryptionProvider>(std::move(provider));
      return ok_status();
    }
    KV_TRY(refuse_unsealed_rows());
    KV_ASSIGN_OR_RETURN(NewStoreKey created, create_store_key(master));
    KV_TRY(put_meta(conn(), "encrypted_dek", created.wrapped_dek_base64));
    KV_TRY(put_meta(conn(), "encryption_enabled", "1"));
    db_->encryption_ = std::make_shared<const EncryptionProvider>(std::move(created.provider));
    return ok_status();
  }

  // A store written without a key holds its texts and vectors in the clear.
  // Marking it encrypted would leave rows that every reader then tries to
  // open and cannot, and that stay readable on disk, so a key is refused
  // there: encryption at rest is chosen when the store is created. Every
  // table with a column a keyed store seals counts. Only the operation log,
  // whose payloads carry their own envelope, is sealed later (the sealing
  // pass).
  Status refuse_unsealed_rows() {
    std::string sql = "SELECT 0";
    for (std::string_view table : kSealedTables) {
      sql += " + (SELECT COUNT(*) FROM " + std::string(table) + ")";
    }
    KV_ASSIGN_OR_RETURN(std::int64_t rows, conn().query_int64(sql));
    if (rows == 0) return ok_status();
    return Error::encryption(kUnsealedStoreReason);
  }

  // Steps 16 to 20: caches and indexes rebuilt from the stored rows.
  Status load_in_memory_state() {
    // Before the loads: a commit another connection makes while they run is
    // then caught up by the first recall, at worst twice.
    KV_TRY(db_->mark_caught_up(conn()));
    KV_ASSIGN_OR_RETURN_AT(open_label::kLoadScoringCache, ScoringMap rows,
                           load_scoring_cache(conn()));
    db_->scoring_cache_->reset(std::move(rows));
    std::uint64_t non_finite = 0;
    KV_ASSIGN_OR_RETURN_AT(open_label::kBuildVecIndex, cold_index_,
                           build_vec_index_with_enc(conn(), db_->embedding_dim_,
                                                    db_->encryption_.get(), &non_finite));
    db_->counters_.non_finite_vectors_skipped.store(non_finite);
    // Aliases are a convenience for the graph; a failure must not block open.
    (void)migrate_possessive_aliases(conn());
    KV_ASSIGN_OR_RETURN_AT(open_label::kGraphIndex, db_->graph_index_, build_graph_index(conn()));
    KV_TRY_AT(open_label::kLoadSessions, load_active_sessions());
    return ok_status();
  }

  // Two active rows of one namespace should not exist; if they do, the last
  // one read wins.
  Status load_active_sessions() {
    KV_ASSIGN_OR_RETURN(
        db::Statement stmt,
        conn().prepare("SELECT namespace, session_id FROM sessions WHERE status = 'active'"));
    for (;;) {
      KV_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) return ok_status();
      db_->active_sessions_[stmt.column_text(0)] = stmt.column_text(1);
    }
  }

  // Step 21: the read pool, none for an in-memory store (each connection
  // would see its own empty database).
  Status open_read_pool() {
    const std::uint64_t n =
        db::is_private_path(path_) ? 0 : env_knob(kEnvReadPool, kDefaultReadPool);
    for (std::uint64_t i = 0; i < n; ++i) {
      auto opened = db::Connection::open(path_);
      if (!opened.ok()) return rewrap(open_label::kReadPoolOpen, std::move(opened).error());
      auto slot = std::make_unique<LockedConnection>();
      slot->conn = std::move(opened).value();
      KV_TRY_AT(open_label::kReadPoolPragmas, slot->conn.exec(kReadPragmas));
      if (refuse_once_keyed_) refuse_reads_once_keyed(slot->conn);
      db_->read_pool_.push_back(std::move(slot));
    }
    if (n != 0) {
      KV_LOG(kInfo, kLogEngine, "korvanedb-core: read connection pool initialized",
             {"pool_size", static_cast<unsigned long long>(n)});
    }
    return ok_status();
  }

  // Step 22.
  Status count_pending_ops() {
    KV_ASSIGN_OR_RETURN(std::int64_t pending,
                        conn().query_int64("SELECT COUNT(*) FROM oplog WHERE applied = 0"));
    db_->counters_.pending_ops.store(pending);
    return ok_status();
  }

  // Step 24, then the first search state of step 25.
  Status final_meta_reads(std::shared_ptr<DeltaIndex> delta) {
    KV_TRY(db_->load_read_settings(conn()));

    // Validation only: a malformed cap must fail now, not at the first write.
    KV_TRY(synthesis_fanout_cap_from_conn(conn()));

    KV_ASSIGN_OR_RETURN(auto identity, read_embedder_identity(conn()));
    KV_ASSIGN_OR_RETURN(auto digest, get_meta(conn(), "embedder_digest"));
    db_->identity_stamped_.store(digest.has_value());

    FirstSearchState first;
    if (identity && identity->dim == db_->embedding_dim_) first.provenance = std::move(identity);
    first.dim = db_->embedding_dim_;
    first.delta = std::move(delta);
    first.generation = active_generation_;
    db_->search_state_.store(make_first_search_state(std::move(first)));
    return ok_status();
  }

  std::string path_;
  std::optional<MasterKey> key_;
  std::unique_ptr<KorvaneDB> db_;
  StoreVersion before_;
  std::uint64_t active_generation_ = 0;
  std::optional<HnswIndex> cold_index_;
  // A file store opened without a key refuses to write its sealed tables,
  // and to read at all, once another handle gives the store a key.
  bool refuse_once_keyed_ = false;
};

// Step 13. A re-embedding that was in flight when the process died left meta
// `reembed_state` behind; `active_generation` tells whether its swap of the
// vectors committed. Either way the staged vectors and the state go, and the
// decision is recorded in `reembed_events`.
Status OpenSequence::recover_reembed() {
  KV_ASSIGN_OR_RETURN(auto active_text, get_meta(conn(), "active_generation"));
  const std::uint64_t active =
      active_text ? parse_unsigned_decimal(*active_text).value_or(0) : 0;
  active_generation_ = active;

  auto state_text = get_meta(conn(), "reembed_state");
  if (!state_text.ok() || !*state_text) return ok_status();
  // Anything but an object with a non-negative integer generation is left in
  // place untouched: guessing would risk dropping a swap that did commit.
  nlohmann::json state = nlohmann::json::parse(**state_text, nullptr, false);
  if (!state.is_object()) return ok_status();
  auto gen = state.find("generation");
  if (gen == state.end() || !gen->is_number_integer()) return ok_status();
  if (!gen->is_number_unsigned() && gen->get<std::int64_t>() < 0) return ok_status();
  const std::uint64_t generation = gen->get<std::uint64_t>();
  std::string phase = "Probing";
  if (auto p = state.find("phase"); p != state.end() && p->is_string()) {
    phase = p->get<std::string>();
  }
  return apply_recovery_decision(active, generation, phase);
}

Status OpenSequence::apply_recovery_decision(std::uint64_t active, std::uint64_t generation,
                                             const std::string& phase) {
  KV_TRY(conn().exec(
      "UPDATE memories SET embedding_new = NULL, embedding_new_model = NULL "
      "WHERE embedding_new IS NOT NULL"));
  KV_TRY(conn().exec("DELETE FROM meta WHERE key = 'reembed_state'"));

  const std::string a = std::to_string(active);
  const std::string g = std::to_string(generation);
  const bool committed = active >= generation;
  const std::string decision = committed ? "completed_durable" : "discarded_staging";
  const std::string event_phase = committed ? "Completed" : "Aborted";
  const std::string reason =
      committed ? "crash at phase " + phase + "; SQL swap committed (active_generation=" + a +
                      " >= in_flight_generation=" + g + "); SearchState rebuilt at new generation"
                : "crash at phase " + phase + "; SQL swap not committed (active_generation=" +
                      a + " < in_flight_generation=" + g + ")";
  const std::string summary = committed
                                  ? "completed_durable (gen " + g + " phase " + phase + ")"
                                  : "discarded_staging (in-flight gen " + g + " phase " + phase + ")";

  if (generation > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Error::database("in-flight generation " + g + " does not fit a SQLite integer");
  }
  nlohmann::json payload = {
      {"active_generation_after", active}, {"reason", reason}, {"recovery", decision}};
  KV_ASSIGN_OR_RETURN(db::Statement insert,
                      conn().prepare("INSERT INTO reembed_events (generation, phase, timestamp, "
                                     "payload_json) VALUES (?1, ?2, ?3, ?4)"));
  KV_TRY(insert.bind_int64(1, static_cast<std::int64_t>(generation)));
  KV_TRY(insert.bind_text(2, event_phase));
  KV_TRY(insert.bind_double(3, std::max(now_secs(), 0.0)));
  KV_TRY(insert.bind_text(4, payload.dump()));
  KV_TRY(insert.run());
  KV_LOG(kWarn, kLogReembedRecovery, "open(): in-flight reembed detected; applied crash-recovery decision",
         {"summary", summary});
  return ok_status();
}

Result<std::unique_ptr<KorvaneDB>> KorvaneDB::open(const std::string& path,
                                                   std::size_t embedding_dim,
                                                   const std::optional<MasterKey>& key) {
  // On failure the half-built handle is destroyed with the sequence, which
  // closes every connection opened so far.
  OpenSequence sequence(path, embedding_dim, key);
  return sequence.run();
}

}  // namespace korvane
