"""Replicated effects beyond records: relations, links, consolidation,
conflicts, triggers and patterns reach the peer once and in the same form,
whatever the order of arrival."""

import os
import sys
import time

import pytest

import korvanedb
from conftest import HashEmbedder, contradiction, drained, rows, scalar

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import fuzz  # noqa: E402  (its replay of an op log, effect by effect)

DIM = 16


@pytest.fixture
def peer(make_store):
    """Opens stores with the deterministic embedder (or none)."""

    def make(embedder=True):
        return make_store(DIM, embedder=HashEmbedder(DIM) if embedder else None)

    return make


def send(src, dst, ops=None):
    ops = src.extract_ops_since() if ops is None else ops
    result = dst.apply_ops(ops)
    assert result["ops_failed"] == []
    return result


def logged(src, op_type, payload, target=None):
    """The exported form of one op written to `src`'s log with this payload."""
    op_id = src._log_op(op_type, target, payload)
    return next(op for op in src.extract_ops_since() if op["op_id"] == op_id)


def clock(n):
    return "%032x" % n


TABLES = {
    "claims": "SELECT claim_id, src, dst, rel_type, weight, hex(hlc) AS h FROM claims "
    "WHERE extractor = 'manual' ORDER BY claim_id",
    "links": "SELECT link_id, source_rid, target_rid, link_type, status, selection_state "
    "FROM record_links ORDER BY link_id",
    "members": "SELECT consolidation_rid, source_rid FROM consolidation_members ORDER BY 1, 2",
    "memories": "SELECT rid, type, consolidation_status, consolidated_into, "
    "round(importance, 9) AS imp FROM memories ORDER BY rid",
    "conflicts": "SELECT conflict_id, conflict_type, status, memory_a, memory_b, strategy, "
    "winner_rid FROM conflicts ORDER BY conflict_id",
    "entities": "SELECT name FROM entities ORDER BY name",
}


def state(db):
    return {name: rows(db, sql) for name, sql in TABLES.items()}


def test_every_kind_reaches_the_peer_once_in_the_same_form(peer):
    a, b = peer(), peer()
    paris = a.record("Alice lives in Paris")
    berlin = a.record("Alice lives in Berlin")
    for rid, city in ((paris, "Paris"), (berlin, "Berlin")):
        a.attach_claims(rid, [{"src": "Alice", "rel_type": "lives_in", "dst": city}])
    tea = [a.record("green tea in the morning"), a.record("green tea after lunch")]
    a.relate("Ada", "Lovelace Labs", "works_at", 0.5)
    a.link(paris, berlin, "related_to")
    a.link(tea[0], paris, "references")
    a.unlink(tea[0], paris, "references")
    merged = korvanedb.consolidate_cluster(a, tea, "green tea through the day",
                                         embedding=a.embed("green tea through the day"))
    (conflict,) = a.scan_conflicts()
    a.resolve_conflict(conflict["conflict_id"], "keep_a", winner_rid=paris)
    # The claims the texts yield are logged by the background drain; a send
    # before it has run would leave them for the second send to apply.
    assert drained(a)

    send(a, b)
    # Entities named only by attached claims stay behind: "claim" ops carry
    # no effect to a peer.
    mine, theirs = state(a), state(b)
    assert mine.pop("entities") != theirs.pop("entities")
    assert theirs == mine
    assert scalar(b, "SELECT consolidation_status FROM memories WHERE rid = ?", berlin) == (
        "tombstoned")
    assert rows(b, "SELECT source_rid FROM consolidation_members WHERE consolidation_rid = ?",
                merged["consolidated_rid"]) == [{"source_rid": r} for r in sorted(tea)]
    assert [e["dst"] for e in b.get_edges("Ada")] == ["Lovelace Labs"]

    before = state(b)
    again = send(a, b)
    assert again["ops_applied"] == 0 and again["ops_skipped"] > 0
    assert state(b) == before
    # Recall on the peer no longer offers the conflict's loser.
    found = b.recall(query="Alice lives in Berlin", top_k=5, skip_reinforce=True)
    assert berlin not in [r["rid"] for r in found]


def test_an_effect_written_twice_leaves_the_store_as_once(peer):
    """A peer batch commits each effect before the log row that marks it
    applied; when that row is lost, the next delivery writes the effect
    again, and the store must end as if it had been written once. Every
    kind of effect, from two stores that wrote concurrently."""
    a, b = peer(), peer()
    rids = [a.record(f"Alice lives in {city}") for city in ("Paris", "Berlin", "Rome")]
    tea = [a.record("green tea in the morning"), a.record("green tea after lunch")]
    send(a, b)
    for db, weight in ((a, 0.3), (b, 0.8)):
        db.relate("Ada", "Lovelace Labs", "works_at", weight)
    a.link(rids[0], rids[1], "related_to")
    a.unlink(rids[0], rids[1], "related_to")
    a.link(rids[0], rids[2], "supersedes")
    b.link(rids[1], rids[2], "supersedes")
    a.correct(rids[0], "moved", new_text="Alice lives in Lyon")
    b.forget(rids[2])
    korvanedb.consolidate_cluster(a, tea, "green tea through the day",
                                  embedding=a.embed("green tea through the day"))
    for c in a.scan_conflicts()[:1]:
        a.resolve_conflict(c["conflict_id"], "keep_a", winner_rid=c["memory_a"])
    for confidence, count in ((0.4, 5), (0.7, 2)):
        pattern(a, confidence=confidence, occurrence_count=count, evidence_rids=[rids[0]],
                entity_names=["tea"])
    trigger_op(a, "trigger_fire", trigger_type="decay", urgency=0.5, reason="r",
               source_rids=[rids[1]], created_at=1.0)
    trigger_op(a, "trigger_deliver", delivered_at=2.0)
    trigger_op(a, "trigger_ack", acknowledged_at=3.0)
    assert drained(a) and drained(b)
    ops = {op["op_id"]: op for db in (a, b) for op in db.extract_ops_since()}
    ops = sorted(ops.values(), key=lambda op: (op["hlc"], op["op_id"]))

    twice, changed = fuzz.replay(peer, ops)
    assert changed == []
    # The one designed exception: each delivery of a relation counts a
    # mention of both its entities, so that store counted twice.
    once = peer()
    send(a, once, ops)
    counts = ("SELECT mention_count FROM entities WHERE name IN ('Ada', 'Lovelace Labs') "
              "ORDER BY name")
    once_counts = [r["mention_count"] for r in rows(once, counts)]
    assert len(once_counts) == 2 and min(once_counts) > 0
    assert [r["mention_count"] for r in rows(twice, counts)] == [2 * n for n in once_counts]


@pytest.mark.parametrize("op_type", ["record", "consolidate"])
def test_an_op_delivered_again_leaves_a_memory_retired_here_retired(peer, op_type):
    """An op that finds its memory's row already there writes nothing, so
    the memory keeps what this store did to it since: consolidated here, it
    stays out of recall at its reduced importance, as after a reopen."""
    a, b = peer(), peer()
    tea = [a.record("green tea in the morning"), a.record("green tea after lunch")]
    flask = a.record("green tea in a flask")
    merged = korvanedb.consolidate_cluster(a, tea, "green tea through the day",
                                           embedding=a.embed("green tea through the day"))
    ops = a.extract_ops_since()
    send(a, b, ops)
    # Retire the op's memory on this store alone.
    mine = flask if op_type == "record" else merged["consolidated_rid"]
    other = b.record("green tea with honey")
    korvanedb.consolidate_cluster(b, [mine, other], "green tea, sweetened",
                                  embedding=b.embed("green tea, sweetened"))
    importance = b.get(mine)["importance"]

    [op] = [op for op in ops if op["op_type"] == op_type and mine in (
        op["target_rid"], op["payload"].get("consolidated_rid"))]
    send(a, b, [dict(op, op_id="delivered-again")])
    found = b.recall(query_embedding=b.embed(b.get(mine)["text"]), top_k=10,
                     skip_reinforce=True)
    assert mine not in [r["rid"] for r in found]
    assert b.get(mine)["importance"] == pytest.approx(importance)


def synthesis_across_consolidation(a, b):
    """Store a writes a synthesis over x and y while store b consolidates x
    with z. Returns the ops by what they carry ("x", "y", "z": the records;
    "synthesis": a's op; "consolidation": b's op) and the synthesis rid."""
    x, y, z = (a.record(f"green tea at {when}") for when in ("dawn", "noon", "dusk"))
    ops = {name: [op for op in a.extract_ops_since() if op["target_rid"] == rid]
           for name, rid in (("x", x), ("y", y), ("z", z))}
    send(a, b)
    text = "drinks green tea all day"
    syn = korvanedb.record_synthesis(a, [x, y], text, "habit", "tea",
                                     embedding=a.embed(text))["consolidated_rid"]
    korvanedb.consolidate_cluster(b, [x, z], "tea summary", embedding=b.embed("tea summary"))
    ops["synthesis"] = [op for op in a.extract_ops_since() if op["op_id"] not in {
        o["op_id"] for name in "xyz" for o in ops[name]}]
    ops["consolidation"] = b.extract_ops_since(exclude_actor=a.actor_id)
    return ops, syn, x


def synthesis_outcome(db, syn, x):
    """What a store makes of the synthesis: its state, whether recall serves
    it, its consolidated source's status and what the audit finds."""
    served = db.recall(query_embedding=db.embed("drinks green tea all day"), top_k=10,
                       skip_reinforce=True)
    return (scalar(db, "SELECT synthesis_state FROM memories WHERE rid = ?", syn),
            syn in [r["rid"] for r in served],
            db.get(x)["consolidation_status"],
            db.audit_synthesis_evidence()["issues"])


@pytest.mark.parametrize("deliveries", [
    ("x", "y", "z", "synthesis", "consolidation"),
    ("x", "y", "z", "consolidation", "synthesis"),
    ("x", "z", "consolidation", "synthesis", "y"),
    ("x", "z", "synthesis", "consolidation", "y"),
], ids=["synthesis_first", "consolidation_first", "consolidation_then_late_source",
        "synthesis_then_late_source"])
def test_a_synthesis_racing_a_consolidation_of_its_source_ends_alike_everywhere(
        peer, deliveries):
    """Consolidating a source leaves a synthesis over it verified on the
    store that wrote it, so every store ends so, whichever op it got first:
    the two writers after one exchange, and a third store fed in this order
    (a source arriving last lets the waiting synthesis be examined again)."""
    a, b, c = peer(), peer(), peer()
    ops, syn, x = synthesis_across_consolidation(a, b)
    exchange(a, b)
    for name in deliveries:
        send(a, c, ops[name])
    writer = synthesis_outcome(a, syn, x)
    assert writer[:3] == ("verified", True, "consolidated")
    assert {"b": synthesis_outcome(b, syn, x), "c": synthesis_outcome(c, syn, x)} == {
        "b": writer, "c": writer}


@pytest.mark.parametrize("order", [(0, 1), (1, 0)])
def test_relate_keeps_the_later_clock_in_either_order(peer, order):
    a, b = peer(), peer()
    noted = a.record("Ada drinks Earl Grey Tea every day")
    send(a, b)
    ops = [
        logged(a, "relate", {"edge_id": f"e{i}", "src": "Ada", "dst": "Tea", "rel_type": "likes",
                             "weight": w, "created_at": 10.0 + i, "edge_hlc_hex": clock(i + 1)})
        for i, w in enumerate((0.2, 0.9))
    ]
    send(a, b, [ops[i] for i in order])
    assert rows(b, "SELECT claim_id, weight FROM claims") == [{"claim_id": "e1", "weight": 0.9}]
    # Each delivery counts a mention, whatever its clock.
    assert rows(b, "SELECT name, mention_count FROM entities ORDER BY name") == [
        {"name": "Ada", "mention_count": 2}, {"name": "Tea", "mention_count": 2}]
    assert [e["weight"] for e in b.get_edges("Ada")] == pytest.approx([0.9])
    # The memory that names both ends is linked to them once they are known.
    assert rows(b, "SELECT memory_rid, entity_name FROM memory_entities ORDER BY 2") == [
        {"memory_rid": noted, "entity_name": "Ada"}, {"memory_rid": noted, "entity_name": "Tea"}]


@pytest.mark.parametrize("op_type, table", [("relate", "claims"), ("link", "links")])
def test_a_payload_clock_far_ahead_is_refused_like_the_ops_own(peer, op_type, table):
    # The payload clock decides the merge: taken unchecked, it would win
    # every later write on the stores that took it.
    a, b = peer(), peer()
    x, y = a.record("Ada joined Acme"), a.record("Ada left Acme")
    send(a, b)
    payload = {"relate": {"edge_id": "e1", "src": "Ada", "dst": "Acme", "rel_type": "works_at",
                          "weight": 0.1},
               "link": {"edge_id": "e1", "source_rid": y, "target_rid": x,
                        "link_type": "related_to"}}[op_type]
    op = logged(a, op_type, dict(payload, edge_hlc_hex="ff" * 16))
    before = state(b)[table]
    [failed] = b.apply_ops([op])["ops_failed"]
    assert "edge_hlc_hex" in failed["error"] and "ahead" in failed["error"]
    assert state(b)[table] == before


WIDE = "ff" * 17
WRITES = {
    "relate": lambda db, x, y: db.relate("Ada", "Acme", "works_at", 0.9),
    "link": lambda db, x, y: db.link(y, x, "related_to"),
    "unlink": lambda db, x, y: db.unlink(x, y, "supports"),
    "record": lambda db, x, y: korvanedb.record_synthesis(
        db, [x], "Ada moved on from Acme", "career", "ada-acme",
        embedding=db.embed("Ada moved on from Acme")),
}


@pytest.mark.parametrize("op_type, edge_clock, op_clock", [
    ("relate", WIDE, None),
    ("link", WIDE, None),
    ("relate", "", bytes.fromhex(WIDE)),  # "": no payload clock, the op's own decides
    ("link", "", b"\x01"),
    ("unlink", None, bytes.fromhex(WIDE)),
    ("record", None, bytes(17)),  # a synthesis generation's clock (a wide one that sorts
                                   # after every stamp is refused before that)
], ids=["relate_payload", "link_payload", "relate_op", "link_op", "unlink_op", "synthesis_op"])
def test_a_clock_a_merge_compares_must_be_a_stamp(peer, op_type, edge_clock, op_clock):
    # Compared as bytes, a wider clock sorts after every stamp and would win
    # every later write on the stores that took it, for good.
    a, b = peer(), peer()
    x, y = a.record("Ada joined Acme"), a.record("Ada left Acme")
    a.link(x, y, "supports")
    send(a, b)
    WRITES[op_type](a, x, y)
    op = [op for op in a.extract_ops_since() if op["op_type"] == op_type][-1]
    if edge_clock is not None:
        op["payload"].pop("edge_hlc_hex")
        if edge_clock:
            op["payload"]["edge_hlc_hex"] = edge_clock
    if op_clock is not None:
        op["hlc"] = op_clock
    before = state(b)
    [failed] = b.apply_ops([op])["ops_failed"]
    assert "16-byte stamp" in failed["error"]
    assert state(b) == before


@pytest.mark.parametrize("carried, refused", [
    (bytes.fromhex(WIDE), True),  # sorts after every stamp
    (b"\x01", True),  # a stamp's first byte stays 0 for two million years
    (b"\x00", False),  # sorts first: carried as the peer sent it
    (b"", False),
])
def test_a_carried_clock_may_not_sort_after_the_lead_bound(peer, carried, refused):
    # Nothing merges this op's clock, but the export walks the log in clock
    # order: a clock past every stamp would hide this store's later writes
    # from every peer whose watermark reached it.
    b, c = peer(), peer()
    op = {"op_id": "odd-clock", "op_type": "note", "timestamp": 0.0, "payload": {},
          "actor_id": "x", "origin_actor": "x", "hlc": carried}
    failed = b.apply_ops([op])["ops_failed"]
    assert [f["op_id"] for f in failed] == (["odd-clock"] if refused else [])
    if refused:
        assert "sorts after every stamp" in failed[0]["error"]
    for text in ("written before a sync", "written after it"):
        later = b.record(text)
        wm = c.get_peer_watermark("b")
        ops = b.extract_ops_since(wm["hlc"] if wm else None, wm["op_id"] if wm else None)
        send(b, c, ops)
        c.set_peer_watermark("b", ops[-1]["hlc"], ops[-1]["op_id"])
    assert c.get(later) is not None


def test_relates_without_edge_id_each_get_their_own_claim(peer):
    a, b = peer(), peer()
    ops = [logged(a, "relate", {"src": "Ada", "dst": d, "rel_type": "likes"})
           for d in ("Tea", "Cake")]
    send(a, b, ops)
    claims = rows(b, "SELECT claim_id, dst, weight FROM claims ORDER BY dst")
    assert [(c["dst"], c["weight"]) for c in claims] == [("Cake", 1.0), ("Tea", 1.0)]
    assert all(c["claim_id"] for c in claims) and claims[0]["claim_id"] != claims[1]["claim_id"]


def test_replicated_edge_contradicting_a_watched_relation_files_a_conflict(peer):
    a, b = peer(), peer()
    paris = b.record("Alice lives in Paris")
    b.attach_claims(paris, [{"src": "Alice", "rel_type": "lives_in", "dst": "Paris"}])
    berlin = a.record("Alice lives in Berlin")
    send(a, b)
    edge = logged(a, "relate", {"edge_id": "e-berlin", "src": "Alice", "dst": "Berlin",
                                "rel_type": "lives_in"}, target=berlin)
    send(a, b, [edge])
    (filed,) = b.get_conflicts()
    assert {filed["memory_a"], filed["memory_b"]} == {paris, berlin}
    assert filed["status"] == "open" and filed["rel_type"] == "lives_in"


def test_concurrent_supersedes_links_select_the_later_and_file_one_merge_conflict(peer):
    a, b = peer(), peer()
    old = a.record("the plan is v1")
    succ = [a.record("the plan is v2"), a.record("the plan is v2 prime")]
    send(a, b)
    links = [logged(a, "link", {"source_rid": s, "target_rid": old, "link_type": "supersedes",
                                "edge_id": f"L{i}", "edge_hlc_hex": clock(i + 1),
                                "created_at": 5.0})
             for i, s in enumerate(succ)]
    for order in ((0, 1), (1, 0)):
        c = peer()
        send(a, c, a.extract_ops_since()[:3])
        send(a, c, [links[i] for i in order])
        assert rows(c, "SELECT link_id, selection_state FROM record_links ORDER BY link_id") == [
            {"link_id": "L0", "selection_state": "rejected_conflict"},
            {"link_id": "L1", "selection_state": "selected"}]
        (merge,) = rows(c, "SELECT conflict_id, memory_a, memory_b, detected_by FROM conflicts")
        assert merge == {"conflict_id": f"supersede_merge:{old}:L0+L1", "memory_a": succ[1],
                         "memory_b": succ[0], "detected_by": "structural"}
    # Retracting the selected successor hands the target to the other one.
    send(a, b, links)
    send(a, b, [logged(a, "unlink", {"source_rid": succ[1], "target_rid": old,
                                     "link_type": "supersedes"})])
    assert rows(b, "SELECT link_id, selection_state FROM record_links ORDER BY link_id") == [
        {"link_id": "L0", "selection_state": "selected"},
        {"link_id": "L1", "selection_state": "retracted"}]


def stamp_after():
    """The next stamp of any store follows every stamp made so far: wall
    clocks are read in milliseconds."""
    time.sleep(0.005)


def plans(db):
    return [db.record(f"the plan is v{i}") for i in range(3)]


def exchange(a, b):
    """One round both ways: each store applies the ops the other made."""
    ops_a = a.extract_ops_since(exclude_actor=b.actor_id)
    send(b, a, b.extract_ops_since(exclude_actor=a.actor_id))
    send(a, b, ops_a)


def links_state(db, p):
    """What a store shows of its links: the rows, the listings and what
    recall returns."""
    return {
        "rows": rows(db, "SELECT link_id, source_rid, target_rid, link_type, status, "
                     "selection_state FROM record_links ORDER BY link_id"),
        "listed": [db.linked_records(r) for r in p],
        "recalled": sorted(r["rid"] for r in db.recall("the plan", top_k=10,
                                                       skip_reinforce=True)),
    }


def shown(db, p):
    """The selected links and the records recall returns, by plan number."""
    at = {rid: i for i, rid in enumerate(p)}
    links = rows(db, "SELECT source_rid, target_rid, link_type FROM record_links WHERE "
                 "status = 'active' AND selection_state = 'selected'")
    return ([(at[l["source_rid"]], at[l["target_rid"]], l["link_type"]) for l in links],
            sorted(at[rid] for rid in links_state(db, p)["recalled"]))


def successor_forgotten(a, b, p):
    a.link(p[1], p[0], "supersedes")
    stamp_after()
    b.link(p[2], p[0], "supersedes")
    b.forget(p[2])


def cycle(first, second):
    def run(a, b, p):
        stores = {"a": a, "b": b}
        stores[first].link(p[0], p[1], "supersedes")
        stamp_after()
        stores[second].link(p[1], p[0], "supersedes")
    return run


@pytest.mark.parametrize("scenario, expected", [
    (successor_forgotten, ([(1, 0, "supersedes")], [1])),
    (cycle("a", "b"), ([(1, 0, "supersedes")], [1, 2])),
    (cycle("b", "a"), ([(1, 0, "supersedes")], [1, 2])),
], ids=["successor_forgotten", "cycle_later_on_b", "cycle_later_on_a"])
def test_concurrent_successors_end_alike_on_both_peers(peer, scenario, expected):
    """The successor two peers keep after an exchange does not depend on
    which of them applied which link first: the later link of a would-be
    cycle wins, and a forgotten successor hands its record to the other."""
    a, b = peer(), peer()
    p = plans(a)
    send(a, b)
    scenario(a, b, p)
    exchange(a, b)
    assert links_state(a, p) == links_state(b, p)
    assert shown(a, p) == expected


def link_race(a, b, p, link_type, later):
    """A links and unlinks a triple while B links it; `later` stamps last."""
    def on_a():
        a.link(p[0], p[1], link_type)
        a.unlink(p[0], p[1], link_type)

    steps = [on_a, lambda: b.link(p[0], p[1], link_type)]
    for step in steps if later == "b" else steps[::-1]:
        step()
        stamp_after()


@pytest.mark.parametrize("link_type, later, expected", [
    ("supports", "b", ([(0, 1, "supports")], [0, 1, 2])),
    ("supports", "a", ([], [0, 1, 2])),
    ("supersedes", "b", ([(0, 1, "supersedes")], [0, 2])),
    ("supersedes", "a", ([], [0, 1, 2])),
], ids=["supports_link_later", "supports_unlink_later", "supersedes_link_later",
        "supersedes_unlink_later"])
def test_a_link_racing_an_unlink_ends_with_the_later_on_both_peers(
        peer, link_type, later, expected):
    a, b = peer(), peer()
    p = plans(a)
    send(a, b)
    link_race(a, b, p, link_type, later)
    exchange(a, b)
    assert links_state(a, p) == links_state(b, p)
    assert shown(a, p) == expected


@pytest.mark.parametrize("link_type", ["supports", "supersedes"])
def test_an_unlink_delivered_before_its_link_keeps_it_withdrawn(peer, link_type):
    a, b = peer(), peer()
    p = plans(a)
    send(a, b)
    a.link(p[0], p[1], link_type)
    a.unlink(p[0], p[1], link_type)
    ops = [op for op in a.extract_ops_since() if op["op_type"] in ("link", "unlink")]
    send(a, b, ops[::-1])
    send(a, b, ops)
    assert links_state(b, p) == links_state(a, p)
    assert shown(b, p) == ([], [0, 1, 2])


@pytest.mark.parametrize("link_type", ["supersedes", "supports"])
def test_a_peer_link_from_a_record_to_itself_is_skipped(peer, link_type):
    a, b = peer(), peer()
    p = plans(a)
    send(a, b)
    with pytest.raises(RuntimeError, match="cannot link to itself"):
        a.link(p[0], p[0], link_type)
    send(a, b, [logged(a, "link", {"source_rid": p[0], "target_rid": p[0],
                                   "link_type": link_type, "edge_id": "self"})])
    assert links_state(b, p) == links_state(a, p)
    assert shown(b, p) == ([], [0, 1, 2])


@pytest.mark.parametrize("forgotten", ["source", "target"])
def test_a_link_made_while_a_peer_forgets_its_endpoint_ends_broken_on_both(peer, forgotten):
    a, b = peer(), peer()
    x, y = a.record("Alice lives in Paris"), a.record("Alice lives in Rome")
    send(a, b)
    a.link(x, y, "related_to")
    b.forget(x if forgotten == "source" else y)
    ops_a, ops_b = a.extract_ops_since(), b.extract_ops_since()
    send(a, b, ops_a)
    send(b, a, ops_b)
    expected = [{"status": f"broken_{forgotten}_forgotten"}]
    assert rows(a, "SELECT status FROM record_links") == expected
    assert rows(b, "SELECT status FROM record_links") == expected
    assert a.linked_records(x) == b.linked_records(x) == []


def test_consolidation_retires_active_sources_once_and_embeds_the_new_row(peer):
    a, b = peer(), peer()
    srcs = [a.record(t) for t in ("walked the dog", "fed the dog", "dog went to the vet")]
    send(a, b)
    b._conn.execute("UPDATE memories SET consolidation_status = 'consolidated' WHERE rid = ?",
                    (srcs[2],))
    b._conn.commit()
    op = logged(a, "consolidate", {"consolidated_rid": "merged-1", "source_rids": srcs + [7],
                                   "text": "dog care", "importance": 0.9})
    before = {r["rid"]: r["importance"] for r in rows(b, "SELECT rid, importance FROM memories")}
    send(a, b, [op])
    send(a, b, [dict(op, op_id="redelivered")])
    after = {r["rid"]: r for r in rows(
        b, "SELECT rid, importance, consolidation_status AS st, consolidated_into AS into_, "
           "embedding IS NOT NULL AS vec, type FROM memories")}
    for rid in srcs[:2]:
        assert after[rid]["importance"] == pytest.approx(before[rid] * 0.3)
        assert (after[rid]["st"], after[rid]["into_"]) == ("consolidated", "merged-1")
    assert after[srcs[2]]["importance"] == before[srcs[2]]
    assert scalar(b, "SELECT COUNT(*) FROM consolidation_members") == 3
    merged = after["merged-1"]
    assert (merged["type"], merged["importance"], merged["vec"]) == ("semantic", 0.9, 1)
    hits = b.recall(query="dog care", top_k=3, skip_reinforce=True)
    assert "merged-1" in [h["rid"] for h in hits]


def test_consolidated_row_without_any_embedder_never_fails_vector_passes(peer):
    a, b = peer(), peer(embedder=False)
    op = logged(a, "consolidate", {"consolidated_rid": "m", "source_rids": ["x"], "text": "t"})
    send(a, b, [op])
    assert scalar(b, "SELECT embedding IS NULL FROM memories WHERE rid = 'm'") == 1
    b.rebuild_vec_index()
    assert b.recall(query_embedding=[1.0] + [0.0] * (DIM - 1), top_k=3) is not None


@pytest.mark.parametrize("payload, expected", [
    ({"consolidated_rid": "m", "source_rids": ["s"], "text": "x", "additive": True},
     {"members": 1, "rows": 1, "status": "active"}),
    ({"consolidated_rid": "m", "source_rids": ["s"], "text": "x", "synthesis": {"k": 1}},
     {"members": 1, "rows": 0, "status": "consolidated"}),
    ({"consolidated_rid": "", "source_rids": ["s"], "text": "x"},
     {"members": 0, "rows": 0, "status": "active"}),
    ({"consolidated_rid": "m", "source_rids": [1, None], "text": "x"},
     {"members": 0, "rows": 0, "status": "active"}),
])
def test_consolidation_payload_variants(peer, payload, expected):
    a, b = peer(), peer()
    b._conn.execute("INSERT INTO memories (rid, text, created_at, updated_at, last_access) "
                    "VALUES ('s', 'src', 1, 1, 1)")
    b._conn.commit()
    send(a, b, [logged(a, "consolidate", payload)])
    assert scalar(b, "SELECT COUNT(*) FROM consolidation_members") == expected["members"]
    assert scalar(b, "SELECT COUNT(*) FROM memories WHERE rid = 'm'") == expected["rows"]
    assert scalar(b, "SELECT consolidation_status FROM memories WHERE rid = 's'") == (
        expected["status"])


def conflict_ops(a, x, y, resolutions):
    detect = logged(a, "conflict_detect", {"conflict_id": "c1", "memory_a": x, "memory_b": y,
                                           "detection_reason": "differ"})
    return [detect] + [logged(a, "conflict_resolve", dict({"conflict_id": "c1",
                                                           "resolved_at": 9.0}, **r))
                       for r in resolutions]


@pytest.mark.parametrize("resolutions, tombstoned, status", [
    # The member named as loser goes.
    ([{"strategy": "keep_a", "loser_rid": "Y"}], {"Y"}, "resolved"),
    # A loser outside the conflict is left alone.
    ([{"strategy": "keep_a", "loser_rid": "Z"}], set(), "resolved"),
    # The first resolution decides the row; the late one still removes its
    # own loser, so every store ends with both memories gone.
    ([{"strategy": "keep_b", "loser_rid": "X"}, {"strategy": "keep_a", "loser_rid": "Y"}],
     {"X", "Y"}, "resolved"),
    ([{"strategy": "keep_both", "loser_rid": "Y"}], set(), "resolved"),
    ([{"strategy": "keep_a", "loser_rid": 3}], set(), "resolved"),
    ([{"dismissed": True, "strategy": "keep_both"}], set(), "dismissed"),
    ([{"conflict_id": "", "strategy": "keep_a", "loser_rid": "Y"}], set(), "open"),
])
def test_conflict_resolution_is_guarded(peer, resolutions, tombstoned, status):
    a, b = peer(), peer()
    rids = {name: a.record(f"memory {name}") for name in "XYZ"}
    send(a, b)
    for r in resolutions:
        if "loser_rid" in r and isinstance(r["loser_rid"], str):
            r["loser_rid"] = rids[r["loser_rid"]]
    send(a, b, conflict_ops(a, rids["X"], rids["Y"], resolutions))
    gone = {n for n, rid in rids.items()
            if scalar(b, "SELECT consolidation_status FROM memories WHERE rid = ?", rid)
            == "tombstoned"}
    assert gone == tombstoned
    (c,) = rows(b, "SELECT status, priority, conflict_type FROM conflicts")
    assert c == {"status": status, "priority": "medium", "conflict_type": "minor"}


def settle(db, conflict, move):
    """Resolves or dismisses the conflict on `db`; the memories it keeps."""
    if move == "dismiss":
        db.dismiss_conflict(conflict["conflict_id"])
        return {conflict["memory_a"], conflict["memory_b"]}
    db.resolve_conflict(conflict["conflict_id"], move)
    return {conflict["memory_a"] if move == "keep_a" else conflict["memory_b"]}


def statuses(db, rids):
    return [db.get(rid)["consolidation_status"] for rid in rids]


@pytest.mark.parametrize("moves, kept", [
    (("keep_a", "keep_b"), set()),
    (("keep_b", "keep_a"), set()),
    (("keep_a", "dismiss"), {"a"}),
], ids=["keep_a-vs-keep_b", "keep_b-vs-keep_a", "keep_a-vs-dismiss"])
@pytest.mark.parametrize("a_sends_first", [True, False], ids=["a_first", "b_first"])
def test_two_peers_resolving_one_conflict_converge(peer, moves, kept, a_sends_first):
    # Each resolution ships a forget of its loser; applied everywhere, the
    # peers agree once they have exchanged their ops, whoever sent first.
    a, b = peer(), peer()
    conflict = contradiction(a)
    pair = (conflict["memory_a"], conflict["memory_b"])
    send(a, b)
    for db, move in zip((a, b), moves):
        settle(db, conflict, move)
    for src, dst in ((a, b), (b, a)) if a_sends_first else ((b, a), (a, b)):
        send(src, dst)
    expected = ["active" if name in kept else "tombstoned" for name in "ab"]
    assert statuses(a, pair) == statuses(b, pair) == expected


REFUSE_TOMBSTONE = ("CREATE TRIGGER refuse BEFORE UPDATE OF consolidation_status ON memories "
                    "WHEN NEW.consolidation_status = 'tombstoned' "
                    "BEGIN SELECT RAISE(ABORT, 'tombstone refused'); END")


@pytest.mark.parametrize("moves", [("keep_a", "keep_b"), ("keep_b", "keep_a"),
                                   ("merge", "keep_a"), ("keep_b", "merge")], ids="-vs-".join)
@pytest.mark.parametrize("forgets_first", [False, True], ids=["clock_order", "forgets_first"])
@pytest.mark.parametrize("receiver", ["plain", "without_embedder", "failing_once"])
def test_a_third_store_ends_as_the_two_resolving_peers(peer, moves, forgets_first, receiver):
    # Whether a relay hands C both resolutions' forgets before either
    # resolution or in clock order, C ends with both memories forgotten, as
    # A and B do once they have exchanged their ops. The same holds where C
    # cannot embed the corrections A made to both memories first (they fail
    # at every delivery), and where C's first application of the resolutions
    # fails and the batch comes again.
    a, b = peer(), peer()
    c = peer(embedder=receiver != "without_embedder")
    conflict = contradiction(a)
    pair = (conflict["memory_a"], conflict["memory_b"])
    send(a, b)
    send(a, c)
    if receiver == "without_embedder":
        for rid in pair:
            a.correct(rid, "typo", new_text=a.get(rid)["text"] + ", for now")
    for db, move in zip((a, b), moves):
        if move == "merge":
            db.resolve_conflict(conflict["conflict_id"], "merge", new_text="Alice moved")
        else:
            settle(db, conflict, move)
    known = {op["op_id"] for op in c.extract_ops_since()}
    fresh = {op["op_id"]: op for db in (a, b) for op in db.extract_ops_since()
             if op["op_id"] not in known}
    batch = sorted(fresh.values(), key=lambda op: (
        not (forgets_first and op["op_type"] == "forget"), op["hlc"], op["op_id"]))
    if receiver == "failing_once":
        c._conn.execute(REFUSE_TOMBSTONE)
        c._conn.commit()
        assert "conflict_resolve" in [f["op_type"] for f in c.apply_ops(batch)["ops_failed"]]
        c._conn.execute("DROP TRIGGER refuse")
        c._conn.commit()
    for _ in range(2):
        failed = {f["op_type"] for f in c.apply_ops(batch)["ops_failed"]}
        assert failed <= ({"correct"} if receiver == "without_embedder" else set())
    closed = c.get_conflict(conflict["conflict_id"])
    assert closed["status"] == "resolved" and closed["winner_rid"] is not None
    send(a, b)
    send(b, a)
    assert statuses(a, pair) == statuses(b, pair) == statuses(c, pair) == [
        "tombstoned", "tombstoned"]


def trigger_op(a, kind, **payload):
    return logged(a, kind, dict({"trigger_id": "t1"}, **payload))


@pytest.mark.parametrize("moves, status", [
    ([("trigger_deliver", "delivered_at"), ("trigger_ack", "acknowledged_at"),
      ("trigger_act", "acted_at")], "acted"),
    # An acknowledgement that overtakes its delivery is not applied.
    ([("trigger_ack", "acknowledged_at"), ("trigger_deliver", "delivered_at")], "delivered"),
    ([("trigger_deliver", "delivered_at"), ("trigger_dismiss", "dismissed_at"),
      ("trigger_act", "acted_at")], "dismissed"),
    ([("trigger_deliver", "delivered_at"), ("trigger_ack", "acknowledged_at"),
      ("trigger_deliver", "delivered_at")], "acknowledged"),
    # The time key decides the move, not the op type.
    ([("trigger_ack", "dismissed_at")], "dismissed"),
])
def test_trigger_moves_never_go_backwards(peer, moves, status):
    a, b = peer(), peer()
    fire = trigger_op(a, "trigger_fire", trigger_type="decay", urgency=0.5, reason="r",
                      source_rids=["r1", 2, "r2"], created_at=1.0)
    ops = [fire] + [trigger_op(a, kind, **{key: 2.0 + i}) for i, (kind, key) in enumerate(moves)]
    send(a, b, ops)
    send(a, b, [dict(fire, op_id="fire-again")])
    (t,) = rows(b, "SELECT status, source_rids, context, expires_at, cooldown_key "
                   "FROM trigger_log")
    assert t == {"status": status, "source_rids": '["r1",2,"r2"]', "context": "{}",
                 "expires_at": None, "cooldown_key": ""}
    assert rows(b, "SELECT rid FROM trigger_source_rids ORDER BY rid") == [
        {"rid": "r1"}, {"rid": "r2"}]


def pattern(a, **payload):
    return logged(a, "pattern_upsert", dict({"pattern_id": "p1", "pattern_type": "habit",
                                             "description": "tea at four"}, **payload))


@pytest.mark.parametrize("order", [(0, 1), (1, 0)])
def test_pattern_upserts_merge_to_the_maximum(peer, order):
    a, b = peer(), peer()
    ops = [pattern(a, confidence=0.4, last_confirmed=20.0, status="fading",
                   occurrence_count=5, evidence_rids=["r1"], entity_names=["tea"]),
           pattern(a, confidence=0.7, last_confirmed=10.0, status="active",
                   occurrence_count=2.0, evidence_rids=["r1", "r2"])]
    send(a, b, [ops[i] for i in order])
    (p,) = rows(b, "SELECT confidence, last_confirmed, status, occurrence_count FROM patterns")
    assert p == {"confidence": 0.7, "last_confirmed": 20.0, "status": "fading",
                 "occurrence_count": 5}
    assert rows(b, "SELECT rid FROM pattern_evidence ORDER BY rid") == [
        {"rid": "r1"}, {"rid": "r2"}]
    assert scalar(b, "SELECT COUNT(*) FROM pattern_entities") == 1


def test_pattern_defaults(peer):
    a, b = peer(), peer()
    send(a, b, [pattern(a, occurrence_count=-3)])
    (p,) = rows(b, "SELECT status, confidence, occurrence_count, evidence_rids, context "
                   "FROM patterns")
    assert p == {"status": "active", "confidence": 0.0, "occurrence_count": -3,
                 "evidence_rids": "[]", "context": "{}"}


@pytest.mark.parametrize("op_type", [
    "relate", "link", "unlink", "consolidate", "conflict_detect", "conflict_resolve",
    "trigger_fire", "trigger_ack", "pattern_upsert", "forget",
])
def test_payload_without_its_required_keys_changes_nothing(peer, op_type):
    a, b = peer(), peer()
    rid = a.record("kept")
    send(a, b)
    before = state(b)
    keyless = logged(a, op_type, {"weight": 2.0})
    send(a, b, [keyless, dict(keyless, op_id="not-an-object", payload=[1, 2])])
    assert state(b) == before
    assert scalar(b, "SELECT COUNT(*) FROM trigger_log") == 0
    assert scalar(b, "SELECT COUNT(*) FROM patterns") == 0
    assert b.get(rid)["consolidation_status"] == "active"


@pytest.mark.parametrize("op_type, key, suffix", [
    ("record", "rid", "#c1"),
    ("record_with_rid", "rid", "#c0"),
    ("consolidate", "consolidated_rid", "#c2"),
])
def test_a_memory_rid_of_the_form_of_a_chunk_key_is_refused(peer, op_type, key, suffix):
    # The index keeps chunk vectors under "{rid}#c{n}" and credits a hit on
    # one to that rid: the new memory's vector would answer for another.
    a, b = peer(), peer()
    apples = b.record("short memory about apples")
    payload = {key: apples + suffix, "text": "a different memory about pears",
               "source_rids": [apples]}
    [failed] = b.apply_ops([logged(a, op_type, payload)])["ops_failed"]
    assert "chunk" in failed["error"]
    assert scalar(b, "SELECT COUNT(*) FROM memories") == 1
    assert b.get(apples)["consolidation_status"] == "active"


def test_a_consolidation_into_one_of_its_own_sources_is_refused(peer):
    # The memory would be retired into itself and vanish from recall with
    # nothing in its place.
    a, b = peer(), peer()
    x, y = b.record("walked the dog"), b.record("fed the dog")
    op = logged(a, "consolidate", {"consolidated_rid": x, "source_rids": [x, y],
                                   "text": "dog care"})
    [failed] = b.apply_ops([op])["ops_failed"]
    assert "own sources" in failed["error"]
    assert [b.get(r)["consolidation_status"] for r in (x, y)] == ["active", "active"]
    assert scalar(b, "SELECT COUNT(*) FROM consolidation_members") == 0


def test_forget_of_an_unknown_rid_succeeds_without_effect(peer):
    a, b = peer(), peer()
    rid = a.record("kept")
    send(a, b)
    ops = [logged(a, "forget", {"rid": f"ghost-{i}"}) for i in range(3)]
    assert send(a, b, ops)["ops_applied"] == 3
    assert b.get(rid)["consolidation_status"] == "active"
    assert b.stats()["tombstoned_memories"] == 0


def test_keyed_peer_seals_replicated_texts(peer, make_store):
    a = peer()
    b = make_store(DIM, embedder=HashEmbedder(DIM), encryption_key=bytes(range(32)))
    send(a, b, [
        logged(a, "consolidate", {"consolidated_rid": "m", "source_rids": ["s"],
                                  "text": "private summary"}),
        logged(a, "conflict_detect", {"conflict_id": "c1", "memory_a": "m", "memory_b": "s",
                                      "detection_reason": "private reason"}),
    ])
    assert b.get("m")["text"] == "private summary"
    assert b.get_conflict("c1")["detection_reason"] == "private reason"
    raw = rows(b, "SELECT text FROM memories WHERE rid = 'm'")[0]["text"]
    reason = rows(b, "SELECT detection_reason FROM conflicts")[0]["detection_reason"]
    assert "private" not in str(raw) and "private" not in str(reason)


def mined_topic(make_store, key=None):
    """A store whose pattern miner found one topic, of six memories."""
    import math, time

    db = make_store(DIM, encryption_key=key)
    now = time.time()
    for i in range(6):
        v = [1.0] + [0.02 * ((i * 7 + j) % 5) for j in range(DIM - 1)]
        n = math.sqrt(sum(x * x for x in v))
        db.record(f"zq marathon training week {i}", embedding=[x / n for x in v],
                  created_at=now - (12 - 2 * i) * 86400, importance=0.5 + i / 20)
    db.think({"run_pattern_mining": True, "run_consolidation": False, "min_active_memories": 0})
    return db


def test_a_keyless_peers_topic_pattern_quotes_no_text_in_a_keyed_store(make_store):
    a = mined_topic(make_store)
    b = make_store(DIM, encryption_key=bytes(range(32)))
    [mine] = [p for p in a.get_patterns() if p["pattern_type"] == "topic_cluster"]
    send(a, b)
    [theirs] = [p for p in b.get_patterns() if p["pattern_type"] == "topic_cluster"]
    head, quote = mine["description"].split(": ", 1)
    # Named by the rid of the memory it quoted, as a keyed store's own miner does.
    [named] = [r for r in mine["evidence_rids"] if a.get(r)["text"] == quote]
    assert theirs["description"] == f"{head}: {named}"
    [row] = rows(b, "SELECT description, context FROM patterns")
    # A phrase of the memories' text, too long to turn up in sealed Base64.
    assert "marathon" not in row["description"] and "marathon" not in row["context"]


@pytest.mark.parametrize("peer_key", [None, bytes(range(1, 33))], ids=["keyless", "other_key"])
def test_a_keyed_stores_topic_pattern_leaves_with_its_summary_opened(make_store, peer_key):
    a = mined_topic(make_store, key=bytes(range(32)))
    [op] = [op for op in a.extract_ops_since() if op["op_type"] == "pattern_upsert"
            and op["payload"]["pattern_type"] == "topic_cluster"]
    summary = op["payload"]["context"]["summary"]
    assert summary.startswith("zq marathon training week")
    b = make_store(DIM, encryption_key=peer_key)
    send(a, b)
    [row] = rows(b, "SELECT context FROM patterns WHERE pattern_type = 'topic_cluster'")
    # A keyed peer seals it under its own key, as its own miner does.
    assert (summary in row["context"]) is (peer_key is None)


@pytest.mark.parametrize("keyed", [False, True])
def test_a_trigger_raised_by_think_reaches_the_peer_dated_and_sealed_alike(make_store, keyed):
    import math, os

    def at(sim):
        return [sim, math.sqrt(1 - sim * sim)] + [0.0] * (DIM - 2)

    a = make_store(DIM)
    b = make_store(DIM, encryption_key=os.urandom(32)) if keyed else make_store(DIM)
    a.record("We host the billing service on AWS", embedding=at(1.0))
    a.record("We host the billing service on Azure", embedding=at(0.8))
    a.think()
    send(a, b)
    sql = ("SELECT trigger_id, created_at, reason, context FROM trigger_log "
           "WHERE trigger_type = 'potential_conflict'")
    [mine], [theirs] = rows(a, sql), rows(b, sql)
    assert theirs["trigger_id"] == mine["trigger_id"]
    # The memory texts the context quotes stay out of a keyed store's row.
    assert "billing" in mine["context"]
    assert ("billing" in theirs["context"]) is (not keyed)
    assert abs(theirs["created_at"] - mine["created_at"]) < 5
    assert ("substitution" in theirs["reason"]) is (not keyed)
    [pending] = [t for t in b.get_pending_triggers() if t["trigger_type"] == "potential_conflict"]
    assert pending["reason"] == next(t["reason"] for t in a.get_pending_triggers()
                                     if t["trigger_type"] == "potential_conflict")
