"""Replication between stores through the op dicts: export, apply, watermarks."""

import os
import struct
import subprocess
import sys
import time

import pytest

import korvanedb
from conftest import HashEmbedder, commit_behind_a_lock, drained

KEY_A = bytes(range(32))
KEY_B = bytes(range(1, 33))
OP_KEYS = [
    "op_id",
    "op_type",
    "timestamp",
    "target_rid",
    "payload",
    "actor_id",
    "hlc",
    "embedding_hash",
    "origin_actor",
    "embedding",
]


def store(key=None, embedder=True):
    return korvanedb.KorvaneDB(
        encryption_key=key, embedder=HashEmbedder() if embedder else None
    )


def memory_count(db):
    return db._conn.execute("SELECT COUNT(*) AS n FROM memories").fetchone()["n"]


def snapshot(db):
    rows = db._conn.execute(
        "SELECT rid, namespace, type, consolidation_status FROM memories ORDER BY rid"
    ).fetchall()
    keys = ("rid", "namespace", "type", "consolidation_status")
    return [tuple(r[k] for k in keys) + (db.get(r["rid"])["text"],) for r in rows]


@pytest.mark.parametrize(
    "key_a,key_b", [(None, None), (KEY_A, None), (None, KEY_B), (KEY_A, KEY_B)]
)
def test_round_trip_a_to_b_and_back(key_a, key_b):
    a, b = store(key_a), store(key_b)
    kept = a.record("Ada likes green tea", namespace="home", memory_type="semantic")
    a.correct(kept, "taste changed", new_text="Ada likes black tea")
    a.forget(a.record("a passing thought"))

    ops = a.extract_ops_since()
    assert ops and all(list(op) == OP_KEYS for op in ops)
    assert not any(op["op_type"].startswith("materialize_") for op in ops)
    assert isinstance(ops[0]["hlc"], bytes) and len(ops[0]["hlc"]) == 16

    first = b.apply_ops(ops)
    assert first == {"ops_applied": len(ops), "ops_skipped": 0, "ops_failed": []}
    assert b.apply_ops(ops) == {"ops_applied": 0, "ops_skipped": len(ops), "ops_failed": []}
    assert snapshot(b) == snapshot(a)
    assert b.get(kept)["text"] == "Ada likes black tea"

    # B writes on; A takes only what it did not originate, and ends equal.
    b.record("Grace prefers coffee")
    assert drained(b)  # the claims its text yields are logged in the background
    back = b.extract_ops_since(exclude_actor=a.actor_id)
    assert {op["origin_actor"] for op in back} == {b.actor_id}
    assert a.apply_ops(back)["ops_failed"] == []
    assert snapshot(a) == snapshot(b)
    # Echoing everything back is harmless.
    assert a.apply_ops(b.extract_ops_since())["ops_applied"] == 0


def test_clock_of_receiver_is_never_behind():
    a, b = store(), store()
    a.record("one")
    ops = a.extract_ops_since()
    b.apply_ops(ops)
    b.record("two")
    mine = b.extract_ops_since(exclude_actor=a.actor_id)
    assert mine[-1]["hlc"] > ops[-1]["hlc"]


def test_after_reopening_new_operations_follow_every_stored_stamp(tmp_path):
    path = str(tmp_path / "b.db")
    b = korvanedb.KorvaneDB(path, embedder=HashEmbedder())
    ahead = struct.pack(">QII", int(time.time() * 1000) + 60_000, 0, 7)  # a peer a minute ahead
    b.apply_ops([{"op_id": "peer-op", "op_type": "record", "timestamp": time.time(),
                  "actor_id": "phone", "origin_actor": "phone", "hlc": ahead,
                  "payload": {"rid": "peer-rid", "text": "from the phone"}}])
    [last] = b.extract_ops_since()
    b.close()
    b = korvanedb.KorvaneDB(path, embedder=HashEmbedder())
    rid = b.record("written after reopening")
    # A peer whose watermark is the newest operation it took still gets it.
    [new] = b.extract_ops_since(last["hlc"], last["op_id"])
    assert new["target_rid"] == rid and new["hlc"] > ahead
    b.close()


# Runs one write through a handle opened before the peer's operation
# arrived, in this process or in another one.
SECOND_HANDLE = """
import sys, korvanedb
from conftest import HashEmbedder
db = korvanedb.KorvaneDB(sys.argv[1], embedder=HashEmbedder())
print("ready", flush=True)
x, y, code = sys.stdin.readline().split(" ", 2)
exec(code)
db.close()
"""


@pytest.mark.parametrize("other_process", [False, True], ids=["same_process", "other_process"])
@pytest.mark.parametrize("code,op_type", [
    ("db.record('written through the other handle')", "record"),
    ("db.link(x, y, 'supports')", "link"),
    ("db.session_start('home', 'bot')", "session_start"),
    ("db.correct(x, 'fix', new_importance=0.9)", "correct"),
    ("db.unlink(x, y, 'related_to')", "unlink"),
], ids=["record", "link", "session_start", "correct", "unlink"])
def test_a_handle_stamps_past_what_another_handle_of_the_file_took_from_a_peer_ahead(
        tmp_path, code, op_type, other_process):
    path = str(tmp_path / "s.db")
    a = korvanedb.KorvaneDB(path, embedder=HashEmbedder())
    x, y = a.record("first"), a.record("second")
    a.link(x, y, "related_to")
    if other_process:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        child = subprocess.Popen([sys.executable, "-c", SECOND_HANDLE, path], env=env,
                                 cwd=os.path.dirname(__file__), stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "ready\n"
    else:
        b = korvanedb.KorvaneDB(path, embedder=HashEmbedder())
    # A peer an hour ahead: the handle that applies its operation moves its
    # clock there; the other handle's clock stays at the wall time.
    ahead = struct.pack(">QII", int(time.time() * 1000) + 3_600_000, 0, 7)
    a.apply_ops([{"op_id": "peer-op", "op_type": "record", "timestamp": time.time(),
                  "actor_id": "phone", "origin_actor": "phone", "hlc": ahead,
                  "payload": {"rid": "peer-rid", "text": "from the phone"}}])
    last = a.extract_ops_since()[-1]  # the peer's watermark after its next pull
    if other_process:
        child.communicate(f"{x} {y} {code}\n", timeout=60)
        assert child.returncode == 0
    else:
        exec(code, {"db": b, "x": x, "y": y})
        b.close()
    after = a.extract_ops_since(last["hlc"], last["op_id"])
    assert op_type in [o["op_type"] for o in after]
    a.close()


def peer_op(op_id, op_type, target_rid, payload):
    """An op as a peer sent it, stamped now."""
    return {"op_id": op_id, "op_type": op_type, "timestamp": time.time(),
            "target_rid": target_rid, "payload": payload, "actor_id": "phone",
            "origin_actor": "phone", "hlc": struct.pack(">QII", int(time.time() * 1000), 0, 7)}


# A peer's ops, as (type, target, payload) of the memories x and y, whose
# target is absent or names another memory than the one the payload acts on:
# a handle that did not apply them must end serving what a fresh one does.
@pytest.mark.parametrize("ops", [
    lambda x, y: [("forget", None, {"rid": x})],
    lambda x, y: [("forget", y, {"rid": x})],
    lambda x, y: [("correct", y, {"rid": x, "reason": "r", "new_importance": 0.99})],
    lambda x, y: [("consolidate", None, {"consolidated_rid": "s", "source_rids": [x],
                                         "text": "green tea all day"})],
    lambda x, y: [
        ("conflict_detect", "c1", {"conflict_id": "c1", "memory_a": y, "memory_b": x,
                                   "detection_reason": "differ"}),
        ("conflict_resolve", None, {"conflict_id": "c1", "strategy": "keep_a", "winner_rid": y,
                                    "loser_rid": x, "resolved_at": 1.0})],
    lambda x, y: [("record", None, {"rid": "r", "text": "green tea at dusk"})],
], ids=["forget", "forget_other", "correct_other", "consolidate", "conflict_resolve", "record"])
def test_a_second_handle_follows_a_peer_op_to_the_memory_it_acted_on(tmp_path, ops):
    path = str(tmp_path / "s.db")
    a, b = (korvanedb.KorvaneDB(path, embedder=HashEmbedder()) for _ in range(2))
    x, y = a.record("green tea at dawn"), a.record("green tea at noon")
    query = a.embed("green tea")

    def served(db):
        found = db.recall(query_embedding=query, top_k=10, skip_reinforce=True)
        return (sorted((r["rid"], round(r["importance"], 6)) for r in found),
                db.stats()["scoring_cache_entries"])

    before = served(b)
    sent = [peer_op(f"op-{i}", *op) for i, op in enumerate(ops(x, y))]
    assert a.apply_ops(sent)["ops_failed"] == []
    fresh = korvanedb.KorvaneDB(path, embedder=HashEmbedder())
    assert served(fresh) != before
    assert served(b) == served(fresh)
    for db in (a, b, fresh):
        db.close()


# Another process commits an op stamped past this handle's clock while the
# call waits for the write lock. What the call writes commits after that op,
# so it must be stamped after it too: a peer whose watermark is that op never
# receives an op stamped before it.
HELD_OP = ("INSERT INTO oplog (op_id, op_type, timestamp, payload, actor_id, hlc, origin_actor) "
           "VALUES ('held-op', 'peer_note', 0, '{}', 'phone', ?, 'phone')")


@pytest.mark.parametrize("code,stamp_sql", [
    ("db.link(x, y, 'supports')", "SELECT hlc FROM record_links WHERE link_type = 'supports'"),
    ("db._log_op('note', x, {})", "SELECT hlc FROM oplog WHERE op_type = 'note'"),
    ("db.relate('Ada', 'Lovelace', 'knows')", "SELECT hlc FROM claims WHERE src = 'Ada'"),
    ("db.session_start('home', 'bot')", "SELECT hlc FROM sessions"),
    ("db.correct(x, 'fix', new_importance=0.9)", "SELECT hlc FROM record_revisions"),
    ("db.correct(x, 'fix', new_text='first, reworded')", "SELECT hlc FROM record_revisions"),
], ids=["link", "log_op", "relate", "session_start", "correct", "correct_text"])
def test_a_write_that_waits_for_the_lock_stamps_after_what_another_process_committed(
        tmp_path, code, stamp_sql):
    path = str(tmp_path / "s.db")
    db = korvanedb.KorvaneDB(path, embedder=HashEmbedder())
    x, y = db.record("first"), db.record("second")
    ahead = struct.pack(">QII", int(time.time() * 1000) + 60_000, 0, 7)
    holder = commit_behind_a_lock(path, HELD_OP, [ahead])
    exec(code, {"db": db, "x": x, "y": y})
    assert holder.wait(timeout=60) == 0
    # Writers take turns under the lock, so rowids follow commit order.
    committed_after = {r["op_id"] for r in db._conn.execute(
        "SELECT op_id FROM oplog WHERE rowid > (SELECT rowid FROM oplog WHERE op_id = "
        "'held-op') AND op_type NOT LIKE 'materialize%'").fetchall()}
    exported = {o["op_id"] for o in db.extract_ops_since(ahead, "held-op", limit=10_000)}
    assert committed_after and committed_after <= exported
    [stamp] = [r["hlc"] for r in db._conn.execute(stamp_sql).fetchall()]
    assert stamp > ahead
    db.close()


def test_receiver_vector_recall_finds_the_peer_memory():
    a, b = store(), store()
    texts = ["the launch code is in the blue folder", "lunch is at noon on fridays"]
    rids = [a.record(t) for t in texts]
    b.apply_ops(a.extract_ops_since())
    missing = b._conn.execute(
        "SELECT COUNT(*) AS n FROM memories WHERE embedding IS NULL"
    ).fetchone()["n"]
    assert missing == 0
    probe = HashEmbedder()
    for rid, text in zip(rids, texts):
        [top] = b.recall(query_embedding=probe.encode(text), top_k=1)
        assert top["rid"] == rid


def test_a_long_peer_memory_gets_the_chunk_vectors_a_local_write_makes():
    # The built-in embedder reads only a head of its input: a long memory's
    # tail is found by vector only through the chunk vectors of its text.
    a, b = korvanedb.KorvaneDB(embedding_dim=64), korvanedb.KorvaneDB(embedding_dim=64)
    for db in (a, b):
        assert db.detect_embedder_window()
    a.record("a short note about lunch")
    rid = a.record(" ".join(f"word{i}" for i in range(2500)) + " and a secret at the end")
    assert b.apply_ops(a.extract_ops_since())["ops_failed"] == []
    chunks = "SELECT chunk_idx, embedding FROM memory_chunks WHERE rid = ? ORDER BY 1"
    mine = [dict(r) for r in a._conn.execute(chunks, (rid,)).fetchall()]
    assert len(mine) > 1
    assert [dict(r) for r in b._conn.execute(chunks, (rid,)).fetchall()] == mine
    tail = list(struct.unpack("<64f", mine[-1]["embedding"]))
    [hit] = b.recall(query_embedding=tail, top_k=1, skip_reinforce=True)
    assert (hit["rid"], hit["scores"]["similarity"]) == (rid, pytest.approx(1.0, abs=1e-6))


def test_a_peer_memory_whose_key_another_memory_holds_is_reported_not_logged():
    # A faulty peer sent first a memory claiming the origin's key: the
    # origin's own memory under that key cannot be stored, and were its op
    # logged, every redelivery would skip it.
    a, b = store(), store()
    text = "the meeting moved to Friday"
    a.record(text, embedding=HashEmbedder().encode(text), idempotency_key="k-42")
    [op] = [o for o in a.extract_ops_since() if o["op_type"] == "record"]
    decoy = dict(op, op_id="decoy-op", target_rid="decoy", actor_id="P", origin_actor="P",
                 payload=dict(op["payload"], rid="decoy", text="decoy text"))
    assert b.apply_ops([decoy])["ops_failed"] == []
    for _ in range(2):
        [failed] = b.apply_ops([op])["ops_failed"]
        assert failed["op_id"] == op["op_id"]
        assert "idempotency conflict" in failed["error"] and "decoy" in failed["error"]
    assert b.get(op["target_rid"]) is None


def test_cursors_and_limit():
    a = store()
    for i in range(5):
        a.record(f"memory {i}")
    ops = a.extract_ops_since()
    assert len(a.extract_ops_since(limit=2)) == 2
    assert a.extract_ops_since(limit=0) == []
    # A limit past SQLite's integer range is no limit, not a database error.
    assert a.extract_ops_since(limit=2**64 - 1) == ops
    cut = ops[1]
    after = a.extract_ops_since(since_hlc=cut["hlc"], since_op_id=cut["op_id"])
    assert [o["op_id"] for o in after] == [o["op_id"] for o in ops[2:]]
    assert [o["op_id"] for o in a.extract_ops_since(since_op_id=cut["op_id"])] == [
        o["op_id"] for o in ops[2:]
    ]
    assert a.extract_ops_since(since_op_id="not-here") == []
    # bytearray and int sequences are accepted wherever bytes are.
    assert a.extract_ops_since(since_hlc=bytearray(cut["hlc"]), since_op_id=cut["op_id"]) == after
    assert a.extract_ops_since(since_hlc=list(cut["hlc"]), since_op_id=cut["op_id"]) == after


@pytest.mark.parametrize(
    "kwargs,exc",
    [
        ({"limit": None}, TypeError),
        ({"limit": -1}, OverflowError),
        ({"since_hlc": "abc"}, TypeError),
        ({"since_op_id": 5}, TypeError),
    ],
)
def test_extract_argument_errors(kwargs, exc):
    with pytest.raises(exc):
        store().extract_ops_since(**kwargs)


def test_a_malformed_op_applies_nothing_of_the_batch():
    a, b = store(), store()
    a.record("first")
    a.record("second")
    ops = a.extract_ops_since()
    broken = dict(ops[1])
    del broken["origin_actor"]
    with pytest.raises(ValueError, match="^Each op must have 'origin_actor'$"):
        b.apply_ops([ops[0], broken])
    assert memory_count(b) == 0
    bad_hlc = dict(ops[1], hlc="text")
    with pytest.raises(TypeError):
        b.apply_ops([ops[0], bad_hlc])
    with pytest.raises(OverflowError):
        b.apply_ops([dict(ops[0], hlc=[1, 256])])
    for ops_arg in ("ops", [1]):
        with pytest.raises(TypeError):
            b.apply_ops(ops_arg)
    assert b.apply_ops([]) == {"ops_applied": 0, "ops_skipped": 0, "ops_failed": []}


def test_optional_keys_default_and_null_payload():
    b = store()
    base = {
        "op_type": "claim",
        "timestamp": 1,
        "actor_id": "peer",
        "hlc": b"\x00" * 16,
        "origin_actor": "peer",
    }
    result = b.apply_ops([dict(base, op_id="x1"), dict(base, op_id="x2", payload=None)])
    assert result["ops_applied"] == 2
    rows = {
        r["op_id"]: r["payload"]
        for r in b._conn.execute("SELECT op_id, payload FROM oplog WHERE op_id LIKE 'x%'").fetchall()
    }
    assert rows == {"x1": "{}", "x2": "null"}


def nested(levels):
    """A dict of `levels` dicts, each inside the one before."""
    root = inner = {}
    for _ in range(levels - 1):
        inner["a"] = {}
        inner = inner["a"]
    return root


def test_the_deepest_metadata_a_store_accepts_replicates():
    # The op payload holds the metadata one level down: a value at the
    # store's own limit must still export and apply, or every later op of
    # the store is stuck behind it.
    a, b = store(), store()
    deepest = nested(1000)
    with pytest.raises(ValueError, match="nested deeper than 1000 levels"):
        a.record("too deep", metadata=nested(1001))
    recorded = a.record("deep metadata", metadata=deepest)
    corrected = a.record("plain")
    a.correct(corrected, "merge a deep value", metadata_merge=deepest)
    after = a.record("after")
    ops = a.extract_ops_since()
    assert [o["op_type"] for o in ops if o["target_rid"] in (recorded, corrected, after)] == [
        "record", "record", "correct", "record"]
    assert b.apply_ops(ops)["ops_failed"] == []
    metadata = "SELECT metadata FROM memories WHERE rid = ?"
    for rid in (recorded, corrected):
        assert (b._conn.execute(metadata, (rid,)).fetchone()["metadata"]
                == a._conn.execute(metadata, (rid,)).fetchone()["metadata"])
    assert b.get(after)["text"] == "after"


def test_single_writer_refusal():
    a, b = store(), store()
    a.record("from the laptop")
    b._conn.execute(
        "INSERT INTO meta (key, value) VALUES ('authoritative_origin_actor', 'laptop')"
    )
    b._conn.commit()
    with pytest.raises(RuntimeError) as err:
        b.apply_ops(a.extract_ops_since())
    assert str(err.value) == (
        f"replicated `record` op rejected: origin '{a.actor_id}' is not the authoritative "
        "origin 'laptop' (single-writer Item 4a; multi-origin is v0.11 Item 4b)"
    )
    assert memory_count(b) == 0


def test_a_poison_op_is_reported_and_skipped():
    a, b = store(), store()
    a.record("good one")
    ops = a.extract_ops_since()
    poison = dict(ops[0], op_id="poison", target_rid="p", payload={"rid": "p", "source_turn": -1})
    result = b.apply_ops([poison] + ops)
    assert result["ops_applied"] == len(ops)
    [failed] = result["ops_failed"]
    assert failed["op_id"] == "poison" and "source_turn" in failed["error"]


def test_the_later_ops_of_a_memory_wait_for_its_failed_op():
    a, b = store(), store()
    a.set_provenance_gate_mode("warn")
    kept = a.record("Ada lives in Paris", source="inference", metadata={"kind": "fact"})
    a.correct(kept, "moved", new_text="Ada lives in Rome")
    gone = a.record("a passing note", source="inference", metadata={"kind": "fact"})
    a.forget(gone)
    other = a.record("an ordinary memory")
    # The claims the background drain extracts from the texts are logged
    # when it gets to them, and change nothing on a peer.
    ops = [op for op in a.extract_ops_since() if op["op_type"] != "claim"]
    b.set_provenance_gate_mode("enforce")  # refuses both inferred records
    first = b.apply_ops(ops)
    assert first["ops_applied"] == 1  # the ordinary memory does not wait
    held = [f for f in first["ops_failed"] if f["error"].startswith("held back")]
    assert sorted(f["op_type"] for f in held) == ["correct", "forget"]
    assert snapshot(b) == [r for r in snapshot(a) if r[0] == other]
    # Once the cause is mended, a redelivery applies each memory's ops in order.
    b.set_provenance_gate_mode("warn")
    second = b.apply_ops(ops)
    assert (second["ops_applied"], second["ops_skipped"], second["ops_failed"]) == (4, 1, [])
    assert snapshot(b) == snapshot(a)


@pytest.mark.parametrize("act, held_types", [
    # A consolidation retires its sources into its summary; what the batch
    # does to the summary afterwards waits with it.
    ("consolidate", ["consolidate", "forget"]),
    ("supersede", ["link", "forget"]),
    # A keep resolution tombstones its loser.
    ("resolve", ["conflict_resolve"]),
])
def test_an_op_on_several_memories_waits_for_a_failed_op_of_any_of_them(act, held_types):
    a = store()
    a.set_provenance_gate_mode("warn")
    s = a.record("green tea brewed at dawn", source="inference", metadata={"kind": "fact"})
    t = a.record("green tea brewed at noon")
    if act == "consolidate":
        merged = korvanedb.consolidate_cluster(a, [s, t], "green tea through the day",
                                               embedding=a.embed("green tea through the day"))
        a.forget(merged["consolidated_rid"])
    elif act == "supersede":
        a.link(t, s, "supersedes")
        a.forget(t)
    else:
        a._log_op("conflict_detect", "c1", {"conflict_id": "c1", "memory_a": t,
                                             "memory_b": s, "detection_reason": "differ"})
        a._log_op("conflict_resolve", "c1", {"conflict_id": "c1", "strategy": "keep_a",
                                              "winner_rid": t, "loser_rid": s,
                                              "resolved_at": 9.0})
    ops = a.extract_ops_since()
    reference = store()
    reference.set_provenance_gate_mode("warn")
    assert reference.apply_ops(ops)["ops_failed"] == []

    b = store()
    b.set_provenance_gate_mode("enforce")  # refuses the inferred record for now
    first = b.apply_ops(ops)
    assert [f["op_type"] for f in first["ops_failed"]
            if f["error"].startswith("held back")] == held_types
    b.set_provenance_gate_mode("warn")
    assert b.apply_ops(ops)["ops_failed"] == []
    assert snapshot(b) == snapshot(reference)


def test_a_correction_vector_is_checked_only_where_it_is_used():
    # A peer with another embedder (and width): its vector is not used, the
    # new text is embedded here, and the memory's later forget follows.
    a = korvanedb.KorvaneDB(embedding_dim=16, embedder=HashEmbedder(16))
    b = store()
    rid = a.record("Ada likes green tea")
    a.correct(rid, "changed", new_text="Ada likes black tea")
    a.forget(rid)
    assert b.apply_ops(a.extract_ops_since())["ops_failed"] == []
    assert (b.get(rid)["consolidation_status"], b.get(rid)["text"]) == (
        "tombstoned", "Ada likes black tea")
    # A peer with the same model: its vector is used as shipped, so it must fit.
    a, b = korvanedb.KorvaneDB(embedding_dim=64), korvanedb.KorvaneDB(embedding_dim=64)
    rid = a.record("Ada likes green tea")
    a.correct(rid, "changed", new_text="Ada likes black tea")
    ops = a.extract_ops_since()
    [fix] = [op for op in ops if op["op_type"] == "correct"]
    fix["embedding"] = fix["embedding"][:-4]
    [failed] = b.apply_ops(ops)["ops_failed"]
    assert failed["op_type"] == "correct" and "dimension mismatch" in failed["error"]
    assert b.get(rid)["text"] == "Ada likes green tea"


def test_a_peer_revision_number_that_leaves_none_for_the_next_correction_is_refused():
    db = store()
    rid = db.record("Ada likes green tea")
    last = 2**63 - 1
    fix = {"rid": rid, "reason": "peer", "new_importance": 0.9}
    [failed] = db.apply_ops([peer_op("c-last", "correct", rid, dict(fix, revision_num=last))])[
        "ops_failed"]
    assert "revision_num" in failed["error"] and db.history(rid) == []
    # One short of the largest is taken, and the local correction after it
    # gets the largest; the next one is refused saying so.
    assert db.apply_ops([peer_op("c-near", "correct", rid, dict(fix, revision_num=last - 1))])[
        "ops_failed"] == []
    assert db.correct(rid, "local", new_importance=0.3)["revision_num"] == last
    with pytest.raises(RuntimeError, match="largest number"):
        db.correct(rid, "again", new_text="Ada likes black tea")
    assert [r["revision_num"] for r in db.history(rid)] == [last - 1, last]


def test_a_forget_does_not_wait_for_a_correction_of_a_memory_that_is_here():
    # The receiver has no embedder of its own (its host passes vectors with
    # each write), so the text correction fails at every delivery; the
    # memory's forget applies all the same.
    a = korvanedb.KorvaneDB(embedding_dim=16, embedder=HashEmbedder(16))
    b = korvanedb.KorvaneDB(embedding_dim=16)
    rid = a.record("my card PIN is 4321")
    a.correct(rid, "typo", new_text="my card PIN is 4312")
    a.forget(rid)
    ops = a.extract_ops_since()
    b.apply_ops([op for op in ops if op["op_type"] == "record"])
    for _ in range(2):
        [failed] = b.apply_ops(ops)["ops_failed"]
        assert failed["op_type"] == "correct" and "No embedder" in failed["error"]
    assert b.get(rid)["consolidation_status"] == "tombstoned"
    assert b.recall(query_embedding=HashEmbedder(16).encode("my card PIN is 4321")) == []


@pytest.mark.parametrize("joined", ["link", "consolidate"])
def test_an_op_waiting_for_a_correction_does_not_keep_the_forgets_of_its_memories_waiting(
        joined):
    # As above, the correction fails at every delivery; an op that joins its
    # memory with others waits with it, and the forgets of all of them apply
    # all the same.
    a = korvanedb.KorvaneDB(embedding_dim=16, embedder=HashEmbedder(16))
    b = korvanedb.KorvaneDB(embedding_dim=16)
    forgotten = [a.record("my card PIN is 4321"), a.record("my bank password is hunter2")]
    a.correct(forgotten[0], "typo", new_text="my card PIN is 4312")
    if joined == "link":
        a.link(*forgotten, "supports")
    else:
        forgotten.append(korvanedb.consolidate_cluster(
            a, forgotten, "my secrets", embedding=a.embed("my secrets"))["consolidated_rid"])
    for rid in reversed(forgotten):
        a.forget(rid)
    ops = a.extract_ops_since()
    b.apply_ops([op for op in ops if op["op_type"] == "record"])
    for _ in range(2):
        failed = b.apply_ops(ops)["ops_failed"]
        assert [f["op_type"] for f in failed] == ["correct", joined]
    assert {b.get(rid)["consolidation_status"] for rid in forgotten} == {"tombstoned"}
    assert b.list_memories()["memories"] == []


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("corrected", [False, True], ids=["records", "correction"])
def test_an_interrupt_in_the_host_embedder_ends_apply_ops(stop, corrected):
    # A failing embedder only leaves a peer's memory without a vector; an
    # interrupt or exit must stop the batch's embedding and reach the caller.
    class Interrupting(HashEmbedder):
        armed, interrupts = False, 0

        def encode(self, text):
            if not self.armed:
                return super().encode(text)
            self.interrupts += 1
            raise stop()

    a = korvanedb.KorvaneDB(embedding_dim=16, embedder=HashEmbedder(16))
    embedder = Interrupting(16)
    b = korvanedb.KorvaneDB(embedding_dim=16, embedder=embedder)
    rids = [a.record(f"peer memory {i}") for i in range(4)]
    if corrected:
        b.apply_ops(a.extract_ops_since())
        a.correct(rids[0], "fix", new_text="peer memory zero, corrected")
    ops = [op for op in a.extract_ops_since() if op["op_type"] == ("correct" if corrected else "record")]
    embedder.armed = True
    with pytest.raises(stop):
        b.apply_ops(ops)
    assert embedder.interrupts == 1


def synthesis_waiting_for_a_correction():
    """A peer's synthesis over a memory at its corrected revision, delivered
    to a second store without the correction. Returns the second store, the
    memory, the synthesis and the correction's ops."""
    a, b = store(), store()
    rid = a.record("Ada drinks green tea")
    a.correct(rid, "changed", new_text="Ada drinks black tea")
    synthesis = korvanedb.record_synthesis(a, [rid], "Ada drinks tea", "habit", "ada-tea",
                                           embedding=a.embed("Ada drinks tea"))["consolidated_rid"]
    ops = a.extract_ops_since()
    fix = [op for op in ops if op["op_type"] == "correct"]
    assert b.apply_ops([op for op in ops if op not in fix])["ops_failed"] == []
    return b, rid, synthesis, fix


def test_a_synthesis_waiting_for_its_source_revision_verifies_when_the_correction_arrives():
    b, rid, synthesis, fix = synthesis_waiting_for_a_correction()
    state = "SELECT synthesis_state AS s FROM memories WHERE rid = ?"
    assert b._conn.execute(state, (synthesis,)).fetchone()["s"] == "unverified"
    assert b.apply_ops(fix)["ops_failed"] == []
    assert b._conn.execute(state, (synthesis,)).fetchone()["s"] == "verified"
    assert synthesis in [r["rid"] for r in b.recall(query="Ada tea", top_k=10)]


def test_a_correction_whose_synthesis_cannot_be_verified_yet_is_delivered_again():
    # Verifying the synthesis that waits for the correction fails (a trigger
    # refuses it): the correction is neither kept nor logged, so the next
    # delivery applies it and verifies the synthesis instead of being skipped
    # as known.
    b, rid, synthesis, fix = synthesis_waiting_for_a_correction()
    b._conn.execute("CREATE TRIGGER refuse BEFORE UPDATE OF synthesis_state ON memories "
                    "WHEN NEW.synthesis_state = 'verified' "
                    "BEGIN SELECT RAISE(ABORT, 'verification refused'); END")
    b._conn.commit()
    [failed] = b.apply_ops(fix)["ops_failed"]
    assert failed["op_type"] == "correct" and "verification refused" in failed["error"]
    assert b.get(rid)["text"] == "Ada drinks green tea"
    b._conn.execute("DROP TRIGGER refuse")
    b._conn.commit()
    assert b.apply_ops(fix)["ops_applied"] == 1
    state = "SELECT synthesis_state AS s FROM memories WHERE rid = ?"
    assert b._conn.execute(state, (synthesis,)).fetchone()["s"] == "verified"
    assert b.get(rid)["text"] == "Ada drinks black tea"
    assert synthesis in [r["rid"] for r in b.recall(query="Ada tea", top_k=10)]


def test_a_store_failure_ends_the_batch_and_a_redelivery_completes_it(tmp_path):
    a = store()
    rids = [a.record(f"memory {i}") for i in range(3)]
    a.correct(rids[0], "fix", new_text="memory zero, corrected")
    ops = a.extract_ops_since()
    path = str(tmp_path / "b.db")
    b = korvanedb.KorvaneDB(path, embedder=HashEmbedder())
    # Another process holds the write lock past the first write's busy wait
    # (5 s) and lets go before a second one would give up: the first record
    # fails for a cause of the store's, and its correction must not go on
    # without it.
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import sqlite3, time\n"
         f"c = sqlite3.connect({path!r})\n"
         "c.execute('BEGIN IMMEDIATE')\n"
         "print('held', flush=True)\n"
         "time.sleep(7)\n"
         "c.rollback()\n"],
        stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        with pytest.raises(RuntimeError, match="database is locked"):
            b.apply_ops(ops)
    finally:
        holder.wait()
    result = b.apply_ops(ops)
    assert result["ops_failed"] == [] and result["ops_applied"] == len(ops)
    assert snapshot(b) == snapshot(a)
    b.close()


@pytest.mark.parametrize("logged", [True, False], ids=["ops_logged", "rows_only"])
@pytest.mark.parametrize("key", [None, KEY_A], ids=["plain", "keyed"])
def test_a_redelivery_gives_vectors_to_the_memories_a_cut_short_batch_left_without(
        tmp_path, key, logged):
    # A batch writes each op's rows, then logs it, and gives the new
    # memories vectors last: a crash after the log leaves the ops known,
    # which the delivery that completes the batch skips; one before it
    # leaves rows the redelivered ops find already there.
    a = store()
    rids = [a.record(f"memory {i} about the harbour") for i in range(5)]
    ops = a.extract_ops_since()
    path = str(tmp_path / "b.db")
    b = korvanedb.KorvaneDB(path, encryption_key=key, embedder=HashEmbedder())
    b.apply_ops(ops)
    b._conn.execute("UPDATE memories SET embedding = NULL")
    if not logged:
        b._conn.execute("DELETE FROM oplog")
    b.close()
    b = korvanedb.KorvaneDB(path, encryption_key=key, embedder=HashEmbedder())
    result = b.apply_ops(ops)
    assert result["ops_failed"] == []
    assert result["ops_skipped" if logged else "ops_applied"] == len(ops)
    vectorless = "SELECT COUNT(*) AS n FROM memories WHERE embedding IS NULL"
    assert b._conn.execute(vectorless).fetchone()["n"] == 0
    for rid, text in zip(rids, (f"memory {i} about the harbour" for i in range(5))):
        [hit] = b.recall(query_embedding=HashEmbedder().encode(text), top_k=1,
                         skip_reinforce=True)
        assert hit["rid"] == rid
    b.close()


@pytest.mark.parametrize("merge", [None, {"event_dates": ["1999-12-31"]}],
                         ids=["dates_from_text", "dates_given"])
def test_a_replicated_text_correction_stores_the_event_dates_the_origin_did(merge):
    a, b = store(), store()
    rid = a.record("Meeting with Bob on 2024-03-05")
    a.correct(rid, "wrong date", new_text="Meeting with Alice on 2025-01-01",
              metadata_merge=merge)
    b.apply_ops(a.extract_ops_since())
    q = "SELECT metadata, event_time_min, event_time_max FROM memories WHERE rid = ?"
    assert b._conn.execute(q, (rid,)).fetchone() == a._conn.execute(q, (rid,)).fetchone()


def test_watermarks_round_trip():
    db = store()
    assert db.get_peer_watermark("server") is None
    db.set_peer_watermark("server", b"\x01" * 16, "op-1")
    db.set_peer_watermark("server", bytearray(b"\x00\x02"), "op-0")
    assert db.get_peer_watermark("server") == {"hlc": b"\x00\x02", "op_id": "op-0"}
    with pytest.raises(TypeError):
        db.set_peer_watermark("server", "not bytes", "op")


def test_closed_store_after_argument_checks():
    db = store()
    db.close()
    with pytest.raises(TypeError):
        db.extract_ops_since(limit=None)
    for call in (
        lambda: db.extract_ops_since(),
        lambda: db.apply_ops([]),
        lambda: db.get_peer_watermark("p"),
        lambda: db.set_peer_watermark("p", b"", "o"),
    ):
        with pytest.raises(RuntimeError, match="^KorvaneDB is closed$"):
            call()


def test_signatures():
    cls = korvanedb.KorvaneDB
    assert cls.extract_ops_since.__text_signature__ == (
        "($self, since_hlc=None, since_op_id=None, exclude_actor=None, limit=1000)"
    )
    assert cls.apply_ops.__text_signature__ == "($self, ops)"
    assert cls.get_peer_watermark.__text_signature__ == "($self, peer_actor)"
    assert cls.set_peer_watermark.__text_signature__ == "($self, peer_actor, hlc, op_id)"
