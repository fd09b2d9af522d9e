// Upkeep methods of KorvaneDB that the host runs by hand: the source-turn
// repair, chunk vectors for long records, and the skill-outcome count.
#include "engine/engine.h"
#include "engine/sessions/source_turns.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"
#include "py_types.h"

namespace korvane::py {
namespace {

// Gives the host manual control over maintenance work on the store. The handlers hold no progress
// between calls: a backfill call does one batch and returns a report, and the host decides whether
// to call again. The other two take no arguments and return plain numbers.
const Signature kMaintainSourceTurnBackfill("KorvaneDB", "maintain_source_turn_backfill",
                                            {{"batch", "10000"}},
                                            "Repair one batch (at most `batch` rows, 1 to 10000) "
                                            "of the stored source-turn columns. Call it until the "
                                            "result says complete; each call commits its batch.");
const Signature kSkillOutcomeCount("KorvaneDB", "skill_outcome_count", {},
                                   "The number of rows in the store's skill-outcome timeline.");
const Signature kRechunkLongRecords("KorvaneDB", "rechunk_long_records", {},
                                    "Give chunk vectors to stored memories longer than the "
                                    "detected embedder window. Returns (memories chunked, chunk "
                                    "vectors written); (0, 0) while no window is known.");

// Does not loop, so 25000 rows at the default batch of 10000 need at least three calls. The 1 to
// 10000 range is not checked here; the batch goes to the engine function as given, and a refusal
// comes back as a failed Result.
PyObject* py_maintain_source_turn_backfill(PyKorvaneDB* self, const Args& args) {
  std::uint64_t batch = 0;
  return with_engine(self, args.get("batch", batch), [&](KorvaneDB* db) -> PyObject* {
    auto progress = maintain_source_turn_backfill(*db, batch);
    if (!progress.ok()) return raise_error(progress.error());
    // Through a byte-ordered JSON object, like every upkeep report.
    return json_to_py(nlohmann::json(progress->to_json()));
  });
}

// The row count is signed in the conversion, like oplog_plaintext_rows, whereas the chunk counts
// below are unsigned.
PyObject* py_skill_outcome_count(PyKorvaneDB* self, const Args&) {
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    auto count = db->skill_outcome_count();
    if (!count.ok()) return raise_error(count.error());
    return PyLong_FromLongLong(*count);
  });
}

PyObject* py_rechunk_long_records(PyKorvaneDB* self, const Args&) {
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    auto counts = db->rechunk_long_records();
    if (!counts.ok()) return raise_error(counts.error());
    // Each K reads an unsigned long long from a variadic call, where no conversion to the right
    // type takes place, so the casts are required. The parentheses make the result a two-item
    // tuple: memories first, vectors second.
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(counts->first),
                         static_cast<unsigned long long>(counts->second));
  });
}

}  // namespace

// A row added here needs its own Signature, because the name and parameters that Python sees come
// from that object and not from the handler.
std::vector<MethodEntry> upkeep_methods() {
  return {
      method<kMaintainSourceTurnBackfill, py_maintain_source_turn_backfill>(),
      method<kSkillOutcomeCount, py_skill_outcome_count>(),
      method<kRechunkLongRecords, py_rechunk_long_records>(),
  };
}

}  // namespace korvane::py
