"""End to end: record and recall through the Python API at 10k and 100k memories
of 384 dimensions, against a brute-force numpy baseline over the same vectors.

    python bench/end_to_end.py [--sizes 10000 100000] [--queries 100]
"""
import argparse
import time

import numpy as np

from common import record_with_retry


def run(n, dim, queries):
    import korvanedb

    rng = np.random.default_rng(n)
    data = rng.normal(size=(n, dim)).astype(np.float32)
    data /= np.linalg.norm(data, axis=1, keepdims=True)
    db = korvanedb.KorvaneDB(":memory:", embedding_dim=dim)
    t0 = time.perf_counter()
    for i, v in enumerate(data):
        record_with_retry(db, f"memory number {i}", embedding=v.tolist())
    write = time.perf_counter() - t0
    qs = data[rng.choice(n, queries, replace=False)]
    t0 = time.perf_counter()
    for q in qs:
        db.recall(query_embedding=q.tolist(), top_k=10)
    ours = time.perf_counter() - t0
    t0 = time.perf_counter()
    for q in qs:
        np.argpartition(-(data @ q), 10)[:10]
    brute = time.perf_counter() - t0
    db.close()
    print(f"n={n:>7} dim={dim}: record {n / write:8.1f}/s  recall {queries / ours:8.1f} q/s  "
          f"numpy brute force {queries / brute:8.1f} q/s  ratio {brute / ours:.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[10000, 100000])
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--queries", type=int, default=100)
    args = ap.parse_args()
    for n in args.sizes:
        run(n, args.dim, args.queries)


if __name__ == "__main__":
    main()
