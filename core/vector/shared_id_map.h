// Map from id text to slot, split into shards that copies of the map share
// until one of them writes.
//
// The vector index copies its id map at every compaction; a fold changes a
// few hundred ids of maybe a hundred thousand. Copying the map means copying
// the shard pointers, and the first write to a shard gives the writer its own
// copy of that shard alone, so a fold copies about (ids changed) x (ids per
// shard) entries instead of all of them.
//
// Thread safety: as `BlockedArray`: readers of any number of maps that share
// shards may run beside one thread writing its own map.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvane {

class SharedIdMap {
 public:
  // With a hundred thousand ids, about twenty-five per shard: a fold of a
  // few hundred new ids copies a shard for nearly each of them, so the
  // shards stay small; copying the map copies this many pointers.
  static constexpr std::size_t kShards = 4096;

  const std::uint32_t* find(std::string_view id) const {
    const auto& shard = shards_[shard_of(id)];
    if (!shard) return nullptr;
    auto it = shard->find(id);
    return it == shard->end() ? nullptr : &it->second;
  }

  // Maps `id` to `slot`, replacing what it mapped to.
  void set(std::string_view id, std::uint32_t slot) {
    Shard& shard = own(shard_of(id));
    auto it = shard.find(id);
    if (it == shard.end()) {
      shard.emplace(std::string(id), slot);
    } else {
      it->second = slot;
    }
  }

  void erase(std::string_view id) {
    const std::size_t s = shard_of(id);
    if (!shards_[s] || !shards_[s]->contains(id)) return;
    Shard& shard = own(s);
    shard.erase(shard.find(id));
  }

 private:
  // Transparent hashing so lookups by string_view need no copy.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Shard = std::unordered_map<std::string, std::uint32_t, IdHash, std::equal_to<>>;

  static std::size_t shard_of(std::string_view id) {
    // The high bits: the shard's own table buckets by the low ones.
    constexpr int kShardShift = 52;
    static_assert(kShards == std::size_t{1} << (64 - kShardShift));
    return static_cast<std::size_t>(
        (static_cast<std::uint64_t>(IdHash{}(id)) * 0x9e3779b97f4a7c15ULL) >> kShardShift);
  }

  Shard& own(std::size_t s) {
    std::shared_ptr<Shard>& shard = shards_[s];
    if (!shard) {
      shard = std::make_shared<Shard>();
    } else if (shard.use_count() > 1) {
      shard = std::make_shared<Shard>(*shard);
    } else {
      // As in BlockedArray: another map may have just let the shard go.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *shard;
  }

  std::array<std::shared_ptr<Shard>, kShards> shards_;
};

}  // namespace korvane
