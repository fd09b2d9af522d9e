// Point reads, listings, the revision history and the decay listing; the
// pure rules that the corrections share. See engine/lifecycle/lifecycle.h.
//
// Every statement here runs on the write connection: a host that records and
// then reads by rid must find its own write, which a pooled read connection
// in WAL mode does not promise until its next transaction starts.

#include "engine/lifecycle/lifecycle.h"

#include <cmath>
#include <limits>

#include "base/dates.h"
#include "base/encryption.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/log_targets.h"
#include "engine/engine.h"
#include "engine/lifecycle/lifecycle_steps.h"
#include "base/strict_columns.h"
#include "base/unix_time.h"

namespace korvane {
namespace {

// Reads memories out of the store by rid, in pages, as a revision history and as a decay listing.
// Full memory rows take two steps: the columns are read strictly into their stored form, then
// opened, which decrypts text and metadata if there is a provider and parses the metadata.
// `get_memory` releases the connection between the steps, while `get_untracked` and the page
// listings keep it throughout. The pure functions in between build listing SQL, merge metadata,
// score decay and read a replicated correction from JSON. The column order below must match the
// order in which `read_stored_memory_row` steps through a row.
constexpr std::string_view kSelectMemoryByRid =
    "SELECT rid, type, text, created_at, importance, valence, half_life, last_access, "
    "access_count, consolidation_status, storage_tier, consolidated_into, metadata, namespace, "
    "certainty, domain, source, emotional_state, session_id, due_at, temporal_kind "
    "FROM memories WHERE rid = ?1";
// `history` reads these columns by number, 0 to 11, so a new column belongs at the end or its
// readers must be renumbered. Revisions come oldest first.
constexpr std::string_view kSelectHistory =
    "SELECT revision_id, rid, revision_num, prior_text, prior_metadata, prior_importance, "
    "prior_valence, reason, applied_at, origin_actor, prior_embedding_model, "
    "prior_embedding_hash FROM record_revisions WHERE rid = ?1 ORDER BY revision_num ASC";
// `decay` reads these columns by number too. There is no ORDER BY, so callers get no promise about
// the order of the listing.
constexpr std::string_view kSelectDecayCandidates =
    "SELECT rid, text, importance, half_life, last_access, type FROM memories "
    "WHERE consolidation_status = 'active'";

// Must stay in lower case, because `is_descending_order` lowers only its input before comparing.
constexpr std::string_view kDescending = "desc";
constexpr double kSecsPerDay = 86400.0;
// Used by `list_memories`, which sorts by a column other than rid and so gains nothing from the
// primary-key walk described below.
constexpr std::string_view kActiveCondition = "consolidation_status = 'active'";
// The same test kept off its index: nearly every row is active, and taken
// through that index SQLite sorted all of them by rid for every page of the
// keyset listing, where the primary key yields them in order and the page
// stops at its limit.
constexpr std::string_view kActiveConditionUnindexed = "+consolidation_status = 'active'";

// The event keys a caller's merge may carry to keep its own dates.
constexpr std::string_view kEventKeys[] = {"event_dates", "event_time_min", "event_time_max"};

// NULL is a valid absence here; any other value must pass the strict read, and its error is handed
// on.
Result<std::optional<double>> strict_opt_f64(const db::Statement& stmt, int col) {
  if (stmt.column_is_null(col)) return std::optional<double>();
  KV_ASSIGN_OR_RETURN(double v, db::strict_f64(stmt, col));
  return std::optional<double>(v);
}

// Parsed metadata, or an empty object for text that is not JSON.
nlohmann::json parse_or_empty(std::string_view text) {
  // With exceptions off, a bad text gives a discarded value instead of a throw. Valid JSON that is
  // not an object, such as an array, is returned as it is, so callers must not assume an object.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return nlohmann::json::object();
  return parsed;
}

// The limit as SQLite takes it; a count beyond the signed range means "no
// limit", which is what the largest signed value says too.
std::int64_t sql_count(std::uint64_t n) {
  // Without the clamp, a count of 2^63 or more would turn negative. SQLite takes a negative LIMIT
  // as no limit but a negative OFFSET as zero, so a huge offset would show the first page instead
  // of an empty one.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(n > kMax ? kMax : n);
}

// Runs a listing statement and reads every row while the connection is held.
Result<std::vector<Memory>> read_memories(db::Statement& stmt, const EncryptionProvider* enc) {
  std::vector<Memory> out;
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) break;
    // One row that fails to read or decrypt fails the whole listing; no partial page is returned.
    KV_ASSIGN_OR_RETURN(Memory m, read_memory_row(stmt, enc));
    out.push_back(std::move(m));
  }
  return out;
}

// SQLite numbers parameters from 1, so `texts[0]` goes to ?1. Callers bind their limit, and any
// offset, to the numbers that follow the last text.
Status bind_texts(db::Statement& stmt, const std::vector<std::string>& texts) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    KV_TRY(stmt.bind_text(static_cast<int>(i + 1), texts[i]));
  }
  return ok_status();
}

}  // namespace

// ------------------------------------------------------------ row reading

Result<StoredMemoryRow> read_stored_memory_row(const db::Statement& stmt, int first) {
  // Nothing is decrypted or parsed here, so a caller may let go of the connection before it calls
  // `open_memory_row`. `first` shifts every column number, for a SELECT that puts other columns
  // ahead of the memory's.
  StoredMemoryRow row;
  Memory& m = row.memory;
  // Metadata first: when several columns are bad, a broken metadata column
  // is the one reported.
  constexpr int kMetadataColumn = 12;
  KV_ASSIGN_OR_RETURN(row.stored_metadata, db::strict_text(stmt, first + kMetadataColumn));
  // `c` moves one column per read, so these lines must keep the order of the SELECT. A column
  // added ahead of the metadata also moves `kMetadataColumn`, which is 12 with rid counted as 0,
  // and the skip below has to stay at that same place.
  int c = first;
  KV_ASSIGN_OR_RETURN(m.rid, db::strict_text(stmt, c++));
  KV_ASSIGN_OR_RETURN(m.type, db::strict_text(stmt, c++));
  KV_ASSIGN_OR_RETURN(row.stored_text, db::strict_text(stmt, c++));
  KV_ASSIGN_OR_RETURN(m.created_at, db::strict_f64(stmt, c++));
  KV_ASSIGN_OR_RETURN(m.importance, db::strict_f64(stmt, c++));
  KV_ASSIGN_OR_RETURN(m.valence, db::strict_f64(stmt, c++));
  KV_ASSIGN_OR_RETURN(m.half_life, db::strict_f64(stmt, c++));
  KV_ASSIGN_OR_RETURN(m.last_access, db::strict_f64(stmt, c++));
  KV_ASSIGN_OR_RETURN(m.access_count, db::strict_int64(stmt, c++));
  KV_ASSIGN_OR_RETURN(m.consolidation_status, db::strict_text(stmt, c++));
  KV_ASSIGN_OR_RETURN(m.storage_tier, db::strict_text(stmt, c++));
  KV_ASSIGN_OR_RETURN(m.consolidated_into, db::strict_opt_text(stmt, c++));
  ++c;  // metadata, read above
  KV_ASSIGN_OR_RETURN(m.namespace_, db::strict_text(stmt, c++));
  KV_ASSIGN_OR_RETURN(m.certainty, db::strict_f64(stmt, c++));
  KV_ASSIGN_OR_RETURN(m.domain, db::strict_text(stmt, c++));
  KV_ASSIGN_OR_RETURN(m.source, db::strict_text(stmt, c++));
  KV_ASSIGN_OR_RETURN(m.emotional_state, db::strict_opt_text(stmt, c++));
  KV_ASSIGN_OR_RETURN(m.session_id, db::strict_opt_text(stmt, c++));
  KV_ASSIGN_OR_RETURN(m.due_at, strict_opt_f64(stmt, c++));
  KV_ASSIGN_OR_RETURN(m.temporal_kind, db::strict_opt_text(stmt, c++));
  return row;
}

// Takes the row by value so that its strings can be moved out. A failed decryption is an error,
// whereas metadata that decrypts but does not parse becomes an empty object.
Result<Memory> open_memory_row(StoredMemoryRow row, const EncryptionProvider* encryption) {
  Memory m = std::move(row.memory);
  std::string metadata = std::move(row.stored_metadata);
  if (encryption != nullptr) {
    KV_ASSIGN_OR_RETURN(m.text, encryption->decrypt_string(row.stored_text));
    KV_ASSIGN_OR_RETURN(metadata, encryption->decrypt_string(metadata));
  } else {
    m.text = std::move(row.stored_text);
  }
  m.metadata = parse_or_empty(metadata);
  return m;
}

// Does both steps at once, for callers that keep the connection for the whole read.
Result<Memory> read_memory_row(const db::Statement& stmt, const EncryptionProvider* encryption,
                               int first) {
  KV_ASSIGN_OR_RETURN(StoredMemoryRow row, read_stored_memory_row(stmt, first));
  return open_memory_row(std::move(row), encryption);
}

// ------------------------------------------------------------ pure rules

bool is_descending_order(std::string_view order) {
  // The length test keeps the index below within `kDescending` and rules out longer words: "DESC"
  // and "Desc" match, "descending" does not. `build_list_records` sorts ascending for whatever
  // does not match.
  if (order.size() != kDescending.size()) return false;
  for (std::size_t i = 0; i < order.size(); ++i) {
    char ch = order[i];
    // Folds ASCII letters by hand, so the result does not depend on the locale.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != kDescending[i]) return false;
  }
  return true;
}

// Values never enter the SQL; they go into `texts`, in the order of their placeholders. With a
// namespace, a cursor and descending order, the statement ends in "AND namespace = ?1 AND rid < ?2
// ORDER BY rid DESC LIMIT ?3". The limit is not in `texts`, so the caller must bind it at
// `texts.size() + 1`.
BuiltListing build_list_records(const ListRecordsQuery& q) {
  BuiltListing out;
  std::string where(kActiveConditionUnindexed);
  const std::pair<const char*, const std::optional<std::string>*> filters[] = {
      {"kind", &q.kind},           {"drive_id", &q.drive_id}, {"namespace", &q.namespace_},
      {"type", &q.memory_type},    {"domain", &q.domain},
  };
  for (const auto& [column, value] : filters) {
    if (!value->has_value()) continue;
    // Pushed before the placeholder is written, so that the new size is already its 1-based
    // number.
    out.texts.push_back(**value);
    where += " AND " + std::string(column) + " = ?" + std::to_string(out.texts.size());
  }
  const bool desc = is_descending_order(q.order);
  // The comparison is strict so that the cursor's own record is not listed twice, and its
  // direction must agree with the ORDER BY below, or paging would go back over rows already seen.
  if (q.since_rid) {
    out.texts.push_back(*q.since_rid);
    where += std::string(" AND rid ") + (desc ? "<" : ">") + " ?" +
             std::to_string(out.texts.size());
  }
  out.sql = "SELECT " + std::string(kMemoryProjection) + " FROM memories WHERE " + where +
            " ORDER BY rid " + (desc ? "DESC" : "ASC") + " LIMIT ?" +
            std::to_string(out.texts.size() + 1);
  return out;
}

// The result is pasted into the SQL, since a sort column cannot be bound as a parameter. Callers'
// names are therefore only matched against fixed clauses, and an unknown one falls back to newest
// first.
std::string_view list_memories_order(std::string_view sort_by) {
  if (sort_by == "importance") return "importance DESC";
  if (sort_by == "last_access") return "last_access DESC";
  return "created_at DESC";
}

// The merge is shallow: {"a": {"x": 1}, "b": 2} merged with {"a": {"y": 3}} gives {"a": {"y": 3},
// "b": 2}. A null in the merge is stored as null and does not remove the key.
nlohmann::json merge_metadata(const nlohmann::json& stored,
                              const std::optional<nlohmann::json>& merge) {
  if (!merge) return stored;
  // Keys can only be merged between two objects; otherwise the merge replaces the stored value
  // whole.
  if (!stored.is_object() || !merge->is_object()) return *merge;
  nlohmann::json out = stored;
  for (const auto& [key, value] : merge->items()) out[key] = value;
  return out;
}

nlohmann::json metadata_with_text_dates(nlohmann::json merged,
                                        const std::optional<nlohmann::json>& merge,
                                        std::string_view new_text) {
  // One event key in the caller's merge, even with a null value, is enough to leave all three as
  // they stand in `merged`. The merge is tested and not `merged`, which may also hold keys from
  // the stored metadata.
  if (merge && merge->is_object()) {
    for (std::string_view key : kEventKeys) {
      if (merge->contains(key)) return merged;
    }
  }
  if (merged.is_object()) {
    // The old text's dates go first, so that none of them outlives the text it came from when the
    // new one has no dates.
    for (std::string_view key : kEventKeys) merged.erase(std::string(key));
  }
  return merge_event_dates(merged, new_text);
}

// The score halves with every half-life: importance 0.8, half-life 100 s and 200 s elapsed give
// 0.8 * 2^-2 = 0.2. A last access ahead of the clock counts as zero elapsed, so the score never
// exceeds a positive importance.
double decayed_score(double importance, double half_life, double elapsed_secs) {
  // Written as a negation so that a NaN half-life is caught along with zero and negative ones.
  // Such a memory counts as fully decayed.
  if (!(half_life > 0.0)) return 0.0;
  return importance * std::exp2(-std::max(elapsed_secs, 0.0) / half_life);
}

// Reads leniently: a field that is missing or of the wrong type keeps its default, and the others
// are still taken. `now` stands in for a missing `applied_at`. An empty rid is treated like a
// missing one.
ReplicatedCorrection parse_replicated_correction(const nlohmann::json& payload, double now) {
  ReplicatedCorrection out;
  out.applied_at = now;
  if (!payload.is_object()) return out;
  // Returns a pointer into `payload`, or null when the key is missing, so each test below can
  // check presence and type in one condition.
  auto field = [&](const char* key) -> const nlohmann::json* {
    auto it = payload.find(key);
    return it == payload.end() ? nullptr : &*it;
  };
  if (const auto* v = field("rid"); v && v->is_string() && !v->get_ref<const std::string&>().empty()) {
    out.rid = v->get<std::string>();
  }
  if (const auto* v = field("reembedded"); v && v->is_boolean()) out.reembedded = v->get<bool>();
  // A number written with a fraction, such as 2.0, is a float to the JSON library and is not
  // taken.
  if (const auto* v = field("revision_num"); v && v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      // A value above the signed range is left out; a cast would turn it into a negative revision
      // number.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out.revision_num = static_cast<std::int64_t>(u);
      }
    } else {
      out.revision_num = v->get<std::int64_t>();
    }
  }
  if (const auto* v = field("reason"); v && v->is_string()) out.reason = v->get<std::string>();
  if (const auto* v = field("applied_at"); v && v->is_number()) out.applied_at = v->get<double>();
  if (const auto* v = field("embedding_model"); v && v->is_string()) {
    out.embedding_model = v->get<std::string>();
  }
  if (const auto* v = field("new_text"); v && v->is_string()) out.new_text = v->get<std::string>();
  if (const auto* v = field("new_importance"); v && v->is_number()) {
    out.new_importance = v->get<double>();
  }
  if (const auto* v = field("new_valence"); v && v->is_number()) out.new_valence = v->get<double>();
  // An explicit null means no merge. Every other type is kept, and `merge_metadata` decides what a
  // non-object does.
  if (const auto* v = field("metadata_merge"); v && !v->is_null()) out.metadata_merge = *v;
  return out;
}

// ------------------------------------------------------------ point reads

Result<std::optional<Memory>> KorvaneDB::get_untracked(std::string_view rid) {
  // The query has no status condition, so a tombstoned memory is still found by its rid. A missing
  // rid is a success with an empty optional, which callers must tell apart from an error.
  ConnGuard guard = conn();
  KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare_cached(kSelectMemoryByRid));
  KV_TRY(stmt.bind_text(1, rid));
  KV_ASSIGN_OR_RETURN(bool found, stmt.step());
  if (!found) return std::optional<Memory>();
  KV_ASSIGN_OR_RETURN(Memory m, read_memory_row(stmt, encryption_.get()));
  return std::optional<Memory>(std::move(m));
}

// Only a read that finds a record is labelled: an error returns early and a miss skips the label.
Result<std::optional<Memory>> KorvaneDB::get(std::string_view rid) {
  KV_SPAN(span, kInfo, kLogLifecycle, "get", {"rid", rid});
  KV_ASSIGN_OR_RETURN(std::optional<Memory> m, get_untracked(rid));
  // Reading a record by its rid is evidence that the caller uses it; the
  // label is written after the read let go of the write connection.
  if (m) note_caller_used(rid);
  return m;
}

Result<std::optional<Memory>> KorvaneDB::get_memory(std::string_view rid) {
  std::optional<StoredMemoryRow> row;
  {
    // The row owns its strings, so it outlives the statement, and decryption and parsing run after
    // this scope has given the connection back. The guard is declared before the statement so that
    // the statement is destroyed first.
    ConnGuard guard = conn();
    KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare_cached(kSelectMemoryByRid));
    KV_TRY(stmt.bind_text(1, rid));
    KV_ASSIGN_OR_RETURN(bool found, stmt.step());
    if (!found) return std::optional<Memory>();
    KV_ASSIGN_OR_RETURN(row, read_stored_memory_row(stmt));
  }
  KV_ASSIGN_OR_RETURN(Memory m, open_memory_row(std::move(*row), encryption_.get()));
  return std::optional<Memory>(std::move(m));
}

// ------------------------------------------------------------ listings

Result<RecordsPage> KorvaneDB::list_records(const ListRecordsQuery& query) {
  KV_SPAN(span, kInfo, kLogLifecycle, "list_records",
          {"namespace", query.namespace_.value_or("None")}, {"kind", query.kind.value_or("None")},
          {"drive_id", query.drive_id.value_or("None")},
          {"memory_type", query.memory_type.value_or("None")},
          {"domain", query.domain.value_or("None")},
          {"since_rid", query.since_rid.value_or("None")},
          {"limit", static_cast<unsigned long long>(query.limit)}, {"order", query.order});
  const BuiltListing built = build_list_records(query);
  RecordsPage page;
  {
    ConnGuard guard = conn();
    KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare(built.sql));
    KV_TRY(bind_texts(stmt, built.texts));
    // The limit follows the filter texts: with two of them it is ?3.
    KV_TRY(stmt.bind_int64(static_cast<int>(built.texts.size() + 1), sql_count(query.limit)));
    KV_ASSIGN_OR_RETURN(page.records, read_memories(stmt, encryption_.get()));
  }
  // A full page may have more behind it, so it carries a cursor. Four records at a limit of 2 give
  // two pages with cursors and then an empty one without. The test for an empty page matters at a
  // limit of 0, where the sizes agree but there is no last record.
  if (!page.records.empty() && page.records.size() == query.limit) {
    page.next_cursor = page.records.back().rid;
  }
  return page;
}

// The head is the active memory with the largest rid in the namespace: a descending listing cut to
// one record. An empty namespace gives an empty optional.
Result<std::optional<Memory>> KorvaneDB::chain_head(std::string_view ns) {
  ListRecordsQuery query;
  query.namespace_ = std::string(ns);
  query.limit = 1;
  query.order = std::string(kDescending);
  KV_ASSIGN_OR_RETURN(RecordsPage page, list_records(query));
  if (page.records.empty()) return std::optional<Memory>();
  return std::optional<Memory>(std::move(page.records.back()));
}

Result<MemoriesPage> KorvaneDB::list_memories(std::uint64_t limit, std::uint64_t offset,
                                              const std::optional<std::string>& domain,
                                              const std::optional<std::string>& memory_type,
                                              const std::optional<std::string>& ns,
                                              std::string_view sort_by) {
  // The condition and its texts serve both statements, so the total and the page apply the same
  // filters.
  std::string where(kActiveCondition);
  std::vector<std::string> texts;
  const std::pair<const char*, const std::optional<std::string>*> filters[] = {
      {"domain", &domain}, {"type", &memory_type}, {"namespace", &ns}};
  for (const auto& [column, value] : filters) {
    if (!value->has_value()) continue;
    texts.push_back(**value);
    where += " AND " + std::string(column) + " = ?" + std::to_string(texts.size());
  }
  // Has no limit or offset, so the total counts every match and not just the page.
  const std::string count_sql = "SELECT COUNT(*) FROM memories WHERE " + where;
  const std::string page_sql = "SELECT " + std::string(kMemoryProjection) +
                               " FROM memories WHERE " + where + " ORDER BY " +
                               std::string(list_memories_order(sort_by)) + " LIMIT ?" +
                               std::to_string(texts.size() + 1) + " OFFSET ?" +
                               std::to_string(texts.size() + 2);
  MemoriesPage page;
  // One hold of the connection for both statements, so the total and the
  // page describe the same state of the store.
  ConnGuard guard = conn();
  {
    KV_ASSIGN_OR_RETURN(db::Statement count, guard->prepare(count_sql));
    KV_TRY(bind_texts(count, texts));
    KV_TRY(count.step_row());
    KV_ASSIGN_OR_RETURN(std::int64_t total, db::strict_int64(count, 0));
    page.total = static_cast<std::uint64_t>(total);
  }
  KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare(page_sql));
  KV_TRY(bind_texts(stmt, texts));
  // With one filter the limit is ?2 and the offset ?3, as numbered in `page_sql`.
  const int limit_param = static_cast<int>(texts.size() + 1);
  KV_TRY(stmt.bind_int64(limit_param, sql_count(limit)));
  KV_TRY(stmt.bind_int64(limit_param + 1, sql_count(offset)));
  KV_ASSIGN_OR_RETURN(page.memories, read_memories(stmt, encryption_.get()));
  return page;
}

// ------------------------------------------------------------ history

Result<std::vector<RecordRevision>> KorvaneDB::history(std::string_view rid) {
  // A rid that is unknown or was never corrected gives an empty list, not an error. The connection
  // is held while the rows are decrypted.
  ConnGuard guard = conn();
  KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare(kSelectHistory));
  KV_TRY(stmt.bind_text(1, rid));
  std::vector<RecordRevision> out;
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) break;
    RecordRevision r;
    KV_ASSIGN_OR_RETURN(r.revision_id, db::strict_text(stmt, 0));
    KV_ASSIGN_OR_RETURN(r.rid, db::strict_text(stmt, 1));
    KV_ASSIGN_OR_RETURN(r.revision_num, db::strict_int64(stmt, 2));
    KV_ASSIGN_OR_RETURN(std::string prior_text, db::strict_text(stmt, 3));
    KV_ASSIGN_OR_RETURN(std::string prior_metadata, db::strict_text(stmt, 4));
    KV_ASSIGN_OR_RETURN(r.prior_importance, db::strict_f64(stmt, 5));
    KV_ASSIGN_OR_RETURN(r.prior_valence, db::strict_f64(stmt, 6));
    KV_ASSIGN_OR_RETURN(r.reason, db::strict_text(stmt, 7));
    KV_ASSIGN_OR_RETURN(r.applied_at, db::strict_f64(stmt, 8));
    KV_ASSIGN_OR_RETURN(r.origin_actor, db::strict_text(stmt, 9));
    KV_ASSIGN_OR_RETURN(r.prior_embedding_model, db::strict_opt_text(stmt, 10));
    // The view points into the statement's current row, so it is turned into hex before the next
    // step. A NULL hash leaves the field at its default.
    if (!stmt.column_is_null(11)) r.prior_embedding_hash = hex_lower(stmt.column_blob_view(11));
    if (encryption_ != nullptr) {
      // An unreadable prior text or metadata fails the whole call; only the reason below may stay
      // as stored.
      KV_ASSIGN_OR_RETURN(r.prior_text, encryption_->decrypt_string(prior_text));
      KV_ASSIGN_OR_RETURN(prior_metadata, encryption_->decrypt_string(prior_metadata));
      // Reasons written before they were sealed read back as stored.
      if (Result<std::string> reason = encryption_->decrypt_string(r.reason); reason.ok()) {
        r.reason = std::move(*reason);
      }
    } else {
      r.prior_text = std::move(prior_text);
    }
    r.prior_metadata = parse_or_empty(prior_metadata);
    out.push_back(std::move(r));
  }
  return out;
}

// ------------------------------------------------------------ decay

Result<std::vector<DecayedMemory>> KorvaneDB::decay(double threshold) {
  KV_SPAN(span, kInfo, kLogLifecycle, "decay", {"threshold", threshold});
  // No score is below NaN: the listing would come back empty, which reads as
  // "nothing has decayed" rather than as the caller's mistake.
  if (std::isnan(threshold)) return Error::invalid_scalar("decay", "threshold", threshold);
  // Read once, so that every row is scored against the same moment.
  const double now = now_secs();
  ConnGuard guard = conn();
  // Only reports: no row is changed by being listed.
  KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare(kSelectDecayCandidates));
  std::vector<DecayedMemory> out;
  while (true) {
    KV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) break;
    // The three numbers are enough to score a row, so the text and the other columns wait until it
    // is known to be listed.
    KV_ASSIGN_OR_RETURN(double importance, db::strict_f64(stmt, 2));
    KV_ASSIGN_OR_RETURN(double half_life, db::strict_f64(stmt, 3));
    KV_ASSIGN_OR_RETURN(double last_access, db::strict_f64(stmt, 4));
    const double elapsed = now - last_access;
    // With a threshold of 0.25, an importance of 0.8 scores 0.4 after one half-life and is passed
    // over, then 0.2 after two and is listed.
    const double score = decayed_score(importance, half_life, elapsed);
    // Strictly below the threshold; a NaN score is never listed. Texts of
    // memories that are not listed are never opened.
    if (!(threshold > score)) continue;
    DecayedMemory d;
    KV_ASSIGN_OR_RETURN(d.rid, db::strict_text(stmt, 0));
    KV_ASSIGN_OR_RETURN(std::string stored, db::strict_text(stmt, 1));
    KV_ASSIGN_OR_RETURN(d.type, db::strict_text(stmt, 5));
    if (encryption_ != nullptr) {
      KV_ASSIGN_OR_RETURN(d.text, encryption_->decrypt_string(stored));
    } else {
      d.text = std::move(stored);
    }
    d.original_importance = importance;
    d.current_score = score;
    // Uses the raw elapsed time, which is below zero when the last access lies ahead of the clock;
    // only the score clamps it.
    d.days_since_access = elapsed / kSecsPerDay;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace korvane
