// The two services around a session's edges: the change feed an agent reads
// when it comes back (`what_changed_since`: records created and supersessions
// decided after an instant, oldest first) and the drafting of provisional
// fact memories from the summary an agent writes at the end
// (`draft_memories_from_summary`).
//
// The feed only reads. Drafts are ordinary text writes, one per fact, each
// with its own transaction; a failing fact ends the call and the facts
// before it stay written.
//
// Thread safety: both run on the caller's thread; the feed holds the write
// connection for its two queries, the drafts take the write path's locks per
// fact. The caller must hold no engine connection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace korvane {

class KorvaneDB;

// One record as the session digest and the change feed show it.
struct DigestEntry {
  std::string rid;
  std::string snippet;  // the first snippet_chars characters of the plain text
  double importance = 0.0;
  double created_at = 0.0;
  std::string namespace_;
  bool superseded = false;  // current_status: "superseded" or "active"
  std::optional<std::string> superseded_by;
  bool disputed = false;

  // Keys: rid, snippet, importance, created_at, namespace, current_status,
  // superseded_by, disputed.
  nlohmann::ordered_json to_json() const;
};

// A supersession decided in the feed's window.
struct StatusTransition {
  std::string rid;                    // the superseded record
  std::optional<std::string> by_rid;  // its successor
  double at = 0.0;                    // the link's creation time

  // Keys: rid, from ("active"), to ("superseded"), by_rid, at.
  nlohmann::ordered_json to_json() const;
};

struct ChangesSince {
  double since = 0.0;
  std::vector<DigestEntry> new_records;
  std::vector<StatusTransition> status_transitions;

  // Keys: since, new_records, status_transitions; non-finite numbers null.
  nlohmann::ordered_json to_json() const;
};

// The first `n` characters (Unicode scalar values) of `text`.
std::string first_chars(std::string_view text, std::uint64_t n);

// Strictly after `since`, by each row's own created_at; with a namespace the
// superseded record's namespace decides for transitions.
Result<ChangesSince> what_changed_since(KorvaneDB& db, double since,
                                        const std::optional<std::string>& ns,
                                        std::uint64_t snippet_chars);

// Packing length and fact cap of the summary cut.
inline constexpr std::size_t kDraftFactChars = 120;
inline constexpr std::size_t kDraftMaxFacts = 60;
inline constexpr std::string_view kDraftSource = "session_auto_capture";

// The facts a summary is cut into, in order.
std::vector<std::string> draft_facts(std::string_view summary);

// The rids of the drafted memories in fact order; nothing is written for a
// summary without facts. With no `vectors` the engine's embedder embeds each
// fact; a host that embeds passes one vector per fact of `draft_facts`.
Result<std::vector<std::string>> draft_memories_from_summary(
    KorvaneDB& db, std::string_view summary, std::string_view ns, std::string_view domain,
    std::span<const std::vector<float>> vectors = {});

}  // namespace korvane
