// Cutting a long text into short atomic facts, without any model.
//
// Long memories (a pasted transcript, a session summary) rank badly because
// one vector averages many facts. The cut is deliberately plain: sentences end
// at '.', '!' or '?' followed by white space (so "3.14", "e.g." inside a word
// and a closing quote keep the sentence going) and at a line feed; sentences
// are then packed greedily into facts of at most `max_chars` bytes (a longer
// sentence is a fact of its own, never cut), facts under kMinFactChars
// characters are dropped, and everything beyond `max_facts` is appended to
// the last fact kept, so nothing of the text is lost past the cap.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::split {

// Facts shorter than this (Unicode scalar values, after trimming) are dropped.
inline constexpr std::size_t kMinFactChars = 24;

// Never fails; with max_facts 0 the result is empty.
std::vector<std::string> segment_into_atomic_facts(std::string_view text, std::size_t max_chars,
                                                   std::size_t max_facts);

// The number of Unicode scalar values of `text` (an invalid byte counts as one).
std::size_t char_count(std::string_view text);

}  // namespace korvane::split
