"""The SQL pass-through `_conn`: statements, parameters, values and the close rule."""
import pytest

import korvanedb
from conftest import DEFAULT_DIM, HashEmbedder, contradiction, drained, scalar


@pytest.fixture
def conn(db):
    c = db._conn
    c.executescript("CREATE TABLE t (a, b); CREATE TABLE u (x INTEGER)")
    return c


def test_insert_reports_rowcount_and_no_rows(conn):
    cur = conn.execute("INSERT INTO t VALUES (1, 'x'), (2, 'y')")
    assert cur.rowcount == 2
    assert cur.fetchall() == []
    assert cur.fetchone() is None


def test_values_round_trip_by_storage_class(conn):
    conn.execute("INSERT INTO t VALUES (?, ?)", (None, 5))
    conn.execute("INSERT INTO t VALUES (?, ?)", (1.0, "text"))
    conn.execute("INSERT INTO t VALUES (?, ?)", (True, 2**63))
    conn.execute("INSERT INTO t VALUES (x'00ff', ?)", (False,))
    rows = conn.execute("SELECT a, b, typeof(b) AS tb FROM t ORDER BY rowid").fetchall()
    assert rows == [
        {"a": None, "b": 5, "tb": "integer"},
        {"a": 1.0, "b": "text", "tb": "text"},
        {"a": 1, "b": float(2**63), "tb": "real"},
        {"a": b"\x00\xff", "b": 0, "tb": "integer"},
    ]
    assert isinstance(rows[1]["a"], float)


def test_duplicate_column_names_keep_the_later_value(conn):
    cur = conn.execute("SELECT 1 AS v, 2 AS v, count(*) FROM t")
    assert cur.fetchall() == [{"v": 2, "count(*)": 0}]
    assert cur.rowcount == 0


@pytest.mark.parametrize(
    "params,exc,message",
    [
        ([1, 2], TypeError, "params"),
        ((b"raw", 1), RuntimeError, "^Unsupported SQL parameter type: bytes$"),
        (([1], 1), RuntimeError, "^Unsupported SQL parameter type: list$"),
        ((10**400, 1), RuntimeError, "^Unsupported SQL parameter type: int$"),
        ((1,), RuntimeError, "^Wrong number of parameters passed to query. Got 1, needed 2$"),
        ((1, 2, 3, 4), RuntimeError, "^Wrong number of parameters passed to query. Got 3, needed 2$"),
    ],
)
def test_parameter_errors(conn, params, exc, message):
    with pytest.raises(exc, match=message):
        conn.execute("INSERT INTO t VALUES (?, ?)", params)
    assert conn.execute("SELECT count(*) AS n FROM t").fetchone() == {"n": 0}


def test_missing_params_counts_zero(conn):
    with pytest.raises(RuntimeError, match="Got 0, needed 1"):
        conn.execute("SELECT * FROM t WHERE a = ?")


def test_sqlite_errors_are_raw_text(conn):
    with pytest.raises(RuntimeError) as e:
        conn.execute("SELEC nonsense")
    assert "syntax error" in str(e.value)
    assert not str(e.value).startswith("database error")


@pytest.mark.parametrize("run", [
    lambda c: c.execute("INSERT INTO u VALUES (1)\0; INSERT INTO u VALUES (2)"),
    lambda c: c.executescript("INSERT INTO u VALUES (1);\0INSERT INTO u VALUES (2);"),
], ids=["execute", "executescript"])
def test_sql_with_a_nul_is_refused_whole(conn, run):
    with pytest.raises(ValueError, match="embedded null byte"):
        run(conn)
    assert conn.execute("SELECT count(*) AS n FROM u").fetchone() == {"n": 0}


def test_an_interrupt_while_a_value_converts_is_not_lost(db, conn):
    class Interrupting:
        def __index__(self):
            raise KeyboardInterrupt

        def __str__(self):
            return "as text"

    with pytest.raises(KeyboardInterrupt):
        conn.execute("INSERT INTO u VALUES (?)", (Interrupting(),))
    with pytest.raises(KeyboardInterrupt):
        db.record("x", embedding=[1.0] + [0.0] * (DEFAULT_DIM - 1),
                  metadata={"a": Interrupting()})
    assert conn.execute("SELECT count(*) AS n FROM u").fetchone() == {"n": 0}


def test_fetchone_does_not_advance(conn):
    conn.execute("INSERT INTO u VALUES (1), (2)")
    cur = conn.execute("SELECT x FROM u ORDER BY x")
    assert cur.fetchone() == {"x": 1}
    assert cur.fetchone() == {"x": 1}
    assert len(cur.fetchall()) == 2


def test_script_stops_at_first_failure(conn):
    with pytest.raises(RuntimeError):
        conn.executescript("INSERT INTO u VALUES (1); INSERT INTO nope VALUES (2); INSERT INTO u VALUES (3)")
    assert conn.execute("SELECT x FROM u").fetchall() == [{"x": 1}]


def test_commit_leaves_a_host_transaction_open(conn):
    conn.executescript("BEGIN; INSERT INTO u VALUES (7)")
    conn.commit()
    with pytest.raises(RuntimeError, match="within a transaction"):
        conn.execute("BEGIN")
    conn.execute("COMMIT")


def test_proxy_keeps_the_store_open():
    db = korvanedb.KorvaneDB()
    proxy = db._conn
    assert db.close() is False
    with pytest.raises(RuntimeError, match="KorvaneDB is closed"):
        db.actor_id
    assert proxy.execute("SELECT 1 AS one").fetchone() == {"one": 1}
    del proxy


def test_close_after_proxy_released():
    db = korvanedb.KorvaneDB()
    proxy = db._conn
    del proxy
    assert db.close() is True


def test_extension_loading_is_off(db):
    with pytest.raises(RuntimeError):
        db._conn.execute("SELECT load_extension('libm.so')")


def stated_claim(db):
    rid = db.record("Alice lives in Paris", embedding=[1.0] + [0.0] * (DEFAULT_DIM - 1))
    return lambda: db.attach_claims(rid, [{"src": "Alice", "rel_type": "lives_in", "dst": "Paris"}])


# Each case makes what its write needs, before the host's transaction, and
# returns the write; then the table of its row and the type of its op.
HOST_TRANSACTION_WRITES = {
    "relate": (lambda db: lambda: db.relate("Alice", "Paris", "lives_in"), "claims", "relate"),
    "session_start": (lambda db: lambda: db.session_start("default", "c1"), "sessions",
                      "session_start"),
    "attach_claims": (stated_claim, "claims", "claim"),
}


@pytest.mark.parametrize("case", HOST_TRANSACTION_WRITES)
def test_a_write_inside_a_host_transaction_that_has_written_keeps_its_op(db, conn, case):
    prepare, table, op_type = HOST_TRANSACTION_WRITES[case]
    write = prepare(db)
    assert drained(db)

    def counts():
        return (scalar(db, f"SELECT count(*) FROM {table}"),
                scalar(db, "SELECT count(*) FROM oplog WHERE op_type = ?", op_type))

    rows_before, ops_before = counts()
    conn.execute("BEGIN")
    conn.execute("INSERT INTO u VALUES (1)")
    try:
        write()
        written = 1
    except RuntimeError:
        written = 0
    conn.execute("COMMIT")
    # Whatever the call did, it did whole: a row the host's commit keeps
    # carries its op-log row, or neither is there.
    rows, ops = counts()
    assert (rows - rows_before, ops - ops_before) == (written, written)


@pytest.mark.parametrize("close", ["resolve", "dismiss"])
def test_closing_a_conflict_inside_a_host_transaction_is_refused_whole(close):
    # Joined to the host's transaction, the loser would leave the handle's
    # index at once and stay in the file after the host's rollback.
    db = korvanedb.KorvaneDB(embedding_dim=16, embedder=HashEmbedder(16))
    c = contradiction(db)
    conn = db._conn
    conn.execute("CREATE TABLE host_rows (x)")
    conn.execute("BEGIN")
    conn.execute("INSERT INTO host_rows VALUES (1)")
    with pytest.raises(RuntimeError, match="within a transaction"):
        if close == "resolve":
            db.resolve_conflict(c["conflict_id"], "keep_a")
        else:
            db.dismiss_conflict(c["conflict_id"])
    conn.execute("ROLLBACK")
    assert db.get_conflict(c["conflict_id"])["status"] == "open"
    loser = c["memory_b"]
    hits = db.recall(query_embedding=db.embed("Alice lives in Berlin"), top_k=5, skip_reinforce=True)
    assert loser in [r["rid"] for r in hits]
    assert db.resolve_conflict(c["conflict_id"], "keep_a")["loser_tombstoned"]


def test_a_peer_memory_gets_its_vector_when_redelivered_inside_a_host_transaction():
    class DownOnce(HashEmbedder):
        down = True

        def encode(self, text):
            if self.down:
                raise ValueError("embedder down")
            return super().encode(text)

    origin = korvanedb.KorvaneDB(embedding_dim=16, embedder=HashEmbedder(16))
    rid = origin.record("green tea at dawn")
    ops = origin.extract_ops_since()
    embedder = DownOnce(16)
    peer = korvanedb.KorvaneDB(embedding_dim=16, embedder=embedder)
    peer.apply_ops(ops)
    assert scalar(peer, "SELECT embedding IS NULL FROM memories WHERE rid = ?", rid) == 1
    embedder.down = False
    conn = peer._conn
    conn.execute("CREATE TABLE host_rows (x)")
    conn.execute("BEGIN")
    conn.execute("INSERT INTO host_rows VALUES (1)")
    peer.apply_ops(ops)
    conn.execute("COMMIT")
    assert scalar(peer, "SELECT embedding IS NULL FROM memories WHERE rid = ?", rid) == 0
    hits = peer.recall(query_embedding=peer.embed("green tea at dawn"), top_k=3, skip_reinforce=True)
    assert rid in [r["rid"] for r in hits]


@pytest.mark.parametrize("op", ["forget", "resolution"])
def test_a_peer_forget_inside_a_host_transaction_is_refused_whole(op):
    # Joined to the host's transaction, the memory would leave the handle's
    # index at once and stay active in the file after the host's rollback.
    origin = korvanedb.KorvaneDB(embedding_dim=16, embedder=HashEmbedder(16))
    peer = korvanedb.KorvaneDB(embedding_dim=16, embedder=HashEmbedder(16))
    if op == "forget":
        gone = origin.record("green tea at dawn")
        peer.apply_ops(origin.extract_ops_since())
        seen = {o["op_id"] for o in origin.extract_ops_since()}
        origin.forget(gone)
    else:
        c = contradiction(origin)
        peer.apply_ops(origin.extract_ops_since())
        seen = {o["op_id"] for o in origin.extract_ops_since()}
        origin.resolve_conflict(c["conflict_id"], "keep_a")
        gone = c["memory_b"]
    ops = [o for o in origin.extract_ops_since() if o["op_id"] not in seen]
    query = peer.embed(peer.get(gone)["text"])

    def served():
        hits = peer.recall(query_embedding=query, top_k=5, skip_reinforce=True)
        return gone in [r["rid"] for r in hits]

    conn = peer._conn
    conn.execute("CREATE TABLE host_rows (x)")
    conn.execute("BEGIN")
    conn.execute("INSERT INTO host_rows VALUES (1)")
    result = peer.apply_ops(ops)
    conn.execute("ROLLBACK")
    assert result["ops_failed"]
    assert all("within a transaction" in f["error"] for f in result["ops_failed"])
    assert peer.get(gone)["consolidation_status"] == "active"
    assert served()
    result = peer.apply_ops(ops)
    assert result["ops_failed"] == []
    assert peer.get(gone)["consolidation_status"] == "tombstoned"
    assert not served()
