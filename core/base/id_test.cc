/*
 * Checks the text form of ids, the millisecond they carry, and their order and distinctness within
 * a thread, across threads and across a fork. The generator test passes its own clock readings and
 * can expect exact digits, while the tests of `new_id` run on the real clock and can only bound
 * the result.
 */
#include "base/id.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/unix_time.h"

namespace korvane {
namespace {

void expect_uuid_v7(const std::string& id) {
  // A wrong length leaves the helper here, which keeps the fixed indexes below in range.
  ASSERT_EQ(id.size(), 36u) << id;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  EXPECT_EQ(id[14], '7') << id;  // version
  // The variant fixes the top two bits of this digit to 10, which leaves 8, 9, a and b.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // RFC variant
}

TEST(NewIdTest, FormatVersionAndVariant) {
  for (int i = 0; i < 100; ++i) expect_uuid_v7(new_id());
}

TEST(NewIdTest, TimestampIsTheCurrentMillisecond) {
  std::uint64_t before = now_millis();
  std::string id = new_id();
  std::uint64_t after = now_millis();
  // The 48-bit timestamp is the first 12 hex digits, split 8 and 4 by the first dash.
  std::string hex = id.substr(0, 8) + id.substr(9, 4);
  std::uint64_t ms = std::stoull(hex, nullptr, 16);
  EXPECT_GE(ms, before);
  // The generator carries its timestamp one millisecond forward when the counter runs out, so an
  // id may run ahead of the clock.
  EXPECT_LE(ms, after + 1);
}

TEST(UuidV7GeneratorTest, StrictlyIncreasingWithinOneMillisecondAndWhenTheClockStepsBack) {
  UuidV7Generator g;
  std::vector<std::string> ids;
  for (int i = 0; i < 20000; ++i) ids.push_back(g.next(1700000000000ULL));
  for (int i = 0; i < 100; ++i) ids.push_back(g.next(1690000000000ULL));  // clock stepped back
  ids.push_back(g.next(1700000000001ULL));
  for (std::size_t i = 1; i < ids.size(); ++i) {
    ASSERT_LT(ids[i - 1], ids[i]) << i;
  }
  for (const auto& id : ids) expect_uuid_v7(id);
  // 1700000000000 is 0x018bcfe56800; the 13 characters are its 12 digits and the dash.
  EXPECT_EQ(ids.front().substr(0, 13), "018bcfe5-6800");
}

TEST(NewIdTest, ConcurrentCallersGetDistinctIdsInOrderPerThread) {
  constexpr int kThreads = 4, kPerThread = 5000;
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) seen[t].push_back(new_id());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& s : seen) {
    for (std::size_t i = 1; i < s.size(); ++i) ASSERT_LT(s[i - 1], s[i]);
    all.insert(s.begin(), s.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// A forked child must not replay its parent's random stream: the random
// tails (the last 32 bits) the two draw after the fork differ.
TEST(NewIdTest, ForkedChildDrawsItsOwnRandomTails) {
  (void)new_id();  // seed this thread's generator before the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string tails;
    // Character 28 starts the last 8 hex digits, the 32 random bits. Comparing whole ids would
    // prove little, since timestamps or counters could differ even with a replayed random stream.
    for (int i = 0; i < 8; ++i) tails += new_id().substr(28);
    const ssize_t n = ::write(fds[1], tails.data(), tails.size());
    ::_exit(n == static_cast<ssize_t>(tails.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::set<std::string> parent;
  for (int i = 0; i < 8; ++i) parent.insert(new_id().substr(28));
  char buf[64] = {};
  std::size_t got = 0;
  // A pipe read may return less than asked, so this repeats until the 8 tails of 8 characters are
  // in. End of file can only arrive because the parent has closed its own write end.
  while (got < sizeof buf) {
    const ssize_t n = ::read(fds[0], buf + got, sizeof buf - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(got, sizeof buf);
  for (std::size_t i = 0; i < sizeof buf; i += 8) {
    EXPECT_FALSE(parent.contains(std::string(buf + i, 8))) << std::string(buf + i, 8);
  }
}

}  // namespace
}  // namespace korvane
