"""Soak run: 8 threads on 3 handles of one store file, plus a second process
writing to the same file, for a while (60 s by default); reports operations
and errors by kind. Not part of CI.

    python tools/soak.py [seconds] [store-path]
"""

import collections
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

import korvanedb

DIM = 32
THREADS = 8
HANDLES = 3

SECOND_PROCESS = r"""
import collections, random, sys, time, korvanedb
db = korvanedb.KorvaneDB(sys.argv[1], embedding_dim=int(sys.argv[3]))
rng, errors, ops, backpressure = random.Random(7), collections.Counter(), 0, 0
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    try:
        rid = db.record(f"other {ops}", embedding=[rng.random() for _ in range(int(sys.argv[3]))])
        if ops % 7 == 0:
            db.forget(rid)
        ops += 1
    except korvanedb.Backpressure:
        backpressure += 1
        time.sleep(0.05)  # the retry-after the error advises
    except Exception as e:
        errors[f"{type(e).__name__}: {str(e)[:60]}"] += 1
print(ops, backpressure)
for k, v in errors.items():
    print(f"{v}\t{k}")
"""


def vec(rng):
    return [rng.random() - 0.5 for _ in range(DIM)]


def worker(db, seed, end, ops, errors, lock):
    rng = random.Random(seed)
    mine = []
    while time.monotonic() < end:
        kind = rng.choice(["record", "batch", "recall", "correct", "forget", "link", "stats"])
        try:
            if kind == "record" or not mine:
                mine.append(db.record(f"t{seed} {len(mine)}", embedding=vec(rng)))
            elif kind == "batch":
                mine.extend(db.record_batch([{"text": f"b{seed}", "embedding": vec(rng)}] * 3))
            elif kind == "recall":
                db.recall(query_embedding=vec(rng), top_k=5)
            elif kind == "correct":
                db.correct(rng.choice(mine), "soak", new_importance=rng.random())
            elif kind == "forget":
                db.forget(mine.pop(rng.randrange(len(mine))))
            elif kind == "link" and len(mine) > 1:
                a, b = rng.sample(mine, 2)
                db.link(a, b, "supports")
            else:
                db.stats()
            with lock:
                ops[kind] += 1
        except korvanedb.Backpressure:
            with lock:
                errors[f"{kind}: Backpressure (retried after 50 ms)"] += 1
            time.sleep(0.05)
        except Exception as e:
            with lock:
                errors[f"{kind}: {type(e).__name__}: {str(e)[:60]}"] += 1


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    path = sys.argv[2] if len(sys.argv) > 2 else os.path.join(tempfile.mkdtemp(), "soak.db")
    korvanedb.KorvaneDB(path, embedding_dim=DIM).close()
    handles = [korvanedb.KorvaneDB(path, embedding_dim=DIM) for _ in range(HANDLES)]
    other = subprocess.Popen([sys.executable, "-c", SECOND_PROCESS, path, str(seconds), str(DIM)],
                             stdout=subprocess.PIPE, text=True)
    ops, errors, lock = collections.Counter(), collections.Counter(), threading.Lock()
    end = time.monotonic() + seconds
    threads = [threading.Thread(target=worker, args=(handles[i % HANDLES], i, end, ops, errors, lock))
               for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out, _ = other.communicate()
    for h in handles:
        h.close()
    other_lines = out.strip().split("\n")
    print(f"store: {path}, {seconds:.0f} s, {THREADS} threads on {HANDLES} handles + 1 process")
    print("operations in this process:", dict(sorted(ops.items())), "total", sum(ops.values()))
    other_writes, other_backpressure = other_lines[0].split()
    print("writes of the second process:", other_writes,
          "backpressure refusals (retried):", other_backpressure)
    print("errors in this process:", sum(errors.values()))
    for kind, n in errors.most_common():
        print(f"  {n}\t{kind}")
    print("errors in the second process:", sum(int(l.split("\t")[0]) for l in other_lines[1:]))
    for line in other_lines[1:]:
        print("  " + line)


if __name__ == "__main__":
    main()
