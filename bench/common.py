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
