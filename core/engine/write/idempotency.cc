/*
 * Stores and looks up the claim rows that let a retried keyed write be answered with the first
 * write's rid. Each lookup goes through one scoped read by actor, namespace and key; the probe and
 * the claim then hand the row they found to the same decision on digest and state. The claim
 * inserts first and reads only when the insert changed nothing, so the table's unique key, not an
 * earlier probe, settles which of two writers wins.
 */
#include "engine/write/idempotency.h"

#include <algorithm>

#include "base/unicode_text.h"
#include "base/unix_time.h"

namespace korvane {
namespace {

// The column order is the field order of ClaimRow, which `read_claim` fills by position.
constexpr std::string_view kSelectClaim =
    "SELECT rid, payload_digest, state FROM idempotency_claims "
    "WHERE origin_actor = ?1 AND namespace = ?2 AND idempotency_key = ?3";
// DO NOTHING turns a taken key into zero changed rows instead of an error; `claim_in_tx` relies on
// that. The literal state must stay equal to `kCommitted`, or every replay would be refused.
constexpr std::string_view kInsertClaim =
    "INSERT INTO idempotency_claims (origin_actor, namespace, idempotency_key, rid, "
    "payload_digest, op_id, route, generation, state, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'committed', ?9) "
    "ON CONFLICT(origin_actor, namespace, idempotency_key) DO NOTHING";
constexpr std::string_view kCommitted = "committed";

// The conflict target of the insert makes the three columns unique, so one step reads all there
// is. An absent row is an empty optional, not an error.
Result<std::optional<ClaimRow>> read_claim(db::Connection& conn, std::string_view origin_actor,
                                           std::string_view ns, std::string_view key) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare_cached(kSelectClaim));
  KV_TRY(stmt.bind_text(1, origin_actor));
  KV_TRY(stmt.bind_text(2, ns));
  KV_TRY(stmt.bind_text(3, key));
  KV_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return std::optional<ClaimRow>();
  return std::optional<ClaimRow>(
      ClaimRow{stmt.column_text(0), stmt.column_blob(1), stmt.column_text(2)});
}

}  // namespace

Status validate_idempotency_key(std::string_view key) {
  // Counts bytes, not characters: 512 bytes pass and 513 are refused, so a key in a multi-byte
  // script reaches the limit with fewer characters.
  if (key.size() > kMaxIdempotencyKeyBytes) {
    return Error::invalid_idempotency_key("key is " + std::to_string(key.size()) +
                                          " bytes; max " +
                                          std::to_string(kMaxIdempotencyKeyBytes));
  }
  if (is_blank(key)) return Error::invalid_idempotency_key("key is empty or whitespace-only");
  return ok_status();
}

Result<std::string> resolve_existing(std::string_view ns, const Digest32& expected,
                                     const ClaimRow& existing) {
  // The stored blob can have any length. Comparing sizes first keeps `std::equal` from reading
  // past its end and refuses a digest that is only a prefix.
  const bool same = existing.payload_digest.size() == expected.size() &&
                    std::equal(expected.begin(), expected.end(), existing.payload_digest.begin());
  if (!same) {
    return Error::idempotency_conflict(
        ns, existing.rid,
        "same idempotency key with a DIFFERENT payload — the first write's content stands; "
        "change the key or the payload");
  }
  // Reached only with a matching digest: a different payload is reported as such whatever the
  // claim's state.
  if (existing.state != kCommitted) {
    return Error::idempotency_conflict(
        ns, existing.rid,
        "claim is in state '" + existing.state +
            "', not 'committed' — a crashed prior attempt; the recovery sweep that reconciles "
            "this is not yet implemented");
  }
  return existing.rid;
}

Result<std::optional<std::string>> probe_committed_claim(db::Connection& conn,
                                                         std::string_view origin_actor,
                                                         std::string_view ns, std::string_view key,
                                                         const Digest32& digest) {
  KV_ASSIGN_OR_RETURN(std::optional<ClaimRow> row, read_claim(conn, origin_actor, ns, key));
  if (!row) return std::optional<std::string>();
  KV_ASSIGN_OR_RETURN(std::string rid, resolve_existing(ns, digest, *row));
  return std::optional<std::string>(std::move(rid));
}

Result<std::optional<std::string>> committed_claim_rid(db::Connection& conn,
                                                       std::string_view origin_actor,
                                                       std::string_view ns, std::string_view key) {
  KV_ASSIGN_OR_RETURN(std::optional<ClaimRow> row, read_claim(conn, origin_actor, ns, key));
  // A claim in another state counts as none here, whereas `probe_committed_claim` reports it as a
  // conflict.
  if (!row || row->state != kCommitted) return std::optional<std::string>();
  return std::optional<std::string>(std::move(row->rid));
}

Result<std::optional<std::string>> claim_in_tx(db::Connection& conn, const Claim& claim) {
  {
    KV_ASSIGN_OR_RETURN(db::Statement stmt, conn.prepare_cached(kInsertClaim));
    KV_TRY(stmt.bind_text(1, claim.origin_actor));
    KV_TRY(stmt.bind_text(2, claim.ns));
    KV_TRY(stmt.bind_text(3, claim.key));
    KV_TRY(stmt.bind_text(4, claim.rid));
    KV_TRY(stmt.bind_blob(5, claim.digest.data(), claim.digest.size()));
    KV_TRY(stmt.bind_text(6, claim.op_id));
    KV_TRY(stmt.bind_text(7, claim.route));
    KV_TRY(stmt.bind_int64(8, static_cast<std::int64_t>(claim.generation)));
    KV_TRY(stmt.bind_double(9, now_secs()));
    KV_TRY(stmt.run());
  }
  // Must follow the insert before any other write on this connection, since the count is that of
  // the latest one. One means the key is now ours; zero means another claim holds it.
  if (conn.changes() == 1) return std::optional<std::string>();
  KV_ASSIGN_OR_RETURN(std::optional<ClaimRow> row,
                      read_claim(conn, claim.origin_actor, claim.ns, claim.key));
  // The insert met a holder that the read cannot find, so there is no rid to name and the conflict
  // carries an empty one.
  if (!row) {
    return Error::idempotency_conflict(
        claim.ns, "",
        "claim row vanished between ON CONFLICT and read-back (engine invariant violation — "
        "retry; if it persists, the claims table is being mutated outside the engine)");
  }
  // On a replay the rid returned is the holder's, not `claim.rid`, which was never stored.
  KV_ASSIGN_OR_RETURN(std::string rid, resolve_existing(claim.ns, claim.digest, *row));
  return std::optional<std::string>(std::move(rid));
}

}  // namespace korvane
