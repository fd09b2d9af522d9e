/*
 * Measures how long a text can grow before its ending stops changing the vector, and reports texts
 * beyond that length. detect_window bisects on any yes-or-no probe; suffix_is_seen serves as one
 * once an embed function is bound to it. note_possible_truncation needs just the resulting number
 * and the caller's counter.
 */
#include "embedder/window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace korvane::embedder_window {
namespace {

constexpr std::uint64_t kWarnEvery = 100;
constexpr std::uint64_t kWarnSecond = 10;

}  // namespace

std::string probe_text(std::uint64_t n, std::string_view suffix) {
  std::string out;
  out.reserve(n + suffix.size());
  while (out.size() < n) {
    out.append(kFiller.substr(0, std::min<std::uint64_t>(kFiller.size(), n - out.size())));
  }
  out.append(suffix);
  return out;
}

bool vectors_differ(const Vector& a, const Vector& b) {
  if (a.size() != b.size()) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Two infinities of the same sign subtract to NaN, so they too count as different.
    const double d = std::fabs(static_cast<double>(a[i]) - static_cast<double>(b[i]));
    // Written so that a NaN on either side makes the comparison fail.
    if (!(d <= kDifferenceTolerance)) return true;
  }
  return false;
}

Result<bool> suffix_is_seen(const EmbedFn& embed, std::uint64_t n) {
  KV_ASSIGN_OR_RETURN(Vector a, embed(probe_text(n, kSuffixA)));
  KV_ASSIGN_OR_RETURN(Vector b, embed(probe_text(n, kSuffixB)));
  return vectors_differ(a, b);
}

Result<std::uint64_t> detect_window(const std::function<Result<bool>(std::uint64_t)>& seen) {
  KV_ASSIGN_OR_RETURN(bool seen_at_max, seen(kMaxProbeChars));
  if (seen_at_max) return kUnbounded;
  KV_ASSIGN_OR_RETURN(bool seen_at_min, seen(kMinProbeChars));
  if (!seen_at_min) return kMinProbeChars;
  std::uint64_t lo = kMinProbeChars;  // Seen.
  std::uint64_t hi = kMaxProbeChars;  // Not seen.
  // Before and after each step lo is seen and hi is not. The span of 65,408 halves ten times to 63
  // or 64, which with the two end probes makes 12.
  while (hi - lo > kResolutionChars) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    KV_ASSIGN_OR_RETURN(bool s, seen(mid));
    if (s) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::string truncation_warning(std::uint64_t length, std::uint64_t window, std::uint64_t count) {
  return "korvanedb: WARNING — text of " + std::to_string(length) +
         " chars exceeds the detected embedder window (~" + std::to_string(window) +
         " chars); the tail is stored but NOT embedded, so it cannot be retrieved. " +
         std::to_string(count) +
         " such write(s) since boot. Split long records, or attach an embedder with a larger "
         "window.";
}

bool note_possible_truncation(std::uint64_t window, std::atomic<std::uint64_t>& count,
                              std::uint64_t length) {
  // kUnknown needs its own test: as 0 it would make every non-empty text count as too long.
  if (window == kUnknown || window == kUnbounded || length <= window) return false;
  // fetch_add returns the old value, so adding 1 gives this text's own number. Concurrent callers
  // get distinct numbers, so no two of them print the same milestone.
  const std::uint64_t c = count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (c != 1 && c != kWarnSecond && c % kWarnEvery != 0) return false;
  const std::string line = truncation_warning(length, window, c) + "\n";
  std::fputs(line.c_str(), stderr);
  return true;
}

}  // namespace korvane::embedder_window
