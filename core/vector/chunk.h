// Chunk vectors of long texts, and the search that folds them back into
// their memories.
//
// A memory's own vector covers the start of its text, as far as the embedder
// window reaches. A longer text gets up to `kMaxChunks` more vectors for
// overlapping windows further on, each indexed under its own key
// "{rid}#c{idx}" (idx from 1; 0 stands for the memory's own vector). One
// memory can therefore occupy several places in the index, and every search
// that answers with memories must fold chunk hits into their memory, keeping
// its nearest hit, and widen its request until it has k distinct memories.
//
// Thread safety: all functions are pure; `windowed_search` calls the given
// cold search on the calling thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vector/hit.h"

namespace korvane::chunk {

// The most chunk vectors one memory gets; text past them is not covered.
inline constexpr std::size_t kMaxChunks = 16;
// Separates the rid from the chunk number in a chunk key.
inline constexpr std::string_view kChunkMarker = "#c";

// "{rid}#c{idx}".
std::string chunk_key(std::string_view rid, std::uint32_t idx);

// The parent rid of an index key and its chunk number. A key without a valid
// chunk suffix ("#c" then 1 to 10 ASCII digits whose value fits in 32 bits)
// is a memory of its own, chunk 0.
struct ChunkKeyParts {
  std::string_view rid;
  std::uint32_t chunk = 0;
};
ChunkKeyParts parse_chunk_key(std::string_view key);

// Half-open byte range [start, end) of a text's UTF-8 form, on character
// boundaries.
struct ChunkRange {
  std::size_t start = 0;
  std::size_t end = 0;

  bool operator==(const ChunkRange&) const = default;
};

// The windows of `text` after the first, for a window of `window` bytes: each
// starts a stride (the window less a fifth of it) after the previous and the
// last runs to the end of the text. Empty when the text fits one window.
std::vector<ChunkRange> chunk_ranges(std::string_view text, std::size_t window);

// One hit per memory, in the order of `hits` (nearest first), each keeping
// its first (nearest) hit and the chunk that produced it.
std::vector<IndexedHit> collapse_to_parents_indexed(std::span<const Hit> hits);
// The same without the chunk numbers.
std::vector<Hit> collapse_to_parents(std::span<const Hit> hits);

// Ids the delta overrides: their cold hits are dropped, because the delta
// holds a newer vector for them or a tombstone. Views point into storage the
// caller keeps alive for the whole search.
using ShadowedIds = std::unordered_set<std::string_view>;
// Searches the cold index for the `fetch` nearest ids, nearest first; the
// ids point into storage the caller keeps alive for the whole search.
using ColdSearch = std::function<std::vector<HitView>(std::size_t fetch)>;

// The k nearest memories: merges each cold answer (minus the shadowed ids)
// with the delta's hits, folds chunks into memories and, while fewer than k
// memories come out, asks the cold index again for four times as many (2k,
// 8k, 32k, then 34k at most). Stops early when the cold index gives fewer
// hits than asked for.
std::vector<IndexedHit> windowed_search(std::size_t k, const ColdSearch& search_cold,
                                        std::span<const Hit> delta_hits,
                                        const ShadowedIds& shadowed);

}  // namespace korvane::chunk
