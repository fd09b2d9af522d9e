"""Listing the mined patterns from Python."""
import collections
import inspect
import json
import math
import random
import textwrap
import time

import pytest

import korvanedb
from conftest import race_behind_a_lock

PATTERN_KEYS = [
    "pattern_id", "pattern_type", "status", "confidence", "description", "evidence_rids",
    "entity_names", "context", "first_seen", "last_confirmed", "occurrence_count",
]


@pytest.fixture
def store():
    db = korvanedb.KorvaneDB(embedding_dim=4)
    yield db
    db.close()


def add_pattern(db, pid, ptype, confidence, status="active", evidence='["r1"]', context=None):
    db._conn.execute(
        "INSERT INTO patterns (pattern_id, pattern_type, status, confidence, description, "
        "evidence_rids, entity_names, context, first_seen, last_confirmed, occurrence_count, hlc, "
        "origin_actor) VALUES (?, ?, ?, ?, ?, ?, '[\"alice\"]', ?, 10.0, 20.0, 2, X'00', 'me')",
        (pid, ptype, status, confidence, "about " + pid, evidence,
         context if context is not None else json.dumps({"dedup_key": ptype + ":" + pid, "b": 1, "a": 2})),
    )
    db._conn.commit()


def test_signature_and_empty_store(store):
    assert str(inspect.signature(store.get_patterns)) == "(pattern_type=None, status=None, limit=50)"
    assert store.get_patterns() == []


def test_patterns_come_highest_confidence_first_with_filters(store):
    add_pattern(store, "p1", "entity_hub", 0.3)
    add_pattern(store, "p2", "entity_hub", 0.9)
    add_pattern(store, "p3", "co_occurrence", 0.6, status="stale")
    got = store.get_patterns()
    assert [p["pattern_id"] for p in got] == ["p2", "p3", "p1"]
    assert list(got[0]) == PATTERN_KEYS
    assert got[0]["evidence_rids"] == ["r1"] and got[0]["entity_names"] == ["alice"]
    assert list(got[0]["context"]) == ["a", "b", "dedup_key"]
    assert got[0]["occurrence_count"] == 2 and got[0]["last_confirmed"] == 20.0
    assert [p["pattern_id"] for p in store.get_patterns("entity_hub")] == ["p2", "p1"]
    assert [p["pattern_id"] for p in store.get_patterns(status="stale")] == ["p3"]
    assert [p["pattern_id"] for p in store.get_patterns("entity_hub", "active", 1)] == ["p2"]


def test_unreadable_json_columns_read_as_empty(store):
    add_pattern(store, "p1", "topic_cluster", 0.5, evidence="not json", context="{")
    [p] = store.get_patterns()
    assert p["evidence_rids"] == [] and p["context"] == {}


@pytest.mark.parametrize(
    "kwargs,exc",
    [({"limit": -1}, OverflowError), ({"limit": None}, TypeError), ({"status": 3}, TypeError)],
)
def test_argument_checks(store, kwargs, exc):
    with pytest.raises(exc):
        store.get_patterns(**kwargs)


def test_closed_store():
    db = korvanedb.KorvaneDB(embedding_dim=4)
    db.close()
    with pytest.raises(RuntimeError, match="KorvaneDB is closed"):
        db.get_patterns()


@pytest.mark.parametrize("archived", [False, True], ids=["hot", "cold"])
@pytest.mark.parametrize("related", [False, True], ids=["unrelated", "related"])
def test_topic_mining_reads_archived_vectors_as_the_hot_ones(related, archived):
    # An archived memory's vector is stored compressed: read as raw floats,
    # its frame's first bytes dominate every similarity.
    db = korvanedb.KorvaneDB(embedding_dim=16)
    now = time.time()
    for i in range(12):
        rng = random.Random(i)
        v = [rng.gauss(0, 1) for _ in range(16)]
        if related:
            v = [(1.0 if j == 0 else 0.0) + 0.05 * x for j, x in enumerate(v)]
        n = math.sqrt(sum(x * x for x in v))
        rid = db.record(f"note {i} about the garden", embedding=[x / n for x in v],
                        created_at=now - i * 86400)
        if archived:
            db.archive(rid)
    db.think({"run_pattern_mining": True, "run_consolidation": False, "min_active_memories": 0})
    topics = [p["description"] for p in db.get_patterns() if p["pattern_type"] == "topic_cluster"]
    assert [t.split(":")[0] for t in topics] == (
        ["Recurring topic (12 memories over 11 days)"] if related else [])
    db.close()


@pytest.mark.parametrize("key", [None, bytes(range(32))], ids=["plain", "keyed"])
def test_a_topic_summary_reads_as_the_memorys_text_and_is_kept_sealed_with_a_key(key):
    db = korvanedb.KorvaneDB(embedding_dim=16, encryption_key=key)
    now = time.time()
    for i in range(6):
        v = [1.0] + [0.02 * ((i * 7 + j) % 5) for j in range(15)]
        n = math.sqrt(sum(x * x for x in v))
        db.record(f"marathon training week {i}", embedding=[x / n for x in v],
                  created_at=now - (12 - 2 * i) * 86400, importance=0.5 + i / 20)
    db.think({"run_pattern_mining": True, "run_consolidation": False, "min_active_memories": 0})
    [topic] = [p for p in db.get_patterns() if p["pattern_type"] == "topic_cluster"]
    assert topic["context"]["summary"] == "marathon training week 5"
    [row] = db._conn.execute("SELECT context FROM patterns WHERE pattern_type = 'topic_cluster'").fetchall()
    assert ("marathon" in row["context"]) is (key is None)
    db.close()


@pytest.mark.parametrize("names", [("Alpha\x00Beta", "Gamma"), ("Alpha\x00Beta", "Alpha")],
                         ids=["nul", "nul-and-its-prefix"])
def test_entities_named_with_a_nul_are_mined_once_and_then_confirmed(store, names):
    for src in names:
        for d in range(6):
            store.relate(src, f"D{d}", "knows")
    config = {"run_pattern_mining": True, "min_active_memories": 0}
    first = store.think(config)
    keys = sorted(p["context"]["dedup_key"] for p in store.get_patterns(status="active"))
    assert keys == sorted(["co_occurrence:" + ",".join(sorted(names))] +
                          [f"entity_hub:{name}" for name in names])
    assert first["patterns_new"] == 3
    for _ in range(2):
        again = store.think(config)
        assert (again["patterns_new"], again["patterns_updated"]) == (0, 3)
    assert [p["occurrence_count"] for p in store.get_patterns()] == [3, 3, 3]


def test_two_processes_mining_at_once_store_each_pattern_once(tmp_path):
    # Both find the same topic; the second must confirm the first's row,
    # not insert its own.
    child = textwrap.dedent("""
        import sys, korvanedb
        db = korvanedb.KorvaneDB(sys.argv[1], embedding_dim=64)
        print("ready", flush=True)
        sys.stdin.readline()
        db.think({"run_pattern_mining": True, "run_consolidation": False,
                  "run_personality": False, "run_conflict_scan": False})
        print("done")
    """)
    for trial in range(6):
        path = str(tmp_path / f"s{trial}.db")
        db = korvanedb.KorvaneDB(path, embedding_dim=64)
        now = time.time()
        for i in range(6):
            db.record(f"Bob went hiking in the mountains trip {i}", created_at=now - 2 * 86400 * i)
        db.close()
        assert race_behind_a_lock(path, child, [[], []]) == ["done", "done"]
        db = korvanedb.KorvaneDB(path, embedding_dim=64)
        keys = collections.Counter((r["pattern_type"], r["k"]) for r in db._conn.execute(
            "SELECT pattern_type, json_extract(context, '$.dedup_key') AS k FROM patterns "
            "WHERE status = 'active'").fetchall())
        occurrences = sum(
            r["occurrence_count"] for r in db._conn.execute("SELECT occurrence_count FROM patterns").fetchall())
        db.close()
        assert keys and max(keys.values()) == 1, keys
        assert occurrences == 2 * len(keys)  # found by both, confirmed once
