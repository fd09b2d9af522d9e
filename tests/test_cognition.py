"""Cognition through the public API: the think pass and its configuration,
persisted triggers and their lifecycle, the trigger checks with the Trigger
class, and personality traits."""
import collections
import math
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import korvanedb

DIM = 8

THINK_KEYS = [
    "importance_threshold", "decay_threshold", "max_triggers", "run_consolidation",
    "run_conflict_scan", "run_pattern_mining", "min_active_memories", "run_personality",
    "consolidation_limit", "consolidation_time_window_days", "consolidation_sim_threshold",
    "extract_attribute_claims", "consolidation_min_cluster", "consolidation_require_entity_overlap",
]


@pytest.fixture
def db():
    store = korvanedb.KorvaneDB(embedding_dim=DIM)
    yield store
    store.close()


def at_similarity(sim):
    return [sim, math.sqrt(1 - sim * sim)] + [0.0] * (DIM - 2)


def basis(i):
    return [1.0 if j == i else 0.0 for j in range(DIM)]


def scalar(db, sql, *params):
    row = db._conn.execute(sql, params).fetchall()[0]
    return next(iter(row.values()))


def fading(db, count=1, importance=0.9):
    """Memories whose decayed score is 0, so each proposes a decay review."""
    rids = [db.record(f"fading {i}", embedding=basis(i)) for i in range(count)]
    db._conn.execute("UPDATE memories SET half_life = 0, importance = ?", (importance,))
    db._conn.commit()
    return rids


def test_think_result_keys_and_an_empty_pass(db):
    result = db.think()
    assert list(result) == ["triggers", "consolidation_count", "conflicts_found", "patterns_new",
                            "patterns_updated", "expired_triggers", "personality_updated",
                            "duration_ms"]
    assert result["triggers"] == [] and result["personality_updated"] is True
    assert db.think(None)["conflicts_found"] == 0 and db.think({})["patterns_new"] == 0


def test_substitution_pair_raises_a_conflict_once(db):
    a = db.record("We host the billing service on AWS", embedding=at_similarity(1.0))
    b = db.record("We host the billing service on Azure", embedding=at_similarity(0.8))
    first = db.think()
    [trigger] = [t for t in first["triggers"] if t["trigger_type"] == "potential_conflict"]
    assert list(trigger) == ["trigger_type", "reason", "urgency", "source_rids",
                             "suggested_action", "context"]
    # The newer memory comes first in a pair.
    assert trigger["reason"] == (f"cloud_providers substitution: 'azure' vs 'aws' "
                                 f"(similarity=80%, rid_a={b}, rid_b={a})")
    assert trigger["source_rids"] == [b, a] and trigger["suggested_action"] == "review_conflict"
    assert list(trigger["context"]) == sorted(trigger["context"])
    assert first["conflicts_found"] == 1  # counted whichever step filed it
    assert [c["conflict_type"] for c in db.get_conflicts()] == ["identity_fact"]
    second = db.think()
    assert not [t for t in second["triggers"] if t["trigger_type"] == "potential_conflict"]
    assert len(db.get_conflicts()) == 1


def test_a_substitution_pair_one_of_which_supersedes_the_other_files_no_conflict(db):
    old = db.record("We host the billing service on AWS", embedding=at_similarity(1.0))
    new = db.record("We host the billing service on Azure", embedding=at_similarity(0.8))
    db.link(new, old, "supersedes")
    assert db.think()["conflicts_found"] == 0 and db.get_conflicts() == []
    [top] = db.recall(query_embedding=at_similarity(0.8), top_k=1, skip_reinforce=True)
    assert top["rid"] == new and top["disputed_with"] == []


@pytest.mark.parametrize("change", ["consolidation_status = 'tombstoned'",
                                    "text = 'Alice likes Rome 1'"])
def test_a_cluster_member_changed_since_the_scan_is_skipped_and_the_pass_goes_on(db, change):
    # The temporary trigger stands in for another process forgetting or
    # correcting a member while the pass writes the cluster's synthesis.
    members = [db.record(f"Alice likes Paris {k}", embedding=[1.0, 0.01 * k] + [0.0] * (DIM - 2))
               for k in range(3)]
    fading = db.record("fading", embedding=basis(DIM - 1))
    db._conn.execute("UPDATE memories SET half_life = 0, importance = 0.9 WHERE rid = ?", (fading,))
    db._conn.execute("CREATE TEMP TRIGGER change_member AFTER INSERT ON memories "
                     f"WHEN NEW.type = 'semantic' BEGIN UPDATE memories SET {change} "
                     f"WHERE rid = '{members[1]}'; END")
    db._conn.commit()
    result = db.think({"min_active_memories": 0})
    assert result["consolidation_count"] == 0
    assert "decay_review" in {t["trigger_type"] for t in db.get_pending_triggers()}
    assert scalar(db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'think'") == 1
    assert scalar(db, "SELECT COUNT(*) FROM memories WHERE type = 'semantic'") == 0
    statuses = {r["consolidation_status"] for r in db._conn.execute(
        "SELECT consolidation_status FROM memories WHERE type = 'episodic'").fetchall()}
    assert statuses == {"active"}


def test_max_triggers_zero_still_runs_the_pass(db):
    fading(db, 3)
    result = db.think({"max_triggers": 0})
    assert result["triggers"] == []
    assert scalar(db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'think'") == 1


@pytest.mark.parametrize("config, error", [
    ({"run_consolidation": 1}, TypeError),
    ({"max_triggers": 2.0}, TypeError),
    ({"max_triggers": -1}, OverflowError),
    ({"importance_threshold": None}, TypeError),
    ({"decay_threshold": "x", "bogus": 1}, TypeError),  # known keys are read first
    ({1: True}, TypeError),
    ([("max_triggers", 1)], TypeError),
])
def test_think_config_refusals(db, config, error):
    with pytest.raises(error):
        db.think(config)
    assert scalar(db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'think'") == 0


def test_think_config_accepts_widened_and_numpy_values(db):
    db.think({"importance_threshold": 1, "min_active_memories": -1,
              "run_consolidation": np.bool_(False)})


@pytest.mark.parametrize("key, shown", [
    ("max_trigers", '"max_trigers"'),
    ('a"b\\c\td', '"a\\"b\\\\c\\td"'),
    # Every character that would not print shows as its code point; other
    # text, ASCII or not, as itself.
    ("a\x01b\x85c\u2028d\u200be\ufefff", '"a\\u{1}b\\u{85}c\\u{2028}d\\u{200b}e\\u{feff}f"'),
    ("clé\u00a0", '"clé\\u{a0}"'),
])
def test_unknown_think_key_lists_the_known_keys(db, key, shown):
    known = ", ".join(f'"{k}"' for k in THINK_KEYS)
    with pytest.raises(ValueError) as raised:
        db.think({key: 1})
    assert str(raised.value) == f"think(): unknown config key {shown}; known keys: [{known}]"


def test_closed_store_and_config_type_order(db):
    db.close()
    with pytest.raises(RuntimeError, match="KorvaneDB is closed"):
        db.think({"bogus": 1})
    with pytest.raises(TypeError, match="config"):
        db.think(5)


def test_trigger_lifecycle_and_history(db):
    fading(db, 2)
    db.think()
    pending = db.get_pending_triggers()
    assert [t["status"] for t in pending] == ["pending", "pending"]
    assert list(pending[0]) == ["trigger_id", "trigger_type", "urgency", "status", "reason",
                                "suggested_action", "source_rids", "context", "created_at",
                                "delivered_at", "acknowledged_at", "acted_at", "expires_at"]
    first, second = (t["trigger_id"] for t in pending)
    assert db.acknowledge_trigger(first) is False
    assert db.deliver_trigger(first) is True and db.deliver_trigger(first) is False
    assert db.act_on_trigger(first) is True
    assert db.dismiss_trigger(first) is False
    assert db.dismiss_trigger(second) is True
    assert db.deliver_trigger("no-such-trigger") is False
    by_id = {t["trigger_id"]: t for t in db.get_trigger_history()}
    assert by_id[first]["status"] == "acted" and by_id[first]["delivered_at"] is not None
    assert by_id[second]["status"] == "dismissed" and by_id[second]["acted_at"] is not None
    assert db.get_pending_triggers() == [] and db.get_pending_triggers(0) == []
    assert db.get_trigger_history("valence_trend") == []
    assert scalar(db, "SELECT COUNT(*) FROM oplog WHERE op_type IN ('trigger_deliver', "
                      "'trigger_act', 'trigger_dismiss')") == 3


def test_think_passes_at_once_store_each_trigger_once():
    # Threads of one handle (and processes) may think at once; each trigger
    # is stored, and sent to peers, once.
    def spread(i):
        v = [0.0] * DIM
        v[i % DIM] = 1.0
        v[(i // DIM) % DIM] += 0.5
        return v

    config = {"run_consolidation": False, "max_triggers": 40, "run_personality": False}
    for _ in range(3):
        store = korvanedb.KorvaneDB(embedding_dim=DIM)
        for i in range(40):
            store.record(f"fading fact {i}", embedding=spread(i))
        store._conn.execute("UPDATE memories SET half_life = 0, importance = 0.9")
        store._conn.commit()
        barrier = threading.Barrier(4)
        threads = [threading.Thread(target=lambda: (barrier.wait(), store.think(config)))
                   for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        keys = collections.Counter(r["cooldown_key"] for r in store._conn.execute(
            "SELECT cooldown_key FROM trigger_log").fetchall())
        assert len(keys) >= 40 and max(keys.values()) == 1
        assert scalar(store, "SELECT COUNT(*) FROM oplog WHERE op_type = 'trigger_fire'") == len(keys)
        store.close()


def test_prune_triggers_is_a_dry_run_by_default(db):
    fading(db, 3)
    db.think()
    report = db.prune_triggers(max_pending=1)
    assert report == {"dry_run": True, "pending_before": 3, "expired_overdue": 0,
                      "expired_stale": 0, "expired_over_cap": 2, "pending_after": 1}
    assert len(db.get_pending_triggers()) == 3
    assert db.prune_triggers(False, 1)["pending_after"] == 1
    assert len(db.get_pending_triggers()) == 1
    with pytest.raises(OverflowError):
        db.prune_triggers(max_pending=-1)


def test_trigger_checks_store_nothing_and_return_frozen_objects(db):
    fading(db, 2)
    decay = korvanedb.check_decay_triggers(db)
    assert [t.trigger_type for t in decay] == ["decay_review", "decay_review"]
    assert korvanedb.check_decay_triggers(db, max_triggers=0) == []
    assert korvanedb.check_decay_triggers(db, importance_threshold=0.95) == []
    assert len(korvanedb.check_all_triggers(db, max_triggers=1)) == 1
    assert len(korvanedb.check_decay_triggers(db)) == 2  # no cooldown
    assert db.get_trigger_history() == []

    [ready] = korvanedb.check_consolidation_triggers(db, min_active_memories=-1)
    assert ready.urgency == 2 / 50 and ready.context == {"episodic_count": 2, "total_active": 2}
    assert ready.context is not ready.context
    rids = ready.source_rids
    rids.append("x")
    assert ready.source_rids == []
    with pytest.raises(AttributeError):
        ready.urgency = 1.0
    with pytest.raises(TypeError):
        korvanedb.Trigger()
    db.close()
    assert ready.reason == "2 active episodic memories are awaiting a bounded consolidation scan"
    with pytest.raises(RuntimeError, match="KorvaneDB is closed"):
        korvanedb.check_all_triggers(db)
    with pytest.raises(TypeError, match="db"):
        korvanedb.check_all_triggers(object())


def test_personality_starts_seeded_then_derives_and_clamps(db):
    fresh = db.get_personality()
    assert [t["trait_name"] for t in fresh["traits"]] == ["attentiveness", "depth", "energy",
                                                          "warmth"]
    assert {t["score"] for t in fresh["traits"]} == {0.5} and fresh["updated_at"] == 0.0
    derived = db.derive_personality()
    assert [(t["trait_name"], t["score"], t["sample_count"]) for t in derived["traits"]] == [
        ("warmth", 0.5, 1), ("depth", 0.1, 1), ("energy", 0.1, 1), ("attentiveness", 0.2, 1)]
    assert db.set_personality_trait("warmth", 1.7) is True
    assert db.set_personality_trait("depth", -3) is True
    assert db.set_personality_trait("charm", 0.5) is False
    scores = {t["trait_name"]: t["score"] for t in db.get_personality()["traits"]}
    assert scores["warmth"] == 1.0 and scores["depth"] == 0.0 and len(scores) == 4
    with pytest.raises(TypeError):
        db.set_personality_trait("warmth", "high")


def test_derivations_in_two_processes_count_every_sample(tmp_path):
    path = str(tmp_path / "traits.db")
    korvanedb.KorvaneDB(path, embedding_dim=DIM).close()
    child = ("import sys, korvanedb\n"
             "db = korvanedb.KorvaneDB(sys.argv[1], embedding_dim=%d)\n"
             "for _ in range(400): db.derive_personality()\n" % DIM)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    procs = [subprocess.Popen([sys.executable, "-c", child, path], env=env) for _ in range(2)]
    assert [p.wait(timeout=120) for p in procs] == [0, 0]
    db = korvanedb.KorvaneDB(path, embedding_dim=DIM)
    counts = {t["trait_name"]: t["sample_count"] for t in db.get_personality()["traits"]}
    db.close()
    assert set(counts.values()) == {800}, counts
