"""Upkeep passes and thread recall on a 20,000-memory store.

Times each real upkeep pass (markup repair, vector refresh, episode split)
and the median of 100 `recall_thread_v2` calls, each beside a plain SQLite
read of the same rows in the same run. The repair and the refresh end with a
rebuild of the vector index, timed alone as well, since it dominates them. While each pass runs, a second
process keeps asking the store file for its write lock (BEGIN IMMEDIATE)
and records the longest wait: an upper bound on how long the pass held the
write connection in one piece. The budget is 200 ms.

    python bench/upkeep.py [--n 20000]
"""
import argparse
import multiprocessing as mp
import os
import sqlite3
import statistics
import tempfile
import time

import korvanedb
from common import record_with_retry

MARKUP = '</text>\n<invoke name="search">\n<parameter name="q">x</parameter>'
ENTITIES = 50
HOLD_BUDGET_MS = 200.0


def prober(path, stop, result):
    # No busy timeout: SQLite's own handler sleeps in growing steps and would
    # overstate a hold; retry at once instead and time from the first refusal.
    conn = sqlite3.connect(path, isolation_level=None, timeout=0.0)
    longest = 0.0
    while not stop.is_set():
        t0 = time.perf_counter()
        while True:
            try:
                conn.execute("BEGIN IMMEDIATE")
                break
            except sqlite3.OperationalError:
                time.sleep(0.0002)
        conn.execute("COMMIT")
        longest = max(longest, time.perf_counter() - t0)
        time.sleep(0.001)
    conn.close()
    result.value = longest * 1000.0


def timed_with_probe(path, fn):
    stop, result = mp.Event(), mp.Value("d", 0.0)
    proc = mp.Process(target=prober, args=(path, stop, result))
    proc.start()
    time.sleep(0.2)
    t0 = time.perf_counter()
    out = fn()
    elapsed = time.perf_counter() - t0
    stop.set()
    proc.join()
    return out, elapsed, result.value


def plain_scan(path, sql, params=()):
    conn = sqlite3.connect(path)
    t0 = time.perf_counter()
    rows = conn.execute(sql, params).fetchall()
    elapsed = time.perf_counter() - t0
    conn.close()
    return len(rows), elapsed


def wait_for_drain(db):
    while db._conn.execute("SELECT COUNT(*) AS n FROM oplog WHERE applied = 0").fetchone()["n"]:
        time.sleep(0.05)


def build(db, n):
    for i in range(n):
        record_with_retry(db, f"note {i}: the team discussed item {i % 997} and topic {i % 89}",
                          embedding=db.embed(f"item {i % 997} topic {i % 89}"),
                          created_at=1_000_000.0 + (i * 7919) % n)
    db._conn.execute(
        "INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name, entity_name_norm) "
        f"SELECT rid, 'Entity' || (rowid % {ENTITIES}), 'entity' || (rowid % {ENTITIES}) FROM memories")
    db._conn.commit()
    while not db.maintain_source_turn_backfill()["complete"]:
        pass
    wait_for_drain(db)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=20000)
    args = ap.parse_args()
    path = os.path.join(tempfile.mkdtemp(), "upkeep.db")
    db = korvanedb.KorvaneDB(path, embedding_dim=64)  # the built-in model
    t0 = time.perf_counter()
    build(db, args.n)
    print(f"built {args.n} memories in {time.perf_counter() - t0:.1f} s")
    tenth = args.n // 10
    rows = []

    db._conn.execute(f"UPDATE memories SET text = text || ? WHERE rowid % 10 = 0", (MARKUP,))
    db._conn.commit()
    # The scan holds the engine's write connection (a mutex, not a SQLite
    # write lock, so the second process cannot see it); a dry run is the scan
    # and the markup test, so its time bounds that hold.
    t0 = time.perf_counter()
    report = db.repair_tool_call_artifacts(True)
    secs = time.perf_counter() - t0
    _, scan = plain_scan(path, "SELECT rid, text FROM memories WHERE consolidation_status IN "
                               "('active', 'consolidated') ORDER BY rid")
    rows.append(("repair dry run (scan hold bound)", report["scanned"], secs, scan, secs * 1000))
    report, secs, hold = timed_with_probe(path, lambda: db.repair_tool_call_artifacts(False))
    _, scan = plain_scan(path, "SELECT rid, text FROM memories WHERE consolidation_status IN "
                               "('active', 'consolidated') ORDER BY rid")
    rows.append(("repair_tool_call_artifacts", report["repaired"], secs, scan, hold))
    assert db.repair_tool_call_artifacts(False)["artifacts_found"] == 0

    db._conn.execute("UPDATE memories SET embedding = NULL WHERE rowid % 10 = 1")
    db._conn.commit()
    report, secs, hold = timed_with_probe(path, lambda: db.refresh_embeddings(dry_run=False))
    _, scan = plain_scan(path, "SELECT rid, text, length(embedding) FROM memories WHERE "
                               "consolidation_status IN ('active', 'consolidated') ORDER BY rid")
    rows.append(("refresh_embeddings", report["refreshed"], secs, scan, hold))
    # Both rewrites end with a rebuild of the vector index from every stored
    # vector; its share of their time, measured alone:
    t0 = time.perf_counter()
    indexed = db.rebuild_vec_index()
    secs = time.perf_counter() - t0
    _, scan = plain_scan(path, "SELECT rid, embedding FROM memories WHERE consolidation_status "
                               "IN ('active', 'consolidated')")
    rows.append(("  of which rebuild_vec_index", indexed, secs, scan, float("nan")))

    long_text = " ".join(f"Step {k} of the long session went as planned." for k in range(40))
    for _ in range(tenth // 50):
        record_with_retry(db, long_text, memory_type="episodic", embedding=db.embed(long_text))
    wait_for_drain(db)
    report, secs, hold = timed_with_probe(path, lambda: db.split_oversized_episodes(False, 1500))
    _, scan = plain_scan(path, "SELECT rid, text FROM memories WHERE type = 'episodic' AND "
                               "length(text) >= 1500 ORDER BY rid")
    rows.append(("split_oversized_episodes", report["atomic_facts_created"], secs, scan, hold))
    wait_for_drain(db)

    times = []
    for i in range(100):
        t = time.perf_counter()
        out = db.recall_thread_v2("default", [f"entity{i % ENTITIES}"], limit=100)
        times.append(time.perf_counter() - t)
    scans = []
    for i in range(100):
        _, s = plain_scan(path, "SELECT m.rid, m.text, m.created_at, m.source_turn FROM "
                                "memory_entities me JOIN memories m ON m.rid = me.memory_rid "
                                "WHERE me.entity_name_norm = ? AND m.consolidation_status = "
                                "'active' ORDER BY m.created_at, m.source_turn, m.rid LIMIT 100",
                          (f"entity{i % ENTITIES}",))
        scans.append(s)
    rows.append(("recall_thread_v2 (median of 100)", out["returned"], statistics.median(times),
                 statistics.median(scans), float("nan")))
    db.close()

    print(f"{'operation':36} {'rows':>7} {'korvanedb':>11} {'sqlite scan':>12} {'ratio':>7} "
          f"{'longest write hold':>19}")
    for name, n, secs, scan, hold in rows:
        hold_text = "-" if hold != hold else f"{hold:.1f} ms"
        print(f"{name:36} {n:7d} {secs * 1000:9.1f} ms {scan * 1000:9.2f} ms "
              f"{secs / scan:7.1f} {hold_text:>19}")
    worst = max(r[4] for r in rows if r[4] == r[4])
    verdict = "within" if worst <= HOLD_BUDGET_MS else "OVER"
    print(f"longest write hold {worst:.1f} ms: {verdict} the {HOLD_BUDGET_MS:.0f} ms budget")


if __name__ == "__main__":
    main()
