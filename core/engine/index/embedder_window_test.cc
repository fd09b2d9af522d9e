// The engine side of the embedder window: detection through the engine's
// `embed`, its persistence per fingerprint, and the truncation count.
#include <gtest/gtest.h>

#include "embedder/window.h"
#include "engine/store/meta.h"
#include "engine/index/search_state.h"
#include "engine/recall/search_test_support.h"

namespace korvane {
namespace {

using testing_support::ScriptedEmbedder;
using testing_support::StoreTest;

constexpr std::size_t kDim = 8;

// An embedder that reads only the first `window` bytes of a text (all of
// them when `window` is 0).
std::shared_ptr<ScriptedEmbedder> reading(std::size_t window, std::string fingerprint) {
  // The callback captures the window by value because it outlives this call. Text past the window
  // does not reach the vector, so two texts that differ only there embed alike, which is what
  // detection relies on to find the limit.
  return std::make_shared<ScriptedEmbedder>(
      kDim, std::move(fingerprint), "prefix", [window](std::string_view text) {
        return Result<Vector>(
            ScriptedEmbedder::text_vector(kDim, window == 0 ? text : text.substr(0, window)));
      });
}

// The dereference unwraps only the Result, so the read must succeed; an absent key still comes
// back as nullopt.
std::optional<std::string> meta_of(KorvaneDB& db, std::string_view key) {
  ConnGuard guard = db.conn();
  return *get_meta(*guard, key);
}

class EngineWindowTest : public StoreTest {};

TEST_F(EngineWindowTest, DetectionSetsAndPersistsTheWindow) {
  struct Case {
    std::size_t reads;
    std::optional<std::uint64_t> window;
    std::string stored;
  };
  // An unbounded reader is reported as nullopt but stored as "none". The reader of 100 bytes is
  // reported as 128, so the window is a measured figure, not the exact limit. Each case opens its
  // own file, w0.db or w100.db, which keeps their meta rows apart.
  for (const Case& c : {Case{0, std::nullopt, "none"}, Case{100, 128, "128"}}) {
    auto db = open_store(kDim, (dir_ / ("w" + std::to_string(c.reads) + ".db")).string());
    ASSERT_TRUE(db->set_embedder(reading(c.reads, "blake3:p")).ok());
    auto window = db->detect_embedder_window();
    ASSERT_TRUE(window.ok());
    EXPECT_EQ(*window, c.window);
    EXPECT_EQ(meta_of(*db, "embedder_window_chars"), c.stored);
    EXPECT_EQ(meta_of(*db, "embedder_window_digest"), "blake3:p");
  }

  auto db = open_store(kDim);
  ASSERT_TRUE(db->set_embedder(reading(5000, "blake3:p")).ok());
  auto window = db->detect_embedder_window();
  ASSERT_TRUE(window.ok());
  ASSERT_TRUE(window->has_value());
  // The suffix is seen at the result and not 64 characters beyond it.
  EXPECT_LE(**window, 5000u);
  // The six characters of " alpha" lower the bound to 4994, so with a resolution of 64 the window
  // must lie between 4931 and 5000.
  EXPECT_GT(**window + embedder_window::kResolutionChars, 5000u - std::string(" alpha").size());
  EXPECT_EQ(db->counters().embedder_window_chars.load(), **window);
}

TEST_F(EngineWindowTest, AttachReadoptsOnlyTheWindowOfTheSameFingerprint) {
  auto db = open_store(kDim);
  ASSERT_TRUE(db->set_embedder(reading(100, "blake3:p")).ok());
  ASSERT_TRUE(db->detect_embedder_window().ok());
  // Attaching another fingerprint resets the counter to 0 but leaves the stored window and digest
  // in meta. That is why attaching "blake3:p" again brings back 128 without a new detection.
  ASSERT_TRUE(db->set_embedder(reading(100, "blake3:q")).ok());
  EXPECT_EQ(db->counters().embedder_window_chars.load(), 0u);
  ASSERT_TRUE(db->set_embedder(reading(100, "blake3:p")).ok());
  EXPECT_EQ(db->counters().embedder_window_chars.load(), 128u);
}

TEST_F(EngineWindowTest, DetectionWithoutEmbedderChangesNothing) {
  auto db = open_store(kDim);
  auto window = db->detect_embedder_window();
  // The failing probe ends detection before anything is stored, so the meta key stays absent.
  ASSERT_FALSE(window.ok());
  EXPECT_EQ(window.error().kind(), ErrorKind::kNoEmbedder);
  EXPECT_EQ(meta_of(*db, "embedder_window_chars"), std::nullopt);
}

TEST_F(EngineWindowTest, LongerTextsThanTheWindowAreCountedAndWarnedAt1And10) {
  auto db = open_store(kDim);
  ASSERT_TRUE(db->set_embedder(reading(0, "blake3:p")).ok());
  // The window is set by hand, since detection with this unbounded reader would not give a limit
  // to exceed.
  db->counters().embedder_window_chars.store(1000);
  ::testing::internal::CaptureStderr();
  // A text exactly as long as the window is not counted. Only the ten texts of 1001 that follow
  // are, giving a count of 10.
  ASSERT_TRUE(db->embed(std::string(1000, 'a')).ok());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(db->embed(std::string(1001, 'a')).ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(db->counters().embedder_truncated_writes.load(), 10u);
  EXPECT_NE(err.find("text of 1001 chars exceeds the detected embedder window (~1000 chars)"),
            std::string::npos);
  EXPECT_NE(err.find(" 1 such write(s) since boot."), std::string::npos);
  EXPECT_NE(err.find(" 10 such write(s) since boot."), std::string::npos);
  // The second write is counted without a warning, so the messages appear at 1 and 10 rather than
  // at each write.
  EXPECT_EQ(err.find(" 2 such write(s)"), std::string::npos);
}

}  // namespace
}  // namespace korvane
