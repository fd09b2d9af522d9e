// Pattern methods of KorvaneDB: listing the patterns the mining pass keeps.
#include "engine/engine.h"
#include "engine/patterns/patterns.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"
#include "py_types.h"

namespace korvane::py {
namespace {

// The order of these parameters is a contract: the method below reads them by index, 0 to 2, so
// moving one here without changing its index there puts a value into the wrong variable.
const Signature kGetPatterns("KorvaneDB", "get_patterns",
                             {{"pattern_type", "None"}, {"status", "None"}, {"limit", "50"}});

// These keys are what Python callers look up, so renaming one breaks them.
PyObject* pattern_to_dict(const patterns::Pattern& p) {
  return DictBuilder()
      .str("pattern_id", p.pattern_id)
      .str("pattern_type", p.pattern_type)
      .str("status", p.status)
      .f64("confidence", p.confidence)
      .str("description", p.description)
      .set("evidence_rids", from_string_vec(p.evidence_rids))
      .set("entity_names", from_string_vec(p.entity_names))
      .json("context", p.context)
      .f64("first_seen", p.first_seen)
      .f64("last_confirmed", p.last_confirmed)
      .i64("occurrence_count", p.occurrence_count)
      .done();
}

KV_PY_METHOD(PyKorvaneDB, py_get_patterns, kGetPatterns, Borrow::kShared)
static PyObject* py_get_patterns_impl(PyKorvaneDB* self, const Args& args) {
  std::optional<std::string> pattern_type, status;
  std::uint64_t limit = 0;
  // Arguments are converted before the engine is asked for, so a bad argument is reported even
  // when there is no engine to use. The published limit is 50; the 0 above is only a starting
  // value.
  if (!args.get(0, pattern_type) || !args.get(1, status) || !args.get(2, limit)) return nullptr;
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  // Filtering, ordering and the limit are left to the engine; nothing here sorts or trims.
  auto found = patterns::get_patterns(*db, pattern_type, status, limit);
  if (!found.ok()) return raise_error(found.error());
  return to_py_list(*found, pattern_to_dict);
}

}  // namespace

std::vector<MethodEntry> patterns_methods() {
  return {
      {&kGetPatterns, py_get_patterns,
       "The mined patterns matching `pattern_type` and `status` (None: any), highest "
       "confidence first, at most `limit`."},
  };
}

}  // namespace korvane::py
