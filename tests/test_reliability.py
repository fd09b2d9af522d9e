"""Inputs, stored rows and second handles that must not crash, hang or
mislead the store. Reproducers that would crash or hang the interpreter run
in a subprocess."""

import json
import math
import os
import sqlite3
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import korvanedb
from conftest import (PASSES, HashEmbedder, WordEmbedder, basis, commit_behind_a_lock, drained,
                      race_behind_a_lock, rows, scalar, start_stalled_pass, unit_vector,
                      word_vector)

DIM = 16
JSON_DEPTH_LIMIT = 1000


def run_python(code, timeout=120, env=None):
    """Runs `code` in a fresh interpreter; returns the completed process."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env={**os.environ, **(env or {})},
        cwd=os.path.dirname(__file__),
    )


def nested(depth):
    """A dict nested `depth` levels deep (the outermost counts)."""
    value = {}
    for _ in range(depth - 1):
        value = {"k": value}
    return value


def count_memories(db):
    return scalar(db, "SELECT COUNT(*) FROM memories")


# --------------------------------------------------------- nested metadata


def cyclic():
    d = {"a": [1]}
    d["a"].append(d)
    return d


METADATA_CALLS = {
    "record": lambda db, m: db.record("t", metadata=m, embedding=basis(DIM, 0)),
    "record_text": lambda db, m: db.record_text("t", metadata=m),
    "record_with_links": lambda db, m: db.record_with_links(
        "t", metadata=m, embedding=basis(DIM, 0), links=[]
    ),
    "correct": lambda db, m: db.correct(
        db.record("t", embedding=basis(DIM, 1)), "fix", metadata_merge=m
    ),
    "session_start": lambda db, m: db.session_start(metadata=m),
    "_log_op": lambda db, m: db._log_op("note", None, m),
}


@pytest.mark.parametrize("call", METADATA_CALLS.values(), ids=METADATA_CALLS.keys())
@pytest.mark.parametrize(
    "value, message",
    [
        (nested(JSON_DEPTH_LIMIT + 1), "nested deeper than 1000 levels"),
        (nested(40_000), "nested deeper than 1000 levels"),
        (cyclic(), "reference cycle"),
    ],
    ids=["just_over", "very_deep", "cycle"],
)
def test_too_deep_or_cyclic_metadata_is_refused_before_any_write(make_store, call, value, message):
    db = make_store(DIM, embedder=HashEmbedder(DIM))
    before = count_memories(db), scalar(db, "SELECT COUNT(*) FROM oplog")
    with pytest.raises(ValueError, match=message):
        call(db, value)
    if call is not METADATA_CALLS["correct"]:
        assert (count_memories(db), scalar(db, "SELECT COUNT(*) FROM oplog")) == before


def test_metadata_at_the_depth_limit_round_trips(store):
    rid = store.record("t", metadata=nested(JSON_DEPTH_LIMIT), embedding=basis(DIM, 0))
    depth, value = 0, store.get_memory(rid)["metadata"]
    while value:
        depth, value = depth + 1, value["k"]
    assert depth == JSON_DEPTH_LIMIT - 1  # plus the innermost empty dict


def test_stored_metadata_deeper_than_the_limit_reads_as_an_error_not_a_crash(tmp_path):
    # A damaged file or an older version may hold such a row; every read of
    # it must fail cleanly (the subprocess would die of a signal otherwise).
    proc = run_python(
        f"""
        import korvanedb
        db = korvanedb.KorvaneDB({str(tmp_path / "deep.db")!r}, embedding_dim=4)
        rid = db.record("deep one", embedding=[1.0, 0, 0, 0])
        deep = "[" * 25000 + "]" * 25000
        db._conn.execute("UPDATE memories SET metadata = ?1 WHERE rid = ?2", (deep, rid))
        outcomes = []
        for read in (lambda: db.get_memory(rid),
                     lambda: db.recall(query_embedding=[1.0, 0, 0, 0]),
                     lambda: db.list_memories()):
            try:
                read()
                outcomes.append("ok")
            except (ValueError, RuntimeError) as e:
                outcomes.append(type(e).__name__)
        print(outcomes)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert "ValueError" in proc.stdout.splitlines()[-1]


# ------------------------------------------------------------- long queries


def test_recall_text_cost_is_bounded_whatever_the_query_length():
    db = korvanedb.KorvaneDB.with_default(":memory:")
    try:
        words = "alpha beta gamma delta epsilon zeta eta theta iota kappa".split()
        for i in range(20):
            db.record_text(f"{words[i % 10]} memory number {i} about {words[(i * 3) % 10]}")
        filler = " ".join(f"w{i} {words[i % 10]}" for i in range(150_000))

        def timed(text):
            start = time.perf_counter()
            db.recall_text(text, top_k=5)
            return time.perf_counter() - start

        small = timed(filler[:10_000])
        big = timed(filler[:1_000_000])
        assert big < 2.0 and big < 20 * small + 0.5, (small, big)
    finally:
        db.close()


# --------------------------------------------------------- SQL pass-through


def test_pass_through_parameter_that_calls_the_store_does_not_deadlock(tmp_path):
    proc = run_python(
        f"""
        import threading, korvanedb
        db = korvanedb.KorvaneDB({str(tmp_path / "p.db")!r}, embedding_dim=4)

        class Reentrant:
            def __index__(self):
                db.stats()
                return 7

        class Yielding:
            def __index__(self):
                # Lets the writer thread run while this conversion is inside
                # execute.
                for _ in range(50):
                    threading.Event().wait(0.001)
                return 8

        def writer():
            for i in range(50):
                db.record(f"w{{i}}", embedding=[1.0, 0, 0, 0])

        [row] = db._conn.execute("SELECT ?1 AS v", (Reentrant(),)).fetchall()
        t = threading.Thread(target=writer)
        t.start()
        [row2] = db._conn.execute("SELECT ?1 AS v", (Yielding(),)).fetchall()
        t.join()
        print(row["v"], row2["v"])
        """,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["7", "8"]


# ------------------------------------------------------ concurrent writers


WRITER = """
import sys, time, korvanedb
db = korvanedb.KorvaneDB(sys.argv[1], embedding_dim=4)
errors, writes, end = [], 0, time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    try:
        rid = db.record(f"{sys.argv[3]} {writes}", embedding=[1.0, 0.5, 0, 0])
        if writes % 5 == 4:
            db.correct(rid, "edit", new_importance=0.9)
        writes += 1
    except Exception as e:
        errors.append(repr(e))
print(writes, len(errors), errors[:3])
"""


def test_two_processes_writing_at_once_never_see_database_is_locked(tmp_path):
    path = str(tmp_path / "shared.db")
    korvanedb.KorvaneDB(path, embedding_dim=4).close()
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", WRITER, path, "10", name],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for name in ("a", "b")
    ]
    for p in procs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
        writes, errors, sample = out.split(" ", 2)
        assert int(errors) == 0, sample
        assert int(writes) > 0


def test_three_handles_in_one_process_write_without_lock_errors(tmp_path):
    path = str(tmp_path / "three.db")
    handles = [korvanedb.KorvaneDB(path, embedding_dim=4) for _ in range(3)]
    errors = []

    def work(db, name):
        for i in range(60):
            try:
                rid = db.record(f"{name} {i}", embedding=[1.0, 0, 0, 0])
                db.correct(rid, "edit", new_importance=0.7)
            except Exception as e:
                errors.append(repr(e))

    threads = [threading.Thread(target=work, args=(h, n)) for n, h in enumerate(handles)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for h in handles:
        h.close()
    assert errors == []


FORKS = r"""
import json, os, random, sys, threading, time
import korvanedb

path, forks = sys.argv[1], int(sys.argv[2])
dim = 8
db = korvanedb.KorvaneDB(path, embedding_dim=dim)
rng = random.Random(7)
stop = False

# Held by the writer for each call and by the main thread for each fork: a
# host thread inside a call of the store while another forks is the host's
# to pause (it may hold one of SQLite's locks), the store's own threads are not.
calls = threading.Lock()

def write():
    # Keeps the materializers, the compactor and the checkpointer busy while
    # the main thread forks.
    rids = []
    while not stop:
        with calls:
            rids.append(db.record("Alice met Bob in Paris", embedding=[rng.random() for _ in range(dim)]))
            if len(rids) > 300:
                db.forget(rids.pop(0))

writer = threading.Thread(target=write)
writer.start()
time.sleep(0.2)
failures = []
try:
    for _ in range(forks):
        time.sleep(0.02)
        with calls:
            pid = os.fork()
        if pid == 0:
            seen = []
            for use in (lambda: db.stats(), lambda: db._conn.execute("SELECT 1")):
                try:
                    use()
                    seen.append("served")
                except RuntimeError as e:
                    seen.append(str(e))
            seen.append(db.close())
            own = korvanedb.KorvaneDB(path, embedding_dim=dim)
            own.record("from the child", embedding=[1.0] * dim)
            seen.append(len(own.recall(query_embedding=[1.0] * dim, top_k=1, skip_reinforce=True)))
            own.close()
            with open(f"{path}.{os.getpid()}", "w") as f:
                json.dump(seen, f)
            sys.exit(0)  # finalization drops the parent's handle in the child too
        deadline = time.monotonic() + 20
        while not os.waitpid(pid, os.WNOHANG)[0]:
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                failures.append("hung")
                break
            time.sleep(0.01)
        else:
            with open(f"{path}.{pid}") as f:
                failures.append(json.load(f))
            continue
        break
finally:
    stop = True
    writer.join()
print(json.dumps({"children": failures, "active": db.stats()["active_memories"]}))
"""


def test_a_fork_right_after_a_close_that_meets_a_working_thread_is_prompt(tmp_path):
    # The thread that lets go of the store last shuts the checkpointer from
    # inside its unit of work, and the checkpointer needs a unit of its own
    # to close its connection: a fork waiting for the first unit stalled both
    # until the fork gave up waiting.
    proc = run_python(f"""
        import os, random, sys, time
        import korvanedb
        rng = random.Random(3)
        words = "Alice Bob Carol Paris London Acme met visited works at likes".split()
        for attempt in range(20):
            db = korvanedb.KorvaneDB({str(tmp_path)!r} + f"/s{{attempt}}.db", embedding_dim=16)
            for i in range(1500):
                db.record(" ".join(rng.choice(words) for _ in range(30)),
                          embedding=[rng.random() for _ in range(16)])
            if db.close():
                continue
            started = time.monotonic()
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            took = time.monotonic() - started
            os.waitpid(pid, 0)
            print(took < 5.0, round(took, 2))
            break
        else:
            print("close always finished")
    """, timeout=240)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split()[0] in ("True", "close"), proc.stdout


def test_forked_child_refuses_the_parents_handle_and_opens_its_own(tmp_path):
    # A child of fork() has none of the parent's threads: the parent's handle
    # must refuse to work there (its locks may be held by threads that are
    # gone), letting go of it must not wait on them, and a store the child
    # opens itself must not find one of SQLite's locks held by a worker of
    # the parent's store.
    path = str(tmp_path / "forked.db")
    done = subprocess.run(
        [sys.executable, "-c", FORKS, path, "15"], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    refused = "KorvaneDB was opened before this process forked"
    assert "hung" not in report["children"]
    for child in report["children"]:
        stats, conn, closed, recalled = child
        assert stats.startswith(refused) and conn.startswith(refused)
        assert closed is False and recalled == 1
    assert len(report["children"]) == 15
    assert report["active"] > 0


@pytest.mark.parametrize("call", ["db.embed('x')", "db.set_embedder(HostEmbedder())"],
                         ids=["embed", "set_embedder"])
def test_embedding_calls_in_a_forked_child_refuse_the_parents_handle(tmp_path, call):
    # Each reached the parent's engine (its embedder, its connection) where
    # every other call refuses the handle.
    script = textwrap.dedent(f"""
        import os, sys, korvanedb
        class HostEmbedder:
            def encode(self, text):
                return [0.5] * 64
        db = korvanedb.KorvaneDB(sys.argv[1], embedding_dim=64)
        pid = os.fork()
        if pid == 0:
            try:
                {call}
                print("ran", flush=True)
            except RuntimeError as e:
                print(e, flush=True)
            os._exit(0)
        os.waitpid(pid, 0)
        db.close()
    """)
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "s.db")],
                          capture_output=True, text=True, timeout=120)
    assert done.stdout.startswith("KorvaneDB was opened before this process forked"), (
        done.stdout, done.stderr)


# --------------------------------------------------------- second handles


def test_processes_opening_one_new_store_at_once_all_open_it(tmp_path):
    # The process that creates the store holds locks that SQLite does not
    # wait out for the change of journal mode, and changes the schema under
    # the others' statements.
    child = textwrap.dedent("""
        import os, sys, time, korvanedb
        path, go = sys.argv[1], sys.argv[2]
        while not os.path.exists(go):
            time.sleep(0.001)
        try:
            korvanedb.KorvaneDB(path, embedding_dim=8).close()
            print("ok")
        except Exception as e:
            print(e)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    outcomes = []
    for round_ in range(6):
        path, go = str(tmp_path / f"new{round_}.db"), str(tmp_path / f"go{round_}")
        procs = [subprocess.Popen([sys.executable, "-c", child, path, go], env=env,
                                  stdout=subprocess.PIPE, text=True) for _ in range(6)]
        time.sleep(0.5)
        open(go, "w").close()
        outcomes += [p.communicate(timeout=60)[0].strip() for p in procs]
        assert sqlite3.connect(path).execute("PRAGMA integrity_check").fetchone() == ("ok",)
    assert outcomes == ["ok"] * 36


@pytest.mark.parametrize("key", [None, bytes(range(32))], ids=["plain", "keyed"])
def test_processes_creating_one_store_at_once_agree_on_its_identity_and_key(tmp_path, key):
    # Each would otherwise read the new store as lacking an actor id, a data
    # key and a gate setting, and write its own over the others'.
    child = textwrap.dedent("""
        import os, sys, time, korvanedb
        path, go, key = sys.argv[1], sys.argv[2], sys.argv[3]
        while not os.path.exists(go):
            time.sleep(0.001)
        db = korvanedb.KorvaneDB(path, embedding_dim=4,
                                 encryption_key=bytes.fromhex(key) if key else None)
        db.record("from " + str(os.getpid()), embedding=[1.0, 0, 0, 0])
        print(db.actor_id)
        db.close()
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for round_ in range(4):
        path, go = str(tmp_path / f"new{round_}.db"), str(tmp_path / f"go{round_}")
        procs = [subprocess.Popen([sys.executable, "-c", child, path, go, key.hex() if key else ""],
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True) for _ in range(4)]
        time.sleep(0.5)
        open(go, "w").close()
        outs = [p.communicate(timeout=60) for p in procs]
        assert [p.returncode for p in procs] == [0] * 4, [err for _, err in outs]
        db = korvanedb.KorvaneDB(path, embedding_dim=4, encryption_key=key)
        assert {out.strip() for out, _ in outs} == {db.actor_id}
        assert len(db.recall(query_embedding=[1.0, 0, 0, 0], top_k=10)) == 4
        assert db.provenance_gate_mode() == "enforce"
        db.close()


def test_processes_retrying_one_keyed_batch_at_once_get_one_answer(tmp_path):
    # Both probe for the key while a third connection holds the write lock;
    # the one that commits second finds the first one's claim in its own
    # transaction and must answer from it.
    child = textwrap.dedent("""
        import sys, korvanedb
        db = korvanedb.KorvaneDB(sys.argv[1], embedding_dim=4)
        print("ready", flush=True)
        sys.stdin.readline()
        try:
            rids = db.record_batch([
                {"text": "same", "embedding": [1.0, 0, 0, 0], "idempotency_key": "k"},
                {"text": "other", "embedding": [0, 1.0, 0, 0]}])
            print(rids[0])
        except Exception as e:
            print(repr(e))
    """)
    path = str(tmp_path / "keyed.db")
    korvanedb.KorvaneDB(path, embedding_dim=4).close()
    answers = race_behind_a_lock(path, child, [(), ()])
    assert answers[0] == answers[1], answers
    db = korvanedb.KorvaneDB(path, embedding_dim=4)
    texts = sorted(r["text"] for r in rows(db, "SELECT text FROM memories"))
    assert texts == ["other", "other", "same"]
    assert db.get(answers[0])["text"] == "same"
    db.close()


def test_second_handle_follows_forgets_and_records_of_another(tmp_path, make_store):
    path = str(tmp_path / "two.db")
    a = make_store(DIM, db_path=path)
    b = make_store(DIM, db_path=path)
    old = a.record("old", embedding=basis(DIM, 0))
    assert [r["rid"] for r in b.recall(query_embedding=basis(DIM, 0), top_k=1)] == [old]

    a.forget(old)
    new = a.record("new", embedding=basis(DIM, 1))
    a.correct(new, "louder", new_importance=0.95)

    assert old not in [r["rid"] for r in b.recall(query_embedding=basis(DIM, 0), top_k=5)]
    [hit] = b.recall(query_embedding=basis(DIM, 1), top_k=1)
    assert hit["rid"] == new
    assert hit["importance"] == pytest.approx(0.95)


def synthesize(db, source, text):
    """The rid of a new generation of the one synthesis under the key "bob-tea"."""
    return korvanedb.record_synthesis(db, [source], text, "profile", "bob-tea",
                                      embedding=word_vector(text, DIM))["consolidated_rid"]


SYNTHESIS_RETIREMENTS = {
    "forget-source": lambda db, source, other: db.forget(source),
    "correct-source": lambda db, source, other: db.correct(
        source, "changed", new_text="Bob now prefers green tea"),
    "newer-generation": lambda db, source, other: synthesize(db, other, "Bob likes green tea"),
}


@pytest.mark.parametrize("retire", SYNTHESIS_RETIREMENTS.values(), ids=SYNTHESIS_RETIREMENTS.keys())
def test_second_handle_stops_recalling_a_synthesis_another_retired(tmp_path, make_store, retire):
    # The synthesis is invalidated or superseded in the same transaction as
    # a change to another memory: no row of its own says so.
    path = str(tmp_path / "synthesis.db")
    a = make_store(DIM, db_path=path, embedder=WordEmbedder(DIM))
    b = make_store(DIM, db_path=path, embedder=WordEmbedder(DIM))
    source = a.record("Bob prefers black tea")
    other = a.record("Bob said green tea suits him better")
    synthesis = synthesize(a, source, "Bob likes black tea")

    def recalls_synthesis(db):
        return synthesis in [r["rid"] for r in db.recall(query="Bob tea", top_k=10,
                                                         skip_reinforce=True)]

    assert recalls_synthesis(b)  # b is caught up, then a retires the synthesis
    retire(a, source, other)
    assert not recalls_synthesis(make_store(DIM, db_path=path, embedder=WordEmbedder(DIM)))
    assert not recalls_synthesis(b)


def test_second_handle_stops_recalling_a_generation_a_peer_record_superseded(tmp_path,
                                                                              make_store):
    # A peer's newer generation arrives before its source and waits
    # unverified; the source's record then verifies it, which supersedes the
    # local generation: only the source's row says anything happened.
    path = str(tmp_path / "synthesis.db")
    a = make_store(DIM, db_path=path, embedder=WordEmbedder(DIM))
    b = make_store(DIM, db_path=path, embedder=WordEmbedder(DIM))
    old = synthesize(a, a.record("Bob prefers black tea"), "Bob likes black tea")
    peer = make_store(DIM, embedder=WordEmbedder(DIM))
    source = peer.record("Bob now drinks green tea")
    source_ops = peer.extract_ops_since()
    new = synthesize(peer, source, "Bob likes green tea")
    generation_ops = peer.extract_ops_since()[len(source_ops):]

    def served(db):
        rids = [r["rid"] for r in db.recall(query="Bob likes tea", top_k=10,
                                            skip_reinforce=True)]
        return [rid for rid in (old, new) if rid in rids]

    assert a.apply_ops(generation_ops)["ops_failed"] == []
    assert served(b) == [old]  # b is caught up with the waiting generation
    assert a.apply_ops(source_ops)["ops_failed"] == []
    assert served(make_store(DIM, db_path=path, embedder=WordEmbedder(DIM))) == [new]
    assert served(b) == [new]


def test_second_handle_drops_the_loser_of_a_resolution_another_applied(tmp_path, make_store):
    # A peer's resolution logs the conflict as its target, not the loser it
    # tombstones; the peer's own forget of the loser is not in the batch
    # (it may have failed there), so nothing else names the loser.
    origin = make_store(DIM, embedder=WordEmbedder(DIM))
    for city in ("Paris", "Berlin"):
        rid = origin.record(f"Alice lives in {city}")
        origin.attach_claims(rid, [{"src": "Alice", "rel_type": "lives_in", "dst": city}])
    (conflict,) = origin.scan_conflicts()
    loser = conflict["memory_b"]
    path = str(tmp_path / "resolved.db")
    b1 = make_store(DIM, db_path=path, embedder=WordEmbedder(DIM))
    b2 = make_store(DIM, db_path=path, embedder=WordEmbedder(DIM))
    assert b1.apply_ops(origin.extract_ops_since())["ops_failed"] == []

    def recalls_loser(db):
        return loser in [r["rid"] for r in db.recall(query="Alice lives in Berlin", top_k=5,
                                                     skip_reinforce=True)]

    assert recalls_loser(b2)  # b2 is caught up, then b1 applies the resolution
    origin.resolve_conflict(conflict["conflict_id"], "keep_a")
    resolution = [op for op in origin.extract_ops_since() if op["op_type"] == "conflict_resolve"]
    assert b1.apply_ops(resolution)["ops_failed"] == []
    assert not recalls_loser(b1)
    assert not recalls_loser(b2)


def test_second_handle_ranks_as_a_fresh_handle_after_anothers_writes(tmp_path, make_store):
    path = str(tmp_path / "ranks.db")
    a = make_store(DIM, db_path=path, embedder=WordEmbedder(DIM))
    b = make_store(DIM, db_path=path, embedder=WordEmbedder(DIM))
    b.recall(query="tea", top_k=1)  # b is caught up, then a writes
    for i, place in enumerate(["cafe", "home", "office"] * 4):
        a.record(f"Alice Smith drinks green tea every morning at the {place}")
        if i % 4 == 0:
            assert drained(a)
    assert drained(a)
    c = make_store(DIM, db_path=path, embedder=WordEmbedder(DIM))

    def ranked(db, query):
        return [(r["rid"], round(r["score"], 6)) for r in
                db.recall(query=query, top_k=5, skip_reinforce=True, expand_entities=True)]

    for query in ("Alice Smith tea", "Alice Smith"):
        assert ranked(b, query) == ranked(c, query)


def test_second_handle_joins_the_session_another_started_and_leaves_it_once_ended(
        tmp_path, make_store):
    path = str(tmp_path / "sessions.db")
    a = make_store(DIM, db_path=path)
    b = make_store(DIM, db_path=path)
    session_of = lambda rid: scalar(a, "SELECT session_id FROM memories WHERE rid = ?", rid)
    b.stats()  # b is caught up, then a starts a session
    sid = a.session_start("default", "worker-1")
    b.stats()
    assert session_of(b.record("during", embedding=basis(DIM, 0))) == sid
    a.session_end(sid)
    b.stats()
    assert session_of(b.record("after", embedding=basis(DIM, 1))) is None
    assert scalar(a, "SELECT memory_count FROM sessions WHERE session_id = ?", sid) == 1


def test_second_handle_finds_every_memory_of_a_batch_larger_than_its_delta(tmp_path, make_store):
    path = str(tmp_path / "many.db")
    a = make_store(DIM, db_path=path)
    b = make_store(DIM, db_path=path)
    b.recall(query_embedding=basis(DIM, 0), top_k=1)  # b is caught up, then a writes
    rids = a.record_batch(
        [{"text": f"note {i}", "embedding": unit_vector(DIM, i)} for i in range(600)]
    )
    missed = [
        i
        for i, rid in enumerate(rids)
        if [r["rid"] for r in b.recall(query_embedding=unit_vector(DIM, i), top_k=1)] != [rid]
    ]
    assert missed == []


def test_second_handle_leaves_a_session_another_abandoned(tmp_path, make_store):
    path = str(tmp_path / "s.db")
    a = make_store(DIM, db_path=path, embedder=HashEmbedder(DIM))
    b = make_store(DIM, db_path=path, embedder=HashEmbedder(DIM))
    sid = a.session_start("default", "worker")
    b.stats()
    assert a.session_abandon_stale(0.0) == 1
    b.stats()
    rid = b.record("from the follower")
    assert scalar(a, "SELECT session_id FROM memories WHERE rid = ?", rid) is None
    assert scalar(a, "SELECT memory_count FROM sessions WHERE session_id = ?", sid) == 0


def test_second_handle_adopts_the_embedder_window_another_measured(tmp_path, make_store):
    path = str(tmp_path / "s.db")
    a = make_store(64, db_path=path)
    b = make_store(64, db_path=path)
    long_text = " ".join(f"word{i % 97} item{i % 13}" for i in range(900))
    a.record(long_text)
    b.stats()
    assert a.detect_embedder_window()
    fresh = make_store(64, db_path=path)
    assert b.stats()["embedder_window_chars"] == fresh.stats()["embedder_window_chars"] > 0
    chunks = lambda rid: drained(a) and scalar(
        a, "SELECT COUNT(*) FROM memory_chunks WHERE rid = ?", rid)
    assert chunks(b.record(long_text + " b")) == chunks(fresh.record(long_text + " c")) > 0


FOLLOWER = textwrap.dedent("""
    import os, sys, time
    import korvanedb
    path = sys.argv[1]
    f = korvanedb.KorvaneDB(path, embedding_dim=64)
    f.stats()
    print("ready", flush=True)
    deadline = time.monotonic() + 30
    while not os.path.exists(path + ".done") and time.monotonic() < deadline:
        f.stats()  # catches up while the batch is being applied
    rows = f._conn.execute("SELECT rid, text FROM memories").fetchall()
    missed = [r["rid"] for r in rows
              if [h["rid"] for h in f.recall(query_embedding=f.embed(r["text"]), top_k=1,
                                             skip_reinforce=True)] != [r["rid"]]]
    print(len(rows), len(missed))
""")


def test_second_handle_finds_a_peer_batch_applied_while_it_reads(tmp_path, make_store):
    # The applying handle gives the peer's records their vectors after their
    # rows are logged: a handle that read the rows in between must still get
    # the vectors.
    peer = make_store(64, db_path=str(tmp_path / "peer.db"))
    peer.record_batch([{"text": f"note {i} about topic {i * 7919 % 1000}"} for i in range(100)])
    path = str(tmp_path / "s.db")
    a = make_store(64, db_path=path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", FOLLOWER, path], stdout=subprocess.PIPE,
                             text=True, env=env)
    assert child.stdout.readline().strip() == "ready"
    assert a.apply_ops(peer.extract_ops_since())["ops_failed"] == []
    open(path + ".done", "w").close()
    rows, missed = map(int, child.communicate(timeout=120)[0].split())
    assert (rows, missed) == (100, 0)


def test_second_handle_follows_read_settings_and_drops_archived_chunks(tmp_path, make_store):
    # The built-in embedder has a finite window, so a long text is kept as
    # chunk vectors beside its own.
    path = str(tmp_path / "chunks.db")
    a = make_store(64, db_path=path)
    b = make_store(64, db_path=path)
    window = a.detect_embedder_window()
    words = ["apple", "river", "stone", "cloud", "ember", "frost", "glade", "harbor"]
    long_text = " ".join(words[(i * 7) % 8] + str(i % 13) for i in range(2400))
    rid = a.record_text(long_text)
    assert a.rechunk_long_records()[1] > 1
    queries = [a.embed(long_text[start:start + window])
               for start in range(window, len(long_text) - window, 1000)]

    def answered_by_rid(db):
        return sum([hit["rid"] for hit in db.recall(query_embedding=q, top_k=1,
                                                    skip_reinforce=True)] == [rid]
                   for q in queries)

    assert answered_by_rid(b) == len(queries)

    a.archive(rid)
    a.set_status_read_policy(False)
    assert answered_by_rid(b) == 0
    assert b.status_read_policy() is False


def test_second_handle_follows_the_read_policy_in_threads_and_digests(tmp_path, make_store):
    path = str(tmp_path / "policy.db")
    a = make_store(64, db_path=path)
    old = a.record_text("Alice lives in Berlin", importance=0.9)
    new = a.record_text("Alice lives in Munich", importance=0.9)
    a.link(new, old, "supersedes")
    for rid in (old, new):
        a.link_memory_entity(rid, "Alice")
    b = make_store(64, db_path=path)

    def shown(db):
        return (db.recall_thread("default", ["alice"])["total"],
                db.recall_thread_v2("default", ["alice"])["total"],
                len(json.loads(db.session_digest())["top_decisions"]))

    assert shown(b) == (1, 1, 1)
    a.set_status_read_policy(False)
    assert shown(b) == (2, 2, 2)


def test_second_process_sees_the_first_ones_commits(tmp_path):
    path = str(tmp_path / "proc.db")
    b = korvanedb.KorvaneDB(path, embedding_dim=4)
    try:
        gone = b.record("gone", embedding=[1.0, 0, 0, 0])
        assert [r["rid"] for r in b.recall(query_embedding=[1.0, 0, 0, 0], top_k=1)] == [gone]
        proc = run_python(
            f"""
            import korvanedb
            a = korvanedb.KorvaneDB({path!r}, embedding_dim=4)
            a.forget({gone!r})
            print(a.record("fresh", embedding=[0, 1.0, 0, 0]))
            a.close()
            """
        )
        assert proc.returncode == 0, proc.stderr
        fresh = proc.stdout.split()[-1]
        assert b.get_memory(gone)["consolidation_status"] == "tombstoned"
        assert [r["rid"] for r in b.recall(query_embedding=[0, 1.0, 0, 0], top_k=1)] == [fresh]
        assert gone not in [r["rid"] for r in b.recall(query_embedding=[1.0, 0, 0, 0], top_k=5)]
    finally:
        b.close()


TOKEN_CASE = "SELECT token, lower_n, cap_mid_n, cap_start_n FROM token_case_stats ORDER BY token"


def test_two_handles_writing_one_store_materialize_each_record_once(tmp_path, make_store):
    # Each text yields a claim, written after the record's own work; were the
    # record's row still pending then, the other handle's drain would apply
    # the record again.
    def write(path, handles):
        a = make_store(DIM, db_path=path)
        b = make_store(DIM, db_path=path) if handles == 2 else a
        for i in range(40):
            tag = "".join("abcdefghij"[int(d)] for d in str(i))
            a.record(f"note zzq{tag} Alice works at Acme{tag}.", embedding=basis(DIM, 0))
            b.record(f"other entry: Bob works at Initech{tag}.", embedding=basis(DIM, 1))
        assert drained(a)
        counted = rows(a, TOKEN_CASE)
        a.reextract_entities(dry_run=True)  # counts the stored texts afresh
        assert rows(a, TOKEN_CASE) == counted
        # Alice and Bob are linked by every claim's backfill as well, so their
        # counts depend on how far the drain trails the writes; the names of
        # one text each do not.
        return (rows(a, "SELECT name, mention_count FROM entities WHERE name NOT IN "
                        "('Alice', 'Bob') ORDER BY name"),
                scalar(a, "SELECT COUNT(*) FROM oplog WHERE op_type = 'claim'"))

    assert write(str(tmp_path / "two.db"), 2) == write(str(tmp_path / "one.db"), 1)


# ------------------------------------------------------------- a full disk


# Each setup returns the other write's parameters, the call under test and
# what the row must hold afterwards: what either order of the two writes
# would give.


def unused_important_memory(db, tmp_path):
    rid = db.record("long unused", embedding=unit_vector(8, 1), importance=0.9)
    db._conn.execute("UPDATE memories SET last_access = ?1 WHERE rid = ?2",
                     (time.time() - 100 * 86400, rid))
    db._conn.commit()
    # The pass only lowers: the other process's lower value stands.
    return ((rid,), lambda: db.recalibrate_unused_importance(dry_run=False),
            lambda: db.get_memory(rid)["importance"] == 0.3)


def procedure(db, tmp_path):
    rid = db.record_procedural("deploy blue-green", embedding=unit_vector(8, 1),
                               effectiveness=0.5)
    return ((rid,), lambda: db.reinforce_procedural(rid, 1.0),
            lambda: db.get_memory(rid)["importance"] == pytest.approx(0.7 * 0.1 + 0.3 * 1.0))


def peer_raises_importance(db, tmp_path):
    peer = korvanedb.KorvaneDB(str(tmp_path / "peer.db"), embedding_dim=8)
    rid = peer.record("meeting on monday", embedding=unit_vector(8, 1), importance=0.5)
    assert db.apply_ops(peer.extract_ops_since())["ops_failed"] == []
    peer.correct(rid, "raise", new_importance=0.9)
    ops = [o for o in peer.extract_ops_since() if o["op_type"] == "correct"]
    peer.close()
    # The peer's correction carries only the importance.
    return ((rid,), lambda: db.apply_ops(ops),
            lambda: (db.get_memory(rid)["text"], db.get_memory(rid)["importance"]) == (
                "meeting on tuesday", 0.9))


def recalled(db, tmp_path):
    rid = db.record("a memory recalled by two processes", embedding=unit_vector(8, 1),
                    half_life=1000.0)
    return ((rid,), lambda: db.recall(query_embedding=unit_vector(8, 1), top_k=1),
            lambda: (db.get_memory(rid)["half_life"], db.get_memory(rid)["access_count"]) == (
                pytest.approx(1000.0 * 1.2 * 1.2), 2))


def session_ending(db, tmp_path):
    sid = db.session_start("ns")
    db.record("in the session", embedding=unit_vector(8, 1), namespace="ns")
    joining = db.record("before the session", embedding=unit_vector(8, 2), namespace="other")

    def counted():
        [row] = rows(db, "SELECT memory_count FROM sessions WHERE session_id = ?", sid)
        return row["memory_count"] == scalar(
            db, "SELECT COUNT(*) FROM memories WHERE session_id = ?", sid) == 2
    return (sid, joining), lambda: db.session_end(sid), counted


def pending_triggers(db, tmp_path):
    now = time.time()
    for trigger in [(f"t{i}", u, now - 10 + i, now + 86400, f"k{i}")
                    for i, u in enumerate([0.1, 0.2, 0.7, 0.8, 0.9])]:
        db._conn.execute(
            "INSERT INTO trigger_log (trigger_id, trigger_type, urgency, status, reason, "
            "suggested_action, source_rids, context, created_at, expires_at, cooldown_key, hlc, "
            "origin_actor) VALUES (?, 'reminder', ?, 'pending', 'r', 'a', '[]', '{}', ?, ?, ?, "
            "zeroblob(16), 'x')", trigger)
    db._conn.commit()
    # Two dismissed meanwhile leave three: none is over the cap of three.
    return ((), lambda: db.prune_triggers(dry_run=False, max_pending=3),
            lambda: scalar(db, "SELECT COUNT(*) FROM trigger_log WHERE status = 'pending'") == 3)


@pytest.mark.parametrize("setup, other_write", [
    (unused_important_memory, "UPDATE memories SET importance = 0.3 WHERE rid = ?"),
    (procedure, "UPDATE memories SET importance = 0.1 WHERE rid = ?"),
    (peer_raises_importance, "UPDATE memories SET text = 'meeting on tuesday' WHERE rid = ?"),
    # Another process's reinforcement of the same memory.
    (recalled, "UPDATE memories SET half_life = half_life * 1.2, "
               "access_count = access_count + 1 WHERE rid = ?"),
    # Another process's memory joins the session.
    (session_ending, "UPDATE memories SET session_id = ? WHERE rid = ?"),
    (pending_triggers, "UPDATE trigger_log SET status = 'dismissed' "
                       "WHERE trigger_id IN ('t0', 't1')"),
], ids=["recalibrate_unused_importance", "reinforce_procedural", "replicated_correction",
        "recall_reinforcement", "session_end", "prune_triggers"])
def test_a_write_derived_from_a_read_keeps_what_another_process_committed_between(
        tmp_path, setup, other_write):
    path = str(tmp_path / "s.db")
    db = korvanedb.KorvaneDB(path, embedding_dim=8)
    params, call, holds = setup(db, tmp_path)
    other = commit_behind_a_lock(path, other_write, params)
    call()
    assert other.wait(timeout=30) == 0
    assert holds()
    db.close()


def test_writes_refused_for_want_of_room_leave_no_trace_and_lose_nothing(tmp_path):
    # The file-size limit makes the store's files refuse to grow, as a full
    # disk would; Python ignores the signal, so the writes fail instead.
    path = str(tmp_path / "full.db")
    proc = run_python(
        f"""
        import json, os, resource
        import korvanedb
        from conftest import unit_vector

        db = korvanedb.KorvaneDB({path!r}, embedding_dim=16)
        made = [db.record(f"kept note {{i}}", embedding=unit_vector(16, i)) for i in range(30)]
        resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize({path!r} + "-wal") + 300_000,
                                                   resource.RLIM_INFINITY))
        refused, errors, refused_vectors = 0, set(), []
        for i in range(30, 330):
            try:
                made.append(db.record(f"later note {{i}}", embedding=unit_vector(16, i)))
            except RuntimeError as e:
                refused += 1
                errors.add(str(e))
                refused_vectors.append(unit_vector(16, i))
        try:
            # Larger than the limit even in a log the checkpointer has just
            # emptied, which a writer then reuses from the start.
            db.record_batch([{{"text": f"batch note {{i}}", "embedding": unit_vector(16, 1000 + i)}}
                             for i in range(2000)])
            batch = "stored"
        except RuntimeError as e:
            batch = str(e)
        resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        phantoms = set()
        stored = {{r["rid"] for r in db._conn.execute("SELECT rid FROM memories").fetchall()}}
        for v in refused_vectors[:40]:
            found = db.recall(query_embedding=v, top_k=5, skip_reinforce=True)
            phantoms |= {{r["rid"] for r in found}} - stored
        after = db.record("after the room came back", embedding=unit_vector(16, 5000))
        db.close()
        db = korvanedb.KorvaneDB({path!r}, embedding_dim=16)
        reopened = {{r["rid"] for r in db._conn.execute("SELECT rid FROM memories").fetchall()}}
        check = db._conn.execute("PRAGMA integrity_check").fetchall()
        db.close()
        print(json.dumps(dict(made=made, refused=refused, errors=sorted(errors), batch=batch,
                              stored=sorted(stored), phantoms=sorted(phantoms), after=after,
                              reopened=sorted(reopened), check=check)))
        """
    )
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.splitlines()[-1])
    # The limit fell in the middle of the loop.
    assert len(out["made"]) > 30 and out["refused"] > 0
    assert all(e.startswith("database error:") for e in out["errors"]), out["errors"]
    assert out["batch"].startswith("database error:")
    # Every record that returned a rid is stored, and nothing else: no row of
    # the refused records or of the refused batch, and recall knows none.
    assert set(out["stored"]) == set(out["made"])
    assert out["phantoms"] == []
    assert set(out["reopened"]) == set(out["made"]) | {out["after"]}
    assert out["check"] == [{"integrity_check": "ok"}]


# ------------------------------------------------------------ NUL in paths


def test_store_path_with_a_nul_is_refused(tmp_path):
    victim = tmp_path / "victim.db"
    with pytest.raises(ValueError, match="^embedded null byte$"):
        korvanedb.KorvaneDB(str(victim) + "\x00/../attacker.db", embedding_dim=4)
    with pytest.raises(ValueError, match="^embedded null byte$"):
        korvanedb.KorvaneDB.with_default(str(victim) + "\x00x")
    assert not victim.exists()


@pytest.mark.parametrize("method", ["get", "register_tenant"])
def test_tenant_id_with_a_nul_is_refused(tmp_path, method):
    manager = korvanedb.TenantManager(str(tmp_path), embedding_dim=4)
    with pytest.raises(ValueError, match="^embedded null byte$"):
        getattr(manager, method)("victim\x00/../x")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("bad", ["../escape", "", "a/b", ".", ".."])
def test_register_tenant_refuses_what_get_refuses(tmp_path, bad):
    manager = korvanedb.TenantManager(str(tmp_path), embedding_dim=4)
    with pytest.raises(ValueError) as at_get:
        manager.get(bad)
    with pytest.raises(ValueError) as at_register:
        manager.register_tenant(bad)
    assert str(at_register.value) == str(at_get.value)


# ---------------------------------------------------------- scalar checks


@pytest.mark.parametrize("weight", [math.inf, -math.inf, math.nan])
def test_relate_refuses_non_finite_weights(store, weight):
    with pytest.raises(RuntimeError, match=r"^invalid scalar at relate\(\): weight = "):
        store.relate("alice", "bob", "knows", weight)
    assert scalar(store, "SELECT COUNT(*) FROM edges") == 0


@pytest.mark.parametrize("width", [DIM - 4, DIM + 4])
def test_recall_refine_refuses_a_vector_of_another_width(store, width):
    store.record("a", embedding=basis(DIM, 0))
    with pytest.raises(RuntimeError, match=f"dimension mismatch: expected {DIM}, got {width}"):
        store.recall_refine(basis(DIM, 0), refinement_embedding=[0.1] * width)


# -------------------------------------------------- damaged stored vectors


def test_non_finite_stored_vectors_stay_out_of_the_index(tmp_path):
    path = str(tmp_path / "nan.db")
    db = korvanedb.KorvaneDB(path, embedding_dim=DIM)
    rids = [db.record(f"m{i}", embedding=unit_vector(DIM, i)) for i in range(300)]
    db.close()
    # Damaged rows as an older version or a bad disk may leave them.
    nan_blob = struct.pack(f"<{DIM}f", *([math.nan] * DIM))
    damaged = set(rids[::10])
    conn = sqlite3.connect(path)
    conn.executemany("UPDATE memories SET embedding = ? WHERE rid = ?", [(nan_blob, r) for r in damaged])
    conn.commit()
    conn.close()

    db = korvanedb.KorvaneDB(path, embedding_dim=DIM)
    assert db.stats()["non_finite_vectors_skipped"] == len(damaged)
    for i, rid in enumerate(rids):
        if rid in damaged:
            continue
        [hit] = db.recall(query_embedding=unit_vector(DIM, i), top_k=1, skip_reinforce=True)
        assert hit["rid"] == rid
    db.close()


# ------------------------------------- values that change while converting


# Each snippet builds `call()`; `drop()` is run from inside the conversion and
# removes the only reference to the value being converted.
FREED_PRELUDE = """
import korvanedb, _korvanedb_native as native
D = 4
db = korvanedb.KorvaneDB(embedding_dim=D)
class Evil:
    def __str__(self):
        drop()
        return "evil"
def big(evil):   # large enough that its table is unmapped when freed
    d = {f"k{i}": i for i in range(6000)}
    d["evil"] = evil
    d.update({f"z{i}": "x" * 50 for i in range(6000)})
    return d
"""

FREED_CASES = {
    "record_batch_metadata": """
        item = {"text": "t", "embedding": [0.1] * D}
        def drop(): item.pop("metadata", None)
        item["metadata"] = big(Evil())
        call = lambda: db.record_batch([item])
    """,
    "apply_ops_payload": """
        db.record("x", embedding=[0.1] * D)
        op = dict(db.extract_ops_since()[0])
        other = korvanedb.KorvaneDB(embedding_dim=D)
        def drop(): op.pop("payload", None)
        op["payload"] = big(Evil())
        call = lambda: other.apply_ops([op])
    """,
    "extractive_summary_metadata": """
        mem = {"rid": "r", "text": "a b", "embedding": [0.1, 0.2]}
        def drop(): mem.pop("metadata", None)
        mem["metadata"] = big(Evil())
        call = lambda: native._extractive_summary([mem])
    """,
    "record_with_links_colliding_key": """
        target = db.record("target", embedding=[0.1] * D)
        link = {}
        class K:
            calls = 0
            def __hash__(self): return hash("target_rid")
            def __eq__(self, other):
                K.calls += 1
                if K.calls == 2: link.pop("target_rid", None)
                return False
        link[K()] = "x"
        link["target_rid"] = target
        link["link_type"] = "supports"
        K.calls = 0
        def drop(): pass
        call = lambda: db.record_with_links("s", [link], embedding=[0.2] * D)
    """,
}


@pytest.mark.parametrize("case", sorted(FREED_CASES))
def test_a_value_freed_during_its_conversion_does_not_crash(case):
    code = FREED_PRELUDE + textwrap.dedent(FREED_CASES[case]) + textwrap.dedent("""
        try:
            call()
        except Exception:
            pass
        print("done")
    """)
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip().endswith("done")


def test_an_interrupt_while_converting_an_embedders_vector_reaches_the_caller():
    class Elem:
        def __float__(self):
            raise KeyboardInterrupt

    class E:
        def encode(self, text):
            return [0.1] * 4 if text == "__korvanedb_probe__" else [Elem()] * 4

    db = korvanedb.KorvaneDB(embedding_dim=4)
    db.set_embedder(E())
    with pytest.raises(KeyboardInterrupt):
        db.record("hello")


# ------------------------------------------------------------------ close


def test_close_waits_for_a_call_running_the_host_embedder(make_store):
    entered = threading.Event()

    class SlowEmbedder(HashEmbedder):
        def encode(self, text):
            entered.set()
            time.sleep(0.3)
            return super().encode(text)

    db = korvanedb.KorvaneDB(embedding_dim=DIM, embedder=SlowEmbedder(DIM))
    outcome = []
    t = threading.Thread(target=lambda: outcome.append(len(db.recall_text("anything"))))
    t.start()
    assert entered.wait(5)
    assert db.close() is True
    t.join()
    assert outcome == [0]
    with pytest.raises(RuntimeError, match="closed"):
        db.stats()


def test_a_close_from_inside_the_host_embedder_is_refused_at_once():
    # The outer call holds the object until the embedder returns, so waiting
    # for it from inside could only time out.
    outcome = []

    class Closing(HashEmbedder):
        def encode(self, text):
            if not outcome:
                t0 = time.monotonic()
                with pytest.raises(RuntimeError, match="^Already borrowed$"):
                    db.close()
                outcome.append(time.monotonic() - t0)
            return super().encode(text)

    db = korvanedb.KorvaneDB(embedding_dim=DIM, embedder=Closing(DIM))
    assert db.recall_text("anything") == []
    assert outcome and outcome[0] < 1.0
    assert db.close() is True


def test_a_second_close_while_the_first_waits_returns_at_once():
    class Slow:
        def encode(self, text):
            time.sleep(0.3)
            return [0.1] * 4

    db = korvanedb.KorvaneDB(embedding_dim=4, embedder=Slow())
    out = []
    def closer():
        time.sleep(0.1)
        t0 = time.time()
        try:
            result = db.close()
        except RuntimeError as e:
            result = e
        out.append((result, time.time() - t0))
    ts = [threading.Thread(target=lambda: db.recall("q"))] + [threading.Thread(target=closer) for _ in range(2)]
    [t.start() for t in ts]
    [t.join() for t in ts]
    assert {r for r, _ in out} == {False, True}, out
    assert max(s for _, s in out) < 2.0


def test_a_call_waiting_behind_a_close_does_not_wait_behind_a_later_one():
    # The first close() gives up on the recall that runs the slow embedder;
    # stats() began before the second close() and goes on then, instead of
    # running out of time behind it with a borrow error.
    class Slow:
        def encode(self, text):
            time.sleep(6.0)
            return [0.1] * 4

    db = korvanedb.KorvaneDB(embedding_dim=4, embedder=Slow())
    out = {}

    def run(name, delay, call):
        time.sleep(delay)
        try:
            out[name] = call()
        except RuntimeError as e:
            out[name] = str(e)

    ts = [threading.Thread(target=run, args=args) for args in [
        ("recall", 0.0, lambda: db.recall("q")), ("close 1", 0.3, db.close),
        ("stats", 1.0, lambda: db.stats()["active_memories"]), ("close 2", 2.0, db.close)]]
    [t.start() for t in ts]
    [t.join() for t in ts]
    assert out["close 1"].startswith("KorvaneDB is in use")
    assert out["stats"] == 0
    assert out["close 2"] is True and out["recall"] == []


@pytest.fixture
def busy_store():
    """A store on which think() and the maintenance cycle take some
    milliseconds."""
    db = korvanedb.KorvaneDB(embedding_dim=DIM)
    for i in range(200):
        db.record(f"Alice met Bob number {i} in Berlin about project {i % 7}.",
                  embedding=unit_vector(DIM, i % 7))
    yield db
    db.close()


def closing_threads(db, count):
    """Starts `count` threads calling db.close(); returns them with the list
    their outcomes (result or exception text, and seconds taken) go to."""
    outcomes = []

    def close():
        t0 = time.monotonic()
        try:
            result = db.close()
        except RuntimeError as e:
            result = str(e)
        outcomes.append((result, time.monotonic() - t0))

    threads = [threading.Thread(target=close) for _ in range(count)]
    for t in threads:
        t.start()
    return threads, outcomes


BUSY_CALLS = {
    "think": lambda db: db.think(),
    "run_maintenance_cycle": lambda db: db.run_maintenance_cycle(),
}


@pytest.mark.parametrize("closers", [1, 2])
@pytest.mark.parametrize("call", BUSY_CALLS)
def test_close_is_not_starved_by_calls_another_thread_keeps_starting(busy_store, call, closers):
    # Each pass is short and lets other Python threads run, but the other
    # thread starts the next one at once: the passes it starts while close()
    # waits must wait behind it. A second close() waits for the first and
    # finds the store closed.
    db = busy_store
    ended = []

    def keep_calling():
        while True:
            try:
                BUSY_CALLS[call](db)
            except RuntimeError as e:
                ended.append(str(e))
                return

    caller = threading.Thread(target=keep_calling, daemon=True)
    caller.start()
    time.sleep(0.3)
    threads, outcomes = closing_threads(db, closers)
    for t in threads:
        t.join(10)
    caller.join(10)
    results = [r for r, _ in outcomes]
    assert results.count(True) == 1 and results.count(False) == closers - 1, outcomes
    assert max(s for _, s in outcomes) < 2.0
    assert ended == ["KorvaneDB is closed"]


def test_close_holds_off_new_calls_and_lets_a_reentered_call_through():
    # While close() waits for the recall running the embedder, a call another
    # thread starts waits and then finds the store closed; the embedder's own
    # call back into the store goes on, as the recall (and so the close)
    # waits for it.
    entered = threading.Event()
    inner = []

    class Reentering(HashEmbedder):
        def encode(self, text):
            entered.set()
            time.sleep(0.5)
            inner.append(db.stats()["active_memories"])
            return super().encode(text)

    db = korvanedb.KorvaneDB(embedding_dim=DIM, embedder=Reentering(DIM))
    db.record("a memory", embedding=unit_vector(DIM, "a memory"))
    recall = threading.Thread(target=lambda: db.recall_text("anything"))
    recall.start()
    assert entered.wait(5)
    closers, closed = closing_threads(db, 1)
    time.sleep(0.1)
    late = []

    def late_call():
        try:
            late.append(db.stats()["active_memories"])
        except RuntimeError as e:
            late.append(str(e))

    latecomer = threading.Thread(target=late_call)
    latecomer.start()
    for t in [recall, latecomer] + closers:
        t.join(10)
    assert inner == [1]
    assert [r for r, _ in closed] == [True]
    assert late == ["KorvaneDB is closed"]


def test_an_embedder_change_makes_other_threads_wait_and_refuses_reentry():
    # The probe runs the new embedder's Python code: a call another thread
    # makes meanwhile waits for the change, while the embedder's own call
    # back into the store is re-entry and is refused at once.
    probing = threading.Event()
    reentry = []

    class Probed(HashEmbedder):
        def encode(self, text):
            if not probing.is_set():
                probing.set()
                time.sleep(0.3)
                try:
                    db.stats()
                except RuntimeError as e:
                    reentry.append(str(e))
            return super().encode(text)

    db = korvanedb.KorvaneDB(embedding_dim=DIM)
    db.record("a memory", embedding=unit_vector(DIM, "a memory"))
    changer = threading.Thread(target=lambda: db.set_embedder(Probed(DIM)))
    changer.start()
    assert probing.wait(5)
    outcome = []
    try:
        outcome.append(db.embed("after the change"))
    except RuntimeError as e:
        outcome.append(str(e))
    changer.join(10)
    assert reentry == ["Already mutably borrowed"]
    assert len(outcome) == 1 and not isinstance(outcome[0], str), outcome
    assert outcome[0] == pytest.approx(unit_vector(DIM, "after the change"), abs=1e-6)
    db.close()


@pytest.mark.parametrize("run", PASSES.values(), ids=PASSES)
def test_an_embedder_change_from_another_thread_waits_for_a_pass(db_path, run):
    db, worker, outcome, lock = start_stalled_pass(db_path, run)
    changed = []

    def change():
        try:
            db.set_embedder(HashEmbedder(DIM), allow_unverified_embedder=True)
            changed.append(time.monotonic())
        except RuntimeError as e:
            changed.append(str(e))

    changer = threading.Thread(target=change)
    changer.start()
    time.sleep(0.2)
    released = time.monotonic()
    lock.execute("ROLLBACK")
    lock.close()
    worker.join(60)
    changer.join(60)
    assert len(outcome) == 1 and not isinstance(outcome[0], Exception), outcome
    assert len(changed) == 1 and not isinstance(changed[0], str), changed
    assert changed[0] >= released
    assert db.close() is True


def test_close_waits_for_a_pass_longer_than_its_wait_for_calls(db_path):
    # A pass that let go of the interpreter lock cannot be cut short, so
    # close() waits past its usual bound for as long as the pass runs.
    db, worker, outcome, lock = start_stalled_pass(db_path, PASSES["think"])
    closers, closed = closing_threads(db, 1)
    time.sleep(5.5)
    lock.execute("ROLLBACK")
    lock.close()
    worker.join(60)
    closers[0].join(60)
    assert len(outcome) == 1 and not isinstance(outcome[0], Exception), outcome
    assert [r for r, _ in closed] == [True]


def test_close_in_a_child_forked_during_a_pass_lets_go_at_once(tmp_path):
    # The thread running the pass was not copied into the child, so its call
    # never returns there: the child's close must not wait for it.
    proc = run_python(f"""
        import os, sqlite3, threading, time
        import korvanedb
        path = {str(tmp_path / "forked.db")!r}
        db = korvanedb.KorvaneDB(path, embedding_dim=4)
        db.record("a memory", embedding=[1.0, 0.0, 0.0, 0.0])
        lock = sqlite3.connect(path, isolation_level=None)
        lock.execute("BEGIN IMMEDIATE")
        worker = threading.Thread(target=lambda: db.think({{"min_active_memories": 0}}))
        worker.start()
        time.sleep(0.2)
        pid = os.fork()
        if pid == 0:
            started = time.monotonic()
            try:
                result = db.close()
            except RuntimeError as e:
                result = str(e)
            os.write(1, f"{{result}} {{time.monotonic() - started:.2f}}\\n".encode())
            os._exit(0)
        deadline = time.monotonic() + 20
        while not os.waitpid(pid, os.WNOHANG)[0]:
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                print("hung")
                break
            time.sleep(0.01)
        lock.execute("ROLLBACK")
        worker.join()
        print(db.close())
    """)
    assert proc.returncode == 0, proc.stderr
    child, parent = proc.stdout.splitlines()
    assert child.split()[0] == "False" and float(child.split()[1]) < 1.0, child
    assert parent == "True"


# ------------------------------------------------------- the built-in model


def test_builtin_model_writes_nothing_to_the_temporary_folder(tmp_path):
    proc = run_python(
        """
        import korvanedb
        db = korvanedb.KorvaneDB.with_default(":memory:")
        db.record_text("hello there")
        print(len(db.recall_text("hello")))
        """,
        env={"TMPDIR": str(tmp_path)},
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split()[-1] == "1"
    assert os.listdir(tmp_path) == []


# --------------------------------------------------- sealing at rest


def test_session_summary_and_metadata_are_sealed_on_an_encrypted_store(tmp_path):
    db = korvanedb.KorvaneDB(str(tmp_path / "enc.db"), embedding_dim=4, encryption_key=bytes(range(32)))
    try:
        sid = db.session_start(metadata={"topic": "secret plans"})
        db.session_end(sid, summary="we discussed the secret plans")
        [stored] = rows(db, "SELECT summary, metadata FROM sessions")
        assert "secret" not in stored["summary"] and "secret" not in stored["metadata"]
        [session] = db.session_history()
        assert session["summary"] == "we discussed the secret plans"
        assert session["metadata"] == {"topic": "secret plans"}
    finally:
        db.close()
