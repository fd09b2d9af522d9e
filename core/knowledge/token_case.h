// The store's token-case lexicon: how this store writes each word.
//
// For every token the table `token_case_stats` counts the texts that wrote it
// in lowercase, capitalized away from a sentence start (the shape of a name),
// and capitalized only because it opens a sentence. Entity extraction asks it
// about every single-word candidate, so a word this store usually writes in
// lowercase is refused and a word it capitalizes mid-sentence is kept even
// when the built-in common-word list would refuse it.
//
// Each text adds at most 1 to each counter of a token. The lexicon is derived
// local state: never logged, never replicated, and never filled on an
// encrypted store (its tokens are plaintext fragments of memories).
//
// Thread safety: the observation scan is pure; the two table operations work
// on the write connection the caller holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"
#include "knowledge/extraction.h"

namespace korvane::graph {

enum class TokenCase {
  kLower,     // feeds lower_n
  kCapStart,  // capitalized at a sentence start: feeds cap_start_n
  kCapMid,    // capitalized mid-sentence: feeds cap_mid_n
};

// The (lowercased token, class) pairs of `text`, code spans removed, without
// duplicate pairs, in order of first appearance.
std::vector<std::pair<std::string, TokenCase>> token_case_observations(std::string_view text);

// Adds the text's observations to the lexicon inside the savepoint
// "token_case_stats": all of them or none. Writes nothing on an encrypted
// store.
// REQUIRES: the caller holds the write connection `conn`.
Status record_token_case_observations(bool encrypted, db::Connection& conn, std::string_view text);

// The token's counters; nothing for an unknown token or a failed query.
std::optional<CaseStats> token_case_stats(db::Connection& conn, std::string_view token);

// A lexicon lookup answered from `conn`, for extraction and admission.
// REQUIRES: `conn` stays held for as long as the lookup is used.
LexiconLookup lexicon_on(db::Connection& conn);

}  // namespace korvane::graph
