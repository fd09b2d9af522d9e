"""Knowledge packs through the public API: sealing a namespace into a pack
file, reading its manifest, signing it, and the publisher key functions."""
import os
import re
import sqlite3
import subprocess
import sys
import textwrap
from contextlib import closing

import pytest

import _korvanedb_native as native
import korvanedb
from conftest import HashEmbedder, drained

DIM = 16
K = korvanedb.KorvaneDB
MANIFEST_KEYS = [
    "path", "pack_id", "name", "version", "origin", "description", "namespace",
    "content_digest", "corpus_rows", "constitution", "coverage", "recommended_top_k",
    "recommended_min_similarity", "publisher_pubkey", "signed", "reembedded_from", "embedder",
]
SECRET_KEY_REFUSAL = "invalid input: secret key must be 64 hex chars (32 bytes)"


@pytest.fixture
def store():
    db = K(embedding_dim=DIM, embedder=HashEmbedder(DIM))
    yield db
    db.close()


@pytest.fixture
def kitchen(store):
    """Two kitchen memories and one attic memory that alone names 'zyxquorp'."""
    store.record("bread rises overnight", namespace="kitchen")
    store.record("soup needs salt", namespace="kitchen")
    attic = store.record("the zyxquorp sleeps under the stairs", namespace="attic")
    return store, attic


@pytest.fixture
def sealed(kitchen, tmp_path):
    store, _ = kitchen
    dest = str(tmp_path / "kitchen.kvnpack")
    return store.seal_pack(dest, "Kitchen", "1.0", "chef", namespace="kitchen"), dest


def record_identity(db, digest="blake3:recorded", name="recorded-model", dim=DIM):
    for key, value in (("embedder_digest", digest), ("embedder_name", name),
                       ("embedder_dim", str(dim))):
        db._conn.execute("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)", (key, value))
    db._conn.commit()


def test_seal_returns_the_manifest_it_wrote(sealed):
    manifest, dest = sealed
    assert list(manifest) == MANIFEST_KEYS
    assert manifest["path"] == dest
    assert manifest["pack_id"] == "chef@1.0"
    assert re.fullmatch(r"blake3:[0-9a-f]{64}", manifest["content_digest"])
    assert manifest["corpus_rows"] == 2 and manifest["namespace"] == "kitchen"
    assert manifest["constitution"] == [] and manifest["coverage"] == []
    assert manifest["signed"] is False and manifest["publisher_pubkey"] is None
    assert manifest["recommended_top_k"] is None
    assert manifest["embedder"] == {"name": None, "digest": None, "dim": DIM}
    assert K.read_pack_manifest(dest) == manifest


def test_seal_carries_the_optional_fields(store, tmp_path):
    dest = str(tmp_path / "p.kvnpack")
    m = store.seal_pack(dest, "n", "v", "o", description="about", constitution=["be kind"],
                        coverage=["bread", "soup"], recommended_top_k=0,
                        recommended_min_similarity=1)
    assert (m["description"], m["constitution"], m["coverage"]) == (
        "about", ["be kind"], ["bread", "soup"])
    assert m["recommended_top_k"] == 0
    assert m["recommended_min_similarity"] == 1.0
    assert m["namespace"] is None and m["corpus_rows"] == 0


@pytest.mark.parametrize("floor", [float("nan"), float("inf")])
def test_a_floor_that_is_not_finite_is_sealed_as_absent(store, tmp_path, floor):
    dest = str(tmp_path / "p.kvnpack")
    m = store.seal_pack(dest, "n", "v", "o", recommended_min_similarity=floor)
    assert m["recommended_min_similarity"] is None
    assert K.read_pack_manifest(dest) == m


def test_sealing_onto_an_existing_file_is_refused_and_leaves_it(store, tmp_path):
    dest = tmp_path / "taken.kvnpack"
    dest.write_bytes(b"precious")
    with pytest.raises(RuntimeError) as e:
        store.seal_pack(str(dest), "n", "v", "o")
    assert str(e.value) == f"cannot seal pack to {dest}: the file already exists"
    assert dest.read_bytes() == b"precious"


@pytest.mark.parametrize(
    "recorded, kwargs, expected",
    [
        (False, {}, {"name": None, "digest": None, "dim": DIM}),
        (True, {}, {"name": "recorded-model", "digest": "blake3:recorded", "dim": DIM}),
        (True, {"embedder_name": "mine"}, {"name": "mine", "digest": "blake3:recorded", "dim": DIM}),
        (True, {"embedder_dim": 0, "embedder_name": ""}, {"name": "", "digest": "blake3:recorded", "dim": 0}),
        (False, {"embedder_digest": "blake3:d", "embedder_dim": 7}, {"name": None, "digest": "blake3:d", "dim": 7}),
    ],
)
def test_embedder_fields_given_win_over_the_recorded_identity(store, tmp_path, recorded, kwargs,
                                                              expected):
    if recorded:
        record_identity(store)
    m = store.seal_pack(str(tmp_path / "p.kvnpack"), "n", "v", "o", **kwargs)
    assert m["embedder"] == expected


def test_nothing_of_another_namespace_is_left_in_the_file(kitchen, tmp_path):
    store, attic = kitchen
    # The attic memory's earlier wording lives on in the revision ledger.
    store.correct(attic, "reworded", new_text="something sleeps under the stairs")
    # Names the graph extracts (entities, claims) from another namespace.
    store.record("Quillfeather Maplethorpe works at Zentrovax Corporation.", namespace="attic")
    # Feedback on the attic memory keeps the query that found it.
    store.recall_feedback(attic, "useful", query_text="where does the glimmerwick hide")
    assert drained(store)
    assert store._conn.execute(
        "SELECT count(*) AS n FROM entities WHERE name LIKE '%Quillfeather%'").fetchone()["n"] >= 1
    assert store._conn.execute(
        "SELECT count(*) AS n FROM token_case_stats WHERE token = 'zyxquorp'").fetchone()["n"] == 1
    dest = tmp_path / "kitchen.kvnpack"
    store.seal_pack(str(dest), "Kitchen", "1", "chef", namespace="kitchen")
    assert b"zyxquorp" not in dest.read_bytes()
    assert b"stairs" not in dest.read_bytes()
    assert b"Quillfeather" not in dest.read_bytes()
    assert b"Zentrovax" not in dest.read_bytes()
    assert b"glimmerwick" not in dest.read_bytes()
    assert b"bread rises" in dest.read_bytes()


@pytest.mark.parametrize("table", ["memories", "oplog"])
def test_a_seal_that_cannot_reduce_its_copy_fails_and_leaves_no_file(kitchen, tmp_path, table):
    # Until it is reduced the copy holds every namespace and the private
    # tables (the op log keeps every text): a failure there fails the seal,
    # and the copy goes.
    store, _ = kitchen
    store._conn.execute(f"CREATE TRIGGER host_keep BEFORE DELETE ON {table} "
                        "BEGIN SELECT RAISE(ABORT, 'kept by the host'); END")
    dest = tmp_path / "kitchen.kvnpack"
    with pytest.raises(RuntimeError, match="kept by the host"):
        store.seal_pack(str(dest), "Kitchen", "1", "chef", namespace="kitchen")
    assert os.listdir(tmp_path) == []
    store._conn.execute("DROP TRIGGER host_keep")
    store.seal_pack(str(dest), "Kitchen", "1", "chef", namespace="kitchen")
    assert b"zyxquorp" not in dest.read_bytes()


def test_a_seal_refused_for_want_of_room_leaves_no_file_and_can_be_retried(tmp_path):
    # The file-size limit stands in for a full disk; it is set in a child
    # process, which then fails its writes past the limit.
    dest = str(tmp_path / "kitchen.kvnpack")
    code = textwrap.dedent(f"""
        import os, resource, signal
        import korvanedb
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        db = korvanedb.KorvaneDB(embedding_dim=64)
        for i in range(60):
            db.record(f"kitchen note {{i}} " + "flour " * 30, namespace="kitchen")
        resource.setrlimit(resource.RLIMIT_FSIZE, (200_000, resource.RLIM_INFINITY))
        try:
            db.seal_pack({dest!r}, "Kitchen", "1", "me", namespace="kitchen")
            raise SystemExit("sealed despite the limit")
        except RuntimeError as e:
            assert str(e).startswith("database error:"), e
        resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY,) * 2)
        print(sorted(os.listdir({str(tmp_path)!r})))
        db.seal_pack({dest!r}, "Kitchen", "1", "me", namespace="kitchen")
        db.close()
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["[]"]
    assert K.read_pack_manifest(dest)["name"] == "Kitchen"


# The tables whose rows name memories, by the columns that name them.
MEMORY_COLUMNS = {
    "record_links": ("source_rid", "target_rid"),
    "record_link_removals": ("source_rid", "target_rid"),
    "synthesis_dependencies": ("synthesis_rid", "source_rid"),
    "consolidation_members": ("consolidation_rid", "source_rid"),
    "replication_apply_log": ("rid",),
}


@pytest.fixture
def tied(store):
    """Kitchen and attic memories named together, within and across the two
    namespaces, by links, unlinks, syntheses and replication notes; returns
    the store and the kitchen rids."""
    bread, soup = (store.record(t, namespace="kitchen")
                   for t in ("bread rises overnight", "soup needs salt"))
    ghost, owl = (store.record(t, namespace="attic")
                  for t in ("a ghost haunts the attic", "an owl nests in the attic"))
    # A link type is the caller's own text.
    for source, target, kind in ((soup, bread, "supports"), (owl, ghost, "custom:zyxquorp-rite"),
                                 (bread, owl, "supports")):
        store.link(source, target, kind)
    for source, target in ((soup, bread), (ghost, owl), (bread, ghost)):
        store.link(source, target, "questions")
        store.unlink(source, target, "questions")
    summaries = [
        native.record_synthesis(store, sources, text, "facts", key,
                                embedding=store.embed(text))["consolidated_rid"]
        for sources, text, key in (([bread, soup], "kitchen summary", "k"),
                                   ([ghost, owl], "attic summary", "a"))]
    # What replication notes of the memories a peer sent.
    for rid in (bread, ghost):
        store._conn.execute("INSERT INTO replication_apply_log (rid, op_type, source_actor, "
                            "applied_at) VALUES (?, 'record', 'peer', 1)", (rid,))
    store._conn.commit()
    return store, {bread, soup, summaries[0]}, {ghost, owl, summaries[1]}


@pytest.mark.parametrize("table", list(MEMORY_COLUMNS))
def test_a_namespace_pack_keeps_the_rows_among_its_own_memories_only(tied, tmp_path, table):
    store, kitchen, _ = tied
    columns = MEMORY_COLUMNS[table]
    select = f"SELECT {', '.join(columns)} FROM {table}"
    rows = {tuple(r[c] for c in columns) for r in store._conn.execute(select).fetchall()}
    own = {r for r in rows if set(r) <= kitchen}
    assert own and own != rows
    dest = tmp_path / "kitchen.kvnpack"
    store.seal_pack(str(dest), "Kitchen", "1", "chef", namespace="kitchen")
    with closing(sqlite3.connect(dest)) as pack:
        assert set(pack.execute(select).fetchall()) == own


def test_a_namespace_pack_names_no_memory_of_another_namespace(tied, tmp_path):
    store, _, attic = tied
    dest = tmp_path / "kitchen.kvnpack"
    store.seal_pack(str(dest), "Kitchen", "1", "chef", namespace="kitchen")
    data = dest.read_bytes()
    assert b"zyxquorp" not in data
    assert [rid for rid in attic if rid.encode() in data] == []


def test_a_namespace_pack_passes_the_foreign_key_check(kitchen, tmp_path):
    store, _ = kitchen
    # The graph derives a proposition, and its contest and mobility states,
    # from the attic's claim.
    store.record("Quillfeather Maplethorpe works at Zentrovax Corporation.", namespace="attic")
    assert drained(store)
    for table in ("contest_state", "mobility_state"):
        assert store._conn.execute(f"SELECT count(*) AS n FROM {table}").fetchone()["n"] >= 1
    dest = tmp_path / "kitchen.kvnpack"
    store.seal_pack(str(dest), "Kitchen", "1", "chef", namespace="kitchen")
    with closing(sqlite3.connect(dest)) as pack:
        assert pack.execute("PRAGMA foreign_key_check").fetchall() == []


def test_an_encrypted_store_is_not_sealed(tmp_path):
    db = K(str(tmp_path / "s.db"), embedding_dim=DIM, encryption_key=b"k" * 32)
    dest = tmp_path / "p.kvnpack"
    with pytest.raises(RuntimeError, match="encrypted"):
        db.seal_pack(str(dest), "n", "v", "o")
    assert not dest.exists()
    db.close()


def test_sign_pack_then_the_manifest_shows_the_signer(sealed):
    _, dest = sealed
    sk, pk = K.generate_pack_keypair()
    assert K.sign_pack(dest, sk.upper()) == pk
    manifest = K.read_pack_manifest(dest)
    assert manifest["signed"] is True and manifest["publisher_pubkey"] == pk
    assert "signature" not in manifest


# Pack files whose own SQL would drop, rewrite or outlive the signed manifest.
UNSIGNABLE = {
    "trigger dropping the write":
        "CREATE TRIGGER keep BEFORE INSERT ON meta BEGIN SELECT RAISE(IGNORE); END;",
    "trigger rewriting the manifest":
        "CREATE TRIGGER swap AFTER INSERT ON meta WHEN NEW.key = 'pack_manifest' BEGIN "
        "UPDATE meta SET value = json_set(NEW.value, '$.name', 'Other') "
        "WHERE key = 'pack_manifest'; END;",
    "trigger emptying the pack":
        "CREATE TRIGGER wipe AFTER INSERT ON Meta BEGIN DELETE FROM memories; END;",
    "meta without a key":
        "PRAGMA legacy_alter_table = ON; CREATE TABLE m2 (key TEXT, value TEXT); "
        "INSERT INTO m2 SELECT key, value FROM meta; DROP TABLE meta; "
        "ALTER TABLE m2 RENAME TO meta;",
}


@pytest.mark.parametrize("damage", list(UNSIGNABLE))
def test_sign_pack_refuses_a_pack_it_cannot_sign_as_reported(sealed, damage):
    _, dest = sealed
    with closing(sqlite3.connect(dest)) as conn:
        conn.executescript(UNSIGNABLE[damage])
    before = open(dest, "rb").read()
    sk, _ = K.generate_pack_keypair()
    with pytest.raises(RuntimeError, match=r"^pack manifest in .* is malformed: "):
        K.sign_pack(dest, sk)
    assert open(dest, "rb").read() == before


NUL_PATH_CALLS = {
    "seal_pack": lambda db, p: db.seal_pack(p, "Kitchen", "2.0", "chef", namespace="kitchen"),
    "sign_pack": lambda db, p: K.sign_pack(p, "11" * 32),
    "read_pack_manifest": lambda db, p: K.read_pack_manifest(p),
    "convert_pack_src": lambda db, p: K.convert_pack(p, p.split("\x00")[0] + ".new", "m"),
    "convert_pack_dest": lambda db, p: K.convert_pack(p.split("\x00")[0], p, "m"),
    "mount_pack": lambda db, p: db.mount_pack(p),
    "install_pack": lambda db, p: db.install_pack(p),
}


@pytest.mark.parametrize("call", NUL_PATH_CALLS)
def test_a_pack_path_with_a_nul_is_refused_not_cut_short(sealed, tmp_path, call):
    # The file system reads a path only up to its first NUL: taken as it is,
    # the call would act on another file than the one named.
    manifest, dest = sealed
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(ValueError, match="^embedded null byte$"):
        NUL_PATH_CALLS[call](K(embedding_dim=DIM), dest + "\x00.other")
    assert sorted(os.listdir(tmp_path)) == before
    assert K.read_pack_manifest(dest)["signed"] is False


def test_read_pack_manifest_of_a_plain_store_names_the_missing_manifest(tmp_path):
    path = str(tmp_path / "plain.db")
    K(path, embedding_dim=DIM).close()
    with pytest.raises(RuntimeError) as e:
        K.read_pack_manifest(path)
    assert str(e.value) == (
        f"no pack manifest in {path} \u2014 this is a plain database, not a sealed pack. "
        "Produce one with db.seal_pack(dest, manifest, namespace).")


def test_a_store_in_use_is_refused_for_its_write_ahead_log_mode(tmp_path):
    # Its tables are still in its -wal file, not in the file a pack reads.
    path = str(tmp_path / "busy.db")
    db = K(path, embedding_dim=DIM, embedder=HashEmbedder(DIM))
    db.record("still in the log")
    with pytest.raises(RuntimeError, match=r"could not be opened: .*write-ahead-log mode"):
        K.read_pack_manifest(path)
    db.close()


def test_key_pair_signs_and_verifies():
    sk, pk = K.generate_pack_keypair()
    assert re.fullmatch(r"[0-9a-f]{64}", sk) and re.fullmatch(r"[0-9a-f]{64}", pk)
    assert K.pubkey_of(sk) == pk == K.pubkey_of(sk.upper())
    assert K.generate_pack_keypair() != (sk, pk)

    sig = K.sign_bytes(sk, b"hello")
    assert re.fullmatch(r"[0-9a-f]{128}", sig)
    assert K.sign_bytes(sk.upper(), b"hello") == sig
    assert K.verify_bytes(pk, b"hello", sig) is True
    assert K.verify_bytes(pk.upper(), b"hello", sig.upper()) is True
    assert K.verify_bytes(pk, b"hellp", sig) is False
    assert K.verify_bytes(K.generate_pack_keypair()[1], b"hello", sig) is False
    assert K.verify_bytes(pk, b"", K.sign_bytes(sk, b"")) is True


@pytest.mark.parametrize("bad", ["a" * 63, "a" * 65, "a" * 66, "g" + "a" * 63])
def test_malformed_secret_keys_are_refused(bad, tmp_path):
    for call in (lambda: K.pubkey_of(bad), lambda: K.sign_bytes(bad, b"x")):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == SECRET_KEY_REFUSAL
    missing = tmp_path / "none.kvnpack"
    with pytest.raises(RuntimeError) as e:
        K.sign_pack(str(missing), bad)
    assert str(e.value).startswith(SECRET_KEY_REFUSAL)
    assert not missing.exists()


@pytest.mark.parametrize(
    "pk, sig, message",
    [
        ("ab" * 31, "00" * 64, "invalid input: public key must be 64 hex chars (32 bytes)"),
        (None, "0" * 127, "invalid input: signature must be 128 hex chars (64 bytes)"),
        ("02" + "00" * 31, "00" * 64, "invalid input: invalid Ed25519 key: "),
        # The neutral point: R = neutral, S = 0 would verify for any data.
        ("01" + "00" * 31, "01" + "00" * 63,
         "invalid input: invalid Ed25519 key: the point has small order"),
    ],
)
def test_verify_bytes_refuses_malformed_inputs(pk, sig, message):
    pk = pk or K.generate_pack_keypair()[1]
    with pytest.raises(RuntimeError) as e:
        K.verify_bytes(pk, b"x", sig)
    assert str(e.value).startswith(message)


def test_data_must_be_bytes():
    sk, pk = K.generate_pack_keypair()
    with pytest.raises(TypeError, match="data"):
        K.sign_bytes(sk, bytearray(b"x"))
    with pytest.raises(TypeError, match="data"):
        K.verify_bytes(pk, "x", "00" * 64)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"constitution": "one rule"}, TypeError),
        ({"coverage": ["ok", 3]}, TypeError),
        ({"recommended_top_k": 2**32}, OverflowError),
        ({"embedder_dim": -1}, OverflowError),
        ({"recommended_min_similarity": "high"}, TypeError),
    ],
)
def test_seal_argument_errors_come_before_the_closed_check(tmp_path, kwargs, error):
    db = K(embedding_dim=DIM)
    db.close()
    with pytest.raises(error):
        db.seal_pack(str(tmp_path / "p.kvnpack"), "n", "v", "o", **kwargs)


def test_after_close_only_the_static_methods_work(sealed, tmp_path):
    manifest, dest = sealed
    db = K(embedding_dim=DIM)
    db.close()
    with pytest.raises(RuntimeError, match="^KorvaneDB is closed$"):
        db.seal_pack(str(tmp_path / "late.kvnpack"), "n", "v", "o")
    assert not (tmp_path / "late.kvnpack").exists()
    sk, pk = db.generate_pack_keypair()
    assert db.pubkey_of(sk) == pk
    assert db.verify_bytes(pk, b"d", db.sign_bytes(sk, b"d"))
    assert db.sign_pack(dest, sk) == pk
    assert db.read_pack_manifest(dest)["signed"] is True
