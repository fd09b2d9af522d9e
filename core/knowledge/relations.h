// Heuristic relation extraction: relations between the entities of one text,
// read off the words that stand between two mentions.
//
// A fixed table of relation phrases ("works at", "is the ceo of"), two
// residence phrase lists and a possessive role pattern ("Acme's CEO Alice")
// propose relations; a negation cue between the two names makes the proposal
// negative, a hedge ("reportedly") makes it "reported". The between windows
// are shared with the learned extractor (templates.h), and the value objects
// (numbers, versions, dates) that may stand as the object of a relation are
// defined here, as is the relation vocabulary that types a claim's two ends.
//
// Positions are UTF-8 byte offsets into the lowercased text. Everything here
// is pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::graph {

inline constexpr std::string_view kModalityAsserted = "asserted";
inline constexpr std::string_view kModalityReported = "reported";
inline constexpr std::string_view kBandMedium = "medium";
// Two mentions whose starts lie further apart than this are never related.
inline constexpr std::size_t kMaxPairDistanceBytes = 150;

// One proposed relation, from any extractor. `src` and `dst` are names
// exactly as the caller passed them.
struct RelationCandidate {
  std::string src;
  std::string rel_type;
  std::string dst;
  std::int32_t polarity = 1;
  std::string modality = std::string(kModalityAsserted);
  std::string confidence_band = std::string(kBandMedium);
  bool operator==(const RelationCandidate&) const = default;
};

// The words between two mentions, for the learned extractor.
struct BetweenWindow {
  std::string earlier;  // the earlier mention's name, as passed
  std::string later;
  std::string between;  // normalised: trimmed, negation cues removed, single spaces
  std::int32_t polarity = 1;
  std::string modality;
  bool has_intervening = false;  // another mention lies wholly between the two
};

std::vector<RelationCandidate> extract_heuristic_relations(std::string_view text,
                                                           const std::vector<std::string>& names);
std::vector<BetweenWindow> between_windows(std::string_view text,
                                           const std::vector<std::string>& names);

// (source type, target type) read off the relation type, else guessed from
// the names.
std::pair<std::string, std::string> classify_with_relationship(std::string_view src,
                                                               std::string_view dst,
                                                               std::string_view rel_type);

bool negation_cue(std::string_view word);
// Whitespace words without trailing "a", "an", "the", joined by single spaces.
std::string strip_trailing_articles(std::string_view text);
// True when `phrase` occurs in `text` followed by the end of the text or a
// character that is not alphanumeric.
bool contains_phrase_end_bounded(std::string_view text, std::string_view phrase);

// Distinct value tokens (numbers, versions, dates) in order of appearance.
std::vector<std::string> extract_value_candidates(std::string_view text);
// Digits with single "." or "-" separators inside: "2024", "3.11",
// "2024-01-05"; not "-5", "3.", "1..2", "v1.2".
bool is_value_object(std::string_view text);
// A value object is admitted only for relations that take one.
bool relation_admits_value_object(std::string_view rel_type, std::string_view object);

// A writer's relation name as a snake_case token ("Works At" -> "works_at"),
// or nothing when the result is empty, longer than 64 bytes or does not start
// with an ASCII letter.
std::optional<std::string> normalize_relation(std::string_view text);

}  // namespace korvane::graph
