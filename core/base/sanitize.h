// Cutting leaked tool-call markup off the end of a memory text.
//
// Agents sometimes hand the store a reply with the serialization of a tool
// call still attached: the close of a text block followed by invocation and
// parameter tags, or a bare trailing block of such tags. Stored as is, that
// markup pollutes recall and full-text search. The sanitizer finds where such
// markup begins and keeps only what comes before it.
//
// It is deliberately narrow: only the exact ASCII tag texts below are
// recognised (case-sensitive), a bare tag counts only when it opens a short
// tail without a blank line, and text that is not markup is never altered,
// not even trimmed. It never fails.
//
// Thread safety: pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// A bare tag is cut off only when the tail it opens is at most this long.
inline constexpr std::size_t kArtifactTailLimit = 256;

// The byte offset at which leaked markup begins, or none. Always on a
// character boundary (every tag is ASCII).
std::optional<std::size_t> artifact_cut_index(std::string_view text);

// The text to store: `text` itself (moved through, not copied) when there is
// no cut index, else the bytes before the cut with trailing Unicode white
// space removed. A cut emits a warning on "korvanedb::audit::ingest" with the
// byte lengths only (never the text).
std::string sanitize_tool_call_artifacts(std::string text);

}  // namespace korvane
