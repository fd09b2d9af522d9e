import os
import random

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
