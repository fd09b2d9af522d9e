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

The mixed run (--mixed N) streams N ops of every replicated type: records,
forgets, relations, links and unlinks, consolidations, conflicts and their
resolutions, trigger fires and moves, pattern upserts, each naming rows
that earlier ops of the stream created. It is applied to an empty store in
pages of 1,000 and re-applied (all skipped), beside the same rows inserted
raw, one per transaction.

    python bench/replication.py [--sizes 10000 100000] [--dim 384] [--mixed 100000]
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


# Share of each op type in the mixed stream (records first: the others name
# the records earlier in the stream).
MIX = [
    ("record", 30), ("relate", 12), ("link", 8), ("unlink", 3), ("consolidate", 5),
    ("conflict_detect", 5), ("conflict_resolve", 4), ("trigger_fire", 8),
    ("trigger_deliver", 5), ("trigger_ack", 4), ("pattern_upsert", 10), ("forget", 6),
]


class Stream:
    """Op dicts of one peer, with ascending clocks."""

    def __init__(self, dim, rng):
        self.dim, self.rng = dim, rng
        self.wall = int(time.time() * 1000) - 10_000_000
        self.counter = 0
        self.rids, self.conflicts, self.triggers = [], [], []

    def op(self, op_type, payload, target=None, embedding=None):
        self.counter += 1
        if self.counter == 1000:
            self.wall, self.counter = self.wall + 1, 0
        hlc = self.wall.to_bytes(8, "big") + self.counter.to_bytes(4, "big") + b"\0\0\0\7"
        return {"op_id": str(uuid.uuid4()), "op_type": op_type, "timestamp": time.time(),
                "target_rid": target, "payload": payload, "actor_id": "peer", "hlc": hlc,
                "embedding_hash": None, "origin_actor": "peer", "embedding": embedding}

    def pick(self, k=1):
        return [self.rids[int(self.rng.integers(len(self.rids)))] for _ in range(k)]

    def make(self, op_type, i):
        now = time.time()
        if op_type == "record" or not self.rids:
            rid = str(uuid.uuid4())
            self.rids.append(rid)
            v = self.rng.normal(size=self.dim).astype(np.float32)
            v /= np.linalg.norm(v)
            return self.op("record", {"rid": rid, "text": f"note {i} about team {i % 17}",
                                      "namespace": "bench", "created_at": now}, rid, v.tobytes())
        if op_type == "relate":
            return self.op("relate", {"edge_id": str(uuid.uuid4()), "src": f"person {i % 500}",
                                      "dst": f"place {i % 300}", "rel_type": "visited",
                                      "weight": 0.5, "created_at": now})
        if op_type in ("link", "unlink"):
            src, dst = self.pick(2)
            return self.op(op_type, {"source_rid": src, "target_rid": dst,
                                     "link_type": "related_to", "created_at": now})
        if op_type == "consolidate":
            rid = str(uuid.uuid4())
            return self.op("consolidate", {"consolidated_rid": rid, "source_rids": self.pick(3),
                                           "text": f"summary {i}"}, rid)
        if op_type == "conflict_detect":
            cid = str(uuid.uuid4())
            self.conflicts.append(cid)
            a, b = self.pick(2)
            return self.op("conflict_detect", {"conflict_id": cid, "memory_a": a, "memory_b": b,
                                               "detected_at": now, "detection_reason": "bench"})
        if op_type == "conflict_resolve" and self.conflicts:
            return self.op("conflict_resolve", {"conflict_id": self.conflicts.pop(),
                                                "strategy": "keep_both", "resolved_at": now})
        if op_type == "trigger_fire" or not self.triggers:
            tid = str(uuid.uuid4())
            self.triggers.append(tid)
            return self.op("trigger_fire", {"trigger_id": tid, "trigger_type": "decay",
                                            "urgency": 0.5, "source_rids": self.pick(2),
                                            "created_at": now})
        if op_type in ("trigger_deliver", "trigger_ack"):
            key = "delivered_at" if op_type == "trigger_deliver" else "acknowledged_at"
            tid = self.triggers[int(self.rng.integers(len(self.triggers)))]
            return self.op(op_type, {"trigger_id": tid, key: now})
        if op_type == "pattern_upsert":
            return self.op("pattern_upsert", {"pattern_id": f"p{i % 2000}", "pattern_type": "habit",
                                              "confidence": float(self.rng.random()),
                                              "last_confirmed": now, "evidence_rids": self.pick(2)})
        return self.op("forget", {"rid": self.pick()[0], "updated_at": now})


def make_mixed(n, dim, rng):
    types = [t for t, share in MIX for _ in range(share)]
    stream = Stream(dim, rng)
    return [stream.make(types[int(rng.integers(len(types)))], i) for i in range(n)]


def run_mixed(n, dim, d):
    ops = make_mixed(n, dim, np.random.default_rng(n))
    floor = raw_sqlite(os.path.join(d, f"mixed-raw-{n}.db"), ops, per_row=True)
    db = korvanedb.KorvaneDB(os.path.join(d, f"mixed-{n}.db"), embedding_dim=dim)
    applied = apply_all(db, ops)
    again = apply_all(db, ops)
    db.close()
    counts = {}
    for o in ops:
        counts[o["op_type"]] = counts.get(o["op_type"], 0) + 1
    return counts, [
        ("raw sqlite, 1 row per tx", n / floor),
        ("apply mixed stream", n / applied),
        ("re-apply (all skipped)", n / again),
    ], floor / applied


def raw_sqlite(path, ops, per_row):
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=NORMAL")
    conn.execute(
        "CREATE TABLE m (op_id TEXT PRIMARY KEY, rid TEXT, text TEXT, payload TEXT, hlc BLOB, "
        "embedding BLOB)"
    )
    rows = [
        (o["op_id"], o["target_rid"], o["payload"].get("text"), json.dumps(o["payload"]),
         o["hlc"], o["embedding"])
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
    ap.add_argument("--mixed", type=int, default=0, help="ops in the mixed stream (0: skip)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        if args.mixed:
            counts, rates, ratio = run_mixed(args.mixed, args.dim, d)
            print(f"mixed n={args.mixed} dim={args.dim}")
            print("  " + ", ".join(f"{t} {c}" for t, c in sorted(counts.items())))
            for label, rate in rates:
                print(f"  {label:30s} {rate:10.1f} ops/s")
            print(f"  apply / raw 1-row-per-tx floor: {ratio:.3f}")
            return
        for n in args.sizes:
            rates, ratio = run(n, args.dim, d)
            print(f"n={n} dim={args.dim}")
            for label, rate in rates:
                print(f"  {label:30s} {rate:10.1f} ops/s")
            print(f"  apply / raw 1-row-per-tx floor: {ratio:.3f}")


if __name__ == "__main__":
    main()
