"""Rollup telemetry through the public API: noting served rollups, their
expansions and selections, idempotent finalisation, and the reports and
example exports with their keys and caps."""
import math

import pytest

import korvanedb

OUTCOME_EXAMPLE_KEYS = {
    "export_schema_version", "impression_id", "query_hash", "namespace", "rollup_rid",
    "rollup_rank", "rollup_score", "child_rid", "child_rank", "returned_child_count",
    "selected", "corrected", "created_at", "outcome_finalized_at",
}
MEMBERSHIP_EXAMPLE_KEYS = {
    "export_schema_version", "impression_id", "query_key", "namespace", "rollup_rid",
    "rollup_rank", "rollup_score", "requested_count", "query_shape", "child_rid", "child_rank",
    "child_score", "returned_child_count", "returned", "omitted_positive", "positive",
    "corrected", "omission_source", "impression_created_at", "outcome_finalized_at",
}
DIM = 8


@pytest.fixture
def store():
    db = korvanedb.KorvaneDB(embedding_dim=DIM)
    yield db
    db.close()


def vec(i):
    v = [0.0] * DIM
    v[i % DIM] = 1.0
    return v


def record(db, text, ns="team"):
    return db.record(text, embedding=vec(len(text)), namespace=ns)


@pytest.fixture
def served(store):
    """A rollup served for "q" and expanded into children a (0.5) and b,
    and a record of its namespace stored before it was served."""
    missing = record(store, "the record the rollup left out")
    rollup = record(store, "weekly rollup")
    imp = store.note_rollup_impression_features(
        rollup, "q", rank=1, score=0.75, requested_count=3, query_shape=" List "
    )
    assert store.note_rollup_expansion_features(imp, ["a", "b"], [0.5, None]) == 2
    return store, missing, imp


def test_a_record_stored_after_serving_cannot_be_omitted(served):
    db, _, imp = served
    late = record(db, "written after the rollup was served")
    with pytest.raises(RuntimeError, match="was not available when rollup impression"):
        db.finalize_rollup_outcome(imp, [], omitted_child_rids=[late])


def test_served_rollup_is_finalised_once_and_exported(served):
    db, missing, imp = served
    assert db.note_rollup_selection(imp, "a") is True
    assert db.note_rollup_selection(imp, "a") is False
    assert db.note_rollup_selection(imp, "zz") is False

    assert db.finalize_rollup_outcome(imp, ["a", "a"], omitted_child_rids=[missing]) == 2
    # A retry in another order and with repeats changes nothing.
    assert db.finalize_rollup_outcome(imp, [" a"], [], [missing, missing]) == 2
    with pytest.raises(RuntimeError, match="was finalized with a different outcome"):
        db.finalize_rollup_outcome(imp, ["a", "b"])

    outcome = db.rollup_outcome_examples()
    assert [(e["child_rid"], e["selected"], e["child_rank"]) for e in outcome] == [
        ("a", True, 0),
        ("b", False, 1),
    ]
    assert set(outcome[0]) == OUTCOME_EXAMPLE_KEYS
    assert list(outcome[0]) == sorted(outcome[0])
    assert outcome[0]["rollup_score"] == 0.75 and outcome[0]["returned_child_count"] == 2

    membership = db.rollup_membership_examples(namespace="team")
    assert [(e["child_rid"], e["returned"], e["positive"]) for e in membership] == [
        ("a", True, True),
        ("b", True, False),
        (missing, False, True),
    ]
    added = membership[2]
    assert set(added) == MEMBERSHIP_EXAMPLE_KEYS
    assert added["child_rank"] is None and added["child_score"] is None
    assert added["omission_source"] == "caller_false_negative"
    assert membership[0]["child_score"] == 0.5 and membership[1]["child_score"] is None
    assert membership[0]["query_shape"] == "list" and membership[0]["requested_count"] == 3
    assert db.rollup_membership_examples(namespace="elsewhere") == []

    report = db.rollup_outcome_report(namespace="team")
    assert list(report) == sorted(report)
    assert report["finalized_selected_children"] == 1
    assert report["explicitly_unselected_children"] == 1
    assert report["per_rank"] == [
        {
            "explicit_child_selection_rate": 0.5,
            "expanded_impressions": 1,
            "finalized_corrected_children": 0,
            "finalized_impressions": 1,
            "finalized_returned_children": 2,
            "finalized_selected_children": 1,
            "impressions": 1,
            "rank": 1,
        }
    ]
    assert report["evidence_status"] == "insufficient_evidence"
    membership_report = db.rollup_membership_report()
    assert membership_report["added_child_rate"] == pytest.approx(1 / 3)
    assert membership_report["namespace"] is None and membership_report["since"] is None


def test_empty_log_reports_no_data(store):
    report = store.rollup_outcome_report()
    assert report["evidence_status"] == "no_data"
    assert report["per_rank"] == [] and report["expansion_rate"] is None
    assert len(report["readiness_failures"]) == 6
    assert report["readiness_failures"][5] == (
        "telemetry_completion_rate requires at least 0.80 (observed 0.0000)"
    )
    assert store.rollup_membership_report()["evidence_status"] == "no_data"


def test_impression_ids_given_or_new(store):
    rollup = record(store, "a rollup")
    assert store.note_rollup_impression(rollup, "q", impression_id="  mine ") == "mine"
    assert store.note_rollup_impression(rollup, "q", impression_id="mine") == "mine"
    fresh = store.note_rollup_impression(rollup, "q")
    assert len(fresh) == 36 and fresh != "mine"
    with pytest.raises(RuntimeError, match="impression_id mine was already used"):
        store.note_rollup_impression(rollup, "q", rank=2, impression_id="mine")


def test_default_limits_cap_the_exports(store):
    rollup = record(store, "big rollup")
    sql = [
        "INSERT INTO rollup_impressions (impression_id, rollup_rid, query_hash, namespace, rank, "
        f"score, created_at, expanded_at, outcome_finalized_at) VALUES ('i{i}', '{rollup}', 'h', "
        f"'team', 0, 0.5, {i}, {i}, {i})"
        for i in range(1001)
    ] + [f"INSERT INTO rollup_impression_children VALUES ('i{i}', 'c', 0, NULL)" for i in range(1001)]
    for s in sql:
        store._conn.execute(s)
    store._conn.commit()
    assert len(store.rollup_outcome_examples()) == 1000
    assert len(store.rollup_membership_examples()) == 1000
    assert store.rollup_outcome_examples(limit=0) == []
    assert len(store.rollup_outcome_examples(since=10.0, until=10.0)) == 1


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda db: db.finalize_rollup_outcome("i", [], None), TypeError, "corrected_child_rids"),
        (lambda db: db.finalize_rollup_outcome("i", "ab"), TypeError, "Can't extract `str` to `Vec`"),
        (lambda db: db.note_rollup_expansion("i", "ab"), TypeError, "Can't extract `str` to `Vec`"),
        (lambda db: db.note_rollup_expansion_features("i", ["a"], ["x"]), TypeError,
         "returned_child_scores"),
        (lambda db: db.note_rollup_impression("r", "q", rank=-1), OverflowError, None),
        (lambda db: db.note_rollup_impression("r", "q", rank=2**63), RuntimeError,
         "must be at most 9223372036854775807"),
        (lambda db: db.note_rollup_impression_features("r", "q", requested_count=2**63),
         RuntimeError, "must be at most 9223372036854775807"),
        (lambda db: db.rollup_outcome_examples(since=math.nan), RuntimeError,
         "rollup outcome examples require finite time bounds"),
        (lambda db: db.rollup_outcome_report(since=math.inf), RuntimeError,
         "requires a finite since timestamp"),
        (lambda db: db.note_rollup_selection("i", "a", "Selected"), RuntimeError,
         "source must be 'selected' or 'corrected'"),
        (lambda db: db.note_rollup_expansion_features("nope", [], []), RuntimeError,
         "memory not found: rollup impression: nope"),
    ],
)
def test_bad_arguments_are_refused(store, call, exc, message):
    with pytest.raises(exc, match=message):
        call(store)


def test_unequal_lengths_are_refused_even_when_closed():
    db = korvanedb.KorvaneDB()
    db.close()
    with pytest.raises(ValueError, match="must have equal length"):
        db.note_rollup_expansion_features("i", ["a", "b"], [0.1, 0.2, 0.3])
    with pytest.raises(RuntimeError, match="KorvaneDB is closed"):
        db.note_rollup_expansion_features("i", ["a"], [0.1])
    with pytest.raises(RuntimeError, match="KorvaneDB is closed"):
        db.rollup_outcome_report()


def test_signatures_publish_their_defaults(store):
    assert store.finalize_rollup_outcome.__text_signature__ == (
        "($self, impression_id, selected_child_rids, corrected_child_rids=..., "
        "omitted_child_rids=...)"
    )
    assert store.note_rollup_selection.__text_signature__ == (
        '($self, impression_id, child_rid, source="selected")'
    )
    assert store.rollup_membership_examples.__text_signature__ == (
        "($self, namespace=None, finalized_since=None, finalized_until=None, "
        "limit_impressions=1000)"
    )
