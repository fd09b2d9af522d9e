// Agent sessions: one working period of one agent client in one namespace.
//
// The host starts a session when a client begins and ends it (optionally
// with a summary) when the client is done; sessions never ended can be swept
// as abandoned. While a session is active, every memory written into its
// namespace is stamped with its id and counted (the write path does that,
// reading the engine's active-session map); at the end the session records
// how many memories were written, their mean valence and the entities they
// mention.
//
// Table `sessions`: at most one active session per (namespace, client), held
// by a partial unique index; several clients may each have one in the same
// namespace. A row moves active -> ended or active -> abandoned, both final.
//
// Active-session map: namespace -> session id, behind its own reader-writer
// lock in the engine. It names, per namespace, the session most recently
// started there by this handle and not yet ended (after an open or a sweep
// reload, one of the namespace's active sessions). So with two clients active
// in one namespace, memories are stamped with the later session only, and
// ending that one leaves the namespace unstamped until the next start, sweep
// or open.
//
// Sessions are local to the store: start and end append op-log rows
// ("session_start", "session_end"), but a peer applying them leaves its own
// sessions alone.
//
// Thread safety: the records are values. The operations (sessions.cc) take
// the write connection for their statements and the map's lock after it,
// never the other way round: the map lock is never held while waiting for
// the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/op_types.h"

namespace korvane {

// Most topic names a session keeps.
inline constexpr int kSessionTopicLimit = 20;

// One row of `sessions`.
struct Session {
  std::string session_id;
  std::string namespace_;
  std::string client_id;
  std::string status;  // "active", "ended" or "abandoned"
  double started_at = 0.0;
  std::optional<double> ended_at;
  std::optional<std::string> summary;
  std::optional<double> avg_valence;
  std::int64_t memory_count = 0;
  std::vector<std::string> topics;
  nlohmann::json metadata = nlohmann::json::object();

  bool operator==(const Session&) const = default;
};

// What `session_end` reports.
struct SessionSummary {
  std::string session_id;
  double duration_secs = 0.0;
  std::int64_t memory_count = 0;
  double avg_valence = 0.0;
  std::vector<std::string> topics;

  bool operator==(const SessionSummary&) const = default;
};

// The stored topics text as a list: a JSON array of strings; anything else
// (not JSON, not an array, an element that is not a string) is empty.
std::vector<std::string> parse_session_topics(std::string_view text);

}  // namespace korvane
