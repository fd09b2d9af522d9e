"""Recall through the public API: ranking and its score parts, reasons,
filters, top_k, the orders, the score floor and snippets, the traces a
recall leaves (reinforcement, impressions, demand), the text forms and the
argument and closed-object errors."""
from functools import partial
import inspect
import json
import math
import os
import re
import subprocess
import sys
import time

import pytest

import korvanedb
from conftest import basis as shared_basis, scalar as count, WordEmbedder

DIM = 32
NOW = time.time()


basis = partial(shared_basis, DIM)


@pytest.fixture
def text_store():
    emb = WordEmbedder(DIM)
    db = korvanedb.KorvaneDB(embedding_dim=DIM, embedder=emb)
    yield db, emb
    db.close()


def access_count(db, rid):
    return count(db, "SELECT access_count FROM memories WHERE rid = ?", rid)


def composite(s, d, r, i, v, q=0.0, w_sim=0.5, w_decay=0.2, w_recency=0.3, tau=0.25, alpha=0.8):
    """Reference of the composite score with the default learned weights."""
    v = max(-1.0, min(1.0, v))
    m = 1 + 0.3 * abs(v)
    if q != 0 and abs(v) >= 1e-10:
        m *= 1 + 0.2 * q * (-1 if v < 0 else 1)
    gate = 1 / (1 + math.exp(-12 * (s - tau)))
    fresh = max(0.0, min(1.0, (d * w_decay + r * w_recency) / max(w_decay + w_recency, 1e-9)))
    iw = max(0.0, min(1.0, alpha / 0.8 * 0.4))
    b = 0.22 * fresh + iw * max(0.0, min(1.0, i)) * gate
    n = iw + 0.22 + 0.38
    if n > 1:
        b /= n
    return w_sim * s * math.exp(b * math.log(1.3)) * m


# ---------------------------------------------------------------- ranking


def test_ranking_scores_and_reasons(store):
    a = store.record("alpha", embedding=basis(0))
    b = store.record("beta", embedding=basis(0, 1, 0.8), importance=0.2)
    c = store.record("gamma", embedding=basis(1))
    results = store.recall(query_embedding=basis(0))
    assert [r["rid"] for r in results] == [a, b, c]
    top = results[0]
    assert top["text"] == "alpha" and top["metadata"] == {}
    assert top["current_status"] == "active" and top["superseded_by"] is None
    assert top["best_span"] is None and top["pack"] is None and top["disputed_with"] == []
    s = top["scores"]
    assert set(s) == {"similarity", "decay", "recency", "importance", "graph_proximity",
                      "contributions", "valence_multiplier"}
    assert s["similarity"] == pytest.approx(1.0, abs=1e-6)
    assert s["graph_proximity"] == 0.0 and s["valence_multiplier"] == 1.0
    assert s["contributions"]["similarity"] == pytest.approx(0.5 * s["similarity"])
    for r in results:
        p = r["scores"]
        assert r["score"] == pytest.approx(
            composite(p["similarity"], p["decay"], p["recency"], p["importance"], r["valence"]))
    assert top["why_retrieved"] == ["semantically similar (1.00)", "recent",
                                    "important (decay=0.50)"]
    assert results[1]["why_retrieved"] == ["semantically similar (0.80)", "recent"]
    # Orthogonal: similarity 0 scores 0 but is still served as a vector hit.
    assert results[2]["score"] == 0.0
    assert results[2]["why_retrieved"] == ["recent", "important (decay=0.50)"]


def test_old_memory_decays_and_loses_recent_tag(store):
    week = 604800.0
    old = store.record("old", embedding=basis(2), importance=0.9, created_at=NOW - 2 * week)
    [r] = store.recall(query_embedding=basis(2), top_k=1)
    assert r["rid"] == old
    assert r["scores"]["recency"] == pytest.approx(math.exp(-2), rel=1e-3)
    assert r["scores"]["decay"] == pytest.approx(0.9 / 4, rel=1e-3)
    assert "recent" not in r["why_retrieved"]


def test_important_memory_enters_through_the_fallback(store):
    # 25 closer memories of another namespace fill the vector search's 20
    # candidates (a namespace is no post-filter), so the two memories of
    # "mine" are found only by the importance fallback, which admits the
    # important one and not the ordinary one.
    for i in range(25):
        store.record(f"f{i}", embedding=basis(0, 1, 0.99), namespace="other")
    vip = store.record("vip", embedding=basis(0, 2, 0.5), importance=0.9, namespace="mine")
    store.record("plain", embedding=basis(0, 3, 0.5), namespace="mine")
    results = store.recall(query_embedding=basis(0), top_k=1, namespace="mine")
    assert [r["rid"] for r in results] == [vip]
    assert results[0]["scores"]["similarity"] == pytest.approx(0.5, abs=1e-6)


# ---------------------------------------------------------------- filters


FILTER_CASES = [
    ("namespace", {"namespace": "team"}, {"namespace": "team"}),
    ("domain", {"domain": "work"}, {"domain": "work"}),
    ("source", {"source": "agent"}, {"source": "agent"}),
    ("memory_type", {"memory_type": "semantic"}, {"memory_type": "semantic"}),
    ("time_window", {"created_at": NOW - 1000.0}, {"time_window": (NOW - 1500.0, NOW - 500.0)}),
    ("certainty_min", {"certainty": 0.95}, {"certainty_min": 0.95}),
]


@pytest.mark.parametrize("name,attrs,filters", FILTER_CASES, ids=[c[0] for c in FILTER_CASES])
def test_filters_keep_only_matching_memories(store, name, attrs, filters):
    plain = store.record("plain", embedding=basis(3))
    match = store.record("match", embedding=basis(3, 4, 0.9), **attrs)
    assert {r["rid"] for r in store.recall(query_embedding=basis(3))} == {plain, match}
    assert [r["rid"] for r in store.recall(query_embedding=basis(3), **filters)] == [match]


def test_namespace_match_is_exact_and_case_sensitive(store):
    store.record("x", embedding=basis(5), namespace="Team")
    assert store.recall(query_embedding=basis(5), namespace="team") == []


# ---------------------------------------------------------------- top_k


def test_top_k_bounds(store):
    rids = [store.record(f"m{i}", embedding=basis(6, 7, 1.0 - i * 0.05)) for i in range(5)]
    assert [r["rid"] for r in store.recall(query_embedding=basis(6), top_k=2)] == rids[:2]
    assert store.recall(query_embedding=basis(6), top_k=0) == []
    assert len(store.recall(query_embedding=basis(6), top_k=50)) == 5
    with pytest.raises(OverflowError):
        store.recall(query_embedding=basis(6), top_k=-1)


def test_empty_store_returns_nothing(store):
    assert store.recall(query_embedding=basis(0)) == []


# ---------------------------------------------------------------- orders


@pytest.fixture
def ordered(store):
    rids = {
        "a": store.record("a", embedding=basis(8), certainty=0.5, created_at=NOW - 300,
                          metadata={"first_mention_at": 50}),
        "b": store.record("b", embedding=basis(8, 9, 0.95), certainty=0.9, created_at=NOW - 100),
        "c": store.record("c", embedding=basis(8, 9, 0.9), certainty=0.7, created_at=NOW - 200,
                          metadata={"first_mention_at": "yesterday"}),
    }
    return store, rids


@pytest.mark.parametrize("order,expected", [
    (None, "abc"), ("relevance", "abc"), ("certainty", "bca"), ("recency", "bca"),
    ("first_mention", "acb"), ("chronological", "acb"),
])
def test_orders(ordered, order, expected):
    store, rids = ordered
    got = [r["rid"] for r in store.recall(query_embedding=basis(8), order=order)]
    assert got == [rids[k] for k in expected]


def test_unknown_order_is_refused_before_any_trace(ordered):
    store, rids = ordered
    with pytest.raises(RuntimeError, match=re.escape(
            'invalid input: recall: invalid `order` value "Recency"; expected one of')):
        store.recall(query_embedding=basis(8), order="Recency")
    assert access_count(store, rids["a"]) == 0


# ---------------------------------------------------------------- traces


def test_reinforcement_and_skip_reinforce(store):
    rid = store.record("keep", embedding=basis(10))
    store.recall(query_embedding=basis(10), skip_reinforce=True)
    assert access_count(store, rid) == 0
    assert count(store, "SELECT COUNT(*) FROM recall_impressions") == 0
    store.recall(query_embedding=basis(10))
    assert access_count(store, rid) == 1
    half_life = count(store, "SELECT half_life FROM memories WHERE rid = ?", rid)
    assert half_life == pytest.approx(604800.0 * 1.2)
    assert count(store, "SELECT COUNT(*) FROM oplog WHERE op_type = 'reinforce'") == 1
    assert count(store, "SELECT COUNT(*) FROM recall_impressions WHERE rid = ?", rid) == 1


def test_superseded_records_are_filtered_or_stamped(store):
    old = store.record("old address", embedding=basis(15))
    new = store.record("new address", embedding=basis(15, 16, 0.9))
    store._conn.execute(
        "INSERT INTO record_links (link_id, source_rid, target_rid, link_type, created_at, hlc, "
        "origin_actor) VALUES ('l1', ?, ?, 'supersedes', 0, x'00', 'a')", (new, old))
    store._conn.commit()
    store.set_status_read_policy(True)
    assert [r["rid"] for r in store.recall(query_embedding=basis(15))] == [new]
    kept = store.recall(query_embedding=basis(15), include_superseded=True)
    assert [r["rid"] for r in kept] == [old, new]
    assert (kept[0]["current_status"], kept[0]["superseded_by"]) == ("superseded", new)
    assert kept[0]["why_retrieved"][-1] == "\u26a0 superseded by a newer record \u2014 likely outdated"
    store.set_status_read_policy(False)  # legacy: served, but stamped
    assert [r["rid"] for r in store.recall(query_embedding=basis(15))] == [old, new]
    assert store.stats()["superseded_served_since_boot"] == 2


def test_text_recall_records_demand_unless_skipped(text_store):
    db, emb = text_store
    db.record("the red car is parked outside")
    db.recall(query="Red   CAR", skip_reinforce=True)
    assert count(db, "SELECT COUNT(*) FROM recall_demand") == 0
    db.recall(query="Red   CAR")
    db.recall(query="red car", namespace=" ")
    got = db._conn.execute(
        "SELECT namespace, query_norm, count FROM recall_demand ORDER BY namespace").fetchall()
    assert [tuple(row.values()) for row in got] == [("", "red car", 1), ("default", "red car", 1)]


def test_min_score_ratio_floor_and_bad_ratio(store):
    rids = [store.record(f"s{i}", embedding=basis(11, 12, a)) for i, a in
            enumerate([1.0, 0.7, 0.3])]
    kept = store.recall(query_embedding=basis(11), min_score_ratio=0.5)
    scores = [r["score"] for r in kept]
    assert [r["rid"] for r in kept] == rids[:2] and scores[1] >= 0.5 * scores[0]
    assert [r["rid"] for r in store.recall(query_embedding=basis(11), min_score_ratio=1.0)] == rids[:1]
    before = access_count(store, rids[0])
    with pytest.raises(ValueError, match=re.escape("min_score_ratio must be in [0.0, 1.0]")):
        store.recall(query_embedding=basis(11), min_score_ratio=1.5)
    assert access_count(store, rids[0]) == before  # refused before the recall ran


def test_snippets_cut_long_texts_to_their_best_span(text_store):
    db, _ = text_store
    text = "filler " * 150 + "the zebra crossing " + "padding " * 50
    rid = db.record(text)
    [plain] = db.recall(query="zebra crossing", top_k=1)
    assert plain["rid"] == rid and plain["text"] == text
    start, end = plain["best_span"]
    assert 0 < start < end <= len(text.encode())
    [snip] = db.recall(query="zebra crossing", top_k=1, snippets=True)
    assert snip["text"] == "\u2026" + text[start:end] + ("\u2026" if end < len(text) else "")
    assert "zebra crossing" in snip["text"]
    assert snip["why_retrieved"][-1] == f"snippet {start}..{end} of {len(text)} chars"


def test_encrypted_store_returns_clear_text(tmp_path):
    db = korvanedb.KorvaneDB(str(tmp_path / "enc.db"), embedding_dim=DIM,
                             encryption_key=bytes(range(32)))
    try:
        rid = db.record("secret plan", embedding=basis(14), metadata={"k": "v"})
        assert count(db, "SELECT text FROM memories WHERE rid = ?", rid) != "secret plan"
        [r] = db.recall(query="plan", query_embedding=basis(14))
        assert (r["rid"], r["text"], r["metadata"]) == (rid, "secret plan", {"k": "v"})
        assert count(db, "SELECT COUNT(*) FROM recall_demand") == 0  # no query text kept
    finally:
        db.close()


CAPTURE_SCRIPT = """
import korvanedb
db = korvanedb.KorvaneDB(embedding_dim=4)
db.record("a", embedding=[1.0, 0.0, 0.0, 0.0])
db.record("b", embedding=[0.0, 1.0, 0.0, 0.0])
db.recall(query_embedding=[1.0, 0.0, 0.0, 0.0])
db.close()
"""


def test_capture_and_novelty_debug_switches(tmp_path):
    env = dict(os.environ, KORVANEDB_CAPTURE=str(tmp_path), KORVANEDB_DEBUG_NOVELTY="")
    done = subprocess.run([sys.executable, "-c", CAPTURE_SCRIPT], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "[novelty-gate] w=0.000 vec_candidates=2 fetch_k=2 scored=2 top_k=10 enters=false" \
        in done.stderr
    [capture] = list(tmp_path.glob("capture_*.jsonl"))
    lines = [json.loads(line) for line in capture.read_text().splitlines()]
    assert [line["stage"] for line in lines] == [
        "hnsw_pool", "lex_by_rid", "scored_pre_reserve", "pool_post_reserve_sorted", "final"]
    assert all(list(line) == ["data", "inst", "stage"] for line in lines)
    hnsw = lines[0]["data"]
    assert hnsw[0][1] == "0000000000000000"  # distance 0.0 as its bit pattern
    assert len(lines[-1]["data"]) == 2


# ---------------------------------------------------------------- text forms


def test_text_forms_embed_the_query(text_store):
    db, emb = text_store
    cat = db.record("my cat likes fish")
    db.record("the stock market fell sharply")
    assert db.recall(query="cat fish")[0]["rid"] == cat
    assert db.recall_text("cat fish", 1)[0]["rid"] == cat
    assert db.query("cat fish", top_k=1)[0]["rid"] == cat
    # A vector given with a query text is used as is; the text is not embedded.
    emb.calls.clear()
    db.recall(query="anything", query_embedding=emb.encode("cat fish"))
    assert emb.calls == ["cat fish"]


def test_query_record_filters(store):
    a = store.record("a", embedding=basis(13), namespace="x", domain="d1")
    store.record("b", embedding=basis(13), namespace="y", domain="d1")
    got = store.query(embedding=basis(13), namespace="x", domain="d1", skip_reinforce=True)
    assert [r["rid"] for r in got] == [a]
    assert access_count(store, a) == 0


# ---------------------------------------------------------------- errors


def test_missing_query_errors(store):
    with pytest.raises(ValueError, match="^Must provide either query or query_embedding$"):
        store.recall()
    with pytest.raises(ValueError, match="^Must provide either query or embedding$"):
        store.query()


def test_text_query_without_embedder(store):
    with pytest.raises(RuntimeError, match="No embedder configured"):
        store.recall(query="hello")


@pytest.mark.parametrize("kwargs,exc,text", [
    ({"query_embedding": [1.0] * (DIM - 1)}, RuntimeError,
     f"invalid embedding at recall(): dimension mismatch: expected {DIM}, got {DIM - 1}"),
    ({"query_embedding": [1.0] * (DIM - 1) + [math.nan]}, RuntimeError,
     f"invalid embedding at recall(): non-finite element NaN at index {DIM - 1}"),
    ({"query_embedding": basis(0), "event_after": 5.0, "event_before": 4.0}, RuntimeError,
     "invalid input: event_after (5) must be <= event_before (4)"),
    ({"query_embedding": basis(0), "event_after": math.inf}, RuntimeError,
     "invalid scalar at recall(): event_after = inf (must be finite)"),
    ({"query_embedding": basis(0), "certainty_min": math.nan}, RuntimeError,
     "invalid scalar at recall(): certainty_min = NaN"),
    ({"query_embedding": basis(0), "time_window": (0.0, math.nan)}, RuntimeError,
     "invalid scalar at recall(): time_window = NaN"),
    ({"query_embedding": "abc"}, TypeError, "argument 'query_embedding': Can't extract `str` to `Vec`"),
    ({"query_embedding": basis(0), "skip_reinforce": 1}, TypeError, "argument 'skip_reinforce'"),
    ({"query_embedding": basis(0), "time_window": [0.0, 1.0]}, TypeError, "argument 'time_window'"),
    ({"query_embedding": basis(0), "top_k": "3"}, TypeError, "argument 'top_k'"),
])
def test_argument_and_engine_errors(store, kwargs, exc, text):
    store.record("x", embedding=basis(0))
    with pytest.raises(exc) as info:
        store.recall(**kwargs)
    assert str(info.value).startswith(text)


def test_recall_text_keyword_only_parameters(text_store):
    db, _ = text_store
    with pytest.raises(TypeError):
        db.recall_text("q", 10, "ns")
    with pytest.raises(OverflowError):
        db.recall_text("q", -1)


def test_closed_object(store):
    store.close()
    for call in (lambda: store.recall(query_embedding=basis(0)),
                 lambda: store.recall_text("q"),
                 lambda: store.query(embedding=basis(0))):
        with pytest.raises(RuntimeError, match="^KorvaneDB is closed$"):
            call()
    # Arguments are converted before the closed check.
    with pytest.raises(OverflowError):
        store.recall(query_embedding=basis(0), top_k=-1)


def test_text_signatures():
    cls = korvanedb.KorvaneDB
    assert str(inspect.signature(cls.recall_text)) == (
        "(self, /, query, top_k=10, *, namespace=None, domain=None, source=None, "
        "skip_reinforce=False, explain=False)")
    assert list(inspect.signature(cls.recall).parameters)[1:] == [
        "query", "query_embedding", "top_k", "time_window", "memory_type",
        "include_consolidated", "expand_entities", "skip_reinforce", "namespace", "domain",
        "source", "certainty_min", "order", "include_superseded", "snippets", "min_score_ratio",
        "event_after", "event_before"]
    assert list(inspect.signature(cls.query).parameters)[1:] == [
        "query", "embedding", "top_k", "memory_type", "namespace", "time_window",
        "expand_entities", "include_consolidated", "skip_reinforce", "domain", "source"]
