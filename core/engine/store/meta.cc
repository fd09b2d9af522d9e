// The meta table reader/writer and the store settings of the engine.

#include "engine/store/meta.h"

#include <cstdio>

#include "base/debug_quoted.h"
#include "engine/engine.h"
#include "engine/store/savepoint.h"

namespace korvane {

namespace {

constexpr std::string_view kStatusReadPolicyKey = "status_read_policy";
constexpr std::string_view kProvenanceGateModeKey = "provenance_gate_mode";
constexpr std::string_view kSynthesisFanoutCapKey = "synthesis_fanout_cap";
constexpr std::string_view kLastLearningReportKey = "last_learning_report";

constexpr std::string_view kPolicyExcludeSuperseded = "exclude_superseded";
constexpr std::string_view kPolicyLegacy = "legacy";

constexpr int kDecimalBase = 10;

}  // namespace

Result<std::optional<std::string>> get_meta(db::Connection& conn, std::string_view key) {
  KV_ASSIGN_OR_RETURN(db::Statement stmt,
                      conn.prepare_cached("SELECT value FROM meta WHERE key = ?1"));
  KV_TRY(stmt.bind_text(1, key));
  KV_ASSIGN_OR_RETURN(bool row, stmt.step());
  // No row and a NULL value differ: the first means the key is not set, the second is an error
  // below.
  if (!row) return std::optional<std::string>();
  switch (stmt.column_type(0)) {
    case db::ColumnType::kText:
      return std::optional<std::string>(stmt.column_text(0));
    case db::ColumnType::kNull:
      return Error::database("Invalid column type Null at index: 0, name: value");
    case db::ColumnType::kInteger:
      return Error::database("Invalid column type Integer at index: 0, name: value");
    case db::ColumnType::kFloat:
      return Error::database("Invalid column type Real at index: 0, name: value");
    case db::ColumnType::kBlob:
      // Blob leaves the switch for the shared return, which also covers a type value outside the
      // enum.
      break;
  }
  return Error::database("Invalid column type Blob at index: 0, name: value");
}

Status put_meta(db::Connection& conn, std::string_view key, std::string_view value) {
  KV_ASSIGN_OR_RETURN(
      db::Statement stmt,
      conn.prepare_cached("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)"));
  KV_TRY(stmt.bind_text(1, key));
  KV_TRY(stmt.bind_text(2, value));
  return stmt.run();
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow wraps silently. From 1844674407370955161 a
    // next digit 5 just reaches the 64-bit maximum, while for 6 the bound falls to
    // 1844674407370955160 and the text is refused.
    if (value > (UINT64_MAX - digit) / kDecimalBase) return std::nullopt;
    value = value * kDecimalBase + digit;
  }
  return value;
}

std::optional<std::int32_t> parse_i32_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto magnitude = parse_unsigned_decimal(text);
  // parse_unsigned_decimal would accept a second "+".
  if (!magnitude || text.empty() || text.front() == '+') return std::nullopt;
  constexpr std::uint64_t kMaxPositive = INT32_MAX;
  // The negative range reaches one further: -2147483648 parses and 2147483648 does not.
  constexpr std::uint64_t kMaxNegative = kMaxPositive + 1;
  if (negative) {
    if (*magnitude > kMaxNegative) return std::nullopt;
    // Negated in 64 bits, because 2147483648 has no positive 32-bit form.
    return static_cast<std::int32_t>(-static_cast<std::int64_t>(*magnitude));
  }
  if (*magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int32_t>(*magnitude);
}

Result<std::uint64_t> synthesis_fanout_cap_from_conn(db::Connection& conn) {
  KV_ASSIGN_OR_RETURN(auto stored, get_meta(conn, kSynthesisFanoutCapKey));
  if (!stored) return kDefaultSynthesisFanoutCap;
  auto cap = parse_unsigned_decimal(*stored);
  // The parser alone would let through 0 and values up to 18446744073709551615.
  if (!cap || *cap < 1 || *cap > kMaxSynthesisFanoutCap) {
    return Error::invalid_input("meta.synthesis_fanout_cap must be in 1..=" +
                                std::to_string(kMaxSynthesisFanoutCap) + ", got " +
                                debug_quoted(*stored));
  }
  return *cap;
}

// ------------------------------------------------------- engine settings

Status KorvaneDB::set_status_read_policy(bool exclude_superseded) {
  // Holds the connection across both the row and the mirrored flag, so another setter cannot come
  // between them and leave the two apart.
  ConnGuard guard = conn();
  // The handle keeps the setting beside its row.
  KV_TRY(refuse_inside_host_transaction(guard->raw()));
  KV_TRY(put_meta(*guard, kStatusReadPolicyKey,
                  exclude_superseded ? kPolicyExcludeSuperseded : kPolicyLegacy));
  // Follows the write, so a failed put_meta leaves the flag at its former value.
  exclude_superseded_.store(exclude_superseded);
  return ok_status();
}

Status KorvaneDB::set_provenance_gate_mode(GateMode mode) {
  ConnGuard guard = conn();
  // Otherwise gate_mode_ would keep the new mode if the host rolled its transaction, and with it
  // the row, back.
  KV_TRY(refuse_inside_host_transaction(guard->raw()));  // as above
  KV_TRY(put_meta(*guard, kProvenanceGateModeKey, gate_mode_name(mode)));
  gate_mode_.store(static_cast<std::uint8_t>(mode));
  return ok_status();
}

Status KorvaneDB::load_read_settings(db::Connection& conn) {
  KV_ASSIGN_OR_RETURN(auto policy, get_meta(conn, kStatusReadPolicyKey));
  KV_ASSIGN_OR_RETURN(auto gate_text, get_meta(conn, kProvenanceGateModeKey));
  // An unset mode is read as warn, not off. A malformed one fails the load through
  // parse_gate_mode.
  KV_ASSIGN_OR_RETURN(GateMode gate, parse_gate_mode(gate_text.value_or(
                                         std::string(gate_mode_name(GateMode::kWarn)))));
  // Both settings are read and parsed before either is stored, so a failure leaves the handle
  // unchanged. Only the exact text exclude_superseded turns the flag on; an absent row or any
  // other text turns it off.
  exclude_superseded_.store(policy == kPolicyExcludeSuperseded);
  gate_mode_.store(static_cast<std::uint8_t>(gate));
  return ok_status();
}

Result<std::uint64_t> KorvaneDB::synthesis_fanout_cap() {
  ConnGuard guard = conn();
  return synthesis_fanout_cap_from_conn(*guard);
}

Status KorvaneDB::set_synthesis_fanout_cap(std::int64_t cap) {
  // Only the lower bound needs a test, as the upper one equals the largest std::int64_t.
  if (cap < 1) {
    return Error::invalid_input("synthesis fan-out cap must be in 1..=" +
                                std::to_string(kMaxSynthesisFanoutCap));
  }
  ConnGuard guard = conn();
  // No mirrored copy exists to fall out of step: synthesis_fanout_cap reads the row each time, so
  // a host transaction is no obstacle here.
  return put_meta(*guard, kSynthesisFanoutCapKey, std::to_string(cap));
}

Result<std::optional<std::string>> KorvaneDB::last_learning_report() {
  ConnGuard guard = conn();
  return get_meta(*guard, kLastLearningReportKey);
}

}  // namespace korvane
