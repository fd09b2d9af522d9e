"""Shared pieces of the benchmarks."""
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
