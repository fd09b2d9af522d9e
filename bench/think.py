"""The think pass and the maintenance cycle on stores of growing size.

For each size N (1,000, 10,000 and 50,000 memories by default) a store file is
built through the Python API (clustered vectors, a few namespaces and
domains, importances spread so that some memories have decayed), then on
copies of that file:

- a plain SQLite scan of the memories table (every rid, text and vector,
  Python's sqlite3): the floor any pass that looks at every memory pays;
- think() and run_maintenance_cycle() through the Python API, wall time;
- the engine's own harness (the disabled C++ benchmark in the test binary):
  the same two calls, each with the longest time a probe thread waited for
  the write connection while it ran, i.e. how long the pass kept other
  writers out. That hold must grow no faster than the store.

    python bench/think.py [--sizes 1000 10000 50000] [--dim 64] [--tests build/wheel/korvanedb_tests]
"""
import argparse
import json
import os
import shutil
import sqlite3
import tempfile
import time

import numpy as np

import korvanedb
from common import engine_harness

NAMESPACES = ["work", "home", "ops"]
DOMAINS = ["work", "health", "family", "finance", "travel"]


def build_store(path, n, dim, rng):
    centres = rng.normal(size=(64, dim)).astype(np.float32)
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    pick = rng.integers(0, 64, size=n)
    vectors = centres[pick] + rng.normal(scale=0.35, size=(n, dim)).astype(np.float32)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    now = time.time()
    db = korvanedb.KorvaneDB(path, embedding_dim=dim)
    batch = []

    def flush():
        while True:
            try:
                return db.record_batch(batch)
            except korvanedb.Backpressure:
                time.sleep(0.05)

    for i in range(n):
        batch.append({
            "text": f"Note {i} about topic {pick[i]}: the team agreed on step {i % 17}",
            "embedding": vectors[i].tolist(),
            "namespace": NAMESPACES[i % len(NAMESPACES)],
            "domain": DOMAINS[i % len(DOMAINS)],
            "importance": float(0.2 + 0.7 * (i % 10) / 9),
            "created_at": now - (n - i) * 60.0,
        })
        if len(batch) == 200:
            flush()
            batch = []
    if batch:
        flush()
    # Age some memories so the decay and drift detectors have work.
    db._conn.execute("UPDATE memories SET last_access = created_at - 86400 * 40, "
                     "half_life = 86400 WHERE rowid % 7 = 0")
    db._conn.commit()
    # Give the workers a while to extract entities; rows they cannot apply
    # stay pending and are the think pass's drain's business.
    deadline = time.time() + 60
    while time.time() < deadline and next(iter(db._conn.execute(
            "SELECT COUNT(*) FROM oplog WHERE applied = 0").fetchone().values())):
        time.sleep(0.1)
    db.close()


def plain_scan(path):
    conn = sqlite3.connect(path)
    t0 = time.perf_counter()
    rows = conn.execute("SELECT rid, text, embedding FROM memories").fetchall()
    elapsed = time.perf_counter() - t0
    conn.close()
    assert rows
    return elapsed


def python_calls(path, dim):
    db = korvanedb.KorvaneDB(path, embedding_dim=dim)
    t0 = time.perf_counter()
    result = db.think()
    think_secs = time.perf_counter() - t0
    t0 = time.perf_counter()
    report = json.loads(db.run_maintenance_cycle())
    cycle_secs = time.perf_counter() - t0
    db.close()
    return think_secs, cycle_secs, len(result["triggers"]), len(report["errors"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[1000, 10000, 50000])
    ap.add_argument("--dim", type=int, default=64)
    ap.add_argument("--tests", default="build/wheel/korvanedb_tests")
    args = ap.parse_args()
    rng = np.random.default_rng(7)
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for n in args.sizes:
            base = os.path.join(tmp, f"store_{n}.db")
            build_store(base, n, args.dim, rng)
            scan = plain_scan(base)
            py_copy = os.path.join(tmp, f"py_{n}.db")
            shutil.copy(base, py_copy)
            think_secs, cycle_secs, triggers, errors = python_calls(py_copy, args.dim)
            engine_copy = os.path.join(tmp, f"engine_{n}.db")
            shutil.copy(base, engine_copy)
            harness = engine_harness(os.path.abspath(args.tests), engine_copy, args.dim, "ThinkBench.*") or {}
            rows.append((n, scan, think_secs, cycle_secs, triggers, errors, harness))
    print(f"{'N':>7} {'scan s':>8} {'think s':>8} {'x scan':>7} {'cycle s':>8} {'x scan':>7} "
          f"{'think hold s':>12} {'cycle hold s':>12} {'trig':>5} {'err':>4}")
    for n, scan, think_secs, cycle_secs, triggers, errors, h in rows:
        print(f"{n:>7} {scan:>8.4f} {think_secs:>8.3f} {think_secs / scan:>7.1f} "
              f"{cycle_secs:>8.3f} {cycle_secs / scan:>7.1f} "
              f"{h.get('think_longest_hold_secs', float('nan')):>12.4f} "
              f"{h.get('cycle_longest_hold_secs', float('nan')):>12.4f} {triggers:>5} {errors:>4}")
    # Growth between consecutive sizes; at 1,000 memories the holds are near
    # the probe's own resolution (it sleeps 200 us between takes).
    for prev, cur in zip(rows, rows[1:]):
        growth = cur[0] / prev[0]
        for key in ("think_longest_hold_secs", "cycle_longest_hold_secs"):
            a, b = prev[6].get(key), cur[6].get(key)
            if a and b:
                verdict = "linear or better" if b / a <= growth else "faster than linear"
                print(f"{key} {prev[0]} -> {cur[0]}: x{b / a:.1f} for x{growth:.0f} memories "
                      f"({verdict})")


if __name__ == "__main__":
    main()
