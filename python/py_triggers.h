// The trigger-check module functions (their bodies; module_functions.cc makes
// the entry points) and the class Trigger.
#pragma once

#include "binding.h"

namespace korvane::py {

extern const Signature kCheckDecayTriggers;
extern const Signature kCheckConsolidationTriggers;
extern const Signature kCheckAllTriggers;

PyObject* py_check_decay_triggers(const Args& args);
PyObject* py_check_consolidation_triggers(const Args& args);
PyObject* py_check_all_triggers(const Args& args);

}  // namespace korvane::py
