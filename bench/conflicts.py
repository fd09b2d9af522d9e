"""Conflicts: what the open-conflict stamp adds to recall, and how long a
conflict scan takes, on one store in one run.

Recall runs three times over the same queries: with no row in the conflicts
table, with 1,000 closed conflicts (0 open), and with 1,000 open conflicts
whose memories are the ones the queries find, so every recall stamps. Then
5,000 stated claims (two values of a single-valued relation per subject)
are added and scan_conflicts is timed.

    python bench/conflicts.py [--memories 20000] [--conflicts 1000] [--claims 5000]
"""
import argparse
import statistics
import time

import numpy as np

import korvanedb

DIM = 64
BATCH = 200


def clustered(n, rng, centres=64, spread=0.35):
    c = rng.normal(size=(centres, DIM)).astype(np.float32)
    c /= np.linalg.norm(c, axis=1, keepdims=True)
    data = c[rng.integers(0, centres, n)] + spread * rng.normal(size=(n, DIM)).astype(np.float32) / np.sqrt(DIM)
    return data / np.linalg.norm(data, axis=1, keepdims=True)


def fill(db, data):
    rids = []
    for start in range(0, len(data), BATCH):
        chunk = [{"text": f"memory number {start + i}", "embedding": v.tolist()}
                 for i, v in enumerate(data[start:start + BATCH])]
        while True:
            try:
                rids += db.record_batch(chunk)
                break
            except korvanedb.Backpressure:
                time.sleep(0.05)
    return rids


def recall_median_ms(db, queries, rounds=3):
    times = []
    for _ in range(rounds):
        for q in queries:
            t0 = time.perf_counter()
            db.recall(query_embedding=q, top_k=10, skip_reinforce=True)
            times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1000.0


def plant_conflicts(db, pairs, status):
    db._conn.execute("DELETE FROM conflicts")
    for i, (a, b) in enumerate(pairs):
        db._conn.execute(
            "INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, "
            "memory_b, detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES "
            "(?, 'minor', 'low', ?, ?, ?, 1.0, 'bench', 'bench', X'00', 'bench')",
            (f"bench-{i}", status, a, b))
    db._conn.commit()


def plant_claims(db, rids, claims):
    for i in range(claims):
        subject = f"Person{i // 2}"
        db._conn.execute(
            "INSERT INTO claims (claim_id, src, dst, rel_type, created_at, extractor, "
            "source_memory_rid) VALUES (?, ?, ?, 'lives_in', ?, 'agent_stated', ?)",
            (f"claim-{i}", subject, f"City{i}", float(i), rids[i % len(rids)]))
    db._conn.commit()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--memories", type=int, default=20000)
    ap.add_argument("--conflicts", type=int, default=1000)
    ap.add_argument("--claims", type=int, default=5000)
    ap.add_argument("--queries", type=int, default=200)
    args = ap.parse_args()

    rng = np.random.default_rng(7)
    data = clustered(args.memories, rng)
    db = korvanedb.KorvaneDB(":memory:", embedding_dim=DIM)
    rids = fill(db, data)
    picks = rng.choice(args.memories, args.queries, replace=False)
    queries = [(data[i] + 0.05 * rng.normal(size=DIM).astype(np.float32) / np.sqrt(DIM)).tolist()
               for i in picks]
    recall_median_ms(db, queries[:20], rounds=1)  # warm the caches

    # The memories the queries find are the ones put in conflict.
    found = []
    for q in queries:
        found += [r["rid"] for r in db.recall(query_embedding=q, top_k=10, skip_reinforce=True)]
    found = list(dict.fromkeys(found))
    others = [r for r in rids if r not in set(found)]
    pairs = [(found[i % len(found)], others[i]) for i in range(args.conflicts)]

    none = recall_median_ms(db, queries)
    plant_conflicts(db, pairs, "resolved")
    closed = recall_median_ms(db, queries)
    plant_conflicts(db, pairs, "open")
    opened = recall_median_ms(db, queries)
    stamped = db.recall(query_embedding=queries[0], top_k=10, skip_reinforce=True)
    assert any(r["disputed_with"] for r in stamped), "the open conflicts were not stamped"
    print(f"recall median over {len(queries)} queries x3, {args.memories} memories, dim {DIM}:")
    print(f"  no conflict rows          {none:7.3f} ms")
    print(f"  {args.conflicts} closed (0 open)     {closed:7.3f} ms  ratio {closed / none:.3f}")
    print(f"  {args.conflicts} open               {opened:7.3f} ms  ratio {opened / none:.3f}"
          f"  (target < 1.10)")

    db._conn.execute("DELETE FROM conflicts")
    db._conn.commit()
    plant_claims(db, rids, args.claims)
    t0 = time.perf_counter()
    filed = db.scan_conflicts()
    scan = time.perf_counter() - t0
    t0 = time.perf_counter()
    again = db.scan_conflicts()
    rescan = time.perf_counter() - t0
    print(f"scan_conflicts, {args.memories} memories, {args.claims} claims: first {scan * 1000:8.1f} ms"
          f" ({len(filed)} filed), second {rescan * 1000:8.1f} ms ({len(again)} filed)")
    print(f"  beside one recall with no conflict rows: {none:.3f} ms"
          f" (scan = {scan * 1000 / none:.0f} recalls)")
    db.close()


if __name__ == "__main__":
    main()
