"""Shared fixtures and helpers of the Python tests.

One store factory (`make_store`, and the `store` fixture built on it, whose
vector width is the test module's `DIM`), the deterministic test embedders,
and the small SQL and vector helpers the test files share.
"""

import hashlib
import json
import math
import os
import random
import re
import sqlite3
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import korvanedb

DEFAULT_DIM = 384


@pytest.fixture
def make_store():
    """Opens stores (`KorvaneDB(embedding_dim=dim, **kwargs)`) and closes every
    one of them when the test ends."""
    opened = []

    def make(dim=DEFAULT_DIM, **kwargs):
        s = korvanedb.KorvaneDB(embedding_dim=dim, **kwargs)
        opened.append(s)
        return s

    yield make
    for s in opened:
        s.close()


@pytest.fixture
def store(request, make_store):
    """An in-memory store as wide as the test module's `DIM`."""
    return make_store(getattr(request.module, "DIM", DEFAULT_DIM))


@pytest.fixture
def db(make_store):
    """An in-memory store with the default width."""
    return make_store()


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "store.db")


def unit_vector(dim, seed):
    rng = random.Random(seed)
    v = [rng.gauss(0.0, 1.0) for _ in range(dim)]
    norm = sum(x * x for x in v) ** 0.5
    return [x / norm for x in v]


class HashEmbedder:
    """A deterministic host embedder: each text maps to its own unit vector.

    `fingerprint`, when given, is the identity the embedder declares."""

    def __init__(self, dim=384, fingerprint=None):
        self.dim = dim
        if fingerprint is not None:
            self.fingerprint = fingerprint
        self.calls = []

    def encode(self, text):
        self.calls.append(text)
        return unit_vector(self.dim, text)


def word_vector(text, dim):
    """A bag of hashed words, normalised: texts that share words are similar
    and texts that share none are orthogonal unless their words collide."""
    v = [0.0] * dim
    for word in re.findall(r"\w+", text.lower()):
        h = hashlib.sha256(word.encode()).digest()
        v[h[0] % dim] += 1.0
    norm = math.sqrt(sum(x * x for x in v)) or 1.0
    return [x / norm for x in v]


class WordEmbedder:
    """A deterministic host embedder whose similarities follow shared words."""

    def __init__(self, dim):
        self.dim = dim
        self.calls = []

    def encode(self, text):
        self.calls.append(text)
        return word_vector(text, self.dim)


@pytest.fixture
def embedder():
    return HashEmbedder()


def basis(dim, i, j=None, a=1.0):
    """e_i, or a·e_i + sqrt(1 − a²)·e_j."""
    v = [0.0] * dim
    v[i] = a
    if j is not None:
        v[j] = math.sqrt(1.0 - a * a)
    return v


def rows(db, sql, *params):
    """Every row of a query through the SQL pass-through, as dicts."""
    return db._conn.execute(sql, params).fetchall()


def contradiction(db):
    """Two memories whose claims contradict, and the conflict filed for them."""
    for city in ("Paris", "Berlin"):
        rid = db.record(f"Alice lives in {city}")
        db.attach_claims(rid, [{"src": "Alice", "rel_type": "lives_in", "dst": city}])
    (c,) = db.scan_conflicts()
    return c


def scalar(db, sql, *params):
    """The single value of a one-row, one-column query."""
    [value] = db._conn.execute(sql, params).fetchone().values()
    return value


def wait_for(predicate, timeout=10.0):
    """Polls `predicate` until it holds (True) or `timeout` seconds pass (False)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def drained(db, timeout=20.0):
    """Waits until the background drain has applied every pending op-log row,
    so that what it derives from the texts (entities, claims and their ops,
    the token-case lexicon) is written; False if it has not after `timeout`."""
    return wait_for(lambda: scalar(db, "SELECT COUNT(*) FROM oplog WHERE applied = 0") == 0,
                    timeout)


def close_settled(db):
    """Closes `db` once the background drain has caught up, and checks that the
    store really closed: a pass still working through a backlog (as on a loaded
    machine) would otherwise keep it open past close(), which then leaves it to
    close when the pass lets go. For tests that touch the file afterwards."""
    assert drained(db)
    assert db.close()


def insert_memory(db, rid, vector, tier="hot", status="active"):
    """Stores a memory row with a raw vector through the SQL pass-through."""
    blob = struct.pack("<%df" % len(vector), *vector)
    db._conn.execute(
        "INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access, "
        f"storage_tier, consolidation_status) VALUES (?, 'text', X'{blob.hex()}', 1.0, 1.0, "
        "1.0, ?, ?)",
        (rid, tier, status),
    )
    db._conn.commit()


def commit_behind_a_lock(path, sql, params, hold=0.5):
    """Starts another process that runs `sql` with `params` in a transaction
    holding the store's write lock, and commits it `hold` seconds later.
    Returns once the lock is held; wait() on the result for the commit."""
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import json, sqlite3, sys, time
        c = sqlite3.connect(sys.argv[1], timeout=10, isolation_level=None)
        c.execute("BEGIN IMMEDIATE")
        c.execute(sys.argv[2], [bytes.fromhex(p[1]) if p[0] == "blob" else p[1]
                                for p in json.loads(sys.argv[3])])
        print("holding", flush=True)
        time.sleep(float(sys.argv[4]))
        c.execute("COMMIT")
    """), path, sql, json.dumps([("blob", p.hex()) if isinstance(p, bytes) else ("value", p)
                                 for p in params]), str(hold)],
                              stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline().strip() == "holding"
    return holder


# The passes that let other Python threads run while they work.
PASSES = {
    "think": lambda db: db.think({"min_active_memories": 0}),
    "run_maintenance_cycle": lambda db: db.run_maintenance_cycle(),
}


def start_stalled_pass(db_path, run, dim=16):
    """Opens a store at `db_path` and starts `run(db)` in a thread while
    another connection holds the write lock, so the pass, which lets other
    Python threads run, stalls until the lock is let go. Returns the store,
    the thread, the list the pass's outcome goes to and the lock's
    connection (ROLLBACK lets the pass go on)."""
    db = korvanedb.KorvaneDB(db_path, embedding_dim=dim)
    db.record("a memory", embedding=unit_vector(dim, "a memory"))
    lock = sqlite3.connect(db_path, isolation_level=None)
    lock.execute("BEGIN IMMEDIATE")
    outcome = []

    def pass_():
        try:
            outcome.append(run(db))
        except Exception as e:  # noqa: BLE001 - checked by the caller
            outcome.append(e)

    worker = threading.Thread(target=pass_)
    worker.start()
    time.sleep(0.2)
    return db, worker, outcome, lock


def race_behind_a_lock(path, child, argvs, hold=0.5):
    """Runs `child` (Python code) once per argument list; each prints "ready",
    then reads a line from its input before its racing call. The children are
    let go together while another connection holds the store's write lock
    for `hold` seconds, so that each has read the store before any of them
    writes. Returns their outputs, stripped, in argument order."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    procs = [subprocess.Popen([sys.executable, "-c", child, path, *argv], env=env,
                              cwd=os.path.dirname(__file__), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True) for argv in argvs]
    for p in procs:
        assert p.stdout.readline().strip() == "ready"
    lock = sqlite3.connect(path, isolation_level=None)
    lock.execute("BEGIN IMMEDIATE")
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    time.sleep(hold)
    lock.execute("ROLLBACK")
    lock.close()
    return [p.communicate(timeout=60)[0].strip() for p in procs]
