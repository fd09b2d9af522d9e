// Recall feedback: one relevance judgement a caller gives about a recalled
// memory.
//
// `KorvaneDB::recall_feedback` (recall_feedback.cc) stores the judgement (the
// query text and vector when given, the rid, the verdict as free text, the
// score and rank the memory was served with) as one row of
// `recall_feedback`, counts it in `learned_weights`.`feedback_count`, and
// turns it into an explicit ranking label of weight 1.0 bound to the rid's
// newest impression: negative when the verdict is exactly "irrelevant",
// positive for any other text. The label is best effort; a rid never served
// in the last week gets the row and the count but no label.
//
// No lookup in `memories` is made for the rid. On an encrypted store the
// query text and vector are sealed like a memory's, so a query never rests in
// the clear beside sealed memories.
//
// Thread safety: the row and the counter are written under the write
// connection (outside any transaction, one statement each), which is released
// before the label is recorded; two concurrent calls each add exactly one.
#pragma once

#include <string_view>

namespace korvane {

// The one verdict that makes a negative label (exact, case-sensitive).
inline constexpr std::string_view kFeedbackIrrelevant = "irrelevant";

}  // namespace korvane
