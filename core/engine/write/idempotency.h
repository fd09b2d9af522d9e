// Idempotency claims: answering a retried keyed write with the first write's
// rid, and refusing the same key with another payload.
//
// A host that retries a write (after a timeout, its own crash, a lost reply)
// passes the same idempotency key. Keys are scoped by the store's actor id
// (the origin actor) and the namespace. The durable record of a keyed write
// is its claim row in `idempotency_claims`, inserted in state 'committed' in
// the same transaction as the write itself, so a claim exists exactly when
// its write committed; a claim is never updated or deleted here and outlives
// the record it names (forgetting a record does not free its key).
//
// Two operations serve the writers: a read-only probe before the write (and
// again under the write-connection lock), and the claim itself inside the
// write's transaction, whose ON CONFLICT clause is the serialization point
// for concurrent retries of one key. Both decide with `resolve_existing`.
//
// Thread safety: both run on the write connection, under its mutex, held by
// the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "base/error.h"
#include "base/sqlite.h"

namespace korvane {

// Longest key accepted, in bytes.
inline constexpr std::size_t kMaxIdempotencyKeyBytes = 512;

// The key's form: at most 512 bytes (tested first) and not blank.
// InvalidIdempotencyKey otherwise.
Status validate_idempotency_key(std::string_view key);

// An existing claim row.
struct ClaimRow {
  std::string rid;
  std::vector<std::uint8_t> payload_digest;
  std::string state;
};

// The existing rid when the stored digest is exactly `expected` and the claim
// is committed (a replay); IdempotencyConflict otherwise.
Result<std::string> resolve_existing(std::string_view ns, const Digest32& expected,
                                     const ClaimRow& existing);

// Nothing when no claim holds the scoped key; else what `resolve_existing`
// decides. Read-only.
Result<std::optional<std::string>> probe_committed_claim(db::Connection& conn,
                                                         std::string_view origin_actor,
                                                         std::string_view ns, std::string_view key,
                                                         const Digest32& digest);

// The rid of the committed claim of the scoped key, whatever payload it was
// made with; nothing when there is none. For a write whose key already pins
// what it writes (a synthesis key carries its evidence version), whose
// other values may drift between retries. Read-only.
Result<std::optional<std::string>> committed_claim_rid(db::Connection& conn,
                                                       std::string_view origin_actor,
                                                       std::string_view ns, std::string_view key);

// The claim a keyed write makes inside its transaction.
struct Claim {
  std::string_view origin_actor;
  std::string_view ns;
  std::string_view key;
  std::string_view rid;
  Digest32 digest{};
  std::string_view op_id;
  std::string_view route;  // "sync", "queued" or "batch"
  std::uint64_t generation = 0;
};

// Inserts the claim (nothing returned: go on writing), or, when the key is
// taken, what `resolve_existing` decides about the holder (a rid: abandon the
// transaction and answer with it).
Result<std::optional<std::string>> claim_in_tx(db::Connection& conn, const Claim& claim);

}  // namespace korvane
