"""Conflicts through the public API: the lifecycle from scan to resolution,
each strategy and its refusals, dismissal, the burn-down, re-typing and the
substitution categories it learns into."""
import textwrap

import pytest

import korvanedb
from conftest import HashEmbedder, drained, race_behind_a_lock

DIM = 16


@pytest.fixture
def store():
    db = korvanedb.KorvaneDB(embedding_dim=DIM, embedder=HashEmbedder(DIM))
    yield db
    db.close()


@pytest.fixture
def bare():
    """A store without any embedder."""
    db = korvanedb.KorvaneDB(embedding_dim=DIM)
    yield db
    db.close()


def scalar(db, sql, *params):
    row = db._conn.execute(sql, params).fetchall()[0]
    return next(iter(row.values()))


def contradiction(db, subject="Alice", relation="lives_in", values=("Paris", "Berlin")):
    """Two memories stating two values of one single-valued relation."""
    rids = []
    for value in values:
        rid = db.record(f"{subject} lives in {value}")
        db.attach_claims(rid, [{"src": subject, "rel_type": relation, "dst": value}])
        rids.append(rid)
    return rids


def plant_conflict(db, a, b, conflict_type="minor", priority="low"):
    """A conflict row written directly, for memories without claims."""
    cid = f"c-{a}-{b}"
    db._conn.execute(
        "INSERT INTO conflicts (conflict_id, conflict_type, priority, memory_a, memory_b, "
        "detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES "
        "(?, ?, ?, ?, ?, 1.0, 'me', 'planted', X'00', 'me')",
        (cid, conflict_type, priority, a, b))
    db._conn.commit()
    return cid


def open_stamps(results, rid):
    return [w for r in results if r["rid"] == rid for w in r["why_retrieved"]
            if w.startswith("\u26a0 unresolved")]


def test_conflict_lifecycle_from_scan_to_resolution(store):
    paris, berlin = contradiction(store)
    filed = store.scan_conflicts()
    assert len(filed) == 1
    conflict = filed[0]
    assert list(conflict) == [
        "conflict_id", "conflict_type", "priority", "status", "memory_a", "memory_b", "entity",
        "rel_type", "detected_at", "detected_by", "detection_reason", "resolved_at",
        "resolved_by", "strategy", "winner_rid", "resolution_note"]
    assert {conflict["memory_a"], conflict["memory_b"]} == {paris, berlin}
    assert (conflict["conflict_type"], conflict["priority"], conflict["status"]) == (
        "identity_fact", "critical", "open")
    assert conflict["entity"] == "Alice" and conflict["rel_type"] == "lives_in"
    assert store.scan_conflicts() == []
    assert store.get_conflict(conflict["conflict_id"]) == conflict

    results = store.recall(query="Alice lives in Paris", top_k=5, skip_reinforce=True)
    paris_result = next(r for r in results if r["rid"] == paris)
    assert paris_result["disputed_with"] == [berlin]
    assert open_stamps(results, paris) == [
        f"\u26a0 unresolved critical conflict (identity_fact) with {berlin} \u2014 verify "
        "before relying"]

    resolution = store.resolve_conflict(conflict["conflict_id"], "keep_a", winner_rid=paris,
                                        resolution_note="moved back")
    assert resolution == {"conflict_id": conflict["conflict_id"], "strategy": "keep_a",
                          "winner_rid": paris, "loser_tombstoned": True, "new_memory_rid": None}
    results = store.recall(query="Alice lives in Paris", top_k=5, skip_reinforce=True)
    assert open_stamps(results, paris) == []
    assert berlin not in [r["rid"] for r in results]
    loser = store.get(berlin)
    assert loser["text"] == "Alice lives in Berlin"
    assert loser["consolidation_status"] == "tombstoned"
    closed = store.get_conflict(conflict["conflict_id"])
    assert (closed["status"], closed["winner_rid"], closed["resolution_note"]) == (
        "resolved", paris, "moved back")
    assert store.scan_conflicts() == []


def test_listing_filters_and_limits(store):
    a, b, c = (store.record(t) for t in ("one", "two", "three"))
    low = plant_conflict(store, a, b)
    crit = plant_conflict(store, b, c, "identity_fact", "critical")
    assert [x["conflict_id"] for x in store.get_conflicts()] == [crit, low]
    assert [x["conflict_id"] for x in store.get_conflicts(status="open", priority="low")] == [low]
    assert store.get_conflicts(namespace="elsewhere") == []
    assert store.get_conflicts(limit=0) == []
    assert store.get_conflict("nope") is None
    with pytest.raises(OverflowError):
        store.get_conflicts(limit=-1)
    with pytest.raises(TypeError, match="limit"):
        store.get_conflicts(limit=None)
    with pytest.raises(TypeError, match="status"):
        store.get_conflicts(status=1)


@pytest.mark.parametrize("strategy, winner, forgotten, kept", [
    ("keep_a", None, "b", "a"),
    ("keep_a", "b", "a", "b"),
    ("keep_b", None, "a", "b"),
    ("keep_both", "a", None, None),
])
def test_keep_strategies(store, strategy, winner, forgotten, kept):
    rids = {"a": store.record("we deploy on aws"), "b": store.record("we deploy on azure")}
    cid = plant_conflict(store, rids["a"], rids["b"])
    result = store.resolve_conflict(cid, strategy, winner_rid=rids.get(winner))
    assert result["winner_rid"] == rids.get(kept)
    assert result["loser_tombstoned"] is (forgotten is not None)
    for name, rid in rids.items():
        expected = "tombstoned" if name == forgotten else "active"
        assert store.get(rid)["consolidation_status"] == expected


def test_merge_embeds_the_text_and_forgets_both(store):
    a, b = store.record("we deploy on aws"), store.record("we deploy on azure")
    cid = plant_conflict(store, a, b)
    result = store.resolve_conflict(cid, "merge", new_text="we deploy on aws and azure")
    merged = result["new_memory_rid"]
    assert result["winner_rid"] == merged and result["loser_tombstoned"] is True
    memory = store.get(merged)
    assert memory["type"] == "semantic"
    assert memory["metadata"] == {"conflict_id": cid, "merged_from": [a, b]}
    # The merged memory is found by meaning: its vector is the text's own.
    found = store.recall(query="we deploy on aws and azure", top_k=1, skip_reinforce=True)
    assert found[0]["rid"] == merged
    assert [store.get(r)["consolidation_status"] for r in (a, b)] == ["tombstoned"] * 2


def test_merge_without_an_embedder_writes_nothing(bare):
    a = bare.record("we deploy on aws", embedding=[1.0] + [0.0] * (DIM - 1))
    b = bare.record("we deploy on azure", embedding=[0.0, 1.0] + [0.0] * (DIM - 2))
    cid = plant_conflict(bare, a, b)
    with pytest.raises(RuntimeError, match="No embedder configured"):
        bare.resolve_conflict(cid, "merge", new_text="both")
    assert scalar(bare, "SELECT COUNT(*) FROM memories") == 2
    assert bare.get_conflict(cid)["status"] == "open"


@pytest.mark.parametrize("kwargs, message", [
    ({"strategy": "correct"}, "^sync error: unknown resolution strategy: correct$"),
    ({"strategy": "merge"}, "^sync error: merge strategy requires new_text$"),
    ({"strategy": "keep_a", "winner_rid": "stranger"}, "winner_rid stranger is not a memory"),
])
def test_resolution_refusals_change_nothing(store, kwargs, message):
    a, b = store.record("one"), store.record("two")
    cid = plant_conflict(store, a, b)
    ops = scalar(store, "SELECT COUNT(*) FROM oplog")
    with pytest.raises(RuntimeError, match=message):
        store.resolve_conflict(cid, **kwargs)
    assert store.get_conflict(cid)["status"] == "open"
    assert [store.get(r)["consolidation_status"] for r in (a, b)] == ["active"] * 2
    assert scalar(store, "SELECT COUNT(*) FROM oplog") == ops


def test_a_memory_no_longer_active_is_never_kept_at_the_others_expense(store):
    old, new = store.record("we deploy on aws"), store.record("we deploy on azure")
    store._conn.execute("UPDATE memories SET created_at = 1 WHERE rid = ?", (old,))
    store._conn.commit()
    cid = plant_conflict(store, old, new)
    store.forget(new)
    ops = scalar(store, "SELECT COUNT(*) FROM oplog")
    with pytest.raises(RuntimeError, match=f"winner {new} of conflict {cid} is tombstoned"):
        store.resolve_conflict(cid, "keep_b")
    # The burn-down's newer-wins rule would keep the forgotten one.
    report = store.auto_resolve_conflicts(dry_run=False)
    assert (report["auto_resolved"], report["routed_to_operator"]) == (0, 1)
    assert store.get(old)["consolidation_status"] == "active"
    assert store.get_conflict(cid)["status"] == "open"
    assert scalar(store, "SELECT COUNT(*) FROM oplog") == ops


def test_a_conflict_of_one_memory_with_itself_forgets_nothing(store):
    m = store.record("we deploy on aws")
    cid = plant_conflict(store, m, m)
    with pytest.raises(RuntimeError, match="names one memory on both sides"):
        store.resolve_conflict(cid, "keep_a")
    assert store.auto_resolve_conflicts(dry_run=False)["auto_resolved"] == 0
    assert store.get(m)["consolidation_status"] == "active"


def test_two_processes_resolving_one_conflict_at_once_resolve_it_once(tmp_path):
    path = str(tmp_path / "s.db")
    db = korvanedb.KorvaneDB(path, embedding_dim=DIM, embedder=HashEmbedder(DIM))
    a, b = db.record("we deploy on aws"), db.record("we deploy on azure")
    cid = plant_conflict(db, a, b)
    db.close()
    child = textwrap.dedent("""
        import sys, korvanedb
        from conftest import HashEmbedder
        db = korvanedb.KorvaneDB(sys.argv[1], embedding_dim=16, embedder=HashEmbedder(16))
        print("ready", flush=True)
        sys.stdin.readline()
        try:
            db.resolve_conflict(sys.argv[2], sys.argv[3])
            print("resolved")
        except RuntimeError as e:
            print(e)
    """)
    outcomes = sorted(race_behind_a_lock(path, child, [(cid, "keep_a"), (cid, "keep_b")],
                                         hold=1.0))
    assert outcomes == ["resolved", f"sync error: conflict {cid} is already resolved"]
    db = korvanedb.KorvaneDB(path, embedding_dim=DIM, embedder=HashEmbedder(DIM))
    assert sorted(db.get(r)["consolidation_status"] for r in (a, b)) == ["active", "tombstoned"]
    assert scalar(db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'conflict_resolve'") == 1
    db.close()


REFUSALS = {
    "resolve_op": "BEFORE INSERT ON oplog WHEN NEW.op_type = 'conflict_resolve'",
    "second_forget": "BEFORE UPDATE OF consolidation_status ON memories "
    "WHEN NEW.rid = '{memory_b}' AND NEW.consolidation_status = 'tombstoned'",
}


@pytest.mark.parametrize("move, refused", [
    ("keep_a", "resolve_op"),
    ("merge", "resolve_op"),
    ("merge", "second_forget"),  # after the merged memory and the first forget
    ("dismiss", "resolve_op"),
])
def test_a_resolution_that_fails_leaves_nothing_and_can_be_made_again(store, make_store, move,
                                                                      refused):
    # A peer leaves the forgets of a conflict still open there to the
    # conflict's resolution: a resolution that failed after writing part of
    # itself here could not be made again, and peers would keep what it
    # forgot here or forget what it kept.
    peer = make_store(DIM, embedder=HashEmbedder(DIM))
    contradiction(store)
    (conflict,) = store.scan_conflicts()
    cid = conflict["conflict_id"]
    # What the drain derives from the texts is logged in the background.
    assert drained(store)
    peer.apply_ops(store.extract_ops_since())
    logged = {op["op_id"] for op in store.extract_ops_since()}

    def make_move():
        if move == "dismiss":
            store.dismiss_conflict(cid)
        else:
            store.resolve_conflict(cid, move, new_text="Alice moved" if move == "merge" else None)

    store._conn.execute("CREATE TRIGGER refuse " + REFUSALS[refused].format(**conflict) +
                        " BEGIN SELECT RAISE(ABORT, 'refused'); END")
    store._conn.commit()
    with pytest.raises(RuntimeError, match="refused"):
        make_move()
    assert {op["op_id"] for op in store.extract_ops_since()} == logged
    assert store.get_conflict(cid)["status"] == "open"
    assert scalar(store, "SELECT COUNT(*) FROM memories WHERE consolidation_status = 'active'") == 2
    store._conn.execute("DROP TRIGGER refuse")
    store._conn.commit()
    make_move()
    assert peer.apply_ops(store.extract_ops_since())["ops_failed"] == []

    def outcome(db):
        closed = db.get_conflict(cid)
        rids = sorted({conflict["memory_a"], conflict["memory_b"], closed["winner_rid"]} - {None})
        return closed["status"], [(rid, db.get(rid)["consolidation_status"]) for rid in rids]

    assert outcome(peer) == outcome(store)


def test_unknown_and_closed_conflicts(store):
    with pytest.raises(RuntimeError, match="^memory not found: conflict: nope$"):
        store.resolve_conflict("nope", "keep_a")
    with pytest.raises(RuntimeError, match="^memory not found: conflict: nope$"):
        store.dismiss_conflict("nope")
    a, b = store.record("one"), store.record("two")
    cid = plant_conflict(store, a, b)
    assert store.dismiss_conflict(cid, note="both fine") is None
    dismissed = store.get_conflict(cid)
    assert (dismissed["status"], dismissed["strategy"], dismissed["resolution_note"]) == (
        "dismissed", "keep_both", "both fine")
    ops = scalar(store, "SELECT COUNT(*) FROM oplog")
    already = f"^sync error: conflict {cid} is already dismissed$"
    with pytest.raises(RuntimeError, match=already):
        store.resolve_conflict(cid, "keep_both")
    with pytest.raises(RuntimeError, match=already):
        store.dismiss_conflict(cid)
    assert scalar(store, "SELECT COUNT(*) FROM oplog") == ops


def test_burn_down_defaults_to_a_dry_run(store):
    old, new, other = (store.record(t) for t in ("old", "new", "other"))
    store._conn.execute("UPDATE memories SET created_at = 1 WHERE rid = ?", (old,))
    store._conn.commit()
    burnable = plant_conflict(store, old, new)
    routed = plant_conflict(store, new, other, "identity_fact", "critical")
    report = store.auto_resolve_conflicts()
    assert report == {"dry_run": True, "open_before": 2, "auto_resolved": 1,
                      "routed_to_operator": 1, "sample_resolved": [burnable], "errors": []}
    assert store.get_conflict(burnable)["status"] == "open"
    report = store.auto_resolve_conflicts(dry_run=False)
    assert report["auto_resolved"] == 1
    assert store.get_conflict(burnable)["winner_rid"] == new
    assert store.get_conflict(routed)["status"] == "open"
    with pytest.raises(TypeError, match="dry_run"):
        store.auto_resolve_conflicts(dry_run=1)


def test_seed_categories_and_teaching(store):
    categories = store.substitution_categories()
    assert [(c["name"], c["member_count"]) for c in categories] == [
        ("cloud_providers", 8), ("databases", 15), ("editors_tools", 6), ("frameworks", 12),
        ("infrastructure", 8), ("llm_providers", 6), ("programming_languages", 15), ("roles", 10)]
    assert list(categories[0]) == ["id", "name", "conflict_mode", "status", "member_count"]
    members = store.substitution_members("databases")
    assert list(members[0]) == ["id", "category_name", "token_normalized", "token_display",
                                "confidence", "source", "status"]
    assert {m["source"] for m in members} == {"seed"}
    assert store.substitution_members("nope") == []

    assert store.learn_category_members("queues", [("Kafka", 0.7), ("SQS", 0.6)]) == 2
    assert store.learn_category_members("queues", [("Kafka", 0.7), ("SQS", 0.6)]) == 0
    assert [(m["token_normalized"], m["token_display"], m["status"])
            for m in store.substitution_members("queues")] == [
        ("kafka", "Kafka", "pending"), ("sqs", "SQS", "pending")]
    queues = next(c for c in store.substitution_categories() if c["name"] == "queues")
    assert queues["member_count"] == 0
    assert store.learn_category_members("databases", [("PostgreSQL", 0.5)]) == 0
    assert store.learn_category_members("databases", [("DuckDB", 0.9)], "user_confirmed") == 1
    assert store.learn_category_members("empty", []) == 0
    assert "empty" in [c["name"] for c in store.substitution_categories()]
    assert store.reset_category_to_seed("databases") == 1
    assert len(store.substitution_members("databases")) == 15
    with pytest.raises(RuntimeError, match="^memory not found: category: nope$"):
        store.reset_category_to_seed("nope")


@pytest.mark.parametrize("members, error", [
    ("kafka", "Can't extract `str` to `Vec`"),
    ([["kafka", 0.5]], "members"),
    ([("kafka",)], "members"),
    ([("kafka", "high")], "members"),
])
def test_teaching_refuses_malformed_members(store, members, error):
    with pytest.raises((TypeError, ValueError), match=error):
        store.learn_category_members("queues", members)
    with pytest.raises(TypeError, match="source"):
        store.learn_category_members("queues", [], None)
    assert "queues" not in [c["name"] for c in store.substitution_categories()]


def test_reclassify_learns_a_newcomer(store):
    a, b = store.record("We deploy on AWS"), store.record("We deploy on Fly")
    cid = plant_conflict(store, a, b)
    result = store.reclassify_conflict(cid, "preference")
    assert result == {"conflict_id": cid, "old_type": "minor", "new_type": "preference",
                      "learned_members": [{"token": "fly", "category_name": "cloud_providers",
                                           "is_new": True}],
                      "category_created": None}
    conflict = store.get_conflict(cid)
    assert (conflict["conflict_type"], conflict["priority"]) == ("preference", "high")
    assert "fly" in [m["token_normalized"] for m in store.substitution_members("cloud_providers")]
    assert store.reclassify_conflict(cid, "something_else")["old_type"] == "preference"
    assert store.get_conflict(cid)["priority"] == "low"
    with pytest.raises(RuntimeError, match="^memory not found: conflict: nope$"):
        store.reclassify_conflict("nope", "minor")


@pytest.mark.parametrize("key, created", [(None, "learned_kafka_pulsar"), (bytes(range(32)), None)],
                         ids=["plain", "keyed"])
def test_an_unknown_pair_retyped_twice_becomes_a_category_only_in_the_clear(key, created):
    # On an encrypted store the log that remembers earlier re-typings is
    # sealed; a category there would spell out two words of sealed texts.
    db = korvanedb.KorvaneDB(embedding_dim=DIM, embedder=HashEmbedder(DIM), encryption_key=key)
    try:
        cid = plant_conflict(db, db.record("Our queue is Kafka"), db.record("Our queue is Pulsar"))
        assert db.reclassify_conflict(cid, "preference")["category_created"] is None
        assert db.reclassify_conflict(cid, "preference")["category_created"] == created
        names = [c["name"] for c in db.substitution_categories()]
        assert ("learned_kafka_pulsar" in names) == (created is not None)
    finally:
        db.close()


CLOSED_CALLS = [
    ("get_conflicts", ()), ("get_conflict", ("x",)), ("scan_conflicts", ()),
    ("resolve_conflict", ("x", "keep_a")), ("dismiss_conflict", ("x",)),
    ("auto_resolve_conflicts", ()), ("reclassify_conflict", ("x", "minor")),
    ("substitution_categories", ()), ("substitution_members", ("x",)),
    ("learn_category_members", ("x", [])), ("reset_category_to_seed", ("x",)),
]


@pytest.mark.parametrize("name, args", CLOSED_CALLS)
def test_closed_store_refuses(name, args):
    db = korvanedb.KorvaneDB(embedding_dim=DIM)
    db.close()
    with pytest.raises(RuntimeError, match="^KorvaneDB is closed$"):
        getattr(db, name)(*args)


def test_text_signatures():
    cls = korvanedb.KorvaneDB
    assert cls.get_conflicts.__text_signature__ == (
        "($self, status=None, conflict_type=None, entity=None, priority=None, namespace=None, "
        "limit=50)")
    assert cls.resolve_conflict.__text_signature__ == (
        "($self, conflict_id, strategy, winner_rid=None, new_text=None, resolution_note=None)")
    assert cls.learn_category_members.__text_signature__ == (
        '($self, category_name, members, source="llm_suggested")')
    assert cls.auto_resolve_conflicts.__text_signature__ == "($self, dry_run=True)"
