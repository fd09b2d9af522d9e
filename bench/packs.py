"""Knowledge packs: how long sealing a namespace takes, beside a plain
VACUUM INTO of the same store file in the same run.

For each size the store holds N memories in the namespace "pack" and N/10 in
"other". Three times are printed per size: a plain VACUUM INTO of the store
file (stdlib sqlite3, nothing else), seal_pack of the whole store, and
seal_pack of the "pack" namespace (the copy, the reduction, the digest, the
full-text merge and the final VACUUM), with each seal's ratio to the plain
copy.

    python bench/packs.py [--sizes 10000 100000]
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10000, 100000])
    args = parser.parse_args()
    print(f"{'memories':>9} {'VACUUM INTO s':>14} {'seal all s':>11} {'ratio':>6} "
          f"{'seal ns s':>10} {'ratio':>6}")
    with tempfile.TemporaryDirectory() as folder:
        for n in args.sizes:
            t_plain, t_all, t_ns = bench_size(n, folder)
            print(f"{n:>9} {t_plain:>14.3f} {t_all:>11.3f} {t_all / t_plain:>6.2f} "
                  f"{t_ns:>10.3f} {t_ns / t_plain:>6.2f}", flush=True)


if __name__ == "__main__":
    main()
