"""Opening, reopening and closing a store from Python, and its settings."""
import os

import pytest

import korvanedb


def test_default_store_opens_and_closes():
    db = korvanedb.KorvaneDB()
    assert isinstance(db.actor_id, str) and len(db.actor_id) == 36
    assert db.is_encrypted is False
    assert db.close() is True
    assert db.close() is False


@pytest.mark.parametrize(
    "use",
    [
        lambda db: db.actor_id,
        lambda db: db.is_encrypted,
        lambda db: db._conn,
        lambda db: db.status_read_policy(),
        lambda db: db.set_status_read_policy(True),
        lambda db: db.provenance_gate_mode(),
        lambda db: db.synthesis_fanout_cap(),
        lambda db: db.set_synthesis_fanout_cap(3),
    ],
)
def test_closed_object_refuses(use):
    db = korvanedb.KorvaneDB()
    db.close()
    with pytest.raises(RuntimeError, match="^KorvaneDB is closed$"):
        use(db)


def test_argument_errors_come_before_the_closed_check():
    db = korvanedb.KorvaneDB()
    db.close()
    with pytest.raises(TypeError):
        db.set_status_read_policy("yes")
    with pytest.raises(OverflowError):
        db.set_synthesis_fanout_cap(-1)


def test_reopen_keeps_identity_and_settings(db_path):
    db = korvanedb.KorvaneDB(db_path)
    actor = db.actor_id
    db.set_provenance_gate_mode("warn")
    db.set_synthesis_fanout_cap(5)
    db.set_status_read_policy(False)
    assert db.close() is True
    again = korvanedb.KorvaneDB(db_path)
    assert again.actor_id == actor
    assert again.provenance_gate_mode() == "warn"
    assert again.synthesis_fanout_cap() == 5
    assert again.status_read_policy() is False
    again.close()


class TestSettings:
    def test_fresh_store_defaults(self, db):
        assert db.status_read_policy() is True
        assert db.provenance_gate_mode() == "enforce"
        assert db.synthesis_fanout_cap() == 64

    def test_gate_mode_is_trimmed_and_lowercased(self, db):
        db.set_provenance_gate_mode("  Enforce ")
        assert db.provenance_gate_mode() == "enforce"
        row = db._conn.execute("SELECT value FROM meta WHERE key = 'provenance_gate_mode'").fetchone()
        assert row == {"value": "enforce"}

    def test_malformed_gate_mode_is_refused_even_when_closed(self, db):
        db.set_provenance_gate_mode("off")
        with pytest.raises(korvanedb.ProvenanceInconsistent) as e:
            db.set_provenance_gate_mode(" Disabled ")
        assert str(e.value) == (
            "provenance rejected at provenance_gate_mode: malformed gate mode 'disabled' "
            "(expected off|warn|enforce); refusing to silently disable the provenance gate"
        )
        assert db.provenance_gate_mode() == "off"
        other = korvanedb.KorvaneDB()
        other.close()
        with pytest.raises(korvanedb.ProvenanceInconsistent):
            other.set_provenance_gate_mode("nope")

    @pytest.mark.parametrize("cap", [0, 2**63, 2**64 - 1])
    def test_fanout_cap_out_of_range(self, db, cap):
        db.set_synthesis_fanout_cap(7)
        with pytest.raises(RuntimeError, match=r"^invalid input: synthesis fan-out cap must be in 1..=9223372036854775807$"):
            db.set_synthesis_fanout_cap(cap)
        assert db.synthesis_fanout_cap() == 7

    def test_corrupt_stored_fanout_cap(self, db):
        db._conn.execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('synthesis_fanout_cap', 'lots')")
        with pytest.raises(RuntimeError) as e:
            db.synthesis_fanout_cap()
        assert str(e.value) == 'invalid input: meta.synthesis_fanout_cap must be in 1..=9223372036854775807, got "lots"'

    def test_status_read_policy_round_trip(self, db):
        db.set_status_read_policy(False)
        assert db.status_read_policy() is False
        row = db._conn.execute("SELECT value FROM meta WHERE key = 'status_read_policy'").fetchone()
        assert row["value"] == "legacy"


class TestEncryptionKeyArgument:
    @pytest.mark.parametrize("length", [31, 33])
    def test_wrong_length_creates_no_file(self, db_path, length):
        with pytest.raises(ValueError, match="^encryption_key must be exactly 32 bytes$"):
            korvanedb.KorvaneDB(db_path, encryption_key=bytes(length))
        assert not os.path.exists(db_path)

    def test_str_key_is_a_type_error(self, db_path):
        with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
            korvanedb.KorvaneDB(db_path, encryption_key="k" * 32)
        assert not os.path.exists(db_path)


def test_model_dir_is_refused_after_the_store_is_created(db_path):
    with pytest.raises(RuntimeError, match="build feature"):
        korvanedb.KorvaneDB(db_path, model_dir="")
    assert os.path.exists(db_path)


def test_unopenable_path_reports_the_open_step(tmp_path):
    with pytest.raises(RuntimeError, match="^database error at "):
        korvanedb.KorvaneDB(str(tmp_path / "missing-dir" / "x.db"))
