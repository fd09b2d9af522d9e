"""The knowledge graph through the public API: what the background drain
extracts from recorded memories, manual relations, edges and claims, stated
claims, entity search and links, learned relation templates and the
re-extraction passes."""
import re

import pytest

import korvanedb
from conftest import rows, scalar, unit_vector, wait_for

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


def test_closed_store():
    db = korvanedb.KorvaneDB(embedding_dim=DIM)
    db.close()
    with pytest.raises(RuntimeError, match="KorvaneDB is closed"):
        db.get_edges("x")
    with pytest.raises(TypeError):
        db.get_edges(1)
