// Small helpers the pack files share for building their error messages.
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvane::pack {

// The SQLite text inside a Database error, without the "database error: "
// that the pack messages would otherwise repeat ("pack at x could not be
// opened: unable to open database file").
inline std::string sqlite_reason(const Error& e) {
  static constexpr std::string_view kPrefix = "database error: ";
  std::string_view m = e.message();
  if (m.starts_with(kPrefix)) m.remove_prefix(kPrefix.size());
  return std::string(m);
}

}  // namespace korvane::pack
