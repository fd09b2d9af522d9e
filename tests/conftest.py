import os
import random
import struct

import pytest

import korvanedb


@pytest.fixture
def db():
    store = korvanedb.KorvaneDB()
    yield store
    store.close()


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "store.db")


def unit_vector(dim, seed):
    rng = random.Random(seed)
    v = [rng.gauss(0.0, 1.0) for _ in range(dim)]
    norm = sum(x * x for x in v) ** 0.5
    return [x / norm for x in v]


class HashEmbedder:
    """A deterministic host embedder: each text maps to its own unit vector.

    `fingerprint`, when given, is the identity the embedder declares."""

    def __init__(self, dim=384, fingerprint=None):
        self.dim = dim
        if fingerprint is not None:
            self.fingerprint = fingerprint
        self.calls = []

    def encode(self, text):
        self.calls.append(text)
        return unit_vector(self.dim, text)


@pytest.fixture
def embedder():
    return HashEmbedder()


def insert_memory(db, rid, vector, tier="hot", status="active"):
    """Stores a memory row with a raw vector through the SQL pass-through."""
    blob = struct.pack("<%df" % len(vector), *vector)
    db._conn.execute(
        "INSERT INTO memories (rid, text, embedding, created_at, updated_at, last_access, "
        f"storage_tier, consolidation_status) VALUES (?, 'text', X'{blob.hex()}', 1.0, 1.0, "
        "1.0, ?, ?)",
        (rid, tier, status),
    )
    db._conn.commit()
