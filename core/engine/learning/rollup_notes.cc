// Rollup impressions, expansions and selections. See engine/learning/rollup.h.

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include "base/digest.h"
#include "base/hex.h"
#include "base/id.h"
#include "base/unicode_text.h"
#include "base/unix_time.h"
#include "engine/engine.h"
#include "engine/learning/rollup.h"
#include "engine/lifecycle/lifecycle_steps.h"

namespace korvane {
namespace {

// Records the serving side of a rollup's log: the impression, the children its expansion returned,
// and single selections made before finalisation. The id returned by the impression note is the
// key that the later calls take. An expansion needs the impression row, and a selection is stored
// only for a child row that the expansion wrote. Each operation checks its input first, then holds
// one connection guard from its first read to its last write. The hash and payload functions here
// touch no store; finalisation and the exports use the same hash.
constexpr std::string_view kRollupNamespace = "SELECT namespace FROM memories WHERE rid = ?1";
// OR IGNORE keeps the first row when an id comes again and also skips a row that fails a table
// constraint, without an error. The caller must therefore read the row back to learn what is
// stored.
constexpr std::string_view kInsertImpression =
    "INSERT OR IGNORE INTO rollup_impressions (impression_id, rollup_rid, query_hash, namespace, "
    "rank, score, requested_count, query_shape, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
    "?8, ?9)";
constexpr std::string_view kReadImpression =
    "SELECT rollup_rid, query_hash, namespace, rank, score, requested_count, query_shape FROM "
    "rollup_impressions WHERE impression_id = ?1";
constexpr std::string_view kExpansionHash =
    "SELECT expansion_payload_hash FROM rollup_impressions WHERE impression_id = ?1";
// COALESCE keeps the time of the first expansion, so a repeat does not move it.
constexpr std::string_view kMarkExpanded =
    "UPDATE rollup_impressions SET expansion_payload_hash = ?2, expanded_at = "
    "COALESCE(expanded_at, ?3) WHERE impression_id = ?1";
constexpr std::string_view kInsertChild =
    "INSERT OR IGNORE INTO rollup_impression_children (impression_id, child_rid, rank, score) "
    "VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kFinalizedAt =
    "SELECT outcome_finalized_at FROM rollup_impressions WHERE impression_id = ?1";
constexpr std::string_view kLabelExists =
    "SELECT EXISTS(SELECT 1 FROM rollup_impression_outcomes WHERE impression_id = ?1 AND "
    "child_rid = ?2 AND source = ?3)";
// The SELECT yields no row when the child was not returned by this impression, so nothing is
// inserted and no error arises; the caller sees it only through the change count.
constexpr std::string_view kInsertSelection =
    "INSERT OR IGNORE INTO rollup_impression_outcomes (outcome_id, impression_id, child_rid, "
    "source, created_at) SELECT ?1, ?2, ?3, ?4, ?5 WHERE EXISTS (SELECT 1 FROM "
    "rollup_impression_children WHERE impression_id = ?2 AND child_rid = ?3)";

constexpr std::string_view kQueryShapes[] = {"point", "list", "ordered_list", "summary", "other"};
// Without a separator, the lists [ab, c] and [a, bc] would give the same payload and so the same
// hash.
constexpr char kPayloadSeparator = '\0';

// What an impression row holds, as bound and as read back.
struct ImpressionPayload {
  std::string rollup_rid;
  std::string query_hash;
  std::string ns;
  std::int64_t rank = 0;
  double score = 0.0;
  std::optional<std::int64_t> requested_count;
  std::optional<std::string> query_shape;

  // Compares every payload field. The creation time is left out of the struct so that a repeat
  // made later still compares equal.
  bool operator==(const ImpressionPayload&) const = default;
};

// Absent and blank both become "no shape"; " LIST " becomes "list"; a word outside the table is
// refused.
Result<std::optional<std::string>> normalised_shape(const std::optional<std::string>& shape) {
  if (!shape || is_blank(*shape)) return std::optional<std::string>();
  const std::string word = ascii_lowercase(trim_unicode(*shape));
  for (std::string_view allowed : kQueryShapes) {
    if (word == allowed) return std::optional<std::string>(word);
  }
  return Error::invalid_input(
      "rollup impression query_shape must be point, list, ordered_list, summary, or other");
}

// Columns are read by position, so this must follow the column order of kReadImpression.
Result<ImpressionPayload> read_impression(db::Connection& conn, std::string_view id) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare(kReadImpression));
  KV_TRY(stmt.bind_text(1, id));
  KV_TRY(stmt.step_row());
  ImpressionPayload p;
  p.rollup_rid = stmt.column_text(0);
  p.query_hash = stmt.column_text(1);
  p.ns = stmt.column_text(2);
  p.rank = stmt.column_int64(3);
  p.score = stmt.column_double(4);
  p.requested_count = stmt.column_opt_int64(5);
  p.query_shape = stmt.column_opt_text(6);
  return p;
}

}  // namespace

std::string stable_text_hash(std::string_view text) { return hex_lower(blake3_256(text)); }

// Children are joined in the order given, so the same children in another order hash differently.
// The pair (a, 0.5), (b, no score) gives "a:3fe0000000000000", NUL, "b:none". Hashes of this text
// are stored, so a change of format would make repeats of older expansions be refused.
std::string rollup_expansion_payload(
    const std::vector<std::pair<std::string, std::optional<double>>>& children) {
  // One scored child switches the whole payload to the scored form. With no scores at all it stays
  // plain rids, so both expansion methods hash such a list alike.
  bool scored = false;
  for (const auto& child : children) scored = scored || child.second.has_value();
  std::string payload;
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (i > 0) payload.push_back(kPayloadSeparator);
    payload += children[i].first;
    if (!scored) continue;
    if (!children[i].second) {
      payload += ":none";
      continue;
    }
    // 16 hex digits and the terminator. The raw bits avoid decimal rounding, so two scores match
    // only if they are bit for bit equal.
    char bits[17];
    std::snprintf(bits, sizeof(bits), "%016llx",
                  static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(*children[i].second)));
    payload.push_back(':');
    payload += bits;
  }
  return payload;
}

Result<std::string> KorvaneDB::note_rollup_impression(
    std::string_view rollup_rid, std::string_view query_text, const std::optional<std::string>& ns,
    std::uint64_t rank, double score, const std::optional<std::string>& impression_id) {
  return note_rollup_impression_with_features(rollup_rid, query_text, ns, rank, score,
                                              std::nullopt, std::nullopt, impression_id);
}

// Validates, takes the namespace from the rollup's own record, inserts, then compares the stored
// row with the bound one. A first call and an exact repeat both end in a match and return the id.
Result<std::string> KorvaneDB::note_rollup_impression_with_features(
    std::string_view rollup_rid, std::string_view query_text, const std::optional<std::string>& ns,
    std::uint64_t rank, double score, std::optional<std::uint64_t> requested_count,
    const std::optional<std::string>& query_shape,
    const std::optional<std::string>& impression_id) {
  if (is_blank(rollup_rid) || is_blank(query_text) || !std::isfinite(score)) {
    return Error::invalid_input(
        "rollup impression requires non-empty rollup_rid/query_text and a finite score");
  }
  if (requested_count && *requested_count == 0) {
    return Error::invalid_input("rollup impression requested_count must be positive");
  }
  // Both are stored as signed 64-bit integers; a larger value would turn
  // negative there, fail the table's check and leave no row behind.
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (rank > kLargest || (requested_count && *requested_count > kLargest)) {
    return Error::invalid_input("rollup impression rank and requested_count must be at most " +
                                std::to_string(kLargest));
  }
  KV_ASSIGN_OR_RETURN(std::optional<std::string> shape, normalised_shape(query_shape));
  // A blank id counts as none and gets a new one, so a retry without an id cannot be matched to
  // its first call. A given id is stored trimmed; callers should pass on the returned id, because
  // the later notes look it up as given.
  const std::string id = impression_id && !is_blank(*impression_id)
                             ? std::string(trim_unicode(*impression_id))
                             : new_id();
  ImpressionPayload bound;
  bound.rollup_rid = std::string(rollup_rid);
  bound.query_hash = stable_text_hash(query_text);
  bound.rank = static_cast<std::int64_t>(rank);
  bound.score = score;
  if (requested_count) bound.requested_count = static_cast<std::int64_t>(*requested_count);
  bound.query_shape = shape;
  // Taken before waiting for the connection, so the wait does not count. Finalisation compares
  // this time with the age of omitted children.
  const double created_at = now_secs();

  ConnGuard guard = conn();
  {
    KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare(kRollupNamespace));
    KV_TRY(stmt.bind_text(1, rollup_rid));
    KV_ASSIGN_OR_RETURN(bool found, stmt.step());
    if (!found) return Error::not_found("rollup: " + std::string(rollup_rid));
    bound.ns = stmt.column_text(0);
  }
  // The caller's namespace is only a cross-check; without one, the rollup's own namespace is used.
  if (ns && *ns != bound.ns) {
    return Error::invalid_input("rollup " + std::string(rollup_rid) + " belongs to namespace " +
                                bound.ns + ", not " + *ns);
  }
  KV_ASSIGN_OR_RETURN(db::Statement insert, guard->prepare(kInsertImpression));
  KV_TRY(insert.bind_text(1, id));
  KV_TRY(insert.bind_text(2, bound.rollup_rid));
  KV_TRY(insert.bind_text(3, bound.query_hash));
  KV_TRY(insert.bind_text(4, bound.ns));
  KV_TRY(insert.bind_int64(5, bound.rank));
  KV_TRY(insert.bind_double(6, bound.score));
  KV_TRY(insert.bind_int64(7, bound.requested_count));
  KV_TRY(insert.bind_text(8, bound.query_shape));
  KV_TRY(insert.bind_double(9, created_at));
  KV_TRY(insert.run());
  // If id x was stored with rank 0 and comes again with rank 1, the insert is ignored, rank 0 is
  // read back, and the mismatch is refused here.
  KV_ASSIGN_OR_RETURN(ImpressionPayload stored, read_impression(*guard, id));
  if (!(stored == bound)) {
    return Error::invalid_input("impression_id " + id + " was already used with a different payload");
  }
  return id;
}

Result<std::uint64_t> KorvaneDB::note_rollup_expansion(std::string_view impression_id,
                                                       const std::vector<std::string>& child_rids) {
  std::vector<std::pair<std::string, std::optional<double>>> children;
  children.reserve(child_rids.size());
  for (const std::string& rid : child_rids) children.emplace_back(rid, std::nullopt);
  return note_rollup_expansion_with_scores(impression_id, children);
}

// Cleans the child list, hashes it, then marks the impression and writes the children in one
// transaction. Returns the number of children kept, also on a repeat.
Result<std::uint64_t> KorvaneDB::note_rollup_expansion_with_scores(
    std::string_view impression_id,
    const std::vector<std::pair<std::string, std::optional<double>>>& children) {
  for (const auto& child : children) {
    if (child.second && !std::isfinite(*child.second)) {
      return Error::invalid_input("rollup expansion child scores must be finite");
    }
  }
  // Blanks are dropped and the first occurrence of a rid wins, with its score: [" a ", "b", "a"]
  // keeps a and b and returns 2. The hash covers this cleaned list, so stray blanks or duplicates
  // do not turn a retry into a different payload.
  std::vector<std::pair<std::string, std::optional<double>>> kept;
  std::unordered_set<std::string> seen;
  for (const auto& [rid, score] : children) {
    std::string trimmed(trim_unicode(rid));
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    kept.emplace_back(std::move(trimmed), score);
  }
  const std::string hash = stable_text_hash(rollup_expansion_payload(kept));

  ConnGuard guard = conn();
  KV_ASSIGN_OR_RETURN(lifecycle::Tx tx, lifecycle::Tx::begin(*guard));
  {
    KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare(kExpansionHash));
    KV_TRY(stmt.bind_text(1, impression_id));
    KV_ASSIGN_OR_RETURN(bool found, stmt.step());
    if (!found) return Error::not_found("rollup impression: " + std::string(impression_id));
    // Null means not yet expanded. An equal hash goes on through the same statements, which leave
    // the existing rows as they are.
    const std::optional<std::string> stored = stmt.column_opt_text(0);
    if (stored && *stored != hash) {
      return Error::invalid_input("rollup impression " + std::string(impression_id) +
                                  " was expanded with a different child payload");
    }
  }
  {
    // Runs for an empty child list too: an expansion that returned nothing still counts as
    // expanded, which finalisation requires.
    KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare(kMarkExpanded));
    KV_TRY(stmt.bind_text(1, impression_id));
    KV_TRY(stmt.bind_text(2, hash));
    KV_TRY(stmt.bind_double(3, now_secs()));
    KV_TRY(stmt.run());
  }
  KV_ASSIGN_OR_RETURN(db::Statement insert, guard->prepare_cached(kInsertChild));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    insert.reset();
    KV_TRY(insert.bind_text(1, impression_id));
    KV_TRY(insert.bind_text(2, kept[i].first));
    // The rank is the zero-based position after cleaning, not the position in the caller's list.
    KV_TRY(insert.bind_int64(3, static_cast<std::int64_t>(i)));
    KV_TRY(insert.bind_double(4, kept[i].second));
    KV_TRY(insert.run());
  }
  KV_TRY(tx.commit());
  return static_cast<std::uint64_t>(kept.size());
}

// True only when a new label row was written. False covers an unknown impression, a child that was
// not returned, and a label already present.
Result<bool> KorvaneDB::note_rollup_selection(std::string_view impression_id,
                                              std::string_view child_rid,
                                              std::string_view source) {
  if (source != "selected" && source != "corrected") {
    return Error::invalid_input("rollup selection source must be 'selected' or 'corrected'");
  }
  ConnGuard guard = conn();
  {
    KV_ASSIGN_OR_RETURN(db::Statement stmt, guard->prepare(kFinalizedAt));
    KV_TRY(stmt.bind_text(1, impression_id));
    KV_ASSIGN_OR_RETURN(bool found, stmt.step());
    if (!found) return false;
    // Once finalised, the labels must stay as the stored outcome hash describes them: a late
    // repeat of a known label is answered with false, a new one is refused.
    if (!stmt.column_is_null(0)) {
      KV_ASSIGN_OR_RETURN(db::Statement exists, guard->prepare(kLabelExists));
      KV_TRY(exists.bind_text(1, impression_id));
      KV_TRY(exists.bind_text(2, child_rid));
      KV_TRY(exists.bind_text(3, source));
      KV_TRY(exists.step_row());
      if (exists.column_int64(0) != 0) return false;  // already part of the outcome
      return Error::invalid_input("rollup impression " + std::string(impression_id) +
                                  " already has a finalized outcome");
    }
  }
  KV_ASSIGN_OR_RETURN(db::Statement insert, guard->prepare(kInsertSelection));
  KV_TRY(insert.bind_text(1, new_id()));
  KV_TRY(insert.bind_text(2, impression_id));
  KV_TRY(insert.bind_text(3, child_rid));
  KV_TRY(insert.bind_text(4, source));
  KV_TRY(insert.bind_double(5, now_secs()));
  KV_TRY(insert.run());
  // The count belongs to the latest write on the connection, so it must be read before any other
  // statement writes.
  return guard->changes() > 0;
}

}  // namespace korvane
