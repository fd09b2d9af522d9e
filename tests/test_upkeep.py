"""Upkeep methods the host runs by hand."""
import numpy as np
import pytest

import korvanedb
from conftest import unit_vector


def test_source_turn_backfill_reports_progress(db):
    first = db.maintain_source_turn_backfill()
    assert list(first) == ["complete", "processed", "remaining"]
    assert first["complete"] is True and first["remaining"] == 0


def test_source_turn_backfill_repairs_a_stale_column():
    db = korvanedb.KorvaneDB(embedding_dim=4)
    rid = db.record("turn seven", embedding=unit_vector(4, 1), metadata={"source_turn": 7})
    db._conn.execute("UPDATE memories SET source_turn = NULL WHERE rid = ?", (rid,))
    done = False
    for _ in range(10):
        progress = db.maintain_source_turn_backfill(batch=1)
        if progress["complete"]:
            done = True
            break
    assert done
    row = db._conn.execute("SELECT source_turn FROM memories WHERE rid = ?", (rid,)).fetchone()
    assert row["source_turn"] == 7
    db.close()


@pytest.mark.parametrize("batch", [0, 10001])
def test_source_turn_backfill_batch_bounds(db, batch):
    with pytest.raises(RuntimeError, match="^invalid input: "):
        db.maintain_source_turn_backfill(batch)


def test_source_turn_backfill_argument_errors(db):
    with pytest.raises(OverflowError):
        db.maintain_source_turn_backfill(-1)
    with pytest.raises(TypeError, match="batch"):
        db.maintain_source_turn_backfill("10")


def test_skill_outcome_count(db):
    assert db.skill_outcome_count() == 0
    db.close()
    with pytest.raises(RuntimeError, match="KorvaneDB is closed"):
        db.skill_outcome_count()


def test_numpy_bool_is_accepted_where_a_bool_is_expected(db):
    db.set_status_read_policy(np.bool_(False))
    assert db.status_read_policy() is False
    with pytest.raises(TypeError):
        db.set_status_read_policy(np.int64(1))


def test_rechunk_without_a_detected_window_does_nothing(db):
    assert db.rechunk_long_records() == (0, 0)
