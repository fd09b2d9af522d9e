// What the markup repair and the vector refresh share: the identity of the
// embedder a vector was made with, the stored form of a new vector for a
// row's tier, and the batched compare-and-set apply phase.
//
// Thread safety: the functions take the write connection themselves, except
// where a connection is passed in; callers hold none.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/sqlite.h"

namespace korvane {

class KorvaneDB;

// The published embedding space and embedder, as one comparable value.
struct EmbedderStamp {
  std::uint64_t generation = 0;
  std::optional<std::string> digest;
  std::optional<std::string> name;
  bool has_embedder = false;

  bool operator==(const EmbedderStamp&) const = default;
};

EmbedderStamp current_embedder_stamp(const KorvaneDB& db);

// A vector of `text` by the active embedder, in the stored form of `tier`
// (sealed on an encrypted store). `embed_error` prefixes an embedder failure
// ("re-embed failed: " / "embed failed: "); a failure to seal or compress is
// "encrypt embedding failed: ". An embedder swapped while embedding gives
// kEmbedderChangedMessage. The error text goes into the report as it is.
struct StoredVector {
  Bytes blob;
  EmbedderStamp stamp;
};
Result<StoredVector> embed_for_tier(KorvaneDB& db, std::string_view text, std::string_view tier,
                                    std::string_view embed_error, std::string& failure);

// One prepared row of an apply phase.
struct PendingRewrite {
  std::string rid;
  std::string stored_text;  // exactly as scanned: the compare-and-set value
  std::string tier;         // as scanned: a tier move meanwhile skips the row
  Bytes blob;
  EmbedderStamp stamp;
};

// Runs `apply_row(conn, index)` for every pending row in holds of at most
// kUpkeepApplyBatch rows, each hold in the savepoint `savepoint` (`prepare`
// runs first in every hold, for a CREATE TABLE). Rows whose embedder stamp no
// longer matches the published one are not applied: `on_stale(index)`.
// `apply_row` returns whether the row changed. A failing statement rolls
// back its hold and ends the phase with `Database`; earlier holds stay.
struct ApplyCounts {
  std::uint64_t changed = 0;
  std::uint64_t skipped = 0;
};
Result<ApplyCounts> apply_in_batches(
    KorvaneDB& db, std::string_view savepoint, const std::vector<PendingRewrite>& rows,
    const std::function<Status(db::Connection&)>& prepare,
    const std::function<Result<bool>(db::Connection&, std::size_t)>& apply_row,
    const std::function<void(std::size_t)>& on_stale);

}  // namespace korvane
