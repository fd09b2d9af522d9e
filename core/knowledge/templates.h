// Learned relation templates: relation phrasings the store learns from the
// claims its writers state.
//
// When a writer states a claim grounded in a memory, the words between the
// subject and the object in that memory are a candidate phrasing of the
// relation (`template_phrase`). The engine counts distinct (subject, object)
// pairs per phrasing and namespace; a phrasing supported by two pairs becomes
// an active template, and `extract_learned_relations` applies a namespace's
// active templates to later plain writes.
//
// The learned extractor shares the windows, cues and candidate form of the
// heuristic one (relations.h); it takes the relation type from the templates
// by a suffix match and always skips a window with another entity inside.
// Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/relations.h"

namespace korvane::graph {

struct RelationTemplate {
  std::string phrase;
  std::string rel_type;
};

// The words between the first subject occurrence and the next object
// occurrence (at most 150 bytes from the subject's start), negation cues
// removed, when 1 to 6 words remain and one of them is a content word.
std::optional<std::string> template_phrase(std::string_view text, std::string_view subject,
                                           std::string_view object);

// Candidates from `templates` (priority order: the first match wins per
// window), deduplicated on (src, rel_type, dst).
std::vector<RelationCandidate> extract_learned_relations(
    std::string_view text, const std::vector<std::string>& names,
    const std::vector<RelationTemplate>& templates);

}  // namespace korvane::graph
