"""Procedural memories: recording one with its effectiveness, surfacing them
for a query, folding outcomes into their standing and counting them per
domain."""
import json
import math
import re

import pytest

import korvanedb
from conftest import HashEmbedder, rows, unit_vector

DIM = 8
NO_EMBEDDER = "No embedder configured. Pass an embedder to KorvaneDB() or call set_embedder()."


@pytest.fixture
def hosted():
    embedder = HashEmbedder(dim=DIM)
    db = korvanedb.KorvaneDB(embedding_dim=DIM, embedder=embedder)
    yield db, embedder
    db.close()


def vec(seed=1):
    return unit_vector(DIM, seed)


def memory(db, rid):
    return rows(db, "SELECT * FROM memories WHERE rid = ?", rid)[0]


def set_importance(db, rid, value):
    db._conn.execute("UPDATE memories SET importance = ? WHERE rid = ?", (value, rid))
    db._conn.commit()


# ---------------------------------------------------------------- recording


def test_text_only_procedure_is_embedded_and_stored_with_its_defaults(hosted):
    db, embedder = hosted
    rid = db.record_procedural("deploy through staging first")
    assert embedder.calls == ["deploy through staging first"]
    m = memory(db, rid)
    assert (m["type"], m["importance"], m["certainty"], m["valence"], m["half_life"]) == (
        "procedural", 0.5, 0.5, 0.0, 2419200.0)
    assert (m["domain"], m["namespace"], m["source"], m["emotional_state"]) == (
        "general", "default", "inference", None)
    assert json.loads(m["metadata"]) == {"task_context": "", "effectiveness": 0.5,
                                         "source_type": "procedural"}
    # An ordinary single write: its op-log rows are those of `record`.
    assert {r["op_type"] for r in rows(db, "SELECT op_type FROM oplog WHERE target_rid = ?",
                                       rid)} == {"record", "materialize_record_post"}


@pytest.mark.parametrize("effectiveness, standing, kept", [
    (1.7, 1.0, 1.7), (-0.2, 0.0, -0.2), (math.inf, 1.0, None), (-math.inf, 0.0, None)])
def test_effectiveness_is_clamped_but_kept_as_given(store, effectiveness, standing, kept):
    rid = store.record_procedural("p", embedding=vec(), effectiveness=effectiveness,
                                  domain="ops", task_context="release", namespace="team")
    m = memory(store, rid)
    assert (m["importance"], m["certainty"], m["domain"], m["namespace"]) == (
        standing, standing, "ops", "team")
    meta = json.loads(m["metadata"])
    assert (meta["effectiveness"], meta["task_context"]) == (kept, "release")


def test_nan_effectiveness_is_refused_by_the_write(store):
    with pytest.raises(RuntimeError, match=r"^invalid scalar at record\(\): importance = NaN"):
        store.record_procedural("p", embedding=vec(), effectiveness=math.nan)
    assert rows(store, "SELECT COUNT(*) AS n FROM memories")[0]["n"] == 0


def test_explicit_embedding_never_calls_the_host_embedder(hosted):
    db, embedder = hosted
    db.record_procedural("p", embedding=vec())
    assert embedder.calls == []


def test_write_checks_still_apply(store):
    with pytest.raises(RuntimeError, match="dimension mismatch: expected 8, got 2"):
        store.record_procedural("p", embedding=[1.0, 0.0])
    with pytest.raises(RuntimeError, match=f"^{re.escape(NO_EMBEDDER)}$"):
        store.record_procedural("p")
    with pytest.raises(TypeError, match="domain"):
        store.record_procedural("p", embedding=vec(), domain=None)


# ---------------------------------------------------------------- outcomes


@pytest.mark.parametrize("old, outcome, new", [
    (0.5, 1.0, 0.65), (0.5, 0.0, 0.35), (0.9, 5.0, 1.0), (0.2, -5.0, 0.0), (0.4, math.inf, 1.0)])
def test_outcome_pulls_importance_and_certainty_together(store, old, outcome, new):
    rid = store.record_procedural("p", embedding=vec())
    set_importance(store, rid, old)
    before = memory(store, rid)
    assert store.reinforce_procedural(rid, outcome) is True
    m = memory(store, rid)
    assert m["importance"] == pytest.approx(new) and m["certainty"] == pytest.approx(new)
    assert m["last_access"] > before["last_access"]
    assert m["access_count"] == before["access_count"]
    [op] = rows(store, "SELECT * FROM oplog WHERE op_type = 'reinforce_procedural'")
    assert (op["target_rid"], op["applied"]) == (rid, 1)
    payload = json.loads(op["payload"])
    assert list(payload) == ["new_importance", "old_importance", "outcome", "rid"]
    assert payload["new_importance"] == pytest.approx(new)
    assert (payload["old_importance"], payload["rid"]) == (old, rid)


def test_outcomes_converge_on_the_recent_level(store):
    rid = store.record_procedural("p", embedding=vec(), effectiveness=0.0)
    for _ in range(30):
        store.reinforce_procedural(rid, 1.0)
    assert memory(store, rid)["importance"] == pytest.approx(1.0, abs=1e-4)


def test_only_active_procedural_memories_are_reinforced(store):
    episodic = store.record("e", embedding=vec())
    forgotten = store.record_procedural("f", embedding=vec(2))
    store.forget(forgotten)
    for rid in (episodic, forgotten, "no-such-rid"):
        assert store.reinforce_procedural(rid, 1.0) is False
    assert rows(store, "SELECT COUNT(*) AS n FROM oplog WHERE op_type = 'reinforce_procedural'")[
        0]["n"] == 0
    assert memory(store, episodic)["importance"] == 0.5


def test_nan_outcome_changes_nothing(store):
    rid = store.record_procedural("p", embedding=vec())
    with pytest.raises(RuntimeError, match="outcome = NaN"):
        store.reinforce_procedural(rid, math.nan)
    assert memory(store, rid)["importance"] == 0.5


def test_reinforcement_moves_the_ranking_input(store):
    weak = store.record_procedural("weak", embedding=vec(1), effectiveness=0.5)
    strong = store.record_procedural("strong", embedding=vec(1), effectiveness=0.5)
    for _ in range(5):
        store.reinforce_procedural(weak, 0.0)
        store.reinforce_procedural(strong, 1.0)
    hits = store.surface_procedural(vec(1))
    assert [h["rid"] for h in hits] == [strong, weak]
    assert hits[0]["importance"] > hits[1]["importance"]


# ---------------------------------------------------------------- surfacing


def test_surfacing_returns_procedures_only_and_reinforces_nothing(store):
    proc = store.record_procedural("restart the worker pool", embedding=vec(1), domain="ops")
    other = store.record_procedural("rotate keys", embedding=vec(2), domain="security",
                                    namespace="sec")
    store.record("restart the worker pool", embedding=vec(1))
    before = memory(store, proc)
    hits = store.surface_procedural(vec(1), top_k=10)
    assert {h["rid"] for h in hits} == {proc, other}
    assert all(h["type"] == "procedural" for h in hits)
    assert [h["rid"] for h in store.surface_procedural(vec(1), domain="ops")] == [proc]
    assert [h["rid"] for h in store.surface_procedural(vec(1), namespace="sec")] == [other]
    assert [h["rid"] for h in store.surface_procedural(vec(1), query_text="restart the worker",
                                                       top_k=1)] == [proc]
    after = memory(store, proc)
    assert (after["access_count"], after["last_access"]) == (before["access_count"],
                                                             before["last_access"])
    assert rows(store, "SELECT COUNT(*) AS n FROM recall_impressions")[0]["n"] == 0


def test_surfacing_checks_the_query_vector(store):
    with pytest.raises(RuntimeError, match="dimension"):
        store.surface_procedural([1.0, 0.0])
    with pytest.raises(TypeError, match="query_embedding"):
        store.surface_procedural("restart")
    with pytest.raises(OverflowError):
        store.surface_procedural(vec(), top_k=-1)


# ---------------------------------------------------------------- statistics


def test_stats_count_active_procedures_per_domain(store):
    assert store.procedural_stats() == []
    rids = [store.record_procedural(f"d{i}", embedding=vec(i), domain="deploy") for i in range(3)]
    for rid, importance in zip(rids, (0.2, 0.4, 0.9)):
        set_importance(store, rid, importance)
    store.record_procedural("x", embedding=vec(5), domain="db", namespace="other")
    gone = store.record_procedural("y", embedding=vec(6), domain="db", namespace="other")
    store.forget(gone)
    store.record("not a procedure", embedding=vec(7), domain="deploy")

    stats = store.procedural_stats()
    assert [list(s) for s in stats] == [["domain", "count", "avg_effectiveness"]] * 2
    assert [(s["domain"], s["count"]) for s in stats] == [("deploy", 3), ("db", 1)]
    assert stats[0]["avg_effectiveness"] == pytest.approx(0.5)
    assert [s["domain"] for s in store.procedural_stats(namespace="other")] == ["db"]


# ---------------------------------------------------------------- closed store


@pytest.mark.parametrize("call", [
    lambda db: db.record_procedural("p", embedding=[0.0] * DIM),
    lambda db: db.surface_procedural([0.0] * DIM),
    lambda db: db.reinforce_procedural("rid", 1.0),
    lambda db: db.procedural_stats(),
])
def test_closed_store_refuses_every_method(store, call):
    store.close()
    with pytest.raises(RuntimeError, match="^KorvaneDB is closed$"):
        call(store)


def test_bad_argument_is_reported_before_the_closed_check(store):
    store.close()
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        store.record_procedural("p", embedding="abc")
