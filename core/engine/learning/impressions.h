// Recall impressions: the evidence ledger of the learned ranker.
//
// Every result a recall serves (unless the caller asked it to skip
// reinforcement) is written down once, with the ranking features it had at
// that moment, as one row of `recall_impressions`; the rows of one recall
// share an episode id and a creation time. Labels learned later from
// feedback bind to these rows, and the weight fitting reads only them, never
// the current (mutable) state of a memory. Impressions are local to one store
// and never replicated. The recall operation is
// `KorvaneDB::log_recall_impressions` (impressions.cc).
//
// `query_hash` groups impressions by query: FNV-1a 64 over the query vector's
// little-endian float bytes, as 16 lower-case hexadecimal digits. Only
// bit-identical vectors share a key (+0.0 and -0.0 differ).
//
// Thread safety: the log holds the write connection for its whole loop; each
// insert commits on its own.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace korvane {

std::string query_hash(std::span<const float> query_embedding);

// Whether a result's reasons show a keyword match or a reserved keyword slot
// (whole-text equality).
inline constexpr std::string_view kImpressionKeywordReason = "keyword_match";
inline constexpr std::string_view kImpressionReservedReason = "keyword_reserved";

}  // namespace korvane
