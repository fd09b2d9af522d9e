"""Opening stores written by earlier schema versions: they are migrated to 53.

An earlier store is made the way the C++ fixtures make one: a store created
by this build, taken back with plain SQL through the deltas of the later
migrations, then stamped with the old version.
"""
import os
import sqlite3
import subprocess
import sys
import time

import pytest

import korvanedb

# What each step from..from+1 changed, undone (52 down to 40). 43 has no
# migration: the rollup tables of version 44 came from the schema text alone.
REVERSE_DELTAS = {
    52: ["DROP TABLE record_link_removals"],
    51: ["DROP TABLE token_case_stats"],
    50: ["DROP TABLE learned_relation_pattern_support", "DROP TABLE learned_relation_patterns"],
    49: [
        "DROP TRIGGER memories_source_turn_marker_insert",
        "DROP TRIGGER memories_source_turn_marker_update",
        "DROP INDEX idx_memories_source_turn",
        "ALTER TABLE memories DROP COLUMN source_turn",
    ],
    48: [
        "DROP INDEX idx_memory_entities_norm",
        "ALTER TABLE memory_entities DROP COLUMN entity_name_norm",
    ],
    47: [
        "DROP INDEX idx_memories_event_time",
        "ALTER TABLE memories DROP COLUMN event_time_max",
        "ALTER TABLE memories DROP COLUMN event_time_min",
    ],
    46: ["ALTER TABLE claims DROP COLUMN hlc"],
    45: [
        "DROP TRIGGER trg_rollup_addition_not_returned",
        "DROP TRIGGER trg_rollup_returned_not_addition",
        "DROP TABLE rollup_impression_additions",
        "ALTER TABLE rollup_impression_children DROP COLUMN score",
        "ALTER TABLE rollup_impressions DROP COLUMN query_shape",
        "ALTER TABLE rollup_impressions DROP COLUMN requested_count",
    ],
    44: [
        "ALTER TABLE rollup_impressions DROP COLUMN outcome_finalized_at",
        "ALTER TABLE rollup_impressions DROP COLUMN outcome_payload_hash",
    ],
    43: [
        "DROP TABLE rollup_impression_outcomes",
        "DROP TABLE rollup_impression_children",
        "DROP TABLE rollup_impressions",
    ],
    42: ["ALTER TABLE memories DROP COLUMN synthesis_generation_hlc"],
    41: [
        "DROP TABLE synthesis_dependencies",
        "ALTER TABLE memories DROP COLUMN synthesis_state",
        "ALTER TABLE memories DROP COLUMN synthesis_evidence_version",
        "ALTER TABLE memories DROP COLUMN synthesis_logical_key",
        "ALTER TABLE memories DROP COLUMN synthesis_granularity",
        "ALTER TABLE memories DROP COLUMN synthesis_axis",
    ],
    40: ["DELETE FROM meta WHERE key = 'ranking_feature_epoch'"],
}

SCHEMA_OBJECTS = (
    "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
    "AND name NOT LIKE 'memories_fts_%' ORDER BY type, name"
)


def current_store(path):
    """A store as this build creates it, closed, and its schema objects."""
    korvanedb.KorvaneDB(path).close()
    with sqlite3.connect(path) as conn:
        objects = conn.execute(SCHEMA_OBJECTS).fetchall()
    return objects


def take_back(path, version):
    conn = sqlite3.connect(path)
    for step in range(52, version - 1, -1):
        for sql in REVERSE_DELTAS[step]:
            conn.execute(sql)
    conn.execute("UPDATE meta SET value = ? WHERE key = 'schema_version'", (str(version),))
    # Keys the builds of those versions did not write yet.
    conn.execute(
        "DELETE FROM meta WHERE key IN ('status_read_policy', 'provenance_gate_mode', "
        "'source_turn_backfill_complete', 'source_turn_invalidation_epoch')"
    )
    conn.commit()
    return conn


def meta(conn, key):
    row = conn.execute("SELECT value FROM meta WHERE key = ?", (key,)).fetchone()
    return row[0] if row else None


def insert_memory(conn, rid, metadata):
    conn.execute(
        "INSERT INTO memories (rid, text, created_at, updated_at, last_access, metadata, "
        "created_at_unix_micros) VALUES (?, 'an old memory', 1700000000.5, 1700000000.5, "
        "1700000000.5, ?, 1700000000500000)",
        (rid, metadata),
    )


def test_store_from_version_40_is_migrated(tmp_path):
    path = str(tmp_path / "old.db")
    new_store_objects = current_store(path)
    conn = take_back(path, 40)
    insert_memory(conn, "r1", '{"event_time_min": 100, "event_time_max": 250.5, "source_turn": 3}')
    insert_memory(conn, "r2", '{"event_time_min": "tomorrow"}')
    conn.execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('r1', 'MÜNSTER')")
    conn.execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES ('r2', 'ΣΩΚΡΑΤΗΣ')")
    conn.execute(
        "UPDATE learned_weights SET w_sim = 0.9, w_decay = 0.05, w_recency = 0.05, "
        "generation = 7, feedback_count = 3"
    )
    conn.commit()
    conn.close()
    started = int(time.time())

    db = korvanedb.KorvaneDB(path)
    db.close()

    with sqlite3.connect(path) as conn:
        assert meta(conn, "schema_version") == "53"
        assert conn.execute(SCHEMA_OBJECTS).fetchall() == new_store_objects
        assert conn.execute(
            "SELECT rid, text, event_time_min, event_time_max FROM memories ORDER BY rid"
        ).fetchall() == [("r1", "an old memory", 100.0, 250.5), ("r2", "an old memory", None, None)]
        # The weight reset of 40 -> 41, under a new generation.
        assert conn.execute(
            "SELECT w_sim, w_decay, w_recency, gate_tau, alpha_imp, keyword_boost, "
            "feedback_count, generation FROM learned_weights"
        ).fetchall() == [(0.5, 0.2, 0.3, 0.25, 0.8, 0.31, 3, 8)]
        assert int(meta(conn, "ranking_feature_epoch")) >= started
        # Open fills the name column the migration added, with the per-character
        # Unicode lowercase every writer stamps: a word-final capital sigma
        # becomes σ there, as in the thread lookup, not the final form ς.
        assert conn.execute(
            "SELECT entity_name_norm FROM memory_entities ORDER BY memory_rid"
        ).fetchall() == [("münster",), ("σωκρατησ",)]
        # Open's source-turn repair read the turn out of the metadata.
        assert conn.execute("SELECT rid, source_turn FROM memories ORDER BY rid").fetchall() == [
            ("r1", 3),
            ("r2", None),
        ]
        assert meta(conn, "source_turn_backfill_complete") == "1"
        # An upgraded store keeps the legacy status policy and the lenient gate.
        assert meta(conn, "status_read_policy") is None
        assert meta(conn, "provenance_gate_mode") == "warn"

    # A second open finds nothing left to migrate.
    korvanedb.KorvaneDB(path).close()
    with sqlite3.connect(path) as conn:
        assert conn.execute("SELECT generation FROM learned_weights").fetchone() == (8,)


def test_processes_opening_an_old_store_at_once_migrate_it_once(tmp_path):
    # Each step reads the store and writes what follows from the reading; two
    # openers that both read version 40 would both run the weight reset, and
    # a table rebuilt by one could be dropped under the other.
    path = str(tmp_path / "old.db")
    current_store(path)
    conn = take_back(path, 40)
    conn.execute("UPDATE learned_weights SET generation = 7")
    conn.executemany("INSERT INTO claims (claim_id, src, dst, rel_type, created_at) "
                     "VALUES (?, 'alice', ?, 'works_at', 1700000000.0)",
                     [(f"c{i}", f"acme{i}") for i in range(200)])
    conn.commit()
    conn.close()
    child = ("import sys, time, korvanedb\n"
             "while time.time() < float(sys.argv[2]): pass\n"
             "korvanedb.KorvaneDB(sys.argv[1]).close()\n")
    start = str(time.time() + 1.0)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    procs = [subprocess.Popen([sys.executable, "-c", child, path, start], env=env,
                              stderr=subprocess.PIPE, text=True) for _ in range(3)]
    errors = [p.communicate(timeout=120)[1] for p in procs]
    assert [p.returncode for p in procs] == [0, 0, 0], errors
    with sqlite3.connect(path) as conn:
        assert meta(conn, "schema_version") == "53"
        assert conn.execute("SELECT generation FROM learned_weights").fetchone() == (8,)
        assert conn.execute("SELECT COUNT(*) FROM claims").fetchone() == (200,)


def test_opening_an_old_store_costs_time_in_proportion_to_its_rows(tmp_path):
    # The open repairs every row's source turn inside its one setup
    # transaction; each repair statement must not cost more than the last.
    def open_seconds(n):
        path = str(tmp_path / f"old{n}.db")
        current_store(path)
        conn = take_back(path, 49)
        conn.executemany(
            "INSERT INTO memories (rid, text, created_at, updated_at, last_access, metadata) "
            "VALUES (?, 'an old memory', 1.7e9, 1.7e9, 1.7e9, ?)",
            [(f"r{i:06d}", f'{{"source_turn": {i % 50}}}') for i in range(n)])
        conn.commit()
        conn.close()
        started = time.perf_counter()
        db = korvanedb.KorvaneDB(path)
        elapsed = time.perf_counter() - started
        assert db._conn.execute("SELECT COUNT(*) AS n FROM memories "
                                "WHERE source_turn IS NOT NULL").fetchone()["n"] == n
        db.close()
        return elapsed

    # Four times the rows took some seventy times as long.
    assert open_seconds(32000) < 10 * open_seconds(8000)


def test_store_from_version_52_runs_only_the_last_step(tmp_path):
    path = str(tmp_path / "old.db")
    current_store(path)
    conn = take_back(path, 52)
    conn.execute("UPDATE learned_weights SET w_sim = 0.9, generation = 7")
    conn.commit()
    conn.close()

    korvanedb.KorvaneDB(path).close()

    with sqlite3.connect(path) as conn:
        assert meta(conn, "schema_version") == "53"
        assert conn.execute("SELECT w_sim, generation FROM learned_weights").fetchone() == (0.9, 7)
        assert conn.execute(
            "SELECT name FROM sqlite_master WHERE name = 'record_link_removals'"
        ).fetchone() == ("record_link_removals",)


def test_store_from_a_newer_build_keeps_its_version(tmp_path):
    path = str(tmp_path / "newer.db")
    current_store(path)
    with sqlite3.connect(path) as conn:
        conn.execute("UPDATE meta SET value = '60' WHERE key = 'schema_version'")
    korvanedb.KorvaneDB(path).close()
    with sqlite3.connect(path) as conn:
        assert meta(conn, "schema_version") == "60"


def test_version_that_is_not_a_number_refuses_the_open(tmp_path):
    path = str(tmp_path / "odd.db")
    current_store(path)
    with sqlite3.connect(path) as conn:
        conn.execute("UPDATE meta SET value = 'fifty' WHERE key = 'schema_version'")
    with pytest.raises(RuntimeError, match="schema_version"):
        korvanedb.KorvaneDB(path)
    with sqlite3.connect(path) as conn:
        assert meta(conn, "schema_version") == "fifty"
