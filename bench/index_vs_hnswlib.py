"""The vector index alone against hnswlib and usearch at equal parameters.

Writes clustered unit vectors (64 centres, spread 0.35) and queries near
stored points to raw float32 files, runs the native benchmark
(bench/hnsw_bench.cc, built with -DKORVANEDB_BUILD_BENCH=ON) and the peers,
each on one thread, and prints build time, queries per second (the fastest of
three passes), recall@10 and the ratios, plus the mean time of a compaction
fold of 128 entries. Once every index is built, their query passes alternate
(hnswlib, then each native benchmark, for a number of rounds), so that each
round's passes see the machine in the same state: its speed drifts by a
third within minutes here. Each index's fastest pass counts, and the median
over the rounds of the ratio of the passes of one round is printed beside
it.

It also times the index at the parameters of the search a recall's vector
lane makes (400 hits with a beam of 800 for a top 10), beside hnswlib at the
same parameters and numpy's brute force, which bench/recall.py compares
recall with.

    python bench/index_vs_hnswlib.py --bin build/bench/hnsw_bench [--n 100000] [--dims 384 64]
"""
import argparse
import json
import os
import subprocess
import tempfile
import time

import numpy as np

M, EF_CONSTRUCTION, EF_SEARCH, K = 16, 200, 200, 10
FOLDS, FOLD_SIZE = 8, 128
# Query passes timed; the fastest counts (as in the native benchmark).
QUERY_PASSES = 3
# Rounds of alternated passes once every index is built.
ROUNDS = 9
# The search a recall's vector lane makes for a top 10: 200 candidates,
# fetched twice over from the index, with rounds of passes of its own.
LANE_K = 400
LANE_ROUNDS = 5


def fastest(run):
    """(seconds of the fastest of QUERY_PASSES calls of run, its result)"""
    best, result = None, None
    for _ in range(QUERY_PASSES):
        t0 = time.perf_counter()
        result = run()
        seconds = time.perf_counter() - t0
        best = seconds if best is None else min(best, seconds)
    return best, result


def clustered(rng, n, dim, centres=64, spread=0.35):
    c = rng.standard_normal((centres, dim)).astype(np.float32)
    c /= np.linalg.norm(c, axis=1, keepdims=True)
    x = c[rng.integers(0, centres, n)] + spread * rng.standard_normal((n, dim)).astype(np.float32) / np.sqrt(dim)
    return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)


def near_points(rng, data, nq):
    q = data[rng.integers(0, len(data), nq)] + 0.05 * rng.standard_normal((nq, data.shape[1])).astype(np.float32) / np.sqrt(data.shape[1])
    return (q / np.linalg.norm(q, axis=1, keepdims=True)).astype(np.float32)


def recall(found, truth):
    return sum(len(set(f) & set(t)) for f, t in zip(found, truth)) / truth.size


def run_hnswlib(data, queries):
    import hnswlib

    index = hnswlib.Index(space="cosine", dim=data.shape[1])
    index.init_index(max_elements=len(data), M=M, ef_construction=EF_CONSTRUCTION, random_seed=100)
    index.set_num_threads(1)
    t0 = time.perf_counter()
    index.add_items(data, np.arange(len(data)), num_threads=1)
    build = time.perf_counter() - t0
    index.set_ef(EF_SEARCH)
    def query():
        return index.knn_query(queries, k=K, num_threads=1)

    seconds, (labels, _) = fastest(query)
    return build, len(queries) / seconds, labels, query, index


def run_usearch(data, queries):
    from usearch.index import Index

    index = Index(ndim=data.shape[1], metric="cos", connectivity=M,
                  expansion_add=EF_CONSTRUCTION, expansion_search=EF_SEARCH)
    t0 = time.perf_counter()
    index.add(np.arange(len(data)), data, threads=1)
    build = time.perf_counter() - t0
    seconds, matches = fastest(lambda: index.search(queries, K, threads=1))
    return build, len(queries) / seconds, matches.keys


def lane_passes(k, native, hnswlib_index, data, queries):
    """Alternated passes at the parameters of a recall's vector lane: `k` hits
    a query with a beam of max(ef, 2k), in hnswlib and the native index, and
    numpy's brute force (one matrix product and a top 10 per query, as
    bench/recall.py times it). {name: [seconds of each pass]}"""
    if k <= 0:
        return {}
    hnswlib_index.set_ef(max(EF_SEARCH, 2 * k))
    def brute():
        for q in queries:
            np.argpartition(-(data @ q), K)[:K]
    def hnswlib_pass():
        for q in queries:
            hnswlib_index.knn_query(q, k=k, num_threads=1)
    passes = {"hnswlib": [], native.name: [], "numpy brute force": []}
    for _ in range(LANE_ROUNDS):
        for name, run in (("hnswlib", hnswlib_pass), ("numpy brute force", brute)):
            t0 = time.perf_counter()
            run()
            passes[name].append(time.perf_counter() - t0)
        passes[native.name].append(native.query_pass(k))
    hnswlib_index.set_ef(EF_SEARCH)
    return passes


def print_lane(k, passes, nq):
    print(f"\nthe search of a recall's vector lane: {k} hits, beam {max(EF_SEARCH, 2 * k)}, "
          f"one query at a time, against numpy's brute force (top {K})")
    print("| index | q/s (fastest pass) | q/s ratio to numpy |")
    print("|---|---|---|")
    brute = nq / min(passes["numpy brute force"])
    for name, times in passes.items():
        qps = nq / min(times)
        print(f"| {name} | {qps:,.0f} | {qps / brute:.2f} |")


class NativeServer:
    """A native benchmark holding its built index, running query passes on request."""

    def __init__(self, binary, name, dim, paths):
        self.name = name
        self.ids_path = paths["ids.i32"] + "." + str(id(self))
        self.proc = subprocess.Popen(
            [binary, str(dim), paths["base.f32"], paths["q.f32"], paths["fold.f32"], self.ids_path,
             "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            raise RuntimeError(f"{binary} did not start: {line!r}")

    def query_pass(self, k=None):
        """Seconds of one pass over the queries (asking `k` hits of each when given)."""
        self.proc.stdin.write("pass\n" if k is None else f"pass {k}\n")
        self.proc.stdin.flush()
        return float(self.proc.stdout.readline())

    def finish(self, nq):
        """The benchmark's statistics, after its folds."""
        out, _ = self.proc.communicate()
        if self.proc.returncode != 0:
            raise RuntimeError(f"{self.name} failed with {self.proc.returncode}")
        stats = json.loads(out.strip().splitlines()[-1])
        stats["found"] = np.fromfile(self.ids_path, dtype=np.int32).reshape(nq, K)
        return stats


def write_inputs(workdir, data, queries, fold):
    paths = {name: os.path.join(workdir, name) for name in ("base.f32", "q.f32", "fold.f32", "ids.i32")}
    data.tofile(paths["base.f32"])
    queries.tofile(paths["q.f32"])
    fold.tofile(paths["fold.f32"])
    return paths


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True, nargs="+", help="native benchmark(s); the first is the one compared")
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dims", type=int, nargs="+", default=[384, 64])
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--skip-usearch", action="store_true")
    ap.add_argument("--lane-k", type=int, default=LANE_K,
                    help="hits per query of the search a recall's vector lane makes (0: skip)")
    args = ap.parse_args()

    # Two builds of the benchmark usually share a file name.
    bases = [os.path.basename(b) for b in args.bin]
    names = [b if bases.count(b) == 1 else f"{b} ({i + 1})" for i, b in enumerate(bases)]
    for dim in args.dims:
        rng = np.random.default_rng(18)
        # The folded vectors come from the same clusters as the stored ones.
        everything = clustered(rng, args.n + FOLDS * FOLD_SIZE, dim)
        data, fold = everything[:args.n], everything[args.n:]
        queries = near_points(rng, data, args.queries)
        truth = np.argsort(-(queries @ data.T), axis=1)[:, :K]
        rows = []
        hb, hq, hl, hnswlib_query, hnswlib_index = run_hnswlib(data, queries)
        if not args.skip_usearch:
            ub, uq, ul = run_usearch(data, queries)
            rows.append(("usearch", ub, uq, recall(ul, truth), None))
        with tempfile.TemporaryDirectory() as workdir:
            paths = write_inputs(workdir, data, queries, fold)
            # One at a time, so that no build shares the machine with another.
            natives = [NativeServer(binary, name, dim, paths) for binary, name in zip(args.bin, names)]
            passes = {"hnswlib": []}
            passes.update({n.name: [] for n in natives})
            for _ in range(ROUNDS):
                t0 = time.perf_counter()
                hnswlib_query()
                passes["hnswlib"].append(time.perf_counter() - t0)
                for n in natives:
                    passes[n.name].append(n.query_pass())
            lane = lane_passes(args.lane_k, natives[0], hnswlib_index, data, queries)
            for n in natives:
                s = n.finish(len(queries))
                rows.append((n.name, s["build_s"] + s["repair_s"], s["qps"],
                             recall(s["found"], truth), s["fold_ms"]))
        hq = max(hq, len(queries) / min(passes["hnswlib"]))
        # Each round's ratio, its passes having run within a second or two.
        paired = {name: float(np.median([h / t for h, t in zip(passes["hnswlib"], times)]))
                  for name, times in passes.items()}
        rows.insert(0, ("hnswlib", hb, hq, recall(hl, truth), None))
        print(f"\n{args.n} x {dim}, M={M}, efC={EF_CONSTRUCTION}, ef={EF_SEARCH}, one thread, {args.queries} queries")
        print("| index | build s | build ratio (hnswlib / this) | q/s | q/s ratio to hnswlib | median ratio of a round's passes | recall@10 | fold of 128, ms |")
        print("|---|---|---|---|---|---|---|---|")
        for name, b, q, r, f in rows:
            fold_text = "" if f is None else f"{f:.1f}"
            paired_text = f"{paired[name]:.2f}" if name in paired else ""
            print(f"| {name} | {b:.1f} | {hb / b:.2f} | {q:,.0f} | {q / hq:.2f} | {paired_text} | {r:.3f} | {fold_text} |")
        for name, times in passes.items():
            print(f"  {name} passes (s): " + " ".join(f"{t:.3f}" for t in times))
        if lane:
            print_lane(args.lane_k, lane, len(queries))


if __name__ == "__main__":
    main()
