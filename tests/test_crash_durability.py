"""Every acknowledged write survives kill -9 of the writing process, for each
kind of write (record, record_batch, correct, forget, link), on a plain and
an encrypted store."""

import json
import os
import random
import signal
import subprocess
import sys
import time

import pytest

import korvanedb

KEY = bytes(range(32))
ROUNDS = 3

# The child acknowledges each write with one JSON line, printed only after the
# call returned; anything it prints is therefore committed.
CHILD = r"""
import json, random, sys, korvanedb
path, key, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
db = korvanedb.KorvaneDB(path, embedding_dim=4,
                         encryption_key=bytes.fromhex(key) if key else None)
rng = random.Random(seed)
live = []

def ack(**kw):
    sys.stdout.write(json.dumps(kw) + "\n")
    sys.stdout.flush()

def vec():
    return [rng.random() + 0.01 for _ in range(4)]

n = 0
while True:
    n += 1
    kind = rng.choice(["record", "batch", "correct", "forget", "link"]) if len(live) > 4 else "record"
    if kind == "record":
        text = f"r{seed}-{n}"
        rid = db.record(text, embedding=vec())
        live.append(rid)
        ack(op="record", rid=rid, text=text)
    elif kind == "batch":
        texts = [f"b{seed}-{n}-{i}" for i in range(3)]
        rids = db.record_batch([{"text": t, "embedding": vec()} for t in texts])
        live.extend(rids)
        ack(op="batch", rids=rids, texts=texts)
    elif kind == "correct":
        rid = rng.choice(live)
        importance = round(rng.random(), 3)
        db.correct(rid, "tune", new_importance=importance)
        ack(op="correct", rid=rid, importance=importance)
    elif kind == "forget":
        rid = live.pop(rng.randrange(len(live)))
        db.forget(rid)
        ack(op="forget", rid=rid)
    else:
        a, b = rng.sample(live, 2)
        db.link(a, b, "supports")
        ack(op="link", source=a, target=b)
"""


def run_and_kill(path, key, seed):
    """Runs the writer, kills it with SIGKILL mid-stream, returns its acks."""
    proc = subprocess.Popen(
        [sys.executable, "-c", CHILD, path, key.hex() if key else "", str(seed)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    time.sleep(random.Random(seed).uniform(0.8, 1.6))
    proc.send_signal(signal.SIGKILL)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == -signal.SIGKILL, err.decode()
    lines = out.decode().split("\n")
    # The last line may be cut by the kill; only whole lines are acks.
    return [json.loads(line) for line in lines[:-1] if line]


def check_acknowledged(db, acks):
    expected_text, importance, forgotten, links = {}, {}, set(), set()
    for a in acks:
        if a["op"] == "record":
            expected_text[a["rid"]] = a["text"]
        elif a["op"] == "batch":
            expected_text.update(zip(a["rids"], a["texts"]))
        elif a["op"] == "correct":
            importance[a["rid"]] = a["importance"]
        elif a["op"] == "forget":
            forgotten.add(a["rid"])
        else:
            links.add((a["source"], a["target"]))
    # The write in flight at the kill may have committed without its ack:
    # one correct or forget nobody acknowledged can explain one difference.
    in_flight = []
    for rid, text in expected_text.items():
        m = db.get_memory(rid)
        assert m is not None and m["text"] == text, rid
    for rid, value in importance.items():
        if db.get_memory(rid)["importance"] != pytest.approx(value):
            in_flight.append(("correct", rid))
    for rid in forgotten:
        assert db.get_memory(rid)["consolidation_status"] == "tombstoned", rid
    for source, target in links:
        if target in {l["rid"] for l in db.linked_records(source)}:
            continue
        # Forgetting an end breaks the link, as designed.
        ends = [r for r in (source, target) if r not in forgotten]
        if len(ends) == 2:
            ends = [r for r in ends if db.get_memory(r)["consolidation_status"] == "tombstoned"]
            assert ends, (source, target)
            in_flight.append(("forget", ends[0]))
    assert len(set(in_flight)) <= 1, in_flight
    return len(acks)


@pytest.mark.parametrize("key", [None, KEY], ids=["plain", "encrypted"])
def test_acknowledged_writes_survive_kill_9(tmp_path, key):
    path = str(tmp_path / "crash.db")
    total = 0
    for seed in range(ROUNDS):
        acks = run_and_kill(path, key, seed)
        db = korvanedb.KorvaneDB(path, embedding_dim=4, encryption_key=key)
        try:
            total += check_acknowledged(db, acks)
            assert db._conn.execute("PRAGMA integrity_check").fetchone() == {"integrity_check": "ok"}
        finally:
            db.close()
    assert total > 0
