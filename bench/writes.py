"""Writes: korvanedb record() against raw SQLite inserts of the same rows.

The floor is one SQLite transaction per row in WAL mode with synchronous=NORMAL,
which is what a durable record must at least cost.

    python bench/writes.py [--n 5000] [--dim 384]
"""
import argparse
import os
import sqlite3
import tempfile
import time

import numpy as np

from common import record_with_retry


def raw_sqlite(path, texts, vectors):
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=NORMAL")
    conn.execute("CREATE TABLE m (rid TEXT PRIMARY KEY, text TEXT, embedding BLOB, created_at REAL)")
    t0 = time.perf_counter()
    for i, (t, v) in enumerate(zip(texts, vectors)):
        conn.execute("BEGIN")
        conn.execute("INSERT INTO m VALUES (?, ?, ?, ?)", (f"r{i}", t, v.tobytes(), time.time()))
        conn.execute("COMMIT")
    elapsed = time.perf_counter() - t0
    conn.close()
    return elapsed


def korvane(path, texts, vectors):
    import korvanedb

    db = korvanedb.KorvaneDB(path, embedding_dim=vectors.shape[1])
    t0 = time.perf_counter()
    for t, v in zip(texts, vectors):
        record_with_retry(db, t, embedding=v.tolist())
    elapsed = time.perf_counter() - t0
    db.close()
    return elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=5000)
    ap.add_argument("--dim", type=int, default=384)
    args = ap.parse_args()
    rng = np.random.default_rng(3)
    vectors = rng.normal(size=(args.n, args.dim)).astype(np.float32)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    texts = [f"note {i}: the meeting with team {i % 17} moved to room {i % 9}" for i in range(args.n)]
    with tempfile.TemporaryDirectory() as d:
        base = raw_sqlite(os.path.join(d, "raw.db"), texts, vectors)
        ours = korvane(os.path.join(d, "k.db"), texts, vectors)
    print(f"n={args.n} dim={args.dim}")
    print(f"raw sqlite : {args.n / base:9.1f} rows/s")
    print(f"korvanedb  : {args.n / ours:9.1f} records/s")
    print(f"ratio      : {base / ours:.3f} of the raw-insert floor")


if __name__ == "__main__":
    main()
