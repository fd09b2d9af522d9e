// Conversation turns: a short verbatim working memory of the raw turns of a
// conversation, per namespace, in a bounded first-in-first-out buffer.
//
// Turns are not memories: they are not embedded, not indexed, not extracted
// into the knowledge graph, not written to the operation log and never
// replicated. They only give the host its recent context back. Each new turn
// prunes its namespace to the newest `max_turns` (0 keeps every turn). Turn
// ids come from an AUTOINCREMENT key, so they are never reused and id order
// is arrival order, also across `clear_turns`.
//
// On an encrypted store the content is sealed like memory text and opened
// again on read; roles and namespaces stay in the clear.
//
// Namespaces: empty or whitespace-only means "default"; any other namespace
// is used exactly as written, surrounding whitespace included.
//
// Thread safety: the operations (turns.cc) run on the write connection under
// its mutex; `record_turn` holds it from the insert through the prune, so the
// id it returns is its own turn's. Sealing and opening happen outside the
// lock.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// One turn as the host reads it back.
struct Turn {
  std::string role;
  std::string content;  // always the plaintext
  double created_at = 0.0;

  bool operator==(const Turn&) const = default;
};

// The namespace a turn operation uses: "default" for an empty or
// whitespace-only text, else `ns` unchanged.
std::string turn_namespace(std::string_view ns);

}  // namespace korvane
