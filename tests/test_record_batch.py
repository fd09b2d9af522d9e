"""Writing many memories in one call: all or nothing, keys folded within the
batch and answered from earlier writes, positional error texts, the inline
entity and relation extraction, and the conversion of the item dicts."""
import json
import math
import struct

import pytest

import korvanedb
from conftest import HashEmbedder, unit_vector

DIM = 8
KIND_RULE_REASON = ("source=inference cannot claim kind=fact without confidence_basis in "
                    "{confirmation, verification} or an explicit override_kind")


def vec(seed=1):
    return unit_vector(DIM, seed)


def item(text, seed=1, **kw):
    return {"text": text, "embedding": vec(seed), **kw}


def rows(db, sql, *params):
    return db._conn.execute(sql, params).fetchall()


def count(db, table, where="1"):
    return rows(db, f"SELECT COUNT(*) AS n FROM {table} WHERE {where}")[0]["n"]


def debt(db):
    r = rows(db, "SELECT value FROM meta WHERE key = 'writes_since_think'")
    return int(r[0]["value"]) if r else 0


def footprint(db):
    """Everything a batch may leave behind, to show that a failure left nothing."""
    return {t: count(db, t) for t in ("memories", "idempotency_claims", "oplog", "entities",
                                      "memory_entities", "namespace_importance_stats")} | {
        "debt": debt(db)}


def nearest(db, seed):
    hits = db.recall(query_embedding=vec(seed), top_k=1, skip_reinforce=True)
    return hits[0]["rid"] if hits else None


# ---------------------------------------------------------------- the write


def test_empty_batch_returns_empty_and_writes_nothing(store):
    before = footprint(store)
    assert store.record_batch([]) == []
    assert footprint(store) == before


def test_items_are_written_in_order_with_their_op_rows(store):
    rids = store.record_batch([item("first", 1), item("second", 2, namespace="  "),
                               item("third", 3, created_at=1000.0)])
    assert len(set(rids)) == 3
    got = {r["rid"]: r for r in rows(store, "SELECT * FROM memories")}
    assert [got[r]["text"] for r in rids] == ["first", "second", "third"]
    assert got[rids[1]]["namespace"] == "default"
    third = got[rids[2]]
    assert (third["created_at"], third["updated_at"], third["last_access"]) == (1000.0,) * 3

    ops = rows(store, "SELECT * FROM oplog ORDER BY hlc")
    assert [o["target_rid"] for o in ops] == rids
    assert all(o["op_type"] == "record" and o["applied"] == 1 and o["embedding_hash"]
               for o in ops)
    payload = json.loads(ops[2]["payload"])
    assert "synthesis" not in payload
    assert (payload["created_at"], payload["updated_at"], payload["rid"]) == (1000.0, 1000.0,
                                                                              rids[2])
    # The batch extracts itself: no deferred work is left for the materializer.
    assert count(store, "oplog", "applied = 0") == 0
    assert debt(store) == 3
    assert [nearest(store, s) for s in (1, 2, 3)] == rids


def test_all_items_of_a_namespace_join_its_active_session(store):
    session_id = store.session_start("work", "agent")
    rids = store.record_batch([item("a", 1, namespace="work"), item("b", 2, namespace="work"),
                               item("c", 3, namespace="home")])
    stamped = {r["rid"]: r["session_id"] for r in rows(store, "SELECT rid, session_id FROM memories")}
    assert [stamped[r] for r in rids] == [session_id, session_id, None]
    assert rows(store, "SELECT memory_count FROM sessions WHERE session_id = ?",
                session_id)[0]["memory_count"] == 2


def test_items_are_calibrated_against_the_statistics_before_the_batch(store):
    store.record("seed", embedding=vec(9), importance=0.2, namespace="cal")
    rids = store.record_batch([item("x", 1, importance=0.9, namespace="cal"),
                               item("y", 2, importance=0.9, namespace="cal")])
    imp = {r["rid"]: r["importance"] for r in rows(store, "SELECT rid, importance FROM memories")}
    assert imp[rids[0]] == imp[rids[1]]
    assert rows(store, "SELECT count FROM namespace_importance_stats WHERE namespace = 'cal'")[0][
        "count"] == 3


@pytest.mark.parametrize("seeded", [False, True])
def test_batch_leaves_the_averages_single_records_would(seeded):
    """The batch folds its importances into the averages itself; the stored
    averages match a store that took the same importances one record at a
    time, to the bit, across namespaces interleaved in the batch."""
    importances = [(0.9, "a"), (0.1, "b"), (0.37, "a"), (0.73, "a"), (0.5, "b"), (0.61, "a")]
    dbs = [korvanedb.KorvaneDB(embedding_dim=DIM) for _ in range(2)]
    try:
        for db in dbs:
            if seeded:
                db.record("seed", embedding=vec(9), importance=0.2, namespace="a")
        dbs[0].record_batch([item(f"m{i}", i + 1, importance=imp, namespace=ns)
                             for i, (imp, ns) in enumerate(importances)])
        for i, (imp, ns) in enumerate(importances):
            dbs[1].record(f"m{i}", embedding=vec(i + 1), importance=imp, namespace=ns)
        stats = [{r["namespace"]: (r["ewma"].hex(), r["count"]) for r in
                  rows(db, "SELECT namespace, ewma, count FROM namespace_importance_stats")}
                 for db in dbs]
        assert stats[0] == stats[1]
        assert stats[0]["a"][1] == 4 + seeded
    finally:
        for db in dbs:
            db.close()


def test_encrypted_store_seals_columns_and_payloads():
    db = korvanedb.KorvaneDB(embedding_dim=DIM, encryption_key=b"k" * 32)
    try:
        [rid] = db.record_batch([item("trip on 2024-03-05", metadata={"source_turn": 2})])
        m = rows(db, "SELECT * FROM memories WHERE rid = ?", rid)[0]
        assert "trip" not in m["text"] and "source_turn" not in m["metadata"]
        assert m["embedding"] != struct.pack(f"<{DIM}f", *vec())
        assert (m["event_time_min"], m["source_turn"]) == (1709596800.0, 2)
        assert rows(db, "SELECT payload FROM oplog")[0]["payload"].startswith("ENCv1:")
    finally:
        db.close()


# ---------------------------------------------------------------- keys


def test_equal_keyed_items_fold_onto_the_first(store):
    store.set_provenance_gate_mode("warn")
    flagged = {"source": "inference", "metadata": {"kind": "fact"}}
    rids = store.record_batch([item("same", idempotency_key="k", **flagged),
                               item("same", idempotency_key="k", **flagged)])
    assert rids[0] == rids[1]
    assert (count(store, "memories"), count(store, "oplog")) == (1, 1)
    claim = rows(store, "SELECT rid, route FROM idempotency_claims")
    assert [(c["rid"], c["route"]) for c in claim] == [(rids[0], "batch")]
    assert store.stats()["provenance_flagged_since_boot"] == 1
    assert debt(store) == 1


@pytest.mark.parametrize("committed_first", [False, True])
def test_same_key_with_another_payload_fails_the_batch(store, committed_first):
    if committed_first:
        store.record_batch([item("same", idempotency_key="k")])
    before = footprint(store)
    with pytest.raises(korvanedb.IdempotencyConflict) as info:
        store.record_batch([item("same", idempotency_key="k", importance=0.5),
                            item("same", idempotency_key="k", importance=0.6)])
    assert str(info.value) == (
        "idempotency conflict in namespace 'default' (existing rid ): inputs[1] reuses "
        "inputs[0]'s idempotency key with a DIFFERENT payload — change the key or make the "
        "payloads identical")
    assert footprint(store) == before


def test_keys_are_scoped_by_namespace_and_kept_untrimmed(store):
    rids = store.record_batch([item("a", idempotency_key="k"), item("a", idempotency_key=" k"),
                               item("a", idempotency_key="k", namespace="other")])
    assert len(set(rids)) == 3


def test_retries_are_answered_from_committed_claims(store):
    single = store.record("one", embedding=vec(1), idempotency_key="k1")
    [batched] = store.record_batch([item("two", 2, idempotency_key="k2")])
    before = footprint(store)
    # Entirely a retry (of a single write and of a batch item): nothing written.
    assert store.record_batch([item("one", 1, idempotency_key="k1"),
                               item("two", 2, idempotency_key="k2")]) == [single, batched]
    assert footprint(store) == before

    mixed = store.record_batch([item("new a", 3), item("one", 1, idempotency_key="k1"),
                                item("new b", 4, idempotency_key="k3")])
    assert mixed[1] == single and len({mixed[0], mixed[2], single}) == 3
    assert count(store, "memories") == before["memories"] + 2
    assert count(store, "idempotency_claims") == before["idempotency_claims"] + 1
    assert debt(store) == before["debt"] + 2


def test_retry_with_another_payload_is_a_conflict(store):
    first = store.record("one", embedding=vec(1), idempotency_key="k")
    with pytest.raises(korvanedb.IdempotencyConflict) as info:
        store.record_batch([item("changed", 1, idempotency_key="k")])
    assert f"(existing rid {first})" in str(info.value)


# ---------------------------------------------------------------- refusals


NAN = float("nan")


@pytest.mark.parametrize("items, exc, message", [
    ([item("a"), {"text": "b", "embedding": vec()[:-1]}], RuntimeError,
     "invalid embedding at record_batch(): inputs[1]: dimension mismatch: expected 8, got 7"),
    ([{"text": "a", "embedding": [1.0, 0.0, NAN, 0, 0, math.inf, 0, 0]}], RuntimeError,
     "invalid embedding at record_batch(): inputs[0]: non-finite element NaN at index 2"),
    ([item("a"), item("b", importance=NAN), {"text": "c", "embedding": [1.0]}], RuntimeError,
     "invalid scalar at record_batch(): importance = NaN (must be finite)"),
    ([item("a", created_at=math.inf)], RuntimeError,
     "invalid scalar at record_batch(): created_at = inf (must be finite)"),
    ([item("a"), item("b", idempotency_key=" " * 513)], korvanedb.InvalidIdempotencyKey,
     "invalid idempotency key: inputs[1]: key is 513 bytes; max 512"),
    ([item("a", idempotency_key="   ")], korvanedb.InvalidIdempotencyKey,
     "invalid idempotency key: inputs[0]: key is empty or whitespace-only"),
    ([item("a"), item("b"), item("c", source="inference", metadata={"kind": "fact"})],
     korvanedb.ProvenanceInconsistent,
     "provenance rejected at source/kind: inputs[2]: " + KIND_RULE_REASON),
])
def test_first_failing_item_is_named_and_nothing_is_written(store, items, exc, message):
    before = footprint(store)
    with pytest.raises(exc) as info:
        store.record_batch(items)
    assert str(info.value) == message
    assert footprint(store) == before


def test_database_error_midway_leaves_none_of_the_items(store):
    store._conn.execute("CREATE TRIGGER boom BEFORE INSERT ON memories WHEN NEW.text = 'boom' "
                        "BEGIN SELECT RAISE(ABORT, 'boom refused'); END")
    store._conn.commit()
    store.session_start("default", "agent")
    before = footprint(store)
    batch = [item(f"Ada Lovelace note {i}", i, idempotency_key=f"k{i}") for i in range(8)]
    batch[5] = item("boom", 5)
    with pytest.raises(RuntimeError, match="boom refused"):
        store.record_batch(batch)
    assert footprint(store) == before
    assert rows(store, "SELECT memory_count FROM sessions")[0]["memory_count"] == 0
    assert nearest(store, 0) is None


# 300 items go in as several multi-row statements (256 + 32 + 8 + 4 rows).
LONG_BATCH = 300


def test_a_long_batch_keeps_item_order_rowids_and_full_text(store):
    session_id = store.session_start("default", "agent")
    rids = store.record_batch([item(f"entry {i} word{i}", i) for i in range(LONG_BATCH)])
    stored = rows(store, "SELECT rid, text, session_id FROM memories ORDER BY rowid")
    assert [r["rid"] for r in stored] == rids
    assert [r["text"] for r in stored] == [f"entry {i} word{i}" for i in range(LONG_BATCH)]
    assert {r["session_id"] for r in stored} == {session_id}
    assert rows(store, "SELECT memory_count FROM sessions")[0]["memory_count"] == LONG_BATCH
    # The full-text index holds every row under its rowid.
    store._conn.execute("INSERT INTO memories_fts(memories_fts) VALUES ('integrity-check')")
    for i in (0, 255, 256, 287, 288, 295, 296, 299):
        hit = rows(store, "SELECT m.rid FROM memories_fts f JOIN memories m ON m.rowid = f.rowid "
                          "WHERE memories_fts MATCH ?", f"word{i}")
        assert [h["rid"] for h in hit] == [rids[i]]
    # Their op-log rows too, in item order, each stamped after the one before.
    ops = rows(store, "SELECT target_rid, hlc FROM oplog WHERE op_type = 'record' ORDER BY rowid")
    assert [o["target_rid"] for o in ops] == rids
    assert all(a["hlc"] < b["hlc"] for a, b in zip(ops, ops[1:]))
    assert debt(store) == LONG_BATCH


@pytest.mark.parametrize("table, when", [("memories", "NEW.text = 'boom'"),
                                         ("oplog", "instr(NEW.payload, '\"boom\"') > 0")])
@pytest.mark.parametrize("failing", [0, 255, 256, 299])
def test_a_failing_row_in_any_statement_of_a_long_batch_leaves_nothing(store, failing, table,
                                                                       when):
    store._conn.execute(f"CREATE TRIGGER boom BEFORE INSERT ON {table} WHEN {when} "
                        "BEGIN SELECT RAISE(ABORT, 'boom refused'); END")
    store._conn.commit()
    store.record("before", embedding=vec(1))
    before = footprint(store)
    fts_rows = count(store, "memories_fts_docsize")
    batch = [item(f"entry {i}", i) for i in range(LONG_BATCH)]
    batch[failing] = item("boom", failing)
    with pytest.raises(RuntimeError, match="boom refused"):
        store.record_batch(batch)
    assert footprint(store) == before
    assert count(store, "memories_fts_docsize") == fts_rows
    # The store takes the same batch once the row is fixed.
    batch[failing] = item("fixed", failing)
    assert len(store.record_batch(batch)) == LONG_BATCH


def test_a_batch_larger_than_the_delta_is_written_in_one_call(monkeypatch, tmp_path):
    # The delta's capacity is 3: the batch is admitted as one unit anyway,
    # and the next one waits for the compactor instead of being refused.
    monkeypatch.setenv("KORVANEDB_DELTA_MAX", "3")
    db = korvanedb.KorvaneDB(str(tmp_path / "s.db"), embedding_dim=DIM)
    try:
        first = db.record_batch([item(f"m{i}", i) for i in range(10)])
        second = db.record_batch([item(f"n{i}", 100 + i) for i in range(10)])
        assert len(set(first + second)) == 20
        assert footprint(db)["memories"] == 20
        assert nearest(db, 7) == first[7] and nearest(db, 104) == second[4]
    finally:
        db.close()


# ---------------------------------------------------------------- inline extraction


def entity(db, name):
    r = rows(db, "SELECT * FROM entities WHERE name = ?", name)
    return r[0] if r else None


def links(db, rid):
    return sorted(r["entity_name"] for r in rows(
        db, "SELECT entity_name FROM memory_entities WHERE memory_rid = ?", rid))


def test_batch_links_extracted_and_known_entities(store):
    store.record_batch([item("Ada Lovelace wrote notes")])
    assert entity(store, "Ada Lovelace")["mention_count"] == 1
    # "ada lovelace" in lower case is not extracted, but the graph knows it.
    first, second = store.record_batch([item("met ada lovelace today", 2),
                                        item("Grace Hopper and Grace Hopper again", 3)])
    assert links(store, first) == ["Ada Lovelace"]
    assert entity(store, "Ada Lovelace")["mention_count"] == 1
    assert links(store, second) == ["Grace Hopper"]
    assert rows(store, "SELECT entity_name_norm FROM memory_entities WHERE memory_rid = ?",
                second)[0]["entity_name_norm"] == "grace hopper"


def test_an_entity_named_by_two_items_counts_two_mentions(store):
    store.record_batch([item("Ada Lovelace wrote notes", 1), item("Ada Lovelace again", 2)])
    e = entity(store, "Ada Lovelace")
    assert e["mention_count"] == 2 and e["first_seen"] <= e["last_seen"]


def test_relations_become_heuristic_claims_once_per_namespace(store):
    def claims(ns):
        return rows(store, "SELECT src, rel_type, dst, extractor, source_memory_rid FROM claims "
                    "WHERE namespace = ?", ns)

    [rid] = store.record_batch([item("Alice Johnson works at Google")])
    [c] = claims("default")
    assert (c["src"], c["rel_type"], c["dst"], c["extractor"], c["source_memory_rid"]) == (
        "Alice Johnson", "works_at", "Google", "heuristic_v1", rid)
    store.record_batch([item("Alice Johnson works at Google", 2)])
    assert len(claims("default")) == 1
    store.record_batch([item("Alice Johnson works at Google", 3, namespace="other")])
    assert len(claims("other")) == 1


# ---------------------------------------------------------------- item dicts


@pytest.fixture
def hosted():
    embedder = HashEmbedder(dim=DIM)
    db = korvanedb.KorvaneDB(embedding_dim=DIM, embedder=embedder)
    yield db, embedder
    db.close()


def test_items_without_a_vector_use_the_embedder(hosted):
    db, embedder = hosted
    rids = db.record_batch([{"text": "plain"}, {"text": "none", "embedding": None,
                                                "idempotency_key": None, "extra": 1}])
    assert embedder.calls == ["plain", "none"]
    assert count(db, "idempotency_claims") == 0 and len(rids) == 2


def test_keyed_item_without_a_vector_is_refused(hosted):
    db, embedder = hosted
    with pytest.raises(ValueError, match="requires an explicit 'embedding'"):
        db.record_batch([{"text": "k", "idempotency_key": "key"}])
    assert embedder.calls == []


def test_missing_text_ends_conversion_after_earlier_items_were_embedded(hosted):
    db, embedder = hosted
    with pytest.raises(ValueError, match="^Each input must have a 'text' key$"):
        db.record_batch([{"text": "a"}, {"text": "b"}, {"embedding": vec()}])
    assert embedder.calls == ["a", "b"]
    assert count(db, "memories") == 0


@pytest.mark.parametrize("value, stored", [
    (None, "null"), ([1, 2], "[1,2]"), ({"a": 1}, '{"a":1}'), ("absent", "{}")])
def test_metadata_values(store, value, stored):
    it = item("m") if value == "absent" else item("m", metadata=value)
    [rid] = store.record_batch([it])
    assert rows(store, "SELECT metadata FROM memories WHERE rid = ?", rid)[0]["metadata"] == stored


@pytest.mark.parametrize("inputs", ["text", [{"text": 5, "embedding": vec()}],
                                    [{"text": "a", "memory_type": None, "embedding": vec()}],
                                    [{"text": "a", "importance": "high", "embedding": vec()}],
                                    [["not", "a", "dict"]]])
def test_badly_typed_inputs_raise_type_error(store, inputs):
    with pytest.raises(TypeError):
        store.record_batch(inputs)
    assert count(store, "memories") == 0


def test_closed_store_refuses_after_conversion(store):
    store.close()
    with pytest.raises(TypeError):
        store.record_batch("text")
    with pytest.raises(RuntimeError, match="^KorvaneDB is closed$"):
        store.record_batch([item("a")])
