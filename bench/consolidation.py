"""Consolidation and pattern mining on a store of near-duplicate clusters.

A store of N memories in N/10 clusters of ten near-duplicates (each cluster
close in time, its members sharing a project name so their entities overlap)
is consolidated page by page, beside a numpy greedy clustering of the same
vectors in the same pages under the same rule (seed-only comparison,
similarity >= 0.6, at most ten members). Four figures for korvanedb:

- clustering only: a dry-run preview of every page (the scan offset set by
  hand between calls, since a dry run never moves it);
- a real sweep through the Python API: every page once, committing the
  clusters (one synthesis each, members retired);
- from the engine's own harness (the disabled C++ benchmark in the test
  binary, run on a copy of the same store): the sweep and one full mining
  pass, each with the longest time a probe thread waited for the write
  connection while it ran.

    python bench/consolidation.py [--n 20000] [--dim 64] [--tests build/wheel/korvanedb_tests]
"""
import argparse
import os
import shutil
import tempfile
import time

import numpy as np

import korvanedb
from common import engine_harness

PAGE = 500
SIM = 0.6
MAX_CLUSTER = 10
DOMAINS = ["work", "health", "family", "finance", "travel"]


def make_data(n, dim, rng):
    clusters = n // 10
    centres = rng.normal(size=(clusters, dim)).astype(np.float32)
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    vectors = np.repeat(centres, 10, axis=0) + rng.normal(scale=0.08, size=(clusters * 10, dim)).astype(np.float32)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    people = ["Maria", "Tomas", "Aiko", "Lena", "Omar", "Priya", "Jonas"]
    texts = [f"Project{c} status note {j}: {people[c % 7]} says the build moved forward"
             for c in range(clusters) for j in range(10)]
    # Five topic domains, so the cross-domain and bridge miners have work.
    domains = [DOMAINS[c % len(DOMAINS)] for c in range(clusters) for _ in range(10)]
    # Members of a cluster sit next to each other in time; clusters ten minutes apart.
    created = [1.7e9 + c * 600.0 + j for c in range(clusters) for j in range(10)]
    return texts, vectors, created, domains


def scalar(db, sql, *params):
    row = db._conn.execute(sql, params).fetchone()
    return next(iter(row.values())) if isinstance(row, dict) else row[0]


def build_store(path, texts, vectors, created, domains):
    db = korvanedb.KorvaneDB(path, embedding_dim=vectors.shape[1])
    batch = []

    def flush():
        while True:
            try:
                return db.record_batch(batch)
            except korvanedb.Backpressure:
                time.sleep(0.05)

    for t, v, c, dom in zip(texts, vectors, created, domains):
        batch.append({"text": t, "embedding": v.tolist(), "created_at": c, "domain": dom})
        if len(batch) == 200:
            flush()
            batch = []
    if batch:
        flush()
    # Let the workers extract entities before the store is used.
    while scalar(db, "SELECT COUNT(*) FROM oplog WHERE applied = 0"):
        time.sleep(0.1)
    db.close()


def numpy_greedy(vectors, page=PAGE):
    """The pass's clustering rule on the same pages, without the entity test."""
    found = 0
    t0 = time.perf_counter()
    for start in range(0, len(vectors), page):
        block = vectors[start:start + page]
        sims = block @ block.T
        assigned = np.zeros(len(block), dtype=bool)
        for s in range(len(block)):
            if assigned[s]:
                continue
            assigned[s] = True
            later = np.flatnonzero(~assigned[s + 1:] & (sims[s, s + 1:] >= SIM)) + s + 1
            members = later[: MAX_CLUSTER - 1]
            assigned[members] = True
            found += 1 if len(members) + 1 >= 2 else 0
    return time.perf_counter() - t0, found


def dry_run_pages(path, dim, n):
    db = korvanedb.KorvaneDB(path, embedding_dim=dim)
    found = 0
    t0 = time.perf_counter()
    for offset in range(0, n, PAGE):
        db._conn.execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('consolidation_scan_offset', ?)", (str(offset),))
        db._conn.commit()
        found += len(korvanedb.consolidate(db, limit=100, dry_run=True))
    elapsed = time.perf_counter() - t0
    db.close()
    return elapsed, found


def sweep(path, dim):
    db = korvanedb.KorvaneDB(path, embedding_dim=dim)
    calls = syntheses = retries = 0
    t0 = time.perf_counter()
    while True:
        try:
            syntheses += len(korvanedb.consolidate(db, limit=100))
        except RuntimeError as e:  # module functions raise the engine's text
            if "ingest queue full" not in str(e):
                raise
            retries += 1
            time.sleep(0.05)
            continue
        calls += 1
        offset = scalar(db, "SELECT value FROM meta WHERE key = 'consolidation_scan_offset'")
        if offset == "0":
            break
    elapsed = time.perf_counter() - t0
    db.close()
    return elapsed, calls, syntheses, retries


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=20000)
    ap.add_argument("--dim", type=int, default=64)
    ap.add_argument("--tests", default=os.path.join(os.path.dirname(__file__), "..", "build", "wheel", "korvanedb_tests"))
    args = ap.parse_args()
    rng = np.random.default_rng(7)
    texts, vectors, created, domains = make_data(args.n, args.dim, rng)
    with tempfile.TemporaryDirectory() as d:
        base = os.path.join(d, "base.db")
        t0 = time.perf_counter()
        build_store(base, texts, vectors, created, domains)
        build_secs = time.perf_counter() - t0
        copies = {}
        for name in ("dry", "sweep", "engine"):
            copies[name] = os.path.join(d, name + ".db")
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(base + suffix):
                    shutil.copy(base + suffix, copies[name] + suffix)
        np_secs, np_clusters = numpy_greedy(vectors)
        dry_secs, dry_clusters = dry_run_pages(copies["dry"], args.dim, args.n)
        sweep_secs, calls, syntheses, retries = sweep(copies["sweep"], args.dim)
        harness = engine_harness(os.path.abspath(args.tests), copies["engine"], args.dim, "ConsolidationBench.*")

    print(f"n={args.n} dim={args.dim} clusters={args.n // 10} (store built in {build_secs:.1f}s)")
    print(f"numpy greedy, pages of {PAGE}      : {np_secs * 1e3:9.1f} ms  clusters={np_clusters}")
    print(f"korvanedb dry-run previews, per page: {dry_secs * 1e3:9.1f} ms  clusters={dry_clusters}"
          f"  ratio={dry_secs / np_secs:.1f}x numpy")
    print(f"korvanedb consolidate sweep (Python): {sweep_secs * 1e3:9.1f} ms  calls={calls} syntheses={syntheses}"
          f"  ({sweep_secs / max(syntheses, 1) * 1e3:.2f} ms per synthesis, {retries} back-pressure retries)")
    if harness is None:
        print("engine harness: test binary not found (build with tools/build.sh --tests)")
        return
    print(f"engine sweep                         : {harness['consolidate_secs'] * 1e3:9.1f} ms  "
          f"syntheses={harness['syntheses']}  longest write hold {harness['consolidate_longest_hold_secs'] * 1e3:.1f} ms")
    print(f"engine mining pass                   : {harness['mine_secs'] * 1e3:9.1f} ms  "
          f"new patterns={harness['patterns_new']}  longest write hold {harness['mine_longest_hold_secs'] * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
