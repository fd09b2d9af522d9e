// Memory methods of KorvaneDB: record, recall, reads and lifecycle.
#include "engine/engine.h"
#include "py_engine/engine_object.h"
#include "py_errors.h"
#include "py_types.h"

namespace korvane::py {

std::vector<MethodEntry> memory_methods() { return {}; }

}  // namespace korvane::py
