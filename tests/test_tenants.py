"""One store per tenant in a base directory."""
import os

import pytest

import korvanedb


@pytest.fixture
def manager(tmp_path):
    return korvanedb.TenantManager(str(tmp_path / "tenants"))


def test_get_creates_the_tenant_file(manager, tmp_path):
    db = manager.get("alice")
    assert os.path.exists(tmp_path / "tenants" / "alice.db")
    assert db.is_encrypted is False
    db.close()


def test_registered_key_opens_encrypted(manager):
    manager.register_tenant("bob", encryption_key=bytes(range(32)))
    db = manager.get("bob")
    assert db.is_encrypted is True
    db.close()


def test_second_registration_replaces_the_first(manager):
    manager.register_tenant("carol", encryption_key=bytes(32))
    manager.register_tenant("carol", embedding_dim=64)
    db = manager.get("carol")
    assert db.is_encrypted is False
    db.close()


@pytest.mark.parametrize("length", [31, 33])
def test_key_length(manager, length):
    with pytest.raises(ValueError, match="^encryption_key must be exactly 32 bytes$"):
        manager.register_tenant("dave", encryption_key=bytes(length))


@pytest.mark.parametrize("bad", ["", ".", "..", "a/b", "../escape", "x\0y"])
def test_invalid_tenant_ids_touch_no_file(manager, tmp_path, bad):
    with pytest.raises(ValueError):
        manager.get(bad)
    assert os.listdir(tmp_path / "tenants") == []


@pytest.mark.parametrize("length", [245, 252])
def test_a_tenant_id_too_long_for_its_files_leaves_no_tenant(manager, tmp_path, length):
    with pytest.raises(ValueError, match="at most 244 bytes"):
        manager.get("t" * length)
    assert manager.discovered_tenants() == []
    db = manager.get("t" * 244)
    db.close()
    assert manager.discovered_tenants() == ["t" * 244]


def test_discovered_tenants(manager, tmp_path):
    base = tmp_path / "tenants"
    for name in ["a.db", "b.db.db", "notes.txt", "c.db-wal"]:
        (base / name).write_bytes(b"")
    assert manager.discovered_tenants() == ["a", "b.db"]


def test_existing_directory_keeps_its_files(tmp_path):
    base = tmp_path / "tenants"
    base.mkdir()
    (base / "x.db").write_bytes(b"")
    assert korvanedb.TenantManager(str(base)).discovered_tenants() == ["x"]


def test_a_relative_base_dir_stays_where_it_was_made(tmp_path, monkeypatch):
    (tmp_path / "home").mkdir()
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path / "home")
    manager = korvanedb.TenantManager("tenants")
    monkeypatch.chdir(tmp_path / "elsewhere")
    manager.get("alice").close()
    assert manager.discovered_tenants() == ["alice"]
    assert os.path.exists(tmp_path / "home" / "tenants" / "alice.db")
    assert os.listdir(tmp_path / "elsewhere") == []


def test_two_gets_are_independent(manager):
    first = manager.get("erin")
    second = manager.get("erin")
    assert first is not second
    assert first.close() is True
    assert second.actor_id
    second.close()


def test_base_dir_that_cannot_be_created(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_bytes(b"")
    with pytest.raises(OSError, match="^failed to create tenant base dir: "):
        korvanedb.TenantManager(str(blocker / "sub"))
