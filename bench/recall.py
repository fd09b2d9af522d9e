"""Recall speed: korvanedb recall through the Python API beside the tools a
user would compare it with, on the same clustered data in one run.

For each store size and width: recall by vector and by text (the text's
vector comes from a host embedder that knows the queries, so the text adds
the full-text lanes and nothing else), each with `skip_reinforce=True` and
with reinforcement; hnswlib and usearch (M=16, ef_construction=200, beam
200), chromadb (cosine, the same graph parameters) and numpy brute force
(one matrix product over the same float32 matrix). Prints queries per
second and the ratios of recall by vector to numpy and to hnswlib.

    python bench/recall.py [--sizes 10000 100000] [--dims 384 64] [--queries 200]
                           [--skip chromadb usearch]
"""
import argparse
import os
import shutil
import tempfile
import time

import numpy as np

from common import clustered_data

WORDS = ["river", "garden", "invoice", "piano", "harbor", "engine", "letter", "meadow",
         "ticket", "lantern", "orchard", "comet", "signal", "basket", "window", "forest"]
K = 10
M, EF_CONSTRUCTION, EF_SEARCH = 16, 200, 200
SETTLE_SECS = 65


def qps(fn, queries):
    fn(queries[0])  # warm-up outside the clock
    t0 = time.perf_counter()
    for q in queries:
        fn(q)
    return len(queries) / (time.perf_counter() - t0)


class QueryEmbedder:
    """Host embedder that returns the prepared vector of each query text."""

    def __init__(self, dim, vectors):
        self.dim = dim
        self.vectors = vectors

    def encode(self, text):
        return self.vectors[text]


def text_of(i):
    return f"memory {i} about the {WORDS[i % len(WORDS)]} and the {WORDS[(i * 7) % len(WORDS)]}"


def query_text_of(j):
    return f"{WORDS[j % len(WORDS)]} {WORDS[(j * 3) % len(WORDS)]} #{j}"


def bench_korvanedb(data, queries, folder):
    import korvanedb

    dim = data.shape[1]
    texts = [query_text_of(j) for j in range(len(queries))]
    embedder = QueryEmbedder(dim, {t: q.tolist() for t, q in zip(texts, queries)})
    path = os.path.join(folder, "korvanedb.db")
    db = korvanedb.KorvaneDB(path, embedding_dim=dim, embedder=embedder)
    t0 = time.perf_counter()
    batch = 200  # under the write delta's capacity
    for start in range(0, len(data), batch):
        items = [{"text": text_of(i), "embedding": data[i].tolist()}
                 for i in range(start, min(start + batch, len(data)))]
        while True:
            try:
                db.record_batch(items)
                break
            except korvanedb.Backpressure:
                time.sleep(0.05)
    build = time.perf_counter() - t0
    # Let the compactor fold the last writes before the clock starts: a
    # partly filled write delta waits for its 60 s dirty age.
    time.sleep(SETTLE_SECS)
    qv = [q.tolist() for q in queries]
    out = {"build": build}
    out["vector"] = qps(lambda q: db.recall(query_embedding=q, top_k=K, skip_reinforce=True), qv)
    out["text"] = qps(lambda t: db.recall(t, top_k=K, skip_reinforce=True), texts)
    out["vector+reinforce"] = qps(lambda q: db.recall(query_embedding=q, top_k=K), qv)
    out["text+reinforce"] = qps(lambda t: db.recall(t, top_k=K), texts)
    db.close()
    return out


def bench_numpy(data, queries):
    def one(q):
        np.argpartition(-(data @ q), K)[:K]
    return {"vector": qps(one, queries)}


def bench_hnswlib(data, queries):
    import hnswlib

    index = hnswlib.Index(space="cosine", dim=data.shape[1])
    index.init_index(max_elements=len(data), M=M, ef_construction=EF_CONSTRUCTION)
    index.add_items(data, np.arange(len(data)))
    index.set_ef(EF_SEARCH)
    return {"vector": qps(lambda q: index.knn_query(q, k=K), queries)}


def bench_usearch(data, queries):
    from usearch.index import Index

    index = Index(ndim=data.shape[1], metric="cos", connectivity=M,
                  expansion_add=EF_CONSTRUCTION, expansion_search=EF_SEARCH)
    index.add(np.arange(len(data)), data)
    return {"vector": qps(lambda q: index.search(q, K), queries)}


def bench_chromadb(data, queries, folder):
    import chromadb

    client = chromadb.PersistentClient(path=os.path.join(folder, "chroma"))
    coll = client.create_collection(
        "bench", metadata={"hnsw:space": "cosine", "hnsw:M": M,
                           "hnsw:construction_ef": EF_CONSTRUCTION, "hnsw:search_ef": EF_SEARCH})
    step = 5000
    for start in range(0, len(data), step):
        end = min(start + step, len(data))
        coll.add(ids=[str(i) for i in range(start, end)], embeddings=data[start:end],
                 documents=[text_of(i) for i in range(start, end)])
    return {"vector": qps(lambda q: coll.query(query_embeddings=[q], n_results=K), queries)}


def run(n, dim, nq, skip):
    data, queries = clustered_data(n, dim, nq)
    folder = tempfile.mkdtemp(prefix="kv-recall-bench-")
    try:
        rows = {"korvanedb": bench_korvanedb(data, queries, folder),
                "numpy": bench_numpy(data, queries)}
        for name, fn in (("hnswlib", bench_hnswlib), ("usearch", bench_usearch)):
            if name not in skip:
                rows[name] = fn(data, queries)
        if "chromadb" not in skip:
            rows["chromadb"] = bench_chromadb(data, queries, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    ours = rows["korvanedb"]
    print(f"\nn={n} dim={dim} queries={nq} (korvanedb build {ours['build']:.1f}s)")
    for name, r in rows.items():
        figures = "  ".join(f"{k} {v:9.1f} q/s" for k, v in r.items() if k != "build")
        print(f"  {name:<10} {figures}")
    for peer in ("numpy", "hnswlib", "usearch", "chromadb"):
        if peer in rows:
            print(f"  ratio recall by vector / {peer:<8} {ours['vector'] / rows[peer]['vector']:.3f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[10000, 100000])
    ap.add_argument("--dims", type=int, nargs="+", default=[384, 64])
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--skip", nargs="*", default=[], choices=["chromadb", "usearch", "hnswlib"])
    args = ap.parse_args()
    for n in args.sizes:
        for dim in args.dims:
            run(n, dim, args.queries, set(args.skip))


if __name__ == "__main__":
    main()
