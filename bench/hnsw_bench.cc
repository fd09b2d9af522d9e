// The vector index alone, without the store around it: build time, repair
// time, queries per second at the index's own beam, and the time of a
// compaction fold at full size, over vectors read from raw float32 files.
// bench/index_vs_hnswlib.py writes the files, runs this and the peers, and
// prints the ratios.
//
//   hnsw_bench DIM BASE.f32 QUERIES.f32 FOLD.f32 OUT_IDS.i32
//
// BASE holds the stored vectors, QUERIES the queries and FOLD the vectors a
// series of folds adds (128 per fold); OUT_IDS receives the ten ids each
// query found (as row numbers of BASE, -1 for a short answer). One line of
// JSON with the timings goes to standard output.
//
// With --serve as a sixth argument, the query passes are timed on request,
// so that a driver can alternate them with a peer's: after the build the
// program prints "ready", then runs one pass for each line "pass" on its
// standard input and prints its seconds, and goes on to the folds at the
// first other line or at the end of the input.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "vector/delta_index.h"
#include "vector/hnsw.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kTopK = 10;
constexpr std::size_t kFoldSize = 128;
// Each fold also replaces this many stored vectors, the way corrections and
// re-embeddings do.
constexpr std::size_t kFoldReplaced = 16;
// Query passes timed; the fastest counts (the peers get the same).
constexpr std::size_t kQueryPasses = 3;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<float> read_floats(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using korvane::HnswIndex;
  const bool serve = argc == 7 && std::strcmp(argv[6], "--serve") == 0;
  if (argc != 6 && !serve) {
    std::fprintf(stderr, "usage: %s DIM BASE.f32 QUERIES.f32 FOLD.f32 OUT_IDS.i32 [--serve]\n",
                 argv[0]);
    return 2;
  }
  const std::size_t dim = std::stoul(argv[1]);
  const std::vector<float> base = read_floats(argv[2]);
  const std::vector<float> queries = read_floats(argv[3]);
  const std::vector<float> fold = read_floats(argv[4]);
  const std::size_t n = base.size() / dim, nq = queries.size() / dim, nf = fold.size() / dim;
  auto row = [dim](const std::vector<float>& m, std::size_t i) {
    return std::span<const float>(m.data() + i * dim, dim);
  };

  HnswIndex index(dim);
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    if (!index.insert(std::to_string(i), row(base, i)).ok()) return 1;
  }
  const double build_s = seconds_since(t0);
  t0 = Clock::now();
  const std::size_t rescued = index.ensure_all_reachable();
  const double repair_s = seconds_since(t0);

  std::vector<std::int32_t> found(nq * kTopK, -1);
  auto query_pass = [&] {
    const auto start = Clock::now();
    for (std::size_t q = 0; q < nq; ++q) {
      const auto hits = index.search(row(queries, q), kTopK);
      for (std::size_t k = 0; k < hits.size(); ++k) found[q * kTopK + k] = std::stoi(hits[k].id);
    }
    return seconds_since(start);
  };
  // The fastest of a few passes: one pass over a small index lasts tens of
  // milliseconds, and the machine's other work would decide the figure.
  double query_s = query_pass();
  for (std::size_t pass = 1; pass < kQueryPasses; ++pass) query_s = std::min(query_s, query_pass());
  // A pass asking each query for `k` hits, timed only: "pass K" asks the
  // search a recall's vector lane makes of the index.
  auto wide_pass = [&](std::size_t k) {
    const auto start = Clock::now();
    for (std::size_t q = 0; q < nq; ++q) (void)index.search_views(row(queries, q), k);
    return seconds_since(start);
  };
  if (serve) {
    std::printf("ready\n");
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr && std::strncmp(line, "pass", 4) == 0) {
      if (line[4] == ' ') {
        std::printf("%.6f\n", wide_pass(std::stoul(line + 5)));
        std::fflush(stdout);
        continue;
      }
      const double s = query_pass();
      query_s = std::min(query_s, s);
      std::printf("%.6f\n", s);
      std::fflush(stdout);
    }
  }
  std::ofstream(argv[5], std::ios::binary)
      .write(reinterpret_cast<const char*>(found.data()),
             static_cast<std::streamsize>(found.size() * sizeof(std::int32_t)));

  // Folds through the delta, as the compactor makes them.
  auto delta = korvane::DeltaIndex::from_cold_with_age(std::move(index), 1 << 20,
                                                      std::chrono::hours(1));
  std::uint64_t seq = 1;
  double fold_s = 0.0;
  std::size_t folds = 0;
  for (std::size_t start = 0; start + kFoldSize <= nf; start += kFoldSize, ++folds) {
    for (std::size_t i = start; i < start + kFoldSize - kFoldReplaced; ++i) {
      (void)delta->append_inner("f" + std::to_string(i), row(fold, i), seq++, true);
    }
    for (std::size_t i = start + kFoldSize - kFoldReplaced; i < start + kFoldSize; ++i) {
      (void)delta->append_inner(std::to_string((i * 7919) % n), row(fold, i), seq++, true);
    }
    t0 = Clock::now();
    if (!delta->compact().ok()) return 1;
    fold_s += seconds_since(t0);
    // The engine's materializers free the replaced index off the compactor.
    delta->release_replaced();
  }
  std::printf(
      "{\"n\": %zu, \"dim\": %zu, \"build_s\": %.4f, \"repair_s\": %.4f, \"rescued\": %zu, "
      "\"qps\": %.1f, \"folds\": %zu, \"fold_ms\": %.3f}\n",
      n, dim, build_s, repair_s, rescued, static_cast<double>(nq) / query_s, folds,
      folds == 0 ? 0.0 : 1000.0 * fold_s / static_cast<double>(folds));
  return 0;
}
