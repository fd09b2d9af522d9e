"""Record links: linking and its idempotency, the supersedes gate, unlink and
the refold of the successor, link listings, recall over superseded records,
recall that follows links, and recording a memory together with its links."""
import json

import pytest

import korvanedb
from conftest import HashEmbedder, rows, unit_vector

DIM = 8


def vec(seed):
    return unit_vector(DIM, seed)


def rec(db, text, seed=None, **kw):
    return db.record(text, embedding=vec(text if seed is None else seed), **kw)


def link_rows(db):
    return rows(db, "SELECT * FROM record_links ORDER BY created_at")


def oplog(db, op_type):
    return rows(db, "SELECT * FROM oplog WHERE op_type = ? ORDER BY hlc", op_type)


def others(listing):
    return [(l["rid"], l["link_type"], l["direction"]) for l in listing]


# ---------------------------------------------------------------- link


def test_link_twice_returns_the_same_id_and_logs_once(store):
    a, b = rec(store, "a"), rec(store, "b")
    first = store.link(a, b, "supports")
    assert store.link(a, b, "supports") == first
    [row] = link_rows(store)
    assert (row["link_id"], row["status"], row["selection_state"]) == (first, "active", "selected")
    assert row["origin_actor"] == store.actor_id
    [op] = oplog(store, "link")
    assert (op["op_id"], op["target_rid"], op["applied"]) == (first, a, 1)
    assert op["timestamp"] == row["created_at"]
    hlc_hex = rows(store, "SELECT lower(hex(hlc)) AS h FROM record_links")[0]["h"]
    assert rows(store, "SELECT lower(hex(hlc)) AS h FROM oplog WHERE op_id = ?", first)[0]["h"] == hlc_hex
    assert op["payload"] == json.dumps(
        {"created_at": row["created_at"], "edge_hlc_hex": hlc_hex, "edge_id": first,
         "link_type": "supports", "selection_state": "selected", "source_rid": a,
         "target_rid": b}, separators=(",", ":"))


def test_link_type_names_are_lenient_and_case_sensitive(store):
    a, b = rec(store, "a"), rec(store, "b")
    cites = store.link(a, b, "custom:cites")
    assert store.link(a, b, "cites") == cites
    store.link(a, b, "Supports")
    # "custom:supersedes" is a custom type: no gate, so an unknown target is fine.
    store.link(a, "no-such-record", "custom:supersedes")
    assert [l["link_type"] for l in store.linked_records(a, "outbound")] == [
        "custom:cites", "custom:Supports", "custom:supersedes"]


@pytest.mark.parametrize("source, target, reason", [
    ("", "x", "link: source_rid must be non-empty"),
    ("x", "", "link: target_rid must be non-empty"),
    ("x", "x", "link: a record cannot link to itself"),
])
def test_bad_endpoints_are_refused_and_nothing_is_written(store, source, target, reason):
    with pytest.raises(RuntimeError, match="^invalid input: " + reason + "$"):
        store.link(source, target, "supports")
    assert link_rows(store) == [] and oplog(store, "link") == []


def test_non_supersedes_links_need_no_existing_records(store):
    link_id = store.link("ghost-1", "ghost-2", "supports")
    assert store.linked_records("ghost-2", "inbound")[0]["rid"] == "ghost-1"
    assert isinstance(link_id, str)


def test_only_a_new_link_labels_both_ends_as_used(store):
    a, b, c = rec(store, "a", seed=1), rec(store, "b", seed=1), rec(store, "c", seed=1)
    store.recall(query_embedding=vec(1), top_k=5)  # impressions for the labels to bind to
    store.link(a, b, "supports")
    store.link(a, b, "supports")
    labels = rows(store, "SELECT rid, source, polarity, weight FROM ranking_labels ORDER BY rid")
    assert labels == sorted([{"rid": r, "source": "caller_used", "polarity": 1, "weight": 0.3}
                             for r in (a, b)], key=lambda l: l["rid"])
    store.record_with_links_partial("d", [{"target_rid": c, "link_type": "supports"}],
                                    embedding=vec(2))
    assert len(rows(store, "SELECT * FROM ranking_labels")) == 2


# ---------------------------------------------------------------- the supersedes gate


@pytest.fixture
def chain_abc(store):
    a, b, c = rec(store, "A"), rec(store, "B"), rec(store, "C")
    ab = store.link(a, b, "supersedes")
    store.link(b, c, "supersedes")
    return a, b, c, ab


def test_cycle_and_second_successor_are_refused(store, chain_abc):
    a, b, c, ab = chain_abc
    with pytest.raises(RuntimeError) as e:
        store.link(c, a, "supersedes")
    assert str(e.value) == f"supersede cycle: linking {c} -> {a} would create a cycle"
    d = rec(store, "D")
    with pytest.raises(RuntimeError) as e:
        store.link(d, b, "supersedes")
    assert str(e.value) == (
        f"supersede conflict: {b} already has an active successor {a} (edge {ab}); "
        "dispute it or supersede the successor instead")
    assert len(oplog(store, "link")) == 2


def test_supersedes_endpoint_checks(store):
    a, b = rec(store, "a"), rec(store, "b")
    other = rec(store, "o", namespace="elsewhere")
    with pytest.raises(RuntimeError, match=r"^invalid link endpoints: supersedes source nope not found$"):
        store.link("nope", b, "supersedes")
    with pytest.raises(RuntimeError, match=r"^invalid link endpoints: supersedes target nope not found$"):
        store.link(a, "nope", "supersedes")
    with pytest.raises(RuntimeError, match=r"must share a namespace \(default vs elsewhere\)$"):
        store.link(a, other, "supersedes")
    store._conn.execute("UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = ?", (b,))
    store._conn.commit()
    store.link(a, b, "supersedes")  # consolidated still counts as live
    c = rec(store, "c")
    store._conn.execute("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = ?", (c,))
    store._conn.commit()
    with pytest.raises(RuntimeError, match=r"must be live \(source active, target tombstoned\)$"):
        store.link(a, c, "supersedes")


def add_chain(db, start, n):
    """`start` supersedes r1, r1 supersedes r2, ... : n selected links."""
    db._conn.execute(
        "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < ?) "
        "INSERT INTO record_links (link_id, source_rid, target_rid, link_type, created_at, hlc, "
        "origin_actor) SELECT 'chain' || i, CASE WHEN i = 0 THEN ? ELSE 'r' || i END, "
        "'r' || (i + 1), 'supersedes', 0, zeroblob(16), 'x' FROM k", (n, start))
    db._conn.commit()


@pytest.mark.parametrize("links_below, refused", [(1000, False), (1001, True)])
def test_chain_walk_is_bounded(store, links_below, refused):
    target, source = rec(store, "t"), rec(store, "s")
    add_chain(store, target, links_below)
    if not refused:
        store.link(source, target, "supersedes")
        return
    with pytest.raises(RuntimeError) as e:
        store.link(source, target, "supersedes")
    assert str(e.value) == f"chain traversal limit (1000) exceeded walking from {target}"


# ---------------------------------------------------------------- unlink


def add_candidate(db, link_id, source, target, hlc_byte):
    """A rejected supersedes candidate, as a peer's link arrives, stamped
    before every link made here."""
    db._conn.execute(
        "INSERT INTO record_links (link_id, source_rid, target_rid, link_type, selection_state, "
        f"created_at, hlc, origin_actor) VALUES (?, ?, ?, 'supersedes', 'rejected_conflict', 0, "
        f"x'{(bytes(15) + bytes([hlc_byte])).hex()}', 'peer')", (link_id, source, target))
    db._conn.commit()


def test_unlink_of_the_successor_selects_the_newest_safe_candidate(store):
    t, a, b, c = (rec(store, x) for x in "TABC")
    at = store.link(a, t, "supersedes")
    store.link(t, c, "supersedes")  # t reaches c, so c -> t would close a cycle
    add_candidate(store, "older-b", b, t, 1)
    add_candidate(store, "newer-c", c, t, 2)
    assert store.unlink(a, t, "supersedes") is True
    assert others(store.linked_records(t, "inbound", "supersedes")) == [(b, "supersedes", "inbound")]
    states = {r["link_id"]: r["selection_state"] for r in link_rows(store)}
    assert (states[at], states["older-b"], states["newer-c"]) == ("retracted", "selected",
                                                                  "rejected_conflict")
    # Retracted for good: a second unlink changes nothing, relinking revives nothing.
    assert store.unlink(a, t, "supersedes") is False
    assert store.link(a, t, "supersedes") == at
    assert {r["link_id"]: r["selection_state"] for r in link_rows(store)}[at] == "retracted"
    [op] = oplog(store, "unlink")
    assert op["target_rid"] == a
    assert json.loads(op["payload"]) == {"link_type": "supersedes", "source_rid": a, "target_rid": t}


def test_unlink_of_other_kinds_deletes_and_allows_a_new_link(store):
    a, b = rec(store, "a"), rec(store, "b")
    assert store.unlink(a, b, "supports") is False
    assert oplog(store, "unlink") == []
    first = store.link(a, b, "supports")
    assert store.unlink(a, b, "supports") is True
    assert store.unlink(a, b, "supports") is False
    assert link_rows(store) == [] and len(oplog(store, "unlink")) == 1
    assert store.link(a, b, "supports") != first


# ---------------------------------------------------------------- listings


def test_linked_records_directions_filters_and_contradictions(store):
    a, b, c, d = (rec(store, x) for x in "abcd")
    store.link(a, b, "supports")
    store.link(c, a, "contradicts")
    store.link(a, d, "advances")
    store.link(d, a, "questions")
    assert others(store.linked_records(a, "outbound")) == [
        (b, "supports", "outbound"), (d, "advances", "outbound"), (c, "contradicts", "inbound")]
    assert others(store.linked_records(a, "inbound")) == [
        (c, "contradicts", "inbound"), (d, "questions", "inbound")]
    assert others(store.linked_records(a)) == [
        (b, "supports", "outbound"), (d, "advances", "outbound"),
        (c, "contradicts", "inbound"), (d, "questions", "inbound")]
    assert others(store.linked_records(a, "outbound", "supports")) == [(b, "supports", "outbound")]
    assert others(store.linked_records(c, "inbound", "contradicts")) == [
        (a, "contradicts", "outbound")]
    assert store.linked_records(a, "both", "no-such-type") == []
    assert store.linked_records("unknown") == []
    listed = store.linked_records(a, "outbound")[0]
    assert list(listed) == ["rid", "link_type", "created_at", "direction"]


def test_linked_records_argument_errors_and_closed_store():
    db = korvanedb.KorvaneDB(embedding_dim=DIM)
    with pytest.raises(ValueError) as e:
        db.linked_records("x", 'Bo"th')
    assert str(e.value) == ('linked_records: invalid direction "Bo\\"th"; '
                            'expected "outbound" | "inbound" | "both"')
    db.close()
    with pytest.raises(RuntimeError, match="^KorvaneDB is closed$"):
        db.linked_records("x", "Both")
    with pytest.raises(TypeError, match="link_type"):
        db.link("a", "b", None)


# ---------------------------------------------------------------- recall and supersession


def test_recall_hides_superseded_records_unless_asked(store):
    old = rec(store, "the meeting is on monday", seed=1)
    new = rec(store, "the meeting moved to tuesday", seed=1)
    store.link(new, old, "supersedes")
    plain = store.recall_with_links(query_embedding=vec(1), top_k=5, expand_links=0)
    assert [r["rid"] for r in plain] == [new]
    assert plain[0]["current_status"] == "active" and plain[0]["superseded_by"] is None
    shown = {r["rid"]: r for r in store.recall(query_embedding=vec(1), top_k=5,
                                               include_superseded=True)}
    assert shown[old]["current_status"] == "superseded"
    assert shown[old]["superseded_by"] == new
    store.unlink(new, old, "supersedes")
    again = store.recall_with_links(query_embedding=vec(1), top_k=5, expand_links=0)
    assert sorted(r["rid"] for r in again) == sorted([old, new])


def scores(results):
    return {r["rid"]: r for r in results}


def test_recall_with_links_demotes_and_adds_neighbours(store):
    store.set_status_read_policy(False)  # keep superseded records in recall
    parent = rec(store, "parent", seed=1, memory_type="semantic")
    newer = rec(store, "newer", seed=50)
    sup, con, cus, q = (rec(store, x) for x in ("sup", "con", "cus", "q"))
    gone, far = rec(store, "gone"), rec(store, "far", namespace="other")
    store.link(parent, sup, "supports")
    store.link(con, parent, "contradicts")
    store.link(parent, cus, "cites")
    store.link(parent, gone, "supports")
    store.link(parent, far, "supports")
    store._conn.execute("UPDATE memories SET consolidation_status = 'tombstoned' WHERE rid = ?", (gone,))
    store._conn.commit()
    args = dict(query_embedding=vec(1), memory_type="semantic", skip_reinforce=True, top_k=10)

    base = store.recall_with_links(expand_links=0, **args)
    assert [r["rid"] for r in base] == [parent]
    p = base[0]["score"]
    out = scores(store.recall_with_links(**args))
    assert set(out) == {parent, sup, con, cus, far}
    assert out[sup]["score"] == pytest.approx(p * 0.25, rel=1e-3)
    assert out[con]["score"] == pytest.approx(p * 0.3 * 0.25, rel=1e-3)
    assert out[cus]["score"] == pytest.approx(p * 0.5 * 0.25, rel=1e-3)
    assert out[con]["why_retrieved"] == [f"linked via contradicts from {parent}"]
    assert out[cus]["why_retrieved"] == [f"linked via custom:cites from {parent}"]
    n = out[sup]
    assert n["scores"]["graph_proximity"] == n["score"] == n["scores"]["contributions"]["graph_proximity"]
    assert (n["scores"]["similarity"], n["scores"]["valence_multiplier"]) == (0.0, 1.0)
    assert n["current_status"] == "active" and n["text"] == "sup"
    # A namespace filter keeps neighbours of other namespaces out.
    assert far not in scores(store.recall_with_links(namespace="default", **args))

    store.link(newer, parent, "supersedes")
    demoted = scores(store.recall_with_links(**args))
    assert demoted[parent]["score"] == pytest.approx(p * 0.5, rel=1e-3)
    assert demoted[parent]["why_retrieved"][-1] == "demoted: superseded by a newer record"
    assert demoted[sup]["score"] == pytest.approx(p * 0.5 * 0.25, rel=1e-3)
    store.unlink(newer, parent, "supersedes")
    restored = scores(store.recall_with_links(**args))
    assert "demoted: superseded by a newer record" not in restored[parent]["why_retrieved"]


def test_recall_with_links_neighbour_budget_and_top_k(store):
    parent = rec(store, "parent", seed=1, memory_type="semantic")
    for i in range(60):
        store.link(parent, rec(store, f"n{i}"), "supports")
    args = dict(query_embedding=vec(1), memory_type="semantic", skip_reinforce=True)
    assert len(store.recall_with_links(top_k=100, **args)) == 51
    assert store.recall_with_links(top_k=0, **args) == []
    assert len(store.recall_with_links(top_k=3, **args)) == 3


def test_recall_with_links_needs_a_query():
    db = korvanedb.KorvaneDB(embedding_dim=DIM)
    try:
        with pytest.raises(ValueError, match="^Must provide either query or query_embedding$"):
            db.recall_with_links()
    finally:
        db.close()


# ---------------------------------------------------------------- record with links


def memory_rid(db, text):
    return rows(db, "SELECT rid FROM memories WHERE text = ?", text)[0]["rid"]


def test_record_with_links_stops_at_the_first_failing_link(store):
    a = rec(store, "a")
    assert store.linked_records(store.record_with_links("plain", [], embedding=vec(2))) == []
    with pytest.raises(RuntimeError, match="supersedes target nope not found"):
        store.record_with_links("new", [{"target_rid": a, "link_type": "supports"},
                                        {"target_rid": "nope", "link_type": "supersedes"},
                                        {"target_rid": a, "link_type": "advances"}],
                                embedding=vec(3))
    new = memory_rid(store, "new")
    assert others(store.linked_records(new, "outbound")) == [(a, "supports", "outbound")]


def test_record_with_links_partial_reports_every_link(store):
    a = rec(store, "a")
    rid, results = store.record_with_links_partial(
        "new", [{"target_rid": a, "link_type": "supports", "note": "ignored"},
                {"target_rid": "", "link_type": "custom:"},
                {"target_rid": "nope", "link_type": "supersedes"},
                {"target_rid": a, "link_type": "supports"}],
        embedding=vec(4))
    assert rid == memory_rid(store, "new")
    assert results == [
        {"result": "inserted", "target_rid": a, "link_type": "supports"},
        {"result": "failed", "target_rid": "", "link_type": "custom:",
         "error": "invalid input: link: target_rid must be non-empty"},
        {"result": "failed", "target_rid": "nope", "link_type": "supersedes",
         "error": "invalid link endpoints: supersedes target nope not found"},
        {"result": "already_exists", "target_rid": a, "link_type": "supports"},
    ]


@pytest.mark.parametrize("links, error, message", [
    ([{"link_type": "supports"}], ValueError, "each link must have a 'target_rid' key"),
    ([{"target_rid": "x"}], ValueError, "each link must have a 'link_type' key"),
    ([{}], ValueError, "each link must have a 'target_rid' key"),
    ([{"target_rid": 1, "link_type": "supports"}], TypeError, "target_rid"),
])
def test_malformed_links_store_nothing_after_embedding(links, error, message):
    host = HashEmbedder(dim=DIM)
    db = korvanedb.KorvaneDB(embedding_dim=DIM, embedder=host)
    try:
        with pytest.raises(error, match=message):
            db.record_with_links("text", links)
        assert host.calls == ["text"]
        assert rows(db, "SELECT COUNT(*) AS n FROM memories")[0]["n"] == 0
    finally:
        db.close()


def test_links_argument_must_be_a_list_of_dicts(store):
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        store.record_with_links("t", "links", embedding=vec(1))
    with pytest.raises(TypeError, match="links"):
        store.record_with_links("t", ["x"], embedding=vec(1))


# ---------------------------------------------------------------- legacy pointers


def test_reify_turns_metadata_pointers_into_links(store):
    old = rec(store, "old")
    rec(store, "new", metadata={"supersedes": old})
    rec(store, "self", metadata={"supersedes": "x"})
    for meta in ({"supersedes": ""}, {"supersedes": 7}, {"other": 1}):
        rec(store, json.dumps(meta), metadata=meta)
    self_rid = memory_rid(store, "self")
    store._conn.execute("UPDATE memories SET metadata = json_object('supersedes', rid) WHERE rid = ?",
                        (self_rid,))
    store._conn.execute("UPDATE memories SET metadata = 'not json' WHERE text = 'old'")
    store._conn.commit()
    assert store.reify_supersedes_links() == 1
    assert store.reify_supersedes_links() == 1
    assert len(link_rows(store)) == 1
    assert store.linked_records(old, "inbound")[0]["rid"] == memory_rid(store, "new")
    rec(store, "dangling", metadata={"supersedes": "missing"})
    with pytest.raises(RuntimeError, match="supersedes target missing not found"):
        store.reify_supersedes_links()


def test_encrypted_store_seals_link_payloads_and_reads_sealed_metadata(db_path):
    db = korvanedb.KorvaneDB(db_path, embedding_dim=DIM, encryption_key=bytes(range(32)))
    try:
        old = rec(db, "old")
        rec(db, "new", metadata={"supersedes": old})
        assert db.reify_supersedes_links() == 1
        [op] = oplog(db, "link")
        assert op["payload"].startswith("ENCv1:")
    finally:
        db.close()
