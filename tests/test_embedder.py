"""The embedder bridge: host and engine embedders, the store's recorded
embedder identity, and the worker threads that run beside every store."""
import gc
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import korvanedb
from conftest import HashEmbedder, insert_memory, unit_vector

NO_EMBEDDER = "No embedder configured. Pass an embedder to KorvaneDB() or call set_embedder()."
NON_NUMERIC = (
    "embedder.encode(text) must return list[float] or numpy.ndarray; got non-numeric. "
    "Common cause: passing a str (str.encode is a charset codec, not an embedder)."
)
BUILTIN_NAME = "potion-base-2M"
MODELS = os.path.join(os.path.dirname(__file__), "..", "models")
VOCAB_ROWS = 29528


def cache_model(cache, tokenizer=None, cols=256, sparse=False):
    """potion-base-8M placed in the model cache under `cache`, so loading it
    never downloads: all-ones weights, or a sparse file of `cols` columns."""
    folder = cache / "korvanedb" / "models" / "potion-base-8M-v0.1.0"
    folder.mkdir(parents=True, exist_ok=True)
    for name in ("config.json", "modules.json", "tokenizer.json"):
        shutil.copy(os.path.join(MODELS, name), folder / name)
    if tokenizer is not None:
        (folder / "tokenizer.json").write_text(tokenizer)
    size = VOCAB_ROWS * cols * 4
    header = json.dumps({"embeddings": {"dtype": "F32", "shape": [VOCAB_ROWS, cols],
                                        "data_offsets": [0, size]}}).encode()
    with open(folder / "model.safetensors", "wb") as f:
        f.write(struct.pack("<Q", len(header)) + header)
        if sparse:
            f.truncate(8 + len(header) + size)
        else:
            f.write(b"\x00\x00\x80\x3f" * (VOCAB_ROWS * cols))


def run_child(code, cache, timeout=120):
    env = dict(os.environ, XDG_CACHE_HOME=str(cache))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=timeout)


def worker_threads():
    """Threads of this process started by the engine (named korvanedb-...),
    once every unreachable store has been collected."""
    gc.collect()
    count = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if f.read().startswith("korvanedb-"):
                    count += 1
        except FileNotFoundError:
            pass
    return count


@pytest.fixture
def stamped_path(db_path):
    """A 64-wide store whose identity the built-in model has stamped."""
    db = korvanedb.KorvaneDB(db_path, 64)
    db.embed("stamp the identity")
    digest = db.embedder_identity()["digest"]
    assert db.close() is True
    return db_path, digest


class TestHostEmbedder:
    def test_set_embedder_probes_then_embeds_through_encode(self, db, embedder):
        assert db.set_embedder(embedder) is None
        assert db.has_embedder() is True
        assert db.embed("hello") == pytest.approx(unit_vector(384, "hello"), rel=1e-6)
        assert embedder.calls == ["__korvanedb_probe__", "hello"]

    def test_str_is_refused_by_its_probe(self, db):
        with pytest.raises(TypeError) as e:
            db.set_embedder("not an embedder")
        assert str(e.value) == (
            "embedder must implement encode(text: str) -> list[float] (calling "
            ".encode('__korvanedb_probe__') raised: LookupError: unknown encoding: "
            "__korvanedb_probe__). Hint: pass a sentence-transformers SentenceTransformer or "
            "any object with a compatible encode() method, OR use "
            "KorvaneDB.with_default(path) for the bundled embedder."
        )
        assert db.has_embedder() is False

    @pytest.mark.parametrize("result", ["text", None, object(), ["a", "b"]])
    def test_non_numeric_probe_result_is_refused(self, db, embedder, result):
        class Bad:
            def encode(self, text):
                return result

        db.set_embedder(embedder)
        with pytest.raises(TypeError, match=re.escape(NON_NUMERIC)):
            db.set_embedder(Bad())
        # The previous host embedder stays attached.
        db.embed("x")
        assert embedder.calls[-1] == "x"

    def test_arrays_and_tolist_objects_are_accepted(self, db):
        class Listed:
            def __init__(self, values):
                self.values = values

            def tolist(self):
                return self.values

        class ArrayEmbedder:
            def encode(self, text):
                return np.arange(4, dtype=np.float64) if text == "np" else Listed([1.5, 2.5])

        db.set_embedder(ArrayEmbedder())
        assert db.embed("np") == [0.0, 1.0, 2.0, 3.0]
        assert db.embed("other") == [1.5, 2.5]

    def test_encode_errors_reach_the_caller_unchanged(self, db):
        class Flaky:
            def encode(self, text):
                if text == "__korvanedb_probe__":
                    return [0.0]
                if text == "str":
                    return StrList()
                raise KeyError("boom")

        class StrList:
            def tolist(self):
                return "not floats"

        db.set_embedder(Flaky())
        with pytest.raises(KeyError, match="boom"):
            db.embed("x")
        with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
            db.embed("str")

    def test_without_any_embedder(self, db):
        with pytest.raises(RuntimeError, match=f"^{re.escape(NO_EMBEDDER)}$"):
            db.embed("x")


class TestEngineEmbedder:
    def test_with_default_in_memory_uses_the_builtin_model(self):
        db = korvanedb.KorvaneDB.with_default(":memory:")
        assert db.has_embedder() is True
        v = db.embed("the cat sat on the mat")
        assert len(v) == 64
        assert db.embed("the cat sat on the mat") == v

    def test_with_default_on_a_64_wide_store_gets_the_builtin_model(self, stamped_path):
        path, digest = stamped_path
        db = korvanedb.KorvaneDB.with_default(path)
        assert len(db.embed("hello")) == 64
        assert db.embedder_identity() == {"name": BUILTIN_NAME, "digest": digest, "dim": 64}

    def test_with_default_measures_a_hot_vector_not_an_archived_one(self, tmp_path):
        # An archived vector is a compressed frame: its length is no width.
        path = str(tmp_path / "archived.db")
        db = korvanedb.KorvaneDB(path, embedding_dim=64)
        first, *rest = [db.record_text(f"note {i} about kayaks") for i in range(3)]
        db.archive(first)
        db.close()
        db = korvanedb.KorvaneDB.with_default(path)
        assert len(db.embed("kayaks")) == 64
        assert {r["rid"] for r in db.recall("note about kayaks", top_k=5)} >= set(rest)
        db.close()

    def test_engine_embedder_wins_over_a_host_embedder(self):
        db = korvanedb.KorvaneDB.with_default(":memory:")
        engine_vector = db.embed("hello")
        host = HashEmbedder(64)
        db.set_embedder(host, allow_unverified_embedder=True)
        assert db.embed("hello") == engine_vector
        assert host.calls == ["__korvanedb_probe__"]

    @pytest.mark.parametrize("unit", ["!", "a\n", '{"k":1,'],
                             ids=["punctuation", "newlines", "minified-json"])
    def test_long_text_without_spaces_stays_within_a_few_times_its_size(self, tmp_path, unit):
        # Only the first 512 tokens reach the vector, so a 10 MB text costs
        # about what its decoding does, and embeds as a short prefix does.
        if "tsan" in os.environ.get("LD_PRELOAD", ""):
            pytest.skip("the thread sanitizer's shadow of every byte touched counts in the peak size")
        out = run_child(f"""
            import korvanedb, resource
            db = korvanedb.KorvaneDB(":memory:", embedding_dim=64)
            prefix = db.embed({unit!r} * 1000)
            text = {unit!r} * ((10 << 20) // len({unit!r}))
            base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            vector = db.embed(text)
            grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base) >> 10
            print(grown, vector == prefix)
            """, tmp_path)
        assert out.returncode == 0, out.stderr[-2000:]
        grown, same = out.stdout.split()
        assert (int(grown) < 200, same) == (True, "True"), grown

    def test_first_engine_embedding_records_the_identity(self):
        db = korvanedb.KorvaneDB(":memory:", 64)
        assert db.embedder_identity() is None
        db.embed("x")
        identity = db.embedder_identity()
        assert list(identity) == ["name", "digest", "dim"]
        assert identity["name"] == BUILTIN_NAME
        assert re.fullmatch(r"blake3:[0-9a-f]{64}", identity["digest"])
        assert identity["dim"] == 64


class TestIdentityCheck:
    def refusal(self, digest, clause):
        return (
            f"this database's vectors were built by {BUILTIN_NAME} (digest {digest}, dim 64), "
            f"and the embedder being attached {clause}. Queries would be encoded in a different "
            "space than the vectors they are compared against, and cosine distance still "
            "returns a plausible number for unrelated spaces \u2014 so the results would look "
            "fine and be wrong. Options: attach the embedder that built them; set "
            f'`.fingerprint = "{digest}"` on your embedder if it IS that model; call reembed() '
            "to rebuild the vectors in the new space; or pass allow_unverified_embedder=True "
            "if you accept the risk."
        )

    @pytest.mark.parametrize(
        "fingerprint, clause",
        [
            (None, "declares no `fingerprint` or `digest`"),
            ('sha256:"other"', 'declares fingerprint "sha256:\\"other\\""'),
        ],
    )
    def test_undeclared_or_other_identity_is_refused(self, stamped_path, fingerprint, clause):
        path, digest = stamped_path
        before = worker_threads()
        with pytest.raises(RuntimeError) as e:
            korvanedb.KorvaneDB(path, 64, embedder=HashEmbedder(64, fingerprint))
        assert str(e.value) == self.refusal(digest, clause)
        gc.collect()
        assert worker_threads() == before

    def test_matching_or_waived_identity_is_accepted(self, stamped_path):
        path, digest = stamped_path

        class MethodFingerprint(HashEmbedder):
            def fingerprint(self):
                return "not a str attribute"

        by_digest = MethodFingerprint(64)
        by_digest.digest = digest
        for embedder, allow in [
            (HashEmbedder(64, digest), False),
            (by_digest, False),
            (HashEmbedder(64), True),
        ]:
            db = korvanedb.KorvaneDB(path, 64, embedder=embedder, allow_unverified_embedder=allow)
            assert embedder.calls == []  # the constructor never calls encode
            db.close()

    def test_set_embedder_runs_the_same_check(self, stamped_path):
        path, digest = stamped_path
        db = korvanedb.KorvaneDB(path, 64)
        with pytest.raises(RuntimeError, match="declares no `fingerprint` or `digest`"):
            db.set_embedder(HashEmbedder(64))
        db.set_embedder(HashEmbedder(64), allow_unverified_embedder=True)

    def test_wrong_recorded_width_warns_and_attaches_unchecked(self, stamped_path):
        path, _ = stamped_path
        db = korvanedb.KorvaneDB(path, 64)
        insert_memory(db, "a-narrow", unit_vector(32, 1))
        insert_memory(db, "b-wide", unit_vector(64, 2))
        db.close()
        expected = (
            f"this database records its vectors as built by {BUILTIN_NAME} (dim 64), but the "
            "vectors it holds are 32-dim, so the recorded identity is wrong"
        )
        with pytest.warns(UserWarning, match=re.escape(expected)):
            korvanedb.KorvaneDB(path, 64, embedder=HashEmbedder(64)).close()
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(UserWarning):
                korvanedb.KorvaneDB(path, 64, embedder=HashEmbedder(64))

    def test_store_without_identity_accepts_any_embedder(self, db_path):
        korvanedb.KorvaneDB(db_path, embedder=HashEmbedder()).close()


class TestIdentityMethods:
    def test_adoption_needs_a_fingerprinted_engine_embedder(self, db, embedder):
        db.set_embedder(embedder)  # a host embedder does not count
        with pytest.raises(RuntimeError) as e:
            db.adopt_embedder_identity()
        assert str(e.value) == (
            "invalid input: no fingerprinted embedder is attached, so there is no identity to "
            "adopt; attach one with set_embedder() first"
        )
        assert db.embedder_identity() is None

    def test_adoption_is_idempotent_and_refuses_another_record(self):
        db = korvanedb.KorvaneDB(":memory:", 64)
        digest = db.adopt_embedder_identity()
        assert db.adopt_embedder_identity() == digest
        assert db.embedder_identity() == {"name": BUILTIN_NAME, "digest": digest, "dim": 64}
        db._conn.execute("UPDATE meta SET value = 'blake3:other' WHERE key = 'embedder_digest'")
        with pytest.raises(RuntimeError) as e:
            db.adopt_embedder_identity()
        assert str(e.value) == (
            "invalid input: this database already records embedder blake3:other; adopting "
            f"{digest} would silently reinterpret its existing vectors. Use reembed() to move "
            "an index between embedders."
        )
        assert db.embedder_identity()["digest"] == "blake3:other"


class TestSetEmbedderNamed:
    def test_refused_while_another_handle_is_alive(self, db):
        before = worker_threads()
        proxy = db._conn
        with pytest.raises(RuntimeError) as e:
            db.set_embedder_named("potion-base-8M")
        assert str(e.value) == (
            "set_embedder_named requires exclusive access to the engine; drop any "
            "ConnectionProxy / cloned KorvaneDB references before calling"
        )
        assert worker_threads() == before  # the workers run again
        del proxy

    def test_unknown_name_is_an_engine_error(self, db):
        with pytest.raises(RuntimeError, match='^invalid input: unknown embedder name "nope"'):
            db.set_embedder_named("nope")

    @pytest.mark.parametrize("part, nested", [
        ("model", "[" * 200_000 + "]" * 200_000),
        ("added_tokens", "[" * 200_000 + "]" * 200_000),
        ("normalizer", '{"type":"Sequence","normalizers":[' * 50_000 + '{"type":"NFC"}'
         + "]}" * 50_000),
        ("pre_tokenizer", '{"type":"Sequence","pretokenizers":[' * 50_000
         + '{"type":"WhitespaceSplit"}' + "]}" * 50_000),
    ], ids=lambda value: value if len(value) < 20 else "nested")
    def test_deeply_nested_tokenizer_is_refused_without_a_crash(self, tmp_path, part, nested):
        tokenizer = json.load(open(os.path.join(MODELS, "tokenizer.json")))
        tokenizer[part] = "@@"
        cache_model(tmp_path, tokenizer=json.dumps(tokenizer).replace('"@@"', nested))
        out = run_child("""
            import korvanedb
            db = korvanedb.KorvaneDB(":memory:", embedding_dim=256)
            try:
                db.set_embedder_named("potion-base-8M")
            except RuntimeError as e:
                print(e)
            """, tmp_path)
        assert out.returncode == 0, out.stderr[-2000:]
        assert "tokenizer: description nested deeper than 64 levels" in out.stdout

    def test_workers_run_again_after_the_load_raises(self, tmp_path):
        # A small model lets the open attach without downloading; the large
        # sparse one then cannot be converted under the address-space limit.
        if "san.so" in os.environ.get("LD_PRELOAD", ""):
            pytest.skip("a sanitizer's allocator aborts where the limit makes new throw")
        cache_model(tmp_path)
        out = run_child(f"""
            import os, pathlib, resource, sys
            sys.path.insert(0, {os.path.dirname(__file__)!r})
            import korvanedb
            from test_embedder import VOCAB_ROWS, cache_model, worker_threads
            db = korvanedb.KorvaneDB(":memory:", embedding_dim=256)
            before = worker_threads()
            cache_model(pathlib.Path({str(tmp_path)!r}), cols=8192, sparse=True)
            status = open("/proc/self/status").read()
            vm = int(status.split("VmSize:")[1].split()[0]) * 1024
            limit = vm + VOCAB_ROWS * 8192 * 4 + (300 << 20)
            resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
            try:
                db.set_embedder_named("potion-base-8M")
            except MemoryError:
                print("MemoryError")
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY,) * 2)
            print(before, worker_threads())
            """, tmp_path, timeout=300)
        assert out.returncode == 0, out.stderr[-2000:]
        raised, counts = out.stdout.splitlines()
        before, after = map(int, counts.split())
        assert raised == "MemoryError" and before >= 3 and after == before


class TestClosedObject:
    def test_host_embedder_still_answers_after_close(self, embedder):
        db = korvanedb.KorvaneDB()
        db.close()
        assert db.set_embedder(embedder) is None
        assert db.embed("x") == pytest.approx(unit_vector(384, "x"), rel=1e-6)

    @pytest.mark.parametrize(
        "call",
        [
            lambda db: db.has_embedder(),
            lambda db: db.set_embedder_named("potion-base-8M"),
            lambda db: db.embedder_identity(),
            lambda db: db.adopt_embedder_identity(),
            lambda db: db.rebuild_vec_index(),
            lambda db: db.rebuild_graph_index(),
        ],
    )
    def test_engine_backed_methods_refuse(self, call):
        db = korvanedb.KorvaneDB()
        db.close()
        with pytest.raises(RuntimeError, match="^KorvaneDB is closed$"):
            call(db)

    def test_embed_without_host_embedder_after_close(self):
        db = korvanedb.KorvaneDB.with_default(":memory:")
        db.close()
        with pytest.raises(RuntimeError, match=f"^{re.escape(NO_EMBEDDER)}$"):
            db.embed("x")


class TestWorkers:
    def test_workers_run_while_the_object_lives_and_stop_when_it_goes(self):
        before = worker_threads()
        db = korvanedb.KorvaneDB()
        assert worker_threads() >= before + 3  # at least two materializers and the compactor
        del db
        gc.collect()
        assert worker_threads() == before

    def test_workers_never_stop_close_from_closing(self, db_path):
        for _ in range(20):
            db = korvanedb.KorvaneDB(db_path)
            assert db.close() is True

    def test_interpreter_exit_does_not_hang(self, tmp_path):
        script = textwrap.dedent(
            f"""
            import korvanedb
            kept = korvanedb.KorvaneDB({str(tmp_path / 'a.db')!r})
            default = korvanedb.KorvaneDB.with_default(":memory:")
            default.embed("hello")
            cycle = [korvanedb.KorvaneDB()]
            cycle.append(cycle)
            closed = korvanedb.KorvaneDB()
            closed.close()
            print("done")
            """
        )
        out = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
        )
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "done"
