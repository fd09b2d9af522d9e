"""Knowledge packs: how long sealing a namespace takes, beside a plain
VACUUM INTO of the same store file in the same run.

For each size the store holds N memories in the namespace "pack" and N/10 in
"other". Three times are printed per size: a plain VACUUM INTO of the store
file (stdlib sqlite3, nothing else), seal_pack of the whole store, and
seal_pack of the "pack" namespace (the copy, the reduction, the digest, the
full-text merge and the final VACUUM), with each seal's ratio to the plain
copy.

Then mounting (--mount): the time to mount a pack of --mount-size memories
(the content digest check and the index build, median of 3), and the median
latency of a host recall over a store of --pack-size memories with 0, 1 and 3
mounted packs of --pack-size memories each, with the recall without packs
measured in the same run; one pack may add at most 2x to the median.

    python bench/packs.py [--sizes 10000 100000] [--mount] [--mount-size 100000]
                          [--pack-size 20000] [--queries 200]
"""
import argparse
import os
import sqlite3
import statistics
import tempfile
import time

import numpy as np

import korvanedb

DIM = 64
BATCH = 200  # record_batch refuses a batch above the pending-queue cap (256)
ROUNDS = 3
WORDS = ("bread soup salt flour oven yeast butter honey lemon garlic pepper rice beans "
         "onion carrot apple cheese cream sugar thyme").split()


def unit_rows(n, rng):
    data = rng.normal(size=(n, DIM)).astype(np.float32)
    return data / np.linalg.norm(data, axis=1, keepdims=True)


def text_of(i, rng):
    picks = rng.choice(len(WORDS), 8)
    return f"note {i}: " + " ".join(WORDS[p] for p in picks)


def fill(db, n, namespace, rng):
    data = unit_rows(n, rng)
    for start in range(0, n, BATCH):
        chunk = [{"text": text_of(start + i, rng), "embedding": v.tolist(), "namespace": namespace}
                 for i, v in enumerate(data[start:start + BATCH])]
        while True:
            try:
                db.record_batch(chunk)
                break
            except korvanedb.Backpressure:
                time.sleep(0.05)


def wait_for_materializer(db, limit_s=600):
    """Sealing copies whatever is on disk; let the background extraction end
    first so every round copies the same store."""
    deadline = time.time() + limit_s
    while time.time() < deadline:
        row = db._conn.execute("SELECT count(*) AS n FROM oplog WHERE applied = 0").fetchone()
        if row["n"] == 0:
            return
        time.sleep(0.2)


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def median_of(make_dest, run):
    times = []
    for r in range(ROUNDS):
        dest = make_dest(r)
        times.append(timed(lambda: run(dest)))
        os.remove(dest)
    return statistics.median(times)


def bench_size(n, folder):
    rng = np.random.default_rng(n)
    store_path = os.path.join(folder, f"store_{n}.db")
    db = korvanedb.KorvaneDB(store_path, embedding_dim=DIM)
    fill(db, n, "pack", rng)
    fill(db, n // 10, "other", rng)
    wait_for_materializer(db)

    def plain(dest):
        conn = sqlite3.connect(store_path)
        conn.execute("VACUUM INTO ?", (dest,))
        conn.close()

    dest = lambda kind: (lambda r: os.path.join(folder, f"{kind}_{n}_{r}.kvnpack"))
    t_plain = median_of(dest("plain"), plain)
    t_all = median_of(dest("all"), lambda d: db.seal_pack(d, "bench", "1", "bench"))
    t_ns = median_of(dest("ns"),
                     lambda d: db.seal_pack(d, "bench", "1", "bench", namespace="pack"))
    db.close()
    return t_plain, t_all, t_ns


def sealed_pack(folder, n, origin, rng):
    """A pack of n memories sealed from a store of its own."""
    db = korvanedb.KorvaneDB(os.path.join(folder, f"{origin}.db"), embedding_dim=DIM)
    fill(db, n, "pack", rng)
    wait_for_materializer(db)
    dest = os.path.join(folder, f"{origin}.kvnpack")
    db.seal_pack(dest, origin, "1", origin, namespace="pack")
    db.close()
    return dest


def recall_median(db, queries):
    times = []
    for q in queries:
        t0 = time.perf_counter()
        db.recall(query_embedding=q, top_k=10, skip_reinforce=True)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def bench_mount(folder, mount_size, pack_size, n_queries):
    rng = np.random.default_rng(7)
    host = korvanedb.KorvaneDB(os.path.join(folder, "host.db"), embedding_dim=DIM)
    fill(host, pack_size, "default", rng)
    wait_for_materializer(host)

    big = sealed_pack(folder, mount_size, "big", rng)
    times = []
    for _ in range(ROUNDS):
        times.append(timed(lambda: host.mount_pack(big, allow_unverified_embedder=True)))
        host.unmount_all_packs()
    print(f"mount of a {mount_size}-memory pack: {statistics.median(times):.3f} s", flush=True)

    packs = [sealed_pack(folder, pack_size, f"p{i}", rng) for i in range(3)]
    queries = [v.tolist() for v in unit_rows(n_queries, rng)]
    recall_median(host, queries[:20])  # warm the caches
    rows = []
    for count in (0, 1, 3):
        host.unmount_all_packs()
        plain = recall_median(host, queries)
        for p in packs[:count]:
            host.mount_pack(p, allow_unverified_embedder=True)
        rows.append((count, plain, recall_median(host, queries)))
    host.close()
    print(f"{'packs':>5} {'no pack ms':>11} {'with packs ms':>14} {'ratio':>6}")
    for count, plain, mounted in rows:
        print(f"{count:>5} {plain * 1000:>11.3f} {mounted * 1000:>14.3f} "
              f"{mounted / plain:>6.2f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10000, 100000])
    parser.add_argument("--mount", action="store_true")
    parser.add_argument("--mount-size", type=int, default=100000)
    parser.add_argument("--pack-size", type=int, default=20000)
    parser.add_argument("--queries", type=int, default=200)
    args = parser.parse_args()
    if args.mount:
        with tempfile.TemporaryDirectory() as folder:
            bench_mount(folder, args.mount_size, args.pack_size, args.queries)
        return
    print(f"{'memories':>9} {'VACUUM INTO s':>14} {'seal all s':>11} {'ratio':>6} "
          f"{'seal ns s':>10} {'ratio':>6}")
    with tempfile.TemporaryDirectory() as folder:
        for n in args.sizes:
            t_plain, t_all, t_ns = bench_size(n, folder)
            print(f"{n:>9} {t_plain:>14.3f} {t_all:>11.3f} {t_all / t_plain:>6.2f} "
                  f"{t_ns:>10.3f} {t_ns / t_plain:>6.2f}", flush=True)


if __name__ == "__main__":
    main()
