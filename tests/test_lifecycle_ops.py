"""Reading, listing, correcting, forgetting and decaying memories; their
revision history; label rejections; the per-namespace task list."""
import json
import re
import struct
import time

import pytest

import korvanedb
from conftest import drained, rows, word_vector as shared_word_vector, WordEmbedder

DIM = 16


def word_vector(text):
    return shared_word_vector(text, DIM)


@pytest.fixture
def hosted():
    embedder = WordEmbedder(DIM)
    s = korvanedb.KorvaneDB(embedding_dim=DIM, embedder=embedder)
    yield s, embedder
    s.close()


def put(db, text, **kw):
    return db.record(text, embedding=word_vector(text), **kw)


def sql(db, query, params=()):
    return rows(db, query, *params)


def ops(db, op_type):
    return [json.loads(r["payload"]) for r in sql(db, "SELECT payload FROM oplog WHERE op_type = ?", (op_type,))]


# ---------------------------------------------------------------- point reads


def test_reads_by_rid_return_the_record_in_any_status(store):
    rid = put(store, "alpha note", metadata={"k": "v"}, namespace="ns1")
    for read in (store.get, store.get_memory):
        m = read(rid)
        assert m["rid"] == rid and m["text"] == "alpha note"
        assert m["metadata"] == {"k": "v"} and m["namespace"] == "ns1"
        assert m["consolidation_status"] == "active"
        assert read("no-such-rid") is None
        assert read(" " + rid) is None
    store.forget(rid)
    assert store.get(rid)["consolidation_status"] == "tombstoned"
    assert store.get_memory(rid)["consolidation_status"] == "tombstoned"


@pytest.mark.parametrize("stored", ["not json", ""])
def test_unparseable_metadata_reads_as_empty_object(store, stored):
    rid = put(store, "beta note")
    store._conn.execute("UPDATE memories SET metadata = ? WHERE rid = ?", (stored, rid))
    assert store.get(rid)["metadata"] == {}
    assert store.list_records()["records"][0]["metadata"] == {}


def test_get_labels_only_served_records_once(store):
    rid = put(store, "gamma note")
    store.get(rid)
    assert sql(store, "SELECT COUNT(*) AS n FROM ranking_labels")[0]["n"] == 0
    store.recall(query_embedding=word_vector("gamma note"), top_k=1)
    store.get(rid)
    store.get(rid)
    rows = sql(store, "SELECT source, polarity, weight FROM ranking_labels")
    assert rows == [{"source": "caller_used", "polarity": 1, "weight": 0.3}]


# ---------------------------------------------------------------- listings


def test_list_records_defaults_and_keyset_paging(store):
    rids = [put(store, f"record {i}", namespace="pages") for i in range(5)]
    put(store, "elsewhere", namespace="other")
    first = store.list_records()
    assert first["limit"] == 50 and first["next_cursor"] is None
    assert [r["rid"] for r in first["records"]][:5] == rids

    seen, cursor, sizes = [], None, []
    while True:
        page = store.list_records(namespace="pages", since_rid=cursor, limit=2)
        sizes.append(len(page["records"]))
        seen += [r["rid"] for r in page["records"]]
        cursor = page["next_cursor"]
        if cursor is None:
            break
        assert cursor == page["records"][-1]["rid"]
    assert sizes == [2, 2, 1] and seen == rids

    store.forget(rids[4])
    p1 = store.list_records(namespace="pages", limit=2)
    p2 = store.list_records(namespace="pages", limit=2, since_rid=p1["next_cursor"])
    p3 = store.list_records(namespace="pages", limit=2, since_rid=p2["next_cursor"])
    assert p3 == {"records": [], "next_cursor": None, "limit": 2}
    empty = store.list_records(limit=0)
    assert empty["records"] == [] and empty["next_cursor"] is None


@pytest.mark.parametrize(
    "order, newest_first",
    [("desc", True), ("DESC", True), ("dEsC", True), ("asc", False), ("", False),
     ("descending", False), ("dsc", False)],
)
def test_list_records_order_word(store, order, newest_first):
    rids = [put(store, f"ordered {i}") for i in range(3)]
    got = [r["rid"] for r in store.list_records(order=order)["records"]]
    assert got == (rids[::-1] if newest_first else rids)


def test_list_records_filters_are_exact(store):
    a = put(store, "kind a", metadata={"kind": "goal", "drive_id": "d1"}, memory_type="semantic",
            domain="work")
    put(store, "kind b", metadata={"kind": "Goal"}, domain="work")
    b = put(store, "blank ns")
    store._conn.execute("UPDATE memories SET namespace = '' WHERE rid = ?", (b,))
    listed = lambda **kw: [r["rid"] for r in store.list_records(**kw)["records"]]
    assert listed(kind="goal") == [a]
    assert listed(drive_id="d1", memory_type="semantic", domain="work") == [a]
    assert listed(kind="goal", domain="home") == []
    assert listed(namespace="") == [b]
    assert listed(namespace=" ") == []


def test_list_memories_total_offset_and_sort(store):
    low = put(store, "low", importance=0.1)
    high = put(store, "high", importance=0.9)
    mid = put(store, "mid", importance=0.5)
    gone = put(store, "gone", importance=0.99)
    store.forget(gone)
    assert store.list_memories() == {
        "memories": store.list_memories()["memories"], "total": 3, "offset": 0}
    by = lambda **kw: [m["rid"] for m in store.list_memories(**kw)["memories"]]
    assert by() == [mid, high, low]
    assert by(sort_by="importance") == [high, mid, low]
    assert by(sort_by="Importance") == [mid, high, low]
    page = store.list_memories(limit=1, offset=1, sort_by="importance")
    assert [m["rid"] for m in page["memories"]] == [mid] and page["total"] == 3
    assert store.list_memories(limit=0)["total"] == 3
    assert store.list_memories(offset=10) == {"memories": [], "total": 3, "offset": 10}
    with pytest.raises(OverflowError):
        store.list_memories(limit=-1)


def test_chain_head_is_newest_active_record_of_namespace(store):
    assert store.chain_head("chain") is None
    first = put(store, "link one", namespace="chain")
    second = put(store, "link two", namespace="chain")
    put(store, "other chain", namespace="chain2")
    assert store.chain_head("chain")["rid"] == second
    store.forget(second)
    assert store.chain_head("chain")["rid"] == first
    assert store.chain_head("") is None


# ---------------------------------------------------------------- corrections


@pytest.mark.parametrize(
    "change, field, before, after",
    [
        ({"new_importance": 0.9}, "importance", 0.5, 0.9),
        ({"new_valence": -0.4}, "valence", 0.0, -0.4),
        ({"metadata_merge": {"b": 2}}, "metadata", {"a": 1}, {"a": 1, "b": 2}),
    ],
)
def test_scalar_correction_keeps_prior_value_in_history(store, change, field, before, after):
    rid = put(store, "scalar target", metadata={"a": 1})
    result = store.correct(rid, "  fix it  ", **change)
    assert result == {"original_rid": rid, "corrected_rid": rid, "original_tombstoned": False,
                      "revision_num": 1}
    assert store.get(rid)[field] == after
    (rev,) = store.history(rid)
    prior_key = {"importance": "prior_importance", "valence": "prior_valence",
                 "metadata": "prior_metadata"}[field]
    assert rev[prior_key] == before
    assert rev["reason"] == "fix it" and rev["prior_text"] == "scalar target"
    assert rev["prior_embedding_model"] is None and rev["prior_embedding_hash"] is None
    assert rev["origin_actor"] == store.actor_id
    (payload,) = ops(store, "correct")
    assert sorted(payload) == ["applied_at", "metadata_merge", "new_importance", "new_text",
                               "new_valence", "reason", "revision_num", "rid", "source_turn"]
    assert payload["reason"] == "fix it" and payload["revision_num"] == 1


def test_history_lists_every_revision_oldest_first(store):
    rid = put(store, "history target", importance=0.1)
    for imp in (0.2, 0.3, 0.4):
        store.correct(rid, f"to {imp}", new_importance=imp)
    revs = store.history(rid)
    assert [r["revision_num"] for r in revs] == [1, 2, 3]
    assert [r["prior_importance"] for r in revs] == [0.1, 0.2, 0.3]
    assert list(revs[0]) == ["revision_id", "rid", "revision_num", "prior_text", "prior_metadata",
                             "prior_importance", "prior_valence", "reason", "applied_at",
                             "origin_actor", "prior_embedding_model", "prior_embedding_hash"]
    assert store.history("never-stored") == []


@pytest.mark.parametrize(
    "stored, merge, expected",
    [
        ({"a": 1, "b": {"c": 1}}, {"a": 2}, {"a": 2, "b": {"c": 1}}),
        ({"a": 1, "b": {"c": 1}}, {"b": {"d": 1}}, {"a": 1, "b": {"d": 1}}),
        ({"a": 1}, {}, {"a": 1}),
    ],
)
def test_metadata_merge_is_shallow(store, stored, merge, expected):
    rid = put(store, "merge target", metadata=stored)
    store.correct(rid, "merge", metadata_merge=merge)
    assert store.get(rid)["metadata"] == expected


def test_merge_sets_event_time_and_source_turn_columns(store):
    rid = put(store, "columns target")
    store.correct(rid, "columns", metadata_merge={"event_time_min": 100.0, "turn_id": 7})
    row = sql(store, "SELECT event_time_min, source_turn FROM memories WHERE rid = ?", (rid,))[0]
    assert row == {"event_time_min": 100.0, "source_turn": 7}
    store.correct(rid, "columns", metadata_merge={"source_turn": -1, "turn_id": None})
    assert sql(store, "SELECT source_turn FROM memories WHERE rid = ?", (rid,))[0]["source_turn"] is None


def test_correction_refusals(store):
    rid = put(store, "refusal target")
    with pytest.raises(RuntimeError, match="`reason` is required"):
        store.correct(rid, "   ")
    with pytest.raises(RuntimeError, match="at least one of `new_text`"):
        store.correct(rid, "no change")
    with pytest.raises(RuntimeError, match="^memory not found: memory: nope$"):
        store.correct("nope", "why", new_importance=0.1)
    with pytest.raises(TypeError, match="metadata_merge"):
        store.correct(rid, "bad", metadata_merge=["x"])
    with pytest.raises(RuntimeError, match="must be finite"):
        store.correct(rid, "nan", new_importance=float("nan"))
    store.forget(rid)
    with pytest.raises(RuntimeError, match="is no longer active"):
        store.correct(rid, "late", new_importance=0.2)
    assert store.history(rid) == []
    assert ops(store, "correct") == []


def test_same_text_takes_the_scalar_path_and_strips_markup(store):
    text = 'answer <invoke name="x"></invoke>'
    rid = put(store, "placeholder")
    store._conn.execute("UPDATE memories SET text = ? WHERE rid = ?", (text, rid))
    store.correct(rid, "same text", new_text=text)
    assert store.get(rid)["text"] == "answer"
    (payload,) = ops(store, "correct")
    assert payload["new_text"] == text and "reembedded" not in payload
    (rev,) = store.history(rid)
    assert rev["prior_text"] == text and rev["prior_embedding_hash"] is None


def test_text_correction_without_any_embedder_fails_cleanly(store):
    rid = put(store, "no embedder here")
    with pytest.raises(RuntimeError, match="No embedder configured"):
        store.correct(rid, "new", new_text="something else")
    assert store.get(rid)["text"] == "no embedder here" and store.history(rid) == []


def test_text_correction_with_host_embedder_reembeds(hosted):
    db, embedder = hosted
    rid = db.record("the cat sleeps on the sofa")
    other = db.record("quarterly revenue grew in europe")
    embedder.calls.clear()
    db.correct(rid, "wrong memory", new_text="rocket launch delayed by winds")
    assert embedder.calls == ["rocket launch delayed by winds"]
    stored = sql(db, "SELECT embedding FROM memories WHERE rid = ?", (rid,))[0]["embedding"]
    new_vec = word_vector("rocket launch delayed by winds")
    assert stored == struct.pack(f"<{DIM}f", *new_vec)
    if hasattr(db, "recall"):
        top = db.recall(query_embedding=new_vec, top_k=2, skip_reinforce=True)
        assert top[0]["rid"] == rid and top[0]["text"] == "rocket launch delayed by winds"
        assert top[0]["scores"]["similarity"] == pytest.approx(1.0, abs=1e-5)
        old = db.recall(query_embedding=word_vector("the cat sleeps on the sofa"), top_k=2,
                        skip_reinforce=True)
        assert all(h["scores"]["similarity"] < 0.99 for h in old)
        assert other in [h["rid"] for h in old]
    (rev,) = db.history(rid)
    assert rev["prior_text"] == "the cat sleeps on the sofa"
    assert re.fullmatch(r"[0-9a-f]{64}", rev["prior_embedding_hash"])
    (payload,) = ops(db, "correct")
    assert payload["reembedded"] is True
    assert payload["prior_embedding_hash"] == rev["prior_embedding_hash"]
    row = sql(db, "SELECT updated_at, last_access FROM memories WHERE rid = ?", (rid,))[0]
    assert row["updated_at"] == row["last_access"] == rev["applied_at"]


def test_text_correction_with_engine_embedder_finds_new_meaning():
    db = korvanedb.KorvaneDB(embedding_dim=64)
    try:
        assert db.has_embedder()
        rid = db.record_text("The cat sleeps on the warm sofa all afternoon")
        db.record_text("Quarterly revenue grew by twelve percent in Europe")
        db.correct(rid, "misheard", new_text="The rocket launch was delayed by heavy winds")
        hits = db.recall(query="rocket launch delayed winds", top_k=1, skip_reinforce=True)
        assert hits[0]["rid"] == rid
        (payload,) = ops(db, "correct")
        assert payload["embedding_model"] == "potion-base-2M"
        assert db.get(rid)["text"] == "The rocket launch was delayed by heavy winds"
    finally:
        db.close()


def test_engine_embedder_is_preferred_over_the_host_embedder():
    embedder = WordEmbedder(DIM)
    embedder.encode = lambda text, calls=embedder.calls: calls.append(text) or word_vector(text, 64)
    db = korvanedb.KorvaneDB(embedding_dim=64, embedder=embedder)
    try:
        rid = db.record_text("first words")
        embedder.calls.clear()
        db.correct(rid, "engine embeds", new_text="second words")
        assert embedder.calls == []
        assert ops(db, "correct")[0]["embedding_model"] == "potion-base-2M"
    finally:
        db.close()


def test_text_correction_of_an_archived_memory_brings_it_back_hot(hosted):
    db, _ = hosted
    rid = db.record("archived words here")
    db.archive(rid)
    assert db.get(rid)["storage_tier"] == "cold"
    db.correct(rid, "rewrite", new_text="fresh words instead")
    assert db.get(rid)["storage_tier"] == "hot"
    recorded = sql(db, "SELECT lower(hex(embedding_hash)) AS h FROM oplog WHERE op_type = "
                       "'record' AND target_rid = ?", (rid,))[0]["h"]
    assert db.history(rid)[0]["prior_embedding_hash"] == recorded
    hits = db.recall(query="fresh words instead", top_k=1, skip_reinforce=True)
    assert hits[0]["rid"] == rid


def test_text_correction_replaces_stale_event_dates(hosted):
    db, _ = hosted
    rid = db.record("meeting on 2024-03-05 at noon")
    assert "event_dates" in db.get(rid)["metadata"]
    db.correct(rid, "no date", new_text="meeting moved, no day fixed")
    assert "event_dates" not in db.get(rid)["metadata"]
    db.correct(rid, "caller date", new_text="meeting on 2024-04-01", metadata_merge={"event_time_min": 100.0})
    meta = db.get(rid)["metadata"]
    assert meta["event_time_min"] == 100.0 and "event_dates" not in meta


def test_text_correction_drops_entity_links_the_text_no_longer_names(hosted):
    db, _ = hosted
    rid = db.record("placeholder")
    for name in ("Alice", "Paris", "Ali"):
        db._conn.execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?, ?)", (rid, name))
    db.correct(rid, "moved", new_text="ALICE! moved to Berlin")
    names = [r["entity_name"] for r in sql(db, "SELECT entity_name FROM memory_entities WHERE memory_rid = ?", (rid,))]
    assert names == ["Alice"]


# ---------------------------------------------------------------- forget


def test_forget_tombstones_once_and_hides_the_record(store):
    rid = put(store, "forget me please")
    keep = put(store, "keep me around")
    assert store.forget(rid) is True
    assert store.forget(rid) is False
    assert store.forget("unknown") is False
    assert [r["rid"] for r in store.list_records()["records"]] == [keep]
    assert store.list_memories()["total"] == 1
    if hasattr(store, "recall"):
        hits = store.recall(query_embedding=word_vector("forget me please"), top_k=5,
                            skip_reinforce=True)
        assert rid not in [h["rid"] for h in hits]
    row = sql(store, "SELECT consolidation_status, updated_at, tombstone_reason FROM memories WHERE rid = ?", (rid,))[0]
    (payload,) = ops(store, "forget")
    assert list(payload) == ["reason", "rid", "updated_at_unix_micros"]
    assert payload["reason"] is None and payload["rid"] == rid
    assert row["consolidation_status"] == "tombstoned" and row["tombstone_reason"] is None
    assert row["updated_at"] == pytest.approx(payload["updated_at_unix_micros"] / 1e6, abs=1e-6)


def test_forget_breaks_only_active_links_and_drops_entity_links(store):
    a, b, c = (put(store, f"linked {n}") for n in "abc")
    for link_id, src, dst, status in [("l1", a, b, "active"), ("l2", c, a, "active"),
                                      ("l3", a, c, "retracted")]:
        store._conn.execute(
            "INSERT INTO record_links (link_id, source_rid, target_rid, link_type, status, "
            "created_at, hlc, origin_actor) VALUES (?, ?, ?, 'supports', ?, 0, x'00', 'x')",
            (link_id, src, dst, status))
    store._conn.execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?, 'Bob')", (a,))
    store.forget(a)
    status = {r["link_id"]: r["status"] for r in sql(store, "SELECT link_id, status FROM record_links")}
    assert status == {"l1": "broken_source_forgotten", "l2": "broken_target_forgotten", "l3": "retracted"}
    assert sql(store, "SELECT COUNT(*) AS n FROM memory_entities")[0]["n"] == 0


def graph_state(db):
    names = lambda q: sorted({r["n"] for r in sql(db, q)})
    return {"linked": names("SELECT entity_name AS n FROM memory_entities"),
            "entities": names("SELECT name AS n FROM entities"),
            "claims": sorted((r["src"], r["rel_type"], r["dst"]) for r in sql(
                db, "SELECT src, rel_type, dst FROM claims WHERE tombstoned = 0"))}


@pytest.mark.parametrize("change, linked", [
    (lambda db, rid, i: db.forget(rid), []),
    (lambda db, rid, i: db.correct(rid, "typo", new_text=f"Alice Smith moved to Rome {i}."),
     ["Alice Smith"]),
], ids=["forget", "correct"])
def test_a_change_before_the_entities_are_extracted_leaves_what_it_would_after(change, linked):
    # The entities of a new memory are extracted in the background; a forget
    # or correction right after the write usually comes first.
    def run(drain_first):
        db = korvanedb.KorvaneDB(embedding_dim=DIM, embedder=WordEmbedder(DIM))
        for i in range(10):
            rid = db.record_text(f"Alice Smith lives in Paris. Alice Smith works at Acme Corp {i}.")
            if drain_first:
                assert drained(db)
            change(db, rid, i)
        assert drained(db)
        state = graph_state(db)
        db.close()
        return state

    first = run(drain_first=False)
    assert first == run(drain_first=True)
    assert first["linked"] == linked and "Acme Corp" in first["entities"] and first["claims"]


def test_consolidated_memory_can_be_forgotten(store):
    rid = put(store, "merged away")
    store._conn.execute("UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = ?", (rid,))
    assert store.forget(rid) is True


# ---------------------------------------------------------------- decay


def test_decay_lists_faded_memories(store):
    day = 86400.0
    faded = put(store, "three days old", importance=0.8, half_life=day)
    flat = put(store, "no half life", importance=0.9, half_life=0.0)
    future = put(store, "from the future", importance=0.3, half_life=day)
    gone = put(store, "forgotten", importance=0.0, half_life=day)
    store.forget(gone)
    now = time.time()
    store._conn.execute("UPDATE memories SET last_access = ? WHERE rid = ?", (now - 3 * day, faded))
    store._conn.execute("UPDATE memories SET last_access = ? WHERE rid = ?", (now + day, future))

    listed = {d["rid"]: d for d in store.decay(0.2)}
    assert set(listed) == {faded, flat}
    assert listed[faded]["current_score"] == pytest.approx(0.1, rel=1e-3)
    assert listed[faded]["days_since_access"] == pytest.approx(3.0, rel=1e-3)
    assert list(listed[faded]) == ["rid", "text", "type", "original_importance", "current_score",
                                   "days_since_access"]
    assert listed[flat]["current_score"] == 0.0
    assert {d["rid"] for d in store.decay(0.05)} == {flat}
    assert {d["rid"] for d in store.decay()} == {flat}
    assert store.decay(0.0) == []
    in_future = {d["rid"]: d for d in store.decay(0.31)}[future]
    assert in_future["current_score"] == 0.3 and in_future["days_since_access"] < 0
    # No score is below NaN: an empty list would pass for "nothing faded".
    with pytest.raises(RuntimeError, match="threshold = NaN"):
        store.decay(float("nan"))


# ---------------------------------------------------------------- labels


def test_reject_recalled_labels_served_rids_only(store):
    served = put(store, "served one")
    never = put(store, "never served")
    assert store.reject_recalled([]) == 0
    store.recall(query_embedding=word_vector("served one"), top_k=1)
    assert store.reject_recalled([served, never]) == 1
    assert store.reject_recalled([served]) == 0
    with pytest.raises(TypeError):
        store.reject_recalled("abc")


# ---------------------------------------------------------------- tasks


def test_task_lifecycle(store):
    tid = store.task_add("   ", "water the plants")
    task = store.task_get(tid)
    assert task == {"id": tid, "namespace": "default", "title": "water the plants",
                    "status": "open", "priority": "medium", "parent_id": None,
                    "created_at": task["created_at"], "updated_at": task["created_at"]}
    assert store.task_list("default") == [task]
    assert store.task_list(" default ") == []
    assert store.task_update(tid) is False
    assert store.task_update("unknown", status="done") is False
    assert store.task_update(tid, status="done", priority="high") is True
    updated = store.task_get(tid)
    assert (updated["status"], updated["priority"]) == ("done", "high")
    assert updated["updated_at"] >= updated["created_at"]
    assert [t["id"] for t in store.task_list("", status="done")] == [tid]
    assert store.task_list("default", status="open") == []
    sub = store.task_add("default", "", parent_id="no-such-parent")
    assert store.task_get(sub)["parent_id"] == "no-such-parent"
    assert store.task_delete(tid) is True and store.task_delete(tid) is False
    assert store.task_get(tid) is None
    assert store.task_get(sub)["parent_id"] == "no-such-parent"


def test_task_list_priority_order(store):
    added = {}
    for title, priority in [("l", "low"), ("h1", "high"), ("x", "urgent"), ("m", "medium"),
                            ("C", "Critical"), ("c", "critical"), ("h2", "high")]:
        added[title] = store.task_add("ops", title, priority)
    titles = [t["title"] for t in store.task_list("ops")]
    assert titles[:4] == ["c", "h2", "h1", "m"]
    assert titles[4:] == ["C", "x", "l"]


def test_encrypted_store_keeps_values_sealed_and_reads_them_plain(tmp_path):
    db = korvanedb.KorvaneDB(str(tmp_path / "enc.db"), embedding_dim=DIM, encryption_key=bytes(range(32)))
    try:
        rid = db.record("secret text", embedding=word_vector("secret text"), metadata={"kind": "goal"})
        assert db.list_records(kind="goal")["records"] == []
        assert db.get(rid)["metadata"] == {"kind": "goal"}
        db.correct(rid, "secret reason", new_importance=0.7)
        stored = sql(db, "SELECT prior_text, reason FROM record_revisions")[0]
        assert stored["prior_text"] != "secret text" and stored["reason"] != "secret reason"
        assert db.history(rid)[0]["prior_text"] == "secret text"
        assert db.history(rid)[0]["reason"] == "secret reason"
        assert db.history(rid)[0]["prior_metadata"] == {"kind": "goal"}
        assert db.decay(1.0)[0]["text"] == "secret text"
        tid = db.task_add("ns", "sealed title")
        assert sql(db, "SELECT title FROM tasks")[0]["title"] != "sealed title"
        assert db.task_get(tid)["title"] == "sealed title"
        assert db.task_list("ns")[0]["title"] == "sealed title"
    finally:
        db.close()


# ---------------------------------------------------------------- binding


@pytest.mark.parametrize(
    "call",
    [
        lambda db: db.get("r"),
        lambda db: db.get_memory("r"),
        lambda db: db.chain_head("ns"),
        lambda db: db.list_records(),
        lambda db: db.list_memories(),
        lambda db: db.correct("r", "why", new_importance=0.1),
        lambda db: db.history("r"),
        lambda db: db.forget("r"),
        lambda db: db.decay(),
        lambda db: db.reject_recalled([]),
        lambda db: db.task_add("ns", "t"),
        lambda db: db.task_get("t"),
        lambda db: db.task_list("ns"),
        lambda db: db.task_update("t", status="done"),
        lambda db: db.task_delete("t"),
    ],
)
def test_closed_object_refuses(call):
    db = korvanedb.KorvaneDB(embedding_dim=DIM)
    db.close()
    with pytest.raises(RuntimeError, match="^KorvaneDB is closed$"):
        call(db)


def test_text_signatures():
    doc = lambda name: getattr(korvanedb.KorvaneDB, name).__text_signature__
    assert doc("list_records") == (
        '($self, namespace=None, kind=None, drive_id=None, memory_type=None, domain=None, '
        'since_rid=None, limit=50, order="asc")')
    assert doc("list_memories") == (
        '($self, limit=50, offset=0, domain=None, memory_type=None, namespace=None, '
        'sort_by="created_at")')
    assert doc("correct") == (
        "($self, rid, reason, new_text=None, metadata_merge=None, new_importance=None, "
        "new_valence=None)")
    assert doc("decay") == "($self, threshold=0.01)"
    assert doc("task_add") == '($self, namespace, title, priority="medium", parent_id=None)'
