// The shared machinery of the repair and refresh passes.
#include "engine/upkeep/rewrite_support.h"

#include <algorithm>

#include "engine/engine.h"
#include "engine/index/search_state.h"
#include "engine/store/savepoint.h"
#include "engine/store/storage.h"
#include "engine/upkeep/upkeep.h"

namespace korvane {

// Gives the repair and refresh passes their embedding and write phases, tied together by a stamp
// that identifies the published embedder. embed_for_tier returns a vector with the stamp it was
// made under, and apply_in_batches writes a row only while that stamp still equals the one read
// for its batch. With no search state published, the stamp keeps its default values.
EmbedderStamp current_embedder_stamp(const KorvaneDB& db) {
  EmbedderStamp stamp;
  std::shared_ptr<const SearchState> state = db.search_state();
  if (!state) return stamp;
  stamp.generation = state->generation;
  stamp.digest = state->embedder_digest;
  stamp.name = state->embedder_name;
  stamp.has_embedder = state->embedder != nullptr;
  return stamp;
}

// Sets failure to the report text on each error path; on success it is left untouched.
Result<StoredVector> embed_for_tier(KorvaneDB& db, std::string_view text, std::string_view tier,
                                    std::string_view embed_error, std::string& failure) {
  const EmbedderStamp before = current_embedder_stamp(db);
  Result<std::vector<float>> vector = db.embed(text);
  if (!vector.ok()) {
    failure = std::string(embed_error) + vector.error().message();
    return std::move(vector).error();
  }
  const EmbedderStamp after = current_embedder_stamp(db);
  // Equal stamps on both sides of the call tie the vector to one embedder; if they differ, it
  // could belong to either space.
  if (before != after) {
    failure = std::string(kEmbedderChangedMessage);
    return Error::invalid_input(failure);
  }
  Result<Bytes> blob = tier == kTierCold ? cold_vector_blob(*vector, db.encryption())
                                         : hot_vector_blob(*vector, db.encryption());
  if (!blob.ok()) {
    failure = "encrypt embedding failed: " + blob.error().message();
    return std::move(blob).error();
  }
  return StoredVector{std::move(blob).value(), after};
}

// Sorts each row into one of three outcomes: changed, skipped because its update matched nothing,
// or stale, which goes to on_stale and enters neither count.
Result<ApplyCounts> apply_in_batches(
    KorvaneDB& db, std::string_view savepoint, const std::vector<PendingRewrite>& rows,
    const std::function<Status(db::Connection&)>& prepare,
    const std::function<Result<bool>(db::Connection&, std::size_t)>& apply_row,
    const std::function<void(std::size_t)>& on_stale) {
  ApplyCounts counts;
  for (std::size_t start = 0; start < rows.size(); start += kUpkeepApplyBatch) {
    const std::size_t end = std::min(rows.size(), start + kUpkeepApplyBatch);
    // Read before the hold: a swap publishes without the write connection,
    // and a row is only written under the stamp it was embedded with.
    const EmbedderStamp now = current_embedder_stamp(db);
    ConnGuard guard = db.conn();
    // Runs before the savepoint opens, so a rollback of the batch does not undo it.
    KV_TRY(prepare(*guard));
    // Declared after guard and so destroyed first: on an early return the savepoint ends while the
    // connection is still held.
    KV_ASSIGN_OR_RETURN(SavepointGuard sp, SavepointGuard::open(guard->raw(), savepoint));
    for (std::size_t i = start; i < end; ++i) {
      if (rows[i].stamp != now) {
        on_stale(i);
        continue;
      }
      KV_ASSIGN_OR_RETURN(bool changed, apply_row(*guard, i));
      if (changed) {
        ++counts.changed;
      } else {
        ++counts.skipped;
      }
    }
    // Reached only when no row of the batch failed; skipped and stale rows do not prevent it.
    KV_TRY(sp.release());
  }
  return counts;
}

}  // namespace korvane
