// The one check every vector passes before it enters a store, an index or the
// scoring cache: the expected dimension and finite elements only.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/error.h"

namespace korvane {

// `op` is the fixed name of the calling operation, shown in the message.
// A length other than `expected` is "dimension mismatch: expected {}, got {}";
// otherwise the first NaN or infinity is "non-finite element {} at index {}"
// and the error carries its index.
Status validate_embedding(std::string_view op, std::span<const float> values,
                          std::size_t expected);

}  // namespace korvane
