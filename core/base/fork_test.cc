#include "base/fork.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvane {
namespace {

// Forks and runs `child` there: 1 when it answered true, 0 when false, -1
// when it gave no answer. The child leaves by the bare system call: the
// parent's threads that it copied were never joined there, and a thread
// checker's exit hook would report each as leaked.
template <typename Fn>
int in_child(Fn child) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const char answer = child() ? '1' : '0';
    ::syscall(SYS_exit_group, ::write(fds[1], &answer, 1) == 1 ? 0 : 1);
  }
  ::close(fds[1]);
  char answer = 0;
  const bool got = ::read(fds[0], &answer, 1) == 1;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return got ? answer - '0' : -1;
}

TEST(ForkTest, GenerationMovesOnInTheChildOnly) {
  const std::uint64_t before = fork_generation();
  EXPECT_EQ(1, in_child([&] { return fork_generation() == before + 1; }));
  EXPECT_EQ(fork_generation(), before);
}

TEST(ForkTest, ForkWaitsForTheUnitInFlight) {
  // The worker's unit ends well after the fork is asked for; the child's
  // copy of `finished` shows whether the fork waited for it.
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    ForkQuietScope unit;
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    finished = true;
  });
  while (!entered) std::this_thread::yield();
  EXPECT_EQ(1, in_child([&] { return finished.load(); }));
  worker.join();
}

TEST(ForkTest, NestedScopesCountOnceAndEndWithTheOutermost) {
  std::atomic<bool> inner_left{false};
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    ForkQuietScope outer;
    { ForkQuietScope inner; }
    inner_left = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    finished = true;
  });
  while (!inner_left) std::this_thread::yield();
  EXPECT_EQ(1, in_child([&] { return finished.load(); }));
  worker.join();
  // Nothing is left in flight: a fork now goes straight through.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(1, in_child([] { return true; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ForkTest, APausedUnitLetsTheForkGoOnAndIsTakenUpAfterIt) {
  // The worker pauses its unit while it waits for another thread, which
  // needs a unit of its own to finish: the fork goes on meanwhile, and the
  // unit taken up again keeps the next fork waiting.
  std::atomic<bool> paused{false};
  std::atomic<bool> resume{false};
  std::atomic<bool> resumed{false};
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    ForkQuietScope unit;
    {
      ForkQuietPause pause;
      paused = true;
      while (!resume) std::this_thread::yield();
    }
    resumed = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    finished = true;
  });
  while (!paused) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(1, in_child([] { return true; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  resume = true;
  while (!resumed) std::this_thread::yield();
  EXPECT_EQ(1, in_child([&] { return finished.load(); }));
  worker.join();
}

}  // namespace
}  // namespace korvane
