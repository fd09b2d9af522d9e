"""What a store holds after open, seen from Python: schema inventory, meta rows,
legacy files and the settings parsed at open."""
import sqlite3

import pytest

import korvanedb
from conftest import HashEmbedder, close_settled


def inventory(conn):
    rows = conn.execute("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'").fetchall()
    by_type = {}
    for r in rows:
        by_type.setdefault(r["type"], set()).add(r["name"])
    return by_type


def test_fresh_store_schema_inventory(db):
    inv = inventory(db._conn)
    # FTS5 keeps shadow tables of its own beside memories_fts; they are not ours.
    shadow = {n for n in inv["table"] if n.startswith("memories_fts_")}
    assert len(inv["table"] - shadow) == 71
    assert "memories_fts" in inv["table"]
    assert inv["view"] == {"edges"}
    assert len(inv["index"]) == 122
    assert len(inv["trigger"]) == 7


def test_fresh_store_meta(db):
    meta = {r["key"]: r["value"] for r in db._conn.execute("SELECT key, value FROM meta").fetchall()}
    assert meta["schema_version"] == "53"
    assert meta["actor_id"] == db.actor_id
    assert int(meta["node_id"]) >= 0
    assert meta["provenance_gate_mode"] == "enforce"
    assert meta["status_read_policy"] == "exclude_superseded"


def test_seed_rows_are_written_once(db_path):
    db = korvanedb.KorvaneDB(db_path)
    count = lambda: db._conn.execute("SELECT COUNT(*) AS n FROM substitution_categories").fetchone()["n"]
    first = count()
    assert first == 8
    db.close()
    db = korvanedb.KorvaneDB(db_path)
    assert count() == first
    db.close()


def test_meta_only_legacy_file_opens(db_path):
    conn = sqlite3.connect(db_path)
    conn.execute("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT)")
    conn.commit()
    conn.close()
    db = korvanedb.KorvaneDB(db_path)
    inv = inventory(db._conn)
    assert len(inv["index"]) == 122
    version = db._conn.execute("SELECT value FROM meta WHERE key = 'schema_version'").fetchone()["value"]
    assert version == "53"
    db.close()


def page_size(db):
    return db._conn.execute("PRAGMA page_size").fetchone()["page_size"]


def test_new_stores_get_small_pages_and_existing_ones_keep_theirs(db_path):
    db = korvanedb.KorvaneDB(db_path, embedding_dim=8)
    assert page_size(db) == 1024
    first = db.record("the boiler was serviced in March", embedding=[1.0] + [0.0] * 7)
    close_settled(db)  # the file is rewritten below
    # A store written by an earlier build has SQLite's default 4 KiB pages.
    conn = sqlite3.connect(db_path)
    conn.execute("PRAGMA journal_mode=DELETE")
    conn.execute("PRAGMA page_size=4096")
    conn.execute("VACUUM")
    conn.execute("PRAGMA journal_mode=WAL")
    conn.close()

    db = korvanedb.KorvaneDB(db_path, embedding_dim=8)
    assert page_size(db) == 4096
    second = db.record("the boiler needs a new valve", embedding=[0.0, 1.0] + [0.0] * 6)
    both = [0.7071, 0.7071] + [0.0] * 6
    found = {r["rid"] for r in db.recall(query_embedding=both, top_k=5, skip_reinforce=True)}
    assert {first, second} <= found
    assert db._conn.execute("PRAGMA integrity_check").fetchall() == [{"integrity_check": "ok"}]
    db.close()


@pytest.mark.parametrize(
    "key,value,message",
    [
        ("provenance_gate_mode", "sometimes", "malformed gate mode 'sometimes'"),
        ("synthesis_fanout_cap", "0", "synthesis_fanout_cap"),
    ],
)
def test_unparsable_stored_setting_fails_the_open(db_path, key, value, message):
    korvanedb.KorvaneDB(db_path).close()
    conn = sqlite3.connect(db_path)
    conn.execute("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)", (key, value))
    conn.commit()
    conn.close()
    with pytest.raises(RuntimeError, match=message):
        korvanedb.KorvaneDB(db_path)


def test_unparsable_node_id_is_replaced_for_the_session_only(db_path):
    korvanedb.KorvaneDB(db_path).close()
    conn = sqlite3.connect(db_path)
    conn.execute("UPDATE meta SET value = 'abc' WHERE key = 'node_id'")
    conn.commit()
    conn.close()
    db = korvanedb.KorvaneDB(db_path)
    db._log_op("note", None, {})
    stamps = [r["hlc"] for r in db._conn.execute("SELECT hlc FROM oplog WHERE op_type = 'note'").fetchall()]
    assert len(stamps) == 1 and len(stamps[0]) == 16
    assert db._conn.execute("SELECT value FROM meta WHERE key = 'node_id'").fetchone()["value"] == "abc"
    db.close()


def test_store_file_is_not_read_as_a_uri(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    db = korvanedb.KorvaneDB("file:store.db?mode=memory")
    db.close()
    assert (tmp_path / "file:store.db?mode=memory").exists()


@pytest.mark.parametrize("path", ["", ":memory:", "file::memory:"])
def test_a_store_private_to_its_connection_recalls_by_text(path):
    # The empty path is SQLite's private temporary database: like a memory
    # store, a second connection on it would open a database of its own, so
    # the store must not read through one.
    db = korvanedb.KorvaneDB(path, embedding_dim=16, embedder=HashEmbedder(16))
    for i in range(20):
        db.record(f"alpha bravo note {i} about Paris")
    assert len(db.recall("alpha bravo", top_k=5)) == 5
    assert db.pack_dir() is None
    db.close()
