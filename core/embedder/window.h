// The embedder window: how many characters of ordinary English prose still
// reach an embedder's vector. Static models read a bounded prefix (the
// built-in runtime keeps 512 tokens), so the tail of a long text moves
// nothing; the engine measures the window once per embedder, keeps it, and
// warns when it embeds a text longer than that.
//
// Measuring: two probe texts share a filler of n characters ("the quick
// brown fox ..." repeated and cut) and differ only in a short suffix. The
// suffix is "seen" when their vectors differ; the window is the longest
// filler at which it is still seen, found by bisection between 128 and
// 65,536 characters to within 64 characters (at most 12 probes).
//
// This file holds the engine-independent pieces; the engine supplies its own
// `embed` (with its checks) and keeps the window and the count as atomics.
// Thread safety: all functions are free of shared state except the counter
// the caller passes in, which is updated atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.h"
#include "embedder/embedder.h"

namespace korvane::embedder_window {

// No window known yet.
inline constexpr std::uint64_t kUnknown = 0;
// The embedder showed no window up to `kMaxProbeChars`.
inline constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t kMinProbeChars = 128;
inline constexpr std::uint64_t kMaxProbeChars = 65536;
inline constexpr std::uint64_t kResolutionChars = 64;
inline constexpr double kDifferenceTolerance = 1e-6;

inline constexpr std::string_view kFiller = "the quick brown fox jumps over the lazy dog ";
inline constexpr std::string_view kSuffixA = " alpha zulu quasar";
inline constexpr std::string_view kSuffixB = " omega tundra basalt";

// The filler cut to exactly `n` characters, followed by `suffix`.
std::string probe_text(std::uint64_t n, std::string_view suffix);

// True when the vectors differ in length, or some element pair differs by
// more than `kDifferenceTolerance` (a NaN counts as a difference).
bool vectors_differ(const Vector& a, const Vector& b);

using EmbedFn = std::function<Result<Vector>(std::string_view)>;

// Embeds both probe texts of filler length `n`; an embedding error is
// returned unchanged.
Result<bool> suffix_is_seen(const EmbedFn& embed, std::uint64_t n);

// The window in characters, or `kUnbounded`. The first probe error ends the
// detection with that error.
Result<std::uint64_t> detect_window(const std::function<Result<bool>(std::uint64_t)>& seen);

// The warning line (without the line break) for a text of `length` bytes
// over `window`, the `count`th such text.
std::string truncation_warning(std::uint64_t length, std::uint64_t window, std::uint64_t count);

// Counts a text of `length` UTF-8 bytes that is longer than a known window,
// and prints the warning to standard error on the 1st, 10th and every 100th
// such text. Returns whether it printed.
bool note_possible_truncation(std::uint64_t window, std::atomic<std::uint64_t>& count,
                              std::uint64_t length);

}  // namespace korvane::embedder_window
