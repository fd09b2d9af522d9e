// Placeholder runs and text binding for the thread views.
#include "engine/threads/thread_sql.h"

namespace korvane::thread_sql {

// Builds numbered SQL parameter runs and binds texts to them; given the same start, value i lands
// on parameter start + i. Start 3 with n 2 gives "?3,?4", and n 0 gives an empty string.
std::string placeholders_from(std::size_t start, std::size_t n) {
  std::string out;
  out.reserve(n * 6);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += '?';
    out += std::to_string(start + i);
  }
  return out;
}

Status bind_texts(db::Statement& stmt, std::size_t start, std::span<const std::string> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    KV_TRY(stmt.bind_text(static_cast<int>(start + i), values[i]));
  }
  return ok_status();
}

}  // namespace korvane::thread_sql
