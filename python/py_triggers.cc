// Trigger checks run the engine's detectors on demand and hand their proposed
// triggers to Python as immutable Trigger objects; nothing is persisted.
#include "py_triggers.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/cognition/triggers.h"
#include "module_parts.h"
#include "py_engine/engine_object.h"
#include "py_types.h"

namespace korvane::py {

// One proposed trigger, frozen at creation.
struct PyTrigger {
  // The C++ members are held by pointer because tp_alloc returns zeroed memory and runs no C++
  // constructors. The object owns every one of them, and trigger_dealloc is where they are freed.
  PyObject_HEAD
  std::string* trigger_type;
  std::string* reason;
  double urgency;
  std::vector<std::string>* source_rids;
  std::string* suggested_action;
  nlohmann::json* context;  // an object
};

namespace {

// Deleting a null pointer does nothing, so an object that was allocated but not fully filled in
// can also be torn down here.
void trigger_dealloc(PyObject* self) {
  auto* t = reinterpret_cast<PyTrigger*>(self);
  delete t->trigger_type;
  delete t->reason;
  delete t->source_rids;
  delete t->suggested_action;
  delete t->context;
  // A type made by PyType_FromSpec is referenced by each of its instances. The type pointer is
  // read while the object is still alive, and the reference is dropped only after tp_free, since
  // releasing it earlier could destroy the type whose tp_free is about to run.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* get_trigger_type(PyObject* self, void*) {
  return from_string(*reinterpret_cast<PyTrigger*>(self)->trigger_type);
}
PyObject* get_reason(PyObject* self, void*) {
  return from_string(*reinterpret_cast<PyTrigger*>(self)->reason);
}
PyObject* get_urgency(PyObject* self, void*) {
  return PyFloat_FromDouble(reinterpret_cast<PyTrigger*>(self)->urgency);
}
// Each read converts afresh, so a caller that appends to the returned list changes only its own
// copy and the trigger stays as it was.
PyObject* get_source_rids(PyObject* self, void*) {
  return from_string_vec(*reinterpret_cast<PyTrigger*>(self)->source_rids);
}
PyObject* get_suggested_action(PyObject* self, void*) {
  return from_string(*reinterpret_cast<PyTrigger*>(self)->suggested_action);
}
// The dict is likewise rebuilt on each read. Unlike the plain fields, this getter can raise
// ValueError, when the context is nested deeper than kMaxJsonDepth.
PyObject* get_context(PyObject* self, void*) {
  return json_to_py(*reinterpret_cast<PyTrigger*>(self)->context);
}

// The null setter in each entry makes the attribute read-only. The type keeps a pointer to this
// table instead of a copy, so the table must live as long as the type does and cannot be a local
// of trigger_type().
PyGetSetDef kTriggerGetSet[] = {
    {"trigger_type", get_trigger_type, nullptr, "The kind of trigger.", nullptr},
    {"reason", get_reason, nullptr, "A sentence explaining the trigger.", nullptr},
    {"urgency", get_urgency, nullptr, "Higher is more urgent.", nullptr},
    {"source_rids", get_source_rids, nullptr, "The memories the trigger is about.", nullptr},
    {"suggested_action", get_suggested_action, nullptr, "What the host should do.", nullptr},
    {"context", get_context, nullptr, "Detector-specific details.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The getters dereference their pointers unchecked, so Python must not be able to make an empty
// Trigger. triggers_to_list calls tp_alloc directly and does not pass through here.
PyObject* trigger_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for Trigger");
  return nullptr;
}

}  // namespace

PyTypeObject* trigger_type() {
  static PyTypeObject* type = [] {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(trigger_dealloc)},
        {Py_tp_getset, kTriggerGetSet},
        {Py_tp_new, reinterpret_cast<void*>(trigger_new)},
        {Py_tp_doc, const_cast<char*>("A proactive trigger proposed by a detector.")},
        {0, nullptr},
    };
    // Without the base-type flag Python cannot subclass Trigger. No garbage-collector support is
    // needed either, because the object holds C++ values and no references to other Python
    // objects.
    PyType_Spec spec = {"_korvanedb_native.Trigger", sizeof(PyTrigger), 0, Py_TPFLAGS_DEFAULT, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  }();
  return type;
}

const Signature kCheckDecayTriggers(
    nullptr, "check_decay_triggers",
    {{"db"}, {"importance_threshold", "0.5"}, {"decay_threshold", "0.1"}, {"max_triggers", "10"}},
    false);
const Signature kCheckConsolidationTriggers(nullptr, "check_consolidation_triggers",
                                            {{"db"}, {"min_active_memories", "10"}}, false);
const Signature kCheckAllTriggers(
    nullptr, "check_all_triggers",
    {{"db"}, {"importance_threshold", "0.5"}, {"decay_threshold", "0.1"}, {"max_triggers", "10"}},
    false);

namespace {

// The arguments shared by the decay and all-detector checks.
struct ThresholdArgs {
  PyKorvaneDB* db = nullptr;
  double importance = 0;
  double decay = 0;
  std::uint64_t max_triggers = 0;

  // The names here must match those in the signatures of both checks that use this struct.
  // Conversion stops at the first argument that fails and leaves the later fields at their initial
  // values.
  bool convert(const Args& args) {
    return get_db(args, "db", db) && args.get("importance_threshold", importance) &&
           args.get("decay_threshold", decay) && args.get("max_triggers", max_triggers);
  }
};

// Moves each engine trigger into a new Trigger object. The checks raise
// every engine error as RuntimeError with its display text.
PyObject* triggers_to_list(Result<std::vector<cognition::Trigger>> found) {
  if (!found.ok()) {
    PyErr_SetString(PyExc_RuntimeError, found.error().message().c_str());
    return nullptr;
  }
  PyTypeObject* type = trigger_type();
  if (!type) return nullptr;
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (cognition::Trigger& t : *found) {
    // The Ref owns the new object until the list has its own reference, so an early return frees
    // this trigger along with the list and those already in it.
    Ref obj(type->tp_alloc(type, 0));
    if (!obj) return nullptr;
    auto* p = reinterpret_cast<PyTrigger*>(obj.get());
    p->trigger_type = new std::string(std::move(t.trigger_type));
    p->reason = new std::string(std::move(t.reason));
    p->urgency = t.urgency;
    p->source_rids = new std::vector<std::string>(std::move(t.source_rids));
    p->suggested_action = new std::string(std::move(t.suggested_action));
    // A context that is not a JSON object, such as null, is replaced by an empty one, so Python
    // code can count on a dict here.
    p->context = new nlohmann::json(t.context.is_object() ? std::move(t.context)
                                                          : nlohmann::json::object());
    if (PyList_Append(list.get(), obj.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace

PyObject* py_check_decay_triggers(const Args& args) {
  ThresholdArgs a;
  const bool converted = a.convert(args);  // before `a.db` is read
  return with_db(a.db, converted, [&](KorvaneDB* db) {
    return triggers_to_list(
        cognition::check_decay_triggers(*db, a.importance, a.decay, a.max_triggers));
  });
}

// The minimum is signed, unlike max_triggers in ThresholdArgs, and is passed to the engine as it
// was converted.
PyObject* py_check_consolidation_triggers(const Args& args) {
  PyKorvaneDB* db = nullptr;
  std::int64_t min_active = 0;
  const bool converted = get_db(args, "db", db) && args.get("min_active_memories", min_active);
  return with_db(db, converted, [&](KorvaneDB* engine) {
    return triggers_to_list(cognition::check_consolidation_triggers(*engine, min_active));
  });
}

PyObject* py_check_all_triggers(const Args& args) {
  ThresholdArgs a;
  const bool converted = a.convert(args);  // before `a.db` is read
  return with_db(a.db, converted, [&](KorvaneDB* db) {
    return triggers_to_list(
        cognition::check_all_triggers(*db, a.importance, a.decay, a.max_triggers));
  });
}

}  // namespace korvane::py
