// The learning methods of KorvaneDB: `run_learning` (one learning cycle,
// its report as JSON text), `last_learning_report` (the stored report of the
// last cycle) and `learned_weights` (the weights recall uses now).
#include <string>

#include "engine/engine.h"
#include "engine/learning/learning_cycle.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"
#include "py_types.h"

namespace korvane::py {
namespace {

const Signature kRunLearning("KorvaneDB", "run_learning", {},
                             "Run one learning cycle of the ranking weights: refit them from "
                             "labelled recalls, swap them in only when they do better on held-out "
                             "recalls, or roll back weights that have done worse since their swap. "
                             "Returns the cycle's report as JSON text.");
const Signature kLastLearningReport("KorvaneDB", "last_learning_report", {},
                                    "The JSON text of the last learning cycle's report, or None "
                                    "before the first cycle.");
const Signature kLearnedWeights("KorvaneDB", "learned_weights", {},
                                "The six ranking weights recall uses now, with their generation.");

PyObject* py_run_learning(PyKorvaneDB* self, const Args&) {
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    auto report = db->run_learning();
    if (!report.ok()) return raise_error(report.error());
    std::string text;
    if (!serialize_or_raise("result", text, [&] { return report->to_json(); })) return nullptr;
    return from_string(text);
  });
}

PyObject* py_last_learning_report(PyKorvaneDB* self, const Args&) {
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    auto report = db->last_learning_report();
    if (!report.ok()) return raise_error(report.error());
    return from_opt_string(*report);
  });
}

PyObject* py_learned_weights(PyKorvaneDB* self, const Args&) {
  return with_engine(self, [&](KorvaneDB* db) -> PyObject* {
    auto w = db->load_learned_weights();
    if (!w.ok()) return raise_error(w.error());
    return DictBuilder()
        .f64("w_sim", w->w_sim)
        .f64("w_decay", w->w_decay)
        .f64("w_recency", w->w_recency)
        .f64("gate_tau", w->gate_tau)
        .f64("alpha_imp", w->alpha_imp)
        .f64("keyword_boost", w->keyword_boost)
        .i64("generation", w->generation)
        .done();
  });
}

}  // namespace

std::vector<MethodEntry> learning_methods() {
  return {
      method<kRunLearning, py_run_learning>(),
      method<kLastLearningReport, py_last_learning_report>(),
      method<kLearnedWeights, py_learned_weights>(),
  };
}

}  // namespace korvane::py
