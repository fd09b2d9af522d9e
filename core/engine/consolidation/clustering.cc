// The storage-free computations of consolidation (see consolidate.h).
//
// Clustering is greedy on purpose: one sort, then each unassigned memory in
// time order seeds a cluster and takes the later memories close to it. A
// member is compared with the seed only, never with the other members, so a
// cluster is the seed's neighbourhood and the result does not depend on the
// order members joined in. Callers bound the input (a page namespace group,
// or the topic miner's 200 newest memories), which keeps the quadratic scan
// cheap.
#include <algorithm>
#include <cmath>
#include <compare>
#include <numeric>

#include "base/unicode_text.h"
#include "engine/consolidation/consolidate.h"
#include "vector/similarity.h"

namespace korvane::consolidate {
namespace {

constexpr double kSecsPerDay = 86400.0;
constexpr std::string_view kSummarySeparator = " | ";

bool total_less(double a, double b) { return std::strong_order(a, b) < 0; }

// True when both memories name entities and none in common.
bool entities_disjoint(const EntityMap& map, const std::string& a, const std::string& b) {
  auto ia = map.find(a);
  auto ib = map.find(b);
  if (ia == map.end() || ib == map.end() || ia->second.empty() || ib->second.empty()) return false;
  const auto& small = ia->second.size() <= ib->second.size() ? ia->second : ib->second;
  const auto& large = ia->second.size() <= ib->second.size() ? ib->second : ia->second;
  for (const std::string& name : small) {
    if (large.contains(name)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::vector<std::size_t>> find_clusters(const std::vector<MemoryWithEmbedding>& memories,
                                                    const EntityMap* entity_map,
                                                    std::uint64_t min_cluster_size,
                                                    std::uint64_t max_cluster_size,
                                                    double sim_threshold, double time_window_days) {
  const std::size_t n = memories.size();
  std::vector<std::vector<std::size_t>> clusters;
  if (n < min_cluster_size) return clusters;

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_less(memories[a].created_at, memories[b].created_at);
  });

  const double window = time_window_days * kSecsPerDay;
  const bool entity_test = entity_map != nullptr && !entity_map->empty();
  std::vector<bool> assigned(n, false);

  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t s = order[i];
    if (assigned[s]) continue;
    const MemoryWithEmbedding& seed = memories[s];
    std::vector<std::size_t> cluster{s};
    assigned[s] = true;
    for (std::size_t j = i + 1; j < n; ++j) {
      const std::size_t u = order[j];
      if (assigned[u]) continue;
      const MemoryWithEmbedding& m = memories[u];
      // A NaN time compares false here and passes, as the seed's own test would.
      if (std::fabs(m.created_at - seed.created_at) > window) continue;
      if (entity_test && entities_disjoint(*entity_map, seed.rid, m.rid)) continue;
      if (cosine_similarity(seed.embedding, m.embedding) >= sim_threshold) {
        cluster.push_back(u);
        assigned[u] = true;
        if (cluster.size() >= max_cluster_size) break;
      }
    }
    if (cluster.size() >= min_cluster_size) clusters.push_back(std::move(cluster));
  }
  return clusters;
}

std::vector<float> mean_embedding(const std::vector<MemoryWithEmbedding>& members) {
  if (members.empty()) return {};
  std::vector<float> sum(members.front().embedding.size(), 0.0f);
  for (const MemoryWithEmbedding& m : members) {
    const std::size_t k = std::min(sum.size(), m.embedding.size());
    for (std::size_t i = 0; i < k; ++i) sum[i] += m.embedding[i];
  }
  const float count = static_cast<float>(members.size());
  for (float& x : sum) x /= count;
  return sum;
}

std::string extractive_summary(const std::vector<MemoryWithEmbedding>& members) {
  if (members.empty()) return {};
  std::vector<std::size_t> order(members.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return total_less(members[b].importance, members[a].importance);
  });
  const std::string& top = members[order.front()].text;
  std::string summary = top;
  for (std::size_t i = 1; i < order.size(); ++i) {
    const std::string_view text = trim_unicode(members[order[i]].text);
    if (text.empty() || text == top) continue;
    summary += kSummarySeparator;
    summary += text;
  }
  return summary;
}

}  // namespace korvane::consolidate
