"""Recall speed: korvanedb recall through the Python API beside the tools a
user would compare it with, on the same clustered data in one run.

For each store size and width: recall by vector and by text (the text's
vector comes from a host embedder that knows the queries, so the text adds
the full-text lanes and nothing else), each with `skip_reinforce=True` and
with reinforcement; hnswlib and usearch (M=16, ef_construction=200, beam
200), chromadb (cosine, the same graph parameters) and numpy brute force
(one matrix product over the same float32 matrix). Prints queries per
second and the ratios of recall by vector to numpy and to hnswlib.

Every tool is built first and then timed in alternated passes (ours, then
each peer, PASSES times); each figure is the tool's fastest pass, so a burst
of load on a shared machine moves one pass, not the ratio. Beside the ratio
of the fastest passes, the median over the rounds of the ratio of one
round's passes is printed: the passes of a round run within a second of each
other, so it shows the ratio the machine's drift has least moved. Recall with
reinforcement changes the store, so it runs once, after the other passes.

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
PASSES = 5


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


def open_korvanedb(data, queries, folder):
    """(the open store, its build seconds, the query texts, the query lists)"""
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
    return db, build, texts, [q.tolist() for q in queries]


def numpy_query(data):
    def one(q):
        np.argpartition(-(data @ q), K)[:K]
    return one


def hnswlib_query(data):
    import hnswlib

    index = hnswlib.Index(space="cosine", dim=data.shape[1])
    index.init_index(max_elements=len(data), M=M, ef_construction=EF_CONSTRUCTION)
    index.add_items(data, np.arange(len(data)))
    index.set_ef(EF_SEARCH)
    return lambda q: index.knn_query(q, k=K)


def usearch_query(data):
    from usearch.index import Index

    index = Index(ndim=data.shape[1], metric="cos", connectivity=M,
                  expansion_add=EF_CONSTRUCTION, expansion_search=EF_SEARCH)
    index.add(np.arange(len(data)), data)
    return lambda q: index.search(q, K)


def chromadb_query(data, folder):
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
    return lambda q: coll.query(query_embeddings=[q], n_results=K)


def alternated_passes(timed):
    """{name: q/s of each of PASSES passes}, the tools' passes alternated;
    every pass is printed, so the spread shows beside the figures kept."""
    passes = {name: [] for name in timed}
    for _ in range(PASSES):
        for name, measure in timed.items():
            passes[name].append(measure())
    for name, rates in passes.items():
        print(f"  passes {name:<10} " + " ".join(f"{r:9.1f}" for r in rates), flush=True)
    return passes


def run(n, dim, nq, skip):
    data, queries = clustered_data(n, dim, nq)
    folder = tempfile.mkdtemp(prefix="kv-recall-bench-")
    try:
        db, build, texts, qv = open_korvanedb(data, queries, folder)
        peers = {"numpy": numpy_query(data)}
        for name, make in (("hnswlib", hnswlib_query), ("usearch", usearch_query)):
            if name not in skip:
                peers[name] = make(data)
        if "chromadb" not in skip:
            peers["chromadb"] = chromadb_query(data, folder)
        timed = {"korvanedb": lambda: qps(
            lambda q: db.recall(query_embedding=q, top_k=K, skip_reinforce=True), qv)}
        for name, one in peers.items():
            timed[name] = lambda one=one: qps(one, queries)
        vector_passes = alternated_passes(timed)
        vector = {name: max(rates) for name, rates in vector_passes.items()}
        ours = {"build": build, "vector": vector["korvanedb"]}
        ours["text"] = max(alternated_passes(
            {"text": lambda: qps(lambda t: db.recall(t, top_k=K, skip_reinforce=True), texts)})["text"])
        ours["vector+reinforce"] = qps(lambda q: db.recall(query_embedding=q, top_k=K), qv)
        ours["text+reinforce"] = qps(lambda t: db.recall(t, top_k=K), texts)
        db.close()
        rows = {"korvanedb": ours}
        rows.update({name: {"vector": vector[name]} for name in peers})
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    ours = rows["korvanedb"]
    print(f"\nn={n} dim={dim} queries={nq} (korvanedb build {ours['build']:.1f}s)")
    for name, r in rows.items():
        figures = "  ".join(f"{k} {v:9.1f} q/s" for k, v in r.items() if k != "build")
        print(f"  {name:<10} {figures}")
    for peer in ("numpy", "hnswlib", "usearch", "chromadb"):
        if peer in rows:
            paired = np.median([a / b for a, b in zip(vector_passes["korvanedb"], vector_passes[peer])])
            print(f"  ratio recall by vector / {peer:<8} {ours['vector'] / rows[peer]['vector']:.3f}"
                  f"   median of a round's ratio {paired:.3f}")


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
