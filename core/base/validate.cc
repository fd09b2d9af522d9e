/*
 * Accepts an embedding only if it has the expected length and no NaN or infinite element. The
 * length is checked first, and the scan ends at the first bad element.
 */
#include "base/validate.h"

#include <cmath>
#include <string>

namespace korvane {

Status validate_embedding(std::string_view op, std::span<const float> values,
                          std::size_t expected) {
  if (values.size() != expected) {
    return Error::invalid_embedding(op, "dimension mismatch: expected " + std::to_string(expected) +
                                            ", got " + std::to_string(values.size()));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      // The index goes into the message and is also passed as a separate argument.
      return Error::invalid_embedding(op,
                                      "non-finite element " + format_double(values[i]) +
                                          " at index " + std::to_string(i),
                                      i);
    }
  }
  return ok_status();
}

}  // namespace korvane
