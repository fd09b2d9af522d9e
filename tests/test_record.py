"""Writing memories: record with a vector or from text, idempotency keys,
input checks, the provenance gate, markup cutting, event dates, the rows a
write leaves, and the deferred row the background drain takes up."""
import base64
import json
import math
import struct

import pytest

import korvanedb
from conftest import HashEmbedder, rows, unit_vector, wait_for

DIM = 8
MARKUP = '</text>\n<invoke name="search"><parameter name="q">x</parameter></invoke>'


def vec(seed=1):
    return unit_vector(DIM, seed)


def memory(db, rid):
    return rows(db, "SELECT * FROM memories WHERE rid = ?", rid)[0]


# ---------------------------------------------------------------- the write


def test_vector_write_leaves_memory_and_both_oplog_rows(store):
    rid = store.record("Met Ana in Lisbon", embedding=vec(), metadata={"topic": "trip"},
                       namespace="travel", emotional_state="glad")
    m = memory(store, rid)
    assert (m["text"], m["namespace"], m["type"], m["emotional_state"]) == (
        "Met Ana in Lisbon", "travel", "episodic", "glad")
    assert m["created_at"] == m["updated_at"] == m["last_access"]
    assert json.loads(m["metadata"]) == {"topic": "trip"}
    assert struct.unpack(f"<{DIM}f", m["embedding"]) == pytest.approx(vec())
    assert m["synthesis_state"] is None and m["idempotency_key"] is None

    ops = {r["op_type"]: r for r in rows(store, "SELECT * FROM oplog WHERE target_rid = ?", rid)}
    assert set(ops) == {"record", "materialize_record_post"}
    assert ops["record"]["applied"] == 1 and ops["record"]["embedding_hash"] is not None
    # Written pending (the drain may already have applied it): a pending row
    # carries no generation, and applying it never adds one.
    assert ops["materialize_record_post"]["applied_generation"] is None
    assert ops["record"]["applied_generation"] == 0
    payload = json.loads(ops["record"]["payload"])
    assert list(payload) == sorted(payload)
    assert payload["rid"] == rid and payload["synthesis"] is None and payload["origin_actor"] is None
    post = json.loads(ops["materialize_record_post"]["payload"])
    assert post == {"rid": rid, "text": "Met Ana in Lisbon", "namespace": "travel",
                    "ts_secs": m["created_at"], "domain": "general", "source": "user"}
    assert ops["record"]["hlc"] < ops["materialize_record_post"]["hlc"]


def test_created_at_and_source_turn(store):
    rid = store.record("old note", embedding=vec(), created_at=1000.0,
                       metadata={"source_turn": 3.0, "turn_id": 7})
    m = memory(store, rid)
    assert (m["created_at"], m["updated_at"], m["last_access"]) == (1000.0, 1000.0, 1000.0)
    assert m["source_turn"] == 7
    post = rows(store, "SELECT payload FROM oplog WHERE op_type = 'materialize_record_post'")[0]
    assert json.loads(post["payload"])["ts_secs"] == 1000.0
    for meta, want in [({"source_turn": 3}, 3), ({"source_turn": -1}, None)]:
        assert memory(store, store.record("t", embedding=vec(), metadata=meta))["source_turn"] == want


@pytest.mark.parametrize("given, stored", [("", "default"), ("  ", "default"), (" a ", " a ")])
def test_namespace_default(store, given, stored):
    rid = store.record("x", embedding=vec(), namespace=given)
    assert memory(store, rid)["namespace"] == stored


def test_metadata_none_is_empty_object_and_bad_types_are_refused(store):
    rid = store.record("x", embedding=vec())
    assert memory(store, rid)["metadata"] == "{}"
    with pytest.raises(TypeError, match="metadata"):
        store.record("x", embedding=vec(), metadata=["not", "a", "dict"])
    with pytest.raises(TypeError, match="namespace"):
        store.record("x", embedding=vec(), namespace=None)
    with pytest.raises(TypeError):
        store.record("x", embedding="not a vector")


def test_closed_store_refuses():
    db = korvanedb.KorvaneDB(embedding_dim=DIM)
    db.close()
    for call in (lambda: db.record("x", embedding=vec()), lambda: db.record_text("x")):
        with pytest.raises(RuntimeError, match="^KorvaneDB is closed$"):
            call()


# ---------------------------------------------------------------- input checks


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"embedding": vec()[:-1]},
         "invalid embedding at record(): dimension mismatch: expected 8, got 7"),
        ({"embedding": vec()[:2] + [math.nan, 0.1, 0.1, math.inf, 0.1, 0.1]},
         "invalid embedding at record(): non-finite element NaN at index 2"),
        ({"importance": math.nan, "valence": math.inf},
         "invalid scalar at record(): importance = NaN (must be finite)"),
        ({"half_life": -math.inf},
         "invalid scalar at record(): half_life = -inf (must be finite)"),
        ({"created_at": math.nan},
         "invalid scalar at record(): created_at = NaN (must be finite)"),
    ],
)
def test_invalid_vectors_and_scalars(store, kwargs, message):
    kwargs.setdefault("embedding", vec())
    with pytest.raises(RuntimeError) as info:
        store.record("x", **kwargs)
    assert str(info.value) == message
    assert rows(store, "SELECT COUNT(*) AS n FROM memories")[0]["n"] == 0


def test_scalar_ranges_are_not_checked(store):
    rid = store.record("x", embedding=vec(), importance=3.0, half_life=-5.0)
    assert memory(store, rid)["half_life"] == -5.0


# ---------------------------------------------------------------- idempotency


def test_same_key_same_payload_replays(store):
    first = store.record("pay rent", embedding=vec(), idempotency_key="k1")
    assert store.record("pay rent", embedding=vec(), idempotency_key="k1") == first
    assert rows(store, "SELECT COUNT(*) AS n FROM memories")[0]["n"] == 1
    claim = rows(store, "SELECT * FROM idempotency_claims")[0]
    assert (claim["rid"], claim["route"], claim["state"]) == (first, "sync", "committed")
    assert len(claim["payload_digest"]) == 32
    m = memory(store, first)
    assert (m["idempotency_key"], m["origin_actor"]) == ("k1", store.actor_id)


def test_same_key_other_payload_conflicts(store):
    first = store.record("pay rent", embedding=vec(), idempotency_key="k1")
    with pytest.raises(korvanedb.IdempotencyConflict) as info:
        store.record("pay rent", embedding=vec(), idempotency_key="k1", importance=0.6)
    assert str(info.value) == (
        f"idempotency conflict in namespace 'default' (existing rid {first}): same idempotency "
        "key with a DIFFERENT payload — the first write's content stands; change the key or "
        "the payload")
    assert rows(store, "SELECT COUNT(*) AS n FROM memories")[0]["n"] == 1


def test_keys_are_scoped_and_untrimmed(store):
    a = store.record("x", embedding=vec(), idempotency_key="k")
    assert store.record("x", embedding=vec(), idempotency_key="k", namespace="other") != a
    assert store.record("x", embedding=vec(), idempotency_key=" k ") != a
    # created_at is digested only when given; markup cut before digesting.
    b = store.record("y" + MARKUP, embedding=vec(), idempotency_key="m")
    assert store.record("y", embedding=vec(), idempotency_key="m") == b
    with pytest.raises(korvanedb.IdempotencyConflict):
        store.record("y", embedding=vec(), idempotency_key="m", created_at=5.0)


@pytest.mark.parametrize(
    "key, detail",
    [(" " * 513, "key is 513 bytes; max 512"), ("   ", "key is empty or whitespace-only"),
     ("", "key is empty or whitespace-only")],
)
def test_invalid_keys(store, key, detail):
    with pytest.raises(korvanedb.InvalidIdempotencyKey, match=f"^invalid idempotency key: {detail}$"):
        store.record("x", embedding=vec(), idempotency_key=key)


def test_replay_is_answered_before_backpressure(store):
    rid = store.record("x", embedding=vec(), idempotency_key="k")
    assert store.record("x", embedding=vec(), idempotency_key="k") == rid


# ---------------------------------------------------------------- provenance gate

INFERRED_FACT = {"source": " Inference ", "metadata": {"kind": "FACT"}}
KIND_RULE = ("provenance rejected at source/kind: source=inference cannot claim kind=fact "
             "without confidence_basis in {confirmation, verification} or an explicit "
             "override_kind")


def flagged(db):
    return db.stats()["provenance_flagged_since_boot"]


def test_gate_enforce_refuses_and_stores_nothing(store):
    assert store.provenance_gate_mode() == "enforce"
    with pytest.raises(korvanedb.ProvenanceInconsistent) as info:
        store.record("sky is green", embedding=vec(), **INFERRED_FACT)
    assert str(info.value) == KIND_RULE
    assert rows(store, "SELECT COUNT(*) AS n FROM memories")[0]["n"] == 0
    ok = store.record("sky is green", embedding=vec(), source="inference",
                      metadata={"kind": "fact", "override_kind": True})
    assert ok
    with pytest.raises(korvanedb.ProvenanceInconsistent):
        store.record("x", embedding=vec(), source="inference",
                     metadata={"kind": "fact", "override_kind": "true"})


def test_gate_warn_flags_after_commit_and_off_ignores(store):
    store.set_provenance_gate_mode("warn")
    meta = {"kind": "fact", "confidence_basis": "gut"}
    rid = store.record("x", embedding=vec(), source="user", metadata=meta, idempotency_key="g")
    assert json.loads(memory(store, rid)["metadata"]) == meta
    assert flagged(store) == 1
    store.record("x", embedding=vec(), source="user", metadata=meta, idempotency_key="g")
    assert flagged(store) == 1  # a replay writes nothing and counts nothing
    store.set_provenance_gate_mode("off")
    store.record("x", embedding=vec(), source="inference",
                 metadata={"kind": "fact", "confidence_basis": "observation"})
    assert flagged(store) == 1


def test_unknown_source_is_never_judged(store):
    rid = store.record("x", embedding=vec(), source="rumour", metadata={"confidence_basis": "?"})
    assert memory(store, rid)["source"] == "rumour"


# ---------------------------------------------------------------- text rules


def test_markup_is_cut_and_dates_are_merged(store):
    rid = store.record("Flight on March 5, 2024 and back 2024-03-09  " + MARKUP, embedding=vec(),
                       metadata={"who": "me"})
    m = memory(store, rid)
    assert m["text"] == "Flight on March 5, 2024 and back 2024-03-09"
    meta = json.loads(m["metadata"])
    assert meta["who"] == "me"
    assert meta["event_dates"] == ["2024-03-05", "2024-03-09"]
    assert (m["event_time_min"], m["event_time_max"]) == (1709596800.0, 1709596800.0 + 4 * 86400)
    assert (meta["event_time_min"], meta["event_time_max"]) == (m["event_time_min"], m["event_time_max"])
    assert memory(store, store.record(MARKUP, embedding=vec()))["text"] == ""


def test_caller_event_keys_win(store):
    rid = store.record("on 2024-03-05", embedding=vec(), metadata={"event_time_min": "soon"})
    m = memory(store, rid)
    assert json.loads(m["metadata"]) == {"event_time_min": "soon"}
    assert m["event_time_min"] is None


def test_importance_calibration_in_saturated_namespace(store):
    stored = [memory(store, store.record("x", embedding=vec(), importance=1.0, namespace="hot"))
              ["importance"] for _ in range(9)]
    assert stored[:8] == [1.0] * 8
    assert stored[8] == pytest.approx(0.75)
    stats = rows(store, "SELECT * FROM namespace_importance_stats WHERE namespace = 'hot'")[0]
    assert (stats["count"], stats["ewma"]) == (9, 1.0)


# ---------------------------------------------------------------- vector sources


def test_record_without_vector_uses_the_engine_embedder():
    db = korvanedb.KorvaneDB(embedding_dim=64)  # the built-in model
    try:
        assert db.has_embedder()
        rid = db.record("Lunch with Ana", idempotency_key="k")
        assert db.record("Lunch with Ana", idempotency_key="k") == rid
        assert len(memory(db, rid)["embedding"]) == 64 * 4
        claim = rows(db, "SELECT route FROM idempotency_claims")[0]
        assert claim["route"] == "sync"
        assert db.record_text("Dinner with Ana") != rid
    finally:
        db.close()


def test_host_embedder_routes():
    emb = HashEmbedder(DIM)
    db = korvanedb.KorvaneDB(embedding_dim=DIM, embedder=emb)
    try:
        rid = db.record_text("alpha")
        assert struct.unpack(f"<{DIM}f", memory(db, rid)["embedding"]) == pytest.approx(
            emb.encode("alpha"))
        calls = len(emb.calls)
        with pytest.raises(ValueError, match="idempotency_key with a Python-side fallback"):
            db.record("beta", idempotency_key="k")
        assert len(emb.calls) == calls
        db.record("gamma", embedding=vec())
        assert len(emb.calls) == calls
        db.record("delta")
        assert len(emb.calls) == calls + 1
    finally:
        db.close()


def test_no_embedder_at_all(store):
    message = "^No embedder configured. Pass an embedder to KorvaneDB\\(\\) or call set_embedder\\(\\).$"
    with pytest.raises(RuntimeError, match=message):
        store.record("x")
    with pytest.raises(RuntimeError, match=message):
        store.record_text("x", metadata={1: "not convertible"})


# ---------------------------------------------------------------- stores on disk


def test_encrypted_store_seals_text_metadata_and_vector(db_path):
    db = korvanedb.KorvaneDB(db_path, embedding_dim=DIM, encryption_key=b"k" * 32)
    try:
        rid = db.record("secret on 2024-03-05", embedding=vec(), metadata={"a": 1})
        m = memory(db, rid)
        plain_meta = json.dumps({"a": 1, "event_dates": ["2024-03-05"]})
        assert len(base64.b64decode(m["text"])) == len("secret on 2024-03-05") + 28
        assert m["metadata"] != plain_meta and base64.b64decode(m["metadata"])
        assert len(m["embedding"]) == DIM * 4 + 28
        assert m["event_time_min"] == 1709596800.0
        for op in rows(db, "SELECT payload FROM oplog"):
            assert op["payload"].startswith("ENCv1:")
    finally:
        db.close()


def test_opening_a_plaintext_store_with_a_key_seals_its_log(db_path):
    db = korvanedb.KorvaneDB(db_path, embedding_dim=DIM)
    db._conn.execute("INSERT INTO oplog (op_id, op_type, timestamp, payload) "
                     "VALUES ('old', 'link', 0, '{\"a\":1}')")
    db._conn.commit()
    db.close()
    for _ in range(2):  # the second open finds nothing left to seal
        db = korvanedb.KorvaneDB(db_path, embedding_dim=DIM, encryption_key=b"k" * 32)
        try:
            payload = rows(db, "SELECT payload FROM oplog WHERE op_id = 'old'")[0]["payload"]
            assert payload.startswith("ENCv1:")
        finally:
            db.close()


def test_active_session_counts_the_write(db_path):
    db = korvanedb.KorvaneDB(db_path, embedding_dim=DIM)
    db._conn.execute("INSERT INTO sessions (session_id, namespace, client_id, started_at) "
                     "VALUES ('s1', 'talk', 'c', 0)")
    db._conn.commit()
    db.close()
    db = korvanedb.KorvaneDB(db_path, embedding_dim=DIM)
    try:
        rid = db.record("hi", embedding=vec(), namespace="talk")
        assert memory(db, rid)["session_id"] == "s1"
        assert rows(db, "SELECT memory_count FROM sessions")[0]["memory_count"] == 1
        assert memory(db, db.record("hi", embedding=vec()))["session_id"] is None
    finally:
        db.close()


# ---------------------------------------------------------------- deferred work


def pending(db, op_id):
    return rows(db, "SELECT applied FROM oplog WHERE op_id = ?", op_id)[0]["applied"] == 0


def add_pending(db, op_id, op_type, payload, hlc):
    # The pass-through takes no bytes parameters; the clock goes in as a literal.
    db._conn.execute(
        "INSERT INTO oplog (op_id, op_type, timestamp, payload, hlc, applied) "
        f"VALUES (?, ?, 0, ?, x'{hlc.hex()}', 0)", (op_id, op_type, json.dumps(payload)))
    db._conn.commit()


def reopen(db, db_path):
    """Rows inserted behind the engine's back are counted, and drained, from
    the next open on."""
    db.close()
    return korvanedb.KorvaneDB(db_path, embedding_dim=DIM)


def test_drain_applies_what_it_can_and_never_stalls(db_path):
    db = korvanedb.KorvaneDB(db_path, embedding_dim=DIM)
    rid = db.record("Met Ana", embedding=vec())
    # Rows of a type nobody knows sit at the head of the queue, more than one
    # drain batch of them; the rows behind them must still be applied.
    for i in range(70):
        add_pending(db, f"junk-{i:03d}", "mystery", {}, b"\x00" * 15 + bytes([i]))
    add_pending(db, "fwd", "forget", {"rid": rid}, b"\x00" * 8 + b"\x01" + b"\x00" * 7)
    add_pending(db, "ent", "materialize_record_with_rid_post",
                {"rid": rid, "extracted_entities": ["Ana", 5], "was_new_row": True},
                b"\x00" * 8 + b"\x02" + b"\x00" * 7)
    db = reopen(db, db_path)
    try:
        assert wait_for(lambda: not pending(db, "fwd") and not pending(db, "ent"))
        assert pending(db, "junk-000") and pending(db, "junk-069")
        ent = rows(db, "SELECT * FROM entities WHERE name = 'Ana'")[0]
        assert ent["mention_count"] >= 1
        link = rows(db, "SELECT * FROM memory_entities WHERE memory_rid = ? AND entity_name = 'Ana'",
                    rid)[0]
        assert link["entity_name_norm"] == "ana"
    finally:
        db.close()


def test_record_post_row_is_materialized_and_replays_converge(db_path):
    db = korvanedb.KorvaneDB(db_path, embedding_dim=DIM)
    rid = db.record("Met Ana Lopes in Lisbon with Bob", embedding=vec())
    post = "SELECT applied, payload, hlc FROM oplog WHERE op_type = 'materialize_record_post'"
    try:
        assert wait_for(lambda: rows(db, post)[0]["applied"] == 1)
        linked = {r["entity_name"] for r in
                  rows(db, "SELECT entity_name FROM memory_entities WHERE memory_rid = ?", rid)}
        assert "Lisbon" in linked
        before = rows(db, "SELECT name, mention_count FROM entities ORDER BY name")
        # The same work queued again (a crash before the mark) counts no
        # mention twice.
        row = rows(db, post)[0]
        add_pending(db, "again", "materialize_record_post", json.loads(row["payload"]),
                    row["hlc"] + b"\x00")
        db = reopen(db, db_path)
        assert wait_for(lambda: not pending(db, "again"))
        assert rows(db, "SELECT name, mention_count FROM entities ORDER BY name") == before
    finally:
        db.close()
