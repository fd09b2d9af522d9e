// Hydration and best spans: the texts of the results a recall returns.
//
// Ranking works on the scoring cache, which holds no text, so a selected
// candidate has no text or metadata until it is hydrated: one read of the
// selected rids (opened on an encrypted store) fills them in. A result whose
// text is longer than the embedder window is then given a best span, the
// byte range that best matches the query: the window of the chunk vector the
// search matched when the memory has chunk vectors, else the window holding
// the most query words (weighted by their length), else the head window.
//
// Thread safety: the fetch holds one read connection only while its
// statements run; decryption and the span work happen after it is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/types.h"

namespace korvane {

// What the aged stamp reads of a memory.
struct AgedFacts {
  double created_at = 0.0;
  double updated_at = 0.0;
  std::int64_t access_count = 0;
};

// One fetched row: the stored text and metadata text, opened on an
// encrypted store, and the memory's aged facts (absent when a column does
// not read as its number).
struct TextMetadataRow {
  std::string rid;
  std::string text;
  std::string metadata;
  std::optional<AgedFacts> aged;
};
using TextMetadataMap = std::unordered_map<std::string, TextMetadataRow>;

// Window used for spans when the embedder's is unknown or unlimited.
inline constexpr std::size_t kDefaultSpanWindow = 700;
// Query words shorter than this (in UTF-8 bytes) do not count for spans.
inline constexpr std::size_t kSpanTokenMinBytes = 3;

// Most rids one `rid IN (...)` statement of recall binds, well under
// SQLite's parameter limit.
inline constexpr std::size_t kRidsPerListStatement = 500;
// The width of the `rid IN (...)` statement for `n` rids (at most
// kRidsPerListStatement): rounded up to a power of two, at least 8, so a
// handful of statements in the cache serve every recall; the parameters
// left unbound are NULL and match no rid.
std::size_t rid_list_width(std::size_t n);

// Replaces each result's text and metadata with the fetched ones (metadata
// that is not valid JSON becomes an empty object); results without a fetched
// row keep what they carry.
void hydrate_results(std::vector<RecallResult>& results, const TextMetadataMap& rows);

namespace snippet {

// The query's words for span scoring, in order, repeats kept.
std::vector<std::string> span_query_tokens(const std::optional<std::string>& query_text);

// Sets best_span on every result: none when the text fits the window `w`;
// otherwise the range of the matched chunk (`chunk_hits`: rid -> chunk index,
// only for memories with chunk vectors), else the best-scoring range for the
// query words, else the head range.
void stamp_best_spans(std::vector<RecallResult>& results,
                      const std::unordered_map<std::string, std::uint32_t>& chunk_hits,
                      const std::optional<std::string>& query_text, std::size_t w);

}  // namespace snippet
}  // namespace korvane
