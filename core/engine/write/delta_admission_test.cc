/*
 * Checks the bounded wait for room against a real DeltaIndex, with a second thread in the role of
 * the compactor. Most tests start from a delta filled by one entry, let the thread free the room
 * after a short sleep, and judge by elapsed time whether the writer slept, woke early or used up
 * its wait. Lower bounds sit a little under the sleeps and upper bounds far above them, so a slow
 * machine does not fail a correct wait.
 */
#include "engine/write/delta_admission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The limit of one entry makes a single append fill the delta. The index has dimension 2, so
// vectors in these tests need two floats.
std::shared_ptr<DeltaIndex> full_delta_of_one() {
  auto delta = DeltaIndex::from_cold_with_age(HnswIndex(2), 1, std::chrono::hours(24));
  EXPECT_TRUE(*delta->append_inner("first", std::vector<float>{1.0f, 0.0f}, 1, true));
  return delta;
}

TEST(DeltaAdmissionTest, AWriterWaitsForRoomInsteadOfBeingRefused) {
  auto delta = full_delta_of_one();
  const std::vector<float> v{0.0f, 1.0f};
  std::thread compactor([&] {
    std::this_thread::sleep_for(50ms);
    delta->remove_appended("first", 1);
  });
  // The clock starts after the thread does, so part of the 50 ms sleep may already be over; hence
  // the bound of 40 ms below.
  const auto start = Clock::now();
  Result<bool> appended = append_when_room(*delta, "second", v, 2, false);
  compactor.join();
  ASSERT_TRUE(appended.ok()) << appended.error().message();
  EXPECT_TRUE(*appended);
  EXPECT_GE(Clock::now() - start, 40ms);

  // A batch unit waits the same way.
  std::thread again([&] {
    std::this_thread::sleep_for(20ms);
    delta->remove_appended("second", 2);
  });
  // Two entries go into a delta that one entry fills: a unit is admitted whole once there is room,
  // which is why the length ends at 2.
  const std::vector<DeltaIndex::Append> unit{{"a", v, 3}, {"b", v, 4}};
  Status admitted = append_unit_when_room(*delta, unit);
  again.join();
  EXPECT_TRUE(admitted.ok());
  EXPECT_EQ(delta->delta_len(), 2u);
}

TEST(DeltaAdmissionTest, ADeltaThatNeverDrainsRefusesAfterTheWait) {
  auto delta = full_delta_of_one();
  const std::vector<float> v{0.0f, 1.0f};
  constexpr auto kWait = 200ms;
  const auto start = Clock::now();
  Result<bool> appended = append_when_room(*delta, "second", v, 2, false, kWait);
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.error().kind(), ErrorKind::kIngestQueueFull);
  EXPECT_GE(Clock::now() - start, kWait);
  // Other refusals are passed on at once.
  const auto narrow = Clock::now();
  // One float against dimension 2, while the delta is still full. The default wait of 10 s
  // applies, so a result within 100 ms shows that only a full delta is waited for.
  Result<bool> wrong = append_when_room(*delta, "third", std::vector<float>{1.0f}, 3, false);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::kInvalidInput);
  EXPECT_LT(Clock::now() - narrow, 100ms);
}

TEST(DeltaAdmissionTest, WaitingForRoomAppendsNothingAndEndsWithTheRoomOrTheWait) {
  auto delta = full_delta_of_one();
  std::thread compactor([&] {
    std::this_thread::sleep_for(50ms);
    delta->remove_appended("first", 1);
  });
  auto start = Clock::now();
  const std::chrono::milliseconds left = wait_for_room(*delta);
  compactor.join();
  EXPECT_GE(Clock::now() - start, 40ms);
  EXPECT_FALSE(delta->full());
  EXPECT_EQ(delta->delta_len(), 0u);
  // What is left of the wait goes to the append that follows.
  EXPECT_LE(left, kDeltaRoomWait - 40ms);
  // With a 50 ms sleep about 9950 ms of the 10000 remain; the 5 s of slack is for a slow machine.
  EXPECT_GT(left, kDeltaRoomWait - 5s);

  // The removal above emptied the delta, so it is filled again, this time with no thread to drain
  // it.
  ASSERT_TRUE(*delta->append_inner("again", std::vector<float>{1.0f, 0.0f}, 2, true));
  constexpr auto kWait = 100ms;
  start = Clock::now();
  EXPECT_EQ(wait_for_room(*delta, kWait), 0ms);
  EXPECT_GE(Clock::now() - start, kWait);
  EXPECT_TRUE(delta->full());
}

// A writer that must wait for room frees the index the last fold parked;
// one that finds room leaves it parked.
TEST(DeltaAdmissionTest, WaitingForRoomFreesTheIndexTheLastFoldReplaced) {
  // A limit of two, so that one entry after the fold still leaves room and the next one fills the
  // delta.
  auto delta = DeltaIndex::from_cold_with_age(HnswIndex(2), 2, std::chrono::hours(24));
  ASSERT_TRUE(*delta->append_inner("a", std::vector<float>{1.0f, 0.0f}, 1, true));
  // A weak pointer watches the index without keeping it alive, so it expires when the delta drops
  // its own reference.
  std::weak_ptr<const HnswIndex> replaced = delta->cold();
  ASSERT_EQ(1u, *delta->compact());
  ASSERT_TRUE(*delta->append_inner("b", std::vector<float>{0.0f, 1.0f}, 2, true));
  (void)wait_for_room(*delta, 0ms);
  EXPECT_FALSE(replaced.expired());  // there was room: no wait, nothing freed
  ASSERT_TRUE(*delta->append_inner("c", std::vector<float>{1.0f, 1.0f}, 3, true));
  ASSERT_TRUE(delta->full());
  // Even a wait of zero frees the replaced index, because the release comes before the wait.
  EXPECT_EQ(wait_for_room(*delta, 0ms), 0ms);
  EXPECT_TRUE(replaced.expired());
  EXPECT_FALSE(delta->release_replaced());
}

// Every way room comes back wakes a waiting writer at once; a way that did
// not would leave it asleep for its whole wait.
struct RoomReturn {
  // Becomes the suffix of the test's name, so it may hold only letters and digits and must be
  // unique in the list.
  const char* name;
  // A plain function pointer, so the lambdas below cannot capture anything.
  void (*free_room)(DeltaIndex&);
};

class DeltaRoomWakeTest : public ::testing::TestWithParam<RoomReturn> {};

TEST_P(DeltaRoomWakeTest, AWaitingWriterWakesWhenRoomComesBack) {
  auto delta = full_delta_of_one();
  std::thread freer([&] {
    std::this_thread::sleep_for(30ms);
    GetParam().free_room(*delta);
  });
  const auto start = Clock::now();
  // A missed wake-up would sleep for the full 20 s and so break the 10 s bound below.
  EXPECT_TRUE(delta->wait_for_room(std::chrono::seconds(20)));
  const auto waited = Clock::now() - start;
  freer.join();
  EXPECT_FALSE(delta->full());
  EXPECT_GE(waited, 20ms);
  EXPECT_LT(waited, std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, DeltaRoomWakeTest,
    ::testing::Values(
        RoomReturn{"CompactionSnapshot",
                   [](DeltaIndex& d) { (void)d.snapshot_published_for_compaction(); }},
        RoomReturn{"RetiredFold",
                   [](DeltaIndex& d) {
                     // A fold that took nothing: only retiring it frees room.
                     d.retire_compacted({{"first", 1}});
                   }},
        RoomReturn{"WithdrawnEntry", [](DeltaIndex& d) { (void)d.remove_appended("first", 1); }},
        RoomReturn{"WithdrawnBatch",
                   [](DeltaIndex& d) { (void)d.remove_pairs({{"first", 1}}); }}),
    [](const ::testing::TestParamInfo<RoomReturn>& info) { return std::string(info.param.name); });

TEST(DeltaAdmissionTest, AWriterRefusedForRoomRetriesAsSoonAsRoomComesBack) {
  auto delta = full_delta_of_one();
  const std::vector<float> v{0.0f, 1.0f};
  std::thread compactor([&] {
    std::this_thread::sleep_for(30ms);
    (void)delta->snapshot_published_for_compaction();
  });
  const auto start = Clock::now();
  // The first attempt is refused and the writer sleeps; the snapshot then makes room without
  // removing "first", and the retry succeeds long before the 20 s are over.
  Result<bool> appended = append_when_room(*delta, "second", v, 2, true, std::chrono::seconds(20));
  compactor.join();
  ASSERT_TRUE(appended.ok()) << appended.error().message();
  EXPECT_TRUE(*appended);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace korvane
