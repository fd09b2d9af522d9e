// The learning methods of KorvaneDB: `run_learning` (one learning cycle,
// its report as JSON text), `last_learning_report` (the stored report of the
// last cycle) and `learned_weights` (the weights recall uses now).
#include <exception>
#include <string>

#include "engine/engine.h"
#include "engine/learning/learning_cycle.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"
#include "py_types.h"

namespace korvane::py {
namespace {

// Exposes the engine's learning calls to Python and hands back what they produce as text, None or
// a dict. Each method asks `engine_or_raise` for the engine and returns nullptr when there is
// none, then makes one engine call and turns a failed result into a Python exception through
// `raise_error`. The bodies are the `_impl` functions; `learning_methods` pairs the entry points
// made by KV_PY_METHOD with their signatures and doc texts.
const Signature kRunLearning("KorvaneDB", "run_learning", {});
const Signature kLastLearningReport("KorvaneDB", "last_learning_report", {});
const Signature kLearnedWeights("KorvaneDB", "learned_weights", {});

KV_PY_METHOD(PyKorvaneDB, py_run_learning, kRunLearning, Borrow::kShared)
static PyObject* py_run_learning_impl(PyKorvaneDB* self, const Args&) {
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto report = db->run_learning();
  if (!report.ok()) return raise_error(report.error());
  std::string text;
  // The cycle has already finished here, so a serialization failure undoes none of its work. The
  // exception is caught because it must not unwind into the interpreter's C code; the caller gets
  // a RuntimeError instead.
  try {
    text = report->to_json();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "result serialization failed: %s", e.what());
    return nullptr;
  }
  return from_string(text);
}

KV_PY_METHOD(PyKorvaneDB, py_last_learning_report, kLastLearningReport, Borrow::kShared)
static PyObject* py_last_learning_report_impl(PyKorvaneDB* self, const Args&) {
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto report = db->last_learning_report();
  if (!report.ok()) return raise_error(report.error());
  // Success has two outcomes: a stored report comes back as its text, and an empty optional comes
  // back as None rather than as an error.
  return from_opt_string(*report);
}

KV_PY_METHOD(PyKorvaneDB, py_learned_weights, kLearnedWeights, Borrow::kShared)
static PyObject* py_learned_weights_impl(PyKorvaneDB* self, const Args&) {
  KorvaneDB* db = self->engine_or_raise();
  if (!db) return nullptr;
  auto w = db->load_learned_weights();
  if (!w.ok()) return raise_error(w.error());
  // The generation is a counter and goes out as an integer, while the six weights go out as
  // floats.
  return DictBuilder()
      .f64("w_sim", w->w_sim)
      .f64("w_decay", w->w_decay)
      .f64("w_recency", w->w_recency)
      .f64("gate_tau", w->gate_tau)
      .f64("alpha_imp", w->alpha_imp)
      .f64("keyword_boost", w->keyword_boost)
      .i64("generation", w->generation)
      .done();
}

}  // namespace

std::vector<MethodEntry> learning_methods() {
  return {
      {&kRunLearning, py_run_learning,
       "Run one learning cycle of the ranking weights: refit them from labelled recalls, "
       "swap them in only when they do better on held-out recalls, or roll back weights "
       "that have done worse since their swap. Returns the cycle's report as JSON text."},
      {&kLastLearningReport, py_last_learning_report,
       "The JSON text of the last learning cycle's report, or None before the first cycle."},
      {&kLearnedWeights, py_learned_weights,
       "The six ranking weights recall uses now, with their generation."},
  };
}

}  // namespace korvane::py
