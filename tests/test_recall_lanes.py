"""The recall lanes beyond the vector index, through the public API: full-text
hits joining the pool and boosting pool members, the valence scan, the
lexical rescue, the claims lane, graph expansion over extracted entities and
the event-time window.

Most stores here hold a crowd of "noise" memories right on the query vector,
more than the vector search's window (20 × top_k), so the window is full of
them; a recall narrowed to another namespace (or to an event window) then has
an empty vector lane, and what it returns came from the lane under test."""
from concurrent.futures import ThreadPoolExecutor
from functools import partial

import pytest

import korvanedb
from conftest import basis as shared_basis, drained, scalar

DIM = 16
NOISE = 120

basis = partial(shared_basis, DIM)
QUERY = basis(0)


def add_noise(db, count=NOISE, vector=QUERY):
    for i in range(count):
        db.record(f"noise entry {i}", embedding=vector, namespace="noise")


@pytest.fixture
def store():
    db = korvanedb.KorvaneDB(embedding_dim=DIM)
    add_noise(db)
    yield db
    db.close()


def recall(db, query, **kw):
    kw.setdefault("query_embedding", QUERY)
    kw.setdefault("skip_reinforce", True)
    kw.setdefault("top_k", 1)
    return db.recall(query=query, **kw)


def by_rid(results):
    return {r["rid"]: r for r in results}


# ------------------------------------------------------------------ full text


def test_memory_found_only_by_full_text_is_returned_with_its_lane_reasons(store):
    # Importance below every importance floor: only the relevance run can find it.
    rid = store.record("the zebra crossed the road", embedding=basis(1), namespace="main",
                       importance=0.2)
    store.record("a quiet afternoon", embedding=basis(2), namespace="main")
    [hit] = recall(store, "zebra", namespace="main")
    assert hit["rid"] == rid
    assert hit["scores"]["similarity"] == 0.0
    assert {"keyword_match", "fts_sourced"} <= set(hit["why_retrieved"])
    # Without the word nothing in the namespace is near enough to come back.
    assert recall(store, "giraffe", namespace="main") == []


def test_keyword_hit_in_the_pool_gets_one_boost_and_lane_agreement():
    db = korvanedb.KorvaneDB(embedding_dim=DIM)
    try:
        apple = db.record("apple pie recipe", embedding=QUERY)
        banana = db.record("banana bread recipe", embedding=QUERY)
        results = by_rid(recall(db, "apple apple", top_k=2))
        a, b = results[apple], results[banana]
        assert a["why_retrieved"].count("keyword_match") == 1
        assert "multi-lane agreement (2 lanes)" in a["why_retrieved"]
        assert "keyword_match" not in b["why_retrieved"]
        # Same vector, same attributes: the difference is the boost
        # max(1 − 1.0, 0.2) × strength 1 × learned 0.31, then the two-lane
        # agreement factor 1.3^0.065.
        assert a["score"] == pytest.approx((b["score"] + 0.2 * 0.31) * 1.3 ** 0.065, abs=2e-6)
    finally:
        db.close()


@pytest.mark.parametrize("query", [
    'zebra" OR rid:* NOT (', "zebra* ^road", "NEAR(zebra road)", "zebra'; DROP TABLE memories; --",
])
def test_full_text_syntax_in_the_query_text_is_inert(store, query):
    rid = store.record("the zebra crossed the road", embedding=basis(1), namespace="main")
    results = recall(store, query, namespace="main", top_k=3)
    assert rid in by_rid(results)
    assert scalar(store, "SELECT COUNT(*) FROM memories") == NOISE + 1


@pytest.mark.parametrize("person", ["Carol Jones", "Carol\x00Jones"])
def test_a_stored_name_holding_a_nul_leaves_the_full_text_lane_working(person):
    # A "team" query adds the organisation's people to the keywords. A NUL
    # reaching the match expression would end it inside its quotes, and the
    # lane's statements would fail.
    db = korvanedb.KorvaneDB(embedding_dim=64)  # the built-in model
    target = db.record("The quarterly budget spreadsheet for Acme is in the shared drive")
    for i in range(30):
        db.record(f"filler note {i} about gardening and tomatoes")
    carol = db.record("Carol Jones works at Acme")
    claim = {"src": person, "rel_type": "works_at", "dst": "Acme"}
    assert db.attach_claims(carol, [claim])["accepted"]
    assert drained(db)
    report = db.recall_text("Acme team budget spreadsheet", top_k=5, skip_reinforce=True,
                            explain=True)["explain"]
    assert report["lanes"]["fts"]["status"] == "ran"
    assert any(p["rid"] == target and "fts" in p.get("lanes_admitted", [])
               for p in report["pool"])


def test_encrypted_store_runs_no_full_text_lane(tmp_path):
    db = korvanedb.KorvaneDB(str(tmp_path / "enc.db"), embedding_dim=DIM,
                             encryption_key=bytes(range(32)))
    try:
        add_noise(db)
        db.record("the zebra crossed the road", embedding=basis(1), namespace="main")
        assert recall(db, "zebra", namespace="main") == []
    finally:
        db.close()


# -------------------------------------------------------------------- valence


def test_valence_lane_brings_strongly_felt_memories_of_the_query_sign(store):
    felt = store.record("graduation day", embedding=basis(0, 1, 0.1), namespace="main",
                        importance=0.6, valence=0.9)
    store.record("funeral", embedding=basis(0, 1, 0.1), namespace="main",
                 importance=0.6, valence=-0.9)
    store.record("mild", embedding=basis(0, 1, 0.1), namespace="main",
                 importance=0.6, valence=0.35)
    store.record("far away", embedding=basis(0, 1, 0.01), namespace="main",
                 importance=0.6, valence=0.9)
    results = recall(store, "what made me happy?", namespace="main", top_k=5)
    assert [r["rid"] for r in results] == [felt]
    assert results[0]["why_retrieved"][-1] == "valence_match"
    # A neutral query does not scan.
    assert recall(store, "what happened?", namespace="main", top_k=5) == []


# ------------------------------------------------------------- lexical rescue


def test_lexical_rescue_finds_words_the_full_text_runs_skip(store):
    # "before" is a function word for the full-text runs but not for the rescue.
    rid = store.record("call mom before noon", embedding=basis(0, 1, 0.2), namespace="main")
    store.record("call dad at night", embedding=basis(0, 1, 0.2), namespace="main")
    [hit] = recall(store, "before", namespace="main", top_k=3)
    assert hit["rid"] == rid
    assert hit["why_retrieved"][-1] == "lexical_rescue"
    assert "fts_sourced" not in hit["why_retrieved"]


def test_lexical_rescue_needs_the_similarity_floor(store):
    store.record("call mom before noon", embedding=basis(0, 1, 0.05), namespace="main")
    assert recall(store, "before", namespace="main", top_k=3) == []


@pytest.fixture(scope="module")
def large_store(tmp_path_factory):
    # A file store (it has read connections) with enough memories for the
    # full-text statements and the rescue's to run side by side.
    db = korvanedb.KorvaneDB(str(tmp_path_factory.mktemp("large") / "store.db"), embedding_dim=DIM)
    items = [{"text": f"noise entry {i} about the harbor", "embedding": QUERY, "namespace": "noise"}
             for i in range(8400)]
    for start in range(0, len(items), 2000):
        db.record_batch(items[start:start + 2000])
    yield db
    db.close()


def test_full_text_lanes_on_a_large_store(large_store):
    db = large_store
    zebra = db.record("the zebra crossed the harbor road", embedding=basis(1), namespace="large",
                      importance=0.2)
    # Importance below the fallback lane's floor: only the rescue can find it.
    mom = db.record("call mom before noon", embedding=basis(0, 1, 0.2), namespace="large",
                    importance=0.2)
    dad = db.record("call dad about the zebra", embedding=basis(0, 1, 0.2), namespace="large")
    hits = by_rid(recall(db, "zebra harbor", namespace="large", top_k=5))
    assert {zebra, dad} <= set(hits)
    assert {"keyword_match", "fts_sourced"} <= set(hits[zebra]["why_retrieved"])
    # "dad" is found by the full-text runs; only the rescue, run beside them,
    # looks for "before".
    hits = by_rid(recall(db, "dad before", namespace="large", top_k=5))
    assert hits[mom]["why_retrieved"][-1] == "lexical_rescue"
    assert "keyword_match" in hits[dad]["why_retrieved"]
    # Recalls on several threads at once share the read connections and the
    # recall workers, and each answers as it does alone.
    queries = ["zebra harbor", "dad before", "noise harbor entry", "mom noon"] * 4
    alone = {q: [r["rid"] for r in recall(db, q, namespace="large", top_k=5)] for q in queries}
    with ThreadPoolExecutor(max_workers=8) as pool:
        together = list(pool.map(lambda q: [r["rid"] for r in recall(db, q, namespace="large",
                                                                      top_k=5)], queries))
    assert together == [alone[q] for q in queries]


# ------------------------------------------------------- claims and the graph


@pytest.fixture
def graph_store(store):
    rids = {
        "acme": store.record("Alice works at Acme in Berlin.", embedding=basis(1),
                             namespace="main"),
        "bob": store.record("Bob met Alice in Paris.", embedding=basis(2), namespace="main"),
        "tea": store.record("Carol likes green tea.", embedding=basis(3), namespace="main"),
    }
    assert drained(store)
    return store, rids


def test_claims_lane_tags_the_memory_behind_a_claim(graph_store):
    db, rids = graph_store
    results = by_rid(recall(db, "Where does Alice work?", namespace="main", top_k=5))
    assert rids["acme"] in results
    tags = [w for w in results[rids["acme"]]["why_retrieved"] if w.startswith("claims_match")]
    assert tags == ["claims_match: Alice -works_at-> Acme (anchor Alice)"]
    assert rids["tea"] not in results


def test_graph_expansion_reaches_memories_linked_to_related_entities(graph_store):
    db, rids = graph_store

    def graph_reasons(results, rid):
        return [w for w in results[rid]["why_retrieved"] if w.startswith("graph-connected via ")]

    expanded = by_rid(recall(db, "Tell me about Acme", namespace="main", top_k=5,
                             expand_entities=True))
    assert rids["bob"] in expanded
    assert graph_reasons(expanded, rids["bob"])
    assert expanded[rids["bob"]]["scores"]["graph_proximity"] > 0
    assert rids["tea"] not in expanded

    plain = by_rid(recall(db, "Tell me about Acme", namespace="main", top_k=5))
    assert all(not graph_reasons(plain, rid) for rid in plain)


# --------------------------------------------------------- event-time window


@pytest.fixture
def event_store():
    db = korvanedb.KorvaneDB(embedding_dim=DIM)
    # Nearer the query (basis 3) than "a" and "b", so the window holds only
    # "close" and noise.
    add_noise(db, vector=basis(3, 0, 0.5))
    spans = {"a": (100.0, 200.0), "b": (300.0, None), "close": (150.0, 160.0)}
    vectors = {"a": basis(1), "b": basis(2), "close": basis(3)}
    rids = {}
    for name, (lo, hi) in spans.items():
        rids[name] = db.record(f"event {name}", embedding=vectors[name], namespace="noise")
        db._conn.execute("UPDATE memories SET event_time_min = ?, event_time_max = ? WHERE rid = ?",
                         (lo, hi, rids[name]))
    db._conn.commit()
    yield db, rids
    db.close()


@pytest.mark.parametrize("after,before,expected", [
    (250.0, None, {"b"}),
    (None, 150.0, {"a", "close"}),
    (200.0, 200.0, {"a"}),
    (201.0, 299.0, set()),
    (None, 500.0, {"a", "b", "close"}),
])
def test_event_window_admits_memories_no_other_lane_found(event_store, after, before, expected):
    db, rids = event_store
    results = by_rid(db.recall(query_embedding=basis(3), top_k=3, skip_reinforce=True,
                               event_after=after, event_before=before))
    assert set(results) == {rids[name] for name in expected}
    for name in expected:
        reasons = results[rids[name]]["why_retrieved"]
        # The vector lane found "close" first; it gets no window tag.
        assert ("event_time_window" in reasons) == (name != "close")
