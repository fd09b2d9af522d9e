// Text predicates shared by the knowledge graph: the lowercase word tokenizer,
// matching a known entity name against a text's tokens, and the structural
// test that refuses texts that can never be entity names.
//
// Character classes (on Unicode scalar values decoded from UTF-8):
//   letter        the Alphabetic property (ASCII letters included)
//   alphanumeric  a letter, or the Numeric property (Nd, Nl, No)
//   uppercase     ASCII A-Z, or at U+00C0 and above with the Uppercase property
//   lowercase     ASCII a-z, or a non-ASCII letter that is not uppercase
//   whitespace    the White_Space property
// Word lists are compared as stated at each function. Everything here is pure
// and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane::graph {

// Splits at every character that is not alphanumeric (apostrophes and hyphens
// split too), drops empty pieces and lowercases each piece per character:
// "Jean-Luc's" gives {"jean", "luc", "s"}.
std::vector<std::string> tokenize(std::string_view text);

// True when `name`'s tokens occur as one contiguous run of `text_tokens` (the
// result of `tokenize` on the text). A name with no tokens matches nothing;
// a one-token name matches any equal token. Matching is on whole lowercase
// tokens: "New York" matches "I love new-york", "Ann" does not match "Anna".
bool entity_matches_text(std::string_view name, const std::vector<std::string>& text_tokens);

// The same test on a name already tokenized.
bool tokens_match(const std::vector<std::string>& name_tokens,
                  const std::vector<std::string>& text_tokens);

// False only when `text` cannot hold `name_tokens` as `tokens_match` would
// find them: for a text of ASCII alone, every name token must then occur in
// it, ignoring case, as a run of bytes. Far cheaper than tokenizing the text,
// it lets a scan of many texts tokenize only those that may match. A text
// with other characters always may (their lower case can be ASCII: the
// Kelvin sign's is "k").
bool tokens_may_match(const std::vector<std::string>& name_tokens, std::string_view text);

// Equal to one of the entity stopwords (articles, pronouns, auxiliaries,
// conjunctions, ...) or a month or day name, ignoring ASCII case only.
bool is_entity_stopword(std::string_view word);

// At least one letter and no lowercase letter: "A", "NASA" and "GPT4" are,
// "42" is not.
bool is_all_caps_token(std::string_view token);

// True when the text cannot be an entity name: no whitespace-separated word,
// no letter, every word a stopword, more than 6 words, or more than 2 words
// written all in capitals.
bool is_rejected_entity_name(std::string_view name);

}  // namespace korvane::graph
