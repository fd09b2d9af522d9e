"""The write-ahead log is copied back into the store beside the writer: a
host writing in a plain loop keeps the log bounded, closing empties and
removes it as before, and the store reopens whole and sound."""

import os

import korvanedb
from conftest import close_settled, unit_vector

DIM = 16
RECORDS = 2000
# Frames of the log file: header plus page. SQLite's own rule would keep the
# log near 1,000 frames; the writer lets it reach sixteen times that before it
# finishes the copy itself, plus the transaction that crossed the line and
# the few written while a reader still used the old log (SQLite starts a log
# over only when no reader does; a loaded machine once saw 66 frames past
# 16,500).
FRAME_HEADER_BYTES = 24
MAX_LOG_FRAMES = 17000


def worker_thread_names():
    names = []
    for tid in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{tid}/comm") as f:
            names.append(f.read().strip())
    return names


def test_log_stays_bounded_and_the_store_reopens_whole(db_path):
    db = korvanedb.KorvaneDB(db_path, embedding_dim=DIM)
    # Linux keeps 15 bytes of a thread's name.
    assert "korvanedb-check" in worker_thread_names()
    for i in range(RECORDS):
        db.record(f"note {i} about the weekly planning meeting", embedding=unit_vector(DIM, i))
    log_bytes = os.path.getsize(db_path + "-wal")
    page = db._conn.execute("PRAGMA page_size").fetchone()["page_size"]
    assert log_bytes <= MAX_LOG_FRAMES * (FRAME_HEADER_BYTES + page), log_bytes
    close_settled(db)
    # The checkpointer's connection closed first, so the store's own last
    # connection copied the whole log and removed it.
    assert not os.path.exists(db_path + "-wal")

    db = korvanedb.KorvaneDB(db_path, embedding_dim=DIM)
    try:
        rows = db._conn.execute("SELECT COUNT(*) AS n FROM memories").fetchall()
        assert rows[0]["n"] == RECORDS
        check = db._conn.execute("PRAGMA integrity_check").fetchall()
        assert check == [{"integrity_check": "ok"}]
    finally:
        db.close()
