"""The module's public surface, its exception classes and the binding's argument rules."""
import inspect
import os
import subprocess
import sys

import pytest

import _korvanedb_native as native
import korvanedb

EXCEPTIONS = [
    "Backpressure",
    "CorrectionDeferredDuringReembed",
    "BatchDeferredDuringReembed",
    "IdempotencyConflict",
    "InvalidIdempotencyKey",
    "ProvenanceInconsistent",
    "RecallContended",
    "PackEmbedderMismatch",
    "PackAlreadyMounted",
    "PackSignatureInvalid",
    "PackNotMounted",
    "PhraseRouteUnavailableError",
    "SourceTurnMaintenanceRequiredError",
    "InvalidThreadTopicError",
]

FUNCTIONS = {
    "check_decay_triggers": "(db, importance_threshold=0.5, decay_threshold=0.1, max_triggers=10)",
    "check_consolidation_triggers": "(db, min_active_memories=10)",
    "check_all_triggers": "(db, importance_threshold=0.5, decay_threshold=0.1, max_triggers=10)",
    "consolidate": "(db, sim_threshold=0.6, time_window_days=7.0, min_cluster_size=2, limit=100, dry_run=False)",
    "find_consolidation_candidates": "(db, sim_threshold=0.6, time_window_days=7.0, min_cluster_size=2, limit=100)",
    "consolidate_cluster": "(db, source_rids, text, embedding=None)",
    "summarize_cluster": "(db, source_rids, text, embedding=None)",
    "record_synthesis": "(db, source_rids, text, axis, idempotency_key, granularity='atomic', embedding=None, metadata=None)",
    "_cosine_similarity": "(a, b)",
    "tuning_fingerprint": "()",
    "_extractive_summary": "(memories)",
    "_find_clusters": "(memories, sim_threshold=0.6, time_window_days=7.0, min_cluster_size=2, max_cluster_size=10)",
}


def test_module_exposes_exactly_its_surface_in_order():
    public = [n for n in native.__dict__ if not n.startswith("__")]
    assert public == ["KorvaneDB", "TenantManager", *EXCEPTIONS, "Trigger", *FUNCTIONS]
    assert not hasattr(native, "ConnectionProxy") and not hasattr(native, "CursorProxy")
    for name in public:
        if not name.startswith("_"):
            assert getattr(korvanedb, name) is getattr(native, name)


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exception_classes_are_runtime_errors_of_the_package(name):
    cls = getattr(native, name)
    assert issubclass(cls, RuntimeError)
    assert cls.__module__ == "korvanedb"
    assert cls.__name__ == name
    assert cls.__doc__


@pytest.mark.parametrize("name,signature", FUNCTIONS.items())
def test_function_text_signatures(name, signature):
    assert str(inspect.signature(getattr(native, name))) == signature


def test_class_signatures():
    assert str(inspect.signature(native.KorvaneDB)) == (
        "(db_path=':memory:', embedding_dim=384, embedder=None, encryption_key=None, "
        "model_dir=None, allow_unverified_embedder=False)"
    )
    assert str(inspect.signature(native.TenantManager)) == "(base_dir, embedding_dim=384)"


@pytest.mark.parametrize("cls", ["KorvaneDB", "TenantManager", "Trigger"])
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Sub", (getattr(native, cls),), {})


@pytest.mark.parametrize("cls", ["KorvaneDB", "TenantManager", "Trigger"])
def test_classes_know_their_module(cls):
    assert getattr(native, cls).__name__ == cls
    assert getattr(native, cls).__module__ == "_korvanedb_native"


def test_trigger_has_no_constructor():
    with pytest.raises(TypeError):
        native.Trigger()


def test_tuning_fingerprint_is_read_once_per_process():
    code = (
        "import os, _korvanedb_native as n\n"
        "a = n.tuning_fingerprint()\n"
        "os.environ['KORVANEDB_POLICY_BUDGET'] = '2.5'\n"
        "assert n.tuning_fingerprint() == a, 'fingerprint changed'\n"
        "print(a)\n"
    )
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVANEDB_")}
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip()


class TestArgumentBinding:
    def test_cosine_similarity_values(self):
        assert native._cosine_similarity([1.0, 0.0], [1.0, 0.0]) == pytest.approx(1.0)
        assert native._cosine_similarity(a=[1.0, 0.0], b=[0.0, 2.0]) == pytest.approx(0.0)
        assert native._cosine_similarity([0.0, 0.0], [1.0, 1.0]) == 0.0
        # shorter length for the dot product, full lengths for the norms
        assert native._cosine_similarity([1.0], [1.0, 1.0]) == pytest.approx(2 ** -0.5)
        assert native._cosine_similarity((1, 2), [1, 2]) == pytest.approx(1.0)

    def test_str_where_a_vector_is_expected(self):
        with pytest.raises(TypeError, match="argument 'a': Can't extract `str` to `Vec`"):
            native._cosine_similarity("abc", [1.0])

    @pytest.mark.parametrize(
        "call,message",
        [
            (lambda: native._cosine_similarity([1.0]), "missing required argument 'b'"),
            (lambda: native._cosine_similarity([1.0], [1.0], [1.0]), "positional arguments"),
            (lambda: native._cosine_similarity([1.0], c=[1.0]), "unexpected keyword argument 'c'"),
            (lambda: native._cosine_similarity([1.0], a=[1.0]), "multiple values for argument 'a'"),
            (lambda: native._cosine_similarity([1.0], ["x"]), "argument 'b'"),
            (lambda: native.KorvaneDB(embedding_dim="384"), "argument 'embedding_dim'"),
            (lambda: native.KorvaneDB(embedding_dim=1.5), "argument 'embedding_dim'"),
            (lambda: native.KorvaneDB(allow_unverified_embedder=1), "argument 'allow_unverified_embedder'"),
            (lambda: native.KorvaneDB(encryption_key="k" * 32), "Can't extract `str` to `Vec`"),
            (lambda: native.TenantManager(42), "argument 'base_dir'"),
        ],
    )
    def test_type_errors_name_the_argument(self, call, message):
        with pytest.raises(TypeError, match=message):
            call()

    def test_negative_count_is_overflow(self):
        with pytest.raises(OverflowError):
            native.KorvaneDB(embedding_dim=-1)
        with pytest.raises(OverflowError):
            native._find_clusters([], min_cluster_size=-1)

    def test_db_argument_must_be_an_engine(self):
        with pytest.raises(TypeError, match="argument 'db'"):
            native.consolidate(object())


# Every method that takes a list of dicts converts it the same strict way.
DICT_LIST_METHODS = [
    ("record_batch", "inputs", lambda db, v: db.record_batch(v)),
    ("record_with_links", "links", lambda db, v: db.record_with_links("t", v, embedding=[1.0] * 4)),
    ("attach_claims", "claims", lambda db, v: db.attach_claims("rid", v)),
]


@pytest.mark.parametrize("name,arg,call", DICT_LIST_METHODS, ids=[m[0] for m in DICT_LIST_METHODS])
@pytest.mark.parametrize(
    "value,message",
    [
        ("abc", "Can't extract `str` to `Vec`"),
        (42, "'int' object cannot be converted to 'Sequence'"),
        ([{}, 7], "'int' object cannot be converted to 'PyDict'"),
    ],
    ids=["str", "int", "non-dict-item"],
)
def test_list_of_dicts_is_converted_strictly(name, arg, call, value, message):
    db = native.KorvaneDB(embedding_dim=4)
    with pytest.raises(TypeError) as info:
        call(db, value)
    assert str(info.value) == f"argument '{arg}': {message}"
    # A conversion error comes before the closed check.
    db.close()
    with pytest.raises(TypeError, match=f"argument '{arg}'"):
        call(db, value)


@pytest.mark.parametrize("window", [[1.0, 2.0], (1.0,), (1.0, "x"), "ab"])
def test_time_window_must_be_a_pair_tuple(window):
    db = native.KorvaneDB(embedding_dim=4)
    with pytest.raises(TypeError, match="argument 'time_window'"):
        db.recall(query_embedding=[1.0, 0.0, 0.0, 0.0], time_window=window)
    with pytest.raises(TypeError, match="argument 'time_window'"):
        db.recall_with_links(query_embedding=[1.0, 0.0, 0.0, 0.0], time_window=window)
    db.close()


# ------------------------------------------------------ the objects' lifetime


def test_a_list_emptied_while_its_items_convert_is_read_as_it_was():
    vector = []

    class Emptying:
        def __float__(self):
            vector.clear()
            [object() for _ in range(1000)]  # reuse the freed memory
            return 1.0

    inputs = []

    class EmptyingEmbedder:
        def encode(self, text):
            inputs.clear()
            [{"x": i} for i in range(1000)]
            return [1.0, 0.0, 0.0, 0.0]

    db = native.KorvaneDB(embedding_dim=4, embedder=EmptyingEmbedder())
    vector.extend([Emptying(), 0.0, 2.0, 0.0])
    rid = db.record("x", embedding=vector)
    assert db.recall(query_embedding=[1.0, 0.0, 2.0, 0.0], top_k=1)[0]["rid"] == rid
    inputs.extend({"text": f"memory {i}"} for i in range(50))
    assert len(db.record_batch(inputs)) == 50
    db.close()


def test_a_store_in_a_cycle_with_its_host_embedder_is_collected():
    import gc, weakref

    class Embedder:
        def encode(self, text):
            return [1.0, 0.0, 0.0, 0.0]

    embedder = Embedder()
    embedder.db = native.KorvaneDB(embedding_dim=4, embedder=embedder)
    gone = weakref.ref(embedder)
    del embedder
    gc.collect()
    assert gone() is None


def test_daemon_threads_inside_calls_at_exit_end_with_the_process():
    # The interpreter ends such threads by unwinding them as they wait for
    # its lock, here on the way back from the host embedder.
    code = (
        "import threading, time, _korvanedb_native as n\n"
        "class Slow:\n"
        "    def encode(self, text):\n"
        "        time.sleep(0.01)\n"
        "        return [1.0, 0.0, 0.0, 0.0]\n"
        "db = n.KorvaneDB(embedding_dim=4, embedder=Slow())\n"
        "def work(call):\n"
        "    while True:\n"
        "        call()\n"
        "for call in (lambda: db.record_text('x'), lambda: db.recall(query='x'), lambda: db.embed('x')):\n"
        "    threading.Thread(target=work, args=(call,), daemon=True).start()\n"
        "time.sleep(0.3)\n"
    )
    # Under the thread checker: the interpreter is not built with it, so its
    # lock is invisible and the threads' reference counting reads as races.
    env = dict(os.environ, TSAN_OPTIONS=os.environ.get("TSAN_OPTIONS", "") + " report_bugs=0")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60, env=env)
    assert out.returncode == 0, out.stderr
