"""Recall views beside plain recall, in one run on one store: 20,000 memories
of 64 dimensions (clustered unit vectors) and 2,000 entities, with due dates,
old accesses, corrections, standing instructions and recorded demand.

Prints the median latency of each view and of recall_as_of next to plain
recall, both with reinforcement skipped (so both only read) and with the
defaults; as-of recall should stay within 3x of plain recall.

    python bench/views.py [--memories 20000] [--entities 2000] [--queries 200]
"""
import argparse
import os
import statistics
import tempfile
import time

import numpy as np

import korvanedb

DIM = 64
CENTRES = 64
SPREAD = 0.35
DAY = 86400.0


def clustered(rng, n):
    centres = rng.normal(size=(CENTRES, DIM))
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    pts = centres[rng.integers(0, CENTRES, n)] + SPREAD * rng.normal(size=(n, DIM)) / np.sqrt(DIM)
    pts /= np.linalg.norm(pts, axis=1, keepdims=True)
    return pts.astype(np.float32)


def build(db, rng, n, n_entities):
    now = time.time()
    data = clustered(rng, n)
    batch = 200
    rids = []
    for start in range(0, n, batch):
        items = []
        for i in range(start, min(n, start + batch)):
            text = (f"Always keep note {i} short" if i % 400 == 0 else f"memory number {i}")
            items.append({"text": text, "embedding": data[i].tolist(),
                          "importance": float(rng.uniform(0.1, 1.0)),
                          "created_at": now - float(rng.uniform(0, 365)) * DAY})
        while True:
            try:
                rids.extend(db.record_batch(items))
                break
            except korvanedb.Backpressure:
                time.sleep(0.05)
    conn = db._conn
    conn.execute("BEGIN")
    for e in range(n_entities):
        conn.execute("INSERT OR IGNORE INTO entities (name, entity_type, first_seen, last_seen) "
                     "VALUES (?, 'person', ?, ?)", (f"entity{e}", now - 400 * DAY, now))
    for i, rid in enumerate(rids):
        for e in {int(x) for x in rng.integers(0, n_entities, 2)}:
            conn.execute("INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) "
                         "VALUES (?, ?)", (rid, f"entity{e}"))
        if i % 10 == 0:
            conn.execute("UPDATE memories SET due_at = ?, last_access = ? WHERE rid = ?",
                         (now + float(rng.uniform(-5, 30)) * DAY, now - 90 * DAY, rid))
    for e in range(n_entities):
        conn.execute("INSERT OR IGNORE INTO claims (claim_id, src, dst, rel_type, created_at) "
                     "VALUES (?, ?, ?, 'knows', ?)",
                     (f"c{e}", f"entity{e}", f"entity{(e * 7 + 1) % n_entities}", now))
    for q in range(300):
        conn.execute("INSERT INTO recall_demand (namespace, query_norm, sample_text, count, "
                     "sum_top_score, sum_results, last_seen) VALUES ('', ?, ?, ?, ?, 0, ?)",
                     (f"question {q}", f"question {q}", 3 + q % 7, 0.1 * (q % 5), now))
    conn.execute("COMMIT")
    for rid in rids[::200]:
        db.correct(rid, "bench", new_importance=0.9, metadata_merge={"fixed": True})
    db.extract_standing_instructions()
    return data, rids, now


def median_ms(fn, args_list):
    times = []
    for args in args_list:
        t0 = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - t0)
    return 1000.0 * statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--memories", type=int, default=20000)
    ap.add_argument("--entities", type=int, default=2000)
    ap.add_argument("--queries", type=int, default=200)
    a = ap.parse_args()
    rng = np.random.default_rng(7)
    with tempfile.TemporaryDirectory() as tmp:
        db = korvanedb.KorvaneDB(os.path.join(tmp, "views.db"), embedding_dim=DIM)
        t0 = time.perf_counter()
        data, rids, now = build(db, rng, a.memories, a.entities)
        print(f"store: {a.memories} memories, {a.entities} entities, "
              f"built in {time.perf_counter() - t0:.1f} s")
        picks = rng.choice(len(data), a.queries, replace=False)
        queries = [(data[i] + 0.05 * rng.normal(size=DIM)).astype(np.float32).tolist()
                   for i in picks]
        entities = [(f"entity{int(e)}",) for e in rng.integers(0, a.entities, a.queries)]
        as_of = now - 180 * DAY
        rows = [
            ("recall (skip_reinforce)",
             lambda q: db.recall(query_embedding=q, top_k=10, skip_reinforce=True),
             [(q,) for q in queries]),
            ("recall (defaults)",
             lambda q: db.recall(query_embedding=q, top_k=10),
             [(q,) for q in queries]),
            ("recall_as_of",
             lambda q: db.recall_as_of(as_of, query_embedding=q, top_k=10),
             [(q,) for q in queries]),
            ("entity_profile", lambda e: db.entity_profile(e, days=365.0), entities),
            ("relationship_depth", db.relationship_depth, entities),
            ("stale", lambda: db.stale(), [()] * 20),
            ("upcoming", lambda: db.upcoming(), [()] * 20),
            ("recall_facets", lambda: db.recall_facets(), [()] * 20),
            ("knowledge_gaps", lambda: db.knowledge_gaps(), [()] * 20),
        ]
        medians = {}
        for name, fn, args_list in rows:
            fn(*args_list[0])  # warm the statement cache
            medians[name] = median_ms(fn, args_list)
            print(f"{name:<26} median {medians[name]:8.3f} ms")
        for base in ("recall (skip_reinforce)", "recall (defaults)"):
            ratio = medians["recall_as_of"] / medians[base]
            print(f"as-of / {base}: {ratio:.2f}x (target <= 3x)")
        db.close()


if __name__ == "__main__":
    main()
