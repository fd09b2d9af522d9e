// Entity extraction from free memory text, without any model.
//
// A memory's entities are the runs of capitalized words that survive a chain
// of structural tests and word lists: leading stopwords are trimmed, runs that
// are too long or shout in capitals are dropped, and a single word is kept
// only when this store's token-case lexicon (or, lacking statistics, the
// built-in common-word list) says it is written like a name. The same gate,
// `admit_entity` / `admit_entity_with`, decides whether any writer may store a
// name as an entity, so a stored entity and a freshly extracted one pass the
// same test.
//
// Also here: code-span removal, the entity-type guess and the per-text
// feature counts that the extraction audit logs. The tokenizer, name matching
// and the stopword and structural tests live in entity_text.h.
//
// Positions are UTF-8 byte offsets; lengths that limit names are character
// counts. Word lists are fixed constants compared as stated per function.
// Everything here is pure and thread-safe; the store enters only through the
// lexicon lookup the caller passes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::graph {

// One token's statistics in the store's lexicon: the numbers of texts that
// wrote it in lowercase, capitalized away from a sentence start, and
// capitalized at a sentence start.
struct CaseStats {
  std::int64_t lower_n = 0;
  std::int64_t cap_mid_n = 0;
  std::int64_t cap_start_n = 0;
  bool operator==(const CaseStats&) const = default;
};

// From a lowercase token to its statistics; nothing for an unknown token (or
// a failed lookup, which callers must not distinguish).
using LexiconLookup = std::function<std::optional<CaseStats>(std::string_view)>;

inline constexpr std::string_view kTypePerson = "person";
inline constexpr std::string_view kTypeTech = "tech";
inline constexpr std::string_view kTypeUnknown = "unknown";

struct TextFeatures {
  std::uint64_t char_length = 0;
  std::uint64_t sentence_count = 0;
  std::uint64_t entity_count = 0;
  std::uint64_t negation_cue_count = 0;
  std::uint64_t temporal_cue_count = 0;
  std::uint64_t modality_cue_count = 0;
  bool has_compound_markers = false;
  bool likely_assertion = false;
  bool operator==(const TextFeatures&) const = default;
};

// The text with code removed: each fenced block or inline span becomes one
// space; an unclosed fence drops the rest of the text, an unclosed backtick
// becomes a space and the text after it stays. A text without backticks is
// returned as is.
std::string strip_code(std::string_view text);

// True when the token is a word rather than a name: the lexicon decides when
// its counts are clear (mostly capitalized mid-sentence: a name; mostly
// lowercase: a word), else the built-in common-word list.
bool is_common_word(std::string_view token, const std::optional<CaseStats>& stats);

// True when the name may be stored as an entity (trimmed; no possessive
// ending; structurally possible; 1 to 4 words after stopword trimming, under
// 40 characters; no long all-caps word alone or long all-caps words only).
bool admit_entity(std::string_view name);
// `admit_entity`, and for a one-word name also the lexicon's verdict.
bool admit_entity_with(std::string_view name, const LexiconLookup& lookup);

// "person", "tech" or "unknown", guessed from the name alone.
std::string classify_entity_type(std::string_view name);

// The admitted names of capitalized runs of `text`, without duplicates, in
// order of first appearance. Code is not stripped here.
std::vector<std::string> extract_heuristic_entities_inner(std::string_view text,
                                                          const LexiconLookup& lookup);

TextFeatures analyze_text_features(std::string_view text, const std::vector<std::string>& entities);

// Membership in the fixed lists shared with relation extraction.
bool is_tech_word(std::string_view lowercase_word);

}  // namespace korvane::graph
