// Pins the graph and the answers of the HNSW index to digests recorded from
// an earlier, slower form of the code. Storage layout, kernels and the repair
// pass may change how the work is done; any change to which links a node
// keeps, to the levels drawn or to the distances and order of an answer
// changes a digest here.
//
// The digests hold for the AVX2+FMA dot kernel (and any kernel that forms its
// sums the same way); the portable kernel groups its additions differently,
// so on a CPU without AVX2 and FMA the test is skipped.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fnv.h"
#include "vector/hnsw.h"
#include "vector/kernels.h"

namespace korvane {
namespace {

using Vec = std::vector<float>;

// splitmix64: the same stream on every platform and standard library, unlike
// the distributions of <random>.
class Stream {
 public:
  explicit Stream(std::uint64_t seed) : x_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (x_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1) on a grid of 2^-23.
  float unit() { return static_cast<float>(static_cast<double>(next() >> 40) / 8388608.0 - 1.0); }

 private:
  std::uint64_t x_;
};

// Clustered points: the shape that makes neighbour selection and pruning
// choose differently from one another, so a digest notices a change in either.
struct Data {
  std::vector<Vec> centres;
  Stream stream;
  std::size_t dim;

  Data(std::uint64_t seed, std::size_t dim, std::size_t clusters) : stream(seed), dim(dim) {
    for (std::size_t c = 0; c < clusters; ++c) centres.push_back(draw_plain());
  }
  Vec draw_plain() {
    Vec v(dim);
    for (float& x : v) x = stream.unit();
    return v;
  }
  Vec draw() {
    const Vec& c = centres[stream.next() % centres.size()];
    Vec v(dim);
    for (std::size_t i = 0; i < dim; ++i) v[i] = c[i] + 0.4f * stream.unit();
    return v;
  }
};

class Digest {
 public:
  void add(std::uint64_t v) {
    char bytes[sizeof v];
    for (std::size_t i = 0; i < sizeof v; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
    h_ = fnv1a64_update(h_, std::string_view(bytes, sizeof bytes));
  }
  void add(std::string_view s) {
    add(s.size());
    h_ = fnv1a64_update(h_, s);
  }
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = kFnv64OffsetBasis;
};

std::uint64_t graph_digest(const HnswIndex& index) {
  Digest d;
  d.add(index.slot_count());
  d.add(index.live_count());
  d.add(index.entry_point().value_or(0xffffffffu));
  for (std::uint32_t s = 0; s < index.slot_count(); ++s) {
    d.add(index.is_deleted(s) ? 1 : 0);
    const std::uint32_t level = index.level_of_slot(s);
    d.add(level);
    for (std::uint32_t l = 0; l <= level; ++l) {
      auto links = index.links(s, l);
      d.add(links.size());
      for (std::uint32_t t : links) d.add(t);
    }
  }
  return d.value();
}

std::uint64_t answers_digest(const HnswIndex& index, Data& data, std::size_t queries) {
  Digest d;
  for (std::size_t q = 0; q < queries; ++q) {
    for (const Hit& h : index.search(data.draw(), 10)) {
      d.add(h.id);
      d.add(std::bit_cast<std::uint64_t>(h.distance));
    }
  }
  return d.value();
}

std::string id_of(std::size_t i) { return "m" + std::to_string(i); }

struct Recorded {
  std::uint64_t built_graph;
  std::uint64_t built_answers;
  std::uint64_t folded_graph;
  std::uint64_t folded_answers;
  std::size_t rescued;
};

// A build, then several folds made the way the compactor makes them: a copy
// of the index, removes, re-inserts under the same id, new ids into freed
// slots and at the end, then the reachability repair.
Recorded run_scenario(std::uint64_t seed, std::size_t dim, std::size_t n) {
  Data data(seed, dim, 24);
  HnswIndex index(dim);
  for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(index.insert(id_of(i), data.draw()).ok());
  Recorded r{};
  r.rescued = index.ensure_all_reachable();
  r.built_graph = graph_digest(index);
  r.built_answers = answers_digest(index, data, 40);

  std::size_t next_id = n;
  for (int fold = 0; fold < 6; ++fold) {
    HnswIndex copy = index;
    for (int op = 0; op < 80; ++op) {
      const std::uint64_t pick = data.stream.next();
      const std::string id = id_of(pick % next_id);
      switch (pick >> 61) {
        case 0:
        case 1:
          copy.remove(id);
          break;
        case 2:
        case 3:
          copy.remove(id);
          EXPECT_TRUE(copy.insert(id, data.draw()).ok());
          break;
        default:
          EXPECT_TRUE(copy.insert(id_of(next_id++), data.draw()).ok());
          break;
      }
    }
    r.rescued += copy.ensure_all_reachable();
    index = std::move(copy);
  }
  r.folded_graph = graph_digest(index);
  r.folded_answers = answers_digest(index, data, 40);
  return r;
}

void expect_recorded(const Recorded& got, const Recorded& want) {
  EXPECT_EQ(want.built_graph, got.built_graph);
  EXPECT_EQ(want.built_answers, got.built_answers);
  EXPECT_EQ(want.folded_graph, got.folded_graph);
  EXPECT_EQ(want.folded_answers, got.folded_answers);
  EXPECT_EQ(want.rescued, got.rescued);
  if (::testing::Test::HasFailure()) {
    std::printf("got {0x%016llxULL, 0x%016llxULL, 0x%016llxULL, 0x%016llxULL, %zu}\n",
              static_cast<unsigned long long>(got.built_graph),
              static_cast<unsigned long long>(got.built_answers),
              static_cast<unsigned long long>(got.folded_graph),
              static_cast<unsigned long long>(got.folded_answers), got.rescued);
  }
}

TEST(HnswGoldenTest, GraphAndAnswersMatchTheRecordedOnesWithATailWidth) {
  if (!cpu_has_avx2_fma()) GTEST_SKIP() << "digests were recorded with the AVX2+FMA kernel";
  expect_recorded(run_scenario(18, 52, 2500),
                  {0x2d11f9665ca69098ULL, 0x8fb1f8a3d78134c3ULL, 0xf25bcd1dcabbe807ULL,
                   0x4d8e24441b87a41eULL, 12});
}

TEST(HnswGoldenTest, GraphAndAnswersMatchTheRecordedOnesAtWidth64) {
  if (!cpu_has_avx2_fma()) GTEST_SKIP() << "digests were recorded with the AVX2+FMA kernel";
  expect_recorded(run_scenario(19, 64, 3000),
                  {0x75c2f19370ac047eULL, 0x5a361d3a6022315aULL, 0x8a4afa62bcfb9111ULL,
                   0x477cec5a8dc19715ULL, 9});
}

}  // namespace
}  // namespace korvane
