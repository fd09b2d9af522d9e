"""Learning the ranking weights through the public API: the report of a
cycle on a fresh store, and a whole run on a constructed store where labelled
recalls (made through `recall` and `recall_feedback`) drive a swap that the
next recall uses, and later evidence against the swapped weights rolls them
back."""
import json
import math

import pytest

import korvanedb

DIM = 128
SEEDED = {
    "w_sim": 0.5,
    "w_decay": 0.2,
    "w_recency": 0.3,
    "gate_tau": 0.25,
    "alpha_imp": 0.8,
    "keyword_boost": 0.31,
}
REPORT_KEYS = [
    "outcome",
    "detail",
    "distinct_episodes",
    "label_counts",
    "generation",
    "train_loss",
    "validation_loss",
    "champion_validation_loss",
    "semantic_anchor_drop_rate",
    "engine_resurface_positive_count",
    "expired_unlabeled_impressions",
]


def axis_mix(i, j, a):
    v = [0.0] * DIM
    v[i] = a
    v[j] = math.sqrt(1.0 - a * a)
    return v


def value(db, sql, *params):
    [v] = db._conn.execute(sql, params).fetchone().values()
    return v


@pytest.fixture
def store():
    db = korvanedb.KorvaneDB(embedding_dim=DIM)
    yield db
    db.close()


def labelled_recall(db, k, prefer_keyword):
    """One recall on its own axis serving a near plain memory and a far one
    whose text matches the query's keyword; feedback marks one of them
    relevant and the other "irrelevant"."""
    query = [0.0] * DIM
    query[k] = 1.0
    near = db.record(f"plain note number {k}", embedding=axis_mix(k, 64 + k, 0.95))
    far = db.record(f"zebra{k} detail", embedding=axis_mix(k, 64 + k, 0.3))
    served = {r["rid"] for r in db.recall(query=f"zebra{k}", query_embedding=query, top_k=5)}
    assert {near, far} <= served
    good, bad = (far, near) if prefer_keyword else (near, far)
    db.recall_feedback(good, "useful")
    db.recall_feedback(bad, "irrelevant")


def test_fresh_store_reports_too_few_episodes_and_changes_nothing(store):
    assert store.last_learning_report() is None
    text = store.run_learning()
    report = json.loads(text)
    assert list(report) == REPORT_KEYS
    assert text == (
        '{"outcome":"insufficient_evidence","detail":"0 preference-bearing episodes < 50 '
        'required (implicit-only path)","distinct_episodes":0,"label_counts":{},"generation":0,'
        '"train_loss":null,"validation_loss":null,"champion_validation_loss":null,'
        '"semantic_anchor_drop_rate":null,"engine_resurface_positive_count":0,'
        '"expired_unlabeled_impressions":0}'
    )
    assert store.last_learning_report() == text
    assert store.learned_weights() == {**SEEDED, "generation": 0}
    assert value(store, "SELECT COUNT(*) FROM learned_weights_history") == 0


def test_labelled_recalls_swap_the_weights_recall_then_uses_and_a_rollback_restores(store):
    for k in range(30):
        labelled_recall(store, k, prefer_keyword=True)
    report = json.loads(store.run_learning())
    assert report["outcome"] == "swapped", report["detail"]
    assert report["distinct_episodes"] == 30
    assert report["label_counts"] == {"explicit": 60}
    assert report["validation_loss"] < report["champion_validation_loss"] - 0.02

    weights = store.learned_weights()
    assert weights["generation"] == 1
    assert weights["keyword_boost"] > SEEDED["keyword_boost"]
    assert all(abs(weights[k] - SEEDED[k]) <= 0.05 + 1e-12 for k in SEEDED)
    stored = json.loads(
        value(store, "SELECT weights_json FROM learned_weights_history WHERE status = 'active'")
    )
    assert stored == weights
    assert json.loads(store.last_learning_report()) == report

    # The next recall ranks with the champion and says so in its impressions.
    labelled_recall(store, 30, prefer_keyword=True)
    assert value(store, "SELECT MAX(weight_generation) FROM recall_impressions") == 1

    # The same evidence never drives a second fit.
    assert json.loads(store.run_learning())["outcome"] == "no_new_evidence"

    # Twenty recalls after the swap where the caller wants the opposite.
    for k in range(31, 51):
        labelled_recall(store, k, prefer_keyword=False)
    back = json.loads(store.run_learning())
    assert back["outcome"] == "rolled_back", back["detail"]
    # The recall labelled right after the swap counts among them too.
    assert back["detail"].endswith("over 21 episodes")
    assert store.learned_weights() == {**SEEDED, "generation": 1}
    assert value(store, "SELECT status FROM learned_weights_history WHERE generation = 1") == (
        "rolled_back"
    )


@pytest.mark.parametrize(
    "call",
    [
        lambda db: db.run_learning(),
        lambda db: db.last_learning_report(),
        lambda db: db.learned_weights(),
    ],
    ids=["run_learning", "last_learning_report", "learned_weights"],
)
def test_closed_store_refuses(call):
    db = korvanedb.KorvaneDB()
    db.close()
    with pytest.raises(RuntimeError, match="KorvaneDB is closed"):
        call(db)
