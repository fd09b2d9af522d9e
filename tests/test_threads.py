"""Thread recall (entity and coverage-first), the change feed and summary drafts."""
import json

import pytest

import korvanedb
from conftest import HashEmbedder, unit_vector

DIM = 4


def record(db, text, created_at, namespace="default", metadata=None):
    return db.record(text, embedding=unit_vector(DIM, text), created_at=created_at,
                     namespace=namespace, metadata=metadata)


def link_entities(db, rid, *names):
    for name in names:
        db._conn.execute(
            "INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name, entity_name_norm) "
            "VALUES (?, ?, ?)", (rid, name, name.lower()))
    db._conn.commit()


def add_topic(db, topic_rid, sources, namespace="default", state="verified"):
    db._conn.execute(
        "INSERT INTO memories (rid, text, created_at, updated_at, last_access, namespace, "
        "synthesis_state, synthesis_axis, synthesis_granularity, synthesis_logical_key) "
        "VALUES (?, 'topic summary', 500, 500, 500, ?, ?, 'topic', 'atomic', ?)",
        (topic_rid, namespace, state, "key-" + topic_rid))
    for src in sources:
        db._conn.execute(
            "INSERT INTO synthesis_dependencies (synthesis_rid, source_rid, source_revision_num, "
            "namespace, is_direct) VALUES (?, ?, 0, ?, 1)", (topic_rid, src, namespace))
    db._conn.commit()
    # A raw insert into memories marks the turn columns stale; repair them.
    while not db.maintain_source_turn_backfill()["complete"]:
        pass


def stale_marker(db):
    db._conn.execute("UPDATE meta SET value = '0' WHERE key = 'source_turn_backfill_complete'")
    db._conn.commit()


@pytest.fixture
def store():
    db = korvanedb.KorvaneDB(embedding_dim=DIM)
    yield db
    db.close()


@pytest.fixture
def thread(store):
    """Memories about two entities; four share one creation time and differ
    only in the turn their metadata names."""
    r = {}
    r["early"] = record(store, "first note about the garden", 10.0)
    r["turn3"] = record(store, "turn three note", 50.0, metadata={"source_turn": 3})
    r["turn5"] = record(store, "turn five note", 50.0, metadata={"turn_id": 5})
    r["neg"] = record(store, "negative turn note", 50.0, metadata={"source_turn": -1, "turn_id": 4})
    r["none"] = record(store, "no turn note", 50.0)
    r["late"] = record(store, "last note about the garden", 90.0)
    r["other_ns"] = record(store, "elsewhere", 20.0, namespace="other")
    link_entities(store, r["early"], "Alice")
    for key in ("turn3", "turn5", "neg", "none"):
        link_entities(store, r[key], "Bob")
    link_entities(store, r["late"], "Alice", "Bob")
    link_entities(store, r["other_ns"], "Alice")
    return r


THREAD_ORDER = ["early", "turn3", "neg", "turn5", "none", "late"]


def test_entity_thread_orders_dedups_and_reports_first_spelling(store, thread):
    result = store.recall_thread("default", ["ALICE", "bob", "Alice"])
    assert list(result) == ["items", "omitted", "total"]
    assert [it["rid"] for it in result["items"]] == [thread[k] for k in THREAD_ORDER]
    assert [it["position"] for it in result["items"]] == [1, 2, 3, 4, 5, 6]
    assert [it["source_turn"] for it in result["items"]] == [None, 3, 4, 5, None, None]
    late = result["items"][-1]
    assert late["entities"] == ["ALICE", "bob"]
    assert sorted(late) == ["created_at", "entities", "position", "rid", "source_turn", "text"]
    assert late["text"] == "last note about the garden"
    assert (result["total"], result["omitted"]) == (6, 0)


def test_coverage_thread_uses_the_same_order_and_names_routes(store, thread):
    result = store.recall_thread_v2("default", ["alice", "Bob"])
    assert list(result) == ["items", "omitted", "returned", "total"]
    assert [it["rid"] for it in result["items"]] == [thread[k] for k in THREAD_ORDER]
    assert result["items"][-1]["entities"] == ["alice", "Bob"]
    assert all(it["routes"] == ["entity"] for it in result["items"])


@pytest.mark.parametrize("method", ["recall_thread", "recall_thread_v2"])
@pytest.mark.parametrize("limit,returned", [(0, 0), (2, 2), (100, 6)])
def test_limit_cuts_the_thread_and_reports_the_rest(store, thread, method, limit, returned):
    result = getattr(store, method)("default", ["alice", "bob"], limit=limit)
    assert len(result["items"]) == returned
    assert result["total"] == 6 and result["omitted"] == 6 - returned
    assert [it["position"] for it in result["items"]] == list(range(1, returned + 1))


def test_only_the_coverage_form_caps_its_limit(store, thread):
    with pytest.raises(RuntimeError, match="^invalid input: .*limit 10001 exceeds the cap of 10000"):
        store.recall_thread_v2("default", ["alice"], limit=10001)
    # The entity form reads the whole thread anyway: any limit past the
    # count answers all of it.
    for limit in (10001, 2**64 - 1):
        result = store.recall_thread("default", ["alice", "bob"], limit=limit)
        assert (len(result["items"]), result["total"], result["omitted"]) == (6, 6, 0)


def test_stale_turn_columns_gate_only_the_coverage_form(store, thread):
    store._conn.execute("UPDATE memories SET source_turn = 99 WHERE rid = ?", (thread["turn3"],))
    stale_marker(store)
    v1 = store.recall_thread("default", ["bob"])
    assert [it["rid"] for it in v1["items"]][:2] == [thread["turn3"], thread["neg"]]
    with pytest.raises(korvanedb.SourceTurnMaintenanceRequiredError,
                       match="run maintain_source_turn_backfill"):
        store.recall_thread_v2("default", ["bob"])
    # Nothing reachable, or nothing asked: answered without the gate.
    assert store.recall_thread_v2("default", ["nobody"])["total"] == 0
    assert store.recall_thread_v2("default") == {"items": [], "omitted": 0, "returned": 0, "total": 0}
    while not store.maintain_source_turn_backfill()["complete"]:
        pass
    assert store.recall_thread_v2("default", ["bob"])["items"][0]["source_turn"] == 3


def test_phrase_and_topic_routes_are_attributed(store, thread):
    add_topic(store, "topic-1", [thread["early"], thread["turn5"]])
    result = store.recall_thread_v2("default", ["alice"], phrases=["the garden", "the garden"],
                                    topic_rids=["topic-1"])
    by_rid = {it["rid"]: it for it in result["items"]}
    assert result["total"] == 3  # early, turn5, late; the other-namespace row is out
    early = by_rid[thread["early"]]
    assert early["routes"] == ["entity", "phrase", "topic"]
    assert early["phrases"] == ["the garden"] and early["topic_rids"] == ["topic-1"]
    assert by_rid[thread["turn5"]]["routes"] == ["topic"]
    assert by_rid[thread["late"]]["routes"] == ["entity", "phrase"]


def test_a_quote_in_a_phrase_is_matched_literally(store):
    rid = record(store, 'he said "hello there" loudly', 1.0)
    result = store.recall_thread_v2("default", phrases=['"hello there"', 'x" OR "y'])
    assert [it["rid"] for it in result["items"]] == [rid]
    # A NUL inside a phrase separates its words and ends nothing.
    result = store.recall_thread_v2("default", phrases=["hello\x00there", "absent\x00"])
    assert [it["rid"] for it in result["items"]] == [rid]


@pytest.mark.parametrize("kwargs,message", [
    ({"entities": ["e"] * 65}, "65 entity items exceed the cap of 64"),
    ({"entities": [""]}, "every entity item must be 1..=512 bytes"),
    ({"entities": ["x" * 513]}, "every entity item must be 1..=512 bytes"),
    ({"phrases": [""] * 33}, "33 phrase items exceed the cap of 32"),
    ({"topic_rids": ["t"] * 17}, "17 topic_rid items exceed the cap of 16"),
])
def test_coverage_thread_refuses_inputs_over_its_caps(store, kwargs, message):
    with pytest.raises(RuntimeError, match="^invalid input: recall_thread_v2: " + message):
        store.recall_thread_v2("default", **kwargs)


def test_a_topic_that_is_not_a_visible_topic_synthesis_is_refused(store, thread):
    add_topic(store, "unverified", [thread["early"]], state="unverified")
    add_topic(store, "foreign", [thread["early"]], namespace="other")
    for bad in (thread["early"], "unverified", "foreign"):
        with pytest.raises(korvanedb.InvalidThreadTopicError, match=f"topic rid '{bad}'"):
            store.recall_thread_v2("default", topic_rids=[bad])


def test_superseded_memories_follow_the_read_policy(store, thread):
    newer = record(store, "revised note", 95.0)
    link_entities(store, newer, "Alice")
    store.link(newer, thread["early"], "supersedes")
    store.set_status_read_policy(True)
    for method in (store.recall_thread, store.recall_thread_v2):
        rids = [it["rid"] for it in method("default", ["alice"])["items"]]
        assert thread["early"] not in rids and newer in rids
    store.set_status_read_policy(False)
    assert store.recall_thread("default", ["alice"])["total"] == 3


def test_recall_thread_switches_form_on_phrases_or_topics(store, thread):
    assert "returned" not in store.recall_thread("default", ["bob"], phrases=[], topic_rids=[])
    assert store.recall_thread("default", [], phrases=None) == {"items": [], "omitted": 0, "total": 0}
    result = store.recall_thread("default", ["bob"], phrases=["garden"])
    assert "returned" in result and result["items"][0]["routes"]


def test_argument_errors_and_closed_store(store):
    with pytest.raises(TypeError):
        store.recall_thread("default", "alice")
    with pytest.raises(TypeError, match="namespace"):
        store.recall_thread_v2(None, ["alice"])
    with pytest.raises(OverflowError):
        store.recall_thread("default", ["alice"], limit=-1)
    store.close()
    with pytest.raises(RuntimeError, match="KorvaneDB is closed"):
        store.recall_thread("default", ["alice"])


def test_encrypted_store_opens_thread_texts_and_refuses_phrases(tmp_path):
    db = korvanedb.KorvaneDB(str(tmp_path / "sealed.db"), embedding_dim=DIM,
                             encryption_key=bytes(range(32)))
    rid = record(db, "sealed garden note", 5.0, metadata={"source_turn": 2})
    link_entities(db, rid, "Alice")
    for method in (db.recall_thread, db.recall_thread_v2):
        item = method("default", ["alice"])["items"][0]
        assert (item["text"], item["source_turn"]) == ("sealed garden note", 2)
    with pytest.raises(korvanedb.PhraseRouteUnavailableError, match="phrase_thread_route"):
        db.recall_thread("default", ["alice"], phrases=["garden"])
    # Only the returned page is opened: a damaged text past it does not fail
    # a shorter page, and fails the page that holds it.
    late = record(db, "later sealed note", 9.0)
    link_entities(db, late, "Alice")
    db._conn.execute("UPDATE memories SET text = 'not a seal' WHERE rid = ?", (late,))
    db._conn.commit()
    for method in (db.recall_thread, db.recall_thread_v2):
        assert method("default", ["alice"], limit=1)["total"] == 2
        with pytest.raises(RuntimeError, match="^encryption error"):
            method("default", ["alice"], limit=2)
    db.close()


# ------------------------------------------------------------- change feed


def changes(db, since, **kwargs):
    return json.loads(db.what_changed_since(since, **kwargs))


def test_change_feed_lists_new_records_and_supersessions(store):
    old = record(store, "old fact", 100.0)
    new = record(store, "new fact", 200.0)
    store.link(new, old, "supersedes")
    gone = record(store, "forgotten fact", 250.0)
    store.forget(gone)
    text = store.what_changed_since(100.0)
    assert text.startswith('{"since":100.0,"new_records":[{"rid":')
    feed = json.loads(text)
    assert [e["rid"] for e in feed["new_records"]] == [new]  # strictly after, forgotten left out
    entry = feed["new_records"][0]
    assert list(entry) == ["rid", "snippet", "importance", "created_at", "namespace",
                           "current_status", "superseded_by", "disputed"]
    assert (entry["current_status"], entry["superseded_by"], entry["disputed"]) == ("active", None, False)
    [move] = feed["status_transitions"]
    assert list(move) == ["rid", "from", "to", "by_rid", "at"]
    assert (move["rid"], move["from"], move["to"], move["by_rid"]) == (old, "active", "superseded", new)
    # A superseded record that is itself new is listed as it was created.
    earlier = changes(store, 50.0)["new_records"]
    assert [e["rid"] for e in earlier] == [old, new]
    assert (earlier[0]["current_status"], earlier[0]["superseded_by"]) == ("active", None)
    assert changes(store, 1e12) == {"since": 1e12, "new_records": [], "status_transitions": []}


def test_change_feed_namespace_follows_the_superseded_record(store):
    old = record(store, "old elsewhere", 10.0, namespace="b")
    new = record(store, "new here", 20.0, namespace="a")
    # The link operation keeps supersession inside a namespace; a peer's or
    # an older store's row need not.
    store._conn.execute(
        "INSERT INTO record_links (link_id, source_rid, target_rid, link_type, created_at, hlc, "
        "origin_actor) VALUES ('l1', ?, ?, 'supersedes', 30.0, X'00', 'peer')", (new, old))
    store._conn.commit()
    feed = changes(store, 0, namespace="a")
    assert [e["rid"] for e in feed["new_records"]] == [new]
    assert feed["status_transitions"] == []
    assert len(changes(store, 0, namespace="b")["status_transitions"]) == 1


@pytest.mark.parametrize("chars,snippet", [(0, ""), (3, "caf"), (4, "café"), (240, "café au lait")])
def test_change_feed_snippets_count_characters(store, chars, snippet):
    record(store, "café au lait", 1.0)
    assert changes(store, 0, snippet_chars=chars)["new_records"][0]["snippet"] == snippet


# ----------------------------------------------------------- summary drafts


@pytest.fixture
def embedded():
    db = korvanedb.KorvaneDB(embedding_dim=64)  # the built-in model
    yield db
    db.close()


def test_drafts_are_provisional_semantic_memories(embedded):
    summary = ("The user prefers tea over coffee in the morning. "
               "The deployment moved to Friday afternoon next week.\nShort line.")
    rids = embedded.draft_memories_from_summary(summary, namespace="proj", domain="work")
    assert len(rids) == 1  # both sentences pack into one fact; the short line is dropped
    row = embedded._conn.execute(
        "SELECT text, type, certainty, source, namespace, domain, metadata FROM memories "
        "WHERE rid = ?", (rids[0],)).fetchone()
    assert row["text"].startswith("The user prefers tea")
    assert (row["type"], row["certainty"], row["source"]) == ("semantic", 0.7, "session_auto_capture")
    assert (row["namespace"], row["domain"]) == ("proj", "work")
    assert json.loads(row["metadata"]) == {"kind": "session_auto_capture", "provisional": True}


def test_long_summaries_give_at_most_sixty_drafts(embedded):
    # Each line is too long to share a fact with the next one.
    summary = "\n".join(f"Decision number {i} was taken by the team. " + "x" * 70 for i in range(70))
    assert len(embedded.draft_memories_from_summary(summary)) == 60


@pytest.mark.parametrize("summary", ["", "   \n ", "Too short. Also short."])
def test_summaries_without_facts_write_nothing(store, summary):
    assert store.draft_memories_from_summary(summary) == []
    assert store._conn.execute("SELECT COUNT(*) AS n FROM memories").fetchone()["n"] == 0


def test_drafts_on_a_store_embedded_by_the_host_carry_the_hosts_vectors():
    host = HashEmbedder(dim=16)
    db = korvanedb.KorvaneDB(embedding_dim=16, embedder=host)
    summary = ("The first decision was taken by the whole team on Monday after a long talk.\n"
               "The second decision was taken by the whole team on Friday after the review.")
    rids = db.draft_memories_from_summary(summary)
    assert len(rids) == 2 and len(host.calls) == 2
    for rid, fact in zip(rids, host.calls):
        assert db.get(rid)["text"] == fact
        hits = db.recall(query_embedding=unit_vector(16, fact), top_k=1)
        assert hits[0]["rid"] == rid
    db.close()


def test_drafting_without_an_embedder_raises(store):
    with pytest.raises(RuntimeError, match="No embedder configured"):
        store.draft_memories_from_summary("A fact long enough to be kept as a draft memory.")
