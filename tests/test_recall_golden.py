"""Recall results on fixed stores, compared with a recorded golden file.

The stores are built from seeded data with creation times in the future, so
no score depends on the wall clock (a memory's age counts as zero). Each
query's answer is kept as (text, score, reasons) in order. Rids are random,
so the text names each memory.

Scores are compared with a relative tolerance of 1e-12: the similarity
kernels may group their additions differently from the code that recorded
the file, which moves only the last bits of a double. Everything else (the
memories, their order and their reasons) must match exactly.

    python tests/test_recall_golden.py   # rewrites the golden file
"""
import json
import math
import os
import random
import sys

import pytest

import korvanedb

GOLDEN = os.path.join(os.path.dirname(__file__), "golden", "recall_golden.json")
SCORE_REL_TOL = 1e-12

DIM = 32
CLUSTERS = 12
# More rows than the fallback lane's small-store limit, so its large-store
# thresholds and the full scan run, and enough for the full-text statements
# to run side by side.
VECTOR_ROWS = 8400
FUTURE = 4.0e9  # every creation time is after any test run: ages are 0

TYPES = ["episodic", "semantic", "procedural"]
DOMAINS = ["general", "work", "health"]
SOURCES = ["user", "agent"]
NAMESPACES = ["default", "team"]
WORDS = ["river", "garden", "invoice", "piano", "harbor", "engine", "letter", "meadow",
         "ticket", "lantern", "orchard", "comet"]


def _unit(v):
    n = math.sqrt(sum(x * x for x in v))
    return [x / n for x in v]


def _vector_store_data():
    rng = random.Random(20261214)
    centres = [[rng.gauss(0.0, 1.0) for _ in range(DIM)] for _ in range(CLUSTERS)]
    rows = []
    for i in range(VECTOR_ROWS):
        c = i % CLUSTERS
        v = _unit([x + 0.35 * rng.gauss(0.0, 1.0) for x in centres[c]])
        # A few memories far from every centre, and a few important ones.
        if i % 97 == 0:
            v = _unit([rng.gauss(0.0, 1.0) for _ in range(DIM)])
        importance = 0.5
        if i % 11 == 0:
            importance = 0.9
        elif i % 13 == 0:
            importance = 0.3
        rows.append(dict(
            text=f"note {i} on the {WORDS[c]} and the {WORDS[(i * 7) % len(WORDS)]}",
            embedding=v,
            importance=importance,
            memory_type=TYPES[i % 3],
            domain=DOMAINS[(i // 3) % 3],
            source=SOURCES[(i // 9) % 2],
            namespace=NAMESPACES[(i // 5) % 2],
            certainty=round(0.5 + (i % 50) / 100.0, 2),
            valence=[-0.6, 0.0, 0.0, 0.7][i % 4],
            created_at=FUTURE + i * 60.0,
        ))
    return centres, rows


def _near(rng, v, spread):
    return _unit([x + spread * rng.gauss(0.0, 1.0) for x in v])


def _vector_queries(centres, rows):
    rng = random.Random(7)
    q = [_near(rng, rows[i]["embedding"], 0.05) for i in (3, 40, 777, 2048, 4999)]
    far = _unit([rng.gauss(0.0, 1.0) for _ in range(DIM)])
    window = (FUTURE + 1000 * 60.0, FUTURE + 3000 * 60.0)
    return {
        "vector_top10": dict(query_embedding=q[0]),
        "vector_top3": dict(query_embedding=q[1], top_k=3),
        "vector_top50": dict(query_embedding=q[2], top_k=50),
        "vector_unrelated": dict(query_embedding=far, top_k=10),
        "vector_centre": dict(query_embedding=_unit(centres[5]), top_k=20),
        "hybrid_text": dict(query="piano harbor", query_embedding=q[3]),
        "hybrid_text_filtered": dict(query="orchard ticket comet", query_embedding=q[2],
                                     namespace="team", memory_type="episodic"),
        # Far from every memory, so nothing scores high and the lexical rescue
        # runs.
        "hybrid_rescue": dict(query="lantern before the meadow", query_embedding=far),
        "filter_type": dict(query_embedding=q[0], memory_type="semantic"),
        "filter_domain_source": dict(query_embedding=q[1], domain="work", source="agent"),
        "filter_namespace": dict(query_embedding=q[2], namespace="team", top_k=15),
        "filter_certainty": dict(query_embedding=q[3], certainty_min=0.9),
        "time_window": dict(query_embedding=q[4], time_window=window),
        "order_certainty": dict(query_embedding=q[4], order="certainty"),
        "order_recency": dict(query_embedding=q[0], order="recency", top_k=5),
        "min_score_ratio": dict(query_embedding=q[1], min_score_ratio=0.9),
    }


TEXT_ROWS = [
    "Alice moved to Berlin in March 2021 and started at the harbor office",
    "Bob repaired the old piano in the garden shed",
    "The invoice for the river cruise was paid on 2022-05-01",
    "Alice and Bob met at the comet festival in Lisbon",
    "I feel sad about the failed engine test",
    "The team celebrated a great success with the new engine",
    "Carol keeps her lantern collection in the orchard house",
    "A letter from Dave arrived about the meadow project",
    "The ticket to Berlin costs forty euros",
    "Remember to water the garden every morning",
]


def _text_store_rows():
    rows = []
    for round_ in range(30):
        for j, text in enumerate(TEXT_ROWS):
            rows.append(dict(text=f"{text} (entry {round_})",
                             importance=0.9 if (round_ + j) % 7 == 0 else 0.5,
                             created_at=FUTURE + (round_ * 10 + j) * 60.0))
    return rows


# Only lanes whose scores do not read the wall clock: the claims and graph
# lanes weigh facts by the age of their links, which a fixed file cannot hold.
TEXT_QUERIES = {
    "text_plain": dict(query="water the garden in the morning"),
    "text_lexical": dict(query="invoice river cruise", top_k=5),
    "text_sentiment": dict(query="I am sad about the problem with the engine"),
    "text_event_window": dict(query="invoice cruise", event_after=1.6e9, event_before=1.7e9),
    "text_diverse": dict(query="garden", top_k=25),
}


def _answers(db, queries):
    out = {}
    for name, kwargs in queries.items():
        results = db.recall(skip_reinforce=True, **{"top_k": 10, **kwargs})
        out[name] = [[r["text"], r["score"].hex(), r["why_retrieved"]] for r in results]
    return out


def _reopened(path, dim, rows):
    # Reopened, so the vector index is built at open from the stored rows in
    # one pass, not by background compactions whose timing varies.
    db = korvanedb.KorvaneDB(path, embedding_dim=dim)
    for row in rows:
        db.record(row.pop("text"), **row)
    db.close()
    return korvanedb.KorvaneDB(path, embedding_dim=dim)


def _record_all(folder):
    centres, rows = _vector_store_data()
    queries = _vector_queries(centres, rows)
    db = _reopened(os.path.join(folder, "vectors.db"), DIM, rows)
    try:
        answers = _answers(db, queries)
    finally:
        db.close()
    db = _reopened(os.path.join(folder, "texts.db"), 64, _text_store_rows())
    try:
        answers.update(_answers(db, TEXT_QUERIES))
    finally:
        db.close()
    return answers


@pytest.fixture(scope="module")
def answers(tmp_path_factory):
    return _record_all(str(tmp_path_factory.mktemp("golden")))


@pytest.fixture(scope="module")
def golden():
    with open(GOLDEN, encoding="utf-8") as f:
        return json.load(f)


def test_every_query_kind_has_a_non_trivial_golden_answer(golden):
    assert set(golden) == set(_vector_queries(*_vector_store_data())) | set(TEXT_QUERIES)
    # The fixture must exercise the lanes it is meant to: the fallback lane
    # and the diversity selection only matter when answers are long.
    assert sum(len(v) for v in golden.values()) > 150
    assert len(golden["vector_top50"]) == 50


@pytest.mark.parametrize("name", sorted(set(_vector_queries(*_vector_store_data())) |
                                        set(TEXT_QUERIES)))
def test_recall_matches_golden(answers, golden, name):
    got, want = answers[name], golden[name]
    assert [(t, why) for t, _, why in got] == [(t, why) for t, _, why in want]
    for (text, g, _), (_, w, _) in zip(got, want):
        gs, ws = float.fromhex(g), float.fromhex(w)
        assert math.isclose(gs, ws, rel_tol=SCORE_REL_TOL, abs_tol=0.0), (text, gs, ws)


if __name__ == "__main__":
    os.makedirs(os.path.dirname(GOLDEN), exist_ok=True)
    import tempfile
    with tempfile.TemporaryDirectory() as folder:
        recorded = _record_all(folder)
    with open(GOLDEN, "w", encoding="utf-8") as f:
        json.dump(recorded, f, indent=1, ensure_ascii=False, sort_keys=True)
        f.write("\n")
    print(f"wrote {GOLDEN}: {sum(len(v) for v in recorded.values())} results", file=sys.stderr)
