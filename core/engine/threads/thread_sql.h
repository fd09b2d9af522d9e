// Small SQL helpers shared by the thread views: numbered placeholder runs
// that start at any parameter, binding a run of texts, and walking a long
// list in chunks so no statement exceeds SQLite's variable limit.
//
// Thread safety: pure helpers over a statement the caller owns.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"

namespace korvane::thread_sql {

// Values per `IN (...)` list: far below SQLite's variable limit, so a list
// plus the statement's other parameters always fits.
inline constexpr std::size_t kInChunk = 500;

// "?s,?s+1,...,?s+n-1".
std::string placeholders_from(std::size_t start, std::size_t n);

// Binds values[i] at parameter start + i.
Status bind_texts(db::Statement& stmt, std::size_t start, std::span<const std::string> values);

// Calls fn(chunk) for consecutive chunks of at most kInChunk values; stops at
// the first error.
template <typename Fn>
Status for_each_chunk(std::span<const std::string> values, Fn&& fn) {
  for (std::size_t at = 0; at < values.size(); at += kInChunk) {
    const std::size_t n = std::min(kInChunk, values.size() - at);
    KV_TRY(fn(values.subspan(at, n)));
  }
  return ok_status();
}

}  // namespace korvane::thread_sql
