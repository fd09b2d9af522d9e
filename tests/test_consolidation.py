"""Consolidation from Python: the value utilities, the consolidation pass with
its previews, and syntheses over memories the caller names."""
import math

import pytest

import _korvanedb_native as native
import korvanedb

DIM = 4
DAY = 86400.0
BASE = 1.7e9


def unit(*v):
    n = math.sqrt(sum(x * x for x in v))
    return [x / n for x in v]


@pytest.fixture
def store():
    db = korvanedb.KorvaneDB(embedding_dim=DIM)
    yield db
    db.close()


def scalar(db, sql, *params):
    row = db._conn.execute(sql, params).fetchall()[0]
    return next(iter(row.values())) if isinstance(row, dict) else row[0]


def cluster_of_three(db):
    """Three near-duplicates a day apart and one unrelated memory."""
    return [
        db.record("coffee at nine", embedding=unit(1, 0.05, 0, 0), created_at=BASE, importance=0.4),
        db.record("coffee at nine sharp", embedding=unit(1, 0.1, 0, 0), created_at=BASE + DAY, importance=0.6),
        db.record("coffee at nine again", embedding=unit(1, 0, 0.05, 0), created_at=BASE + 2 * DAY),
        db.record("tax return due", embedding=unit(0, 1, 0, 0), created_at=BASE + 3 * DAY),
    ]


def status(db, rid):
    return scalar(db, "SELECT consolidation_status FROM memories WHERE rid = ?", rid)


class TestUtilities:
    @pytest.mark.parametrize(
        "a,b,expected",
        [
            ([1.0, 0.0], [1.0, 0.0, 5.0], 1 / math.sqrt(26)),
            ([1.0, 2.0], [2.0, 4.0], 1.0),
            ([], [1.0], 0.0),
            ([0.0, 0.0], [1.0, 1.0], 0.0),
        ],
    )
    def test_cosine_similarity(self, a, b, expected):
        assert native._cosine_similarity(a, b) == pytest.approx(expected)

    def test_extractive_summary(self):
        summary = native._extractive_summary
        assert summary([{"text": "a", "importance": 0.2}, {"text": "b", "importance": 0.9}]) == "b | a"
        assert summary([{"text": "b", "importance": 0.9}, {"text": "b", "importance": 0.1}]) == "b"
        cluster = [
            {"text": "a", "importance": 0.2},
            {"text": " b ", "importance": 0.9},
            {"text": "c", "importance": 0.9},
            {"text": "b", "importance": 0.5},
        ]
        assert summary(cluster) == " b  | c | b | a"
        assert summary([]) == ""

    def test_find_clusters_returns_the_callers_own_dicts(self):
        mems = [
            {"rid": "late", "created_at": 5.0, "embedding": [1.0, 0.0]},
            {"rid": "x", "created_at": 1.0, "embedding": [1.0, 0.0]},
            {"rid": "y", "created_at": 1.0, "embedding": [0.0, 1.0]},
        ]
        clusters = native._find_clusters(mems)
        assert [[m["rid"] for m in c] for c in clusters] == [["x", "late"]]
        assert clusters[0][0] is mems[1]
        singles = native._find_clusters(mems, min_cluster_size=1)
        assert sorted(m["rid"] for c in singles for m in c) == ["late", "x", "y"]
        assert native._find_clusters([]) == []

    def test_find_clusters_without_vectors(self):
        mems = [{"created_at": float(i)} for i in range(4)]
        assert native._find_clusters(mems) == []
        assert [len(c) for c in native._find_clusters(mems, sim_threshold=0.0, max_cluster_size=3)] == [3]
        far = [{"created_at": 0.0}, {"created_at": 8 * DAY}]
        assert native._find_clusters(far, sim_threshold=0.0) == []

    @pytest.mark.parametrize(
        "memory",
        [{"created_at": "x"}, {"embedding": None}, {"embedding": "abc"}, {"text": 3}, {"importance": None}],
    )
    def test_memory_dicts_must_convert(self, memory):
        with pytest.raises(TypeError):
            native._find_clusters([memory, {}])

    def test_memory_list_forms(self):
        assert native._find_clusters([{"namespace": 5}, {"namespace": None, "metadata": None}]) == []
        with pytest.raises(TypeError, match="argument 'memories'"):
            native._extractive_summary("ab")
        with pytest.raises(TypeError, match="argument 'memories'"):
            native._find_clusters([{}, 3])


@pytest.mark.parametrize("call", [
    lambda db: native.consolidate(db, time_window_days=math.nan),
    lambda db: native.find_consolidation_candidates(db, time_window_days=math.nan),
    lambda db: native._find_clusters([{"created_at": 0.0}, {"created_at": 9e8}],
                                     sim_threshold=0.0, time_window_days=math.nan),
    lambda db: db.think({"consolidation_time_window_days": math.nan, "min_active_memories": 0}),
], ids=["consolidate", "find_consolidation_candidates", "find_clusters", "think"])
def test_a_nan_time_window_is_refused_not_taken_as_no_window(store, call):
    # NaN fails the "too far apart" test for every pair: memories years
    # apart would be merged and retired.
    rids = [store.record("coffee at nine", embedding=unit(1, 0, 0, 0), created_at=BASE - 600 * DAY),
            store.record("coffee at nine", embedding=unit(1, 0, 0, 0), created_at=BASE)]
    with pytest.raises(RuntimeError, match="time_window_days = NaN"):
        call(store)
    assert [status(store, r) for r in rids] == ["active", "active"]


class TestConsolidatePass:
    def test_dry_run_previews_and_writes_nothing(self, store):
        rids = cluster_of_three(store)
        before = scalar(store, "SELECT COUNT(*) FROM memories")
        previews = native.consolidate(store, dry_run=True)
        assert previews == [
            {
                "cluster_size": 3,
                "preview_summary": "coffee at nine sharp | coffee at nine again | coffee at nine",
                "source_rids": rids[:3],
                "texts": ["coffee at nine", "coffee at nine sharp", "coffee at nine again"],
            }
        ]
        assert native.consolidate(store, dry_run=True) == previews
        assert scalar(store, "SELECT COUNT(*) FROM memories") == before
        assert scalar(store, "SELECT COUNT(*) FROM meta WHERE key = 'consolidation_scan_offset'") == 0

    def test_pass_commits_and_retires(self, store):
        rids = cluster_of_three(store)
        [report] = native.consolidate(store)
        assert report["cluster_size"] == 3
        assert report["source_rids"] == rids[:3]
        assert report["idempotent_replay"] is False
        assert report["embedded_from_text"] is False
        assert report["importance"] == pytest.approx(0.66)
        synthesis = report["consolidated_rid"]
        assert [status(store, r) for r in rids] == ["consolidated"] * 3 + ["active"]
        assert scalar(store, "SELECT importance FROM memories WHERE rid = ?", rids[0]) == pytest.approx(0.12)
        assert scalar(store, "SELECT COUNT(*) FROM consolidation_members WHERE consolidation_rid = ?", synthesis) == 3
        assert scalar(store, "SELECT COUNT(*) FROM oplog WHERE op_type = 'consolidate' AND target_rid = ?", synthesis) == 1
        assert scalar(store, "SELECT value FROM meta WHERE key = 'consolidation_scan_offset'") == "0"
        assert native.consolidate(store) == []

    @pytest.mark.parametrize(
        "attrs,half_life,valence",
        [
            # A write takes any finite attribute; 1.5 times the largest
            # half-life, or the sum of two valences, is not finite.
            ([{"half_life": 1.5e308}, {}, {}], 1.7976931348623157e308, 0.0),
            ([{"valence": 1.5e308}, {"valence": 1.5e308}, {}], 1.5 * 604800.0, 1e308),
            # the mean is the largest double; the sum of its thirds rounds past it
            ([{"valence": 1.7976931348623157e308}] * 3, 1.5 * 604800.0, 1.7976931348623157e308),
        ],
        ids=["half_life", "valence", "valence_at_the_largest_double"],
    )
    def test_members_at_the_edge_of_a_double_give_a_finite_synthesis(self, store, attrs, half_life, valence):
        # The synthesis's own write refuses an infinite attribute, and the
        # pass would then pick the same cluster and fail on every run.
        rids = [store.record(text, embedding=unit(1, 0.05 * i, 0, 0), created_at=BASE + i * DAY, **a)
                for i, (text, a) in enumerate(zip(["coffee at nine", "coffee at nine sharp",
                                                   "coffee at nine again"], attrs))]
        [report] = native.consolidate(store)
        assert report["source_rids"] == rids
        synthesis = report["consolidated_rid"]
        assert scalar(store, "SELECT half_life FROM memories WHERE rid = ?", synthesis) == half_life
        assert scalar(store, "SELECT valence FROM memories WHERE rid = ?", synthesis) == pytest.approx(valence)

    def test_limit_zero_and_candidate_listing(self, store):
        cluster_of_three(store)
        assert native.consolidate(store, limit=0) == []
        assert native.find_consolidation_candidates(store, limit=0) == []
        [cluster] = native.find_consolidation_candidates(store)
        assert [m["text"] for m in cluster] == ["coffee at nine", "coffee at nine sharp", "coffee at nine again"]
        assert list(cluster[0]) == [
            "rid", "type", "text", "embedding", "created_at", "importance", "valence",
            "half_life", "last_access", "metadata",
        ]
        assert cluster[0]["embedding"] == pytest.approx(unit(1, 0.05, 0, 0))
        assert all(status(store, m["rid"]) == "active" for m in cluster)


def held_back_pair(db):
    """Two near-duplicates an hour apart, then an unrelated pair two days on
    that the pass is free to merge."""
    pair = [db.record("Alice lives in Paris", embedding=unit(1, 0.05, 0, 0), created_at=BASE),
            db.record("Alice lives in Berlin", embedding=unit(1, 0.1, 0, 0), created_at=BASE + 3600)]
    free = [db.record("water the ferns", embedding=unit(0, 1, 0.05, 0), created_at=BASE + 2 * DAY),
            db.record("water the ferns today", embedding=unit(0, 1, 0.1, 0), created_at=BASE + 2 * DAY + 60)]
    return pair, free


def in_open_conflict(db, a, b, runner):
    db.attach_claims(a, [{"src": "Alice", "rel_type": "lives_in", "dst": "Paris"}])
    db.attach_claims(b, [{"src": "Alice", "rel_type": "lives_in", "dst": "Berlin"}])
    if runner != "think":  # think files it itself, right before its pass
        db.scan_conflicts()

    def follow_up(recalled):
        assert {r["rid"]: bool(r["disputed_with"]) for r in recalled if r["rid"] in (a, b)} == {a: True, b: True}
        [conflict] = db.get_conflicts(status="open")
        db.resolve_conflict(conflict["conflict_id"], "keep_b", winner_rid=b)
        assert db.get_conflict(conflict["conflict_id"])["status"] == "resolved"
    return follow_up


def superseded(db, old, new, runner):
    db.link(new, old, "supersedes")

    def follow_up(recalled):
        assert [r["rid"] for r in recalled if r["rid"] in (old, new)] == [new]
        kept = db.recall(query_embedding=unit(1, 0, 0, 0), top_k=5, include_superseded=True)
        assert {r["rid"] for r in kept} >= {old, new}
    return follow_up


def synthesis_sources(db, a, b, runner):
    args = (db, [a, b], "Alice lives in Paris", "home", "alice-home")
    synthesis = native.record_synthesis(*args, embedding=unit(1, 0, 0, 0))["consolidated_rid"]

    def follow_up(recalled):
        assert synthesis in [r["rid"] for r in recalled]
        assert db.audit_synthesis_evidence()["issues"] == []
        replay = native.record_synthesis(*args, embedding=unit(1, 0, 0, 0))
        assert replay["idempotent_replay"] is True and replay["consolidated_rid"] == synthesis
    return follow_up


class TestHeldBackMemories:
    """Active memories that other records still speak of (an open conflict,
    a supersedes link, a live synthesis) stay out of the pass, its previews
    and the candidate listing; the rest of the page is consolidated as ever."""

    @pytest.mark.parametrize("runner", ["think", "consolidate"])
    @pytest.mark.parametrize("state", [in_open_conflict, superseded, synthesis_sources],
                             ids=["open_conflict", "superseded", "synthesis_source"])
    def test_pass_leaves_them_active_and_separate(self, store, state, runner):
        (a, b), free = held_back_pair(store)
        follow_up = state(store, a, b, runner)
        if runner == "think":
            assert store.think({"min_active_memories": 0})["consolidation_count"] == 1
        else:
            listed = native.find_consolidation_candidates(store)
            assert [[m["rid"] for m in c] for c in listed] == [free]
            assert [p["source_rids"] for p in native.consolidate(store, dry_run=True)] == [free]
            assert [r["source_rids"] for r in native.consolidate(store)] == [free]
        assert [status(store, r) for r in (a, b, *free)] == ["active", "active", "consolidated", "consolidated"]
        recalled = store.recall(query_embedding=unit(1, 0, 0, 0), top_k=5)
        assert not any(" | " in r["text"] and "Alice" in r["text"] for r in recalled)
        follow_up(recalled)


NAMES = ["Alice", "Bob", "Carol", "Dave", "Erin", "Frank", "Grace", "Heidi"]


@pytest.mark.parametrize("call", [
    lambda db: [[m["rid"] for m in c] for c in native.find_consolidation_candidates(db)],
    lambda db: [p["source_rids"] for p in native.consolidate(db, dry_run=True)],
    lambda db: [r["source_rids"] for r in native.consolidate(db)],
], ids=["candidates", "dry_run", "consolidate"])
def test_entity_test_sees_the_links_of_memories_just_recorded(store, call):
    # Pairs a month apart, each about two different people but one about the
    # same one: only that pair may merge, whether or not the background drain
    # has linked the memories to their people yet.
    rids = []
    for i, (x, y) in enumerate([(NAMES[i % 8], NAMES[(i + 1) % 8]) for i in range(20)] + [("Bob", "Bob")]):
        t = BASE + i * 30 * DAY
        rids.append([store.record(f"I met {x} at the station", embedding=unit(1, 0.05, 0, 0), created_at=t),
                     store.record(f"I met {y} at the station", embedding=unit(1, 0.1, 0, 0), created_at=t + 60)])
    assert call(store) == [rids[-1]]


class TestExplicitSyntheses:
    @pytest.mark.parametrize("recalled", [False, True], ids=["untouched", "recalled"])
    def test_record_synthesis_replays_and_refuses_a_changed_text(self, store, recalled):
        a, b, *_ = cluster_of_three(store)
        first = native.record_synthesis(store, [b, a, b], "prefers coffee at nine", "habit", "coffee",
                                        embedding=unit(1, 0, 0, 0), metadata={"topic": "coffee"})
        assert first["idempotent_replay"] is False
        assert first["source_rids"] == sorted([a, b])
        assert status(store, a) == "active"
        if recalled:
            # Reinforcing the sources moves the importance and half-life the
            # synthesis derives from them; the evidence is unchanged.
            store.recall(query_embedding=unit(1, 0, 0, 0), top_k=5)
        replay = native.record_synthesis(store, [a, b], "prefers coffee at nine", "habit", "coffee",
                                         embedding=unit(1, 0, 0, 0), metadata={"topic": "coffee"})
        assert replay["idempotent_replay"] is True
        assert replay["consolidated_rid"] == first["consolidated_rid"]
        assert replay["synthesis_logical_key"] == "coffee"
        assert len(replay["synthesis_evidence_version"]) == 64
        assert "entities_linked" not in replay
        assert scalar(store, "SELECT COUNT(*) FROM oplog WHERE op_type = 'consolidate'") == 1
        with pytest.raises(RuntimeError) as err:
            native.record_synthesis(store, [a, b], "prefers tea", "habit", "coffee",
                                    embedding=unit(1, 0, 0, 0), metadata={"topic": "coffee"})
        assert type(err.value) is RuntimeError
        assert "same idempotency key with a DIFFERENT payload" in str(err.value)
        with pytest.raises(RuntimeError, match="same idempotency key with a DIFFERENT payload"):
            native.record_synthesis(store, [a, b], "prefers coffee at nine", "habit", "coffee",
                                    embedding=unit(1, 0, 0, 0), metadata={"topic": "tea"})
        # Another vector is another payload too, not a replay that drops it.
        with pytest.raises(RuntimeError, match="same idempotency key with a DIFFERENT payload"):
            native.record_synthesis(store, [a, b], "prefers coffee at nine", "habit", "coffee",
                                    embedding=unit(0, 1, 0, 0), metadata={"topic": "coffee"})

    @pytest.mark.parametrize(
        "call,message",
        [
            (lambda db, r: native.record_synthesis(db, r, "t", "a", "k", granularity="mid"),
             "invalid input: record_synthesis: granularity must be 'atomic' or 'rollup'"),
            (lambda db, r: native.record_synthesis(db, r, "t", "Habit", "k"),
             "invalid input: record_synthesis: axis must be 1-64 lowercase ASCII letters, digits, '_' or '-'"),
            (lambda db, r: native.record_synthesis(db, r, "t", "", "k"),
             "invalid input: record_synthesis: axis must be 1-64 lowercase ASCII letters, digits, '_' or '-'"),
            (lambda db, r: native.record_synthesis(db, r, "t", "a", ""),
             "invalid input: record_synthesis: idempotency_key is empty or whitespace-only"),
            (lambda db, r: native.record_synthesis(db, r, "t", "a", " \u3000"),
             "invalid input: record_synthesis: idempotency_key is empty or whitespace-only"),
            (lambda db, r: native.summarize_cluster(db, [], "  "),
             "invalid input: summarize_cluster: source_rids is empty"),
            (lambda db, r: native.consolidate_cluster(db, r, " \n"),
             "invalid input: consolidate_cluster: text is empty — the caller owns the synthesis"),
            (lambda db, r: native.consolidate_cluster(db, ["nope"], "t", embedding=[1.0, 0.0, 0.0, 0.0]),
             "memory not found: consolidate_cluster: memory nope not found"),
            (lambda db, r: native.summarize_cluster(db, r, "t", embedding=[1.0]),
             "invalid embedding at summarize_cluster(): dimension mismatch: expected 4, got 1"),
        ],
    )
    def test_refusals_are_plain_runtime_errors(self, store, call, message):
        rids = cluster_of_three(store)[:2]
        with pytest.raises(RuntimeError) as err:
            call(store, rids)
        assert type(err.value) is RuntimeError
        assert str(err.value) == message

    def test_consolidate_and_summarize_cluster(self, store):
        a, b, c, _ = cluster_of_three(store)
        kept = native.summarize_cluster(store, [b, a], "summary by host", embedding=unit(1, 0, 0, 0))
        assert kept["source_rids"] == [b, a]
        assert status(store, a) == status(store, b) == "active"
        merged = native.consolidate_cluster(store, [c, a], "merged by host", embedding=unit(1, 0, 0, 0))
        assert merged["evidence_ids"] == sorted([a, c])
        assert status(store, a) == status(store, c) == "consolidated"
        with pytest.raises(RuntimeError, match="is 'consolidated', not active"):
            native.consolidate_cluster(store, [a], "again", embedding=unit(1, 0, 0, 0))

    def lattice(db, rids):
        """An item and a rollup over the same two memories, both kept live."""
        return [native.record_synthesis(db, rids[:2], text, axis, key, granularity=granularity,
                                        embedding=unit(1, 0, 0, 0))["consolidated_rid"]
                for text, axis, key, granularity in [
                    ("drinks coffee at nine", "habit", "coffee", "atomic"),
                    ("one coffee a day", "daily", "coffee-rollup", "rollup")]]

    def summary_then_pass(db, rids):
        """A summary keeps the cluster live; the pass then consumes it."""
        summary = native.summarize_cluster(db, rids[:3], "coffee habit", embedding=unit(1, 0, 0, 0))
        return [summary["consolidated_rid"], native.consolidate(db)[0]["consolidated_rid"]]

    @pytest.mark.parametrize("write", [lattice, summary_then_pass])
    def test_syntheses_sharing_sources_are_no_concurrent_consolidation(self, store, write):
        # At most one of the two consumed the shared sources.
        syntheses = write(store, cluster_of_three(store))
        assert store.scan_conflicts() == []
        store.run_maintenance_cycle()
        assert store.get_conflicts(status=None) == []
        assert [status(store, rid) for rid in syntheses] == ["active", "active"]

    def test_without_vector_and_engine_embedder(self, store):
        rids = cluster_of_three(store)
        with pytest.raises(RuntimeError) as err:
            native.summarize_cluster(store, rids[:2], "text only")
        assert str(err.value) == "No embedder configured. Pass an embedder to KorvaneDB() or call set_embedder()."

    def test_argument_and_closed_checks(self):
        db = korvanedb.KorvaneDB(embedding_dim=DIM)
        with pytest.raises(TypeError, match="argument 'metadata'"):
            native.record_synthesis(db, ["x"], "t", "a", "k", metadata=[1])
        with pytest.raises(TypeError, match="argument 'source_rids'"):
            native.consolidate_cluster(db, "abc", "t")
        db.close()
        with pytest.raises(RuntimeError, match="KorvaneDB is closed"):
            native.consolidate(db, dry_run=True)
        with pytest.raises(TypeError):
            native.consolidate(db, dry_run=1)


def test_consolidation_with_the_builtin_model(tmp_path):
    """A store with its own embedder clusters by text and embeds syntheses itself."""
    db = korvanedb.KorvaneDB(str(tmp_path / "s.db"), embedding_dim=64)
    try:
        texts = ["the team meets every monday morning", "the team meets every monday morning at ten"]
        rids = [db.record_text(t, created_at=BASE + i) for i, t in enumerate(texts)]
        report = native.summarize_cluster(db, rids, "weekly monday team meeting")
        assert report["embedded_from_text"] is True
        [preview] = native.consolidate(db, dry_run=True, sim_threshold=0.5)
        assert preview["source_rids"] == rids
    finally:
        db.close()


def test_encrypted_store_previews_open_texts_and_seals_the_synthesis(tmp_path):
    db = korvanedb.KorvaneDB(str(tmp_path / "sealed.db"), embedding_dim=DIM, encryption_key=bytes(range(32)))
    try:
        rids = cluster_of_three(db)
        [preview] = native.consolidate(db, dry_run=True)
        assert preview["texts"][0] == "coffee at nine"
        [report] = native.consolidate(db)
        stored = scalar(db, "SELECT text FROM memories WHERE rid = ?", report["consolidated_rid"])
        assert "coffee" not in stored
        assert db.get(report["consolidated_rid"])["text"] == report["summary"]
        assert [status(db, r) for r in rids[:3]] == ["consolidated"] * 3
    finally:
        db.close()
