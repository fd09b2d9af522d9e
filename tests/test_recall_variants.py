"""Recall variants through the public API: the explain report of
`recall_text(explain=True)`, the response envelope of `recall_with_response`
(confidence, reasons, hints, coverage outcomes and label requests), the
refined follow-up `recall_refine`, and `recall_feedback` with its ranking
label."""
from functools import partial
import math
import struct

import pytest

import korvanedb
from conftest import basis as shared_basis, HashEmbedder, rows, scalar as value

DIM = 16
LANES = {"vector", "fts", "claims", "graph", "valence_scan", "importance_fallback", "pack"}

basis = partial(shared_basis, DIM)


@pytest.fixture
def text_db(embedder):
    db = korvanedb.KorvaneDB(embedder=embedder)
    yield db
    db.close()


# ------------------------------------------------------------ explain report


def test_explain_on_empty_store_is_the_short_circuit_report(text_db):
    out = text_db.recall_text("anything at all", explain=True)
    assert list(out) == ["results", "explain"]
    assert out["results"] == []
    e = out["explain"]
    assert list(e) == sorted(e)
    assert e["comparator"] == "rank_cmp: score quantized at 1e-6 desc, rid asc"
    assert e["score_algebra"] == "empty index short-circuit \u2014 no scoring ran"
    assert e["lanes"] == {"vector": {"candidates": 0, "reason": None, "status": "ran_empty"}}
    assert e["pool"] == [] and e["bm25_near_best_fraction"] is None
    assert e["query_sentiment"] == 0.0
    assert e["retrieval_limits"]["requested_top_k"] == 10
    assert e["retrieval_limits"]["index_len"] == 0


def test_explain_reports_lanes_and_pool(text_db):
    for t in ["alpha release notes", "alpha team meeting", "bravo launch plan", "charlie budget"]:
        text_db.record(t)
    out = text_db.recall_text("alpha notes", top_k=1, explain=True)
    e = out["explain"]
    assert list(e) == ["bm25_near_best_fraction", "comparator", "lanes", "pool",
                       "query_sentiment", "retrieval_limits", "score_algebra"]
    assert e["comparator"] == (
        "rank_cmp: score quantized at 1e-6 desc, rid asc (every recall-path selection)")
    assert len(e["score_algebra"].encode()) == 480
    assert set(e["lanes"]) == LANES  # no event-time bound, no event-time lane
    assert e["lanes"]["vector"] == {"candidates": 4, "reason": None, "status": "ran"}
    assert e["lanes"]["graph"] == {"candidates": 0, "reason": "expand_entities=false",
                                   "status": "never_ran"}
    assert e["lanes"]["valence_scan"] == {
        "candidates": 0, "status": "never_ran",
        "reason": "query_sentiment 0.00 inside neutral band (|s| <= 0.5)"}
    assert e["lanes"]["claims"]["status"] in ("ran", "ran_empty")
    assert e["lanes"]["importance_fallback"] == {"candidates": 0, "reason": None,
                                                 "status": "ran_empty"}
    assert e["retrieval_limits"]["requested_top_k"] == 1
    assert e["retrieval_limits"]["fetch_k"] == 4

    pool = e["pool"]
    assert len(pool) == 4
    assert [r["rank_post_fusion"] for r in pool] == [0, 1, 2, 3]
    assert sorted(r["rank_pre_fusion"] for r in pool) == [0, 1, 2, 3]
    for row in pool:
        assert list(row) == ["lanes_admitted", "lex", "rank_post_fusion", "rank_pre_fusion",
                             "rid", "score_q", "selected", "similarity"]
        assert row["lanes_admitted"][0] == "vector"
        assert row["score_q"] == round(row["score_q"], 6)
    # The one returned result is the only selected row, and it is the top one.
    [served] = out["results"]
    assert [r["rid"] for r in pool if r["selected"]] == [served["rid"]] == [pool[0]["rid"]]


@pytest.mark.parametrize("top_k", [2, 7, 40])
def test_explain_returns_what_a_plain_recall_returns(text_db, top_k):
    # A pool far larger than selection's window: a plain recall keeps only
    # the head of the fused list, the explained one keeps all of it.
    for i in range(150):
        text_db.record(f"note {i} on topic {i % 5}", importance=0.9 if i % 3 else 0.2)
    plain = text_db.recall_text("note on topic 3", top_k=top_k, skip_reinforce=True)
    out = text_db.recall_text("note on topic 3", top_k=top_k, skip_reinforce=True, explain=True)
    assert len(out["explain"]["pool"]) > 10 * top_k or top_k == 40
    fields = ("rid", "why_retrieved", "text", "best_span")
    assert [[r[f] for f in fields] for r in out["results"]] == \
        [[r[f] for f in fields] for r in plain]
    assert {r["rid"] for r in out["explain"]["pool"] if r["selected"]} == {r["rid"] for r in plain}


def test_explain_full_text_lane_and_strengths(text_db):
    rids = {t: text_db.record(t) for t in
            ["alpha release notes", "alpha team meeting", "bravo launch plan", "charlie budget"]}
    e = text_db.recall_text("alpha notes", explain=True)["explain"]
    fts = e["lanes"]["fts"]
    assert fts["status"] == "ran" and fts["reason"] is None and fts["candidates"] >= 1
    by_rid = {r["rid"]: r for r in e["pool"]}
    alpha = by_rid[rids["alpha release notes"]]
    assert alpha["lanes_admitted"][:2] == ["vector", "fts"] and alpha["lex"] == 1.0
    assert by_rid[rids["charlie budget"]]["lex"] is None
    assert "fts" not in by_rid[rids["charlie budget"]]["lanes_admitted"]
    strengths = [r["lex"] for r in e["pool"] if r["lex"] is not None]
    assert e["bm25_near_best_fraction"] == pytest.approx(
        sum(x >= 0.9 for x in strengths) / len(strengths))


def test_explain_query_of_stop_words_runs_no_full_text(text_db):
    text_db.record("alpha release notes")
    e = text_db.recall_text("what is the", explain=True)["explain"]
    assert e["lanes"]["fts"] == {"candidates": 0, "status": "never_ran",
                                 "reason": "no extractable keywords (or FTS unavailable)"}
    assert e["bm25_near_best_fraction"] is None
    assert all(r["lex"] is None for r in e["pool"])


def test_explain_recall_has_the_side_effects_of_a_recall(text_db):
    rid = text_db.record("delta note")
    text_db.recall_text("delta note", explain=True)
    assert value(text_db, "SELECT COUNT(*) FROM recall_impressions WHERE rid = ?", rid) == 1
    text_db.recall_text("delta note", explain=True, skip_reinforce=True)
    assert value(text_db, "SELECT COUNT(*) FROM recall_impressions WHERE rid = ?", rid) == 1


def test_recall_text_explain_argument_and_closed_errors(text_db):
    with pytest.raises(TypeError, match="argument 'explain'"):
        text_db.recall_text("x", explain=1)
    text_db.close()
    with pytest.raises(RuntimeError, match="KorvaneDB is closed"):
        text_db.recall_text("x", explain=True)


# ------------------------------------------------------- response envelope

RESPONSE_KEYS = ["results", "confidence", "certainty_reasons", "retrieval_summary",
                 "retrieval_limits", "hints", "coverage"]


def test_empty_store_response(store):
    r = store.recall_with_response(query_embedding=basis(0))
    assert list(r) == RESPONSE_KEYS
    assert r["results"] == []
    assert r["confidence"] == pytest.approx(0.05)
    assert r["certainty_reasons"] == ["No matching memories found", "No results from 0 candidates"]
    assert [h["hint_type"] for h in r["hints"]] == ["keyword"]
    assert r["hints"][0] == {
        "hint_type": "keyword", "related_entities": [],
        "suggestion": "The query may use different words than the stored memories. Try "
                      "rephrasing with synonyms or related terms."}
    assert list(r["retrieval_summary"]) == ["top_similarity", "score_spread", "sources_used",
                                            "candidate_count"]
    assert r["retrieval_summary"]["sources_used"] == ["hnsw"]
    assert list(r["retrieval_limits"]) == ["requested_top_k", "requested_candidates",
                                           "candidate_cap", "fetch_k", "index_len",
                                           "has_post_filters", "cap_bound"]
    assert r["coverage"] == {"namespace": None, "memory_type": None, "candidate_count": 0,
                             "threshold_tau": 0.25, "top_similarity": 0.0,
                             "outcome": "no_matching_record", "label_request": []}


@pytest.mark.parametrize("query,outcome", [
    (basis(0), "matched"),
    (basis(5), "below_threshold"),  # orthogonal to everything stored
])
def test_coverage_outcomes(store, query, outcome):
    for i in range(3):
        store.record(f"m{i}", embedding=basis(i), namespace="ns")
    r = store.recall_with_response(query_embedding=query, namespace="ns", top_k=3)
    cov = r["coverage"]
    assert cov["outcome"] == outcome
    assert cov["namespace"] == "ns" and cov["candidate_count"] == 3
    assert cov["top_similarity"] == r["retrieval_summary"]["top_similarity"]
    assert len(cov["label_request"]) == 2


def test_no_matching_record_when_filters_match_nothing(store):
    store.record("m", embedding=basis(0), domain="work")
    r = store.recall_with_response(query_embedding=basis(0), domain="health")
    assert r["results"] == []
    assert r["coverage"]["outcome"] == "no_matching_record"
    assert r["coverage"]["candidate_count"] == 0
    assert r["retrieval_limits"]["has_post_filters"] is True


def test_strong_match_envelope(store):
    rids = [store.record(f"m{i}", embedding=basis(0, 1 + i, 0.99 - 0.05 * i)) for i in range(5)]
    r = store.recall_with_response(query_embedding=basis(0), top_k=5)
    assert [x["rid"] for x in r["results"]] == rids
    assert r["certainty_reasons"][0] == "Strong semantic match (top similarity: 99%)"
    assert r["confidence"] >= 0.6 and r["hints"] == []
    s = r["retrieval_summary"]
    assert s["score_spread"] == pytest.approx(r["results"][0]["score"] - r["results"][-1]["score"])
    assert s["candidate_count"] == 5
    assert r["retrieval_limits"]["requested_top_k"] == 5
    assert r["retrieval_limits"]["fetch_k"] == 5


def test_label_requests_never_repeat_for_a_query(store):
    for i in range(5):
        store.record(f"m{i}", embedding=basis(0, 1 + i, 0.9 - 0.1 * i))
    asked = []
    for _ in range(4):
        asked.append(store.recall_with_response(query_embedding=basis(0))["coverage"]["label_request"])
    assert [len(a) for a in asked] == [2, 2, 1, 0]
    flat = [rid for a in asked for rid in a]
    assert len(set(flat)) == 5
    assert value(store, "SELECT COUNT(*) FROM label_requests") == 5
    # Nearest the gate (0.25) first: similarity 0.5 before 0.6.
    sims = {x["rid"]: x["scores"]["similarity"]
            for x in store.recall(query_embedding=basis(0), skip_reinforce=True)}
    assert [round(sims[rid], 6) for rid in asked[0]] == [0.5, 0.6]


def test_labelled_rid_is_not_requested(store):
    a = store.record("a", embedding=basis(0, 1, 0.3))
    store.record("b", embedding=basis(0, 2, 0.9))
    store.recall(query_embedding=basis(0))  # impressions under this query
    store.recall_feedback(a, "relevant")
    r = store.recall_with_response(query_embedding=basis(0), skip_reinforce=True)
    assert a not in r["coverage"]["label_request"]
    assert len(r["coverage"]["label_request"]) == 1


def test_count_question_gets_the_structural_hint_first(text_db):
    text_db.record("release notes for the latest version")
    r = text_db.recall_with_response(query="how many notes mention the latest release")
    assert r["confidence"] < 0.6
    assert r["hints"][0]["hint_type"] == "structural"
    assert r["hints"][0]["suggestion"].startswith("This looks like a count.")
    assert r["retrieval_summary"]["sources_used"] == ["hnsw", "fts5"]


def test_domain_and_procedural_hints(store):
    for i in range(3):
        store.record(f"h{i}", embedding=basis(0, 1 + i, 0.3), domain="health")
    store.record("g", embedding=basis(5), domain="general")
    store.record("w", embedding=basis(6), domain="work")
    store.record("p", embedding=basis(7), memory_type="procedural")
    r = store.recall_with_response(query_embedding=basis(0), query="how to stay fit",
                                   domain="health")
    hints = {h["hint_type"]: h for h in r["hints"]}
    assert hints["domain"]["suggestion"] == (
        "Results only from 'health' domain. Other domains available: work. Consider "
        "cross-domain search if relevant.")
    assert hints["memory_type"]["suggestion"] == (
        "1 procedural memories exist but weren't retrieved. Try filtering by "
        "memory_type='procedural'.")
    order = [h["hint_type"] for h in r["hints"]]
    assert order.index("domain") < order.index("memory_type")


def test_entity_hint_names_graph_entities_missing_from_results(store):
    store.relate("Alice", "Bob", "works_with")
    store.record("unrelated", embedding=basis(0))
    r = store.recall_with_response(query_embedding=basis(3), query="what did Alice and Bob say")
    [hint] = [h for h in r["hints"] if h["hint_type"] == "entity"]
    assert hint["related_entities"] == ["Alice", "Bob"]
    assert hint["suggestion"] == (
        "Related entities found but not in results: Alice, Bob. Try mentioning them.")


def test_recall_with_response_argument_checks(store, embedder):
    with pytest.raises(ValueError, match="Must provide either query or query_embedding"):
        store.recall_with_response()
    with pytest.raises(TypeError, match="argument 'time_window'"):
        store.recall_with_response(query_embedding=basis(0), time_window=[0.0, 1.0])
    store.close()
    with pytest.raises(RuntimeError, match="KorvaneDB is closed"):
        store.recall_with_response()


# ------------------------------------------------------------------ refine


def test_refine_drops_seen_rids_and_reinforces_nothing(store):
    rids = [store.record(f"m{i}", embedding=basis(0, 1 + i, 0.9 - 0.1 * i)) for i in range(4)]
    before = value(store, "SELECT COUNT(*) FROM recall_impressions")
    r = store.recall_refine(basis(0), refinement_embedding=basis(0), original_rids=rids[:2])
    assert list(r) == RESPONSE_KEYS
    assert [x["rid"] for x in r["results"]] == rids[2:]
    # The envelope describes the unfiltered results.
    assert r["retrieval_summary"]["top_similarity"] == pytest.approx(0.9, abs=1e-6)
    assert value(store, "SELECT COUNT(*) FROM recall_impressions") == before
    assert value(store, "SELECT SUM(access_count) FROM memories") == 0
    # Without original_rids nothing is dropped.
    r = store.recall_refine(basis(0), refinement_embedding=basis(0))
    assert [x["rid"] for x in r["results"]] == rids


def test_refine_blends_towards_the_refinement(store):
    a = store.record("a", embedding=basis(0))
    b = store.record("b", embedding=basis(1))
    r = store.recall_refine(basis(0), refinement_embedding=basis(1), top_k=1)
    assert [x["rid"] for x in r["results"]] == [b]
    top = r["results"][0]["scores"]["similarity"]
    assert top == pytest.approx(0.6 / math.sqrt(0.52), abs=1e-5)
    r = store.recall_refine(basis(1), refinement_embedding=basis(0), top_k=1)
    assert r["results"][0]["rid"] == a


def test_rejected_rids_get_a_label_and_stay_out_of_the_refined_results(store):
    rids = [store.record(f"m{i}", embedding=basis(0, 1 + i, 0.9 - 0.1 * i)) for i in range(3)]
    served = [x["rid"] for x in store.recall(query_embedding=basis(0), top_k=2)]
    assert store.reject_recalled(served) == 2
    labels = rows(store, "SELECT rid, source, polarity, weight FROM ranking_labels ORDER BY rid")
    assert labels == [{"rid": rid, "source": "rejected_refine", "polarity": -1, "weight": 0.5}
                      for rid in sorted(served)]
    r = store.recall_refine(basis(0), refinement_embedding=basis(0, 3, 0.5), original_rids=served)
    assert [x["rid"] for x in r["results"]] == [rids[2]]
    # Refine itself writes no label.
    assert value(store, "SELECT COUNT(*) FROM ranking_labels") == 2


def test_refine_embeds_the_refinement_text_only_without_a_vector(embedder):
    db = korvanedb.KorvaneDB(embedder=embedder)
    hello = embedder.encode("hello")
    original = embedder.encode("x")
    rid = db.record("hello", embedding=hello)
    embedder.calls.clear()
    r = db.recall_refine(original, refinement_text="ignored", refinement_embedding=hello)
    assert embedder.calls == []
    assert r["results"][0]["rid"] == rid
    db.recall_refine(original, refinement_text="hello")
    assert embedder.calls == ["hello"]
    with pytest.raises(ValueError, match="Must provide either refinement_text or "
                                         "refinement_embedding"):
        db.recall_refine(original)
    db.close()


@pytest.mark.parametrize("kwargs,exc,text", [
    ({"original_rids": "abc"}, TypeError, "argument 'original_rids'"),
    ({"original_rids": None}, TypeError, "argument 'original_rids'"),
    ({"top_k": -1}, OverflowError, None),
])
def test_refine_argument_errors(store, kwargs, exc, text):
    with pytest.raises(exc, match=text):
        store.recall_refine(basis(0), refinement_embedding=basis(0), **kwargs)


def test_refine_vector_lengths(store):
    store.record("m", embedding=basis(0))
    # The blend has the shorter length, which the store refuses.
    with pytest.raises(RuntimeError, match="dimension mismatch: expected 16, got 4"):
        store.recall_refine([1.0] * 4, refinement_embedding=[1.0] * DIM)
    with pytest.raises(RuntimeError, match="dimension mismatch: expected 16, got 0"):
        store.recall_refine([], refinement_embedding=[])
    # Two zero vectors blend to the zero vector, passed on as it is.
    r = store.recall_refine([0.0] * DIM, refinement_embedding=[0.0] * DIM)
    assert r["retrieval_summary"]["top_similarity"] == 0.0


def test_refine_signature_and_closed_check(store):
    assert store.recall_refine.__text_signature__ == (
        "($self, original_query_embedding, refinement_text=None, refinement_embedding=None, "
        "original_rids=..., top_k=10, namespace=None, domain=None, source=None)")
    store.close()
    with pytest.raises(RuntimeError, match="KorvaneDB is closed"):
        store.recall_refine(basis(0))


# ---------------------------------------------------------------- feedback


@pytest.mark.parametrize("verdict,polarity", [
    ("irrelevant", -1),
    ("relevant", 1),
    ("Irrelevant", 1),
    ("meh", 1),
])
def test_feedback_row_counter_and_label(store, verdict, polarity):
    rid = store.record("m", embedding=basis(0))
    store.recall(query_embedding=basis(0))
    q = basis(0, 1, 0.5)
    assert store.recall_feedback(rid, verdict, query_text="the query", query_embedding=q,
                                 score_at_retrieval=0.75, rank_at_retrieval=3) is None
    [row] = rows(store, "SELECT query_text, query_embedding, rid, feedback, score_at_retrieval, "
                        "rank_at_retrieval, created_at FROM recall_feedback")
    assert row["query_text"] == "the query" and row["rid"] == rid and row["feedback"] == verdict
    assert row["query_embedding"] == struct.pack(f"<{DIM}f", *q)
    assert row["score_at_retrieval"] == 0.75 and row["rank_at_retrieval"] == 3
    assert row["created_at"] > 0
    assert value(store, "SELECT feedback_count FROM learned_weights WHERE id = 1") == 1
    assert rows(store, "SELECT rid, source, polarity, weight FROM ranking_labels") == [
        {"rid": rid, "source": "explicit", "polarity": polarity, "weight": 1.0}]


def test_feedback_for_an_unserved_rid_writes_no_label(store):
    store.recall_feedback("no-such-rid", "irrelevant")
    store.recall_feedback("no-such-rid", "relevant")
    assert rows(store, "SELECT query_text, query_embedding, score_at_retrieval, "
                       "rank_at_retrieval FROM recall_feedback") == [
        {"query_text": None, "query_embedding": None, "score_at_retrieval": None,
         "rank_at_retrieval": None}] * 2
    assert value(store, "SELECT feedback_count FROM learned_weights WHERE id = 1") == 2
    assert value(store, "SELECT COUNT(*) FROM ranking_labels") == 0


def test_feedback_without_a_weights_row_still_succeeds(store):
    store._conn.execute("DELETE FROM learned_weights")
    store._conn.commit()
    store.recall_feedback("r", "relevant")
    assert value(store, "SELECT COUNT(*) FROM recall_feedback") == 1


def test_feedback_on_an_encrypted_store_seals_the_query(tmp_path):
    db = korvanedb.KorvaneDB(str(tmp_path / "s.db"), embedding_dim=DIM,
                             encryption_key=bytes(range(32)))
    q = basis(0)
    db.recall_feedback("r", "relevant", query_text="secret question", query_embedding=q)
    [row] = rows(db, "SELECT query_text, query_embedding FROM recall_feedback")
    assert row["query_text"] is not None and "secret" not in row["query_text"]
    assert row["query_embedding"] != struct.pack(f"<{DIM}f", *q)
    db.close()


@pytest.mark.parametrize("kwargs,exc,text", [
    ({"rank_at_retrieval": 2 ** 31}, OverflowError, None),
    ({"rank_at_retrieval": 1.5}, TypeError, "argument 'rank_at_retrieval'"),
    ({"query_embedding": "abc"}, TypeError, "argument 'query_embedding'"),
    ({"feedback": None}, TypeError, "argument 'feedback'"),
])
def test_feedback_argument_errors(store, kwargs, exc, text):
    args = {"rid": "r", "feedback": "relevant", **kwargs}
    with pytest.raises(exc, match=text):
        store.recall_feedback(**args)
    assert value(store, "SELECT COUNT(*) FROM recall_feedback") == 0


def test_feedback_on_closed_store(store):
    store.close()
    with pytest.raises(RuntimeError, match="KorvaneDB is closed"):
        store.recall_feedback("r", "relevant")
