"""Rebuilding the vector and graph indexes from the stored rows."""
import struct

import pytest

import korvanedb
from conftest import insert_memory, unit_vector

DIM = 8


def insert_chunk(db, rid, idx, vector):
    blob = struct.pack("<%df" % len(vector), *vector)
    db._conn.execute(
        f"INSERT INTO memory_chunks (rid, chunk_idx, embedding) VALUES (?, ?, X'{blob.hex()}')",
        (rid, idx),
    )
    db._conn.commit()


def test_empty_store_rebuilds_empty_indexes(db):
    assert db.rebuild_vec_index() == 0
    assert db.rebuild_graph_index() == 0


def test_rebuild_counts_hot_live_vectors_and_their_chunks(db_path):
    db = korvanedb.KorvaneDB(db_path, DIM)
    insert_memory(db, "active", unit_vector(DIM, 1))
    insert_memory(db, "merged", unit_vector(DIM, 2), status="consolidated")
    insert_memory(db, "forgotten", unit_vector(DIM, 3), status="tombstoned")
    insert_memory(db, "archived", unit_vector(DIM, 4), tier="cold")
    insert_memory(db, "wider", unit_vector(2 * DIM, 5))
    insert_chunk(db, "active", 0, unit_vector(DIM, 6))  # chunk 0 is the memory's own vector
    insert_chunk(db, "active", 1, unit_vector(DIM, 7))
    insert_chunk(db, "archived", 1, unit_vector(DIM, 8))
    assert db.rebuild_vec_index() == 3
    db.close()
    # The next open builds the same index from the file.
    again = korvanedb.KorvaneDB(db_path, DIM)
    assert again.rebuild_vec_index() == 3


def test_store_of_another_width_does_not_open(db_path):
    db = korvanedb.KorvaneDB(db_path, DIM)
    insert_memory(db, "wide", unit_vector(2 * DIM, 1))
    db.close()
    with pytest.raises(RuntimeError, match=r"^embedding dimension mismatch: expected 8, got 16$"):
        korvanedb.KorvaneDB(db_path, DIM)


def test_graph_rebuild_counts_entities(db):
    db._conn.execute(
        "INSERT INTO entities (name, first_seen, last_seen) VALUES ('ada', 1, 1), ('bo', 1, 1)"
    )
    db._conn.commit()
    assert db.rebuild_graph_index() == 2


@pytest.mark.parametrize("method", ["rebuild_vec_index", "rebuild_graph_index"])
def test_rebuilds_take_no_arguments(db, method):
    with pytest.raises(TypeError):
        getattr(db, method)(1)
    assert getattr(db, method).__text_signature__ == "($self)"
