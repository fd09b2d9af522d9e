"""The operation log's clock stamps and payload envelope, and encryption at rest."""
import base64
import glob
import os
import re
import sqlite3
import struct
import subprocess
import sys

import pytest

import korvanedb
from conftest import unit_vector

KEY = bytes(range(32))
OTHER_KEY = bytes(range(1, 33))
UUID7 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def oplog_rows(db):
    return db._conn.execute("SELECT op_id, hlc, payload, applied FROM oplog ORDER BY hlc, op_id").fetchall()


class TestLogOp:
    def test_op_ids_and_clock_stamps(self, db):
        ids = [db._log_op("note", None, {"n": i}) for i in range(50)]
        assert all(UUID7.match(i) for i in ids)
        rows = oplog_rows(db)
        stamps = [r["hlc"] for r in rows if r["op_id"] in ids]
        assert len(stamps) == 50 and all(len(s) == 16 for s in stamps)
        assert all(a < b for a, b in zip(stamps, stamps[1:]))
        node = int(db._conn.execute("SELECT value FROM meta WHERE key = 'node_id'").fetchone()["value"])
        assert {int.from_bytes(s[12:], "big") for s in stamps} == {node}

    def test_payload_is_compact_json_with_sorted_keys(self, db):
        op = db._log_op("note", "rid-1", {"b": 1, "a": [True, None, 1.5]})
        row = db._conn.execute("SELECT payload, target_rid, applied FROM oplog WHERE op_id = ?", (op,)).fetchone()
        assert row == {"payload": '{"a":[true,null,1.5],"b":1}', "target_rid": "rid-1", "applied": 1}

    def test_payload_must_be_a_dict_even_when_closed(self):
        db = korvanedb.KorvaneDB()
        with pytest.raises(TypeError, match="payload"):
            db._log_op("note", None, [1, 2])
        db.close()
        with pytest.raises(TypeError, match="payload"):
            db._log_op("note", None, "text")
        with pytest.raises(RuntimeError, match="KorvaneDB is closed"):
            db._log_op("note", None, {})

    def test_plaintext_rows_on_an_unencrypted_store(self, db):
        for i in range(3):
            db._log_op("note", None, {"i": i})
        total = db._conn.execute("SELECT COUNT(*) AS n FROM oplog").fetchone()["n"]
        assert db.oplog_plaintext_rows() == total >= 3


class TestEncryptedStore:
    def test_payloads_and_memory_texts_are_sealed(self, db_path):
        db = korvanedb.KorvaneDB(db_path, embedding_dim=8, encryption_key=KEY)
        assert db.is_encrypted
        db._log_op("note", None, {"secret": "value"})
        db.record("the secret plan", embedding=unit_vector(8, 1))
        assert db.oplog_plaintext_rows() == 0
        for row in oplog_rows(db):
            assert row["payload"].startswith("ENCv1:")
            assert b"secret" not in base64.b64decode(row["payload"][6:])
        meta = {r["key"]: r["value"] for r in db._conn.execute("SELECT key, value FROM meta").fetchall()}
        assert meta["encryption_enabled"] == "1" and meta["encrypted_dek"]
        text = db._conn.execute("SELECT text FROM memories").fetchone()["text"]
        assert "secret" not in text
        db.close()
        with open(db_path, "rb") as f:
            assert b"the secret plan" not in f.read()

    def test_reopen_needs_the_right_key(self, db_path):
        korvanedb.KorvaneDB(db_path, embedding_dim=8, encryption_key=KEY).close()
        with pytest.raises(RuntimeError, match="^encryption error: database is encrypted but no master_key provided$"):
            korvanedb.KorvaneDB(db_path, embedding_dim=8)
        with pytest.raises(RuntimeError, match=r"^encryption error: .*decrypt failed \(wrong key\?\)"):
            korvanedb.KorvaneDB(db_path, embedding_dim=8, encryption_key=OTHER_KEY)
        again = korvanedb.KorvaneDB(db_path, embedding_dim=8, encryption_key=list(KEY))
        assert again.is_encrypted
        again.close()

    def test_tampered_data_key_is_refused(self, db_path):
        korvanedb.KorvaneDB(db_path, embedding_dim=8, encryption_key=KEY).close()
        conn = sqlite3.connect(db_path)
        wrapped = bytearray(base64.b64decode(conn.execute("SELECT value FROM meta WHERE key='encrypted_dek'").fetchone()[0]))
        wrapped[-1] ^= 0x01
        conn.execute("UPDATE meta SET value = ? WHERE key = 'encrypted_dek'", (base64.b64encode(bytes(wrapped)).decode(),))
        conn.commit()
        conn.close()
        with pytest.raises(RuntimeError, match="^encryption error: "):
            korvanedb.KorvaneDB(db_path, embedding_dim=8, encryption_key=KEY)

    def test_tampered_payload_fails_to_open(self, db_path):
        db = korvanedb.KorvaneDB(db_path, embedding_dim=8, encryption_key=KEY)
        rid = db.record("sealed text", embedding=unit_vector(8, 2))
        raw = db._conn.execute("SELECT text FROM memories WHERE rid = ?", (rid,)).fetchone()["text"]
        sealed = bytearray(base64.b64decode(raw))
        sealed[20] ^= 0x01
        db._conn.execute("UPDATE memories SET text = ? WHERE rid = ?", (base64.b64encode(bytes(sealed)).decode(), rid))
        with pytest.raises(RuntimeError, match="decrypt failed"):
            db.recall(query_embedding=unit_vector(8, 2), top_k=1)
        db.close()

    def test_sealing_pass_on_a_log_written_without_a_key(self, db_path):
        plain = korvanedb.KorvaneDB(db_path, embedding_dim=8)
        for i in range(5):
            plain._log_op("note", None, {"i": i})
        assert plain.oplog_plaintext_rows() >= 5
        plain.close()
        sealed = korvanedb.KorvaneDB(db_path, embedding_dim=8, encryption_key=KEY)
        assert sealed.oplog_plaintext_rows() == 0
        assert all(r["payload"].startswith("ENCv1:") for r in oplog_rows(sealed))
        sealed.close()

    def test_the_sealing_pass_seals_a_logged_vector_with_its_payload(self, db_path):
        plain = korvanedb.KorvaneDB(db_path, embedding_dim=64)
        vector = struct.pack("<64f", *unit_vector(64, 4))
        # A peer's correction of a memory this store never had: logged with
        # its vector, and no memory row stands in the way of a key.
        plain.apply_ops([{"op_id": "peer-fix", "op_type": "correct", "timestamp": 1.0,
                          "actor_id": "peer", "origin_actor": "peer", "hlc": bytes(16),
                          "payload": {"rid": "elsewhere", "new_text": "x", "reembedded": True},
                          "embedding": vector}])
        plain.close()
        sealed = korvanedb.KorvaneDB(db_path, embedding_dim=64, encryption_key=KEY)
        stored = sealed._conn.execute(
            "SELECT embedding FROM oplog WHERE op_id = 'peer-fix'").fetchone()["embedding"]
        assert stored != vector
        [op] = [o for o in sealed.extract_ops_since() if o["op_id"] == "peer-fix"]
        assert op["embedding"] == vector
        sealed.close()

    @pytest.mark.parametrize("write", [
        lambda db: db.record("written in the clear", embedding=unit_vector(8, 3)),
        lambda db: db.session_end(db.session_start(metadata={"m": "in the clear"}), summary="x"),
        lambda db: db.recall_feedback("any-rid", "relevant", query_text="in the clear"),
    ], ids=["memory", "session", "feedback"])
    def test_key_refused_on_a_store_holding_plaintext_rows(self, db_path, write):
        plain = korvanedb.KorvaneDB(db_path, embedding_dim=8)
        write(plain)
        plain.close()
        with pytest.raises(RuntimeError, match="^encryption error: this store was created without a key"):
            korvanedb.KorvaneDB(db_path, embedding_dim=8, encryption_key=KEY)
        # Nothing was marked encrypted: the store still opens without a key.
        again = korvanedb.KorvaneDB(db_path, embedding_dim=8)
        assert not again.is_encrypted
        assert again._conn.execute("SELECT COUNT(*) AS n FROM meta WHERE key = 'encryption_enabled'").fetchone()["n"] == 0
        again.close()

    @pytest.mark.parametrize("key", [bytearray(KEY), list(KEY), KEY])
    def test_key_forms(self, key):
        db = korvanedb.KorvaneDB(encryption_key=key)
        assert db.is_encrypted
        db.close()

    def test_key_element_out_of_range(self):
        with pytest.raises(OverflowError):
            korvanedb.KorvaneDB(encryption_key=[256] * 32)


# The same store opened with a key by another handle of this process, or by
# another process, while a handle without the key has it open.
RECORD_WITH_THE_KEY = """
import sys, korvanedb
db = korvanedb.KorvaneDB(sys.argv[1], embedding_dim=8, encryption_key=bytes(range(32)))
print(db.record("sealed by the keyed handle", embedding=[1.0] + [0.0] * 7))
db.close()
"""


@pytest.fixture(params=["same-process", "other-process"])
def keyed_meanwhile(request, db_path):
    """A handle opened without a key on a new store, which another handle then
    opened with KEY (accepted: the store held no rows) and recorded into:
    (the keyless handle, the rid recorded with the key)."""
    plain = korvanedb.KorvaneDB(db_path, embedding_dim=8)
    if request.param == "same-process":
        keyed = korvanedb.KorvaneDB(db_path, embedding_dim=8, encryption_key=KEY)
        rid = keyed.record("sealed by the keyed handle", embedding=unit_vector(8, 1))
        keyed.close()
    else:
        proc = subprocess.run([sys.executable, "-c", RECORD_WITH_THE_KEY, db_path],
                              capture_output=True, text=True, timeout=120,
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        assert proc.returncode == 0, proc.stderr
        rid = proc.stdout.strip()
    yield plain, rid
    plain.close()


WRITES_WITHOUT_THE_KEY = {
    "record": lambda db, rid: db.record("written in the clear", embedding=unit_vector(8, 2)),
    "turn": lambda db, rid: db.record_turn("default", "user", "written in the clear"),
    "session": lambda db, rid: db.session_start(metadata={"m": "written in the clear"}),
    "forget-keyed-memory": lambda db, rid: db.forget(rid),
    "peer-correction": lambda db, rid: db.apply_ops([{
        "op_id": "peer-op", "op_type": "correct", "timestamp": 1.0, "actor_id": "peer",
        "origin_actor": "peer", "hlc": bytes(16),
        "payload": {"rid": "held-by-the-peer", "new_text": "written in the clear", "reason": "r"}}]),
    # SQL that writes the op log without reading first.
    "op-log-row": lambda db, rid: db._conn.execute(
        "INSERT INTO oplog (op_id, op_type, timestamp, payload) "
        "VALUES ('clear', 'note', 0, '\"written in the clear\"')"),
}

READS_WITHOUT_THE_KEY = {
    "recall": lambda db, rid, dest: db.recall(query_embedding=unit_vector(8, 1), top_k=5),
    "get": lambda db, rid, dest: db.get(rid),
    "get_memory": lambda db, rid, dest: db.get_memory(rid),
    "list_memories": lambda db, rid, dest: db.list_memories(),
    "list_records": lambda db, rid, dest: db.list_records(),
    "stale": lambda db, rid, dest: db.stale(0),
    "what_changed_since": lambda db, rid, dest: db.what_changed_since(0),
    "history": lambda db, rid, dest: db.history(rid),
    "task_list": lambda db, rid, dest: db.task_list("default"),
    "recent_turns": lambda db, rid, dest: db.recent_turns("default"),
    "session_history": lambda db, rid, dest: db.session_history(),
    "seal_pack": lambda db, rid, dest: db.seal_pack(dest, "n", "1", "o"),
}


class TestKeyGivenWhileAKeylessHandleIsOpen:
    @pytest.mark.parametrize("write", WRITES_WITHOUT_THE_KEY.values(), ids=WRITES_WITHOUT_THE_KEY.keys())
    def test_its_writes_are_refused_and_the_store_stays_readable_with_the_key(
            self, keyed_meanwhile, db_path, write):
        plain, rid = keyed_meanwhile
        with pytest.raises(RuntimeError, match="another handle has encrypted this store"):
            write(plain, rid)
        plain.close()
        for name in glob.glob(db_path + "*"):
            with open(name, "rb") as f:
                assert b"written in the clear" not in f.read(), name
        with pytest.raises(RuntimeError, match="no master_key provided"):
            korvanedb.KorvaneDB(db_path, embedding_dim=8)
        keyed = korvanedb.KorvaneDB(db_path, embedding_dim=8, encryption_key=KEY)
        memory = keyed.get(rid)
        assert (memory["text"], memory["consolidation_status"]) == ("sealed by the keyed handle", "active")
        assert [r["rid"] for r in keyed.recall(query_embedding=unit_vector(8, 1), top_k=5)] == [rid]
        assert {op["target_rid"] for op in keyed.extract_ops_since()} == {rid}
        keyed.close()

    @pytest.mark.parametrize("read", READS_WITHOUT_THE_KEY.values(), ids=READS_WITHOUT_THE_KEY.keys())
    def test_its_reads_fail_instead_of_returning_sealed_rows(self, keyed_meanwhile, tmp_path, read):
        plain, rid = keyed_meanwhile
        dest = str(tmp_path / "keyless.kvnpack")
        for _ in range(2):
            with pytest.raises(RuntimeError, match="^encryption error: another handle has encrypted this store"):
                read(plain, rid, dest)
        assert not os.path.exists(dest)


DELETES_WITHOUT_THE_KEY = {
    "unlink": lambda db, made: db.unlink(made["a"], made["b"], "related_to"),
    "task_delete": lambda db, made: db.task_delete(made["task"]),
    "clear_turns": lambda db, made: db.clear_turns("default"),
}


@pytest.mark.parametrize("delete", DELETES_WITHOUT_THE_KEY.values(), ids=DELETES_WITHOUT_THE_KEY.keys())
def test_a_keyless_handle_deletes_nothing_the_keyed_handles_wrote(db_path, delete):
    plain = korvanedb.KorvaneDB(db_path, embedding_dim=8)
    keyed = korvanedb.KorvaneDB(db_path, embedding_dim=8, encryption_key=KEY)
    made = {"a": keyed.record("one", embedding=unit_vector(8, 1)),
            "b": keyed.record("two", embedding=unit_vector(8, 2)),
            "task": keyed.task_add("default", "a keyed task")}
    keyed.link(made["a"], made["b"], "related_to")
    keyed.record_turn("default", "user", "a keyed turn")
    ops_before = len(keyed.extract_ops_since())
    with pytest.raises(RuntimeError, match="another handle has encrypted this store"):
        delete(plain, made)
    assert [link["rid"] for link in keyed.linked_records(made["a"])] == [made["b"]]
    assert keyed.task_get(made["task"])["title"] == "a keyed task"
    assert [t["content"] for t in keyed.recent_turns("default")] == ["a keyed turn"]
    assert len(keyed.extract_ops_since()) == ops_before
    plain.close()
    keyed.close()


def test_pending_limit_raises_backpressure(db_path):
    db = korvanedb.KorvaneDB(db_path, embedding_dim=8)
    conn = db._conn
    conn.executescript("BEGIN")
    for i in range(10000):
        conn.execute(
            "INSERT INTO oplog (op_id, op_type, timestamp, payload, actor_id, hlc, origin_actor, applied) "
            "VALUES (?, 'test_pending', 0, '{}', 'a', ?, 'a', 0)",
            (f"op-{i:05d}", f"{i:016d}"),
        )
    conn.execute("COMMIT")
    del conn
    db.close()
    db = korvanedb.KorvaneDB(db_path, embedding_dim=8)
    with pytest.raises(korvanedb.Backpressure) as e:
        db.record("one too many", embedding=unit_vector(8, 4))
    assert str(e.value) == "ingest queue full (10000 pending ops, max=10000); retry after 100ms"
    assert isinstance(e.value, RuntimeError)
    db.close()
