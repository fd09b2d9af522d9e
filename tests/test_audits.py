import time

import pytest

import korvanedb
from conftest import unit_vector

DIM = 8


def add_memory(db, rid, created_at, namespace="default", status="active", state=None, key=None):
    db._conn.execute(
        "INSERT INTO memories (rid, text, created_at, updated_at, last_access, namespace, "
        "consolidation_status, synthesis_state, synthesis_logical_key) "
        "VALUES (?1, 'text', ?2, ?2, ?2, ?3, ?4, ?5, ?6)",
        (rid, created_at, namespace, status, state, key),
    )


def add_op(db, op_type, target, timestamp):
    db._conn.execute(
        "INSERT INTO oplog (op_id, op_type, timestamp, target_rid) VALUES (?1, ?2, ?3, ?4)",
        (f"op-{op_type}-{target}-{timestamp}", op_type, timestamp, target),
    )


# ------------------------------------------------------------ leak candidates


@pytest.fixture
def db():
    store = korvanedb.KorvaneDB(embedding_dim=DIM)
    yield store
    store.close()


def test_empty_log_gives_an_empty_leak_report(db):
    add_memory(db, "m1", 100.0)
    db._conn.commit()
    assert db.audit_leak_candidates() == {
        "window_floor": None,
        "candidate_count": 0,
        "candidate_rids": [],
    }


@pytest.fixture
def leaky(db):
    """A log whose oldest entry is at 1000, and memories around it."""
    add_op(db, "forget", "old", 1000.0)
    add_memory(db, "old", 999.0)  # before the window: never judged
    add_memory(db, "recorded", 1001.0)
    add_op(db, "record", "recorded", 1001.0)
    add_memory(db, "corrected", 1002.0)
    add_op(db, "correct", "corrected", 1002.0)
    add_memory(db, "forgotten", 1003.0, status="tombstoned")
    add_op(db, "forget", "forgotten", 1003.0)
    add_memory(db, "linked", 1004.0, status="consolidated")
    add_op(db, "link", "linked", 1004.0)
    add_memory(db, "replicated", 1005.0)
    db._conn.execute(
        "INSERT INTO replication_apply_log (rid, op_type, source_actor, applied_at) "
        "VALUES ('replicated', 'record', 'peer', 1005.0)"
    )
    add_memory(db, "raw", 1006.0)
    db._conn.commit()
    return db


def test_leak_candidates_are_memories_without_a_logged_write(leaky):
    report = leaky.audit_leak_candidates()
    assert report == {
        "window_floor": 1000.0,
        "candidate_count": 3,
        "candidate_rids": ["raw", "linked", "forgotten"],
    }


@pytest.mark.parametrize(
    "max_rids, listed", [(0, []), (1, ["raw"]), (2**63 + 5, ["raw", "linked", "forgotten"])]
)
def test_leak_limit_narrows_the_list_only(leaky, max_rids, listed):
    report = leaky.audit_leak_candidates(max_rids)
    assert report["candidate_count"] == 3
    assert report["candidate_rids"] == listed


def test_recorded_memories_are_not_leaks(db):
    db.record("through the write path", embedding=unit_vector(DIM, 1))
    add_memory(db, "bypass", time.time() + 60)
    db._conn.commit()
    report = db.audit_leak_candidates()
    assert isinstance(report["window_floor"], float)
    assert report["candidate_rids"] == ["bypass"]


# --------------------------------------------------------- synthesis evidence


def add_dep(db, synthesis, source, namespace="default", direct=1, revision=0):
    db._conn.execute(
        "INSERT INTO synthesis_dependencies (synthesis_rid, source_rid, source_revision_num, "
        "namespace, is_direct) VALUES (?1, ?2, ?3, ?4, ?5)",
        (synthesis, source, revision, namespace, direct),
    )


def add_revisions(db, rid, count):
    for n in range(1, count + 1):
        db._conn.execute(
            "INSERT INTO record_revisions (revision_id, rid, revision_num, prior_text, "
            "prior_metadata, prior_importance, prior_valence, reason, applied_at, hlc, "
            "origin_actor) VALUES (?1, ?2, ?3, '', '{}', 0.5, 0.0, 'test', 0.0, X'00', 'local')",
            (f"rev-{rid}-{n}", rid, n),
        )


@pytest.fixture
def evidence(db):
    """Syntheses with one problem each (and one healthy), in two namespaces."""
    t = iter(range(1, 100))
    add_memory(db, "leaf", next(t))
    add_memory(db, "leaf2", next(t))
    add_revisions(db, "leaf2", 2)
    add_memory(db, "other_leaf", next(t), namespace="other")
    add_memory(db, "dead_leaf", next(t), status="tombstoned")
    add_memory(db, "draft", next(t), state="unverified")

    add_memory(db, "healthy", next(t), state="verified", key="k-healthy")
    add_dep(db, "healthy", "leaf")
    add_dep(db, "healthy", "leaf2", direct=0, revision=2)

    add_memory(db, "dup1", next(t), state="verified", key="k-dup")
    add_memory(db, "dup2", next(t), state="verified", key="k-dup")
    add_memory(db, "dup_elsewhere", next(t), namespace="other", state="verified", key="k-dup")
    for s in ("dup1", "dup2"):
        add_dep(db, s, "leaf")

    add_memory(db, "broken", next(t), state="verified")
    add_dep(db, "broken", "gone", namespace="other")
    add_dep(db, "broken", "other_leaf")
    add_dep(db, "broken", "dead_leaf", direct=0)
    add_dep(db, "broken", "draft", direct=0)
    add_dep(db, "broken", "leaf2", direct=0, revision=1)

    # A cycle that runs through a synthesis of another namespace.
    add_memory(db, "loop_a", next(t), state="verified")
    add_memory(db, "loop_b", next(t), namespace="other", state="verified")
    add_dep(db, "loop_a", "leaf")
    add_dep(db, "loop_a", "loop_b", direct=0)
    add_dep(db, "loop_b", "loop_a", namespace="other")
    add_dep(db, "loop_b", "other_leaf", namespace="other")

    add_memory(db, "retired", next(t), state="verified", status="consolidated")
    add_dep(db, "vanished", "leaf")
    add_dep(db, "vanished_other", "other_leaf", namespace="other")
    db._conn.commit()
    return db


def issues_by_rid(report):
    return {i["synthesis_rid"]: i["reasons"] for i in report["issues"]}


def test_synthesis_evidence_reasons(evidence):
    report = evidence.audit_synthesis_evidence()
    assert list(report) == [
        "verified_active_count",
        "candidate_count",
        "orphan_dependency_count",
        "sources_over_fanout_cap",
        "dependency_cycle_count",
        "duplicate_logical_key_group_count",
        "issues",
    ]
    assert report["verified_active_count"] == 7
    assert report["candidate_count"] == 6
    assert report["orphan_dependency_count"] == 2
    assert report["sources_over_fanout_cap"] == 0
    assert report["dependency_cycle_count"] == 2
    assert report["duplicate_logical_key_group_count"] == 1
    # Ordered by namespace, then creation.
    assert [i["synthesis_rid"] for i in report["issues"]] == [
        "dup1", "dup2", "broken", "loop_a", "dup_elsewhere", "loop_b"
    ]
    by_rid = issues_by_rid(report)
    assert by_rid["dup1"] == by_rid["dup2"] == ["duplicate_active_logical_key"]
    assert by_rid["dup_elsewhere"] == [
        "missing_dependencies",
        "missing_direct_dependency",
        "missing_raw_leaf_dependency",
    ]
    assert by_rid["broken"] == [
        "dependency_namespace_mismatch:gone",
        "missing_source:gone",
        "revision_mismatch:leaf2:1:2",
        "source_namespace_mismatch:other_leaf",
        "source_not_active:dead_leaf",
        "source_synthesis_not_verified:draft",
    ]
    assert by_rid["loop_a"] == ["dependency_cycle", "source_namespace_mismatch:loop_b"]
    assert by_rid["loop_b"] == ["dependency_cycle", "source_namespace_mismatch:loop_a"]


def test_synthesis_evidence_namespace_narrows_every_count(evidence):
    report = evidence.audit_synthesis_evidence(namespace="other")
    assert report["verified_active_count"] == 2
    assert report["candidate_count"] == 2
    assert report["orphan_dependency_count"] == 1
    assert report["dependency_cycle_count"] == 1
    assert report["duplicate_logical_key_group_count"] == 0
    assert [i["synthesis_rid"] for i in report["issues"]] == ["dup_elsewhere", "loop_b"]
    assert evidence.audit_synthesis_evidence("nowhere")["verified_active_count"] == 0


def test_synthesis_evidence_limit_keeps_full_counts(evidence):
    report = evidence.audit_synthesis_evidence(max_issues=0)
    assert report["issues"] == []
    assert report["candidate_count"] == 6
    assert len(evidence.audit_synthesis_evidence(max_issues=2)["issues"]) == 2


def test_duplicate_without_dependencies_lists_all_four_reasons(db):
    for rid in ("s1", "s2"):
        add_memory(db, rid, 1.0, state="verified", key="same")
    db._conn.commit()
    assert issues_by_rid(db.audit_synthesis_evidence())["s1"] == [
        "duplicate_active_logical_key",
        "missing_dependencies",
        "missing_direct_dependency",
        "missing_raw_leaf_dependency",
    ]


def test_sources_over_the_fanout_cap(evidence):
    # "leaf" backs healthy, dup1, dup2 and loop_a.
    evidence.set_synthesis_fanout_cap(3)
    assert evidence.audit_synthesis_evidence()["sources_over_fanout_cap"] == 1
    evidence.set_synthesis_fanout_cap(4)
    assert evidence.audit_synthesis_evidence()["sources_over_fanout_cap"] == 0


def test_audits_write_nothing(evidence):
    before = evidence._conn.execute("SELECT COUNT(*) AS n FROM oplog").fetchone()["n"]
    evidence.audit_synthesis_evidence()
    evidence.audit_leak_candidates()
    assert evidence._conn.execute("SELECT COUNT(*) AS n FROM oplog").fetchone()["n"] == before


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda db: db.audit_leak_candidates(-1), OverflowError),
        (lambda db: db.audit_leak_candidates("5"), TypeError),
        (lambda db: db.audit_synthesis_evidence(3), TypeError),
        (lambda db: db.audit_synthesis_evidence(None, -1), OverflowError),
    ],
)
def test_audit_argument_errors(db, call, exc):
    with pytest.raises(exc):
        call(db)


def test_audits_refuse_a_closed_store():
    db = korvanedb.KorvaneDB(embedding_dim=DIM)
    db.close()
    for call in (db.audit_leak_candidates, db.audit_synthesis_evidence):
        with pytest.raises(RuntimeError, match="KorvaneDB is closed"):
            call()
