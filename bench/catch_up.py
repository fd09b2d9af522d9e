"""What following other connections' commits costs a recall: recall latency
on a file store when no other handle wrote (one PRAGMA data_version), and
when another handle committed one write before each recall (a catch-up of
one memory).

    python bench/catch_up.py [memories] [dim]
"""

import os
import random
import sys
import tempfile
import time

import korvanedb


def unit(rng, dim):
    v = [rng.gauss(0, 1) for _ in range(dim)]
    n = sum(x * x for x in v) ** 0.5
    return [x / n for x in v]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    dim = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    rng = random.Random(1)
    path = os.path.join(tempfile.mkdtemp(), "catch_up.db")
    reader = korvanedb.KorvaneDB(path, embedding_dim=dim)
    for start in range(0, n, 100):
        batch = [{"text": f"m{i}", "embedding": unit(rng, dim)} for i in range(start, min(n, start + 100))]
        while True:
            try:
                reader.record_batch(batch)
                break
            except korvanedb.Backpressure:
                time.sleep(0.05)
    writer = korvanedb.KorvaneDB(path, embedding_dim=dim)
    queries = [unit(rng, dim) for _ in range(300)]

    def timed(before_each):
        total = 0.0
        for q in queries:
            before_each()
            start = time.perf_counter()
            reader.recall(query_embedding=q, top_k=10, skip_reinforce=True)
            total += time.perf_counter() - start
        return total / len(queries) * 1e3

    reader.recall(query_embedding=queries[0], skip_reinforce=True)
    idle = timed(lambda: None)
    # A foreign commit that logs nothing: the catch-up finds no row to apply,
    # so this is the cost of noticing a change (and of SQLite's page caches
    # starting afresh after another connection's commit).
    touched = timed(lambda: writer._conn.execute(
        "INSERT OR REPLACE INTO meta (key, value) VALUES ('bench_touch', ?1)", (rng.random(),)))
    busy = timed(lambda: writer.record("other", embedding=unit(rng, dim)))
    print(f"{n} memories, dim {dim}, mean recall latency:")
    print(f"  no foreign commit:                 {idle:.3f} ms")
    print(f"  a foreign commit that logs nothing: {touched:.3f} ms ({touched / idle:.2f}x)")
    print(f"  a foreign record before each:       {busy:.3f} ms ({busy / idle:.2f}x)")
    writer.close()
    reader.close()


if __name__ == "__main__":
    main()
