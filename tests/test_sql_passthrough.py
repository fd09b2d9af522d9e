"""The SQL pass-through `_conn`: statements, parameters, values and the close rule."""
import os
import struct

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


@pytest.mark.parametrize("case", ["link", "session_start"])
def test_a_stamped_write_inside_a_host_read_transaction_says_why_it_is_refused(db, conn, case):
    a, b = (db.record(t, embedding=[1.0] + [0.0] * (DEFAULT_DIM - 1)) for t in ("Alice one", "Bob two"))
    write = {"link": lambda: db.link(a, b, "supports"),
             "session_start": lambda: db.session_start("default", "c1")}[case]
    # A drain pass writing inside the host's transaction would make it a
    # write transaction, which the call then joins.
    assert drained(db)
    conn.execute("BEGIN")
    conn.execute("SELECT count(*) FROM memories").fetchall()
    with pytest.raises(RuntimeError, match="^database error: cannot start a transaction within a transaction$"):
        write()
    conn.execute("ROLLBACK")
    write()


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
    # The first op refused; a resolution behind its forget waits for it.
    assert "within a transaction" in result["ops_failed"][0]["error"]
    assert all("within a transaction" in f["error"] or f["error"].startswith("held back: ")
               for f in result["ops_failed"])
    assert peer.get(gone)["consolidation_status"] == "active"
    assert served()
    result = peer.apply_ops(ops)
    assert result["ops_failed"] == []
    assert peer.get(gone)["consolidation_status"] == "tombstoned"
    assert not served()


def _found(db, rid, text):
    hits = db.recall(query_embedding=db.embed(text), top_k=3, skip_reinforce=True)
    return rid in [r["rid"] for r in hits]


def _installed(db, tmp_path, install):
    origin = korvanedb.KorvaneDB(str(tmp_path / "origin.db"), embedding_dim=64)
    origin.record("Paris is the capital of France", namespace="geo")
    pack = str(tmp_path / "geo.kvpack")
    origin.seal_pack(pack, "geo", "1.0", "test", namespace="geo")
    look = lambda: (os.path.isdir(db.pack_dir()) and sorted(os.listdir(db.pack_dir())),
                    [p["pack_id"] for p in db.installed_packs()],
                    [p["pack_id"] for p in db.mounted_packs()])
    if install:
        return lambda: db.install_pack(pack), look
    pack_id = db.install_pack(pack)
    return lambda: db.uninstall_pack(pack_id), look


def _session(db, tmp_path, end):
    sid = db.session_start("default", "c1")

    def tag():  # the session a memory recorded now joins
        rid = db.record("a note")
        return scalar(db, "SELECT session_id FROM memories WHERE rid = ?", rid) == sid
    return (lambda: db.session_end(sid) if end == "end" else db.session_abandon_stale(0.0)), tag


def _tiered(db, tmp_path, move):
    rid = db.record("cats and dogs play in the garden")
    if move == "hydrate":
        db.archive(rid)
    call = {"archive": lambda: db.archive(rid), "hydrate": lambda: db.hydrate(rid),
            "evict": lambda: db.evict(0)}[move]
    return call, lambda: _found(db, rid, "cats and dogs play in the garden")


def _procedural(db, tmp_path):
    rid = db.record_procedural("restart the router first")
    return (lambda: db.reinforce_procedural(rid, 1.0),
            lambda: db.recall("restart the router first", top_k=1,
                              skip_reinforce=True)[0]["importance"])


def _refresh(db, tmp_path):
    # A memory whose vector is missing from the file (a peer's, recorded while
    # the embedder failed), in a handle that starts from the file.
    rid = db.record("cats and dogs play in the garden")
    db._conn.execute("UPDATE memories SET embedding = NULL WHERE rid = ?", (rid,))
    db.close()
    db = _open(tmp_path)
    return (db, lambda: db.refresh_embeddings(dry_run=False),
            lambda: _found(db, rid, "cats and dogs play in the garden"))


def _apply_or_raise(db, ops):
    """apply_ops, raising the first refusal as the local call would."""
    failed = db.apply_ops(ops)["ops_failed"]
    if failed:
        raise RuntimeError(failed[0]["error"])


def _repair(db, tmp_path):
    # Tool-call markup stored after the text, with another text's vector, in
    # a handle that starts from the file.
    rid = db.record("the orchard needs pruning")
    for i in range(5):
        db.record(f"filler note {i} about invoices and tomatoes")
    vector = struct.pack("<64f", *db.embed("invoices go out monthly")).hex()
    db._conn.execute(f"UPDATE memories SET text = text || ?, embedding = X'{vector}' WHERE rid = ?",
                     ('\n<invoke name="search">\n<parameter name="q">x</parameter>', rid))
    db.close()
    db = _open(tmp_path)
    return (db, lambda: db.repair_tool_call_artifacts(False),
            lambda: [round(r["score"], 6) for r in db.recall(
                query_embedding=db.embed("the orchard needs pruning"), top_k=6,
                skip_reinforce=True) if r["rid"] == rid])


def _peer_consolidation(db, tmp_path):
    origin = korvanedb.KorvaneDB(embedding_dim=64)
    a = origin.record("green tea at dawn in the garden")
    b = origin.record("green tea at dawn in the garden with honey")
    db.apply_ops(origin.extract_ops_since())
    seen = {o["op_id"] for o in origin.extract_ops_since()}
    korvanedb.consolidate_cluster(origin, [a, b], "Drinks green tea at dawn")
    ops = [o for o in origin.extract_ops_since() if o["op_id"] not in seen]
    assert db.apply_ops([o for o in ops if o["op_type"] == "record"])["ops_failed"] == []
    consolidations = [o for o in ops if o["op_type"] == "consolidate"]

    query = db.embed("green tea at dawn in the garden")
    return lambda: _apply_or_raise(db, consolidations), lambda: sorted(r["rid"] for r in db.recall(query_embedding=query, top_k=5,
                                                             skip_reinforce=True))


def _linked(db, tmp_path):
    rid = db.record("green tea at dawn")
    assert drained(db)
    return (lambda: db.link_memory_entity(rid, "Zorro"),
            lambda: db.stats()["graph_index_entities"])


def _peer_relation(db, tmp_path):
    origin = korvanedb.KorvaneDB(embedding_dim=64)
    origin.relate("Carol", "Erin", "married_to")
    ops = origin.extract_ops_since()

    return lambda: _apply_or_raise(db, ops), lambda: db.stats()["graph_index_edges"]


def _graph(db, tmp_path, call):
    rid = db.record("Alice met Bob in Paris")
    assert drained(db)
    call = {"relate": lambda: db.relate("Alice", "Paris", "lives_in"),
            "attach_claims": lambda: db.attach_claims(
                rid, [{"src": "Alice", "rel_type": "met", "dst": "Bob"}]),
            "auto_relate": lambda: db.auto_relate(dry_run=False)}[call]
    return call, lambda: db.stats()["graph_index_edges"]


def _open(tmp_path):
    return korvanedb.KorvaneDB(str(tmp_path / "s.db"), embedding_dim=64)  # the built-in model


# Each case makes what its call needs and returns the call and a look at the
# handle's own state (its files, maps, settings, indexes and caches), after
# the handle when it had to open another.
BEYOND_ITS_ROWS = {
    "record_batch": lambda db, t: (lambda: db.record_batch([{"text": "green tea at dawn"}]),
                                   lambda: (db.stats()["scoring_cache_entries"],
                                            len(db.recall("green tea at dawn", top_k=3,
                                                          skip_reinforce=True)))),
    "install_pack": lambda db, t: _installed(db, t, True),
    "uninstall_pack": lambda db, t: _installed(db, t, False),
    "session_end": lambda db, t: _session(db, t, "end"),
    "session_abandon_stale": lambda db, t: _session(db, t, "abandon"),
    "set_provenance_gate_mode": lambda db, t: (lambda: db.set_provenance_gate_mode("off"),
                                               db.provenance_gate_mode),
    "set_status_read_policy": lambda db, t: (lambda: db.set_status_read_policy(False),
                                             db.status_read_policy),
    "archive": lambda db, t: _tiered(db, t, "archive"),
    "hydrate": lambda db, t: _tiered(db, t, "hydrate"),
    "evict": lambda db, t: _tiered(db, t, "evict"),
    "reinforce_procedural": _procedural,
    "refresh_embeddings": _refresh,
    "relate": lambda db, t: _graph(db, t, "relate"),
    "attach_claims": lambda db, t: _graph(db, t, "attach_claims"),
    "auto_relate": lambda db, t: _graph(db, t, "auto_relate"),
    "peer relate": _peer_relation,
    "peer consolidate": _peer_consolidation,
    "repair_tool_call_artifacts": _repair,
    "link_memory_entity": _linked,
}


@pytest.mark.parametrize("case", BEYOND_ITS_ROWS)
def test_a_write_that_reaches_past_its_rows_is_refused_inside_a_host_transaction(tmp_path, case):
    # Joined to the host's transaction, the host's rollback would take the
    # rows back and leave the handle's own state (a deleted pack file, a
    # session gone from the active map, a setting, the vector and graph
    # indexes, the ranking cache) as if they were written.
    db = _open(tmp_path)
    prepared = BEYOND_ITS_ROWS[case](db, tmp_path)
    if len(prepared) == 3:
        db, call, look = prepared
    else:
        call, look = prepared
    conn = db._conn
    conn.execute("CREATE TABLE host_rows (x)")
    before = look()
    conn.execute("BEGIN")
    conn.execute("INSERT INTO host_rows VALUES (1)")
    with pytest.raises(RuntimeError, match="within a transaction"):
        call()
    conn.execute("ROLLBACK")
    assert look() == before
    call()
    assert look() != before  # the look sees what the call changes
