// The session-start digest: what a host injects into an agent's context when
// a session boots. One read-only call gathers the head of a narrative chain,
// the most important live decisions, the open conflicts, the pending
// triggers and the last maintenance report.
//
// Thread safety: read-only; the decision scan holds the write connection,
// the later parts take it again through the operations they call, so the
// parts are not one snapshot. Callers must not hold it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

#include "engine/threads/change_feed.h"  // DigestEntry, shared with the change feed

namespace korvane {

class KorvaneDB;

struct SessionDigestConfig {
  std::optional<std::string> narrative_namespace;
  std::uint64_t max_decisions = 8;
  std::uint64_t max_conflicts = 5;
  std::uint64_t max_triggers = 5;
  std::uint64_t snippet_chars = 240;
  std::optional<std::string> ns;
  bool include_superseded = false;
};

struct DigestConflict {
  std::string conflict_id, conflict_type, priority, memory_a, memory_b;
};

struct DigestTrigger {
  std::string trigger_id, trigger_type;
  double urgency = 0.0;
  std::string reason;
};

struct SessionDigest {
  std::optional<DigestEntry> narrative_head;
  std::vector<DigestEntry> top_decisions;
  std::vector<DigestConflict> open_conflicts;
  std::uint64_t open_conflict_count = 0;
  std::vector<DigestTrigger> pending_triggers;
  std::uint64_t pending_trigger_count = 0;
  std::optional<std::string> last_maintenance;

  // Compact JSON, keys in field order; non-finite numbers null.
  std::string to_json_text() const;
};

Result<SessionDigest> session_digest(KorvaneDB& db, const SessionDigestConfig& config);

}  // namespace korvane
