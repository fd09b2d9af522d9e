"""Replication: export and apply rates of record ops carrying 384-dim vectors,
beside raw SQLite inserts of the same rows in the same run.

A peer's batch is built as op dicts (the wire form), applied to store A in
pages of 1,000 (the apply rate), exported from A page by page with the
(hlc, op_id) cursor (the export rate), and the export applied to store B.
The raw floor inserts the same rows (rid, text, payload, clock, vector) into
one SQLite table, one transaction per row in WAL mode with
synchronous=NORMAL: an apply commits each op on its own, so that is the
cost it cannot go below. A second raw figure batches 1,000 rows per
transaction.

    python bench/replication.py [--sizes 10000 100000] [--dim 384]
"""
import argparse
import json
import os
import sqlite3
import tempfile
import time
import uuid

import numpy as np

import korvanedb

PAGE = 1000


def make_ops(n, dim, rng):
    vectors = rng.normal(size=(n, dim)).astype(np.float32)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    wall = int(time.time() * 1000) - n
    ops = []
    for i in range(n):
        rid = str(uuid.uuid4())
        hlc = wall.to_bytes(8, "big") + (i % 1000).to_bytes(4, "big") + (7).to_bytes(4, "big")
        ops.append(
            {
                "op_id": str(uuid.uuid4()),
                "op_type": "record",
                "timestamp": time.time(),
                "target_rid": rid,
                "payload": {
                    "rid": rid,
                    "text": f"note {i}: the meeting with team {i % 17} moved to room {i % 9}",
                    "namespace": "bench",
                    "importance": 0.5,
                    "created_at": time.time(),
                    "metadata": {"i": i},
                },
                "actor_id": "peer",
                "hlc": hlc,
                "embedding_hash": None,
                "origin_actor": "peer",
                "embedding": vectors[i].tobytes(),
            }
        )
        if i % 1000 == 999:
            wall += 1
    return ops


def raw_sqlite(path, ops, per_row):
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=NORMAL")
    conn.execute(
        "CREATE TABLE m (op_id TEXT PRIMARY KEY, rid TEXT, text TEXT, payload TEXT, hlc BLOB, "
        "embedding BLOB)"
    )
    rows = [
        (o["op_id"], o["target_rid"], o["payload"]["text"], json.dumps(o["payload"]), o["hlc"],
         o["embedding"])
        for o in ops
    ]
    t0 = time.perf_counter()
    if per_row:
        for r in rows:
            conn.execute("BEGIN")
            conn.execute("INSERT INTO m VALUES (?, ?, ?, ?, ?, ?)", r)
            conn.execute("COMMIT")
    else:
        for k in range(0, len(rows), PAGE):
            conn.execute("BEGIN")
            conn.executemany("INSERT INTO m VALUES (?, ?, ?, ?, ?, ?)", rows[k : k + PAGE])
            conn.execute("COMMIT")
    elapsed = time.perf_counter() - t0
    conn.close()
    return elapsed


def apply_all(db, ops):
    t0 = time.perf_counter()
    for k in range(0, len(ops), PAGE):
        result = db.apply_ops(ops[k : k + PAGE])
        assert not result["ops_failed"], result["ops_failed"][:1]
    return time.perf_counter() - t0


def export_all(db):
    out, cursor = [], {}
    t0 = time.perf_counter()
    while True:
        page = db.extract_ops_since(limit=PAGE, **cursor)
        if not page:
            break
        out.extend(page)
        cursor = {"since_hlc": page[-1]["hlc"], "since_op_id": page[-1]["op_id"]}
    return out, time.perf_counter() - t0


def run(n, dim, d):
    rng = np.random.default_rng(n)
    ops = make_ops(n, dim, rng)
    floor = raw_sqlite(os.path.join(d, f"raw-{n}.db"), ops, per_row=True)
    batched = raw_sqlite(os.path.join(d, f"rawb-{n}.db"), ops, per_row=False)
    a = korvanedb.KorvaneDB(os.path.join(d, f"a-{n}.db"), embedding_dim=dim)
    b = korvanedb.KorvaneDB(os.path.join(d, f"b-{n}.db"), embedding_dim=dim)
    applied = apply_all(a, ops)
    exported, export_secs = export_all(a)
    assert len(exported) == n
    second = apply_all(b, exported)
    again = apply_all(b, exported)  # every op already known: all skipped
    a.close()
    b.close()
    return [
        ("raw sqlite, 1 row per tx", n / floor),
        ("raw sqlite, 1000 rows per tx", n / batched),
        ("apply (peer -> A)", n / applied),
        ("export (A, cursor pages)", n / export_secs),
        ("apply (A's export -> B)", n / second),
        ("re-apply (all skipped)", n / again),
    ], floor / applied


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[10000, 100000])
    ap.add_argument("--dim", type=int, default=384)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        for n in args.sizes:
            rates, ratio = run(n, args.dim, d)
            print(f"n={n} dim={args.dim}")
            for label, rate in rates:
                print(f"  {label:30s} {rate:10.1f} ops/s")
            print(f"  apply / raw 1-row-per-tx floor: {ratio:.3f}")


if __name__ == "__main__":
    main()
