/*
 * Tests the window functions one by one and then together. Simple threshold functions replace the
 * embedder where the bisection itself is checked, so the exact answer is known, while one test
 * runs the bundled model through suffix_is_seen and detect_window. The warning test uses its own
 * counter and captures standard error to compare the printed text.
 */
#include "embedder/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "embedder/default.h"

namespace korvane::embedder_window {
namespace {

TEST(EmbedderWindowTest, ProbeTextsAndDifference) {
  EXPECT_EQ(probe_text(0, kSuffixA), " alpha zulu quasar");
  EXPECT_EQ(probe_text(10, kSuffixB), "the quick  omega tundra basalt");
  // The filler is 44 characters long, so 100 takes two whole copies, 88 characters, and the first
  // 12 of a third.
  const std::string long_probe = probe_text(100, "");
  EXPECT_EQ(long_probe.size(), 100u);
  EXPECT_EQ(long_probe.substr(88), "the quick br");

  const float nan = std::nanf("");
  EXPECT_FALSE(vectors_differ({1.0f, 2.0f}, {1.0f + 5e-7f, 2.0f}));
  EXPECT_TRUE(vectors_differ({1.0f, 2.0f}, {1.0f + 1e-5f, 2.0f}));
  EXPECT_TRUE(vectors_differ({1.0f}, {1.0f, 0.0f}));
  EXPECT_TRUE(vectors_differ({nan}, {nan}));
}

TEST(EmbedderWindowTest, DetectionBisectsToWithin64Characters) {
  // The fake embedder sees the suffix for every filler up to `true_window`.
  for (std::uint64_t true_window : {129u, 1000u, 4097u, 65000u}) {
    int probes = 0;
    auto w = detect_window([&](std::uint64_t n) -> Result<bool> {
      ++probes;
      return n <= true_window;
    });
    ASSERT_TRUE(w.ok());
    EXPECT_LE(probes, 12);
    EXPECT_LE(*w, true_window);
    // The result is the longest length found seen, and the shortest found unseen is at most 64
    // further on, so the true window lies between *w and *w + 63.
    EXPECT_GT(*w + kResolutionChars, true_window);
  }
  // A window of 127 or 0 already fails the probe at 128, so detection stops there and reports 128.
  const std::pair<std::uint64_t, std::uint64_t> edges[] = {
      {kMaxProbeChars, kUnbounded},  // Seen even at the largest probe.
      {kMinProbeChars - 1, kMinProbeChars},
      {0, kMinProbeChars},
  };
  for (const auto& [true_window, expected] : edges) {
    auto w = detect_window([&](std::uint64_t n) -> Result<bool> { return n <= true_window; });
    EXPECT_EQ(w.value(), expected) << true_window;
  }
}

TEST(EmbedderWindowTest, ProbeErrorEndsDetection) {
  int probes = 0;
  auto w = detect_window([&](std::uint64_t) -> Result<bool> {
    // The third probe is the first bisection step, so this error arises inside the loop, after
    // both end probes have succeeded.
    if (++probes == 3) return Error::inference("boom");
    return probes == 2;  // Not seen at the maximum, seen at the minimum.
  });
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "inference error: boom");
}

TEST(EmbedderWindowTest, BuiltInModelWindowLiesWhereTheSuffixStopsMattering) {
  BundledEmbedder e;
  EmbedFn embed = [&](std::string_view t) { return e.embed(t); };
  auto w = detect_window([&](std::uint64_t n) { return suffix_is_seen(embed, n); });
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_GT(*w, kMinProbeChars);
  EXPECT_LT(*w, kMaxProbeChars);
  EXPECT_TRUE(suffix_is_seen(embed, *w).value());
  // Bisection can stop with a gap of 63, so this length may lie one past the shortest unseen one.
  // The check relies on the suffix staying unseen from there on.
  EXPECT_FALSE(suffix_is_seen(embed, *w + kResolutionChars).value());
}

TEST(EmbedderWindowTest, TruncationWarningsOnFirstTenthAndEveryHundredth) {
  std::atomic<std::uint64_t> count{0};
  // A text exactly as long as the window still fits. None of these three calls may touch the
  // counter.
  EXPECT_FALSE(note_possible_truncation(1000, count, 1000));
  EXPECT_FALSE(note_possible_truncation(kUnknown, count, 5000));
  EXPECT_FALSE(note_possible_truncation(kUnbounded, count, 5000));
  EXPECT_EQ(count.load(), 0u);

  std::vector<std::uint64_t> printed;
  ::testing::internal::CaptureStderr();
  for (std::uint64_t i = 1; i <= 300; ++i) {
    if (note_possible_truncation(1000, count, 1001)) printed.push_back(i);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, (std::vector<std::uint64_t>{1, 10, 100, 200, 300}));
  // Calls that print nothing are counted too, which is what lets the later milestones be reached.
  EXPECT_EQ(count.load(), 300u);
  const std::string first =
      "korvanedb: WARNING — text of 1001 chars exceeds the detected embedder window (~1000 "
      "chars); the tail is stored but NOT embedded, so it cannot be retrieved. 1 such write(s) "
      "since boot. Split long records, or attach an embedder with a larger window.\n";
  EXPECT_EQ(err.substr(0, first.size()), first);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 5);
}

}  // namespace
}  // namespace korvane::embedder_window
