"""The rows the write paths leave behind, compared with a golden copy.

A small store is written through record(), keyed record(), record_text() with
a long text, and record_batch(), in a session and in two namespaces, and every
table the writes touch is compared with tests/golden/writes.json, taken from
an earlier build of the engine: same rows, same op-log payloads byte for byte,
apart from ids and times (rids become "mem:<text>", other ids "<id>", write
times "T").

    python tests/test_write_golden.py --write   # refresh the golden copy
"""
import json
import os
import re
import sys

import korvanedb
from conftest import HashEmbedder, drained, unit_vector

DIM = 16
GOLDEN = os.path.join(os.path.dirname(__file__), "golden", "writes.json")
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
TIME_KEYS = re.compile(r'"(created_at|updated_at|ts_secs|started_at)":[-+0-9.eE]+')
# Columns that hold write times, clock stamps or the store's own actor id.
DROPPED = {"created_at", "updated_at", "last_access", "timestamp", "hlc", "first_seen",
           "last_seen", "started_at", "ended_at", "last_activity_at", "claimed_at",
           "synthesis_generation_hlc", "rowid"}
TABLES = {
    "memories": "SELECT * FROM memories",
    "memory_chunks": "SELECT * FROM memory_chunks",
    "oplog": "SELECT * FROM oplog",
    "entities": "SELECT * FROM entities",
    "memory_entities": "SELECT * FROM memory_entities",
    "namespace_importance_stats": "SELECT * FROM namespace_importance_stats",
    "idempotency_claims": "SELECT * FROM idempotency_claims",
    "sessions": "SELECT * FROM sessions",
    "edges": "SELECT * FROM edges",
    "meta": "SELECT * FROM meta WHERE key IN ('writes_since_think', "
            "'source_turn_backfill_complete', 'source_turn_invalidation_epoch')",
}


def vec(seed):
    return unit_vector(DIM, seed)


def write_fixture(db):
    db.set_embedder(HashEmbedder(dim=DIM))
    db.session_start("team", "agent")
    db.record("Ada Lovelace met Charles Babbage in London", embedding=vec(1),
              metadata={"turn": 3, "kind": "note"}, importance=0.9, emotional_state="curious")
    db.record("The review moved to 2024-03-05 in Paris", embedding=vec(2), namespace="team",
              importance=0.95, valence=0.4, certainty=0.6, domain="work", source="agent")
    db.record("Grace Hopper keeps the compiler notes", embedding=vec(3), namespace="team",
              importance=0.97, idempotency_key="k-grace")
    db.record("Grace Hopper keeps the compiler notes", embedding=vec(3), namespace="team",
              importance=0.97, idempotency_key="k-grace")  # a replay: nothing new
    db.record("Quote \"marks\", a tab\tand unicode caf\u00e9 \u20ac", embedding=vec(4),
              metadata={"nested": {"b": [1, 2.5, None], "a": "x"}}, half_life=3600.5)
    db.record_text(" ".join(f"word{i} Ada Lovelace" for i in range(60)), namespace="team")
    # The batch links the names the graph index already knows: let the
    # follow-up work of the writes above finish first, so the run is the same
    # every time.
    assert drained(db)
    db.record_batch([
        {"text": "Alan Turing visited Ada Lovelace in London", "embedding": vec(10),
         "importance": 0.8, "namespace": "team"},
        {"text": "Batch note about Paris on 2023-11-02", "embedding": vec(11),
         "metadata": {"turn": 7}, "idempotency_key": "k-batch"},
        {"text": "Plain batch line", "embedding": vec(12), "emotional_state": "calm"},
    ])


def normalize(value, names):
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, str):
        value = TIME_KEYS.sub(lambda m: f'"{m.group(1)}":T', value)
        return UUID.sub(lambda m: names.get(m.group(0), "<id>"), value)
    return value


def snapshot(db):
    q = lambda sql: db._conn.execute(sql).fetchall()
    names = {r["rid"]: "mem:" + r["text"][:40] for r in q("SELECT rid, text FROM memories")}
    out = {}
    for table, sql in TABLES.items():
        rows = []
        for r in q(sql):
            rows.append({k: normalize(r[k], names) for k in r.keys() if k not in DROPPED})
        out[table] = sorted(rows, key=lambda row: json.dumps(row, sort_keys=True))
    return out


def written_store(path):
    db = korvanedb.KorvaneDB(path, embedding_dim=DIM)
    try:
        write_fixture(db)
        assert drained(db)
        return snapshot(db)
    finally:
        db.close()


def test_writes_leave_the_same_rows_as_the_golden_store(tmp_path):
    with open(GOLDEN) as f:
        golden = json.load(f)
    got = json.loads(json.dumps(written_store(str(tmp_path / "s.db"))))
    for table in TABLES:
        assert got[table] == golden[table], table


if __name__ == "__main__" and "--write" in sys.argv:
    import tempfile

    with tempfile.TemporaryDirectory() as d:
        data = written_store(os.path.join(d, "s.db"))
    os.makedirs(os.path.dirname(GOLDEN), exist_ok=True)
    with open(GOLDEN, "w") as f:
        json.dump(data, f, indent=1, sort_keys=True)
        f.write("\n")
