"""Recall views through the public API: standing instructions (extraction and
facet recall), recall as of a past time, knowledge gaps, the entity profile
and relationship depth, and the stale and upcoming listings."""
import math
import time

import pytest

import korvanedb

KEY = bytes(range(32))


@pytest.fixture
def db():
    """A store with the built-in 64-dimensional embedder, so texts embed."""
    store = korvanedb.KorvaneDB(embedding_dim=64)
    yield store
    store.close()


@pytest.fixture
def sealed(tmp_path):
    store = korvanedb.KorvaneDB(str(tmp_path / "sealed.db"), embedding_dim=64, encryption_key=KEY)
    yield store
    store.close()


def sql(db, query, *params):
    return [tuple(r.values()) for r in db._conn.execute(query, params).fetchall()]


def count(db, query, *params):
    return sql(db, query, *params)[0][0]


# ------------------------------------------------------------ signatures


@pytest.mark.parametrize("name, signature", [
    ("entity_profile", "($self, entity, days=90.0, namespace=None)"),
    ("relationship_depth", "($self, entity, namespace=None)"),
    ("stale", "($self, days=30.0, limit=50, namespace=None)"),
    ("upcoming", "($self, days=7.0, limit=50, namespace=None)"),
    ("extract_standing_instructions", "($self, namespace=\"default\", dry_run=False)"),
    ("recall_facets", "($self, namespace=\"default\", limit=8)"),
    ("knowledge_gaps", "($self, min_count=3, max_avg_top_score=0.4, limit=20, namespace=None)"),
    ("recall_as_of", "($self, as_of, query=None, query_embedding=None, top_k=10, "
                     "namespace=None, memory_type=None)"),
])
def test_text_signatures(name, signature):
    assert getattr(korvanedb.KorvaneDB, name).__text_signature__ == signature


@pytest.mark.parametrize("call", [
    lambda db: db.entity_profile("x"),
    lambda db: db.relationship_depth("x"),
    lambda db: db.stale(),
    lambda db: db.upcoming(),
    lambda db: db.extract_standing_instructions(),
    lambda db: db.recall_facets(),
    lambda db: db.knowledge_gaps(),
    lambda db: db.recall_as_of(1.0),  # the closed check comes before the missing query
])
def test_closed_store_refuses_every_view(call):
    store = korvanedb.KorvaneDB(embedding_dim=64)
    store.close()
    with pytest.raises(RuntimeError, match="^KorvaneDB is closed$"):
        call(store)


@pytest.mark.parametrize("call, error", [
    (lambda db: db.stale(limit=-1), OverflowError),
    (lambda db: db.upcoming(days="7"), TypeError),
    (lambda db: db.entity_profile(3), TypeError),
    (lambda db: db.extract_standing_instructions(None), TypeError),
    (lambda db: db.extract_standing_instructions(dry_run=1), TypeError),
    (lambda db: db.recall_facets(limit=-1), OverflowError),
    (lambda db: db.knowledge_gaps(limit=-1), OverflowError),
    (lambda db: db.recall_as_of("yesterday", query="x"), TypeError),
])
def test_argument_errors(db, call, error):
    with pytest.raises(error):
        call(db)


# ------------------------------------------------------------ standing instructions


def test_standing_instruction_dry_run_write_recall_and_duplicate(db):
    metric = db.record_text("Always answer in metric units.", source="user")
    db.record_text("I always use tabs", source="user")
    before = count(db, "SELECT COUNT(*) FROM memories")

    dry = db.extract_standing_instructions(dry_run=True)
    assert dry == {
        "accepted": 1, "candidates": 1, "detector_version": "explicit_always_v1",
        "dry_run": True, "duplicate_candidates": 0, "namespace": "default",
        "rejected_non_directive": 1, "rejected_unverified_provenance": 0,
        "user_turns_scanned": 2, "would_write": 1, "written_rids": [],
    }
    assert count(db, "SELECT COUNT(*) FROM memories") == before

    real = db.extract_standing_instructions()
    assert (real["accepted"], real["would_write"], len(real["written_rids"])) == (1, 1, 1)
    [facet_rid] = real["written_rids"]
    row = sql(db, "SELECT synthesis_axis, synthesis_state, source, synthesis_logical_key "
                  "FROM memories WHERE rid = ?", facet_rid)[0]
    assert row == ("standing_instruction", "verified", "inference",
                   f"explicit_always_v1:{metric}:always answer in metric units.")
    assert count(db, "SELECT COUNT(*) FROM oplog WHERE op_type = 'consolidate'") == 1

    facets = db.recall_facets()
    assert list(facets) == ["facets", "omitted"]
    assert facets["omitted"] == 0
    [hit] = facets["facets"]
    assert hit["rid"] == facet_rid
    assert hit["text"] == "Always answer in metric units."
    assert hit["source_rids"] == [metric]
    assert hit["first_mention_turn"] is None
    assert hit["first_mention_at"] <= hit["created_at"]

    again = db.extract_standing_instructions()
    assert (again["candidates"], again["duplicate_candidates"], again["accepted"],
            again["would_write"], again["written_rids"]) == (1, 1, 0, 0, [])
    assert len(db.recall_facets()["facets"]) == 1


def test_only_user_turns_become_instructions(db):
    db.record_text("Always cite your sources", source="tool")
    db.record_text("the weather is fine", source="tool")
    db.record_text("Always keep replies short", source="user", namespace="other")
    audit = db.extract_standing_instructions()
    assert (audit["user_turns_scanned"], audit["rejected_unverified_provenance"],
            audit["rejected_non_directive"], audit["candidates"]) == (2, 1, 0, 0)
    assert db.recall_facets()["facets"] == []
    assert len(db.recall_facets("other")["facets"]) == 0  # not extracted there yet
    assert db.extract_standing_instructions("other")["would_write"] == 1
    assert len(db.recall_facets("other")["facets"]) == 1


def test_consolidated_turns_are_not_scanned(db):
    """A turn merged into a synthesis can no longer be a source; the pass
    skips it instead of failing on it."""
    rid = db.record_text("Always use tabs", source="user")
    db._conn.execute("UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = ?",
                     (rid,))
    db._conn.commit()
    audit = db.extract_standing_instructions()
    assert (audit["user_turns_scanned"], audit["would_write"]) == (0, 0)


def test_facets_keep_first_mention_order_and_count_the_rest(db):
    for i, text in enumerate(["Always reply in English", "Always use tabs",
                              "Always sign with initials"]):
        db.record_text(text, metadata={"source_turn": i + 3}, created_at=1000.0 + i)
    db.extract_standing_instructions()
    out = db.recall_facets(limit=2)
    assert [f["text"] for f in out["facets"]] == ["Always reply in English", "Always use tabs"]
    assert [f["first_mention_turn"] for f in out["facets"]] == [3, 4]
    assert out["omitted"] == 1
    assert db.recall_facets(limit=0) == {"facets": [], "omitted": 3}


def test_a_superseded_instruction_leaves_the_facets_as_it_leaves_recall(db):
    db.record_text("Always answer in metric units.", source="user")
    [old] = db.extract_standing_instructions()["written_rids"]
    db.record_text("Always answer in imperial units.", source="user")
    [new] = db.extract_standing_instructions()["written_rids"]
    db.link(new, old, "supersedes")
    assert [f["rid"] for f in db.recall_facets()["facets"]] == [new]
    # Under the policy that serves superseded records, both stand.
    db.set_status_read_policy(False)
    assert [f["rid"] for f in db.recall_facets()["facets"]] == [old, new]


def test_encrypted_store_detects_opened_texts_and_keeps_directives_sealed(sealed):
    rid = sealed.record_text("Always answer in metric units.", source="user")
    audit = sealed.extract_standing_instructions()
    assert audit["would_write"] == 1
    [(key, idem)] = sql(sealed, "SELECT synthesis_logical_key, idempotency_key FROM memories "
                                "WHERE synthesis_axis = 'standing_instruction'")
    assert key.startswith(f"explicit_always_v1:{rid}:") and "metric" not in key
    assert "metric" not in idem
    [hit] = sealed.recall_facets()["facets"]
    assert hit["text"] == "Always answer in metric units."
    assert sealed.extract_standing_instructions()["duplicate_candidates"] == 1


# ------------------------------------------------------------ as-of recall


def test_as_of_hides_later_records_and_rolls_back_corrections(db):
    early = db.record_text("The office coffee machine is on the third floor", created_at=1000.0)
    late = db.record_text("The office coffee machine moved to the lobby", created_at=5000.0)
    db.correct(early, "moved", new_text="The office coffee machine is on the fifth floor",
               metadata_merge={"floor": 5}, new_importance=0.9)
    corrected_at = count(db, "SELECT applied_at FROM record_revisions WHERE rid = ?", early)
    query = "office coffee machine floor"

    then = db.recall_as_of(2000.0, query=query)
    assert [r["rid"] for r in then] == [early]
    assert then[0]["text"] == "The office coffee machine is on the third floor"
    assert "floor" not in then[0]["metadata"]
    assert then[0]["importance"] == pytest.approx(0.5, abs=0.3)
    assert then[0]["why_retrieved"][-1] == "as_of: rolled back to pre-correction state"

    now = db.recall_as_of(corrected_at + 60, query=query)
    assert {r["rid"] for r in now} == {early, late}
    current = next(r for r in now if r["rid"] == early)
    assert current["text"] == "The office coffee machine is on the fifth floor"
    assert "as_of: rolled back to pre-correction state" not in current["why_retrieved"]

    assert db.recall_as_of(10.0, query=query) == []
    assert db.recall_as_of(corrected_at + 60, query=query, top_k=1).__len__() == 1
    assert db.recall_as_of(corrected_at + 60, query=query, top_k=0) == []
    assert count(db, "SELECT COUNT(*) FROM recall_demand") == 0  # no side effects


def test_as_of_takes_the_first_later_revision(db):
    rid = db.record_text("Lunch is at noon", created_at=1000.0, metadata={"v": 1})
    db.correct(rid, "first", new_text="Lunch is at one", metadata_merge={"v": 2})
    db.correct(rid, "second", new_text="Lunch is at two", metadata_merge={"v": 3})
    [r] = db.recall_as_of(2000.0, query="lunch time")
    assert (r["text"], r["metadata"]) == ("Lunch is at noon", {"v": 1})
    assert r["why_retrieved"].count("as_of: rolled back to pre-correction state") == 1
    # A revision whose saved metadata does not parse rolls back to null metadata.
    db._conn.execute("UPDATE record_revisions SET prior_metadata = 'not json' WHERE rid = ?",
                     (rid,))
    db._conn.commit()
    [r] = db.recall_as_of(2000.0, query="lunch time")
    assert r["metadata"] is None


def test_as_of_opens_sealed_revisions(sealed):
    rid = sealed.record_text("Lunch is at noon", created_at=1000.0, metadata={"v": 1})
    sealed.correct(rid, "moved", new_text="Lunch is at one", metadata_merge={"v": 2})
    [r] = sealed.recall_as_of(2000.0, query="lunch time")
    assert (r["text"], r["metadata"]) == ("Lunch is at noon", {"v": 1})


def test_as_of_judges_supersession_by_the_link_time(db):
    old = db.record_text("Standup is at nine", created_at=1000.0)
    new = db.record_text("Standup moved to ten", created_at=2000.0)
    db.link(new, old, "supersedes")
    linked_at = count(db, "SELECT created_at FROM record_links")
    query = "standup time"
    assert {r["rid"] for r in db.recall_as_of(linked_at - 1, query=query)} == {old, new}
    assert [r["rid"] for r in db.recall_as_of(linked_at + 1, query=query)] == [new]


def test_as_of_needs_a_query(db):
    with pytest.raises(ValueError, match="^Must provide either query or query_embedding$"):
        db.recall_as_of(1.0)
    v = [0.0] * 64
    v[0] = 1.0
    assert db.recall_as_of(1.0, query_embedding=v) == []


# ------------------------------------------------------------ knowledge gaps


def test_unanswered_question_becomes_a_gap(db):
    db.record_text("groceries: milk and eggs", namespace="notes")  # nothing in "space"
    for _ in range(3):
        assert db.recall(query="What is the capital of Mars?", namespace="space") == []
    db.recall(query="asked only twice", namespace="space")
    db.recall(query="Asked only twice?", namespace="space")
    [gap] = db.knowledge_gaps(namespace="space")
    assert list(gap) == ["query", "count", "avg_top_score", "avg_results", "last_seen"]
    assert (gap["query"], gap["count"], gap["avg_top_score"], gap["avg_results"]) == (
        "What is the capital of Mars?", 3, 0.0, 0.0)
    assert gap["last_seen"] == pytest.approx(time.time(), abs=60)
    assert db.knowledge_gaps() == []  # the global bucket: recalls without a namespace
    assert [g["query"] for g in db.knowledge_gaps(min_count=2, namespace="space")] == [
        "What is the capital of Mars?", "Asked only twice?"]
    # NaN compares with no score: refused, not answered with "no gaps".
    with pytest.raises(RuntimeError, match=r"knowledge_gaps\(\): max_avg_top_score = NaN"):
        db.knowledge_gaps(max_avg_top_score=float("nan"), namespace="space")


def test_keyed_store_records_no_demand(sealed):
    sealed.record_text("groceries: milk and eggs", namespace="notes")
    for _ in range(3):
        sealed.recall(query="What is the capital of Mars?", namespace="space")
    assert sealed.knowledge_gaps(namespace="space") == []
    assert count(sealed, "SELECT COUNT(*) FROM recall_demand") == 0


# ------------------------------------------------------------ entities


@pytest.fixture
def graph(db):
    """Ada in three memories over two sessions and two domains; one edge."""
    now = time.time()
    db._conn.execute("INSERT INTO entities (name, entity_type, first_seen, last_seen) "
                     "VALUES ('ada', 'person', ?, ?)", (now - 30 * 86400, now))
    rows = [("m1", 0.0, "work", "s1", "calm"), ("m2", 0.5, "work", "s1", "calm"),
            ("m3", 1.0, "health", "s2", None)]
    for i, (rid, valence, domain, session, emotion) in enumerate(rows):
        db._conn.execute(
            "INSERT INTO memories (rid, text, created_at, updated_at, last_access, valence, "
            "domain, session_id, emotional_state) VALUES (?, 't', ?, 0, 0, ?, ?, ?, ?)",
            (rid, now - (3 - i) * 86400, valence, domain, session, emotion))
        db._conn.execute("INSERT INTO memory_entities (memory_rid, entity_name) VALUES (?, 'ada')",
                         (rid,))
    db._conn.execute("INSERT INTO claims (claim_id, src, dst, rel_type, created_at) "
                     "VALUES ('c1', 'ada', 'bob', 'knows', 0)")
    db._conn.commit()
    return db


def test_entity_profile_and_depth(graph):
    p = graph.entity_profile("ada", days=10.0)
    assert list(p) == ["entity", "entity_type", "mention_count", "session_count", "domains",
                       "avg_valence", "valence_trend", "dominant_emotion",
                       "interaction_frequency", "last_mentioned_at", "first_seen", "window_days"]
    assert (p["mention_count"], p["session_count"], p["dominant_emotion"]) == (3, 2, "calm")
    assert p["domains"] == [{"domain": "work", "count": 2}, {"domain": "health", "count": 1}]
    assert p["avg_valence"] == pytest.approx(0.5)
    assert p["valence_trend"] == 0.0  # three memories: no trend
    assert p["interaction_frequency"] == pytest.approx(0.3)
    assert p["window_days"] == 10.0

    d = graph.relationship_depth("ada")
    assert list(d) == ["entity", "entity_type", "sessions_together", "memories_mentioning",
                       "avg_valence", "domains_spanning", "relationship_types",
                       "connection_count", "depth_score", "first_seen", "last_seen",
                       "interaction_frequency"]
    assert sorted(d["domains_spanning"]) == ["health", "work"]
    assert d["relationship_types"] == ["knows"]
    assert d["connection_count"] == 1
    expected = (0.25 * math.log(3) / math.log(4) + 0.25 * math.log(4) / math.log(20)
                + 0.2 * 2 / 3 + 0.15 * math.log(2) / math.log(10) + 0.15 * 0.25)
    assert d["depth_score"] == pytest.approx(expected, abs=1e-12)
    assert d["interaction_frequency"] == pytest.approx(3 / 30, rel=1e-4)


def test_unknown_entity_errors_differ(db):
    with pytest.raises(RuntimeError, match="^database error: Query returned no rows$"):
        db.entity_profile("nobody")
    with pytest.raises(RuntimeError, match="^memory not found: entity: nobody$"):
        db.relationship_depth("nobody")


# ------------------------------------------------------------ stale and upcoming


def test_stale_and_upcoming(db):
    assert db.stale() == [] and db.upcoming() == []
    old = db.record_text("renew the passport", importance=0.9)
    trivial = db.record_text("had a sandwich", importance=0.1)
    due = db.record_text("dentist appointment")
    far = db.record_text("conference talk")
    now = time.time()
    db._conn.execute("UPDATE memories SET last_access = ? WHERE rid IN (?, ?)",
                     (now - 60 * 86400, old, trivial))
    db._conn.execute("UPDATE memories SET due_at = ?, temporal_kind = 'appointment' WHERE rid = ?",
                     (now + 3600, due))
    db._conn.execute("UPDATE memories SET due_at = ? WHERE rid = ?", (now + 8 * 86400, far))
    db._conn.commit()

    stale = db.stale()
    assert [m["rid"] for m in stale] == [old]
    assert stale[0]["text"] == "renew the passport"
    assert set(stale[0]) == set(db.get(old))
    assert db.stale(limit=0) == []
    assert [m["rid"] for m in db.upcoming()] == [due]
    assert [m["rid"] for m in db.upcoming(days=9.0)] == [due, far]
    assert db.upcoming(namespace="elsewhere") == []


@pytest.mark.parametrize("call, field", [
    (lambda db: db.stale(days=math.nan), "days"),
    (lambda db: db.upcoming(days=math.nan), "days"),
    (lambda db: db.recall_as_of(math.nan, query="passport"), "as_of"),
    (lambda db: db.what_changed_since(math.nan), "since"),
    (lambda db: db.session_abandon_stale(max_age_hours=math.nan), "max_age_hours"),
    (lambda db: db.entity_profile("Alice", days=math.nan), "days"),
], ids=["stale", "upcoming", "recall_as_of", "what_changed_since", "session_abandon_stale",
        "entity_profile"])
def test_a_nan_time_is_refused_not_answered_with_nothing(db, call, field):
    # Bound as NULL or compared with every time, NaN would answer "nothing
    # here" where the caller's arithmetic went wrong.
    db.record_text("renew the passport", importance=0.9)
    db.relate("Alice", "Bob", "knows")
    db.session_start("agent", "chat")
    with pytest.raises(RuntimeError, match=f"{field} = NaN"):
        call(db)
    assert db.session_abandon_stale(max_age_hours=0.0) == 1


def test_stale_opens_sealed_texts(sealed):
    rid = sealed.record_text("renew the passport", importance=0.9, metadata={"k": 1})
    sealed._conn.execute("UPDATE memories SET last_access = 0 WHERE rid = ?", (rid,))
    sealed._conn.commit()
    [m] = sealed.stale()
    assert (m["text"], m["metadata"]) == ("renew the passport", {"k": 1})
