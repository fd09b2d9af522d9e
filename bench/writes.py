"""Writes: korvanedb record() and record_batch() against plain SQLite and chromadb
on the same rows, in one run.

Peers:
  - SQLite: a plain table (rid, text, vector blob, created_at) with an FTS5 row per
    record, WAL, synchronous=NORMAL; one transaction per row (the floor of what a
    durable single record costs) and batched transactions of the same sizes as
    record_batch.
  - chromadb (PersistentClient): add() one record at a time and batched.

Every store starts empty and is filled to n records; a rate is records per second
over the whole fill. korvanedb's single record() runs in a plain loop that counts
Backpressure refusals (and retries them after the hinted delay).

    python bench/writes.py [--sizes 10000 100000] [--dims 64 384]
                           [--batches 128 10000] [--chroma-single-max 10000]
                           [--skip-chroma]
"""
import argparse
import os
import shutil
import sqlite3
import tempfile
import time

import numpy as np

CENTRES = 64
SPREAD = 0.35


def clustered(n, dim, seed):
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(CENTRES, dim)).astype(np.float32)
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    pick = rng.integers(0, CENTRES, size=n)
    noise = rng.normal(size=(n, dim)).astype(np.float32) * (SPREAD / np.sqrt(dim))
    v = centres[pick] + noise
    v /= np.linalg.norm(v, axis=1, keepdims=True)
    return v.astype(np.float32)


def texts_for(n):
    return [f"note {i}: the meeting with team {i % 17} moved to room {i % 9} on floor {i % 5}"
            for i in range(n)]


# ---------------------------------------------------------------- SQLite


def sqlite_store(path):
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=NORMAL")
    conn.execute("CREATE TABLE m (rid TEXT PRIMARY KEY, text TEXT, embedding BLOB, created_at REAL)")
    conn.execute("CREATE VIRTUAL TABLE m_fts USING fts5(text, content='m', content_rowid='rowid')")
    return conn


def sqlite_insert(conn, i, text, blob):
    cur = conn.execute("INSERT INTO m VALUES (?, ?, ?, ?)", (f"r{i}", text, blob, time.time()))
    conn.execute("INSERT INTO m_fts (rowid, text) VALUES (?, ?)", (cur.lastrowid, text))


def sqlite_rate(path, texts, blobs, per_tx):
    conn = sqlite_store(path)
    n = len(texts)
    t0 = time.perf_counter()
    for start in range(0, n, per_tx):
        conn.execute("BEGIN")
        for i in range(start, min(n, start + per_tx)):
            sqlite_insert(conn, i, texts[i], blobs[i])
        conn.execute("COMMIT")
    elapsed = time.perf_counter() - t0
    conn.close()
    return n / elapsed


# ---------------------------------------------------------------- korvanedb


def korvane_rate(path, dim, n, calls):
    """Runs each call in a plain loop on a fresh store; a Backpressure refusal is
    counted and the call retried after the hinted delay. (rate, refusals)"""
    import korvanedb

    db = korvanedb.KorvaneDB(path, embedding_dim=dim)
    refused = 0
    t0 = time.perf_counter()
    for call in calls:
        while True:
            try:
                call(db)
                break
            except korvanedb.Backpressure:
                refused += 1
                time.sleep(0.05)
    elapsed = time.perf_counter() - t0
    db.close()
    return n / elapsed, refused


def korvane_single(path, dim, texts, lists):
    calls = [lambda db, t=t, v=v: db.record(t, embedding=v) for t, v in zip(texts, lists)]
    return korvane_rate(path, dim, len(texts), calls)


def korvane_batch(path, dim, texts, lists, size):
    batches = [[{"text": texts[i], "embedding": lists[i]}
                for i in range(start, min(len(texts), start + size))]
               for start in range(0, len(texts), size)]
    calls = [lambda db, b=b: db.record_batch(b) for b in batches]
    return korvane_rate(path, dim, len(texts), calls)


def korvane_open(path, dim):
    import korvanedb

    t0 = time.perf_counter()
    db = korvanedb.KorvaneDB(path, embedding_dim=dim)
    elapsed = time.perf_counter() - t0
    db.close()
    return elapsed


def hnswlib_build(vectors):
    try:
        import hnswlib
    except ImportError:
        return None
    index = hnswlib.Index(space="cosine", dim=vectors.shape[1])
    index.init_index(max_elements=len(vectors), M=16, ef_construction=200, random_seed=100)
    index.set_num_threads(1)
    t0 = time.perf_counter()
    index.add_items(vectors, np.arange(len(vectors)), num_threads=1)
    return time.perf_counter() - t0


# ---------------------------------------------------------------- chromadb


def chroma_rate(path, texts, vectors, size, limit=None):
    import chromadb

    client = chromadb.PersistentClient(path=path)
    col = client.create_collection("bench", metadata={"hnsw:space": "cosine"})
    n = len(texts) if limit is None else min(limit, len(texts))
    size = min(size, client.get_max_batch_size())
    t0 = time.perf_counter()
    for start in range(0, n, size):
        end = min(n, start + size)
        col.add(ids=[f"r{i}" for i in range(start, end)], documents=texts[start:end],
                embeddings=vectors[start:end])
    elapsed = time.perf_counter() - t0
    return n / elapsed, n


# ---------------------------------------------------------------- the run


def run(n, dim, batches, chroma_single_max, skip_chroma):
    vectors = clustered(n, dim, seed=n + dim)
    texts = texts_for(n)
    blobs = [v.tobytes() for v in vectors]
    lists = vectors.tolist()
    out = {}
    with tempfile.TemporaryDirectory() as d:
        def fresh(name):
            p = os.path.join(d, name)
            if os.path.isdir(p):
                shutil.rmtree(p)
            return p

        out["sqlite_1"] = sqlite_rate(fresh("s1.db"), texts, blobs, 1)
        for b in batches:
            out[f"sqlite_{b}"] = sqlite_rate(fresh(f"s{b}.db"), texts, blobs, b)
        out["record"], out["refused"] = korvane_single(fresh("k1.db"), dim, texts, lists)
        for b in batches:
            out[f"batch_{b}"], out[f"batch_{b}_refused"] = korvane_batch(
                fresh(f"k{b}.db"), dim, texts, lists, b)
        # Opening the last batch-filled store rebuilds its vector index from the rows;
        # hnswlib builds the same vectors on one thread in the same run.
        out["open_s"] = korvane_open(os.path.join(d, f"k{batches[-1]}.db"), dim)
        out["hnswlib_build_s"] = hnswlib_build(vectors)
        if not skip_chroma:
            out["chroma_1"], out["chroma_1_n"] = chroma_rate(fresh("c1"), texts, vectors, 1,
                                                             chroma_single_max)
            for b in batches:
                out[f"chroma_{b}"], _ = chroma_rate(fresh(f"c{b}"), texts, vectors, b)
    return out


def report(n, dim, batches, r):
    print(f"\n== {n:,} records, {dim} dims ==")
    print(f"  sqlite, 1 row per tx      {r['sqlite_1']:10.0f} rows/s")
    print(f"  korvanedb record()        {r['record']:10.0f} rows/s   ratio {r['record'] / r['sqlite_1']:.3f}"
          f"   Backpressure refusals {r['refused']} ({100.0 * r['refused'] / n:.2f}% of {n:,} calls)")
    if "chroma_1" in r:
        print(f"  chromadb add() x1         {r['chroma_1']:10.0f} rows/s   (first {r['chroma_1_n']:,} records)")
    for b in batches:
        print(f"  sqlite, {b} rows per tx  {r[f'sqlite_{b}']:10.0f} rows/s")
        line = (f"  korvanedb record_batch({b}) {r[f'batch_{b}']:8.0f} rows/s   ratio "
                f"{r[f'batch_{b}'] / r[f'sqlite_{b}']:.3f}   refusals {r[f'batch_{b}_refused']}")
        if f"chroma_{b}" in r:
            line += (f"   chromadb add({b}) {r[f'chroma_{b}']:8.0f} rows/s"
                     f"   ours/chroma {r[f'batch_{b}'] / r[f'chroma_{b}']:.2f}")
        print(line)
    if r.get("hnswlib_build_s"):
        print(f"  open store (index build)  {r['open_s']:10.2f} s      hnswlib 1-thread build "
              f"{r['hnswlib_build_s']:.2f} s   ratio hnswlib/open {r['hnswlib_build_s'] / r['open_s']:.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[10000, 100000])
    ap.add_argument("--dims", type=int, nargs="+", default=[64, 384])
    ap.add_argument("--batches", type=int, nargs="+", default=[128, 10000])
    ap.add_argument("--chroma-single-max", type=int, default=10000,
                    help="records chromadb's one-at-a-time add writes (it is slow)")
    ap.add_argument("--skip-chroma", action="store_true")
    args = ap.parse_args()
    for n in args.sizes:
        for dim in args.dims:
            r = run(n, dim, args.batches, args.chroma_single_max, args.skip_chroma)
            report(n, dim, args.batches, r)


if __name__ == "__main__":
    main()
