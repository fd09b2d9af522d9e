#include "base/id.h"

#include <array>
#include <mutex>
#include <random>

#include "base/fork.h"
#include "base/random.h"
#include "base/unix_time.h"

namespace korvane {
namespace {

constexpr int kCounterBits = 42;
constexpr std::uint64_t kCounterLimit = std::uint64_t{1} << kCounterBits;
// A fresh counter starts in the lower half so that many ids can follow
// within the same millisecond before it runs out.
constexpr std::uint64_t kCounterSeedMask = (kCounterLimit >> 1) - 1;
constexpr int kCounterLowBits = 30;  // the counter bits that go into rand_b
constexpr std::uint64_t kTimestampMask = (std::uint64_t{1} << 48) - 1;
constexpr std::uint8_t kVersion7 = 0x70;
constexpr std::uint8_t kVariantRfc = 0x80;

// The random bits of ids come from a small generator per thread
// (xoshiro256**) seeded from the secure source, so minting an id costs no
// call into OpenSSL. A forked child reseeds before its first id: the fork
// generation moves on in the child, and a thread whose seed predates it
// draws a fresh one, so parent and child never share a stream.

std::uint64_t secure_u64() {
  std::array<std::uint8_t, 8> b{};
  if (!secure_random_bytes(b)) {
    // The secure source refused (it could not be seeded); ids still need to
    // differ between processes, so fall back to the library's device.
    static thread_local std::random_device device;
    return (std::uint64_t{device()} << 32) | device();
  }
  std::uint64_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}

class ThreadRandom {
 public:
  std::uint64_t next() {
    const std::uint64_t epoch = fork_generation();
    if (epoch != epoch_) seed(epoch);
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  void seed(std::uint64_t epoch) {
    do {
      for (std::uint64_t& word : s_) word = secure_u64();
    } while ((s_[0] | s_[1] | s_[2] | s_[3]) == 0);  // the one state xoshiro cannot leave
    epoch_ = epoch;
  }

  std::array<std::uint64_t, 4> s_{};
  std::uint64_t epoch_ = 0;  // 0: never seeded
};

std::uint64_t random_u64() {
  static thread_local ThreadRandom generator;
  return generator.next();
}

std::string format(const std::array<std::uint8_t, 16>& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[u[i] >> 4]);
    s.push_back(kHex[u[i] & 0x0F]);
  }
  return s;
}

}  // namespace

std::string UuidV7Generator::next(std::uint64_t now_ms) {
  std::uint64_t ms, counter;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (now_ms > last_ms_) {
      last_ms_ = now_ms;
      counter_ = random_u64() & kCounterSeedMask;
    } else if (++counter_ >= kCounterLimit) {
      ++last_ms_;
      counter_ = random_u64() & kCounterSeedMask;
    }
    ms = last_ms_ & kTimestampMask;
    counter = counter_;
  }
  const std::uint64_t tail = random_u64() & 0xFFFFFFFFu;
  const std::uint64_t rand_a = counter >> kCounterLowBits;  // 12 bits
  // rand_b: 62 bits, the low counter bits above 32 random bits.
  const std::uint64_t rand_b =
      ((counter & ((std::uint64_t{1} << kCounterLowBits) - 1)) << 32) | tail;

  std::array<std::uint8_t, 16> u{};
  for (int i = 0; i < 6; ++i) u[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  u[6] = static_cast<std::uint8_t>(kVersion7 | ((rand_a >> 8) & 0x0F));
  u[7] = static_cast<std::uint8_t>(rand_a & 0xFF);
  u[8] = static_cast<std::uint8_t>(kVariantRfc | ((rand_b >> 56) & 0x3F));
  for (int i = 9; i < 16; ++i) u[i] = static_cast<std::uint8_t>(rand_b >> (8 * (15 - i)));
  return format(u);
}

std::string new_id() {
  static UuidV7Generator generator;
  return generator.next(now_millis());
}

}  // namespace korvane
