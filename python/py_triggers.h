// The trigger-check module functions and the class Trigger.
#pragma once

#include "binding.h"

namespace korvane::py {

extern const Signature kCheckDecayTriggers;
extern const Signature kCheckConsolidationTriggers;
extern const Signature kCheckAllTriggers;

KV_PY_ENTRY(py_check_decay_triggers);
KV_PY_ENTRY(py_check_consolidation_triggers);
KV_PY_ENTRY(py_check_all_triggers);

}  // namespace korvane::py
