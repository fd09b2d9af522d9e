// The operation log's envelope and limits, shared by every writer of the
// `oplog` table.
//
// Every change to replicated state leaves one `oplog` row in the transaction
// that makes the change: applied rows (applied = 1) record what happened and
// are what peers exchange; pending rows (applied = 0) name deferred work that
// the materializer threads finish later. Rows are ordered by (hlc, op_id),
// never by insertion. The writers themselves are `KorvaneDB` operations
// (`log_op`, `log_op_in_tx`, `log_op_at_hlc_in_tx`, `log_op_pending`,
// `log_op_pending_in_tx`, `mark_op_applied`; oplog.cc) because they need the
// engine's clock, actor id, encryption and pending counter.
//
// Clock order: every writer ticks the clock inside the transaction that
// writes the stamped row, once that transaction holds the store's write lock
// (the tick refuses otherwise), so commit order equals clock order and an
// export cursor that reads "everything after (hlc, op_id)" never skips a row
// that commits late. Holding the write connection is not enough: it keeps out
// this handle's other threads, not other handles or processes on the file.
// The tick (`tick_hlc_on`) first takes the clock past the newest stamp in the
// log when another connection has committed since, so a handle sharing the
// file with one whose clock ran ahead does not stamp behind the rows that
// handle logged.
//
// Payloads are compact JSON with object keys in ascending byte order; on an
// encrypted store the column holds "ENCv1:" + Base64 of the sealed JSON.
//
// Back-pressure: writers of new pending work refuse with IngestQueueFull
// (retry hint 100 ms) once `kMaxPendingOps` rows are pending, so the
// 10,000th pending row is still accepted and the 10,001st is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/error.h"

namespace korvane {

inline constexpr std::int64_t kMaxPendingOps = 10000;
inline constexpr std::uint64_t kPendingRetryAfterMs = 100;

// IngestQueueFull for `pending` rows (current count, 10000, 100 ms).
Error pending_queue_full(std::int64_t pending);

// One row to append. `embedding_hash` and `embedding` are stored as given
// (NULL when absent); `op_id` is minted when absent.
struct OplogAppend {
  std::string_view op_type;
  std::optional<std::string> target_rid;
  const nlohmann::json* payload = nullptr;  // required unless `payload_text` is given
  // The payload already written as compact JSON with ascending keys; used
  // in place of `payload` when given.
  const std::string* payload_text = nullptr;
  std::optional<Digest32> embedding_hash;
  std::optional<std::vector<std::uint8_t>> embedding;
  std::optional<std::string> op_id;
  std::optional<std::uint64_t> applied_generation;
};

// Compact JSON text of `payload` with keys in ascending order; a value that
// cannot be written (text that is not UTF-8) is `Serialization`.
Result<std::string> serialize_oplog_payload(const nlohmann::json& payload);

}  // namespace korvane
