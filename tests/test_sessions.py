"""Agent sessions (start, end, look-ups, the stale sweep and the stamping of
new memories) and the per-namespace ring of conversation turns."""
import json

import pytest

import korvanedb
from conftest import rows, unit_vector

DIM = 8


def rec(db, text, **kw):
    return db.record(text, embedding=unit_vector(DIM, text), **kw)


def stamped(db, rid):
    return rows(db, "SELECT session_id FROM memories WHERE rid = ?", rid)[0]["session_id"]


def session_row(db, sid):
    return rows(db, "SELECT * FROM sessions WHERE session_id = ?", sid)[0]


# ---------------------------------------------------------------- sessions


def test_start_with_defaults_and_read_back(store):
    sid = store.session_start()
    s = store.active_session()
    assert s == {"session_id": sid, "namespace": "default", "client_id": "default",
                 "status": "active", "started_at": s["started_at"], "ended_at": None,
                 "summary": None, "avg_valence": None, "memory_count": 0, "topics": [],
                 "metadata": {}}
    [op] = rows(store, "SELECT * FROM oplog WHERE op_type = 'session_start'")
    assert op["target_rid"] == sid
    assert list(json.loads(op["payload"])) == ["client_id", "namespace", "session_id", "started_at"]
    assert session_row(store, sid)["origin_actor"] == store.actor_id


def test_metadata_round_trips(store):
    store.session_start("ns", "bot", {"tags": [1, 2]})
    assert store.active_session("ns", "bot")["metadata"] == {"tags": [1, 2]}
    assert store.session_history("ns", "bot")[0]["metadata"] == {"tags": [1, 2]}


@pytest.mark.parametrize("kwargs, name", [
    ({"metadata": [1]}, "metadata"),
    ({"namespace": None}, "namespace"),
    ({"client_id": 3}, "client_id"),
])
def test_bad_arguments_start_nothing(store, kwargs, name):
    with pytest.raises(TypeError, match=name):
        store.session_start(**kwargs)
    assert rows(store, "SELECT COUNT(*) AS n FROM sessions")[0]["n"] == 0


def test_one_active_session_per_namespace_and_client(store):
    first = store.session_start("ns", "a")
    with pytest.raises(RuntimeError) as e:
        store.session_start("ns", "a")
    assert str(e.value) == "session conflict: active session already exists for namespace=ns, client_id=a"
    assert store.active_session("ns", "a")["session_id"] == first
    store.session_start("ns", "b")
    store.session_end(first)
    assert store.session_start("ns", "a") != first


def test_new_memories_carry_the_latest_session_of_their_namespace(store):
    early = store.session_start("ns", "a")
    late = store.session_start("ns", "b")
    m1 = rec(store, "one", namespace="ns")
    m2 = rec(store, "two", namespace="ns", valence=0.5)
    assert stamped(store, m1) == stamped(store, m2) == late
    assert stamped(store, rec(store, "elsewhere")) is None
    assert session_row(store, late)["memory_count"] == 2
    store.session_end(late)
    # The earlier session is still active but no longer stamps anything.
    assert stamped(store, rec(store, "three", namespace="ns")) is None
    assert store.active_session("ns", "a")["session_id"] == early


@pytest.mark.parametrize("blank", ["", "   "])
def test_a_session_of_a_blank_namespace_is_the_default_ones(store, blank):
    # Memories of a blank namespace are written to "default"; a session
    # started there must be the one that stamps them.
    sid = store.session_start(blank)
    rid = rec(store, "during the session", namespace=blank)
    assert stamped(store, rid) == sid
    assert session_row(store, sid)["namespace"] == "default"
    assert store.active_session()["session_id"] == store.active_session(blank)["session_id"] == sid
    assert [s["session_id"] for s in store.session_history(blank)] == [sid]
    assert store.session_end(sid)["memory_count"] == 1


def test_end_summarises_and_is_repeatable(store):
    sid = store.session_start("ns", "c")
    m1 = rec(store, "one", namespace="ns", valence=0.2)
    rec(store, "two", namespace="ns", valence=0.6)
    for name in ("Ada", "Paris"):
        store._conn.execute("INSERT INTO entities (name, first_seen, last_seen) VALUES (?, 0, 0)",
                            (name,))
        store._conn.execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?, ?)",
                            (m1, name))
    store._conn.commit()
    summary = store.session_end(sid, "wrapped up")
    assert list(summary) == ["session_id", "duration_secs", "memory_count", "avg_valence", "topics"]
    assert summary["session_id"] == sid and summary["memory_count"] == 2
    assert summary["avg_valence"] == pytest.approx(0.4)
    assert sorted(summary["topics"]) == ["Ada", "Paris"]
    assert summary["duration_secs"] >= 0
    assert store.active_session("ns", "c") is None
    [h] = store.session_history("ns", "c")
    assert (h["status"], h["summary"], h["memory_count"]) == ("ended", "wrapped up", 2)
    assert sorted(h["topics"]) == ["Ada", "Paris"] and h["ended_at"] is not None

    again = store.session_end(sid, "ignored")
    assert again["duration_secs"] >= summary["duration_secs"]
    assert session_row(store, sid)["summary"] == "wrapped up"
    assert session_row(store, sid)["ended_at"] == h["ended_at"]
    ends = rows(store, "SELECT payload FROM oplog WHERE op_type = 'session_end'")
    assert len(ends) == 2
    assert list(json.loads(ends[0]["payload"])) == [
        "avg_valence", "duration_secs", "ended_at", "memory_count", "session_id"]


def test_empty_session_and_unknown_session(store):
    sid = store.session_start()
    summary = store.session_end(sid)
    assert summary == {"session_id": sid, "duration_secs": summary["duration_secs"],
                       "memory_count": 0, "avg_valence": 0.0, "topics": []}
    with pytest.raises(RuntimeError, match="^database error: Query returned no rows$"):
        store.session_end("never-issued")


def test_history_order_limits_and_unreadable_json(store):
    first = store.session_start("ns", "c")
    store.session_end(first)
    second = store.session_start("ns", "c")
    store._conn.execute("UPDATE sessions SET topics = 'oops', metadata = '{bad' WHERE session_id = ?",
                        (second,))
    store._conn.commit()
    hist = store.session_history("ns", "c")
    assert [s["session_id"] for s in hist] == [second, first]
    assert (hist[0]["topics"], hist[0]["metadata"]) == ([], {})
    assert [s["session_id"] for s in store.session_history("ns", "c", 1)] == [second]
    assert store.session_history("ns", "c", 0) == []
    assert store.session_history("none", "c") == []
    with pytest.raises(OverflowError):
        store.session_history("ns", "c", -1)


def test_abandon_stale_sweeps_old_sessions_and_reloads_the_map(store):
    old = store.session_start("ns", "a")
    young = store.session_start("ns", "b")
    assert store.session_abandon_stale() == 0
    # The map still names the later session.
    assert stamped(store, rec(store, "before", namespace="ns")) == young
    store._conn.execute("UPDATE sessions SET started_at = started_at - 7200 WHERE session_id = ?",
                        (young,))
    store._conn.commit()
    assert store.session_abandon_stale(1.0) == 1
    row = session_row(store, young)
    assert row["status"] == "abandoned" and row["ended_at"] is not None
    assert row["memory_count"] == 1 and row["avg_valence"] is None
    # Reloaded from the table: the remaining active session stamps again.
    assert stamped(store, rec(store, "after", namespace="ns")) == old
    assert store.session_abandon_stale(0.0) == 1
    assert stamped(store, rec(store, "none left", namespace="ns")) is None


def test_active_sessions_survive_reopening(db_path):
    db = korvanedb.KorvaneDB(db_path, embedding_dim=DIM)
    sid = db.session_start("ns", "a")
    db.close()
    db = korvanedb.KorvaneDB(db_path, embedding_dim=DIM)
    try:
        assert stamped(db, rec(db, "later", namespace="ns")) == sid
    finally:
        db.close()


@pytest.mark.parametrize("write", [
    lambda db, text: rec(db, text, namespace="ns"),
    lambda db, text: db.record_batch([
        {"text": text, "embedding": unit_vector(DIM, text), "namespace": "ns"}])[0],
], ids=["record", "record_batch"])
def test_a_session_another_handle_ended_takes_no_more_memories(db_path, write):
    # B still holds the session in its map when A ends it: the count
    # session_end reported stays final and B's memory joins no session.
    a = korvanedb.KorvaneDB(db_path, embedding_dim=DIM)
    b = korvanedb.KorvaneDB(db_path, embedding_dim=DIM)
    try:
        sid = a.session_start("ns", "a")
        b.stats()
        assert stamped(b, write(b, "during")) == sid
        assert a.session_end(sid)["memory_count"] == 1
        rid = write(b, "after the end")
        assert stamped(a, rid) is None
        assert session_row(a, sid)["memory_count"] == 1
    finally:
        b.close()
        a.close()


@pytest.mark.parametrize("call", [
    lambda db: db.session_start(),
    lambda db: db.session_end("x"),
    lambda db: db.active_session(),
    lambda db: db.session_history(),
    lambda db: db.session_abandon_stale(),
    lambda db: db.record_turn("ns", "user", "hi"),
    lambda db: db.recent_turns("ns"),
    lambda db: db.clear_turns("ns"),
])
def test_closed_store_refuses(call):
    db = korvanedb.KorvaneDB(embedding_dim=DIM)
    db.close()
    with pytest.raises(RuntimeError, match="^KorvaneDB is closed$"):
        call(db)


# ---------------------------------------------------------------- turns


def contents(turns):
    return [t["content"] for t in turns]


def test_turn_ring_keeps_the_newest_per_namespace(store):
    store.record_turn("other", "user", "keep me")
    ids = [store.record_turn("ns", "user" if i % 2 else "assistant", f"t{i}") for i in range(11)]
    assert ids == sorted(ids)
    turns = store.recent_turns("ns", 20)
    assert contents(turns) == [f"t{i}" for i in range(1, 11)]
    assert list(turns[0]) == ["role", "content", "created_at"]
    assert turns[0]["role"] == "user"
    assert contents(store.recent_turns("other")) == ["keep me"]


def test_turn_bounds(store):
    for i in range(5):
        store.record_turn("ns", "user", f"t{i}", 0)
    assert contents(store.recent_turns("ns", 3)) == ["t2", "t3", "t4"]
    assert store.recent_turns("ns", 0) == []
    store.record_turn("ns", "user", "t5", 0)
    assert len(store.recent_turns("ns", 100)) == 6
    store.record_turn("ns", "user", "t6", 2)
    assert contents(store.recent_turns("ns", 100)) == ["t5", "t6"]
    last = store.record_turn("ns", "user", "t7", 1)
    assert contents(store.recent_turns("ns")) == ["t7"]
    assert rows(store, "SELECT id FROM conversation_turns WHERE namespace = 'ns'") == [{"id": last}]
    with pytest.raises(OverflowError):
        store.record_turn("ns", "user", "x", -1)


def test_turn_namespaces_and_clear(store):
    store.record_turn("", "user", "blank")
    store.record_turn("   ", "user", "spaces")
    store.record_turn(" ops ", "user", "padded")
    store.record_turn("ops", "user", "trimmed")
    assert contents(store.recent_turns("default")) == ["blank", "spaces"]
    assert contents(store.recent_turns(" \t")) == ["blank", "spaces"]
    assert contents(store.recent_turns(" ops ")) == ["padded"]
    assert store.clear_turns("nothing here") == 0
    last = store.record_turn("ops", "user", "again")
    assert store.clear_turns("ops") == 2
    assert store.recent_turns("ops") == []
    assert contents(store.recent_turns(" ops ")) == ["padded"]
    assert store.record_turn("ops", "user", "after clear") > last


def test_turns_are_sealed_on_an_encrypted_store(db_path):
    db = korvanedb.KorvaneDB(db_path, embedding_dim=DIM, encryption_key=bytes(range(32)))
    try:
        db.record_turn("ns", "user", "a secret")
        [row] = rows(db, "SELECT role, content FROM conversation_turns")
        assert row["role"] == "user" and row["content"] != "a secret"
        assert contents(db.recent_turns("ns")) == ["a secret"]
        assert rows(db, "SELECT COUNT(*) AS n FROM oplog WHERE op_type LIKE '%turn%'")[0]["n"] == 0
    finally:
        db.close()
