// The store's key/value table `meta`: the generic reader and writer, and the
// number parsers shared by the settings and the open sequence.
//
// Values are always text; an absent key means "not set". These helpers take a
// connection rather than the engine so they can run inside a caller's
// transaction or before the engine exists (the open sequence).
//
// Thread safety: as the connection passed in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sqlite.h"

namespace korvane {

// The default synthesis fan-out cap when meta holds none.
inline constexpr std::uint64_t kDefaultSynthesisFanoutCap = 64;
// Caps are handed to SQL as signed 64-bit integers.
inline constexpr std::uint64_t kMaxSynthesisFanoutCap = 9223372036854775807ULL;

// `SELECT value FROM meta WHERE key = ?1`: the text, nothing for no row, or
// `Database` (a value that is not text included).
Result<std::optional<std::string>> get_meta(db::Connection& conn, std::string_view key);

// `INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)`.
Status put_meta(db::Connection& conn, std::string_view key, std::string_view value);

// An unsigned decimal: an optional single leading "+", then one or more
// digits 0-9 and nothing else (no blanks), no overflow of 64 bits.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// A signed 32-bit decimal: an optional "+" or "-", then digits only.
std::optional<std::int32_t> parse_i32_decimal(std::string_view text);

// The stored fan-out cap: absent gives 64; a value must parse as above and
// lie in 1..=9223372036854775807, else InvalidInput
// "meta.synthesis_fanout_cap must be in 1..={max}, got \"{text}\"".
Result<std::uint64_t> synthesis_fanout_cap_from_conn(db::Connection& conn);

}  // namespace korvane
