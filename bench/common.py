"""Shared pieces of the benchmarks."""
import json
import os
import subprocess
import time

import korvanedb


def record_with_retry(db, text, **kwargs):
    """record(), backing off while the engine reports Backpressure (a full
    write delta waiting for the compactor, or a full pending queue)."""
    while True:
        try:
            return db.record(text, **kwargs)
        except korvanedb.Backpressure:
            time.sleep(0.05)


def clustered_data(n, dim, queries, seed=7, centres=64, spread=0.35, query_noise=0.05):
    """Clustered unit vectors (float32) and queries near stored points: the
    data every benchmark compares on, so an index that keeps only nearest
    neighbours shows its loss as it would on real embeddings."""
    import numpy as np

    rng = np.random.default_rng(seed)
    c = rng.normal(size=(centres, dim)).astype(np.float32)
    data = c[rng.integers(0, centres, n)] + spread * rng.normal(size=(n, dim)).astype(np.float32)
    data /= np.linalg.norm(data, axis=1, keepdims=True)
    q = data[rng.choice(n, queries, replace=False)]
    q = q + query_noise * rng.normal(size=q.shape).astype(np.float32)
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    return data, q.astype(np.float32)
def engine_harness(binary, path, dim, gtest_filter):
    """Runs one disabled engine benchmark of the test binary on a store file
    and returns the JSON of its "BENCH {json}" line; None without a binary."""
    if not os.path.exists(binary):
        return None
    env = dict(os.environ, KORVANEDB_BENCH_STORE=path, KORVANEDB_BENCH_DIM=str(dim))
    out = subprocess.run(
        [binary, "--gtest_also_run_disabled_tests", f"--gtest_filter={gtest_filter}"],
        env=env, capture_output=True, text=True,
    )
    for line in out.stdout.splitlines():
        if line.startswith("BENCH "):
            return json.loads(line[len("BENCH "):])
    raise RuntimeError("engine harness failed:\n" + out.stdout[-2000:] + out.stderr[-2000:])
