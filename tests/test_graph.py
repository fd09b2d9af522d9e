"""The knowledge graph through the public API: what the background drain
extracts from recorded memories, manual relations, edges and claims, stated
claims, entity search and links, learned relation templates and the
re-extraction passes."""
import json
import math
import re

import pytest

import korvanedb
from conftest import drained, rows, scalar, unit_vector, wait_for

DIM = 8


def record(db, text, namespace="default", seed=1):
    return db.record(text, embedding=unit_vector(DIM, seed), namespace=namespace)


def test_recorded_memory_yields_entities_links_and_claims(store):
    rid = record(store, "Alice works at Acme in Berlin.")
    assert wait_for(lambda: store.get_claims("Alice"))
    (claim,) = store.get_claims("Alice")
    assert (claim["src"], claim["rel_type"], claim["dst"]) == ("Alice", "works_at", "Acme")
    assert claim["extractor"] == "heuristic_v1"
    assert claim["source_memory_rid"] == rid
    assert claim["status_suggestion"] == "active"
    assert list(claim) == sorted(claim)
    names = {e["name"] for e in store.search_entities()}
    assert {"Alice", "Acme", "Berlin"} <= names
    linked = {r["entity_name"] for r in rows(
        store, "SELECT entity_name FROM memory_entities WHERE memory_rid = ?", rid)}
    assert {"Alice", "Acme", "Berlin"} <= linked
    assert scalar(store, "SELECT COUNT(*) FROM token_case_stats WHERE token = 'alice'") == 1
    edges = store.get_edges("Acme")
    assert [(e["src"], e["rel_type"]) for e in edges] == [("Alice", "works_at")]


def test_relate_defaults_and_replacement(store):
    first = store.relate("Alice", "Bob")
    second = store.relate("Alice", "Bob")
    assert isinstance(first, str) and first != second
    (edge,) = store.get_edges("Bob")
    assert edge == {"edge_id": second, "src": "Alice", "dst": "Bob", "rel_type": "related_to",
                    "weight": 1.0}
    assert store.get_edges("Nobody") == [] and store.get_claims("Nobody") == []
    # A peer applies no relation with an empty end: refused here too.
    for src, dst, end in (("", "Bob", "src"), ("Alice", "", "dst")):
        with pytest.raises(RuntimeError, match=f"^invalid input: relate: {end} is empty$"):
            store.relate(src, dst)
    assert [(op["payload"]["src"], op["payload"]["dst"]) for op in store.extract_ops_since()
            if op["op_type"] == "relate"] == [("Alice", "Bob")] * 2


def test_claims_namespace_filter(store):
    rid = record(store, "Alice works at Acme", namespace="work")
    store.attach_claims(rid, [{"src": "Alice", "rel_type": "works_at", "dst": "Acme"}])
    assert store.get_claims("Alice", namespace="home") == []
    assert {c["namespace"] for c in store.get_claims("Alice")} == {"work"}
    assert len(store.get_claims("Alice", namespace="work")) >= 1


def test_attach_claims_report(store):
    rid = record(store, "Alice works at Acme since 2019")
    report = store.attach_claims(rid, [
        {"subject": "Alice", "relation": "Works At", "object": "Acme", "valid_to": None},
        {"src": "Alice", "subject": "Nobody", "rel": "joined", "dst": "2019"},
        {"src": "Alice", "rel_type": "works_at", "dst": "Acme", "polarity": 0},
        {"src": "Ann", "rel_type": "knows", "dst": "Acme"},
    ])
    assert list(report) == ["accepted", "memory_rid", "rejected"]
    assert report["memory_rid"] == rid
    assert [(a["src"], a["rel_type"], a["dst"]) for a in report["accepted"]] == [
        ("Alice", "works_at", "Acme"), ("Alice", "joined", "2019")]
    assert [r["reason"] for r in report["rejected"]] == [
        "polarity must be 1 (asserted) or -1 (denied)",
        'not grounded: subject "Ann" does not occur in the memory text']
    stated = [c for c in store.get_claims("Alice") if c["extractor"] == "agent_stated"]
    assert {c["confidence_band"] for c in stated} == {"high"}


@pytest.mark.parametrize("claim, message", [
    ({"rel_type": "r", "dst": "B"}, "claim needs 'src' (or 'subject')"),
    ({"src": "A", "dst": "B"}, "claim needs 'rel_type' (or 'relation')"),
    ({"src": "A", "rel_type": "r"}, "claim needs 'dst' (or 'object')"),
])
def test_attach_claims_malformed_dict_stores_nothing(store, claim, message):
    rid = record(store, "Alice works at Acme")
    good = {"src": "Alice", "rel_type": "works_at", "dst": "Acme"}
    with pytest.raises(ValueError, match=re.escape(message)):
        store.attach_claims(rid, [good, claim])
    assert scalar(store, "SELECT COUNT(*) FROM claims WHERE extractor = 'agent_stated'") == 0


def test_attach_claims_call_errors(store):
    rid = record(store, "Alice works at Acme")
    with pytest.raises(TypeError, match="claims"):
        store.attach_claims(rid, "not a list")
    with pytest.raises(TypeError):
        store.attach_claims(rid, [{"src": "Alice", "rel_type": "r", "dst": "Acme", "polarity": None}])
    with pytest.raises(RuntimeError, match="exceed the cap of 32"):
        store.attach_claims(rid, [{"src": "Alice", "rel_type": "r", "dst": "Acme"}] * 33)
    with pytest.raises(RuntimeError, match="memory not found: memory nope"):
        store.attach_claims("nope", [])
    assert store.attach_claims(rid, []) == {"accepted": [], "memory_rid": rid, "rejected": []}


@pytest.mark.parametrize("bound", ["valid_from", "valid_to"])
@pytest.mark.parametrize("value, shown", [(math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf")])
def test_attach_claims_refuses_a_non_finite_validity_bound_and_stores_nothing(store, bound,
                                                                              value, shown):
    # Bound as NaN, SQLite would store NULL: an ended claim would hold for
    # good. An infinite bound would be stored here and logged as null.
    rid = record(store, "Alice works at Acme")
    good = {"src": "Alice", "rel_type": "works_at", "dst": "Acme", "valid_to": 2.0e9}
    with pytest.raises(RuntimeError, match=f"{bound} = {shown} "):
        store.attach_claims(rid, [good, dict(good, polarity=-1, **{bound: value})])
    assert scalar(store, "SELECT COUNT(*) FROM claims WHERE extractor = 'agent_stated'") == 0
    assert store.attach_claims(rid, [good])["accepted"]
    (stated,) = [c for c in store.get_claims("Alice") if c["extractor"] == "agent_stated"]
    assert stated["valid_to"] == 2.0e9


def test_entity_search_and_links(store):
    rid = record(store, "Zed met Yara and Xavier")
    assert wait_for(lambda: len(store.search_entities()) >= 3)
    assert store.search_entities(limit=0) == []
    assert len(store.search_entities(limit=1)) == 1
    assert [e["name"] for e in store.search_entities(pattern="ar")] == ["Yara"]
    entity = store.search_entities(pattern="Yara")[0]
    assert list(entity) == ["name", "entity_type", "first_seen", "last_seen", "mention_count"]
    assert store.link_memory_entity(rid, "Yara") is None
    assert store.link_memory_entity(rid, "Yara") is None
    assert store.backfill_memory_entities() >= 3


def test_backfill_on_empty_store(store):
    assert store.backfill_memory_entities() == 0


def test_learned_templates(store):
    assert store.learned_relation_patterns() == []
    assert store.forget_learned_relation_patterns() == 0
    for text, src, dst in [("Alice toils at Acme", "Alice", "Acme"),
                           ("Bob toils at Initech", "Bob", "Initech")]:
        rid = record(store, text)
        store.attach_claims(rid, [{"src": src, "rel_type": "employed", "dst": dst}])
    (pattern,) = store.learned_relation_patterns()
    assert pattern["active"] is True and pattern["pair_count"] == 2
    assert list(pattern) == sorted(pattern)
    assert store.learned_relation_patterns(namespace="other") == []
    record(store, "Carol toils at Globex", seed=2)
    assert wait_for(lambda: any(c["extractor"] == "learned_v1" for c in store.get_claims("Carol")))
    assert store.forget_learned_relation_patterns() == 1


def test_reextract_reports(store):
    record(store, "Alice works at Acme")
    assert wait_for(lambda: store.get_claims("Alice"))
    dry = store.reextract_claims(dry_run=True)
    assert dry["namespace"] is None and dry["dry_run"] is True
    assert dry["claims_removed"] == 0 and dry["after_by_rel"] == dry["before_by_rel"]
    run = store.reextract_claims()
    assert run["claims_removed"] == 1 and run["claims_written"] == 1
    assert run["after_by_rel"] == {"works_at": 1}
    entities = store.reextract_entities()
    assert entities["lexicon_memories"] == 1
    assert store.reextract_entities()["entities_removed"] == 0
    with pytest.raises(TypeError):
        store.reextract_entities(dry_run=1)


def graph_connected(db, query):
    results = db.recall(query=query, query_embedding=unit_vector(DIM, 0), top_k=10,
                        expand_entities=True, skip_reinforce=True)
    return [r["text"] for r in results
            if any(w.startswith("graph-connected via ") for w in r["why_retrieved"])]


# A claim end that the entity test refuses: a year a heuristic claim names,
# the pronoun of an attribute claim of the think pass. The queries name no
# entity, so only such a name could seed the graph expansion.
@pytest.mark.parametrize("first, think, refused, later, query", [
    ("Alice was born in 2019.", None, "2019",
     ["Our budget review for 2019 went fine.", "Bob said the 2019 offsite was in Oslo."],
     "what happened in 2019"),
    ("It is what it is.", {"extract_attribute_claims": True}, "it",
     ["Carol fixed it with Dave yesterday.", "Frank sold it to Grace."], "is it late"),
], ids=["year", "pronoun"])
def test_refused_claim_end_never_becomes_a_graph_hub(make_store, db_path, first, think,
                                                     refused, later, query):
    db = make_store(DIM, db_path=db_path)
    record(db, first)
    assert drained(db)
    if think:
        db.think(think)
    for seed, text in enumerate(later, start=2):
        record(db, text, seed=seed)
    assert drained(db)
    # The co-occurrence pass would make a linked name a permanent entity.
    db.run_maintenance_cycle()
    assert rows(db, "SELECT memory_rid FROM memory_entities WHERE lower(entity_name) = ?",
                refused) == []
    assert graph_connected(db, query) == []
    assert graph_connected(make_store(DIM, db_path=db_path), query) == []


def linked_pair_store(make_store, db_path):
    db = make_store(DIM, db_path=db_path)
    record(db, "Alice met Zed yesterday.")
    record(db, "Zed likes Quux a lot.", seed=2)
    assert drained(db)
    return db


@pytest.mark.parametrize("weight", [1e300, -1e300])
def test_relate_refuses_a_weight_beyond_the_float_range(make_store, db_path, weight):
    db = linked_pair_store(make_store, db_path)
    with pytest.raises(RuntimeError, match="invalid scalar at relate\\(\\): weight = "):
        db.relate("Alice", "Zed", "knows", weight)
    assert db.get_edges("Zed") == []


# An old store or a peer may still hold a weight no 32-bit link can.
@pytest.mark.parametrize("arrival", ["stored", "replicated"])
def test_weight_beyond_the_float_range_keeps_graph_proximity_finite(make_store, db_path,
                                                                     arrival):
    db = linked_pair_store(make_store, db_path)
    if arrival == "stored":
        db.relate("Alice", "Zed", "knows", 0.5)
        db._conn.execute("UPDATE claims SET weight = 1e300 WHERE rel_type = 'knows'")
        db._conn.commit()
        db.close()
        db = make_store(DIM, db_path=db_path)
    else:
        peer = make_store(DIM)
        op_id = peer._log_op("relate", None, {
            "edge_id": "e1", "src": "Alice", "dst": "Zed", "rel_type": "knows",
            "weight": 1e300, "created_at": 1.0, "edge_hlc_hex": "%032x" % 1})
        ops = [op for op in peer.extract_ops_since() if op["op_id"] == op_id]
        assert db.apply_ops(ops)["ops_failed"] == []
    results = db.recall(query="Alice", query_embedding=unit_vector(DIM, 0), top_k=10,
                        expand_entities=True, skip_reinforce=True)
    proximities = [r["scores"]["graph_proximity"] for r in results]
    assert any(p > 0 for p in proximities) and all(math.isfinite(p) for p in proximities)
    json.dumps(results, allow_nan=False)


def test_closed_store():
    db = korvanedb.KorvaneDB(embedding_dim=DIM)
    db.close()
    with pytest.raises(RuntimeError, match="KorvaneDB is closed"):
        db.get_edges("x")
    with pytest.raises(TypeError):
        db.get_edges(1)
