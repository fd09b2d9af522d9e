// Entry points of engine families that are not built yet, in the least form
// their callers need. None of them invents a result: post-open work that
// cannot run yet does nothing.
//
// When a family lands, it takes its functions over in its own file and they
// leave this one.

#include "engine/store/open_steps.h"

namespace korvane {}  // namespace korvane
