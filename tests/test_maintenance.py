"""The write-debt ledger, the maintenance cycle and its stored report, and
the session-start digest through the public API, ending with one think and
maintain cycle end to end."""
import json
import time

import pytest

import korvanedb
from conftest import PASSES, start_stalled_pass

DIM = 8

REPORT_KEYS = ["ran_at", "think_consolidations", "think_conflicts_found",
               "think_triggers_expired", "entities_linked", "relations_upserted", "conflicts",
               "triggers", "importance", "split", "repair", "errors"]


@pytest.fixture
def db():
    store = korvanedb.KorvaneDB(embedding_dim=DIM)
    yield store
    store.close()


def basis(i):
    return [1.0 if j == i else 0.0 for j in range(DIM)]


def test_ledger_counts_writes_until_a_think(db):
    assert db.maintenance_debt() == {"writes_since_think": 0, "last_think_at": None,
                                     "open_conflicts": 0, "pending_triggers": 0}
    for i in range(3):
        db.record(f"single {i}", embedding=basis(i))
    db.record_batch([{"text": f"batch {i}", "embedding": basis(i)} for i in range(5)])
    assert db.maintenance_debt()["writes_since_think"] == 8
    db.think()
    debt = db.maintenance_debt()
    assert debt["writes_since_think"] == 0 and isinstance(debt["last_think_at"], float)


def test_dry_run_cycle_reports_and_stores_nothing(db):
    db.record("x", embedding=basis(0))
    before = db.maintenance_debt()
    report = json.loads(db.run_maintenance_cycle(dry_run=True))
    assert list(report) == REPORT_KEYS
    for key in ("think_consolidations", "think_conflicts_found", "think_triggers_expired",
                "entities_linked", "split", "repair"):
        assert report[key] is None, key
    assert report["relations_upserted"] == 0 and report["errors"] == []
    assert all(report[k]["dry_run"] is True for k in ("conflicts", "triggers", "importance"))
    assert db.last_maintenance_cycle() is None
    assert db.maintenance_debt() == before


def test_real_cycle_stores_its_report_and_clears_the_debt(db):
    db.record("x", embedding=basis(0))
    text = db.run_maintenance_cycle()
    assert db.last_maintenance_cycle() == text
    report = json.loads(text)
    assert report["think_consolidations"] == 0 and report["triggers"]["dry_run"] is False
    assert db.maintenance_debt()["writes_since_think"] == 0
    assert json.loads(db.session_digest())["last_maintenance"] == text


def test_enabled_upkeep_passes_report_into_the_cycle(db):
    report = json.loads(db.run_maintenance_cycle(dry_run=True, run_think=False,
                                                 split_oversized=True, repair_artifacts=True))
    assert report["errors"] == []
    assert report["split"]["dry_run"] is True and report["split"]["episodes_split"] == 0
    assert report["repair"]["dry_run"] is True


def test_a_failing_upkeep_step_is_an_error_line_not_a_stop(db):
    # Without an embedder neither pass can write vectors: the split keeps the
    # episode and lists why, the repair fails whole, and the cycle goes on.
    text = "\n".join(f"On day {i} the team shipped feature number {i}." for i in range(60))
    rid = db.record(text, embedding=basis(0), memory_type="episodic")
    report = json.loads(db.run_maintenance_cycle(dry_run=False, run_think=False,
                                                 split_oversized=True, split_min_chars=100,
                                                 repair_artifacts=True))
    assert (report["split"]["episodes_split"], report["split"]["atomic_facts_created"]) == (0, 0)
    assert report["split"]["errors"] and all(e.startswith(rid) for e in report["split"]["errors"])
    assert report["repair"] is None
    assert [e.split(": ")[0] for e in report["errors"]] == ["repair"]
    assert db.get_memory(rid)["consolidation_status"] == "active"


@pytest.mark.parametrize("kwargs, error", [
    ({"max_pending_triggers": -1}, OverflowError),
    ({"dry_run": 1}, TypeError),
    ({"split_min_chars": 1.5}, TypeError),
])
def test_cycle_argument_errors_come_before_the_closed_check(db, kwargs, error):
    db.close()
    with pytest.raises(error):
        db.run_maintenance_cycle(**kwargs)
    with pytest.raises(RuntimeError, match="KorvaneDB is closed"):
        db.maintenance_debt()


def test_session_digest_of_an_empty_store(db):
    assert json.loads(db.session_digest()) == {
        "narrative_head": None, "top_decisions": [], "open_conflicts": [],
        "open_conflict_count": 0, "pending_triggers": [], "pending_trigger_count": 0,
        "last_maintenance": None}


def test_think_and_maintain_end_to_end(db):
    aws = db.record("Our billing service runs on AWS", embedding=basis(0), importance=0.9,
                    namespace="ops")
    azure = db.record("Our billing service runs on Azure",
                      embedding=[0.8, 0.6] + [0.0] * (DIM - 2), importance=0.9, namespace="ops")
    for i in range(2, 5):
        db.record(f"note {i}", embedding=basis(i), namespace="ops")
    assert db.maintenance_debt()["writes_since_think"] == 5

    report = json.loads(db.run_maintenance_cycle())
    assert report["errors"] == [] and report["think_conflicts_found"] == 1
    debt = db.maintenance_debt()
    assert debt["writes_since_think"] == 0 and debt["open_conflicts"] == 1
    assert debt["pending_triggers"] >= 1

    digest = json.loads(db.session_digest(narrative_namespace="ops", namespace="ops"))
    assert digest["narrative_head"]["namespace"] == "ops"
    assert {d["rid"] for d in digest["top_decisions"]} == {aws, azure}
    assert all(d["disputed"] for d in digest["top_decisions"])
    assert [t["trigger_type"] for t in digest["pending_triggers"]] == ["potential_conflict"]
    assert json.loads(digest["last_maintenance"]) == report

    [pending] = [t for t in db.get_pending_triggers() if t["trigger_type"] == "potential_conflict"]
    assert db.deliver_trigger(pending["trigger_id"]) and db.act_on_trigger(pending["trigger_id"])
    assert json.loads(db.session_digest(namespace="ops"))["pending_trigger_count"] == 0


@pytest.mark.parametrize("run", PASSES.values(), ids=PASSES)
def test_other_python_threads_run_during_a_pass(db_path, run):
    # The pass waits for the write lock another connection holds; only this
    # thread can let it go, which it can when the pass leaves it the
    # interpreter.
    started = time.monotonic()
    db, worker, outcome, lock = start_stalled_pass(db_path, run, DIM)
    stalled = time.monotonic() - started
    lock.execute("ROLLBACK")
    lock.close()
    worker.join(60)
    db.close()
    assert stalled < 2.0
    assert len(outcome) == 1 and not isinstance(outcome[0], Exception), outcome
