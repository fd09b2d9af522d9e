"""Vector search: korvanedb recall by vector against hnswlib on the same data.

Both indexes use M=16, ef_construction=200 and a query beam of 200. Reports
recall@10 against exact search and queries per second, and their ratios.

    python bench/vector_search.py [--n 10000] [--dim 384] [--queries 200]
"""
import argparse
import time

import numpy as np

from common import record_with_retry


def exact_top_k(data, queries, k):
    sims = queries @ data.T
    return np.argsort(-sims, axis=1)[:, :k]


def recall_at_k(found, truth):
    hits = sum(len(set(f) & set(t)) for f, t in zip(found, truth))
    return hits / truth.size


def bench_hnswlib(data, queries, k):
    import hnswlib

    index = hnswlib.Index(space="cosine", dim=data.shape[1])
    index.init_index(max_elements=len(data), M=16, ef_construction=200)
    t0 = time.perf_counter()
    index.add_items(data, np.arange(len(data)))
    build = time.perf_counter() - t0
    index.set_ef(200)
    t0 = time.perf_counter()
    found = [index.knn_query(q, k=k)[0][0] for q in queries]
    qtime = time.perf_counter() - t0
    return build, len(queries) / qtime, np.array(found)


def bench_korvanedb(data, queries, k):
    import korvanedb

    db = korvanedb.KorvaneDB(":memory:", embedding_dim=data.shape[1])
    rid_to_idx = {}
    t0 = time.perf_counter()
    for i, v in enumerate(data):
        rid = record_with_retry(db, f"item {i}", embedding=v.tolist(), importance=0.5)
        rid_to_idx[rid] = i
    build = time.perf_counter() - t0
    t0 = time.perf_counter()
    found = []
    for q in queries:
        results = db.recall(query_embedding=q.tolist(), top_k=k, skip_reinforce=True)
        found.append([rid_to_idx[r["rid"]] for r in results])
    qtime = time.perf_counter() - t0
    db.close()
    return build, len(queries) / qtime, found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=10000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--k", type=int, default=10)
    args = ap.parse_args()
    rng = np.random.default_rng(7)
    centers = rng.normal(size=(64, args.dim)).astype(np.float32)
    data = centers[rng.integers(0, 64, args.n)] + 0.35 * rng.normal(size=(args.n, args.dim)).astype(np.float32)
    data /= np.linalg.norm(data, axis=1, keepdims=True)
    queries = data[rng.choice(args.n, args.queries, replace=False)] + 0.05 * rng.normal(size=(args.queries, args.dim)).astype(np.float32)
    queries /= np.linalg.norm(queries, axis=1, keepdims=True)
    truth = exact_top_k(data, queries, args.k)

    hb, hq, hfound = bench_hnswlib(data, queries, args.k)
    kb, kq, kfound = bench_korvanedb(data, queries, args.k)
    hr, kr = recall_at_k(hfound, truth), recall_at_k(kfound, truth)
    print(f"n={args.n} dim={args.dim} queries={args.queries} k={args.k}")
    print(f"hnswlib   : build {hb:8.2f}s  recall@{args.k} {hr:.3f}  {hq:9.1f} q/s")
    print(f"korvanedb : build {kb:8.2f}s  recall@{args.k} {kr:.3f}  {kq:9.1f} q/s  (full recall pipeline)")
    print(f"ratios    : recall {kr / hr:.3f}  q/s {kq / hq:.3f}  build time {kb / hb:.2f}x")


if __name__ == "__main__":
    main()
