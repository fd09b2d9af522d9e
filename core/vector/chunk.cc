#include "vector/chunk.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_set>

#include "vector/distance_sort.h"

namespace korvane::chunk {
namespace {

// Consecutive windows overlap by a fifth of the window.
constexpr std::size_t kOverlapDivisor = 5;
// The first cold request asks for this many hits per wanted memory, each
// widening multiplies it, and the last never exceeds the cap: chunk keys
// can crowd the nearest hits with up to kMaxChunks + 1 entries per memory.
constexpr std::size_t kFirstFetchFactor = 2;
constexpr std::size_t kWidenFactor = 4;
constexpr std::size_t kFetchCapFactor = 2 * (kMaxChunks + 1);

constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  return (b != 0 && a > kMaxSize / b) ? kMaxSize : a * b;
}

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The nearest character boundary at or below `pos` (0 when there is none).
std::size_t floor_char_boundary(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  while (pos > 0 && is_utf8_continuation(text[pos])) --pos;
  return pos;
}

}  // namespace

std::string chunk_key(std::string_view rid, std::uint32_t idx) {
  std::string key;
  key.reserve(rid.size() + kChunkMarker.size() + std::numeric_limits<std::uint32_t>::digits10 + 1);
  key.append(rid);
  key.append(kChunkMarker);
  key.append(std::to_string(idx));
  return key;
}

ChunkKeyParts parse_chunk_key(std::string_view key) {
  std::size_t at = key.rfind(kChunkMarker);
  if (at == std::string_view::npos) return {key, 0};
  std::string_view digits = key.substr(at + kChunkMarker.size());
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {key, 0};
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return {key, 0};
  return {key.substr(0, at), value};
}

std::vector<ChunkRange> chunk_ranges(std::string_view text, std::size_t window) {
  const std::size_t n = text.size();
  if (window == 0 || window >= n) return {};
  const std::size_t overlap = std::max<std::size_t>(window / kOverlapDivisor, 1);
  const std::size_t stride = window - overlap;
  if (stride >= n) return {};

  std::vector<ChunkRange> ranges;
  std::size_t start = stride;
  std::size_t prev_end = window;
  while (ranges.size() < kMaxChunks) {
    const std::size_t raw_end = start + window;  // start < n and window < n: no overflow
    const std::size_t end = std::min(raw_end, n);
    // A window that adds less than the overlap past the previous one is not
    // worth a vector (only small windows ever reach this).
    if (raw_end < n && prev_end + std::min(n - prev_end, overlap) >= end) break;
    const std::size_t s = floor_char_boundary(text, start);
    const std::size_t e = raw_end >= n ? n : floor_char_boundary(text, end);
    if (s < e) ranges.push_back({s, e});
    if (raw_end >= n) break;
    prev_end = end;
    start += stride;
    if (start >= n) break;
  }
  return ranges;
}

namespace {

// One hit per memory, in the order of `hits`, until `limit` memories are
// found: only those ids are copied. When the ids of `hits` are known to be
// distinct (`distinct_ids`), only a chunk key can name a memory met before,
// so the memories met are remembered from the first chunk key on: most
// answers hold none, and remembering hundreds of ids cost a hash and an
// allocation each.
template <typename HitLike>
std::vector<IndexedHit> collapse_up_to(std::span<const HitLike> hits, std::size_t limit,
                                       bool distinct_ids = false) {
  std::unordered_set<std::string_view> seen;
  bool remembering = !distinct_ids;
  if (remembering) seen.reserve(std::min(hits.size(), limit));
  std::vector<IndexedHit> out;
  out.reserve(std::min(hits.size(), limit));
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const HitLike& h = hits[i];
    if (out.size() >= limit) break;
    ChunkKeyParts parts = parse_chunk_key(h.id);
    if (!remembering && parts.rid.size() != h.id.size()) {
      // Every hit before this one was a memory's own id, and was kept.
      remembering = true;
      seen.reserve(std::min(hits.size(), limit));
      for (std::size_t j = 0; j < i; ++j) seen.insert(hits[j].id);
    }
    if (remembering && !seen.insert(parts.rid).second) continue;
    out.push_back({std::string(parts.rid), h.distance, parts.chunk});
  }
  return out;
}

}  // namespace

std::vector<IndexedHit> collapse_to_parents_indexed(std::span<const Hit> hits) {
  return collapse_up_to(hits, kMaxSize);
}

std::vector<Hit> collapse_to_parents(std::span<const Hit> hits) {
  std::vector<Hit> out;
  for (IndexedHit& h : collapse_to_parents_indexed(hits)) {
    out.push_back({std::move(h.rid), h.distance});
  }
  return out;
}

std::vector<IndexedHit> windowed_search(std::size_t k, const ColdSearch& search_cold,
                                        std::span<const Hit> delta_hits,
                                        const ShadowedIds& shadowed) {
  if (k == 0) return {};
  const std::size_t cap = saturating_mul(k, kFetchCapFactor);
  std::size_t fetch = saturating_mul(k, kFirstFetchFactor);
  std::vector<IndexedHit> parents;
  std::vector<HitView> sort_buffer;
  for (;;) {
    const std::vector<HitView> cold = search_cold(fetch);
    std::vector<HitView> merged;
    merged.reserve(cold.size() + delta_hits.size());
    for (const HitView& h : cold) {
      if (!shadowed.contains(h.id)) merged.push_back(h);
    }
    for (const Hit& h : delta_hits) merged.push_back({h.id, h.distance});
    stable_sort_by_distance(merged, sort_buffer);
    // Only the first k memories are kept, so only they are folded.
    // The cold index holds each id once, the delta's hits are one per id,
    // and the cold hits they shadow are left out: the ids are distinct.
    parents = collapse_up_to(std::span<const HitView>(merged), k, /*distinct_ids=*/true);
    if (cold.size() < fetch || parents.size() >= k || fetch >= cap) break;
    fetch = std::min(saturating_mul(fetch, kWidenFactor), cap);
  }
  return parents;
}

}  // namespace korvane::chunk
