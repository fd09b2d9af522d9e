import json
import struct

import pytest

import korvanedb
from conftest import commit_behind_a_lock, unit_vector

DIM = 8
ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"


def raw(vector):
    return struct.pack(f"<{len(vector)}f", *vector)


def row(db, rid):
    return db._conn.execute(
        "SELECT storage_tier, embedding FROM memories WHERE rid = ?1", (rid,)
    ).fetchone()


def similar_hit(db, rid, vector):
    """Whether a recall by `vector` finds `rid` through the vector index."""
    results = db.recall(query_embedding=vector, top_k=5, skip_reinforce=True)
    return any(
        r["rid"] == rid and any("semantically similar" in w for w in r["why_retrieved"])
        for r in results
    )


@pytest.fixture(params=[False, True], ids=["plain", "encrypted"])
def store(request, db_path):
    key = bytes(32) if request.param else None
    store = korvanedb.KorvaneDB(db_path, embedding_dim=DIM, encryption_key=key)
    yield store
    store.close()


@pytest.fixture
def plain(db_path):
    store = korvanedb.KorvaneDB(db_path, embedding_dim=DIM)
    yield store
    store.close()


def test_archive_then_hydrate_moves_between_tiers(store):
    v = unit_vector(DIM, 1)
    rid = store.record("the launch moved to friday", embedding=v)
    store.record("unrelated note", embedding=unit_vector(DIM, 2))
    hot_blob = row(store, rid)["embedding"]

    assert store.archive(rid) is True
    tier, cold_blob = row(store, rid)["storage_tier"], row(store, rid)["embedding"]
    assert tier == "cold"
    assert not similar_hit(store, rid, v)

    assert store.hydrate(rid) is True
    assert row(store, rid)["storage_tier"] == "hot"
    assert similar_hit(store, rid, v)

    if store.is_encrypted:
        # Sealed forms: nothing readable, the cold frame differs in length
        # from the raw floats, and going hot seals again with a new nonce.
        assert not cold_blob.startswith(ZSTD_MAGIC)
        assert len(cold_blob) != len(hot_blob)
        assert row(store, rid)["embedding"] != hot_blob
        assert len(row(store, rid)["embedding"]) == len(hot_blob)
    else:
        assert hot_blob == raw(v)
        assert cold_blob.startswith(ZSTD_MAGIC)
        assert row(store, rid)["embedding"] == raw(v)


def test_moves_that_do_not_apply_return_false(store):
    rid = store.record("a fact", embedding=unit_vector(DIM, 3))
    gone = store.record("a forgotten fact", embedding=unit_vector(DIM, 4))
    store.forget(gone)
    assert store.archive("no-such-rid") is False
    assert store.archive(gone) is False
    assert store.hydrate(rid) is False
    assert store.hydrate("no-such-rid") is False
    assert store.archive(rid) is True
    assert store.archive(rid) is False
    assert row(store, gone)["storage_tier"] == "hot"


def test_hydrating_a_forgotten_memory_keeps_it_out_of_search(store):
    v = unit_vector(DIM, 5)
    rid = store.record("archived, then forgotten", embedding=v)
    store.record("filler", embedding=unit_vector(DIM, 6))
    assert store.archive(rid)
    store.forget(rid)
    assert store.hydrate(rid) is True
    assert row(store, rid)["storage_tier"] == "hot"
    assert not similar_hit(store, rid, v)


def test_cold_tier_survives_reopen(store, db_path):
    v = unit_vector(DIM, 7)
    rid = store.record("kept cold", embedding=v)
    store.record("kept hot", embedding=unit_vector(DIM, 8))
    assert store.archive(rid)
    assert store.rebuild_vec_index() == 1
    key = bytes(32) if store.is_encrypted else None
    store.close()
    reopened = korvanedb.KorvaneDB(db_path, embedding_dim=DIM, encryption_key=key)
    try:
        assert row(reopened, rid)["storage_tier"] == "cold"
        assert not similar_hit(reopened, rid, v)
        assert reopened.hydrate(rid)
        assert similar_hit(reopened, rid, v)
    finally:
        reopened.close()


def test_chunk_vectors_follow_their_memory(plain):
    rid = plain.record("a long memory", embedding=unit_vector(DIM, 9))
    chunks = {i: raw(unit_vector(DIM, 100 + i)) for i in (1, 2)}
    for idx, blob in chunks.items():
        plain._conn.execute(
            "INSERT INTO memory_chunks (rid, chunk_idx, embedding) "
            f"VALUES (?1, ?2, X'{blob.hex()}')",
            (rid, idx),
        )
    plain._conn.commit()

    def stored():
        rows = plain._conn.execute(
            "SELECT chunk_idx, embedding FROM memory_chunks WHERE rid = ?1", (rid,)
        ).fetchall()
        return {r["chunk_idx"]: r["embedding"] for r in rows}

    assert plain.archive(rid)
    assert all(b.startswith(ZSTD_MAGIC) for b in stored().values())
    assert plain.hydrate(rid)
    assert stored() == chunks


def test_cold_row_holding_raw_floats_is_hydrated(plain):
    v = unit_vector(DIM, 10)
    rid = plain.record("cold by hand", embedding=v)
    plain._conn.execute("UPDATE memories SET storage_tier = 'cold' WHERE rid = ?1", (rid,))
    plain._conn.commit()
    assert plain.hydrate(rid) is True
    assert row(plain, rid)["embedding"] == raw(v)


def test_hot_vector_starting_with_the_magic_stays_raw(plain):
    # Hot vectors are raw whatever their first bytes: a leading float whose
    # bytes equal the zstd magic must survive a round trip unchanged.
    v = list(struct.unpack("<f", ZSTD_MAGIC)) + unit_vector(DIM, 11)[1:]
    rid = plain.record("magic-looking vector", embedding=v)
    assert row(plain, rid)["embedding"] == raw(v)
    assert plain.archive(rid) and plain.hydrate(rid)
    assert row(plain, rid)["embedding"] == raw(v)


@pytest.mark.parametrize("move", ["archive", "hydrate"])
def test_a_move_keeps_a_correction_another_process_commits_meanwhile(tmp_path, move):
    # The other process holds the write lock with its re-embedding correction
    # while the move starts, and commits a moment later.
    path = str(tmp_path / "tiers.db")
    db = korvanedb.KorvaneDB(path, embedding_dim=DIM)
    rid = db.record("original", embedding=unit_vector(DIM, 1))
    if move == "hydrate":
        db.archive(rid)
    corrected = unit_vector(DIM, 5)
    writer = commit_behind_a_lock(
        path, "UPDATE memories SET text = 'corrected', embedding = ?, storage_tier = 'hot' "
        "WHERE rid = ?", (raw(corrected), rid))
    getattr(db, move)(rid)
    assert writer.wait(timeout=30) == 0
    db.hydrate(rid)
    assert row(db, rid)["embedding"] == raw(corrected)
    db.close()


def test_archive_and_hydrate_log_their_operations(plain):
    rid = plain.record("logged", embedding=unit_vector(DIM, 12))
    assert plain.archive(rid) and plain.hydrate(rid)
    rows = plain._conn.execute(
        "SELECT op_type, target_rid, payload, applied FROM oplog "
        "WHERE op_type IN ('archive', 'hydrate') ORDER BY hlc"
    ).fetchall()
    assert [(r["op_type"], r["target_rid"], r["applied"]) for r in rows] == [
        ("archive", rid, 1),
        ("hydrate", rid, 1),
    ]
    for r in rows:
        payload = json.loads(r["payload"])
        assert set(payload) == {"rid", "updated_at"}
        assert payload["rid"] == rid


@pytest.fixture
def scored(plain):
    """Three old, idle memories whose value differs by importance only."""
    rids = {}
    for name, importance in (("low", 0.2), ("high", 0.9), ("mid", 0.5)):
        rids[name] = plain.record(name, embedding=unit_vector(DIM, len(rids) + 20))
        plain._conn.execute(
            "UPDATE memories SET importance = ?2, half_life = 1e12, created_at = 0, "
            "last_access = 0, access_count = 0 WHERE rid = ?1",
            (rids[name], importance),
        )
    plain._conn.commit()
    return plain, rids


@pytest.mark.parametrize(
    "max_active, moved",
    [(3, []), (10, []), (1, ["low", "mid"]), (2, ["low"]), (0, ["low", "mid", "high"])],
)
def test_evict_archives_lowest_value_first(scored, max_active, moved):
    db, rids = scored
    assert db.evict(max_active) == [rids[name] for name in moved]
    tiers = {name: row(db, rid)["storage_tier"] for name, rid in rids.items()}
    assert [n for n, t in tiers.items() if t == "cold"] == [n for n in rids if n in moved]


def test_evict_counts_only_active_hot_memories(scored):
    db, rids = scored
    db.forget(rids["low"])
    assert db.archive(rids["mid"])
    assert db.evict(1) == []
    assert db.evict(0) == [rids["high"]]


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda db: db.evict(-1), OverflowError),
        (lambda db: db.evict("3"), TypeError),
        (lambda db: db.evict(), TypeError),
        (lambda db: db.archive(), TypeError),
        (lambda db: db.hydrate(7), TypeError),
    ],
)
def test_argument_errors(db, call, exc):
    with pytest.raises(exc):
        call(db)


def test_methods_refuse_a_closed_store():
    db = korvanedb.KorvaneDB(embedding_dim=DIM)
    db.close()
    for call in (lambda: db.evict(1), lambda: db.archive("x"), lambda: db.hydrate("x")):
        with pytest.raises(RuntimeError, match="KorvaneDB is closed"):
            call()
